// The report's table sections: the moving-average score tables, quote flow and live
// indicators, price statistics with tracked combinations and legs, and the Greeks tables.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <halvix/frame.hpp>
#include <velkor/cmds/kit/kit.hpp>

#include "report.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace velkor::info {
namespace {

// Goes through Python's own format(), so the spec follows Python's format language and the value's
// own type does the formatting.
nb::object format(nb::handle value, const char* spec) {
    return vk::builtin("format")(value, spec);
}

// Tests the contract's class, not its secType: a plain Contract object with secType "OPT" does not
// count. score_tables asks this of the quote entry's contract, greeks_tables of the broker
// ticker's contract.
bool is_option_kind(nb::handle contract) {
    return nb::isinstance(contract, vk::cached<"ib_async.Option">()) ||
           nb::isinstance(contract, vk::cached<"ib_async.FuturesOption">()) ||
           nb::isinstance(contract, vk::cached<"ib_async.Bag">());
}

struct ScoreTable {
    const char* attribute;
    int decimals;  // -1: the contract's price decimals
    const char* caption;
    // Python format spec for the two score differences in the caption; the table's own rounding
    // comes from `decimals`.
    const char* format;
    const char* key;
    bool optionsOnly;
};

// The order here is the print order. A caption stops inside an open bracket, which score_tables
// closes: with ".10f" it can read "Trade Rate Stats [scores [prev 0.0100000000] [vwap
// 0.0200000000]]".
constexpr ScoreTable kScoreTables[] = {
    {"emaTradeRate", 0, "Trade Rate Stats [scores [prev ", ".10f", "tradeRateStats", false},
    {"emaVolumeRate", 2, "Volume Rate Stats [scores [prev ", ".10f", "volumeRateStats", false},
    {"emaIV", 3, "IV Stats [scores [prev ", ".10f", "ivStats", true},
    {"emaDelta", 3, "Delta Stats [scores [prev ", ".10f", "deltaStats", true},
    {"ema", -1, "Price Stats [scores [prev ", ".22f", "priceStats", false},
};

// The text of a key: itself when it is text.
nb::object text(nb::handle value) {
    return vk::builtin("str")(value);
}

// Gives the answer's dicts text keys: 60 becomes "60". Were a source to hold both 60 and "60",
// they would share one entry and the later would win.
nb::object key_text(nb::handle key) {
    return nb::isinstance<nb::str>(key) ? nb::borrow(key) : text(key);
}

nb::object as_float(nb::handle value) {
    return nb::isinstance<nb::float_>(value) ? nb::borrow(value) : vk::builtin("float")(value);
}

// Python's int() drops the fraction, so 2.7 becomes 2; a value that is an int already passes
// through unchanged.
nb::object as_int(nb::handle value) {
    return nb::isinstance<nb::int_>(value) ? nb::borrow(value) : vk::builtin("int")(value);
}

// Fills a new dict, so the analysis itself keeps its original keys, which speed_texts still needs
// for its lookups. nb::borrow checks no type: the source has to be a dict.
nb::dict converted(nb::handle source, nb::object (*convert)(nb::handle)) {
    nb::dict out;
    for (auto [key, value] : nb::borrow<nb::dict>(source)) out[key_text(key)] = convert(value);
    return out;
}

// "$amount" -> "1.235 s (7)" for each move amount of one direction.
nb::dict speed_texts(nb::handle speeds, nb::handle counts) {
    nb::dict out;
    for (auto [amount, seconds] : nb::borrow<nb::dict>(speeds)) {
        // Both dicts are read by the same original key, so an amount in `speeds` needs its partner
        // in `counts`; with a plain dict a missing one raises KeyError.
        out[nb::str("$") + text(amount)] =
            format(seconds, ",.3f") + nb::str(" s (") + text(counts[amount]) + nb::str(")");
    }
    return out;
}

}  // namespace

