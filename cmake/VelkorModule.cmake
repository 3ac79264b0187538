# velkor_add_module(<dotted.module.name> [SOURCES files...] [LIBS targets...])
#
# Builds one CPython extension module and places it at its dotted path inside the
# package tree ${VELKOR_PKG_DIR} (for development) and, for wheels, installs it there.
# Without SOURCES the source is src/<dotted/path>.cpp, or every .cpp in the folder
# src/<dotted/path>/ when the module has grown into one. A module of the velkor or halvix
# package also gets its stub (<leaf>.pyi) beside it: see velkor_add_stubs().

set(VELKOR_PKG_DIR "${CMAKE_BINARY_DIR}/pkg" CACHE PATH "Package tree the modules are built into")
set(VELKOR_LIB_SUBDIR "velkor/_lib")

# Mirror the pure-Python files (and the packages' py.typed markers) of the source tree into the
# package tree as links, so that the package tree is importable as it stands.
file(GLOB_RECURSE _velkor_py_files CONFIGURE_DEPENDS RELATIVE "${PROJECT_SOURCE_DIR}/src"
     "${PROJECT_SOURCE_DIR}/src/velkor/*.py" "${PROJECT_SOURCE_DIR}/src/halvix/*.py" "${PROJECT_SOURCE_DIR}/src/mortiva/*.py"
     "${PROJECT_SOURCE_DIR}/src/velkor/py.typed" "${PROJECT_SOURCE_DIR}/src/halvix/py.typed"
     "${PROJECT_SOURCE_DIR}/src/mortiva/py.typed")
# A link whose source file was moved or removed would shadow nothing but mislead: drop it.
file(GLOB_RECURSE _velkor_py_links "${VELKOR_PKG_DIR}/velkor/*.py" "${VELKOR_PKG_DIR}/halvix/*.py"
     "${VELKOR_PKG_DIR}/mortiva/*.py")
foreach(_link ${_velkor_py_links})
  if(IS_SYMLINK "${_link}" AND NOT EXISTS "${_link}")
    file(REMOVE "${_link}")
  endif()
endforeach()
foreach(_py ${_velkor_py_files})
  get_filename_component(_dir "${VELKOR_PKG_DIR}/${_py}" DIRECTORY)
  file(MAKE_DIRECTORY "${_dir}")
  file(CREATE_LINK "${PROJECT_SOURCE_DIR}/src/${_py}" "${VELKOR_PKG_DIR}/${_py}" SYMBOLIC)
endforeach()

function(velkor_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Wno-missing-field-initializers -Wno-attributes)
  # GCC 12 reports std::string concatenation at -O3 as overlapping copies (a false positive of
  # that compiler, its bug 105329).
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-restrict)
  endif()
endfunction()

# velkor_place(<target> <subdir>): builds a shared object into <subdir> of the package tree, and
# installs it there in a wheel, finding the project's shared libraries (velkor/_lib) from there.
function(velkor_place target subdir)
  file(RELATIVE_PATH rel "${VELKOR_PKG_DIR}/${subdir}" "${VELKOR_PKG_DIR}/${VELKOR_LIB_SUBDIR}")
  if(rel)
    set(origin "$ORIGIN/${rel}")
  else()
    set(origin "$ORIGIN")
  endif()
  set_target_properties(${target} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY "${VELKOR_PKG_DIR}/${subdir}"
    BUILD_RPATH "${origin}"
    INSTALL_RPATH "${origin}")
  if(SKBUILD)
    install(TARGETS ${target} LIBRARY DESTINATION "${subdir}")
  endif()
endfunction()

# velkor_add_shared_library(<target> <dotted.name> LINKS targets...)
#
# A shared library of the project built from every .cpp of the calling folder, beside libvkcore in
# the package tree (one copy per process); the modules that link it include its headers by their
# path under src/. <dotted.name> is its name in log lines and errors.
function(velkor_add_shared_library target dotted)
  cmake_parse_arguments(PARSE_ARGV 2 ARG "" "" "LINKS")
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  add_library(${target} SHARED ${sources})
  target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(${target} PUBLIC ${ARG_LINKS})
  target_compile_definitions(${target} PRIVATE VK_MODULE_NAME="${dotted}")
  nanobind_compile_options(${target})
  velkor_warnings(${target})
  velkor_place(${target} "${VELKOR_LIB_SUBDIR}")
