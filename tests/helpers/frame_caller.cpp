// Test-only module: prints tables from C++ through the helper of halvix/frame.hpp, so that
// the tests can check that the log lines name this C++ call site.
#include <halvix/frame.hpp>
#include <vk/vk.hpp>

#include <nanobind/stl/string.h>

namespace nb = nanobind;

namespace {

void print_from_cpp(nb::handle df, std::string caption, nb::handle headers) {
    halvix::printFrame(df, caption, headers);  // CALL SITE
}

vk::Coro print_in_coroutine(nb::object df) {
    co_await vk::import("asyncio").attr("sleep")(0);
    halvix::printFrame(df, "async", nb::none(), "INFO");  // COROUTINE CALL SITE
    co_return nb::none();
}

vk::Coro print_in_worker(nb::object df, std::string caption, nb::object headers, std::string level) {
    co_await halvix::print_frame_in_worker(df, caption, headers, level);  // WORKER CALL SITE
    co_return nb::none();
}

}  // namespace

VK_MODULE(_vkframe_caller_test, m) {
    m.def("print_from_cpp", &print_from_cpp, nb::arg("df"), nb::arg("caption"), nb::arg("headers").none());
    vk::def_coroutine(m, "print_in_coroutine", &print_in_coroutine);
    vk::def_coroutine(m, "print_in_worker", &print_in_worker, nb::arg("df"), nb::arg("caption") = "",
                      nb::arg("headers").none() = nb::none(), nb::arg("level") = "FRAME");
}
