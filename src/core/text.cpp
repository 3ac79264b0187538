#include <Python.h>

#include "vk/text.hpp"

namespace vk {

std::string str(nb::handle obj) {
    nb::str text = nb::str(obj);
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (data == nullptr) throw nb::python_error();
    return std::string(data, static_cast<std::size_t>(size));
}

void detail::append_piece(std::string& out, std::string_view fmt, std::size_t& pos) {
    if (pos >= fmt.size()) return;
    std::size_t hole = fmt.find("{}", pos);
    if (hole == std::string_view::npos) {
        out.append(fmt.substr(pos));
        pos = fmt.size();
        return;
    }
    out.append(fmt.substr(pos, hole - pos));
    pos = hole + 2;
}

}  // namespace vk
