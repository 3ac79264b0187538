// The `dunmarrow` command: money flow of one symbol over a period, from open-high-low-close-
// volume bars of Yahoo Finance data (the yfinance package), with half-hour buckets for
// intraday bars.
//
// The computation runs in a worker thread of the loop (the download blocks). A bar's flow is
// its typical price times its volume, signed by whether it closed above that price; sums skip
// missing values. A bar without volume cannot be weighed, so it makes the answer an error
// rather than a figure.
#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <velkor/cmds/indicators/exposure.hpp>
#include <velkor/cmds/kit/kit.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

using exposure::rounded;

constexpr const char* kHelp = R"(Dunmarrow / money flow analysis.

Default (no period): today's intraday flow using 1m bars,
aggregated into 30-min buckets. Shows net flow direction,
MFI, and strongest inflow/outflow periods.

Usage:
    dunmarrow <symbol> [period]

Parameters:
    symbol - Stock symbol (e.g., AAPL, MSFT, NVDA)
    period - 1d (default), 2d, 5d, 1w, 1mo, 3mo, 6mo, 1y

Examples:
    dunmarrow AAPL
    dunmarrow AAPL 1w
    dunmarrow AAPL 1mo)";

constexpr const char* kNote =
    R"(Flow direction per bar: close > typical_price → inflow (buyer pressure). Based on OHLCV, not tick-level order flow.)";

// The key is what the user types; period and interval go to yfinance's history call, and label is
// only shown. Key and period can differ, as with 1w and 1wk.
struct PeriodRow {
    const char* key;
    const char* period;
    const char* interval;
    const char* label;
};

// The row order matters: it becomes the order of PERIOD_CONFIG, and pick_config takes the first
// row whose key matches by prefix. Typing just "1" therefore means 1d.
constexpr PeriodRow kPeriods[] = {
    {"1d", "1d", "1m", "Today (1m bars)"},
    {"2d", "2d", "5m", "Last 2 days (5m bars)"},
    {"5d", "5d", "15m", "Last 5 days (15m bars)"},
    {"1w", "1wk", "30m", "Last week (30m bars)"},
    {"1mo", "1mo", "1h", "Last month (1h bars)"},
    {"3mo", "3mo", "1d", "Last 3 months (daily bars)"},
    {"6mo", "6mo", "1d", "Last 6 months (daily bars)"},
    {"1y", "1y", "1d", "Last year (daily bars)"},
};

// Reads the table back from the Python module at each call, so pick_config follows the module
// attribute as it stands then, not kPeriods directly.
nb::object period_config() {
    return vk::import("velkor.cmds.indicators.dunmarrow").attr("PERIOD_CONFIG");
}

nb::object pick_config(nb::handle raw) {
    vk::expect(raw, vk::builtin_type<nb::str>(), "_pick_config", "raw");
    const nb::object table = period_config();
    const nb::object first = table["1d"];
    if (nb::len(raw) == 0) return first;
    // Text of blanks only becomes an empty key here. The scan below then matches the first row,
    // since each string starts with the empty one, and the result is again 1d.
    const nb::str key = nb::borrow<nb::str>(nb::str(raw).attr("lower")().attr("strip")());
    if (vk::contains(table, key)) return table[key];
    // Matches by prefix in both directions: a shortened "5" finds 5d, and a longer "1month" finds
    // 1mo. "1m" also means 1mo, not one-minute bars.
    for (auto [row_key, row] : nb::borrow<nb::dict>(table)) {
        if (vk::truthy(nb::str(row_key).attr("startswith")(key)) ||
            vk::truthy(key.attr("startswith")(row_key))) {
            return nb::borrow(row);
        }
    }
    // Unknown text such as "7d" is no error; it falls back to today's bars.
    return first;
}

// Asking for floats lets whole-number volumes and prices share one type, with a missing value as
// NaN, which the later steps test for.
std::vector<double> column(nb::handle hist, const char* name) {
    const nb::object values = hist[name].attr("to_numpy")("dtype"_a = vk::builtin("float")).attr("tolist")();
    std::vector<double> out;
    out.reserve(nb::len(values));
    for (nb::handle v : values) out.push_back(nb::cast<double>(v));
    return out;
}

std::vector<double> doubles(nb::handle seq) {
    std::vector<double> out;
    for (nb::handle v : seq) out.push_back(nb::cast<double>(v));
    return out;
}

