// Trading mode: every day of the span with its session times (in the exchange's zone and the
// user's), midday breaks and holidays, from the exchange-calendar package.
#include "calendar.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace velkor::calendar {
namespace {

nb::object timestamp(nb::handle value) {
    return global("pd").attr("Timestamp")(value);
}

// Drops the time of day but keeps any zone, so 2026-06-01 14:30 becomes 2026-06-01 00:00. Day
// comparisons and set lookups below rely on both sides having gone through this.
nb::object midnight(nb::handle value) {
    return timestamp(value).attr("normalize")();
}

// The moment must carry a zone. The text has no date: a 16:00 New York close reads "05:00" or
// "06:00" in Tokyo, though it falls on the next day there.
nb::object clock_text(nb::handle moment, nb::handle zone) {
    return moment.attr("tz_convert")(zone).attr("strftime")("%H:%M");
}

// The name is the month and day, such as "December 25", not the holiday's title.
nb::dict holiday_entry(nb::handle day) {
    nb::dict entry;
    entry["date"] = day.attr("strftime")(kDateFormat);
    entry["name"] = day.attr("strftime")("%B %d");
    return entry;
}

nb::object midnight_set(nb::handle values) {
    nb::set days;
    for (nb::handle value : values) days.add(midnight(value));
    return days;
}

bool is_missing(nb::handle value) {
    return !vk::truthy(global("pd").attr("notna")(value));
}

// The keys depend on the day: a closed day stops after the trading flag and, where it applies, the
// holiday flag; a trading day goes on to session times and the break.
nb::dict day_entry(nb::handle day, nb::handle schedule, nb::handle trading_dates, nb::handle holidays,
                   nb::handle exchange_tz, nb::handle user_tz) {
    const nb::object day_ts = midnight(day);
    const bool is_trading = vk::contains(trading_dates, day_ts);
    nb::dict entry;
    entry["date"] = day.attr("strftime")(kDateFormat);
    entry["is_trading_day"] = is_trading;
    if (!is_trading) {
        // The flag is set only when true, so a plain weekend day has no `is_holiday` key.
        if (vk::contains(holidays, day_ts)) entry["is_holiday"] = true;
        return entry;
    }
    // Must follow the trading test: the schedule has rows for trading days only, and looking up
    // another day would raise.
    const nb::object row = schedule.attr("loc")[day];
    const nb::object open_time = row["market_open"], close_time = row["market_close"];
    entry["market_open"] = clock_text(open_time, exchange_tz);
    entry["market_close"] = clock_text(close_time, exchange_tz);
    // Zones are compared by name; when they match, the user's times would repeat the exchange's
    // and are left out.
    if (!user_tz.equal(exchange_tz)) {
        entry["market_open_user"] = clock_text(open_time, user_tz);
        entry["market_close_user"] = clock_text(close_time, user_tz);
    }
    if (!vk::contains(schedule.attr("columns"), nb::str("break_start"))) {
        entry["has_break"] = false;
        return entry;
    }
    const nb::object start = row.attr("get")("break_start"), end = row.attr("get")("break_end");
    // A calendar with break columns can still have days without a break, where the cells are
    // empty.
    if (is_missing(start) || is_missing(end)) {
        entry["has_break"] = false;
        return entry;
    }
    entry["has_break"] = true;
    entry["break_start"] = clock_text(start, exchange_tz);
    entry["break_end"] = clock_text(end, exchange_tz);
    return entry;
}

}  // namespace

