// Econ mode: the economic releases of the span from the forexfactory package's cache, one
// impact level after the other, with each release's time in UTC and in the user's zone.
#include "calendar.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace velkor::calendar {
namespace {

// The year and month of a typed date, as the package names its months.
nb::object month_of(nb::handle date_text) {
    return global("datetime").attr("strptime")(date_text, kDateFormat).attr("strftime")("%Y-%m");
}

nb::object utc_bound(nb::handle date_text, const char* clock) {
    const nb::object day = padded_date(date_text);
    return global("pd").attr("Timestamp")(day + nb::str(clock)).attr("tz_localize")("UTC");
}

nb::object present_or_none(nb::handle value) {
    return vk::truthy(global("pd").attr("notna")(value)) ? nb::borrow(value) : nb::none();
}

// "2026-06-01 12:30:00+00:00" -> "2026-06-01 12:30:00": "T" to blank, then cut at "+" and "Z".
nb::object cleaned_time(nb::handle time_text) {
    nb::object text = time_text.attr("replace")("T", " ");
    text = text.attr("split")("+")[0];
    return text.attr("split")("Z")[0];
}

nb::object both(nb::handle a, nb::handle b) {
    return a & b;
}

nb::dict release_entry(nb::handle row) {
    const nb::object time_text = vk::builtin("str")(row["datetime_utc"]);
    nb::dict entry;
    entry["event"] = row["title"];
    entry["time"] = time_text;
    entry["timeLocal"] = global("_convert_utc_to_local")(cleaned_time(time_text) + nb::str("Z"));
    entry["currency"] = row["currency"];
    entry["impact"] = row["impact"];
    entry["forecast"] = present_or_none(row["forecast"]);
    entry["actual"] = present_or_none(row["actual"]);
    entry["previous"] = present_or_none(row["previous"]);
    return entry;
}

}  // namespace

nb::object convert_utc_to_local(nb::handle utc_time_str) {
    product::expect_text(utc_time_str, "_convert_utc_to_local", "utc_time_str");
    try {
        const nb::object zone = global("ZoneInfo")(global("_get_user_timezone")());
        const nb::object bare = utc_time_str.attr("rstrip")("Z");
        const nb::object moment = global("datetime").attr("strptime")(bare, "%Y-%m-%d %H:%M:%S");
        const nb::object utc =
            moment.attr("replace")("tzinfo"_a = vk::import("datetime").attr("timezone").attr("utc"));
        return utc.attr("astimezone")(zone).attr("strftime")("%Y-%m-%dT%H:%M:%S%z");
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return nb::borrow(utc_time_str);
    }
}

nb::object fetch_econ(nb::handle from, nb::handle to, nb::handle impact) {
    product::expect_text(from, "_fetch_econ_forexfactory", "from_");
    product::expect_text(to, "_fetch_econ_forexfactory", "to_");
    product::expect_text(impact, "_fetch_econ_forexfactory", "impact", vk::allow_none);
    // Imported at each request: the package is optional, and its absence fails this mode only.
    const nb::object package = vk::import("importlib").attr("import_module")("forexfactory");
    const nb::object start = month_of(from), end = month_of(to);

    nb::list levels;
    if (!impact.is_none() && vk::truthy(impact)) {
        levels.append(impact);
    } else {
        for (const char* level : {"high", "medium", "low"}) levels.append(level);
    }
    nb::list frames;
    for (nb::handle level : levels) {
        nb::list one;
        one.append(level);
        try {
            frames.append(package.attr("read")("impacts"_a = one, "start"_a = start, "end"_a = end,
                                               "auto_fetch"_a = false));
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            // A level without data is skipped; its cause is said, so that an empty calendar
            // does not pass for a quiet week.
            vk::log::warning("[calendar] economic releases of {} impact unavailable: {}", level, e.value());
        }
    }
    nb::list entries;
    if (nb::len(frames) == 0) return entries;
    const nb::object frame =
        nb::len(frames) == 1 ? nb::object(frames[0]) : global("pd").attr("concat")(frames);

    const nb::object times = frame["datetime_utc"];
    const nb::object inside = both(product::compare(times, utc_bound(from, " 00:00:00"), vk::op::ge),
                                   product::compare(times, utc_bound(to, " 23:59:59"), vk::op::le));
    for (nb::handle pair : frame[inside].attr("iterrows")()) entries.append(release_entry(pair[nb::int_(1)]));
    return entries;
}

vk::Coro econ(nb::object, nb::object from, nb::object to, nb::object impact) {
    product::expect_text(from, "_econ", "from_");
    product::expect_text(to, "_econ", "to_");
    product::expect_text(impact, "_econ", "impact", vk::allow_none);
    const nb::object entries = global("_fetch_econ_forexfactory")(from, to, impact);
    nb::dict result =
        product::answer({{"mode", "econ"}, {"from", from}, {"to", to}, {"economicCalendar", entries}});
    if (!impact.is_none() && vk::truthy(impact)) result["impactFilter"] = impact;
    co_return result;
}

}  // namespace velkor::calendar
