// The `earnings` command: a stock's next earnings date with its EPS and revenue estimates,
// its quarterly EPS history (actual against estimate) and the EPS beat rate, from Yahoo
// Finance data.
//
// The fetch (`_fetch_yfinance`) runs on a worker thread and reads two sections, each guarded
// on its own: a failure of one is logged and leaves the other. An estimate's Low or High that
// is present but null reads as absent (the average stands in), so one null bound no longer
// loses the whole calendar. A quarter is a beat or a miss by the sign of its surprise; NaN
// and a quarter without an estimate are neither, but still count in the total.
#include <cmath>
#include <utility>

#include <velkor/cmds/kit/kit.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr const char* kModuleDoc = R"(Command: earnings

Category: Fundamentals

Earnings calendar and quarterly EPS history from yfinance.

Usage:
    earnings <symbol>

Examples:
    earnings AAPL
)";

constexpr const char* kHelp = R"(Earnings calendar and quarterly EPS history from yfinance.

    Shows next earnings date, EPS/revenue estimates, up to 4 quarters
    of historical EPS actual vs estimate, and beat rate.

    Usage:
        earnings <symbol>

    Parameters:
        symbol - Stock symbol (e.g., AAPL, MSFT, NVDA)

    Returns:
        next_earnings_date    Upcoming earnings date
        next_eps_estimate     avg/low/high EPS estimates
        next_revenue_estimate avg/low/high revenue estimates
        quarterly[]           EPS history with actual, estimate, surprise_pct
        beat_rate             eps_beat_count / eps_miss_count / eps_beat_pct

    Data source: yfinance (no IBKR gateway needed).

    Examples:
        earnings AAPL
        earnings MSFT
)";

nb::object as_float(nb::handle value) {
    return vk::builtin("float")(value);
}

// ---- fetch ---------------------------------------------------------------------------------

// A history cell counts as missing when absent, None, or a floating NaN; other kinds never do.
bool missing(nb::handle value) {
    if (value.is_none()) return true;
    const bool floating =
        nb::isinstance<nb::float_>(value) || nb::isinstance(value, vk::import("numpy").attr("floating"));
    return floating && std::isnan(nb::cast<double>(as_float(value)));
}

// {"avg", "low", "high"} from the calendar's "<kind> Average/Low/High"; a bound that is
// absent or null takes the average.
nb::dict estimate(nb::handle calendar, nb::handle average, const char* kind) {
    nb::dict out;
    out["avg"] = as_float(average);
    for (const auto& [key, suffix] : {std::pair{"low", "Low"}, std::pair{"high", "High"}}) {
        const nb::object bound = calendar.attr("get")(vk::pystr(vk::format("{} {}", kind, suffix)));
        out[key] = as_float(bound.is_none() ? nb::handle(average) : nb::handle(bound));
    }
    return out;
}

nb::object calendar_section(nb::handle ticker) {
    const nb::object calendar = ticker.attr("calendar");
    if (calendar.is_none()) return nb::none();
    nb::dict out;
    const nb::object dates = calendar.attr("get")("Earnings Date");
    if (nb::isinstance<nb::list>(dates) && nb::len(dates) > 0)
        out["next_earnings_date"] = product::text_of(dates[0]);
    for (const auto& [key, kind] :
         {std::pair{"eps_estimate", "Earnings"}, std::pair{"revenue_estimate", "Revenue"}}) {
        const nb::object average = calendar.attr("get")(vk::pystr(vk::format("{} Average", kind)));
        if (!average.is_none()) out[key] = estimate(calendar, average, kind);
    }
    return nb::len(out) > 0 ? nb::object(out) : nb::none();
}

nb::list parse_earnings_history(nb::handle df) {
    nb::list records;
    for (nb::handle pair : df.attr("iterrows")()) {
        const nb::object label = pair[0], row = pair[1];
        const nb::object actual = row.attr("get")("epsActual");
        if (missing(actual)) continue;
        nb::dict record;
        record["quarter_end"] = product::text_of(label).attr("split")(" ", 1)[0];
        record["eps_actual"] = as_float(actual);
        const nb::object expected = row.attr("get")("epsEstimate");
        if (!missing(expected)) {
            record["eps_estimate"] = as_float(expected);
            record["eps_difference"] = as_float(row.attr("get")("epsDifference", 0));
            record["eps_surprise_pct"] = as_float(row.attr("get")("surprisePercent", 0));
        }
        records.append(record);
    }
    return records;
}

