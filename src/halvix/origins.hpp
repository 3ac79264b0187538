// Which browser pages may open a websocket to a server on this machine. A page's Origin header is
// set by the browser, so checking it keeps pages of other sites (and sandboxed ones, "null") off a
// server that listens on loopback; a client that sends no Origin is no browser page and passes.
//
//   nb::object allowed = halvix::origins::allowed(vk::texts_setting("ALLOWED_ORIGINS", "origins"), host,
//   port); if (nb::object refusal = halvix::origins::refusal(headers, allowed, "subscriber");
//   !refusal.is_none())
//       co_return refusal;  // the (status, headers, body) a websocket server answers before the handshake
#pragma once

#include <Python.h>

#include <optional>

#include <halvix/netlog.hpp>
#include <vk/vk.hpp>

namespace halvix::origins {
namespace nb = nanobind;

// `configured` (origins, trailing "/" ignored) when it is not None; otherwise the http and https
// loopback origins of `port`, and those of `host` when the server listens on that one address.
inline nb::object allowed(const std::optional<nb::list>& configured, nb::handle host, nb::handle port) {
    nb::set origins;
    if (configured) {
        for (nb::handle origin : *configured) origins.add(nb::str(origin).attr("rstrip")("/"));
        return origins;
    }
    nb::list hosts;
    for (const char* loopback : {"127.0.0.1", "localhost", "[::1]"}) hosts.append(nb::str(loopback));
    const nb::str name = host.is_none() ? nb::str("") : nb::str(host);
    if (vk::truthy(name) && !name.equal(nb::str("0.0.0.0")) && !name.equal(nb::str("::"))) {
        hosts.append(vk::contains(name, nb::str(":")) ? nb::str("[{}]").attr("format")(name)
                                                      : nb::object(name));
    }
    for (const char* scheme : {"http", "https"}) {
        for (nb::handle each : hosts) origins.add(nb::str("{}://{}:{}").attr("format")(scheme, each, port));
    }
    return origins;
}

// None when the request may go on; else the answer that refuses it: 403 for an origin not
// allowed (logged as one warning line naming `who`), 400 for more than one Origin header.
inline nb::object refusal(nb::handle headers, nb::handle allowed_origins, const char* who) {
    const nb::object given = headers.attr("get_all")("Origin");
    const Py_ssize_t count = nb::len(given);
    if (count == 0) return nb::none();
    nb::handle status = vk::import("http").attr("HTTPStatus");
    if (count > 1)
        return nb::make_tuple(status.attr("BAD_REQUEST"), nb::list(), nb::bytes("One Origin only\n"));
    const nb::object origin = nb::str(given[0]).attr("rstrip")("/");
    if (vk::contains(allowed_origins, origin)) return nb::none();
    vk::log::warning("Refused a {} from origin {}", who, origin);
    return nb::make_tuple(status.attr("FORBIDDEN"), nb::list(), nb::bytes("Origin not allowed\n"));
}

// The answer to a request a server cannot screen because one of its own settings holds a value it
// cannot use: one error line naming the setting (no traceback), and 500.
inline nb::object misconfigured(const vk::SettingRefusal& refusal, const char* who) {
    vk::log::error("Refused a {}: {}", who, nb::str(refusal.value()));
    return nb::make_tuple(vk::import("http").attr("HTTPStatus").attr("INTERNAL_SERVER_ERROR"), nb::list(),
                          nb::bytes("Server misconfigured\n"));
}

}  // namespace halvix::origins
