"""What the build and the repository keep true of every module: C++ formatted as .clang-format
asks, Python linted and formatted as ruff's settings in pyproject.toml ask, a current and reviewed
typed face (stub) for each extension module, and the house rules of the command modules."""

import ast
import difflib
import re
import sys
import sysconfig
from pathlib import Path

import pytest
from support import bounds

ROOT = Path(__file__).resolve().parents[2]
# The sanitizer run imports its own tree; the stubs live here.
PKG = ROOT / "build" / "release" / "pkg"


def run(*command):
    return bounds.run(command, cwd=ROOT, capture_output=True, text=True)


def test_sources_are_formatted_and_linted():
    done = run(str(ROOT / "scripts" / "format"), "--check")
    assert done.returncode == 0, done.stdout + done.stderr


def test_setting_up_again_leaves_the_development_install_untouched():
    """Every terminal started through scripts/ runs the set-up first, beside a running suite
    too: the install's path file, rewritten in place, was read empty by an interpreter starting
    meanwhile, which then found no velkor."""
    path = Path(sysconfig.get_paths()["purelib"]) / "velkor-dev.pth"
    before = path.stat()
    done = run(str(ROOT / "scripts" / "setup"), "release")
    assert done.returncode == 0, done.stdout + done.stderr
    after = path.stat()
    assert (after.st_ino, after.st_mtime_ns) == (before.st_ino, before.st_mtime_ns)


def test_every_extension_module_has_a_current_stub():
    done = run(sys.executable, str(ROOT / "cmake" / "stubs.py"), str(PKG), "--check")
    assert done.returncode == 0, done.stdout + done.stderr


def test_stubs_match_the_reviewed_references():
    """The committed stubs/ tree is the reviewed typed face: an API change updates it
    (.venv/bin/python cmake/stubs.py build/release/pkg --reference stubs) in the same commit."""
    reference = ROOT / "stubs"
    built = {
        p.relative_to(PKG): p
        for package in ("velkor", "halvix", "mortiva")
        for p in (PKG / package).rglob("*.pyi")
    }
    kept = {p.relative_to(reference): p for p in reference.rglob("*.pyi")}
    differences = []
    for relative in sorted(set(built) | set(kept)):
        if relative not in kept:
            differences.append(f"{relative}: no reference")
        elif relative not in built:
            differences.append(f"{relative}: a reference of no module")
        else:
            old = kept[relative].read_text(encoding="utf-8").splitlines()
            new = built[relative].read_text(encoding="utf-8").splitlines()
            if old != new:
                diff = difflib.unified_diff(
                    old, new, f"stubs/{relative}", f"built/{relative}", lineterm="", n=1
                )
                differences.append("\n".join(diff))
    assert not differences, (
        "the built stubs differ from the references; review, then run "
        ".venv/bin/python cmake/stubs.py build/release/pkg --reference stubs\n"
        + "\n".join(differences)
    )


def package_binaries():
    return sorted(
        p
        for package in ("velkor", "halvix", "mortiva")
        for p in (PKG / package).rglob("*.so")
        if "_lib" not in p.parts
    )


def module_name(binary):
    return ".".join((*binary.relative_to(PKG).parts[:-1], binary.name.split(".")[0]))


@pytest.mark.parametrize("binary", package_binaries(), ids=module_name)
def test_stubs_parse_as_python(binary):
    stub = binary.with_name(binary.name.split(".")[0] + ".pyi")
    ast.parse(stub.read_text(encoding="utf-8"), str(stub))


@pytest.mark.parametrize("package", ["velkor", "halvix", "mortiva"])
def test_packages_are_marked_typed(package):
    assert (ROOT / "src" / package / "py.typed").is_file()
    assert (PKG / package / "py.typed").is_file()


# ---- the command modules' house rules ----------------------------------------------------------