// int() of a volume: the fraction dropped toward zero; a missing volume is a ValueError.
nb::object volume_int(double v) {
    // Nothing in compute_flow should get this far with NaN, because read_bars turns such bars into
    // an error answer first; a direct call of _aggregate_buckets can.
    if (std::isnan(v)) vk::raise(PyExc_ValueError, "cannot convert float NaN to integer");
    // Python's int has no 64-bit limit, so summed volumes stay exact. An infinite value raises
    // OverflowError here.
    return vk::builtin("int")(nb::float_(v));
}

// ---------------------------------------------------------------------------- buckets

struct Bucket {
    // The sums of one half hour. Outflow is kept as a positive size here, unlike Flow::outflow,
    // which is negative or zero.
    nb::object time;
    double inflow = 0.0, outflow = 0.0, close_sum = 0.0;
    // Starting at the infinities lets the first real price replace them. NaN fails both
    // comparisons and is skipped, and a bucket that still holds an infinity at the end shows None.
    double high = -INFINITY, low = INFINITY;
    long long inflow_bars = 0, outflow_bars = 0, total_bars = 0;
    nb::object total_volume = nb::int_(0);
};

// Expects one value per bar of hist in each sequence, in the same order. A sequence that is too
// short makes at(i) throw instead of reading past the end. It takes Python sequences because it is
// also bound as _aggregate_buckets.
nb::list aggregate_buckets(nb::handle hist, nb::handle close_seq, nb::handle high_seq, nb::handle low_seq,
                           nb::handle volume_seq, nb::handle direction_seq, nb::handle signed_seq) {
    // Each time is rounded down to its half hour, so bars stamped 10:30 to 10:59 share the 10:30
    // bucket.
    const nb::object floored = hist.attr("index").attr("floor")("30min");
    const std::vector<double> close = doubles(close_seq), high = doubles(high_seq), low = doubles(low_seq),
                              volume = doubles(volume_seq), flow = doubles(signed_seq);
    const std::vector<double> direction = doubles(direction_seq);
    // Text order equals time order as long as the stamps share one format and one UTC offset.
    std::map<std::string, Bucket> buckets;  // ordered by the key text
    size_t i = 0;
    for (nb::handle stamp : floored) {
        const nb::str key = nb::str(stamp);
        // The first bar of a half hour creates an empty bucket, and later ones find it again, so
        // bars of one bucket need not be adjacent.
        auto [it, fresh] = buckets.try_emplace(vk::str(key));
        Bucket& b = it->second;
        if (fresh) b.time = key;
        b.total_bars += 1;
        b.total_volume = b.total_volume + volume_int(volume.at(i));
        b.close_sum += close.at(i);
        if (high.at(i) > b.high) b.high = high[i];
        if (low.at(i) < b.low) b.low = low[i];
        // Split by direction, not by the sign of the flow, so each bar falls on one side and the
        // two counts add up to total_bars. weigh differs: it counts a bar with zero flow on
        // neither side.
        if (direction.at(i) > 0) {
            b.inflow += flow.at(i);
            b.inflow_bars += 1;
        } else {
            b.outflow += std::fabs(flow.at(i));
            b.outflow_bars += 1;
        }
        ++i;
    }
    nb::list out;
    for (auto& [_, b] : buckets) {
        // Rounds first and subtracts afterwards, so the net equals the difference of the two
        // figures shown. Inflow 1000.4 and outflow 999.6 both show as 1000, and the bucket is
        // neutral rather than an inflow of 0.8.
        const nb::object inflow = rounded(b.inflow, 0), outflow = rounded(b.outflow, 0);
        const double net = nb::cast<double>(inflow) - nb::cast<double>(outflow);
        out.append(
            product::answer({{"time", b.time},
                             {"inflow", inflow},
                             {"outflow", outflow},
                             {"inflow_bars", nb::int_(b.inflow_bars)},
                             {"outflow_bars", nb::int_(b.outflow_bars)},
                             {"total_bars", nb::int_(b.total_bars)},
                             {"total_volume", b.total_volume},
                             {"avg_close", rounded(b.close_sum / static_cast<double>(b.total_bars), 2)},
                             {"high", b.high == -INFINITY ? nb::none() : rounded(b.high, 2)},
                             {"low", b.low == INFINITY ? nb::none() : rounded(b.low, 2)},
                             {"net_flow", rounded(net, 0)},
                             {"dominant", nb::str(net > 0   ? "inflow"
                                                  : net < 0 ? "outflow"
                                                            : "neutral")}}));
    }
    return out;
}

// ---------------------------------------------------------------------------- the analysis

nb::dict error_map(const std::string& text) {
    return product::error_answer(vk::pystr(text));
}