endfunction()

function(velkor_add_module dotted)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "" "SOURCES;LIBS")
  string(REPLACE "." "/" relpath "${dotted}")
  get_filename_component(subdir "${relpath}" DIRECTORY)
  get_filename_component(leaf "${relpath}" NAME)
  if(NOT ARG_SOURCES)
    if(IS_DIRECTORY "${PROJECT_SOURCE_DIR}/src/${relpath}")
      file(GLOB ARG_SOURCES CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/src/${relpath}/*.cpp")
    else()
      set(ARG_SOURCES "${PROJECT_SOURCE_DIR}/src/${relpath}.cpp")
    endif()
  endif()
  string(REPLACE "." "__" target "${dotted}")

  # NOMINSIZE: modules are built for speed (-O3), not nanobind's default of size (-Os); the
  # bodies of commands and stores are hot paths.
  nanobind_add_module(${target} NB_SHARED NOSTRIP NOMINSIZE ${ARG_SOURCES})
  # Every module stands on the runtime; a module names the libraries above it that it uses (LIBS
  # vkproduct, the product library); the command modules get the command kit (vkcmd) from
  # velkor_add_command_modules().
  target_link_libraries(${target} PRIVATE vkcore ${ARG_LIBS})
  target_compile_definitions(${target} PRIVATE VK_MODULE_NAME="${dotted}")
  # Modules may include the C++ helper headers other modules ship (<halvix/frame.hpp>).
  target_include_directories(${target} PRIVATE "${PROJECT_SOURCE_DIR}/src")
  velkor_warnings(${target})
  set_target_properties(${target} PROPERTIES OUTPUT_NAME "${leaf}")
  velkor_place(${target} "${subdir}")
  # Every module, stand-ins included: a package module may import one when the stubs are written.
  set_property(GLOBAL APPEND PROPERTY VELKOR_PACKAGE_MODULES ${target})
  if(dotted MATCHES "^(velkor|halvix)\\.")
    set_property(GLOBAL APPEND PROPERTY VELKOR_STUBS "${VELKOR_PKG_DIR}/${relpath}.pyi")
    if(SKBUILD)
      install(FILES "${VELKOR_PKG_DIR}/${relpath}.pyi" DESTINATION "${subdir}" OPTIONAL)
    endif()
  endif()
endfunction()

# velkor_add_stubs(): after every module is added, one build step that writes the stubs of
# the package's modules with nanobind's stub generator (cmake/stubs.py). It runs once the
# modules are linked, in one process, and again only when a module or a package's Python
# file changes. The sanitizer build has none (its modules import only with the sanitizer
# runtime preloaded); a wheel build skips the modules it cannot import without the run-time
# dependencies.
function(velkor_add_stubs)
  if(VELKOR_SANITIZE)
    return()
  endif()
  get_property(targets GLOBAL PROPERTY VELKOR_PACKAGE_MODULES)
  get_property(stubs GLOBAL PROPERTY VELKOR_STUBS)
  list(TRANSFORM _velkor_py_files PREPEND "${PROJECT_SOURCE_DIR}/src/" OUTPUT_VARIABLE sources)
  set(lenient "")
  if(SKBUILD)
    set(lenient "--lenient")
  endif()
  add_custom_command(
    OUTPUT ${stubs}
    COMMAND "${Python_EXECUTABLE}" "${PROJECT_SOURCE_DIR}/cmake/stubs.py" "${VELKOR_PKG_DIR}" ${lenient}
    DEPENDS ${targets} ${sources} "${PROJECT_SOURCE_DIR}/cmake/stubs.py"
    WORKING_DIRECTORY "${CMAKE_BINARY_DIR}"
    COMMENT "Writing the stubs (.pyi) of the extension modules"
    VERBATIM)
  add_custom_target(velkor_stubs ALL DEPENDS ${stubs})
endfunction()

# velkor_add_command_modules(): every command module of the command set, the table
# src/velkor/cmds/command_set.txt (one line per category: "category: module module ..."). Each
# module is src/velkor/cmds/<category>/<module>.cpp or the folder of that name. The same table,
# in the same order, becomes the load table of velkor.cmds.ralvonet (command_set.inc). A source
# that the table does not name, or a name without its source, stops the configuration. A module
# already added by an explicit line (for extra LIBS) keeps its line. Every one links the command
# kit (vkcmd), which no other module links.
function(velkor_add_command_modules)
  set(cmds "${PROJECT_SOURCE_DIR}/src/velkor/cmds")
  set(table "${cmds}/command_set.txt")
  set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${table}")
  file(STRINGS "${table}" lines)
  set(listed "")
  set(rows "")
  foreach(line ${lines})
    if(line MATCHES "^[ \t]*(#|$)")
      continue()
    endif()
    if(NOT line MATCHES "^([a-z_]+):(.*)$")
      message(FATAL_ERROR "command_set.txt: not \"category: module ...\": ${line}")
    endif()
    set(category "${CMAKE_MATCH_1}")
    string(STRIP "${CMAKE_MATCH_2}" modules)
    separate_arguments(modules UNIX_COMMAND "${modules}")
    set(quoted "")
    foreach(module ${modules})
      set(path "${cmds}/${category}/${module}")
      file(GLOB parts "${path}/*.cpp")
      if(NOT EXISTS "${path}.cpp" AND NOT parts)
        message(FATAL_ERROR "command_set.txt names velkor.cmds.${category}.${module}, which has no source "
                            "(src/velkor/cmds/${category}/${module}.cpp or a folder of .cpp files)")
      endif()
      list(APPEND listed "${category}/${module}")
      list(APPEND quoted "\"${module}\"")
      if(NOT TARGET velkor__cmds__${category}__${module})
        velkor_add_module(velkor.cmds.${category}.${module})
      endif()
      target_link_libraries(velkor__cmds__${category}__${module} PRIVATE vkcmd)
    endforeach()
    list(JOIN quoted ", " quoted)
    string(APPEND rows "    {\"${category}\", {${quoted}}},\n")
  endforeach()

  # Every source in a category folder is a module of the table.
  file(GLOB categories CONFIGURE_DEPENDS LIST_DIRECTORIES true RELATIVE "${cmds}" "${cmds}/*")
  foreach(category ${categories})
    if(NOT EXISTS "${cmds}/${category}/__init__.py")
      continue()
    endif()
    file(GLOB entries CONFIGURE_DEPENDS LIST_DIRECTORIES true RELATIVE "${cmds}/${category}" "${cmds}/${category}/*")
    foreach(entry ${entries})
      set(module "")
      if(IS_DIRECTORY "${cmds}/${category}/${entry}")
        file(GLOB parts "${cmds}/${category}/${entry}/*.cpp")
        if(parts)
          set(module "${entry}")
        endif()
      elseif(entry MATCHES "^(.+)\\.cpp$")
        set(module "${CMAKE_MATCH_1}")
      endif()
      if(module AND NOT "${category}/${module}" IN_LIST listed)
        message(FATAL_ERROR "src/velkor/cmds/${category}/${entry} is a command module that "
                            "src/velkor/cmds/command_set.txt does not name: add it to its category's line")
      endif()
    endforeach()
  endforeach()

  set(generated "${CMAKE_BINARY_DIR}/generated")
  file(CONFIGURE OUTPUT "${generated}/velkor/cmds/command_set.inc"
       CONTENT "// Written by the build from src/velkor/cmds/command_set.txt: edit the table, not this.\n${rows}"
       @ONLY)
  target_include_directories(velkor__cmds__ralvonet PRIVATE "${generated}")
endfunction()
