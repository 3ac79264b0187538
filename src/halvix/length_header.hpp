// The length header in front of every frame of halvix's connections and pipes: the payload's
// size as `width` bytes, unsigned, least significant byte first. Any positive width works;
// widths up to 8 bytes are coded natively, wider ones through the interpreter's int.
//
//   nb::bytes header = halvix::length_header::encode(size, 4);   // OverflowError when too big
//   Py_ssize_t size = halvix::length_header::decode(header);     // OverflowError past what fits
#pragma once

#include <cstdint>

#include <Python.h>

#include <vk/vk.hpp>

namespace halvix::length_header {
namespace nb = nanobind;

// The header for a payload of `size` bytes. A size the width cannot count raises OverflowError,
// as int.to_bytes raises it.
inline nb::bytes encode(Py_ssize_t size, Py_ssize_t width) {
    if (width < 1 || width > 8)
        return nb::borrow<nb::bytes>(nb::int_(size).attr("to_bytes")(width, "little"));
    const auto value = static_cast<std::uint64_t>(size);
    if (width < 8 && (value >> (8 * width)) != 0) vk::raise(PyExc_OverflowError, "int too big to convert");
    char bytes[8];
    for (Py_ssize_t i = 0; i < width; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xff);
    return nb::bytes(bytes, static_cast<size_t>(width));
}

// The header for a size held as the interpreter's int (a file's size plus its prefix).
inline nb::bytes encode(nb::handle size, Py_ssize_t width) {
    return nb::borrow<nb::bytes>(size.attr("to_bytes")(width, "little"));
}

// The size a header announces, as the interpreter's int (any width).
inline nb::object announced(nb::handle header) {
    return nb::int_(0).type().attr("from_bytes")(header, "little");
}

// The size a header announces. A size beyond what one bytes object can hold raises
// OverflowError naming it, so that a hostile header reads as a refused frame.
inline Py_ssize_t decode(nb::handle header) {
    const Py_ssize_t width = PyBytes_GET_SIZE(header.ptr());
    std::uint64_t value = 0;
    if (width <= 8) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(header.ptr()));
        for (Py_ssize_t i = width - 1; i >= 0; --i) value = (value << 8) | bytes[i];
        if (value <= static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) return static_cast<Py_ssize_t>(value);
    }
    const nb::object size = announced(header);
    const Py_ssize_t held = PyLong_AsSsize_t(size.ptr());
    if (held == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        vk::raise(PyExc_OverflowError, "the frame header announces {} bytes, more than can be held", size);
    }
    return held;
}

}  // namespace halvix::length_header
