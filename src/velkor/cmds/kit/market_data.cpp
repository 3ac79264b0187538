// The market-data service as the commands use it.
#include <Python.h>

#include <atomic>
#include <mutex>

#include <vk/error.hpp>
#include <vk/numbers.hpp>
#include <vk/py.hpp>
#include <vk/text.hpp>

#include "velkor/cmds/kit/market_data.hpp"
#include "velkor/product/answers.hpp"
#include "velkor/product/services.hpp"

namespace cmd::market_data {

bool is_valid_symbol(nb::handle symbol) {
    // A value that is not a str is refused before its characters are read. "BRK-B", "^GSPC" and
    // "EURUSD=X" pass; "A/B" fails at the slash. An empty str has no character to refuse and
    // passes.
    if (!nb::isinstance<nb::str>(symbol)) return false;
    for (const char c : vk::str(symbol)) {
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        const bool digit = vk::is_digit(c);
        if (!letter && !digit && c != '.' && c != '-' && c != '^' && c != '=') return false;
    }
    return true;
}

nb::dict invalid_symbol_answer(nb::handle symbol) {
    return product::error_answer("Invalid symbol: {}", symbol);
}

void apply_proxy_setting() {
    // Read from os.environ at each call, so a changed variable takes effect at the next fetch.
    const nb::object value = vk::attr_path<"os.environ">().attr("get")("HTTPS_PROXY");
    if (value.is_none() || !vk::truthy(value)) return;
    nb::dict proxy;
    proxy["https"] = value;
    proxy["http"] = value;
    nb::borrow(vk::import("yfinance")).attr("config").attr("network").attr("proxy") = proxy;
}

void open_library_cache() {
    static std::atomic<bool> opened{false};
    static std::mutex gate;
    if (opened.load(std::memory_order_acquire)) return;
    // Deferred, because locking here would wait while holding the interpreter lock; the lock is
    // taken below, and the interpreter lock is back before any Python call.
    std::unique_lock<std::mutex> lock(gate, std::defer_lock);
    {
        // Waited for without the interpreter lock, which the thread opening the caches needs.
        nb::gil_scoped_release released;
        lock.lock();
    }
    // A thread that waited finds the work done and leaves. Relaxed is enough, since the mutex
    // already orders this read after the store.
    if (opened.load(std::memory_order_relaxed)) return;
    // The first look-up of each cache creates its tables; yfinance does it without a lock.
    // A library without these caches, or whose caches cannot open, goes on without them.
    try {
        const nb::handle caches = vk::import("yfinance.cache");
        for (const char* cache : {"get_tz_cache", "get_cookie_cache", "get_isin_cache"}) {
            if (nb::hasattr(caches, cache)) caches.attr(cache)().attr("lookup")("");
        }
    } catch (nb::python_error& e) {
        // KeyboardInterrupt and SystemExit are no Exception and go on to the caller; `opened` then
        // stays false, and the next call tries again.
        if (!e.matches(PyExc_Exception)) throw;
    }
    // Also reached after a swallowed failure, which is therefore not retried in this process.
    opened.store(true, std::memory_order_release);
}

void prepare_library() {
    apply_proxy_setting();
    open_library_cache();
}

nb::object make_ticker(nb::handle symbol) {
    prepare_library();
    return vk::attr_path<"yfinance.Ticker">()(symbol);
}

std::optional<std::string> outage_now() {
    const nb::object root = vk::import("yfinance.const").attr("_BASE_URL_");
    const nb::object timeout = vk::attr_path<"velkor.helpers.MARKET_DATA_REACH_TIMEOUT">();
    if (const auto down = product::service::unreachable(root, timeout)) return describe(*down);
    return std::nullopt;
}

std::string describe(nb::handle error) {
    return product::service::describe(kService, error);
}

bool is_outage(nb::handle error) {
    return product::service::is_outage(error);
}

void raise_outage(const nb::python_error& failure) {
    // The failure is asked first, as it costs no connection attempt; outage_now() may wait for its
    // timeout.
    if (is_outage(failure.value())) vk::raise_from(PyExc_ConnectionError, describe(failure.value()), failure);
    if (const auto outage = outage_now()) vk::raise_from(PyExc_ConnectionError, *outage, failure);
}

void Fetch::keep(nb::handle error) {
    // Two slots, as the first failure need not be an outage: after a KeyError and then a
    // connection failure counted as an outage, failure() describes the KeyError and say_outage()
    // the connection failure.
    if (!first_.is_valid()) first_ = nb::borrow(error);
    if (!outage_.is_valid() && is_outage(error)) outage_ = nb::borrow(error);
}

std::optional<std::string> Fetch::failure() const {
    if (!first_.is_valid()) return std::nullopt;
    return describe(first_);
}

bool Fetch::say_outage() const {
    // Without a kept outage the service is tried now, even when no part failed.
    const std::optional<std::string> why = outage_.is_valid() ? describe(outage_) : outage_now();
    if (why) vk::log::warning("{}", *why);
    return why.has_value();
}

}  // namespace cmd::market_data