void score_tables(Report& report) {
    const bool options = is_option_kind(report.iticker.attr("contract"));
    for (const ScoreTable& spec : kScoreTables) {
        if (spec.optionsOnly && !options) continue;
        const nb::object scores = report.iticker.attr(spec.attribute);
        // A negative entry in the table means the decimals depend on the contract, so the host's
        // own digits object is passed on instead of a fixed number.
        const nb::object decimals = spec.decimals < 0 ? report.digits : nb::int_(spec.decimals);
        const nb::object table = scores.attr("logScoreFrame")(decimals);
        const std::string caption =
            std::string(spec.caption) + vk::str(format(scores.attr("diffPrevLogScore"), spec.format)) +
            "] [vwap " + vk::str(format(scores.attr("diffVWAPLogScore"), spec.format)) + "]]";
        halvix::printFrame(table, caption);
        // An empty table has been printed by now, caption included, but leaves no key in the
        // answer.
        if (vk::truthy(table.attr("empty"))) continue;
        // The answer carries the raw score differences, not the formatted text of the caption.
        report.item[spec.key] = product::answer({{"prevLogScore", scores.attr("diffPrevLogScore")},
                                                 {"vwapLogScore", scores.attr("diffVWAPLogScore")},
                                                 {"data", table.attr("to_dict")()}});
    }
}

void flow_lines(Report& report) {
    // Analyzed once, so that the log lines and the answer describe the same state of the quote
    // flow.
    const nb::object analysis = report.iticker.attr("quoteflow").attr("analyze")();
    const nb::object duration = analysis["duration"];
    vk::log::info("[{}] QuoteFlow Duration: {:,.3f} s", report.label, duration);
    report.item["quoteFlow"] = product::answer({{"duration", duration},
                                                {"upSpeed", converted(analysis["upspeed"], as_float)},
                                                {"upLen", converted(analysis["uplen"], as_int)},
                                                {"downSpeed", converted(analysis["downspeed"], as_float)},
                                                {"downLen", converted(analysis["downlen"], as_int)}});
    vk::log::info("[{}] QuoteFlow UP Average Time: {}", report.label,
                  product::pformat(speed_texts(analysis["upspeed"], analysis["uplen"])));
    vk::log::info("[{}] QuoteFlow DOWN Average Time: {}", report.label,
                  product::pformat(speed_texts(analysis["downspeed"], analysis["downlen"])));

    const nb::dict atrs = nb::borrow<nb::dict>(report.iticker.attr("atrs"));
    // The "atr" key is left out when there are no indicators, rather than set to an empty dict;
    // "rsi" and "nine" below follow the same rule.
    if (nb::len(atrs)) {
        nb::dict values;
        for (auto [key, atr] : atrs) values[key_text(key)] = atr.attr("current");
        report.item["atr"] = values;
    }
    for (auto [key, atr] : atrs)
        vk::log::info("[{}] ATR [{}]: {:,.{}f}", report.label, key, atr.attr("current"), report.digits);

    const nb::dict rsis = nb::borrow<nb::dict>(report.iticker.attr("rsis"));
    nb::handle round = vk::builtin("round");
    if (nb::len(rsis)) {
        nb::dict values;
        for (auto [key, rsi] : rsis) values[key_text(key)] = round(rsi.attr("current"), 2);
        report.item["rsi"] = values;
    }
    for (auto [key, rsi] : rsis) {
        const nb::object value = rsi.attr("current");
        // The limits are inclusive and test the unrounded value, while the line shows two
        // decimals: 69.996 prints as 70.0 without a mark.
        const char* mark = value >= nb::int_(70) ? " (超买)" : value <= nb::int_(30) ? " (超卖)" : "";
        vk::log::info("[{}] RSI [{}]: {}{}", report.label, key, round(value, 2), mark);
    }

    const nb::dict nines = nb::borrow<nb::dict>(report.iticker.attr("nines"));
    if (nb::len(nines)) {
        nb::dict values;
        for (auto [key, nine] : nines) values[key_text(key)] = nine.attr("current");
        report.item["nine"] = values;
    }
    for (auto [key, nine] : nines)
        vk::log::info("[{}] Nine [{}]: buy={} sell={} buy_sig={} sell_sig={}", report.label, key,
                      nine.attr("buy_count"), nine.attr("sell_count"), nine.attr("buy_signal"),
                      nine.attr("sell_signal"));
}

