// The JSON text of a gateway message: json.dumps(msg, default=str) (", " and ": ", ASCII with
// \u escapes, keys in order), except that NaN and the infinities are written as null, since
// browsers refuse a message holding the bare tokens.
#pragma once

#include <Python.h>

#include <string>
#include <string_view>

#include <vk/vk.hpp>

namespace gateway {

namespace nb = nanobind;

// The bare non-finite tokens of ASCII JSON text, outside its strings, become null.
inline std::string null_non_finite(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            out += c;
            if (c == '\\' && i + 1 < text.size()) {
                out += text[++i];
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        const std::string_view rest = text.substr(i);
        if (c == '"') {
            in_string = true;
        } else if (rest.starts_with("NaN")) {
            out += "null";
            i += 2;
            continue;
        } else if (rest.starts_with("Infinity")) {
            out += "null";
            i += 7;
            continue;
        } else if (rest.starts_with("-Infinity")) {
            out += "null";
            i += 8;
            continue;
        }
        out += c;
    }
    return out;
}

inline nb::str to_json_text(nb::handle msg) {
    static const nb::handle dumps = vk::cached("json.dumps");
    const nb::object text = dumps(msg, nb::arg("default") = vk::builtin("str"));
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (data == nullptr) throw nb::python_error();
    const std::string cleaned = null_non_finite(std::string_view(data, static_cast<std::size_t>(size)));
    return nb::steal<nb::str>(
        PyUnicode_FromStringAndSize(cleaned.data(), static_cast<Py_ssize_t>(cleaned.size())));
}

}  // namespace gateway
