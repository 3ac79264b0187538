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

// The UTF-8 bytes of a str, kept by the str; a lone surrogate raises the UnicodeEncodeError that
// str.encode("utf-8") raises. For text bound for the outside (frames, signatures).
inline std::string_view encoded_utf8(nb::handle text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (data == nullptr) throw nb::python_error();
    return {data, static_cast<std::size_t>(size)};
}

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