COMMANDS = ROOT / "src" / "velkor" / "cmds"
PRODUCT = ROOT / "src" / "velkor"
# The libraries the modules share: the product library (product::) and the command kit (cmd::).
PRODUCT_LIBRARY = PRODUCT / "product"
KIT = COMMANDS / "kit"
SHARED = (PRODUCT_LIBRARY, KIT)


def support_helpers():
    """The names the product library and the command kit declare (VK_API functions of their
    headers)."""
    names = set()
    for header in (h for library in SHARED for h in library.glob("*.hpp")):
        names |= set(re.findall(r"^VK_API [^(]*?\b(\w+)\(", header.read_text(), re.M))
    return names


def sources(folder):
    """Every C++ source below `folder` outside the shared libraries."""
    return sorted(
        p
        for p in folder.rglob("*")
        if p.suffix in (".cpp", ".hpp") and not any(library in p.parents for library in SHARED)
    )


def defined_functions(text):
    """Names of the functions a file defines at namespace scope (a definition starts a line)."""
    return re.findall(
        r"^(?:inline |static )?[\w:<>,*& ]+?\b(\w+)\([^;{]*\)\s*(?:const\s*)?\{", text, re.M
    )


def test_support_helpers_are_found():
    assert {
        "multiplier_of",
        "pformat",
        "upper",
        "parse_periods",
        "client_id_converter",
    } <= support_helpers()


def test_no_module_defines_a_helper_the_support_layer_has():
    helpers = support_helpers()
    copies = [
        f"{path.relative_to(ROOT)}: {name}"
        for path in sources(COMMANDS)
        for name in defined_functions(path.read_text())
        if name in helpers
    ]
    assert not copies, "use the shared helper (product::... or cmd::...) instead:\n" + "\n".join(
        copies
    )


def test_no_module_reaches_into_the_runtime_internals():
    inside = [str(p.relative_to(ROOT)) for p in sources(PRODUCT) if "vk::detail" in p.read_text()]
    assert not inside, "vk::detail is the runtime's own; ask for a public call:\n" + "\n".join(
        inside
    )


def test_error_answers_are_made_one_way():
    """product::error_answer, error_entry and add_error make every "error" entry."""
    by_hand = re.compile(r'\["error"\]\s*=[^=]|\{\s*"error"\s*,')
    found = [
        f"{path.relative_to(ROOT)}:{number}: {line.strip()}"
        for path in sources(PRODUCT)
        for number, line in enumerate(path.read_text().splitlines(), 1)
        if by_hand.search(line)
    ]
    assert not found, (
        "build the error answer with product::error_answer / error_entry / add_error:\n"
        + "\n".join(found)
    )


# The interpreter's C API is called only where Python objects are made and taken apart for
# everyone: the runtime and the libraries the modules share.
C_API_HOMES = (ROOT / "src" / "core", *SHARED)


# A call (`PyList_New(`), a macro or constant (`Py_TYPE`, `Py_VISIT`, `Py_GE`, `Py_None`), a type
# object (`PyUnicode_Type`) or a type slot (`tp_new`, `Py_tp_traverse`).
RAW_C_API = re.compile(
    r"\bPy[A-Z][A-Za-z0-9]*_[A-Za-z0-9_]+\(|\bPy_[A-Z]\w*|\bPy\w+_Type\b|\b(?:Py_)?tp_[a-z]\w*"
)


def raw_c_api_uses(text):
    """(line number, line) of each line that touches the interpreter's C API directly; comment
    lines do not count."""
    return [
        (number, line.strip())
        for number, line in enumerate(text.splitlines(), 1)
        if RAW_C_API.search(line) and not line.lstrip().startswith("//")
    ]


