// The `calendar` command: trading days of an exchange, economic releases, earnings and IPOs
// over a date span. `run` re-reads the up to four typed words into a mode, an exchange, a
// symbol or an impact word, settles the span and awaits one mode operation.
//
// Dates typed by the user travel as typed (2026-6-1 stays unpadded in "from"/"to"), but every
// comparison between dates is made on the dates themselves.
#include "calendar.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace velkor::calendar {

// Reads the environment on every call, so a changed VELKOR_TIMEZONE counts from the next call on.
// The default applies only when the variable is absent; one set to an empty text comes back empty.
nb::object user_timezone() {
    return vk::import("os").attr("environ").attr("get")("VELKOR_TIMEZONE", "America/New_York");
}

}  // namespace velkor::calendar

namespace {

using namespace velkor::calendar;

constexpr const char* kHelp =
    R"(Multi-mode financial calendar — trading days, economic releases, earnings, IPOs.

    Modes:
        trading     Trading days of an exchange: sessions, opening and closing times,
                    midday breaks, holidays (default mode)
        econ        Economic data releases with impact level, forecast, actual, previous
        earnings    Earnings dates with EPS estimates and actuals
        ipo         Initial public offerings
        Any other first word is an exchange code in trading mode, so "trading" may be left out.

    Usage:
        calendar [mode] [argument] [from] [to]

    Parameters:
        mode:     trading (default) | econ | earnings | ipo, or an exchange code
        argument: trading: exchange code (SSE, HKEX, NASDAQ, ...)
                  econ: impact filter high | medium | low
                  earnings: stock symbol (AAPL, GOOGL, ...)
                  ipo: not used
        from:     start date YYYY-MM-DD (default: today)
        to:       end date YYYY-MM-DD (default: today + 7 days; earnings with a symbol: today + 90 days)

    Default date ranges:
        from = today, to = today + 7 days; earnings with a symbol: to = today + 90 days.

    Response features:
        trading:  opening and closing times in the exchange's zone and in yours
                  (VELKOR_TIMEZONE), midday breaks, holidays in the span, next holiday
        econ:     UTC and local times, currency, impact; only populated impact levels are
                  returned, unpopulated ones are skipped silently
        earnings: timing bmo (before the open), dmh (during market hours), amc > 16ET
        ipo:      priced, filed and upcoming offerings, sorted by date

    Returns:
        trading:  mode, exchange, timezone, timezone_user, from, to, days[date,
                  is_trading_day, market_open, market_close, market_open_user,
                  market_close_user, has_break, break_start, break_end, is_holiday],
                  next_holiday, holidays
        econ:     mode, from, to, economicCalendar[event, time, timeLocal, currency, impact,
                  forecast, actual, previous], impactFilter
        earnings: mode, from, to, earningsCalendar[symbol, name, date, epsEstimate, epsActual,
                  surprise, timing, marketCap]; with a symbol: mode, symbol, earningsCalendar,
                  revenueEstimate, revenueActual
        ipo:      mode, from, to, ipoCalendar[symbol, name, date, price, numberOfShares,
                  exchange, status]

    Data source:
        trading:  the exchange-calendar package (pandas_market_calendars)
        econ:     the forexfactory package (cached release data)
        earnings: the yfinance package
        ipo:      the Nasdaq IPO calendar service (VELKOR_NASDAQ_URL)

    Notes:
        The default exchange comes from VELKOR_EXCHANGE (NYSE); your time zone from
        VELKOR_TIMEZONE. Common exchange codes: NYSE, NASDAQ, SSE, HKEX, XKRX, XTKS, EUREX, LSE.
        econ mode needs the forexfactory package.
        earnings mode uses the yfinance package; its bulk calendar (a span without a symbol)
        may be rate-limited by Yahoo Finance.