namespace {

// The six cut points that split sorted values into seven groups of equal probability
// (inclusive method: linear interpolation, minimum and maximum at both ends).
std::vector<double> septiles(const std::vector<double>& sorted) {
    // With one value m would be 0 and the interpolation below would read sorted[1], past the end.
    // An empty vector is not handled here; price_statistics returns before calling with one.
    if (sorted.size() == 1) return std::vector<double>(6, sorted.front());
    const long m = static_cast<long>(sorted.size()) - 1;
    std::vector<double> cuts;
    for (long i = 1; i <= 6; ++i) {
        // Cut i lies i*m/7 steps into the sorted values; j is the whole part and delta the
        // remaining sevenths. For 10, 20, 30, 40 (m = 3) and i = 3, 9/7 gives j = 1 and delta = 2,
        // so the cut is (20*5 + 30*2)/7 = 22.86. As i stops at 6, j + 1 stays within the vector.
        const long j = i * m / 7;
        const long delta = (i * m) % 7;
        cuts.push_back((sorted[j] * (7 - delta) + sorted[j + 1] * delta) / 7);
    }
    return cuts;
}

// The statistics and range lines; any failure ends this block without a word (a history
// too short, an entry without a current average).
void price_statistics(Report& report) {
    std::vector<double> values;
    for (nb::handle value : report.iticker.attr("history"))
        values.push_back(nb::cast<double>(vk::builtin("float")(value)));
    if (values.empty()) return;
    std::vector<double> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    const std::vector<double> cuts = septiles(sorted);

    // Looked up before anything is logged or stored, so a missing average leaves no half-written
    // statistics behind.
    const nb::object current = report.iticker.attr("ema")[nb::int_(0)];
    // The cuts ascend, so the number of cuts below the current average is also the position of
    // "[X]" among them, from 0 to 6. With cuts 12, 15, 18, 24, 30, 36 and an average of 25 the
    // marker is 4, between 24 and 30. An average equal to a cut goes before it.
    long marker = 0;
    for (double cut : cuts)
        if (nb::float_(cut) < current) ++marker;
    nb::list items;
    for (double cut : cuts) items.append(nb::str("{:,.{}f}").attr("format")(cut, report.digits));
    items.attr("insert")(marker, "[X]");

    const double low = sorted.front();
    const double high = sorted.back();
    const size_t n = values.size();
    // The deviation below divides by n - 1, which would be zero for a single value; such a history
    // yields neither lines nor a "stats" key.
    if (n < 2) return;
    double mean = 0;
    for (double v : values) mean += v;
    mean /= static_cast<double>(n);
    double squares = 0;
    for (double v : values) squares += (v - mean) * (v - mean);
    // Sample standard deviation: for 1, 2, 3, 4 the mean is 2.5, the squares add up to 5, and the
    // result is sqrt(5/3), about 1.29.
    const double std = std::sqrt(squares / static_cast<double>(n - 1));

    vk::log::info("[{}] stats (from {}): [range {:,.{}f}] [min {:,.{}f}] [max {:,.{}f}] [std {:,.{}f}]",
                  report.label, n, high - low, report.digits, low, report.digits, high, report.digits, std,
                  report.digits);
    report.item["stats"] =
        product::answer({{"range", high - low}, {"min", low}, {"max", high}, {"std", std}, {"count", n}});
    vk::log::info("[{}] range: {}", report.label, nb::str(" :: ").attr("join")(items));
}

}  // namespace

void statistics_lines(Report& report) {
    // The try covers the statistics alone: bags and legs are still listed after a failure there,
    // and their own errors reach the caller.
    try {
        price_statistics(report);
    } catch (nb::python_error& e) {
        // Python exceptions outside Exception, such as KeyboardInterrupt or asyncio's
        // CancelledError, must go on, or a cancelled command would keep running.
        if (!e.matches(PyExc_Exception)) throw;
    } catch (const nb::cast_error&) {
    }

    const nb::object bags = report.iticker.attr("bags");
    if (!bags.is_none() && nb::len(bags)) {
        nb::list combos;
        for (nb::handle bag : bags) combos.append(bag.attr("contract").attr("comboLegs"));
        vk::log::info("[{}] Bags ({}): {}", report.label, nb::len(bags), combos);
    }
    const nb::object legs = report.iticker.attr("legs");
    if (!legs.is_none() && nb::len(legs)) {
        vk::log::info("[{}] Tracking Legs ({}):", report.label, nb::len(legs));
        for (nb::handle pair : legs) {
            // tuple() takes a pair of whatever iterable kind; one without exactly two items raises
            // ValueError and ends the section, with the earlier legs already logged.
            const nb::tuple both = nb::borrow<nb::tuple>(vk::builtin("tuple")(pair));
            if (nb::len(both) != 2)
                vk::raise(PyExc_ValueError, "A tracked leg is no (ratio, leg) pair: {}", pair);
            // A tracked leg may have no entry behind it; that is a warning line, not an error, and
            // the loop goes on.
            if (vk::truthy(both[1]))
                vk::log::debug("    [ratio {:>2}] {}", both[0], both[1].attr("contract"));
            else
                vk::log::warning("    LEG NOT PRESENT");
        }
    }
}

