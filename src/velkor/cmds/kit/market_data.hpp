// The market-data service (Yahoo Finance, through the yfinance package) as every command that
// reads it uses it: the symbol check, the ticker set-up, and what a failed fetch tells the user.
//
//   if (!cmd::market_data::is_valid_symbol(symbol))
//       co_return cmd::market_data::invalid_symbol_answer(symbol);
//   // in a worker thread:
//   const nb::object ticker = cmd::market_data::make_ticker(symbol);
//   cmd::market_data::Fetch fetch;
//   fetch.part("[news] yfinance news failed: {}", [&] { news = ticker.attr("news"); });
//   if (nothing_came_back) fetch.say_outage();  // "market-data service unreachable: ..."
//
// yfinance is found when first used (not when a command module loads) and its `Ticker` is read
// at each call, so tests may substitute it. yfinance puts a symbol into URL paths and queries as
// it is, so every command refuses a typed symbol with other characters than a ticker's before
// it reaches the library.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include <nanobind/nanobind.h>
#include <vk/api.hpp>
#include <vk/log.hpp>
#include <vk/py.hpp>

namespace cmd::market_data {
namespace nb = nanobind;

// How the answers and the log name the service.
inline constexpr const char* kService = "market-data service";

// Whether a symbol is made only of what tickers use: ASCII letters, digits, ".", "-", "^", "=".
VK_API bool is_valid_symbol(nb::handle symbol);

// The answer to a symbol that fails `is_valid_symbol`: {"error": "Invalid symbol: ..."}.
VK_API nb::dict invalid_symbol_answer(nb::handle symbol);

// A non-empty HTTPS_PROXY becomes yfinance's proxy for both schemes. The setting is
// process-wide: an unset or empty variable leaves whatever was set before in force.
VK_API void apply_proxy_setting();

// Opens yfinance's own SQLite caches (time zones, cookies, ISINs) once per process, one thread
// at a time: two worker threads opening them first at once can meet "database is locked".
VK_API void open_library_cache();

// What every fetch through the library sets up first: the proxy rule, the library's caches.
VK_API void prepare_library();

// The ticker set-up of every fetch: `prepare_library`, then `yfinance.Ticker`.
VK_API nb::object make_ticker(nb::handle symbol);

// Why the service gave nothing when the library said nothing of why (it turns some failed
// requests into empty tables): "market-data service unreachable: <cause>" when no connection to
// it can be made within the setting velkor.helpers.MARKET_DATA_REACH_TIMEOUT, else nothing.
VK_API std::optional<std::string> outage_now();

// The description of a failed request to the service (product::service::describe), and whether it
// was the service's own failure (product::service::is_outage).
VK_API std::string describe(nb::handle error);
VK_API bool is_outage(nb::handle error);

// For a request whose failure a command lets through: raises ConnectionError("market-data
// service unreachable: ...") from it when the service failed (the failure says so, or the
// service cannot be reached now), so the user reads the cause rather than the library's
// internals; returns otherwise, and the caller rethrows the failure as it came.
VK_API void raise_outage(const nb::python_error& failure);

// The parts of one fetch (the properties of one ticker), each read on its own: a part that
// fails is logged as a warning and the fetch goes on without it. The fetch keeps the first
// failure, and the first that was the service's own.
class VK_API Fetch {
  public:
    // Runs one part; `warning` names the command and the part, its "{}" the error. Answers
    // whether the part ran through.
    template <typename Read>
    bool part(const char* warning, Read&& read) {
        try {
            std::forward<Read>(read)();
            return true;
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            vk::log::warning(warning, e.value());
            keep(e.value());
            return false;
        }
    }

    // A part whose value, unless None, is stored under `key` of `data`.
    template <typename Read>
    bool store(nb::dict& data, const char* key, const char* warning, Read&& read) {
        return part(warning, [&] {
            const nb::object value = std::forward<Read>(read)();
            if (!value.is_none()) data[key] = value;
        });
    }

    // The first failure in words, or nothing when every part ran through.
    std::optional<std::string> failure() const;

    // For a fetch that came back with nothing: logs at warning level that the service failed
    // (from a part's failure, or from `outage_now`), so that the terminal shows the cause
    // beside the command's own answer. Answers whether it did.
    bool say_outage() const;

  private:
    void keep(nb::handle error);

    nb::object first_;
    nb::object outage_;
};

}  // namespace cmd::market_data
