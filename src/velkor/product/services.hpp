// Outside services as the commands speak of their failures: what a failed request means to the
// person who typed the line, and whether a service can be reached at all.
//
//   if (product::service::is_outage(error)) vk::log::warning("{}", product::service::describe(name, error));
//   // "market-data service unreachable: curl: (6) Could not resolve host: query2.finance.yahoo.com"
//   if (const auto down = product::service::unreachable(url, timeout)) ...   // the OSError of the try
//   catch (nb::python_error& e) { product::service::drop_frames(e.value()); ... }
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nanobind/nanobind.h>
#include <vk/api.hpp>

namespace product::service {
namespace nb = nanobind;

// Whether a failed request means the service itself failed: no answer came (no connection, no
// name, a time-out) or it refused to serve (HTTP 401, 403, 429 or 5xx, a rate limit). A "not
// found" and an answer the command could not use are no outage.
VK_API bool is_outage(nb::handle error);

// A failed request in words: "<service> unreachable: <cause>" when no answer came,
// "<service> answered HTTP <status>: <cause>" when it refused, else "<service> failed: <cause>".
// The cause is the failure's own text, without the HTTP library's pointer to its manual.
VK_API std::string describe(std::string_view service, nb::handle error);

// A failed request's exception, and each it was raised from or during, without tracebacks: the
// HTTP client turns a socket's error into its own inside a context manager, whose exit frame
// holds the error that the traceback's frames lead back to, a cycle that only the collector
// frees, the line's whole chain of awaits with it. Called where a request's failure is caught;
// one said in words needs no frames.
VK_API void drop_frames(nb::handle error);

// The failure of a connection to the first hop towards `url` (the proxy that the environment
// names for it, else its own host) within `timeout` seconds (None: no bound), the look-up of its
// address included; nothing when one is made. A look-up that takes longer is a TimeoutError
// ("timed out looking up HOST").
VK_API std::optional<nb::object> unreachable(nb::handle url, nb::handle timeout);

}  // namespace product::service
