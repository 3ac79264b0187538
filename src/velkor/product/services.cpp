// Outside services as the commands speak of their failures.
#include <Python.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include <vk/error.hpp>
#include <vk/py.hpp>
#include <vk/text.hpp>

#include "velkor/product/services.hpp"

namespace product::service {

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

void drop_frames(nb::handle error) {
    std::vector<nb::object> left{nb::borrow(error)};
    std::vector<PyObject*> seen;  // a context may lead back to an exception already seen
    while (!left.empty()) {
        const nb::object each = std::move(left.back());
        left.pop_back();
        if (!PyExceptionInstance_Check(each.ptr()) || std::ranges::count(seen, each.ptr()) != 0) continue;
        seen.push_back(each.ptr());
        PyException_SetTraceback(each.ptr(), Py_None);
        if (PyObject* cause = PyException_GetCause(each.ptr())) left.push_back(nb::steal(cause));
        if (PyObject* context = PyException_GetContext(each.ptr())) left.push_back(nb::steal(context));
        if (PyObject_TypeCheck(each.ptr(), reinterpret_cast<PyTypeObject*>(PyExc_BaseExceptionGroup))) {
            for (nb::handle inner : each.attr("exceptions")) left.push_back(nb::borrow(inner));
        }
    }
}

namespace {

// Seconds from a setting that may be None (no bound).
std::optional<double> seconds_of(nb::handle timeout) {
    if (timeout.is_none()) return std::nullopt;
    return nb::cast<double>(vk::builtin("float")(timeout));
}

// What is left of a bound started at `start`; never quite zero, which would make a socket
// non-blocking instead of bounded.
nb::object left_of(const std::optional<double> bound, const std::chrono::steady_clock::time_point start) {
    if (!bound) return nb::none();
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
    return nb::float_(std::max(*bound - spent.count(), 0.001));
}

// The addresses of `host` (socket.getaddrinfo, read at each call) or the OSError of the look-up,
// within `bound`; a look-up that fails otherwise (a name the codec refuses) raises here. The
// resolver runs in a daemon thread of its own: one that never answers holds up that thread
// only, and the check fails with a time-out instead of waiting on it.
nb::object look_up(nb::handle host, nb::handle port, const std::optional<double> bound) {
    const nb::handle socket = vk::import("socket");
    nb::dict outcome;
    const nb::object resolve = nb::cpp_function(
        [outcome, getaddrinfo = nb::object(socket.attr("getaddrinfo")),
         stream = nb::object(socket.attr("SOCK_STREAM")), host = nb::borrow(host), port = nb::borrow(port)] {
            try {
                outcome["addresses"] = getaddrinfo(host, port, 0, stream);
            } catch (nb::python_error& e) {
                if (!e.matches(PyExc_Exception)) throw;
                outcome["error"] = nb::borrow(e.value());  // for the caller to raise or answer
            }
        });
    const nb::object thread =
        vk::import("threading")
            .attr("Thread")("target"_a = resolve, "name"_a = "velkor-resolve", "daemon"_a = true);
    thread.attr("start")();
    thread.attr("join")(bound ? nb::object(nb::float_(*bound)) : nb::none());
    if (vk::truthy(thread.attr("is_alive")()))
        return vk::builtin("TimeoutError")(vk::format("timed out looking up {}", host));
    if (outcome.contains("error")) {
        const nb::object error = outcome["error"];
        if (!nb::isinstance(error, vk::builtin("OSError"))) vk::raise_object(error);
        return error;
    }
    if (!outcome.contains("addresses"))  // the look-up failed otherwise: said in the thread's log
        return vk::builtin("OSError")(vk::format("could not look up {}", host));
    return outcome["addresses"];
}

}  // namespace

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
    const std::optional<double> bound = seconds_of(timeout);
    const auto start = std::chrono::steady_clock::now();
    const nb::object addresses = look_up(host, port, bound);
    if (!nb::isinstance<nb::list>(addresses)) return addresses;
    // The addresses in the resolver's order, as create_connection tries them; the last failure
    // stands for all.
    nb::object failure = vk::builtin("OSError")(vk::format("no address for {}", host));
    for (nb::handle address : addresses) {
        const nb::object where = address[4];
        try {
            vk::import("socket")
                .attr("create_connection")(nb::make_tuple(where[0], where[1]),
                                           "timeout"_a = left_of(bound, start))
                .attr("close")();
            return std::nullopt;
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_OSError)) throw;
            failure = nb::borrow(e.value());
        }
    }
    return failure;
}

}  // namespace product::service
