// The `kline` command: the recent bars of one symbol from the broker's bar history, as a
// table (time, open, high, low, close, volume, average, trade count) and as records.
//
// The bar size is typed compactly ("5m", "1h", "1d"); the request covers enough regular
// trading hours for the number of bars asked, and the newest bars of the answer are shown.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <optional>
#include <string>

#include <halvix/frame.hpp>
#include <velkor/cmds/kit/kit.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// The Usage and Arguments parts come from the declarations below.
constexpr const char* kHelp = R"(Show the recent price bars of a symbol from the broker's bar history.

    Returns:
        symbol, barSize, count and bars (date, open, high, low, close,
        volume, average, barCount for each bar, oldest first).

    Examples:
        # The last 20 daily bars of AAPL
        kline AAPL

        # The last 30 five-minute bars of SPY
        kline SPY 5m 30
    )";

constexpr long kDefaultCount = 20;
constexpr long kCountLimit = 1000;
constexpr double kSessionSeconds = 6.5 * 3600;  // regular trading hours of one day

// An amount with its unit. The initial zeros are no usable size; parse_size hands out amounts from
// 1 and units among s, m, h, d and w, which both methods take for granted.
struct BarSize {
    long amount = 0;
    char unit = 0;  // s, m, h, d, w

    // Calendar length of one bar: 5m is 300, 1d is 86400. The default branch stands for weeks, so
    // a new unit needs its own case here and in setting().
    long seconds() const {
        switch (unit) {
            case 's':
                return amount;
            case 'm':
                return amount * 60;
            case 'h':
                return amount * 3600;
            case 'd':
                return amount * 86400;
            default:
                return amount * 7 * 86400;
        }
    }

    // The broker's wording: "30 secs", "1 min", "5 mins", "1 hour", "1 day", "1 week".
    std::string setting() const {
        const char* word = unit == 's'   ? "sec"
                           : unit == 'm' ? "min"
                           : unit == 'h' ? "hour"
                           : unit == 'd' ? "day"
                                         : "week";
        // Seconds, minutes and hours take the plural; days and weeks stay singular at every
        // amount, as in "3 day". Whether the broker offers the size is not checked: 7m becomes "7
        // mins".
        return std::to_string(amount) + " " + word + (amount > 1 && unit != 'd' && unit != 'w' ? "s" : "");
    }
};

// Takes a copy because it lower-cases the text: "5M" means five minutes, there being no unit for
// months.
std::optional<BarSize> parse_size(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    // Comes before back() and substr(), which need a non-empty text. At most five digits remain,
    // so the amount stays at or below 99999.
    if (text.size() < 2 || text.size() > 6) return std::nullopt;
    const char unit = text.back();
    const std::string digits = text.substr(0, text.size() - 1);
    if (std::string("smhdw").find(unit) == std::string::npos) return std::nullopt;
    const std::optional<unsigned long> amount = vk::digits_value(digits);
    // Rejects zero, as in "0m", besides text that is no number.
    if (!amount || *amount < 1) return std::nullopt;
    return BarSize{static_cast<long>(*amount), unit};
}

// The check behind the `size` argument. run_kline dereferences parse_size's result without testing
// it, so the two must keep using the same parser.
bool size_accepted(nb::handle text) {
    return nb::isinstance<nb::str>(text) && parse_size(vk::str(text)).has_value();
}

bool count_accepted(nb::handle value) {
    // The cast below needs an int; a Python bool is one too, so True passes as a count of 1.
    if (!nb::isinstance<nb::int_>(value)) return false;
    const long count = nb::cast<long>(value);
    return count >= 1 && count <= kCountLimit;
}

// Converts the typed word; the range from 1 to 1000 is left to count_accepted.
nb::object count_from_word(nb::handle word) {
    return cmd::typed_count(word, "a count");
}

// How far back to ask: whole trading days for bars of a day or less (with one spare day),
// years for longer bars.
std::string duration_for(const BarSize& size, long count) {
    // seconds() counts seven days to a week, of which 5/7 are trading days; with one spare day,
    // the total is rounded up to years of 252 trading days. 20 daily bars: 21/252 gives "1 Y". 300
    // weekly bars: 1500 trading days, 1501/252 gives "6 Y".
    if (size.unit == 'd' || size.unit == 'w') {
        const double tradingDays =
            static_cast<double>(count * size.seconds()) / 86400 * (size.unit == 'w' ? 5.0 / 7 : 1);
        return std::to_string(static_cast<long>(std::ceil((tradingDays + 1) / 252))) + " Y";
    }
    // Rounds up to whole sessions and adds the spare day. 30 bars of 5m are 9000 s of a 23400 s
    // session, so 1 + 1 gives "2 D"; 1000 bars of 1h need 153.8 sessions, so "155 D".
    const double days = std::ceil(static_cast<double>(count * size.seconds()) / kSessionSeconds);
    return std::to_string(static_cast<long>(days) + 1) + " D";
}

nb::object time_text(nb::handle stamp) {
    // Dates and datetimes become ISO text; a stamp without isoformat, such as plain text, goes
    // through str().
    return nb::hasattr(stamp, "isoformat") ? stamp.attr("isoformat")() : vk::builtin("str")(stamp);
}