namespace {

// Row label, then the ticker attribute that holds its Greeks. This order is the row order of the
// Greeks table.
constexpr const char* kSources[][2] = {
    {"bid", "bidGreeks"}, {"ask", "askGreeks"}, {"last", "lastGreeks"}, {"model", "modelGreeks"}};
nb::list names_list(std::initializer_list<const char*> names) {
    nb::list out;
    for (const char* name : names) out.append(name);
    return out;
}

// The Greeks put into the answer; the printed table has further columns, derived ones included.
constexpr const char* kGreeks[] = {"delta", "gamma", "theta", "vega", "optPrice", "impliedVol"};

}  // namespace

void greeks_tables(Report& report) {
    nb::list names, records;
    nb::handle asdict = vk::cached<"dataclasses.asdict">();
    for (const auto& source : kSources) {
        // A source without Greeks is skipped in both lists, so names[i] keeps belonging to
        // records[i]; the row index and the answer's keys depend on that.
        nb::object record = report.ticker.attr(source[1]);
        if (record.is_none()) continue;
        names.append(source[0]);
        records.append(record);
    }
    if (nb::len(records) == 0 || !is_option_kind(report.ticker.attr("contract"))) return;

    nb::list rows;
    for (nb::handle record : records) rows.append(asdict(record));
    // Forcing float64 gives the column arithmetic below numbers to work on, with absent values as
    // NaN.
    nb::object table = vk::cached<"pandas.DataFrame">()(rows, "index"_a = names, "dtype"_a = "float64");
    const nb::object theta = table["theta"];
    const nb::object price = table["optPrice"];
    const nb::object delta = table["delta"];
    // Plain ratios to the option price, not multiplied by 100: theta -0.10 at a price of 2.00
    // gives -0.05.
    table["theta%"] = (theta / price).attr("round")(2);
    table["delta%"] = (delta / price).attr("round")(2);
    // The sign is turned so that the usual negative theta with a positive delta gives a positive
    // figure: -0.10 and 0.50 give 0.2.
    table["Θ/Δ"] = (-theta / delta).attr("round")(2);
    // Projects the price by adding theta once per day, holding the rest still, with a floor of
    // zero: price 0.25 and theta -0.10 give 0.15, 0.05 and 0.
    for (int days = 1; days <= 3; ++days)
        table[vk::format("day+{}", days).c_str()] =
            (price + theta * nb::int_(days)).attr("round")(2).attr("clip")("lower"_a = 0);
    // pandas raises KeyError for a column that is not there, so both names must remain fields of
    // the record.
    table = table.attr("drop")("columns"_a = names_list({"pvDividend", "tickAttrib"}));
    halvix::printFrame(table, "Greeks Table");

    nb::dict greeks;
    for (size_t i = 0; i < nb::len(records); ++i) {
        nb::handle record = records[i];
        nb::dict fields;
        for (const char* name : kGreeks) {
            nb::object value = record.attr(name);
            // Read from the record, not from the rounded table. By is_set's rule a zero is
            // reported as None, just like NaN.
            fields[name] = is_set(value) ? vk::builtin("float")(value) : nb::none();
        }
        greeks[names[i]] = fields;
    }
    report.item["greeks"] = greeks;

    // With a single source the minimum, maximum and mean would repeat its row, so no summary is
    // made.
    if (nb::len(records) > 1) {
        nb::object summary = table.attr("agg")(names_list({"min", "max", "mean"}));
        halvix::printFrame(summary, "Summary Greeks Table");
        nb::dict byStatistic;
        for (const char* row : {"min", "max", "mean"})
            byStatistic[row] = summary.attr("loc")[row].attr("to_dict")();
        report.item["summaryGreeks"] = byStatistic;
    }
}

}  // namespace velkor::info