def test_product_sources_make_no_raw_c_api_calls():
    """Product code goes through nanobind, the runtime (vk::) and the shared libraries
    (product::, cmd::); a raw call, macro, type object or type slot anywhere else is refused."""
    checked = sorted(
        p
        for p in (ROOT / "src").rglob("*")
        if p.suffix in (".cpp", ".hpp") and not any(root in p.parents for root in C_API_HOMES)
    )
    assert len(checked) > 100  # the walk found the product's sources
    found = [
        f"{path.relative_to(ROOT)}:{number}: {line}"
        for path in checked
        for number, line in raw_c_api_uses(path.read_text())
    ]
    assert not found, (
        "use nanobind, the runtime (vk::) or the shared libraries (product::, cmd::):\n"
        + "\n".join(found)
    )


# A reference counted by hand is an owning raw pointer: outside the runtime, references are held
# by nanobind's objects or the runtime's holders (vk::RefWords), so that no path forgets one.
REFERENCE_COUNT = re.compile(r"\bPy_(?:X?INCREF|X?DECREF|CLEAR|SETREF|XSETREF|X?NewRef)\b")


def outside_the_runtime(pattern: re.Pattern) -> list[str]:
    """path:line: text of each C++ line outside src/core that `pattern` finds (comments aside)."""
    return [
        f"{path.relative_to(ROOT)}:{number}: {line.strip()}"
        for path in sorted((ROOT / "src").rglob("*"))
        if path.suffix in (".cpp", ".hpp") and ROOT / "src" / "core" not in path.parents
        for number, line in enumerate(path.read_text().splitlines(), 1)
        if pattern.search(line) and not line.lstrip().startswith("//")
    ]


def test_only_the_runtime_counts_references_by_hand():
    found = outside_the_runtime(REFERENCE_COUNT)
    assert not found, "hold references with nb::object or a runtime holder:\n" + "\n".join(found)


@pytest.mark.parametrize(
    "planted",
    [
        "    Py_VISIT(Py_TYPE(self));",
        "    if (value.is(Py_False)) return true;",
        "    compare(a, b, Py_GE);",
        '    vk::expect(v, reinterpret_cast<PyObject*>(&PyUnicode_Type), "f", "v");',
        "    nb::object made = nb::steal(type->tp_new(type, args, nullptr));",
        "PyType_Slot slots[] = {{Py_tp_traverse, nullptr}, {0, nullptr}};",
        "    PyObject* list = PyList_New(0);",
    ],
)
def test_a_planted_raw_c_api_use_is_found(planted):
    text = "// a comment may name Py_TYPE\nnb::object ok = vk::builtin_type<nb::str>();\n" + planted
    assert raw_c_api_uses(text) == [(3, planted.strip())]


def test_the_runtime_header_lists_every_header_of_the_runtime():
    """vk.hpp is the one header to include: it includes, and names in its opening list, each of
    the runtime's headers (api.hpp, the export mark the others use, aside)."""
    folder = ROOT / "src" / "core" / "include" / "vk"
    text = (folder / "vk.hpp").read_text()
    included = set(re.findall(r'^#include "vk/(\w+\.hpp)"', text, re.M))
    listed = set(re.findall(r"^//   (\w+\.hpp)\s", text, re.M))
    headers = {p.name for p in folder.glob("*.hpp")} - {"vk.hpp", "api.hpp"}
    assert (included, listed) == (headers, headers)


# The interpreter's type objects are the runtime's to hand out (vk::builtin_type<nb::str>()):
# the shared libraries, which may call the C API, do not name them either.
TYPE_OBJECT = re.compile(r"\bPy\w+_Type\b")


def test_type_objects_are_named_only_in_the_runtime():
    found = outside_the_runtime(TYPE_OBJECT)
    assert not found, "take the type from the runtime (vk::builtin_type):\n" + "\n".join(found)


# Numbers are read in one place, the runtime's vk/numbers.hpp, so that
# every layer refuses the same typos. The JSON reader keeps its own grammar: it reads a wire
# format, not what a trader types.
NUMBER_HOMES = (
    ROOT / "src" / "core" / "numbers.cpp",
    ROOT / "src" / "core" / "include" / "vk" / "numbers.hpp",
    ROOT / "src" / "core" / "json.cpp",
)

