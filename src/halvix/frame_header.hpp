// The length header of a framed message, as the framed connections (tellvane) and the process
// pipelines (sultreme) write and read it: `width` bytes, least significant first. Any positive
// width works; widths up to 8 bytes are coded natively, wider ones through the interpreter's int.
//
//   const nb::bytes header = halvix::make_header(nb::len(payload), width);
//   const Py_ssize_t size = halvix::read_header(header);
#pragma once

#include <Python.h>

#include <cstdint>
#include <string_view>

#include <vk/bytes.hpp>
#include <vk/error.hpp>

namespace halvix {
namespace nb = nanobind;

// The header for a payload of `size` bytes (any Python int); OverflowError when the size does
// not fit, as int.to_bytes raises it.
inline nb::bytes make_header(nb::handle size, Py_ssize_t width) {
    return nb::borrow<nb::bytes>(size.attr("to_bytes")(width, "little"));
}

inline nb::bytes make_header(Py_ssize_t size, Py_ssize_t width) {
    if (width < 1 || width > 8) return make_header(nb::int_(size), width);
    const auto value = static_cast<std::uint64_t>(size);
    if (width < 8 && (value >> (8 * width)) != 0) vk::raise(PyExc_OverflowError, "int too big to convert");
    char bytes[8];
    for (Py_ssize_t i = 0; i < width; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xff);
    return nb::bytes(bytes, static_cast<size_t>(width));
}

// The payload length a header announces, as the interpreter's int (any width).
inline nb::object announced_size(nb::handle header) {
    return nb::int_(0).type().attr("from_bytes")(header, "little");
}

// The payload length a header announces (unsigned). A length beyond what one bytes object can
// hold raises OverflowError naming it, so that a hostile header reads as a refused frame.
inline Py_ssize_t read_header(nb::handle header) {
    const std::string_view bytes = vk::bytes_view(header);
    if (bytes.size() <= 8) {
        std::uint64_t value = 0;
        for (auto byte = bytes.rbegin(); byte != bytes.rend(); ++byte)
            value = (value << 8) | static_cast<unsigned char>(*byte);
        if (value <= static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) return static_cast<Py_ssize_t>(value);
    }
    const nb::object size = announced_size(header);
    Py_ssize_t held = 0;
    if (!nb::try_cast(size, held))
        vk::raise(PyExc_OverflowError, "the frame header announces {} bytes, more than can be held", size);
    return held;
}

}  // namespace halvix