// Bar entries labelled `label`, by rounded flow (largest first for inflow, smallest first for
// outflow; equal flows keep time order), at most five.
nb::list strongest(const nb::list& entries, const char* label, bool largest_first) {
    nb::list chosen;
    for (nb::handle e : entries) {
        if (e["direction"].equal(nb::str(label))) chosen.append(e);
    }
    const nb::object by_flow = nb::cpp_function([](nb::handle e) { return e["flow"]; });
    // Outflow entries carry negative flows, so ascending order puts the heaviest outflow first.
    // Python's sort stays stable with reverse set, which is what keeps equal flows in time order
    // for both directions.
    const nb::object sorted = vk::builtin("sorted")(chosen, "key"_a = by_flow, "reverse"_a = largest_first);
    return nb::borrow<nb::list>(sorted[nb::slice(nb::none(), nb::int_(5), nb::none())]);
}

// One request's bars, column by column.
struct Bars {
    // Kept for its index, the bar times. Position i in each column belongs to row i of that index.
    nb::object hist;
    std::vector<double> close, high, low, volume;
};

// The bars of the request, or the error answer that says why there are none to weigh.
std::variant<Bars, nb::dict> read_bars(nb::handle symbol, nb::handle period, nb::handle interval) {
    const nb::object ticker = cmd::market_data::make_ticker(symbol);
    nb::object hist;
    try {
        hist = ticker.attr("history")("period"_a = period, "interval"_a = interval);
    } catch (nb::python_error& e) {
        // Interrupts and exit requests do not derive from Exception, so they pass through instead
        // of becoming an answer.
        if (!e.matches(PyExc_Exception)) throw;
        // The failure's text, unless the service failed: the library then fails on its own
        // missing answer, and that text would hide the cause.
        std::optional<std::string> outage;
        if (cmd::market_data::is_outage(e.value())) outage = cmd::market_data::describe(e.value());
        // Asked only when the exception is not itself an outage.
        if (!outage) outage = cmd::market_data::outage_now();
        return error_map(outage ? "Failed to fetch data: " + *outage
                                : vk::format("Failed to fetch data: {}", e.value()));
    }
    // The None test must come first, as None has no empty attribute. Getting past this line also
    // guarantees at least one bar, which weigh and flow_answer depend on. A known outage goes to
    // the log only; the answer still says there is no data.
    if (hist.is_none() || vk::truthy(hist.attr("empty"))) {
        if (const auto outage = cmd::market_data::outage_now()) vk::log::warning("{}", *outage);
        return error_map(vk::format("No data for period={}, interval={}", period, interval));
    }
    Bars bars{hist, column(hist, "Close"), column(hist, "High"), column(hist, "Low"), column(hist, "Volume")};
    // A single bar without volume rejects the whole request. That also protects volume_int, which
    // raises on NaN when the entries and buckets are built.
    const auto no_volume = std::ranges::count_if(bars.volume, [](double v) { return std::isnan(v); });
    if (no_volume > 0) {
        return error_map(vk::format("Missing volume for {} of {} bars of {} (period={}, interval={})",
                                    no_volume, bars.close.size(), symbol, period, interval));
    }
    return bars;
}

// Each bar's direction and signed flow, and their sums.
struct Flow {
    // Both vectors run parallel to the bars. outflow is a sum of negative flows, so net equals
    // inflow plus outflow apart from rounding.
    std::vector<double> direction, flow;
    double inflow = 0.0, outflow = 0.0, net = 0.0, ad_change = 0.0;
    long long inflow_bars = 0, outflow_bars = 0;
};

// Needs at least one bar, since the last line reads ad[n - 1] and ad[0]; read_bars ensures it.
Flow weigh(const Bars& bars) {
    const size_t n = bars.close.size();
    Flow f{std::vector<double>(n), std::vector<double>(n)};
    std::vector<double> ad(n);
    double running = 0.0;
    for (size_t i = 0; i < n; ++i) {
        // Example: high 12, low 9, close 12 give a typical price of 11; the close is above it, so
        // 100 shares count as +1100. With a close of 9 the typical price is 10 and the flow is
        // -1000.
        const double typical = (bars.high[i] + bars.low[i] + bars.close[i]) / 3.0;
        // A close equal to the typical price counts as outflow, so a flat bar with high, low and
        // close at 10 gets -1.
        f.direction[i] = bars.close[i] > typical ? 1.0 : -1.0;
        f.flow[i] = typical * bars.volume[i] * f.direction[i];
        // A bar with zero volume has zero flow and enters neither sum nor count. NaN fails both
        // comparisons and is left out the same way.
        if (f.flow[i] > 0) {
            f.inflow += f.flow[i];
            ++f.inflow_bars;
        } else if (f.flow[i] < 0) {
            f.outflow += f.flow[i];
            ++f.outflow_bars;
        }
        // Without this test one NaN would stay in net and running for all the bars that follow.
        if (!std::isnan(f.flow[i])) {
            f.net += f.flow[i];
            running += f.flow[i];
            ad[i] = running;
        } else {
            ad[i] = NAN;  // a running total shows no value where the bar has none
        }
    }
    // Measured from the first running total, so the first bar's own flow is not part of it. Flows
    // 100, -30, 50 give totals 100, 70, 120: the change is 20 while net is 120. It is NaN when the
    // first or last bar has no flow.
    f.ad_change = ad[n - 1] - ad[0];
    return f;
}