# std::stoi/stol/stod..., from_chars, strtod/strtol..., atoi/atof, isdigit, and a hand-written
# digit test (`c >= '0'`, `c <= '9'`, `c < '0'`, `c > '9'`).
NUMBER_READER = re.compile(
    r"\bstd::sto(?:i|l|ll|ul|ull|f|d|ld)\(|\bfrom_chars\(|\bstrto(?:d|f|ld|l|ll|ul|ull|imax|umax)\("
    r"|\bato(?:i|l|ll|f)\(|\bi?s?w?isdigit\(|[<>]=?\s*'[09]'"
)


def number_readers(text):
    """(line number, line) of each line that reads a number by hand; comment lines do not count."""
    return [
        (number, line.strip())
        for number, line in enumerate(text.splitlines(), 1)
        if NUMBER_READER.search(line) and not line.lstrip().startswith("//")
    ]


def test_numbers_are_read_only_in_their_home():
    checked = sorted(
        p
        for p in (ROOT / "src").rglob("*")
        if p.suffix in (".cpp", ".hpp") and p not in NUMBER_HOMES
    )
    assert len(checked) > 100  # the walk found the product's sources
    found = [
        f"{path.relative_to(ROOT)}:{number}: {line}"
        for path in checked
        for number, line in number_readers(path.read_text())
    ]
    assert not found, (
        "read numbers with vk/numbers.hpp (vk::parse_decimal, parse_whole, digits_value, "
        "is_digit...):\n" + "\n".join(found)
    )


@pytest.mark.parametrize(
    "planted",
    [
        "    const int day = std::stoi(word.substr(4, 2));",
        "    const double strike = std::stod(occ->strike) / 1000.0;",
        "    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);",
        "    const double x = strtod(text.c_str(), nullptr);",
        "    const long n = std::strtol(text.c_str(), &end, 10);",
        "    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;",
        "        if (s[i] < '0' || s[i] > '9') return false;",
        "    if (!std::all_of(d.begin(), d.end(), [](unsigned char c) { return std::isdigit(c); }))",
    ],
)
def test_a_planted_number_reader_is_found(planted):
    text = (
        "// a comment may say std::stoi\n"
        'if (vk::truthy(raw.attr("isdigit")())) return vk::parse_decimal(word);\n' + planted
    )
    assert number_readers(text) == [(3, planted.strip())]