    Examples:
        calendar                                        # NYSE, this week
        calendar trading                                # the same
        calendar trading SSE                            # Shanghai, this week
        calendar trading XKRX 2026-06-29 2026-07-04     # Korea, a given span
        calendar HKEX                                   # exchange shorthand
        calendar SSE 2026-06-01                         # exchange shorthand for a single day
        calendar econ                                   # all releases this week
        calendar econ high                              # high-impact releases this week
        calendar econ high 2026-06                      # high-impact events of June 2026
        calendar earnings                               # earnings this week
        calendar earnings AAPL                          # AAPL over the next 90 days
        calendar earnings AAPL 2026-07-01 2026-07-31    # AAPL in July
        calendar ipo                                    # IPOs this week
)";

// The type test comes first, so None or any other value that is not a text simply compares as
// false.
bool is_text(nb::handle value, const char* text) {
    return nb::isinstance<nb::str>(value) && value.equal(nb::str(text));
}

// None does not count as empty here: only a text of length zero does.
bool is_empty_text(nb::handle value) {
    return nb::isinstance<nb::str>(value) && nb::len(value) == 0;
}

// ---- dates ----------------------------------------------------------------------------------

nb::object validate_date(nb::handle, nb::handle date_str, nb::handle fmt) {
    // Success is None and failure is the message itself, so callers test is_none() and can hand
    // the message on. The date is parsed, not matched by shape: 2026-02-30 is refused although it
    // looks right.
    product::expect_text(date_str, "_validate_date", "date_str");
    product::expect_text(fmt, "_validate_date", "fmt");
    try {
        global("datetime").attr("strptime")(date_str, fmt);
        return nb::none();
    } catch (nb::python_error& e) {
        // strptime reports an unfit text as ValueError; anything else is a real failure and
        // travels on to the caller.
        if (!e.matches(PyExc_ValueError)) throw;
        return nb::str("Invalid date: {}. Use YYYY-MM-DD.").format(date_str);
    }
}

// Answers a triple (from, to, error) in which error is None on success and both dates are empty on
// failure, so a caller must look at error first. No dates give today and today + default_days, a
// lone start gives a single day, and two dates come back as typed. Their order is not checked
// here; run does that.
nb::object parse_dates(nb::handle self, nb::handle from_arg, nb::handle to_arg, nb::handle default_days) {
    product::expect_text(from_arg, "_parse_dates", "from_arg");
    product::expect_text(to_arg, "_parse_dates", "to_arg");
    vk::expect(default_days, vk::builtin("int"), "_parse_dates", "default_days");
    // One reading of the clock serves both ends, so they stay exactly default_days apart even
    // around midnight. With 7 days and a clock at 2026-06-01 the span ends on 2026-06-08.
    const nb::object now = product::local_now(self.attr("state"));
    const nb::object today = now.attr("strftime")(kDateFormat);
    const nb::object later =
        (now + global("timedelta")("days"_a = default_days)).attr("strftime")(kDateFormat);
    const nb::str empty("");
    if (is_empty_text(from_arg) && is_empty_text(to_arg)) return nb::make_tuple(today, later, nb::none());
    if (!is_empty_text(from_arg)) {
        nb::object error = validate_date(self, from_arg, nb::str(kDateFormat));
        if (!error.is_none()) return nb::make_tuple(empty, empty, error);
        // A lone start stands for itself as the end too: 2026-06-01 gives 2026-06-01 to
        // 2026-06-01, and default_days plays no part.
        if (is_empty_text(to_arg)) return nb::make_tuple(from_arg, from_arg, nb::none());
        error = validate_date(self, to_arg, nb::str(kDateFormat));
        if (!error.is_none()) return nb::make_tuple(empty, empty, error);
        return nb::make_tuple(from_arg, to_arg, nb::none());
    }
    // Reached only with an end date and no start, since the branches above return for the other
    // three combinations. The end date is not parsed in this case.
    return nb::make_tuple(empty, empty, nb::str("Invalid date combination"));
}

// ---- run -------------------------------------------------------------------------------------

