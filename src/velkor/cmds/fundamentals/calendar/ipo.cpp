// IPO mode: one request per calendar month of the span to the IPO calendar service
// (`NASDAQ_IPO_URL`, read at each call), oldest month first, each with its own client; the
// rows of every month are kept when their date lies in the span, sorted by date. When every
// month failed the answer is that failure, not an empty calendar.
#include <string>

#include "calendar.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace velkor::calendar {
namespace {

constexpr const char* kSections[] = {"priced", "filed", "upcoming"};
constexpr const char* kIpoService = "IPO calendar service";

// The map under `key`, or an empty map when it is absent, null or empty.
nb::object map_or_empty(nb::handle holder, const char* key) {
    const nb::object value = holder.attr("get")(key);
    return vk::truthy(value) ? value : nb::object(nb::dict());
}

nb::object dashed_to_none(nb::handle row, const char* key) {
    const nb::object value = row.attr("get")(key, "");
    return value.equal(nb::str("-")) ? nb::none() : value;
}

// "06/05/2026" -> "2026-06-05"; none for an absent, empty, "-" or unreadable date.
nb::object row_date(nb::handle row, const char* section) {
    const nb::object raw =
        row.attr("get")(std::string_view(section) == "priced" ? "pricedDate" : "filedDate", "");
    if (raw.is_none() || !vk::truthy(raw) || raw.equal(nb::str("-"))) return nb::none();
    try {
        return global("datetime").attr("strptime")(raw, "%m/%d/%Y").attr("strftime")(kDateFormat);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return nb::none();
    }
}

void collect_row(nb::handle row, const char* section, nb::list& ipos) {
    const nb::object date = row_date(row, section);
    const nb::object symbol = row.attr("get")("proposedTickerSymbol");
    if (symbol.is_none() || !vk::truthy(symbol) || date.is_none()) return;
    const nb::object exchange = row.attr("get")("proposedExchange");
    const nb::object status = row.attr("get")("dealStatus");
    ipos.append(product::answer({{"symbol", symbol},
                                 {"name", row.attr("get")("companyName")},
                                 {"date", date},
                                 {"price", dashed_to_none(row, "proposedSharePrice")},
                                 {"numberOfShares", dashed_to_none(row, "sharesOffered")},
                                 {"exchange", vk::truthy(exchange) ? exchange : nb::none()},
                                 {"status", status.is_none() && !vk::contains(row, nb::str("dealStatus"))
                                                ? nb::object(nb::str(section))
                                                : nb::object(status.attr("lower")())}}));
}

void collect_month(nb::handle body, nb::list& ipos) {
    const nb::object data = map_or_empty(body, "data");
    for (const char* section : kSections) {
        const nb::object rows = map_or_empty(data, section).attr("get")("rows");
        if (!vk::truthy(rows)) continue;
        for (nb::handle row : rows) collect_row(row, section, ipos);
    }
}

// The first day of the month after `cursor`: day 28, four days on, back to day 1.
nb::object next_month(nb::handle cursor) {
    const nb::object later = cursor.attr("replace")("day"_a = 28) + global("timedelta")("days"_a = 4);
    return later.attr("replace")("day"_a = 1);
}

vk::Coro fetch_month(nb::object month_key) {
    nb::dict params, headers;
    params["date"] = month_key;
    headers["User-Agent"] = "Mozilla/5.0";
    const nb::object client = global("httpx").attr("AsyncClient")();
    co_await client.attr("__aenter__")();
    nb::object response;
    std::optional<nb::python_error> failure;
    try {
        response = co_await client.attr("get")(global("NASDAQ_IPO_URL"), "params"_a = params,
                                               "headers"_a = headers, "timeout"_a = 15.0);
    } catch (nb::python_error& e) {
        product::service::drop_frames(e.value());
        failure.emplace(std::move(e));
    }
    // The client is closed on every way out, a cancellation included.
    co_await client.attr("aclose")();
    if (failure) {
        failure->restore();
        throw nb::python_error();
    }
    co_return response;
}

}  // namespace

vk::Coro ipo(nb::object, nb::object from, nb::object to) {
    product::expect_text(from, "_ipo", "from_");
    product::expect_text(to, "_ipo", "to_");
    const nb::object strptime = global("datetime").attr("strptime");
    const nb::object first_day = strptime(from, kDateFormat), last_day = strptime(to, kDateFormat);
    const nb::object timeout_error = global("httpx").attr("TimeoutException");

    nb::list ipos;
    int months = 0, failed = 0;
    std::string first_failure;  // what went wrong with the first month that failed
    const auto month_failed = [&](std::string why) {
        if (failed++ == 0) first_failure = std::move(why);
    };
    for (nb::object cursor = first_day.attr("replace")("day"_a = 1); cursor <= last_day;
         cursor = next_month(cursor)) {
        ++months;
        const nb::object month_key = cursor.attr("strftime")("%Y-%m");
        nb::object response;
        std::optional<nb::python_error> failure;
        try {
            response = co_await fetch_month(month_key);
            const nb::object status = response.attr("status_code");
            if (!status.equal(nb::int_(200))) {
                vk::log::warning("[calendar] NASDAQ IPO {} HTTP {}", month_key, status);
                month_failed(vk::format("{} answered HTTP {}", kIpoService, status));
                continue;
            }
            collect_month(response.attr("json")(), ipos);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;  // a cancellation ends the call
            failure.emplace(std::move(e));
        }
        if (!failure) continue;
        if (failure->matches(timeout_error)) {
            vk::log::warning("[calendar] NASDAQ IPO timeout for {}", month_key);
        } else {
            vk::log::warning("[calendar] NASDAQ IPO error {}: {}", month_key, failure->value());
        }
        month_failed(product::service::describe(kIpoService, failure->value()));
    }
    // Every month failed: an empty calendar would tell a failure as a month without offerings.
    // Some months failing stay what they are, warnings beside the months that answered.
    if (months > 0 && failed == months && nb::len(ipos) == 0) co_return product::error_answer(first_failure);

    // Dates compare as dates: a typed start of 2026-6-1 still admits 2026-06-15.
    const nb::object low = padded_date(from), high = padded_date(to);
    nb::list kept;
    for (nb::handle entry : ipos) {
        const nb::object date = entry["date"];
        if (low <= date && date <= high) kept.append(entry);
    }
    const nb::object by_date = vk::import("operator").attr("itemgetter")("date");
    co_return product::answer({{"mode", "ipo"},
                               {"from", from},
                               {"to", to},
                               {"ipoCalendar", vk::builtin("sorted")(kept, "key"_a = by_date)}});
}

}  // namespace velkor::calendar