# ---- the layers: each includes only what stands under it ----------------------------------------
#
# The runtime (src/core, vk::) under halvix (src/halvix) and the product library
# (src/velkor/product, product::); the command kit (src/velkor/cmds/kit, cmd::) on the product
# library; the command modules (src/velkor/cmds/<category>/) on the kit. A module that is no
# command (the gateway, the instrument database, the calculator, the formulas, velkor.helpers,
# velkor.cmds.base ...) stands on the product library at most: never on the kit.

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]((?:vk|velkor|halvix|mortiva)/[^>"]+)[>"]')


def command_folders():
    table = (COMMANDS / "command_set.txt").read_text().splitlines()
    return {
        COMMANDS / line.split(":")[0].strip()
        for line in table
        if line.strip() and not line.lstrip().startswith("#")
    }


def may_include(path, header):
    """Whether the source at `path` (under src/) may include `header` (as written)."""
    if path.is_relative_to(ROOT / "src" / "core"):
        return header.startswith("vk/")
    if path.is_relative_to(ROOT / "src" / "halvix"):
        return header.startswith(("vk/", "halvix/"))
    if path.is_relative_to(PRODUCT_LIBRARY):
        return header.startswith(("vk/", "velkor/product/"))
    if path.is_relative_to(KIT):
        return header.startswith(("vk/", "velkor/product/", "velkor/cmds/kit/"))
    if header.startswith("velkor/cmds/kit/"):
        return any(path.is_relative_to(folder) for folder in command_folders())
    return True


def layer_breaches(path, text):
    """(line number, header) of each include of a layer that stands above `path`'s."""
    return [
        (number, match.group(1))
        for number, line in enumerate(text.splitlines(), 1)
        if (match := INCLUDE.match(line)) and not may_include(path, match.group(1))
    ]


def test_each_layer_includes_only_what_stands_under_it():
    checked = sorted(p for p in (ROOT / "src").rglob("*") if p.suffix in (".cpp", ".hpp"))
    assert len(checked) > 100  # the walk found the sources
    found = [
        f"{path.relative_to(ROOT)}:{number}: {header}"
        for path in checked
        for number, header in layer_breaches(path, path.read_text())
    ]
    assert not found, (
        "a layer includes one above it (runtime < halvix, product library < command kit < "
        "commands; a module that is no command never includes the kit):\n" + "\n".join(found)
    )


@pytest.mark.parametrize(
    ("where", "header", "allowed"),
    [
        ("core/py.cpp", "velkor/product/answers.hpp", False),
        ("halvix/frame.cpp", "velkor/product/text.hpp", False),
        ("velkor/product/text.cpp", "velkor/cmds/kit/command.hpp", False),
        ("velkor/product/text.cpp", "halvix/frame.hpp", False),
        ("velkor/cmds/kit/command.cpp", "velkor/cmds/indicators/exposure.hpp", False),
        ("velkor/gateway/streamer.cpp", "velkor/cmds/kit/kit.hpp", False),
        ("velkor/helpers/tradier.cpp", "velkor/cmds/kit/helpers.hpp", False),
        ("velkor/cmds/base.cpp", "velkor/cmds/kit/command.hpp", False),
        ("velkor/gateway/streamer.cpp", "velkor/product/contracts.hpp", True),
        ("velkor/cmds/kit/market_data.cpp", "velkor/product/services.hpp", True),
        ("velkor/cmds/market_data/quote.cpp", "velkor/cmds/kit/kit.hpp", True),
        ("velkor/cmds/orders/buy/buy.cpp", "velkor/cmds/kit/kit.hpp", True),
    ],
)
def test_a_planted_include_across_the_layers_is_judged(where, header, allowed):
    text = f"// an include in a comment is no include: #include <velkor/cmds/kit/kit.hpp>\n#include <{header}>\n"
    assert layer_breaches(ROOT / "src" / where, text) == ([] if allowed else [(2, header)])


# ---- orders leave through the gate --------------------------------------------------------------
#
# Every order and change goes out through the order gate (velkor.ordergate), whose calls the host
# hands out on its broker port `ib`; the client behind it is the host's broker session's own.
# Sent any other way (the client behind the gate or its low-level client, under any name; the
# client's class; a name spelt at run time) an order would go out unseen by the gate. The
# stand-in broker and gateway (velkor.sim), the gate itself and the port (which passes the gate's
# calls on) are the only places that call another's placeOrder; the host's session files
# alone reach the client behind the gate. This reads spellings; tests/repo/test_gate_wall.py
# walks the running host and states the fact.

GATE_EXEMPT = (
    ROOT / "src" / "velkor" / "sim",
    ROOT / "src" / "velkor" / "ordergate",
    ROOT / "src" / "velkor" / "cli" / "host" / "broker_port.py",
)
# The host's session: it connects the client behind the gate and follows its connection.
BEHIND_THE_GATE = {
    ROOT / "src" / "velkor" / "cli" / name
    for name in ("__init__.py", "reconnection.py", "host/clock.py", "host/event_times.py")
}
# What lies behind the gate: the client itself, and the client's own low-level parts.
RAW_NAMES = {"_broker", "broker", "client", "wrapper"}


def _folded(node):
    """The text a string expression spells when it is made of constants ("place" + "Order",
    implicit concatenation, an f-string of constants); None otherwise."""
    if isinstance(node, ast.Constant) and isinstance(node.value, str):
        return node.value
    if isinstance(node, ast.BinOp) and isinstance(node.op, ast.Add):
        left, right = _folded(node.left), _folded(node.right)
        return None if left is None or right is None else left + right
    if isinstance(node, ast.JoinedStr):
        parts = [
            _folded(v.value) if isinstance(v, ast.FormattedValue) else _folded(v)
            for v in node.values
        ]
        return None if None in parts else "".join(parts)
    return None


def _is_gate(node) -> bool:
    """An expression that names the gate: `ib`, or an attribute so named (`self.ib`, `state.ib`)."""
    return (isinstance(node, ast.Name) and node.id == "ib") or (
        isinstance(node, ast.Attribute) and node.attr == "ib"
    )


def _binds_the_gate(value) -> bool:
    """Whether what is bound to a name `ib` is the gate (another `ib`, or the port made)."""
    if _is_gate(value):
        return True
    return isinstance(value, ast.Call) and getattr(value.func, "id", None) == "BrokerPort"


def _bindings(node):
    """(target, value) pairs a statement binds; value None where it cannot be told."""
    if isinstance(node, ast.AnnAssign) and node.value is None:
        return  # a declaration (`ib: BrokerPort`), binding nothing
    if isinstance(node, ast.Assign | ast.AnnAssign | ast.AugAssign | ast.NamedExpr):
        targets = node.targets if isinstance(node, ast.Assign) else [node.target]
        for target in targets:
            if isinstance(target, ast.Tuple) and isinstance(node.value, ast.Tuple):
                yield from zip(target.elts, node.value.elts)
            elif isinstance(target, ast.Tuple):
                yield from ((elt, None) for elt in target.elts)
            else:
                yield target, node.value
    elif isinstance(node, ast.For | ast.AsyncFor | ast.comprehension):
        yield node.target, None
    elif isinstance(node, ast.withitem) and node.optional_vars is not None:
        yield node.optional_vars, node.context_expr
    elif isinstance(node, ast.alias) and (node.asname or node.name) == "ib":
        yield ast.Name(id="ib"), None


def python_bypasses(text, behind_the_gate=False):
    """Lines of Python that could send an order past the gate: placeOrder called or named on
    anything but `ib`; the name placeOrder spelt as text (getattr, methodcaller, a name held in a
    variable); a name `ib` bound to anything but the gate (an alias of the client behind it);
    and, outside the host's session, a reach behind the gate (`_broker`, or `ib.client`)."""
    found = set()
    tree = ast.parse(text)
    docstrings = {
        id(node.body[0].value)
        for node in ast.walk(tree)
        if isinstance(node, ast.Module | ast.ClassDef | ast.FunctionDef | ast.AsyncFunctionDef)
        and node.body
        and isinstance(node.body[0], ast.Expr)
        and isinstance(node.body[0].value, ast.Constant)
    }
    lines = {}  # a node without a line of its own (an import's alias) takes its statement's
    for node in ast.walk(tree):
        for child in ast.iter_child_nodes(node):
            lines[id(child)] = getattr(child, "lineno", None) or lines.get(id(node), 0)
    for node in ast.walk(tree):
        line = getattr(node, "lineno", None) or lines.get(id(node), 0)
        if isinstance(node, ast.Attribute):
            if node.attr == "placeOrder" and not _is_gate(node.value):
                found.add(line)
            if node.attr == "_broker" and not behind_the_gate:
                found.add(line)
            if node.attr in RAW_NAMES and _is_gate(node.value):
                found.add(line)
        elif isinstance(node, ast.expr) and id(node) not in docstrings:
            if "placeOrder" in (_folded(node) or ""):
                found.add(line)
        for target, value in _bindings(node):
            named = getattr(target, "id", None) == "ib" or getattr(target, "attr", None) == "ib"
            if named and not (value is not None and _binds_the_gate(value)):
                found.add(line)
    return sorted(found)


# C++: placeOrder only as `ib.attr("placeOrder")` or `....attr("ib").attr("placeOrder")`; a name
# `ib` only bound to `....attr("ib")`; `.attr(...)` on `ib` only with a spelt-out name; nothing
# behind the gate (`attr("_broker")`, the gate's `client` or `wrapper`).
CPP_THROUGH_THE_GATE = re.compile(r'(?:\bib\.attr\("|\.attr\("ib"\)\.attr\(")placeOrder\b')
CPP_BINDS_IB = re.compile(r"\b(?:nb::\w+|auto)\s*&?\s*ib\s*(?:=\s*([^;]*);|\()")
CPP_GATE_VALUE = re.compile(r'\.attr\("ib"\)\s*$')
CPP_SPELT_ON_IB = re.compile(r'(?:\bib|\.attr\("ib"\))\.attr\((?!")')
CPP_BEHIND = re.compile(
    r'attr\("_broker"\)|(?:\bib|\.attr\("ib"\))\.attr\("(?:client|wrapper|broker)"\)'
)
ADJACENT_LITERALS = re.compile(r'"\s*"')


def cpp_bypasses(text):
    """Lines of C++ that could send an order past the gate (comment lines do not count); string
    literals written side by side ("place" "Order") are read as the one they make."""
    found = []
    for number, line in enumerate(text.splitlines(), 1):
        if line.lstrip().startswith("//"):
            continue
        line = ADJACENT_LITERALS.sub("", line)
        bound = CPP_BINDS_IB.search(line)
        if (
            len(re.findall(r"placeOrder", line)) > len(CPP_THROUGH_THE_GATE.findall(line))
            or (bound and not (bound.group(1) and CPP_GATE_VALUE.search(bound.group(1))))
            or CPP_SPELT_ON_IB.search(line)
            or CPP_BEHIND.search(line)
        ):
            found.append(number)
    return found


def gate_bypasses(root=ROOT):
    """Each "path:line" under `root`'s src/ that could send an order past the gate."""
    checked = sorted(
        p
        for p in (root / "src").rglob("*")
        if p.suffix in (".cpp", ".hpp", ".py")
        and not any(p.is_relative_to(root / g.relative_to(ROOT)) for g in GATE_EXEMPT)
    )
    assert len(checked) > 100  # the walk found the sources
    behind = {root / p.relative_to(ROOT) for p in BEHIND_THE_GATE}
    return [
        f"{path.relative_to(root)}:{number}"
        for path in checked
        for number in (
            python_bypasses(path.read_text(), path in behind)
            if path.suffix == ".py"
            else cpp_bypasses(path.read_text())
        )
    ]


def test_orders_leave_only_through_the_gate():
    found = gate_bypasses()
    assert not found, (
        "send orders through the broker client the host hands out (`ib`, the order gate):\n"
        + "\n".join(found)
    )


@pytest.mark.parametrize(
    "planted, bypasses",
    [
        ("trade = self.ib.placeOrder(contract, order)", False),
        ("trade = ib.placeOrder(contract, order)", False),
        ("ib = self.state.ib", False),
        ("ib, account = self.ib, self.account", False),
        ("trade = self.ib.broker.placeOrder(contract, order)", True),
        ("trade = self.state._broker.placeOrder(contract, order)", True),
        ("self.ib.client.placeOrder(order.orderId, contract, order)", True),
        ("send = getattr(self.ib.broker, 'placeOrder')", True),
        ("IB.placeOrder(raw, contract, order)", True),
        ("ib = self.state._broker", True),  # an alias of the client behind the gate
        ("ib = raw", True),
        ("getattr(raw, 'place' + 'Order')(contract, order)", True),
        ("name = 'place' 'Order'", True),
        ("operator.methodcaller(f'place{\"Order\"}', contract, order)(raw)", True),
        ("client = self.ib.wrapper", True),
    ],
)
def test_a_planted_python_call_past_the_gate_is_found(planted, bypasses):
    text = f'"""A docstring may name placeOrder."""\n\n\ndef send(self, contract, order):\n    {planted}\n'
    assert python_bypasses(text) == ([5] if bypasses else [])


def test_the_hosts_session_alone_reaches_behind_the_gate():
    text = "def connect(self):\n    self._broker.client.reqCurrentTime()\n"
    assert python_bypasses(text, behind_the_gate=True) == []
    assert python_bypasses(text) == [2]
    assert python_bypasses("from ib_async import IB as ib\n", behind_the_gate=True) == [1]


@pytest.mark.parametrize(
    "planted, bypasses",
    [
        ('    const nb::object trade = ib.attr("placeOrder")(contract, sent);', False),
        ('    state.attr("ib").attr("placeOrder")(contract, sent);', False),
        ('    const nb::object ib = self.attr("ib");', False),
        ('    ib.attr("broker").attr("placeOrder")(contract, sent);', True),
        ('    self.attr("broker").attr("placeOrder")(contract, order);', True),
        ('    vk::attr_path<"ib_async.IB.placeOrder">()(raw, contract, order);', True),
        ('    const nb::object ib = state.attr("_broker");', True),
        ('    nb::handle ib = vk::import("ib_async");', True),
        ('    raw.attr("place" "Order")(contract, order);', True),
        ("    ib.attr(vk::pystr(name))(contract, order);", True),
        ('    state.attr("ib").attr("client").attr("reqIds")(1);', True),
    ],
)
def test_a_planted_cpp_call_past_the_gate_is_found(planted, bypasses):
    text = "// a comment may name broker.placeOrder\n" + planted
    assert cpp_bypasses(text) == ([2] if bypasses else [])


# ---- the product's own words ----------------------------------------------------------------------
#
# Code, comments, tests and pages speak of the product: a numbered section of a document outside
# the tree (or the capitalised word for such sections in mid-sentence), an issue's number or a
# working session's branch number names nothing a reader of this tree has.
FOREIGN_WORDS = re.compile(
    r"\bParts?\s+\d+(?:\.\d+)?\b"
    r"|[a-z,;']\s+Parts?\b"
    r"|\bissues?\s*#?\d+\b"
    r"|(?:\(|\bsince\s|\bsee\s|\bin\s)#\d+\b"
    r"|\bs\d{1,2}-[a-z]+"
)


def foreign_words(text: str) -> list[int]:
    """The lines of `text` that name an outside document's section, an issue or a session."""
    return [n for n, line in enumerate(text.splitlines(), 1) if FOREIGN_WORDS.search(line)]


# The word such sections go by, apart: the planted lines are put together here, so that this file
# holds none of them whole.
SECTION = "Part"


@pytest.mark.parametrize(
    ("line", "found"),
    [
        (f"# what the commands' {SECTION}s call on `ib` passes through", True),
        (f"// as {SECTION} 1.101 says", True),
        (f"#   {SECTION}s 1.101, 1.103: the dispatcher", True),
        ("# mended in issue 101", True),
        ("# the face since #89", True),
        ("git checkout s8-orders", True),
        ("// Parts of PickleCxn that live in other files.", False),
        ("    parts = text.split()", False),
        ('{"SF", "SUGAR #16 112000 LBS"}', False),
        ("# a session's quotes", False),
    ],
)
def test_the_foreign_words_rule_finds_what_it_names(line, found):
    assert bool(foreign_words(line)) is found


def test_the_tree_speaks_of_the_product_only():
    listed = run("git", "ls-files", "-z").stdout.split("\0")
    found = []
    for name in filter(None, listed):
        path = ROOT / name
        if path == Path(__file__) or not path.is_file():
            continue
        try:
            text = path.read_text(encoding="utf-8")
        except (UnicodeDecodeError, OSError):
            continue  # not text
        found += [f"{name}:{n}" for n in foreign_words(text)]
    assert not found, "an outside document's sections, an issue or a session named:\n" + "\n".join(
        found
    )