// One entry per bar: its time, close, volume, direction and flow.
nb::list bar_entries(const Bars& bars, const Flow& flow) {
    // Walks the index in step with the columns. strongest selects and sorts by the direction and
    // flow keys set here, so those names and the two labels must match there.
    nb::list entries;
    size_t i = 0;
    for (nb::handle stamp : bars.hist.attr("index")) {
        entries.append(product::answer({{"time", nb::str(stamp)},
                                        {"close", rounded(bars.close[i], 2)},
                                        {"volume", volume_int(bars.volume[i])},
                                        {"direction", nb::str(flow.direction[i] > 0 ? "inflow" : "outflow")},
                                        {"flow", rounded(flow.flow[i], 0)}}));
        ++i;
    }
    return entries;
}

// The half-hour buckets of minute bars (1m, 2m, 5m); None for longer bars.
nb::object buckets_of(const Bars& bars, const Flow& flow, nb::handle interval) {
    const std::string iv = vk::str(interval);
    // Compares the exact interval text. From the period table only 1d and 2d get buckets; the
    // other periods answer None under hourly_buckets, a key whose entries are half hours.
    if (iv != "1m" && iv != "2m" && iv != "5m") return nb::none();
    // aggregate_buckets takes Python sequences, so the columns are turned into lists for it.
    auto as_list = [](const std::vector<double>& values) {
        nb::list l;
        for (const double v : values) l.append(nb::float_(v));
        return l;
    };
    return aggregate_buckets(bars.hist, as_list(bars.close), as_list(bars.high), as_list(bars.low),
                             as_list(bars.volume), as_list(flow.direction), as_list(flow.flow));
}

nb::dict flow_answer(const Bars& bars, const Flow& flow, nb::handle interval) {
    // The divisor of inflow_bar_pct: zero-flow bars count in it too, so 2 inflow bars of 8 give
    // 25.0 even if others had no volume traded.
    const size_t n = bars.close.size();
    const double out_magnitude = std::fabs(flow.outflow);
    // Inflow 3000 against outflow 1000 gives a ratio of 3 and 100 - 100 / 4 = 75. Without outflow
    // the ratio would divide by zero, so the index is set to 100, even when there was no inflow
    // either.
    const double mfi = out_magnitude > 0 ? 100.0 - 100.0 / (1.0 + flow.inflow / out_magnitude) : 100.0;
    // Built once in time order and shared: both top lists select from it, and recent_bars is its
    // last ten entries, or all when there are fewer.
    const nb::list entries = bar_entries(bars, flow);
    return product::answer({
        {"flow_direction", nb::str(flow.net > 0   ? "net_inflow"
                                   : flow.net < 0 ? "net_outflow"
                                                  : "neutral")},
        {"summary", product::answer(
                        {{"total_inflow", rounded(flow.inflow, 0)},
                         {"total_outflow", rounded(out_magnitude, 0)},
                         {"net_flow", rounded(flow.net, 0)},
                         {"money_flow_index", rounded(mfi, 2)},
                         {"ad_line_change", rounded(flow.ad_change, 0)},
                         {"inflow_bar_pct", rounded(static_cast<double>(flow.inflow_bars) / n * 100.0, 1)}})},
        {"bar_stats", product::answer({{"total_bars", nb::int_(static_cast<Py_ssize_t>(n))},
                                       {"inflow_bars", nb::int_(flow.inflow_bars)},
                                       {"outflow_bars", nb::int_(flow.outflow_bars)},
                                       {"interval", nb::borrow(interval)}})},
        {"top_inflow", strongest(entries, "inflow", true)},
        {"top_outflow", strongest(entries, "outflow", false)},
        {"recent_bars",
         nb::object(entries).attr("__getitem__")(nb::slice(nb::int_(-10), nb::none(), nb::none()))},
        {"hourly_buckets", buckets_of(bars, flow, interval)},
        {"note", nb::str(kNote)},
    });
}