vk::Coro trading(nb::object self, nb::object from, nb::object to, nb::object exchange) {
    product::expect_text(from, "_trading", "from_");
    product::expect_text(to, "_trading", "to_");
    product::expect_text(exchange, "_trading", "exchange", vk::allow_none);
    // An explicit exchange wins, then the environment variable, then NYSE; an empty argument
    // counts as not given.
    const nb::object exchange_code =
        (!exchange.is_none() && vk::truthy(exchange))
            ? exchange
            : nb::object(vk::import("os").attr("environ").attr("get")("VELKOR_EXCHANGE", "NYSE"));
    const nb::object user_tz = global("_get_user_timezone")();

    nb::object calendar;
    try {
        calendar = global("mcal").attr("get_calendar")(exchange_code);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        co_return product::error_answer("Unknown exchange: {}. {}", exchange_code, nb::str(e.value()));
    }
    // The exchange calendar computes two centuries of holidays at each call (over half a
    // second): in a worker thread, so the terminal's loop runs meanwhile.
    // A cancelled line (Ctrl-C) stops the thread's work at its next day: the thread itself
    // cannot be stopped, so it looks.
    const nb::object stop = vk::import("threading").attr("Event")();
    // Everything is captured by copy, since the thread can outlive a cancelled call. The methods
    // reached through `self` below also run in that thread, not on the loop.
    const auto compute = [self, calendar, from, to, exchange_code, user_tz, stop]() -> nb::object {
        const nb::object schedule = calendar.attr("schedule")(from, to);
        const nb::object exchange_tz = calendar.attr("tz").attr("key");
        const nb::object trading_dates = midnight_set(schedule.attr("index"));
        const nb::object holidays_list = nb::getattr(calendar.attr("holidays")(), "holidays", nb::tuple());
        const nb::object holidays = midnight_set(holidays_list);

        nb::list days;
        for (nb::handle day : global("pd").attr("date_range")(from, to, "freq"_a = "D")) {
            // Nobody reads this none: the event is set only once the awaiting call has been
            // cancelled.
            if (vk::truthy(stop.attr("is_set")())) return nb::none();
            days.append(day_entry(day, schedule, trading_dates, holidays, exchange_tz, user_tz));
        }
        const nb::object in_range = self.attr("_get_holidays_in_range")(calendar, from, to);
        nb::dict result = product::answer({{"mode", "trading"},
                                           {"exchange", exchange_code},
                                           {"timezone", exchange_tz},
                                           {"timezone_user", user_tz},
                                           {"from", from},
                                           {"to", to},
                                           {"days", days},
                                           {"next_holiday", self.attr("_get_next_holiday")(holidays_list)}});
        // The key is left out when the span has no holidays.
        if (vk::truthy(in_range)) result["holidays"] = in_range;
        return result;
    };
    nb::object result;
    try {
        result = co_await vk::attr_path<"asyncio.to_thread">()(nb::cpp_function(compute));
    } catch (nb::python_error& e) {
        // Another error comes out of the work itself, which has then already ended, so only a
        // cancellation needs the signal.
        if (vk::is_cancellation(e)) stop.attr("set")();
        throw;
    }
    co_return result;
}

// Both bounds are inclusive, and the entries keep the order of the calendar's own list.
nb::object holidays_in_range(nb::handle, nb::handle calendar, nb::handle from, nb::handle to) {
    product::expect_text(from, "_get_holidays_in_range", "from_");
    product::expect_text(to, "_get_holidays_in_range", "to_");
    const nb::object holidays = calendar.attr("holidays")().attr("holidays");
    const nb::object first = midnight(from), last = midnight(to);
    nb::list entries;
    for (nb::handle holiday : holidays) {
        const nb::object day = midnight(holiday);
        if (first <= day && day <= last) entries.append(holiday_entry(day));
    }
    return entries;
}

// The first holiday after today in the list's order (not the nearest: the list is not sorted).
nb::object next_holiday(nb::handle self, nb::handle holidays_list) {
    vk::expect(holidays_list, vk::builtin("tuple"), "_get_next_holiday", "holidays_list");
    const nb::object today = midnight(product::local_now(self.attr("state")));
    for (nb::handle holiday : holidays_list) {
        const nb::object day = midnight(holiday);
        // Strictly later, so a holiday falling today is passed over and `days_until` is at least
        // 1: on 2026-12-24, December 25 gives 1.
        if (day > today) {
            nb::dict entry = holiday_entry(day);
            entry["days_until"] = (day - today).attr("days");
            return entry;
        }
    }
    // Reached when the list is empty or holds no day after today.
    return nb::none();
}

}  // namespace velkor::calendar
