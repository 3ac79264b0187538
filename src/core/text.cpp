/*
 * Converts between Python text and UTF-8 held in C++, and cuts format strings at their holes. str
 * and pystr both let lone surrogates through, so such text survives the round trip, while utf8_of
 * answers nullopt for it.
 */
#include <Python.h>

#include "vk/text.hpp"

namespace vk {

std::string str(nb::handle obj) {
    nb::str text = nb::str(obj);
    Py_ssize_t size = 0;
    if (const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size)) {
        return std::string(data, static_cast<std::size_t>(size));
    }
    // Only a lone surrogate makes the UTF-8 form fail; carry it as its three bytes.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw nb::python_error();
    PyErr_Clear();
    nb::object bytes = nb::steal(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
    if (!bytes.is_valid()) throw nb::python_error();
    return std::string(PyBytes_AS_STRING(bytes.ptr()),
                       static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

// The view points into a buffer cached in the str object, so it is valid only while that object
// lives.
std::optional<std::string_view> utf8_of(nb::handle text) {
    Py_ssize_t size = 0;
    if (const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size)) {
        return std::string_view(data, static_cast<std::size_t>(size));
    }
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw nb::python_error();
    PyErr_Clear();
    return std::nullopt;
}

nb::str pystr(std::string_view text) {
    PyObject* made = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogatepass");
    if (made == nullptr) throw nb::python_error();
    return nb::steal<nb::str>(made);
}

// With "a {} b" the first call appends "a " and moves pos to 4; the second finds no hole, appends
// " b" and leaves pos at the end, where later calls do nothing.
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
