// Bytes on the wire paths: reading a bytes or bytearray where it lies, making a bytes object to
// fill in place, and taking bytes off the front of a buffer.
//
//   std::string_view data = vk::bytes_view(payload);          // payload is a bytes object
//   nb::bytes out = vk::unfilled_bytes(size);                 // then fill every byte ...
//   std::memcpy(vk::bytes_to_fill(out), data.data(), size);   // ... before anyone sees it
//   vk::drop_front(reader_buffer, taken);                     // del buffer[:taken]
//
// Everything here is inline and compiles to the interpreter's own macros: the framing code pays
// no call where it reads an object's bytes. The views and pointers live as long as the object
// and, for a bytearray, until it is resized.
#pragma once

#include <cstddef>
#include <string_view>

#include <nanobind/nanobind.h>

namespace vk {
namespace nb = nanobind;

// The bytes of a bytes object (the caller knows it is one, as nb::isinstance<nb::bytes> tells).
inline std::string_view bytes_view(nb::handle bytes) noexcept {
    return {PyBytes_AS_STRING(bytes.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr()))};
}

// The bytes of a bytearray (the caller knows it is one).
inline std::string_view bytearray_view(nb::handle array) noexcept {
    return {PyByteArray_AS_STRING(array.ptr()), static_cast<std::size_t>(PyByteArray_GET_SIZE(array.ptr()))};
}

// Where to write into a bytearray (the caller knows it is one; valid until it is resized).
inline char* bytearray_data(nb::handle array) noexcept {
    return PyByteArray_AS_STRING(array.ptr());
}

// Resizes a bytearray (the caller knows it is one); its bytes past the old size are undefined.
inline void resize_bytearray(nb::handle array, Py_ssize_t size) {
    if (PyByteArray_Resize(array.ptr(), size) < 0) throw nb::python_error();
}

// A new bytes object of `size` bytes left undefined, to be filled through bytes_to_fill before
// it is handed to anyone (a bytes object is immutable once shared).
inline nb::bytes unfilled_bytes(Py_ssize_t size) {
    PyObject* made = PyBytes_FromStringAndSize(nullptr, size);
    if (made == nullptr) throw nb::python_error();
    return nb::steal<nb::bytes>(made);
}

// Where to write into a bytes object made by unfilled_bytes and not yet shared.
inline char* bytes_to_fill(nb::handle bytes) noexcept {
    return PyBytes_AS_STRING(bytes.ptr());
}

// Cuts a bytes object made by unfilled_bytes, not yet shared, to its first `size` bytes (a read
// that filled less than it asked for). It may move: `bytes` then holds the new object.
inline void shrink_unfilled_bytes(nb::bytes& bytes, Py_ssize_t size) {
    PyObject* resized = bytes.release().ptr();
    if (_PyBytes_Resize(&resized, size) < 0) throw nb::python_error();  // frees it on failure
    bytes = nb::steal<nb::bytes>(resized);
}

// del sequence[:count], as the sequence itself does it.
inline void drop_front(nb::handle sequence, Py_ssize_t count) {
    if (PySequence_DelSlice(sequence.ptr(), 0, count) < 0) throw nb::python_error();
}

}  // namespace vk