bool is_date(nb::handle self, nb::handle text) {
    // The empty test spares the usual case of an untyped argument a failed parse. A word such as
    // "earnings" fails the parse and so counts as no date.
    return !is_empty_text(text) && validate_date(self, text, nb::str(kDateFormat)).is_none();
}

// Steps that move typed words into their places; exact, case-sensitive comparisons.
void reread_words(nb::handle self) {
    // impact is no constructor argument; it is filled only here, from the symbol place, and run
    // reads it later. Clearing it first keeps a second run of the same object from seeing an old
    // value.
    self.attr("impact") = nb::none();
    nb::object symbol = self.attr("symbol");
    // In "econ high 2026-06-01 2026-06-30" the word "high" lands in symbol while both dates
    // already sit in from_ and to_. Moving it to impact and emptying symbol leaves the dates where
    // they are.
    if (is_text(self.attr("mode"), "econ") &&
        (is_text(symbol, "high") || is_text(symbol, "medium") || is_text(symbol, "low"))) {
        self.attr("impact") = symbol;
        self.attr("symbol") = "";
    }
    // A date as the first word means trading mode. For "calendar 2026-06-01 2026-06-05" the first
    // date moves to from_ here, and the second, which landed in symbol, becomes to_ in the last
    // step. This must run before mode is read again below.
    if (is_date(self, self.attr("mode"))) {
        self.attr("from_") = self.attr("mode");
        self.attr("mode") = "trading";
    }
    // Read again because the impact step may have emptied it.
    symbol = self.attr("symbol");
    const nb::object mode = self.attr("mode");
    const bool starts_span = is_text(mode, "earnings") || is_text(mode, "ipo") || is_text(mode, "econ");
    if (is_date(self, symbol)) {
        if (starts_span) {
            // The dates arrived one place early: "earnings 2026-07-01 2026-07-31" fills symbol and
            // from_. from_ must be copied to to_ before it is overwritten, or the end date would
            // be lost. With one date typed, to_ becomes empty and _parse_dates makes it a single
            // day.
            self.attr("to_") = self.attr("from_");
            self.attr("from_") = symbol;
        } else {
            self.attr("to_") = symbol;
        }
        // Left in place, the date would be taken for an exchange code in trading mode or a stock
        // symbol in earnings mode.
        self.attr("symbol") = "";
    }
}

