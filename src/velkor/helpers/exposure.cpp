// Pieces the option-exposure commands (delta, gamma, max pain) share: reading the expiration
// argument, the underlying's spot price from the quote table, the open-interest fold, option
// quote keys, a model Greek from a quote entry, and the "largest first" row order.
#include <Python.h>

#include <cmath>
#include <optional>
#include <string>
#include <string_view>

#include <vk/numbers.hpp>
#include <vk/vk.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

std::string two_digits(std::string part) {
    while (part.size() < 2) part.insert(part.begin(), '0');
    return part;
}

long current_year() {
    return nb::cast<long>(vk::attr_path<"whenever.ZonedDateTime.now">()("US/Eastern").attr("year"));
}

std::string yy(long year) {
    return two_digits(std::to_string(((year % 100) + 100) % 100));
}

// A full date YYYY-M[M]-D[D]: its six-digit form, or "" when the text is no such date.
std::string full_date_key(const std::string& text) {
    const size_t first = text.find('-');
    const size_t second = first == std::string::npos ? first : text.find('-', first + 1);
    if (first != 4 || second == std::string::npos || text.find('-', second + 1) != std::string::npos)
        return "";
    const std::string year = text.substr(0, 4), month = text.substr(5, second - 5),
                      day = text.substr(second + 1);
    if (!vk::all_digits(year) || !vk::all_digits(month) || !vk::all_digits(day) || month.size() > 2 ||
        day.size() > 2)
        return "";
    return year.substr(2) + two_digits(month) + two_digits(day);
}

// (key expiration, Tradier expiration) of an expiration argument: an option symbol in OCC
// form gives its date digits; YYYY-MM-DD its six digits; MM-DD the day of `year` (default:
// the current year, US/Eastern); any other text stays as typed. Six digits YYMMDD become
// YYYY-MM-DD for Tradier.
nb::tuple option_expirations(nb::str text, nb::object year) {
    const nb::object py = text;
    const Py_ssize_t length = static_cast<Py_ssize_t>(nb::len(py));
    nb::object key = py;
    const std::optional<std::string_view> utf8 = vk::utf8_of(py);
    if (!utf8) return nb::make_tuple(py, py);  // no UTF-8 form (a lone surrogate): no date form can match
    const std::string raw(*utf8);
    if (length > 10 && vk::truthy(py[0].attr("isalpha")())) {
        key = py[nb::slice(nb::int_(std::max<Py_ssize_t>(0, length - 15)), nb::int_(length - 9), nb::none())];
    } else if (const std::string full = full_date_key(raw); !full.empty()) {
        key = vk::pystr(full);
    } else if (const size_t dash = raw.find('-');
               dash != std::string::npos && raw.find('-', dash + 1) == std::string::npos) {
        const long long y =
            year.is_none() ? current_year() : vk::expect_whole(year, "optionExpirations", "year", 1, 9999);
        key = vk::pystr(yy(y) + two_digits(raw.substr(0, dash)) + two_digits(raw.substr(dash + 1)));
    }
    const std::optional<std::string_view> key_utf8 = vk::utf8_of(key);
    if (!key_utf8) return nb::make_tuple(key, key);
    const std::string k(*key_utf8);
    nb::object tradier = key;
    if (k.size() == 6 && vk::all_digits(k)) {
        tradier = vk::pystr("20" + k.substr(0, 2) + "-" + k.substr(2, 2) + "-" + k.substr(4, 2));
    }
    return nb::make_tuple(key, tradier);
}

bool usable_number(nb::handle value) {
    if (value.is_none() || nb::isinstance<nb::bool_>(value)) return false;
    if (!nb::isinstance<nb::int_>(value) && !nb::isinstance<nb::float_>(value)) return false;
    const double v = nb::cast<double>(value);
    return !std::isnan(v);
}

nb::object quote_ticker(nb::handle state, nb::handle key) {
    const nb::object entry = state.attr("quoteState").attr("get")(key, nb::none());
    if (entry.is_none()) return nb::none();
    return vk::builtin("getattr")(entry, "ticker", nb::none());
}

// The underlying's price: the first of last, bid and ask that is a number other than zero
// (a NaN is "not arrived" and skipped); 0 when none is, 0.0 without a quote entry or ticker.
nb::object spot_price(nb::handle state, nb::handle symbol) {
    const nb::object ticker = quote_ticker(state, symbol);
    if (ticker.is_none()) return nb::float_(0.0);
    for (const char* field : {"last", "bid", "ask"}) {
        const nb::object value = vk::builtin("getattr")(ticker, field, nb::none());
        if (usable_number(value) && nb::cast<double>(value) != 0.0) return value;
    }
    return nb::int_(0);
}