nb::dict fetch_yfinance(nb::handle symbol) {
    vk::expect(symbol, vk::builtin("str"), "_fetch_yfinance", "symbol");
    nb::dict data;
    const nb::object ticker = cmd::market_data::make_ticker(symbol);
    cmd::market_data::Fetch fetch;
    // Each section is guarded on its own: a failure is logged and the section adds nothing.
    fetch.store(data, "calendar", "[earnings] yfinance calendar failed: {}",
                [&] { return calendar_section(ticker); });
    fetch.store(data, "earnings_history", "[earnings] yfinance earnings_history failed: {}",
                [&]() -> nb::object {
                    const nb::object frame = ticker.attr("earnings_history");
                    if (frame.is_none() || vk::truthy(frame.attr("empty"))) return nb::none();
                    return vk::module_global("_parse_earnings_history")(frame);
                });
    // Nothing at all: the answer says "No earnings data available"; the log says whether the
    // service failed.
    if (nb::len(data) == 0) fetch.say_outage();
    return data;
}

// ---- answer --------------------------------------------------------------------------------

nb::object compute_beat_rate(nb::handle history) {
    vk::expect_exact(history, vk::builtin("list"), "_compute_beat_rate", "history");
    const size_t total = nb::len(history);
    if (total == 0) return nb::none();
    const nb::int_ zero(0);
    long beats = 0, misses = 0;
    for (nb::handle record : history) {
        const nb::object surprise = record.attr("get")("eps_surprise_pct", zero);
        beats += surprise > zero;
        misses += surprise < zero;
    }
    const double share = static_cast<double>(beats) / static_cast<double>(total);
    return product::answer({{"eps_beat_count", beats},
                            {"eps_miss_count", misses},
                            {"eps_total", total},
                            {"eps_beat_pct", vk::builtin("round")(share * 100.0, 1)}});
}

nb::dict build(nb::handle self, nb::handle symbol, nb::handle d) {
    vk::expect_exact(symbol, vk::builtin("str"), "_build", "symbol");
    vk::expect_exact(d, vk::builtin("dict"), "_build", "d");
    const nb::object now = product::local_now(self.attr("state"));
    const nb::object history = vk::contains(d, nb::str("earnings_history"))
                                   ? nb::object(d["earnings_history"])
                                   : nb::object(nb::list());
    nb::dict result = product::answer({{"symbol", nb::borrow(symbol)},
                                       {"source", "yfinance"},
                                       {"as_of", now.attr("strftime")("%Y-%m-%d")}});
    const nb::object calendar = d.attr("get")("calendar");
    if (nb::isinstance<nb::dict>(calendar) && nb::len(calendar) > 0) {
        result["next_earnings_date"] = calendar.attr("get")("next_earnings_date");
        result["next_eps_estimate"] = calendar.attr("get")("eps_estimate");
        result["next_revenue_estimate"] = calendar.attr("get")("revenue_estimate");
    }
    if (vk::truthy(history)) result["quarterly"] = history;
    const nb::object beat = vk::module_global("_compute_beat_rate")(history);
    if (vk::truthy(beat)) result["beat_rate"] = beat;
    return result;
}

vk::Coro run(nb::object self) {
    const nb::object typed = self.attr("symbol");
    const nb::object symbol = nb::isinstance<nb::str>(typed) && vk::truthy(typed)
                                  ? typed.attr("upper")().attr("strip")()
                                  : nb::str("");
    if (!vk::truthy(symbol)) co_return product::error_answer("Symbol is required. Usage: earnings <symbol>");
    if (!cmd::market_data::is_valid_symbol(symbol)) co_return cmd::market_data::invalid_symbol_answer(symbol);
    const nb::object d =
        co_await vk::import("asyncio").attr("to_thread")(vk::module_global("_fetch_yfinance"), symbol);
    if (!vk::truthy(d))
        co_return product::answer({{"symbol", symbol}, product::error_entry("No earnings data available")});
    co_return self.attr("_build")(symbol, d);
}

}  // namespace

VK_MODULE(earnings, m) {
    m.doc() = kModuleDoc;
    m.attr("datetime") = vk::import("datetime").attr("datetime");
    m.def("_fetch_yfinance", &fetch_yfinance, "symbol"_a.none(),
          "The earnings calendar and EPS history of `symbol`: {\"calendar\", \"earnings_history\"}, each "
          "only when found.");
    m.def(
        "_parse_earnings_history", &parse_earnings_history, "df"_a.none(),
        "One record per quarter of the earnings-history frame that has an actual EPS, in the frame's order.");
    m.def("_compute_beat_rate", &compute_beat_rate, "history"_a.none(),
          "EPS beats, misses, total and beat percentage of the history records; None for none.");
    cmd::Command(m, "IOpEarnings", {"earnings"})
        .doc(kHelp)
        .arg("symbol", {.desc = "Stock symbol (e.g., AAPL, MSFT, NVDA)", .fallback = nb::str("")})
        .method("_build", &build, "symbol"_a.none(), "d"_a.none(),
                "The answer map for `symbol` from the fetched earnings data `d`.")
        .run(&run);
}
