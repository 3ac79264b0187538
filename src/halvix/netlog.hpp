// One-line log text for network code: who a peer is, and why something it did failed. A peer
// can fail as often as it connects and chooses part of what an error says, so each failure is
// one short line, never a traceback.
//
//   vk::log::warning("Handshake with {} failed: {}", halvix::netlog::address(peer),
//   halvix::netlog::reason(e));
#pragma once

#include <Python.h>

#include <vk/vk.hpp>

namespace halvix::netlog {
namespace nb = nanobind;

// A socket address as text: ("127.0.0.1", 5) as 127.0.0.1:5, a path as itself, nothing as "?".
inline nb::object address(nb::handle addr) {
    if (nb::isinstance<nb::tuple>(addr)) {
        const nb::tuple parts = nb::borrow<nb::tuple>(addr);
        if (parts.size() >= 2) return nb::str("{}:{}").attr("format")(parts[0], parts[1]);
    }
    if (addr.is_none() || !vk::truthy(addr)) return nb::str("?");
    return nb::str(addr);
}

// A failure's type and text, cut to `longest` characters.
inline nb::object reason(const nb::python_error& error, Py_ssize_t longest = 160) {
    nb::object text = error.type().attr("__name__");
    const nb::str said = nb::str(error.value());
    if (nb::len(said) > 0) text = text + nb::str(": ") + said;
    if (static_cast<Py_ssize_t>(nb::len(text)) > longest)
        text = text[nb::slice(nb::none(), nb::int_(longest), nb::none())] + nb::str("...");
    return text;
}

}  // namespace halvix::netlog