// One model Greek of the option quoted under `key`, as a float; None when the entry, its
// ticker or model Greeks are missing, or the value is None or NaN.
nb::object model_greek(nb::handle state, nb::handle key, const char* greek) {
    const nb::object ticker = quote_ticker(state, key);
    if (ticker.is_none()) return nb::none();
    const nb::object greeks = vk::builtin("getattr")(ticker, "modelGreeks", nb::none());
    if (greeks.is_none()) return nb::none();
    const nb::object value = vk::builtin("getattr")(greeks, greek, nb::none());
    if (!usable_number(value)) return nb::none();
    return nb::float_(nb::cast<double>(value));
}

// A count that has not arrived: None, or a float NaN.
bool not_arrived(nb::handle count) {
    return count.is_none() || (nb::isinstance<nb::float_>(count) && std::isnan(vk::float_value(count)));
}

// (call totals, put totals, strikes ascending, missing) of an open-interest map (strike, side)
// -> count; a side other than "call" counts as a put. A count that has not arrived is left out
// of the totals and listed in `missing` as (strike, side); its strike still counts.
nb::tuple fold_open_interest(nb::handle oi) {
    nb::dict calls, puts, seen;
    nb::list missing;
    for (auto [key, count] : nb::borrow<nb::dict>(oi)) {
        const nb::object strike = key[0];
        seen[strike] = nb::none();
        if (not_arrived(count)) {
            missing.append(nb::make_tuple(strike, key[1]));
            continue;
        }
        const nb::dict& side = key[1].equal(nb::str("call")) ? calls : puts;
        side[strike] = side.attr("get")(strike, nb::int_(0)) + count;
    }
    return nb::make_tuple(calls, puts, vk::builtin("sorted")(seen), missing);
}

nb::str option_key(nb::handle symbol, nb::handle expiration, nb::handle right, nb::handle strike) {
    const nb::object thousandths = vk::builtin("int")(strike * nb::int_(1000));
    return nb::str("{}{}{}{:08d}").format(symbol, expiration, right, thousandths);
}

// The rows by the magnitude of `key`, largest first (rows of equal magnitude keep their
// order), at most `limit` of them.
nb::list largest_first(nb::handle rows, nb::str key, Py_ssize_t limit) {
    const nb::object by = nb::cpp_function([key](nb::handle row) { return vk::builtin("abs")(row[key]); });
    const nb::object sorted = vk::builtin("sorted")(rows, "key"_a = by, "reverse"_a = true);
    return nb::borrow<nb::list>(sorted[nb::slice(nb::none(), nb::int_(limit), nb::none())]);
}

}  // namespace

VK_MODULE_PART(exposure, m) {
    m.def("optionExpirations", &option_expirations, "text"_a, "year"_a.none() = nb::none(),
          "(key expiration, Tradier expiration) of an expiration argument: OCC symbol, YYYY-MM-DD, YYMMDD or "
          "MM-DD (in `year`, by default the current year in US/Eastern); other text unchanged.");
    m.def("spotPrice", &spot_price, "state"_a, "symbol"_a,
          "The quoted price of `symbol`: last, else bid, else ask (NaN and zero skipped); 0 without a price, "
          "0.0 without a quote.");
    m.def(
        "modelGreek",
        [](nb::handle state, nb::handle key, const std::string& greek) {
            return model_greek(state, key, greek.c_str());
        },
        "state"_a, "key"_a, "greek"_a,
        "A model Greek of the option quoted under `key`, or None when not known.");
    m.def("foldOpenInterest", &fold_open_interest, "oi"_a,
          "(call totals by strike, put totals by strike, strikes ascending, (strike, side) pairs whose "
          "count has not arrived) of an open-interest map; a count not arrived (None, NaN) is left out.");
    m.def("optionKey", &option_key, "symbol"_a, "expiration"_a, "right"_a, "strike"_a,
          "The OCC quote key: symbol, YYMMDD, C or P, strike x 1000 in eight digits.");
    m.def("largestFirst", &largest_first, "rows"_a, "key"_a, "limit"_a = 20,
          "The rows by |row[key]|, largest first, ties in their order; at most `limit`.");
}