// The order matters: words are put in their places first, since the defaults and the span depend
// on them; the span is then settled and bounded, and only after that is the mode operation
// awaited. Bad dates answer an error map instead of raising.
vk::Coro run(nb::object self) {
    reread_words(self);
    const nb::object typed_mode = self.attr("mode");
    // Lowercasing lets "Trading" match the mode names below. An exchange code is lowered too, and
    // gets its capitals back once it is known to be no mode.
    nb::object mode = vk::truthy(typed_mode) ? typed_mode.attr("lower")() : nb::object(nb::str("trading"));
    // An empty symbol becomes None, which the tests below read as "no symbol typed".
    nb::object symbol = vk::truthy(self.attr("symbol")) ? self.attr("symbol").attr("upper")() : nb::none();

    // Only earnings with a symbol looks 90 days ahead. The number matters only when neither date
    // was typed; otherwise _parse_dates ignores it.
    const bool long_span = mode.equal(nb::str("earnings")) && !symbol.is_none();
    const nb::object dates =
        self.attr("_parse_dates")(self.attr("from_"), self.attr("to_"), nb::int_(long_span ? 90 : 7));
    const nb::object from = dates[0], to = dates[1], error = dates[2];
    if (vk::truthy(error)) co_return product::error_answer(error);
    // Raw texts would sort wrongly: "2026-6-1" comes after "2026-10-01" character by character,
    // though June is earlier. Equal dates pass, as a single day is a valid span.
    if (padded_date(from) > padded_date(to)) {
        co_return product::error_answer("Invalid date range: 'from' must be before 'to'");
    }
    // Refused before any day is computed: a span of millennia held a core and gigabytes for
    // minutes, in a thread a cancelled line cannot stop.
    const long long most_days = product::count_setting("CALENDAR_MAX_DAYS");
    // Both texts have been validated or produced by _parse_dates, so parsing them again does not
    // fail on their format.
    const nb::object parsed = global("datetime").attr("strptime");
    // The added 1 counts both ends: a single day is 1, and the default span from 2026-06-01 to
    // 2026-06-08 is 8. As from is not after to, the result is at least 1.
    const long long days =
        nb::cast<long long>((parsed(to, kDateFormat) - parsed(from, kDateFormat)).attr("days")) + 1;
    // A span exactly at the limit is accepted: with the module's 3660, 3660 days pass and 3661 are
    // refused.
    if (days > most_days)
        co_return product::error_answer(
            "calendar: {} to {} spans {} days; a request takes at most {} (setting CALENDAR_MAX_DAYS)", from,
            to, nb::str("{:,}").format(days), nb::str("{:,}").format(most_days));

    nb::object exchange = nb::none();
    const bool known_mode = mode.equal(nb::str("trading")) || mode.equal(nb::str("earnings")) ||
                            mode.equal(nb::str("econ")) || mode.equal(nb::str("ipo"));
    // Any word that is no mode is taken as an exchange code without being checked here: "hkex"
    // becomes HKEX in trading mode. A symbol left beside it is logged but not passed to _trading.
    if (!known_mode) {
        exchange = mode.attr("upper")();
        mode = nb::str("trading");
    } else if (mode.equal(nb::str("trading")) && !symbol.is_none()) {
        // In "trading SSE" the code arrived in the symbol place, so it moves to exchange. A bare
        // "trading" leaves exchange as None for _trading.
        exchange = symbol.attr("upper")();
        symbol = nb::none();
    }
    vk::log::info("[calendar] mode={}, exchange={}, symbol={}, from={}, to={}", mode, exchange, symbol, from,
                  to);

    // By now mode is one of the four known names, so the last return needs no test and means ipo.
    // The operations are looked up on self by their registered names, so renaming a method below
    // breaks the call here.
    if (mode.equal(nb::str("trading"))) co_return co_await self.attr("_trading")(from, to, exchange);
    if (mode.equal(nb::str("earnings"))) co_return co_await self.attr("_earnings")(from, to, symbol);
    if (mode.equal(nb::str("econ"))) co_return co_await self.attr("_econ")(from, to, self.attr("impact"));
    co_return co_await self.attr("_ipo")(from, to);
}

// The exchange-calendar import is heavy; it happens once, when the command set loads.
nb::object optional_yfinance() {
    try {
        return nb::module_::import_("yfinance");
    } catch (nb::python_error& e) {
        // A missing package becomes None, which lets the module load without it; any other error
        // raised during the import stops the load.
        if (!e.matches(PyExc_ImportError)) throw;
        return nb::none();
    }
}

nb::object nasdaq_ipo_url() {
    // Called once while the module loads, so a later change of the variable does not reach
    // NASDAQ_IPO_URL.
    const nb::object base =
        vk::import("os").attr("environ").attr("get")("VELKOR_NASDAQ_URL", "https://api.nasdaq.com");
    // Stripping trailing slashes keeps a base that ends in one from producing a double slash
    // before the path.
    return base.attr("rstrip")("/") + nb::str("/api/ipo/calendar");
}

}  // namespace