vk::Coro run_kline(nb::object self) {
    const nb::object typed = self.attr("sym");
    nb::object pair = co_await self.attr("state").attr("positionalQuoteRepopulate")(typed);
    const nb::object key = pair[0];
    const nb::object contract = pair[1];
    // Either half of the pair may come back empty, and the code below needs both: the key for
    // messages and the answer, the contract for the request.
    if (!vk::truthy(key) || !vk::truthy(contract)) {
        vk::log::error("[{}] No contract found", typed);
        nb::dict answer = product::error_answer("No contract found for: {}", typed);
        // A row reference that names no row says so, with the rows the table has.
        if (vk::truthy(nb::str(typed).attr("startswith")(":")))
            answer["details"] = self.attr("state").attr("noRow")(nb::str(typed).attr("strip")());
        co_return answer;
    }
    // Refused before the broker is asked for bars.
    if (nb::isinstance(contract, vk::cached<"ib_async.Bag">())) {
        vk::log::error("[{}] Bar history does not support spreads", key);
        co_return product::error_answer("Bar history does not support spreads");
    }
    // Dereferenced unchecked: size_accepted has passed a typed size, and the fallback "1d" parses
    // as well.
    const BarSize size = *parse_size(vk::str(self.attr("size")));
    const long count = nb::cast<long>(self.attr("count"));
    const std::string setting = size.setting();
    // Option bars are built from the midpoint of bid and ask instead of trades, so their highs and
    // lows need not be prices at which anything traded.
    const bool options = vk::contains(nb::make_tuple("OPT", "FOP", "BAG"), contract.attr("secType"));

    // useRTH has to stay in step with kSessionSeconds: duration_for counts regular sessions of 6.5
    // hours when it works out how many days to request.
    nb::object bars = co_await self.attr("ib").attr("reqHistoricalDataAsync")(
        contract, "endDateTime"_a = "", "durationStr"_a = duration_for(size, count),
        "barSizeSetting"_a = setting, "whatToShow"_a = options ? "MIDPOINT" : "TRADES", "useRTH"_a = true,
        "formatDate"_a = 1);
    // None and an empty sequence both end up as an empty list and so share the error below.
    nb::list all = bars.is_none() ? nb::list() : nb::borrow<nb::list>(vk::builtin("list")(bars));
    if (nb::len(all) == 0) {
        vk::log::error("[{}] No {} bars in the broker's history", key, setting);
        co_return product::error_answer("No {} bars for {}", setting, key);
    }
    // The request reaches back further than needed, so more bars than asked are normal; with
    // fewer, what there is gets shown.
    const size_t shown = std::min(nb::len(all), static_cast<size_t>(count));
    nb::list records;
    // Takes the tail of the list: of 78 bars with 30 asked, indexes 48 to 77. `shown` is at most
    // the length, so the unsigned subtraction cannot wrap.
    for (size_t i = nb::len(all) - shown; i < nb::len(all); ++i) {
        nb::handle bar = all[i];
        records.append(product::answer({{"date", time_text(bar.attr("date"))},
                                        {"open", bar.attr("open")},
                                        {"high", bar.attr("high")},
                                        {"low", bar.attr("low")},
                                        {"close", bar.attr("close")},
                                        {"volume", bar.attr("volume")},
                                        {"average", bar.attr("average")},
                                        {"barCount", bar.attr("barCount")}}));
    }
    // The date moves into the index of the table alone; the records returned below keep their
    // "date" field.
    nb::object table = vk::cached<"pandas.DataFrame">()(records).attr("set_index")("date");
    co_await halvix::print_frame_in_worker(table, vk::format("{} :: {} bars of {}", key, shown, setting));
    // `count` is the number of bars returned, which may be lower than the number asked.
    co_return product::answer({{"symbol", key}, {"barSize", setting}, {"count", shown}, {"bars", records}});
}

}  // namespace

VK_MODULE(kline, m) {
    // run_kline reads these arguments as self.sym, self.size and self.count, so renaming one means
    // changing it there too.
    cmd::Command(m, "IOpKline", {"kline"})
        .help(kHelp)
        .arg("sym", {.desc = "Symbol (or quote row like :3) to show bars for", .shown_as = "symbol"})
        .arg("size?", {.desc = "Bar size such as 1m, 5m, 1h, 1d or 1w (default: 1d)",
                       .help = "Bar size: a number and a unit, s (seconds), m (minutes),\nh (hours), d "
                               "(days) or w (weeks) (default: 1d)",
                       .verify = nb::cpp_function(&size_accepted),
                       .fallback = nb::str("1d"),
                       .errmsg = "A bar size is a number and one of s, m, h, d or w (5m, 1h, 1d)"})
        .arg("count?", {.desc = "Number of bars to show, 1 to 1000 (default: 20)",
                        .convert = nb::cpp_function(&count_from_word),
                        .verify = nb::cpp_function(&count_accepted),
                        .fallback = nb::int_(kDefaultCount),
                        .errmsg = "The number of bars is a whole number from 1 to 1000"})
        .gateway()
        .run(run_kline);
}
