// Small text helpers: "{}" templates filled with Python's str() of each argument, and the
// two conversions between Python text and C++ text.
//
//   std::string line = vk::format("Alias '{}' not found", name);   // any str, NULs included
//   answer["error"] = vk::pystr(line);                             // the same text back
//
// Every str converts: a NUL stays (lengths are used, never C strings) and a lone surrogate
// is carried as "surrogatepass" encodes it, so what comes back is the text that went in.
// Text bound for the outside (files, sockets) is encoded by the interpreter instead, which
// refuses a lone surrogate with its own UnicodeEncodeError.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>

#include "vk/api.hpp"

namespace vk {
namespace nb = nanobind;

// str(obj) as UTF-8 (lone surrogates kept, see above).
VK_API std::string str(nb::handle obj);

// A str from text made by vk::str or vk::format, of exactly `text.size()` bytes. Bytes that
// are no UTF-8 at all raise UnicodeDecodeError.
VK_API nb::str pystr(std::string_view text);

// The UTF-8 bytes of a str, kept by the str; nothing when it holds a lone surrogate, which has
// no UTF-8 form (other errors pass).
VK_API std::optional<std::string_view> utf8_of(nb::handle text);

// The UTF-8 bytes of a str, kept by the str; the interpreter's UnicodeEncodeError for a lone
// surrogate (for text bound for the outside, where vk::utf8_of would answer nothing).
inline std::string_view utf8(nb::handle text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (data == nullptr) throw nb::python_error();
    return {data, static_cast<std::size_t>(size)};
}

// A str of UTF-8 bytes from the outside (files, databases), decoded strictly: bytes that are
// no UTF-8, encoded surrogates included, raise the interpreter's UnicodeDecodeError.
inline nb::str decode_utf8(std::string_view bytes) {
    PyObject* text = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "strict");
    if (text == nullptr) throw nb::python_error();
    return nb::steal<nb::str>(text);
}

// format(value, spec): the text of `value` under a format spec, as the value's __format__ gives it.
inline nb::str formatted(nb::handle value, std::string_view spec) {
    const nb::str spec_text(spec.data(), spec.size());
    PyObject* text = PyObject_Format(value.ptr(), spec_text.ptr());
    if (text == nullptr) throw nb::python_error();
    return nb::steal<nb::str>(text);
}

// text[start:end] of a str, 0 <= start <= end <= len(text), without a slice object.
inline nb::str substring(nb::handle text, std::size_t start, std::size_t end) {
    PyObject* part =
        PyUnicode_Substring(text.ptr(), static_cast<Py_ssize_t>(start), static_cast<Py_ssize_t>(end));
    if (part == nullptr) throw nb::python_error();
    return nb::steal<nb::str>(part);
}

// left + right of two str, without the operator's dispatch.
inline nb::str concat(nb::handle left, nb::handle right) {
    PyObject* joined = PyUnicode_Concat(left.ptr(), right.ptr());
    if (joined == nullptr) throw nb::python_error();
    return nb::steal<nb::str>(joined);
}

// The code points of a str, read in place for a scan (the str must outlive the reader):
//   const vk::CodePoints text(word);
//   for (std::size_t i = 0; i < text.size(); ++i) if (text[i] == U'{') ...
class CodePoints {
  public:
    explicit CodePoints(nb::handle text) noexcept
        : kind_(PyUnicode_KIND(text.ptr())),
          data_(PyUnicode_DATA(text.ptr())),
          size_(static_cast<std::size_t>(PyUnicode_GET_LENGTH(text.ptr()))) {}
    std::size_t size() const noexcept { return size_; }
    char32_t operator[](std::size_t index) const noexcept {
        return static_cast<char32_t>(PyUnicode_READ(kind_, data_, static_cast<Py_ssize_t>(index)));
    }

  private:
    int kind_;
    const void* data_;
    std::size_t size_;
};

namespace detail {
VK_API void append_piece(std::string& out, std::string_view fmt, std::size_t& pos);
template <typename T>
std::string to_text(T&& value) {
    if constexpr (std::is_convertible_v<T, std::string_view>) {
        return std::string(std::string_view(value));
    } else if constexpr (std::is_arithmetic_v<std::decay_t<T>>) {
        return vk::str(nb::cast(value));
    } else {
        return vk::str(nb::cast(std::forward<T>(value)));
    }
}
}  // namespace detail

// Fills each "{}" of `fmt` with the next argument, as str() shows it.
template <typename... Args>
std::string format(std::string_view fmt, Args&&... args) {
    if constexpr (sizeof...(Args) == 0) {
        return std::string(fmt);
    } else {
        std::string out;
        std::size_t pos = 0;
        ((detail::append_piece(out, fmt, pos), out += detail::to_text(std::forward<Args>(args))), ...);
        out.append(fmt.substr(pos < fmt.size() ? pos : fmt.size()));
        return out;
    }
}

}  // namespace vk