VK_MODULE(calendar, m) {
    const nb::handle dataclasses = vk::import("dataclasses");
    const nb::handle datetime = vk::import("datetime");
    m.attr("dataclass") = dataclasses.attr("dataclass");
    m.attr("field") = dataclasses.attr("field");
    // This name holds the class, not the module of the same name: the date code above calls
    // strptime directly on it.
    m.attr("datetime") = datetime.attr("datetime");
    m.attr("timedelta") = datetime.attr("timedelta");
    m.attr("ZoneInfo") = vk::import("zoneinfo").attr("ZoneInfo");
    m.attr("asyncio") = vk::import("asyncio");
    m.attr("os") = vk::import("os");
    m.attr("httpx") = vk::import("httpx");
    m.attr("pd") = vk::import("pandas");
    m.attr("mcal") = vk::import("pandas_market_calendars");
    m.attr("logger") = vk::log::logger();
    m.attr("DArg") = vk::import("halvix.dispatch").attr("DArg");
    m.attr("IOp") = vk::import("velkor.cmds.base").attr("IOp");
    m.attr("command") = vk::import("velkor.cmds.base").attr("command");
    m.attr("yf") = optional_yfinance();
    m.attr("NASDAQ_IPO_URL") = nasdaq_ipo_url();
    // Days one request may span, first to last (ten years and a little): counted before any day
    // of it is computed.
    m.attr("CALENDAR_MAX_DAYS") = nb::int_(3'660);

    m.def("_clean_float", &clean_float, "val"_a.none(),
          "A table cell as a float, or None when it is missing.");
    m.def("_get_user_timezone", &user_timezone,
          "The user's zone name: VELKOR_TIMEZONE, else America/New_York.");
    m.def("_convert_utc_to_local", &convert_utc_to_local, "utc_time_str"_a.none(),
          "A UTC time text 'YYYY-MM-DD HH:MM:SS[Z]' in the user's zone, or the text unchanged.");
    m.def("_fetch_econ_forexfactory", &fetch_econ, "from_"_a.none(), "to_"_a.none(),
          "impact"_a.none() = nb::none(),
          "The economic releases of the span, one impact level after the other.");

    // The arguments are declared in the order they are typed: mode, symbol, from_, to_.
    // reread_words relies on it when it shifts words between places, so changing it breaks those
    // steps. field_order lists the fields differently, with symbol after the dates, and does not
    // describe the typed order.
    cmd::Command(m, "IOpCalendar", {"calendar"})
        .doc(kHelp)
        .arg("mode", {.desc = "trading (default) | econ | earnings | ipo", .fallback = nb::str("trading")})
        .arg("symbol",
             {.desc = "Stock symbol (earnings only)", .shown_as = "argument", .fallback = nb::str("")})
        .arg("from_", {.desc = "Start date YYYY-MM-DD", .shown_as = "from", .fallback = nb::str("")})
        .arg("to_", {.desc = "End date YYYY-MM-DD", .shown_as = "to", .fallback = nb::str("")})
        .field("impact", nb::none(), {.init = false})
        .field_order({"mode", "from_", "to_", "symbol", "impact"})
        .method("_parse_dates", &parse_dates, "from_arg"_a.none(), "to_arg"_a.none(),
                "default_days"_a.none() = 7)
        .method("_validate_date", &validate_date, "date_str"_a.none(), "fmt"_a.none())
        .coroutine("_earnings", &earnings, "from_"_a.none(), "to_"_a.none(), "symbol"_a.none() = nb::none())
        .coroutine("_earnings_bulk", &earnings_bulk, "from_"_a.none(), "to_"_a.none())
        .coroutine("_earnings_by_symbol", &earnings_by_symbol, "symbol"_a.none(),
                   "from_"_a.none() = nb::none(), "to_"_a.none() = nb::none())
        .coroutine("_trading", &trading, "from_"_a.none(), "to_"_a.none(), "exchange"_a.none() = nb::none())
        .method("_get_holidays_in_range", &holidays_in_range, "calendar"_a.none(), "from_"_a.none(),
                "to_"_a.none())
        .method("_get_next_holiday", &next_holiday, "holidays_list"_a.none())
        .coroutine("_econ", &econ, "from_"_a.none(), "to_"_a.none(), "impact"_a.none() = nb::none())
        .coroutine("_ipo", &ipo, "from_"_a.none(), "to_"_a.none())
        .run(&run);
}
