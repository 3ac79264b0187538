// The `calendar` command's parts: the command and its dates (calendar.cpp), trading days and
// holidays (trading.cpp), economic releases (econ.cpp), earnings (earnings.cpp) and IPOs
// (ipo.cpp). Outside packages and settings are read from the module at each call, so tests
// can replace `yf` or `NASDAQ_IPO_URL`; "today" is the host's.
#pragma once

#include <velkor/cmds/kit/kit.hpp>

namespace velkor::calendar {
namespace nb = nanobind;

inline constexpr const char* kDateFormat = "%Y-%m-%d";

// A module global of velkor.cmds.fundamentals.calendar, read now.
inline nb::object global(const char* name) {
    return vk::module_global(name, "velkor.cmds.fundamentals.calendar");
}

// A "%Y-%m-%d" text (padded or not) as a zero-padded one, so that texts compare as dates.
inline nb::object padded_date(nb::handle text) {
    return global("datetime").attr("strptime")(text, kDateFormat).attr("strftime")(kDateFormat);
}

// Module functions.
nb::object clean_float(nb::handle value);
nb::object user_timezone();
nb::object convert_utc_to_local(nb::handle utc_time_str);
nb::object fetch_econ(nb::handle from, nb::handle to, nb::handle impact);

// Methods of IOpCalendar.
vk::Coro trading(nb::object self, nb::object from, nb::object to, nb::object exchange);
nb::object holidays_in_range(nb::handle self, nb::handle calendar, nb::handle from, nb::handle to);
nb::object next_holiday(nb::handle self, nb::handle holidays_list);
vk::Coro econ(nb::object self, nb::object from, nb::object to, nb::object impact);
vk::Coro earnings(nb::object self, nb::object from, nb::object to, nb::object symbol);
vk::Coro earnings_bulk(nb::object self, nb::object from, nb::object to);
vk::Coro earnings_by_symbol(nb::object self, nb::object symbol, nb::object from, nb::object to);
vk::Coro ipo(nb::object self, nb::object from, nb::object to);

}  // namespace velkor::calendar
