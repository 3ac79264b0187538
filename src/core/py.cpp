// Cached imports and dotted look-ups.
#include <Python.h>

#include <string>
#include <unordered_map>

#include "vk/py.hpp"

namespace vk {

nb::handle import(const char* name) {
    // Modules live as long as the interpreter; keeping a reference here costs nothing.
    static std::unordered_map<std::string, nb::handle> modules;
    auto it = modules.find(name);
    if (it != modules.end()) return it->second;
    nb::handle module = nb::module_::import_(name).release();
    modules.emplace(name, module);
    return module;
}

nb::object attr_path(std::string_view dotted) {
    // The longest importable prefix is the module; the rest are attributes.
    std::string path(dotted);
    std::size_t cut = path.size();
    for (;;) {
        std::string head = path.substr(0, cut);
        PyObject* module = PyImport_ImportModule(head.c_str());
        if (module != nullptr) {
            nb::object obj = nb::steal(module);
            std::size_t pos = cut;
            while (pos < path.size()) {
                std::size_t next = path.find('.', pos + 1);
                if (next == std::string::npos) next = path.size();
                obj = nb::getattr(obj, path.substr(pos + 1, next - pos - 1).c_str());
                pos = next;
            }
            return obj;
        }
        std::size_t dot = head.rfind('.');
        if (dot == std::string::npos) throw nb::python_error();
        PyErr_Clear();
        cut = dot;
    }
}

nb::handle builtin(const char* name) {
    static std::unordered_map<std::string, nb::handle> found;
    auto it = found.find(name);
    if (it != found.end()) return it->second;
    nb::handle value = nb::object(vk::import("builtins").attr(name)).release();
    found.emplace(name, value);
    return value;
}

bool finalizing() noexcept {
    return Py_IsFinalizing() != 0;
}

}  // namespace vk