nb::dict compute_flow(nb::handle symbol, nb::handle period, nb::handle interval) {
    // The binding lets None through for all three parameters, so these type checks are what meets
    // it, before any download starts.
    vk::expect(symbol, vk::builtin_type<nb::str>(), "_compute_flow", "symbol");
    vk::expect(period, vk::builtin_type<nb::str>(), "_compute_flow", "period");
    vk::expect(interval, vk::builtin_type<nb::str>(), "_compute_flow", "interval");
    const auto bars = read_bars(symbol, period, interval);
    // An error answer is returned as it is; run recognises it by its error key.
    if (const nb::dict* error = std::get_if<nb::dict>(&bars)) return *error;
    const Bars& read = std::get<Bars>(bars);
    return flow_answer(read, weigh(read), interval);
}

// ---------------------------------------------------------------------------- the command

// The host's date on the machine's local calendar.
nb::object as_of(nb::handle state) {
    return product::local_now(state).attr("strftime")("%Y-%m-%d");
}

vk::Coro run(nb::object self) {
    const nb::object raw = self.attr("symbol");
    // A missing symbol becomes an empty text, and one made of blanks is stripped to the same, so
    // both end in the usage answer below.
    const nb::object symbol =
        vk::truthy(raw) ? nb::object(nb::str(raw).attr("upper")().attr("strip")()) : nb::str("");
    if (!vk::truthy(symbol))
        co_return product::error_answer("Symbol is required. Usage: dunmarrow <symbol> [period]");
    // Checked before the symbol is handed to the worker, so an invalid one starts no download.
    if (!cmd::market_data::is_valid_symbol(symbol)) co_return cmd::market_data::invalid_symbol_answer(symbol);
    const nb::object row = pick_config(self.attr("period_str"));
    const nb::object period = row[0], interval = row[1], label = row[2];
    // Fetched as a Python callable from the module, since run_in_executor needs one to call in the
    // worker thread.
    const nb::object compute = vk::import("velkor.cmds.indicators.dunmarrow").attr("_compute_flow");
    const nb::object loop = vk::attr_path<"asyncio.get_running_loop">()();
    // None selects the loop's default thread pool; awaiting the result leaves the loop free for
    // other commands during the download.
    const nb::object data =
        co_await loop.attr("run_in_executor")(nb::none(), compute, symbol, period, interval);
    // Filled only after the worker has finished, so state is read here on the loop's side and not
    // in the worker thread.
    nb::dict answer;
    answer["symbol"] = symbol;
    answer["source"] = "yfinance";
    answer["as_of"] = as_of(self.attr("state"));
    // A failed request still answers with symbol, source and date beside the error, but without
    // config.
    if (vk::contains(data, nb::str("error"))) {
        product::add_error(answer, data["error"]);
        co_return answer;
    }
    answer["config"] = product::answer({{"period", period}, {"interval", interval}, {"label", label}});
    // The analysis is merged last, so a key it shared with the ones set above would overwrite
    // them; at present its keys are distinct.
    answer.attr("update")(data);
    co_return answer;
}

}  // namespace

VK_MODULE(dunmarrow, m) {
    // Filled when the module loads, in the order of kPeriods, which the dict keeps for the prefix
    // scan. period_config relies on the attribute name set below.
    nb::dict table;
    for (const PeriodRow& row : kPeriods)
        table[row.key] = nb::make_tuple(row.period, row.interval, row.label);
    m.attr("PERIOD_CONFIG") = table;
    // Allowing None here lets it reach the check inside pick_config, which names the function and
    // the parameter.
    m.def("_pick_config", &pick_config, "raw"_a.none(), "Pick (period, interval, label) from user input.");
    m.def("_compute_flow", &compute_flow, "symbol"_a.none(), "period"_a.none(), "interval"_a.none(),
          "Money flow of `symbol` over the data period and bar interval: an analysis map, or {\"error\": "
          "...}.");
    m.def("_aggregate_buckets", &aggregate_buckets, "hist"_a, "close"_a, "high"_a, "low"_a, "volume"_a,
          "direction"_a, "signed_flow"_a, "Half-hour buckets of intraday bars, in time order.");
    // Both arguments fall back to an empty text, so a missing symbol gets run's own error answer
    // and a missing period means 1d.
    cmd::Command(m, "IOpDunmarrow", {"dunmarrow"})
        .doc(kHelp)
        .arg("symbol", {.desc = "Stock symbol (e.g., AAPL, MSFT, NVDA)", .fallback = nb::str("")})
        .arg("period_str", {.desc = "Period: 1d (default), 2d, 5d, 1w, 1mo, 3mo, 6mo, 1y",
                            .shown_as = "period",
                            .fallback = nb::str("")})
        .run(&run);
}
