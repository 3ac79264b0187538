// The Yahoo Finance ticker set-up the fundamentals commands share: the proxy rule, the ticker
// itself and the check a symbol passes before it reaches one.
//
// yfinance is found when first used (not when a command module loads) and its `Ticker` is read
// at each call, so tests may substitute it. The proxy setting is process-wide: every set-up
// writes it from `HTTPS_PROXY`, without a lock, and an unset or empty variable leaves whatever
// was set before in force. yfinance puts the symbol into URL paths and queries as it is, so a
// command refuses any symbol with other characters than a ticker's before making a ticker.
#pragma once

#include <utility>

#include <velkor/cmds/support/support.hpp>

namespace velkor::yahoo {
namespace nb = nanobind;

// A non-empty HTTPS_PROXY becomes yfinance's proxy for both schemes.
inline void apply_proxy_setting() {
    const nb::object value = vk::attr_path("os.environ").attr("get")("HTTPS_PROXY");
    if (value.is_none() || !vk::truthy(value)) return;
    nb::dict proxy;
    proxy["https"] = value;
    proxy["http"] = value;
    nb::borrow(vk::import("yfinance")).attr("config").attr("network").attr("proxy") = proxy;
}

// The proxy rule, then a `yfinance.Ticker` for the symbol as given.
inline nb::object make_ticker(nb::handle symbol) {
    apply_proxy_setting();
    return vk::attr_path("yfinance.Ticker")(symbol);
}

// Whether a symbol is made only of what tickers use: ASCII letters, digits, ".", "-", "^", "=".
inline bool is_valid_symbol(nb::handle symbol) {
    if (!nb::isinstance<nb::str>(symbol)) return false;
    for (const char c : vk::str(symbol)) {
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        const bool digit = c >= '0' && c <= '9';
        if (!letter && !digit && c != '.' && c != '-' && c != '^' && c != '=') return false;
    }
    return true;
}

// str(value). (nb::str of an nb::object temporary only re-labels it; a handle is converted.)
inline nb::str text(nb::handle value) {
    return nb::str(value);
}

// Runs one part of a fetch (one property of the ticker): an ordinary failure is logged as a
// warning (`warning` names the command and the part, "{}" the error) and the fetch goes on
// without that part. Answers whether the part ran through.
template <typename Read>
bool read_part(const char* warning, Read&& read) {
    try {
        std::forward<Read>(read)();
        return true;
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        vk::log::warning(warning, e.value());
        return false;
    }
}

// The answer to a symbol that fails `is_valid_symbol`.
inline nb::dict invalid_symbol_answer(nb::handle symbol) {
    return vk::error_answer("Invalid symbol: {}", symbol);
}

}  // namespace velkor::yahoo
