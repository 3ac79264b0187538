// The loguru bridge: one patched logger per C++ call site, naming that site.
#include <Python.h>

#include <string>
#include <unordered_map>

#include <nanobind/stl/string.h>

#include "vk/log.hpp"
#include "vk/py.hpp"

namespace vk::log {
namespace {

// Turns a C++ logging call into a loguru call whose record names the C++ function, line, module
// and file. emit gets the call site's logger from site_logger, which builds it on first use and
// then serves it from a process-wide table. The table and the base logger hold references that are
// never given back, so static destruction touches no Python object after the interpreter is gone.
struct SiteKey {
    const char* file;
    unsigned line;
    bool operator==(const SiteKey&) const = default;
};
struct SiteHash {
    std::size_t operator()(const SiteKey& k) const noexcept {
        return std::hash<const void*>()(k.file) ^ (static_cast<std::size_t>(k.line) * 0x9e3779b97f4a7c15ULL);
    }
};

// "vk::Coro velkor::(anonymous namespace)::run(nanobind::handle)" -> "run"
std::string short_function_name(std::string_view full) {
    std::size_t paren = full.find('(');
    std::string_view head = full.substr(0, paren);
    // Skip template arguments at the end of the name.
    while (!head.empty() && head.back() == '>') {
        // Walks back to the '<' that opens the last argument list, counting nested pairs: "void
        // a::f<g<int>>(int)" is cut to "void a::f<g<int>>", then to "void a::f", and yields "f".
        int depth = 0;
        std::size_t i = head.size();
        while (i > 0) {
            --i;
            if (head[i] == '>') ++depth;
            if (head[i] == '<' && --depth == 0) break;
        }
        head = head.substr(0, i);
    }
    std::size_t start = head.find_last_of(": ");
    std::string name(start == std::string_view::npos ? head : head.substr(start + 1));
    if (name.find("lambda") != std::string::npos || name.empty()) return "<lambda>";
    return name;
}

std::string base_name(std::string_view path) {
    std::size_t slash = path.find_last_of('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

nb::object make_site_logger(const Here& here) {
    std::string file_path = here.where.file_name();
    std::string file_name = base_name(file_path);
    std::string module_name = here.module;
    // Without a dot, npos + 1 wraps to 0 and the whole name is kept; "a.b" gives "b".
    std::string leaf = module_name.substr(module_name.rfind('.') + 1);
    nb::object record_file = vk::import("loguru._recattrs").attr("RecordFile")(file_name, file_path);
    nb::str name(module_name.c_str());
    nb::str function(short_function_name(here.where.function_name()).c_str());
    nb::int_ line(here.where.line());
    nb::str module(leaf.c_str());
    // Captures by value, so the patcher owns references to these ready-made objects for as long as
    // it lives.
    nb::object patcher = nb::cpp_function([=](nb::dict record) {
        record["name"] = name;
        record["function"] = function;
        record["line"] = line;
        record["module"] = module;
        record["file"] = record_file;
    });
    return logger().attr("patch")(patcher);
}

std::unordered_map<SiteKey, nb::handle, SiteHash>& sites() {
    static std::unordered_map<SiteKey, nb::handle, SiteHash> table;
    return table;
}

}  // namespace

nb::handle logger() {
    static nb::handle the_logger = [] {
        nb::handle lg = nb::object(vk::import("loguru").attr("logger")).release();
        return lg;
    }();
    return the_logger;
}

void ensure_levels() {
    static bool done = false;
    if (done) return;
    done = true;
    try {
        // Asking first leaves an existing FRAME level with its own severity; loguru raises for an
        // unknown level, and only then is it created.
        logger().attr("level")("FRAME");
    } catch (nb::python_error&) {
        logger().attr("level")("FRAME", nb::arg("no") = 25);
    }
}

nb::handle site_logger(const Here& here) {
    SiteKey key{here.where.file_name(), here.where.line()};
    auto& table = sites();
    auto it = table.find(key);
    if (it != table.end()) return it->second;
    // Reached on a miss only, yet before any site's logger is handed out, so FRAME exists when
    // emit logs at it.
    ensure_levels();
    nb::handle made = make_site_logger(here).release();
    table.emplace(key, made);
    return made;
}

void emit(const Here& here, const char* method, nb::handle exception, nb::args args) {
    nb::handle lg = site_logger(here);
    nb::str text = vk::pystr(here.text);
    // A given exception takes precedence over method: the text is logged at error level with the
    // exception attached.
    if (exception.is_valid() && !exception.is_none()) {
        nb::object opt = lg.attr("opt")(nb::arg("exception") = exception);
        opt.attr("error")(text, *args);
    } else if (std::string_view(method) == "FRAME") {
        // A custom level has no method of its own on the logger, so it is passed by name.
        lg.attr("log")("FRAME", text, *args);
    } else {
        lg.attr(method)(text, *args);
    }
}

}  // namespace vk::log
