// Outside services as the commands speak of their failures.
#include <Python.h>

#include <vk/py.hpp>
#include <vk/text.hpp>

#include "velkor/cmds/support/services.hpp"

namespace cmd::service {

using namespace nb::literals;

namespace {

std::optional<long> status_code(nb::handle holder) {
    if (holder.is_none() || !nb::hasattr(holder, "status_code")) return std::nullopt;
    const nb::object status = holder.attr("status_code");
    if (!PyLong_Check(status.ptr())) return std::nullopt;
    const long code = PyLong_AsLong(status.ptr());
    if (code < 100) return std::nullopt;  // curl's failures carry a response of status 0
    return code;
}

// The HTTP status a failure carries: the response of curl's and httpx's status errors, or
// edgartools' own `status_code`; nothing for a failure that got no answer. (hasattr() also
// passes over the RuntimeError httpx raises for a response it never attached.)
std::optional<long> status_of(nb::handle error) {
    if (nb::hasattr(error, "response")) {
        if (const auto status = status_code(error.attr("response"))) return status;
    }
    return status_code(error);
}

bool is_instance_of(nb::handle error, const char* module, const char* name) {
    try {
        return PyObject_IsInstance(error.ptr(), vk::import(module).attr(name).ptr()) == 1;
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
        return false;
    }
}

// No answer came: a socket-level failure (curl's errors are OSErrors too) or httpx's
// transport failures.
bool got_no_answer(nb::handle error) {
    return PyObject_IsInstance(error.ptr(), PyExc_OSError) == 1 ||
           PyObject_IsInstance(error.ptr(), PyExc_TimeoutError) == 1 ||
           is_instance_of(error, "httpx", "TransportError");
}

bool is_rate_limit(nb::handle error) {
    return is_instance_of(error, "yfinance.exceptions", "YFRateLimitError");
}

bool refuses(long status) {
    return status == 401 || status == 403 || status == 429 || status >= 500;
}

// The failure's own text, in one line, without curl's "Failed to perform, " and its pointer
// to the libcurl manual.
std::string cause_of(nb::handle error) {
    std::string text = vk::str(vk::builtin("str")(error));
    constexpr std::string_view curl_prefix = "Failed to perform, ";
    if (text.starts_with(curl_prefix)) text.erase(0, curl_prefix.size());
    if (const size_t manual = text.find(" See https://curl.se/"); manual != std::string::npos)
        text.erase(manual);
    std::string line;
    bool space = false;
    for (const char c : text) {
        if (c == '\n' || c == '\r' || c == '\t' || c == ' ') {
            space = !line.empty();
            continue;
        }
        if (space) line += ' ';
        space = false;
        line += c;
    }
    if (!line.empty()) return line;
    if (PyObject_IsInstance(error.ptr(), PyExc_TimeoutError) == 1 ||
        is_instance_of(error, "httpx", "TimeoutException"))
        return "no answer in time";
    return "no details given";
}

}  // namespace

bool is_outage(nb::handle error) {
    if (const auto status = status_of(error)) return refuses(*status);
    return is_rate_limit(error) || got_no_answer(error);
}

std::string describe(std::string_view service, nb::handle error) {
    const std::string name(service);
    if (const auto status = status_of(error))
        return name + " answered HTTP " + std::to_string(*status) + ": " + cause_of(error);
    if (is_rate_limit(error)) return name + " refused: " + cause_of(error);
    if (got_no_answer(error)) return name + " unreachable: " + cause_of(error);
    return name + " failed: " + cause_of(error);
}

std::optional<nb::object> unreachable(nb::handle url, nb::handle timeout) {
    const nb::object split = vk::import("urllib.parse").attr("urlsplit");
    const nb::object target = split(url);
    nb::object host = target.attr("hostname");
    nb::object port = target.attr("port");
    const bool secure = target.attr("scheme").equal(nb::str("https"));
    const nb::handle request = vk::import("urllib.request");
    const nb::object proxy = request.attr("getproxies")().attr("get")(target.attr("scheme"));
    if (!proxy.is_none() && vk::truthy(proxy) && !vk::truthy(request.attr("proxy_bypass")(host))) {
        const nb::object text = proxy;
        const nb::object hop = split(vk::contains(text, nb::str("://")) ? text : nb::str("http://") + text);
        host = hop.attr("hostname");
        port = hop.attr("port");
        if (port.is_none()) port = nb::int_(hop.attr("scheme").equal(nb::str("https")) ? 443 : 80);
    } else if (port.is_none()) {
        port = nb::int_(secure ? 443 : 80);
    }
    try {
        vk::import("socket")
            .attr("create_connection")(nb::make_tuple(host, port), "timeout"_a = timeout)
            .attr("close")();
        return std::nullopt;
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return nb::borrow(e.value());
    }
}

}  // namespace cmd::service
