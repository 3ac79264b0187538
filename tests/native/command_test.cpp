// Test-only module: builds a command with cmd::Command into a module the test hands over,
// and a module part (another lives in command_test_part.cpp) that adds names at import.
#include <velkor/cmds/kit/kit.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

nb::list one(const char* text) {
    nb::list list;
    list.append(text);
    return list;
}

vk::Coro run(nb::object self) {
    nb::object symbol = self.attr("symbol");
    if (nb::str(symbol).equal(nb::str("FAIL"))) co_return product::error_answer("Cannot look up {}", symbol);
    nb::object tags = self.attr("tags");
    nb::dict answer =
        product::answer({{"symbol", symbol}, {"count", self.attr("count")}, {"tags", nb::list(tags)}});
    tags.attr("append")("seen");  // a command may change its own list; the next run gets a fresh one
    co_return answer;
}

nb::object build(nb::handle module, bool gateway) {
    cmd::Command command(module, "IOpBuilt", {"t-built", "t-made"});
    command.doc("Looks up a symbol.")
        .arg("symbol", {.desc = "The symbol",
                        .convert = vk::builtin("str").attr("upper"),
                        .annotation = vk::builtin("str")})
        .arg("count?",
             {.desc = "How many",
              .convert = vk::builtin("int"),
              .verify = nb::cpp_function([](nb::handle value) { return nb::cast<long>(value) > 0; }),
              .errmsg = "count must be positive"})
        .arg("*tags", {.fallback = one("plain")});
    if (gateway) command.gateway();
    return command.run(&run);
}

// A command whose help text gets its "Arguments" part from the declarations.
nb::object build_with_help(nb::handle module, const char* help) {
    return cmd::Command(module, "IOpHelped", {"t-helped"})
        .help(help)
        .arg("sym", {.shown_as = "symbol", .help = "Symbol to look up"})
        .arg("size?", {.desc = "Bar size such as 1m", .help = "Bar size: a number and a unit,\nor a word"})
        .arg("count?", {.desc = "How many"})
        .arg("*rest")
        .run(&run);
}

}  // namespace

VK_MODULE(_vkcommand_test, m) {
    m.attr("order") = one("body");
    m.def("build", &build, "module"_a, "gateway"_a = false);
    m.def("build_with_help", &build_with_help, "module"_a, "help"_a);
}

VK_MODULE_PART(beta, m) {
    m.attr("order").attr("append")("beta");
}
