// The bytes an object exports through the buffer protocol (bytes, bytearray, memoryview,
// array, ...), read in place and released at scope exit:
//
//   const vk::BytesView view(value);                 // raises what the object raises
//   sqlite3_bind_blob64(stmt, i, view.data(), view.size(), SQLITE_TRANSIENT);
//
//   const vk::BytesView stored(value, vk::BytesView::quiet);
//   if (!stored) refuse(value);                      // exports none: the error is cleared
#pragma once

#include <cstddef>

#include <nanobind/nanobind.h>

namespace vk {
namespace nb = nanobind;

class BytesView {
  public:
    struct Quiet {};
    static constexpr Quiet quiet{};

    explicit BytesView(nb::handle object) {
        if (PyObject_GetBuffer(object.ptr(), &view_, PyBUF_SIMPLE) < 0) throw nb::python_error();
        held_ = true;
    }
    BytesView(nb::handle object, Quiet) noexcept {
        held_ = PyObject_GetBuffer(object.ptr(), &view_, PyBUF_SIMPLE) == 0;
        if (!held_) PyErr_Clear();
    }
    BytesView(const BytesView&) = delete;
    BytesView& operator=(const BytesView&) = delete;
    ~BytesView() {
        if (held_) PyBuffer_Release(&view_);
    }

    // Whether the object exports bytes at all, without asking for them.
    static bool exported_by(nb::handle object) noexcept { return PyObject_CheckBuffer(object.ptr()) != 0; }

    explicit operator bool() const noexcept { return held_; }
    const void* data() const noexcept { return view_.buf; }
    std::size_t size() const noexcept { return static_cast<std::size_t>(view_.len); }

  private:
    Py_buffer view_{};
    bool held_ = false;
};

}  // namespace vk
