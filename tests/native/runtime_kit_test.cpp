// Test-only module: the runtime's file writer, scope guards and look-ups, driven from Python.
#include <string>

#include <vk/vk.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

void write_file(nb::handle path, nb::bytes data, nb::handle temporary) {
    vk::write_file_atomically(path, std::string_view(data.c_str(), data.size()),
                              temporary.is_none() ? nb::handle() : temporary);
}

// Calls `work()` while holding the advisory lock of `path`.
nb::object locked(nb::handle path, nb::handle work) {
    const vk::FileLock held(path);
    return work();
}

// Holds `key` of `holder` while `work` is awaited.
vk::Coro hold(nb::object holder, nb::object key, nb::object work) {
    co_await holder.attr("lock")(key);
    vk::KeyLock held(holder, key);
    co_return co_await work;
}

// Calls `cleanup()` at exit of a scope that raises `error` (when given).
void guarded(nb::object cleanup, nb::object error) {
    vk::AtExit at_exit(cleanup);
    if (!error.is_none()) vk::raise_object(error);
}

}  // namespace

VK_MODULE(_vkruntime_kit_test, m) {
    m.attr("SETTING") = 1;
    m.def("write", &write_file, "path"_a, "data"_a, "temporary"_a = nb::none());
    m.def("locked", &locked, "path"_a, "work"_a);
    vk::def_coroutine(m, "hold", &hold, "holder"_a, "key"_a, "work"_a);
    m.def("guarded", &guarded, "cleanup"_a, "error"_a = nb::none());
    m.def("log_exception", [](nb::handle error) { vk::log::exception(error, "[{}] failed", "kit"); });
    m.def("cached_dumps", [] { return nb::borrow(vk::cached<"json.dumps">()); });
    m.def("setting", [] { return vk::module_global("SETTING"); });
    vk::Record(m, "Made")
        .field("value")
        .class_coroutine(
            "create", [](nb::object cls, nb::object value) -> vk::Coro { co_return cls(value); }, "cls"_a,
            "value"_a)
        .build();
}
