// The developer functions that rebuild the catalogue's rows from published web pages: the
// broker's futures product listing and the exchange's contract-terms page. A developer runs one by
// hand and stores its result as table rows; nothing in the system calls them. Each reads its
// site's base address from the module attribute at call time, and lets the first failure
// (fetch, missing heading, unreadable tick) reach the caller unchanged.
#include <Python.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <vk/vk.hpp>

#include "catalogue.hpp"

namespace morvatch {
namespace {

using namespace nb::literals;

constexpr double kFetchTimeoutSeconds = 30.0;

constexpr std::array<std::string_view, 12> kListedExchanges = {
    "CBOT",   "CFE",   "CME",   "COMEX",     "ENDEX",     "EUREX",
    "GLOBEX", "ICEUS", "NYBOT", "QBALGOIUS", "NYSELIFFE", "NYMEX",
};

constexpr int kVixWeeks = 52;

bool is_text(nb::handle value, std::string_view expected) {
    return nb::isinstance<nb::str>(value) && vk::utf8_of(value) == expected;
}

// The address held by the module attribute `attr`, read at each call; a clear error when unset.
std::string configured_address(const char* attr, const char* setting, const char* what) {
    nb::object address = vk::module_global(attr);
    if (address.is_none() || !vk::truthy(address)) {
        vk::raise(PyExc_ValueError,
                  "{} is not set: give velkor.morvatch.{} (or the setting {}) the {} address", attr, attr,
                  setting, what);
    }
    return vk::str(address);
}

// The site's base address, without a trailing slash, from the module attribute `attr`.
std::string site_address(const char* attr, const char* setting) {
    std::string address = configured_address(attr, setting, "site's");
    while (!address.empty() && address.back() == '/') address.pop_back();
    return address;
}

// Every HTML table of the page, cells as text (the columns named in `text_columns`, and the
// first column) so that values reach the records as the page writes them.
nb::object fetch_tables(const std::string& url, nb::handle params,
                        std::initializer_list<const char*> text_columns) {
    nb::object response =
        vk::attr_path<"requests.get">()(url, "params"_a = params, "timeout"_a = kFetchTimeoutSeconds);
    response.attr("raise_for_status")();
    // Without a charset in its headers a text page would be read as Latin-1: let the content decide.
    nb::object content_type = response.attr("headers").attr("get")("content-type", "");
    if (!vk::contains(content_type.attr("lower")(), nb::str("charset"))) {
        response.attr("encoding") = response.attr("apparent_encoding");
    }
    nb::dict converters;
    nb::handle str_type = vk::builtin_type<nb::str>();
    converters[nb::int_(0)] = str_type;
    for (const char* column : text_columns) converters[column] = str_type;
    nb::object page = vk::import("io").attr("StringIO")(response.attr("text"));
    return vk::attr_path<"pandas.read_html">()(page, "flavor"_a = "lxml", "converters"_a = converters,
                                               "keep_default_na"_a = false, "thousands"_a = nb::none());
}

nb::list column(nb::handle table, const char* heading) {
    return nb::list(table[heading].attr("tolist")());
}

// The first column, whatever its heading.
nb::list first_column(nb::handle table) {
    const nb::slice every_row{nb::none(), nb::none(), nb::none()};
    return nb::list(table.attr("iloc")[nb::make_tuple(every_row, 0)].attr("tolist")());
}

bool is_empty(nb::handle table) {
    return vk::truthy(table.attr("empty"));
}

// ---- generateFuturesMapping ------------------------------------------------------------------

bool is_listed_exchange(nb::handle exchange) {
    if (!nb::isinstance<nb::str>(exchange)) return false;
    const std::optional<std::string_view> code = vk::utf8_of(exchange);
    return code && std::ranges::find(kListedExchanges, *code) != kListedExchanges.end();
}

// The 52 weekly VIX classes of a "VX" row; each replaces an earlier entry of its key in place.
void store_vix_weeks(nb::dict& result, nb::handle future_symbol, nb::handle exchange, nb::handle name,
                     nb::handle currency) {
    for (int week = 1; week <= kVixWeeks; ++week) {
        char key[8];
        std::snprintf(key, sizeof key, "VX%02d", week);
        nb::str trading_class(key);
        nb::object weekly = future_symbol("VIX", exchange, vk::format("{} EXPIRATION WEEK {}", name, week),
                                          trading_class, currency, false);
        result[trading_class] = weekly;
    }
}

nb::dict generate_futures_mapping(nb::handle future_symbol) {
    const std::string url = site_address("BROKER_SITE", "VELKOR_BROKER_SITE_URL") + "/en/index.php";
    nb::dict params;
    params["f"] = "26662";
    nb::object tables = fetch_tables(
        url, params, {"Underlying", "Product description", "Trading Class", "Currency", "Has Options"});

    nb::dict result;
    for (nb::handle table : tables) {
        if (is_empty(table)) continue;
        // Every cell is read before the exchange filter: a table without the headings fails.
        nb::list exchanges = first_column(table);
        nb::list symbols = column(table, "Underlying");
        nb::list names = column(table, "Product description");
        nb::list classes = column(table, "Trading Class");
        nb::list currencies = column(table, "Currency");
        nb::list options = column(table, "Has Options");
        for (std::size_t row = 0; row < exchanges.size(); ++row) {
            nb::handle exchange = exchanges[row];
            if (!is_listed_exchange(exchange)) continue;
            nb::handle symbol = symbols[row];
            nb::handle trading_class = classes[row];
            if (!vk::contains(result, symbol)) {
                const bool has_options = !is_text(options[row], "No");
                result[symbol] =
                    future_symbol(symbol, exchange, names[row], trading_class, currencies[row], has_options);
            }
            if (is_text(trading_class, "VX")) {
                store_vix_weeks(result, future_symbol, exchange, names[row], currencies[row]);
            }
        }
    }
    return result;
}

constexpr const char* kGenerateDoc =
    "Generate the mapping from futures symbol to exchange and product name from the broker's\n"
    "margin tables (at least for the common exchanges).\n"
    "\n"
    "These values change rarely, so a manual run of this function is stored as the module's\n"
    "table FUTS_EXCHANGE.";

// ---- buildTickDetail -------------------------------------------------------------------------

nb::handle decimal_type() {
    static nb::handle type = nb::object(vk::import("decimal").attr("Decimal")).release();
    return type;
}

// The first word of a "Tick" cell as an exact decimal, its decimals count, and the last word.
struct Tick {
    nb::object value;
    nb::object decimals;
    nb::object valuePerTick;
};

Tick read_tick(nb::handle cell, nb::handle symbol) {
    nb::list words;
    if (nb::isinstance<nb::str>(cell)) words = nb::list(cell.attr("split")());
    if (words.size() == 0) vk::raise(PyExc_ValueError, "The Tick cell of {} holds no text", symbol);
    nb::object tick = decimal_type()(words[0]);
    if (!vk::truthy(tick.attr("is_finite")())) {
        vk::raise(PyExc_ValueError, "The Tick cell of {} starts with {}, not a decimal number", symbol,
                  words[0]);
    }
    nb::object exponent = tick.attr("as_tuple")().attr("exponent");
    nb::object decimals = -exponent;
    return {tick, decimals, words[words.size() - 1]};
}

nb::dict build_tick_detail(nb::handle future_detail) {
    // The exchange education site's contract-terms page, whole: its address is configured as it is.
    const std::string url = configured_address("CONTRACT_TERMS_PAGE", "VELKOR_CONTRACT_TERMS_URL", "page's");
    nb::object tables =
        fetch_tables(url, nb::none(), {"Tick", "Symbol", "Name", "Months", "Exchange", "Size"});

    nb::dict result;
    bool first = true;
    for (nb::handle table : tables) {
        // The page's first table is its overview; the contract terms start at the second.
        if (std::exchange(first, false) || is_empty(table)) continue;
        nb::list ticks = column(table, "Tick");
        nb::list symbols = column(table, "Symbol");
        nb::list names = column(table, "Name");
        nb::list months = column(table, "Months");
        nb::list exchanges = column(table, "Exchange");
        nb::list sizes = column(table, "Size");
        for (std::size_t row = 0; row < ticks.size(); ++row) {
            const Tick tick = read_tick(ticks[row], symbols[row]);
            result[symbols[row]] =
                future_detail("symbol"_a = symbols[row], "exchange"_a = exchanges[row], "name"_a = names[row],
                              "size"_a = sizes[row], "months"_a = months[row], "tick"_a = tick.value,
                              "decimals"_a = tick.decimals, "valuePerTick"_a = tick.valuePerTick);
        }
    }
    return result;
}

}  // namespace

void define_generateFuturesMapping(nb::module_& m, nb::handle future_symbol) {
    nb::object record = nb::borrow(future_symbol);
    m.def("generateFuturesMapping", [record]() { return generate_futures_mapping(record); }, kGenerateDoc);
}

void define_buildTickDetail(nb::module_& m, nb::handle future_detail) {
    nb::object record = nb::borrow(future_detail);
    m.def("buildTickDetail", [record]() { return build_tick_detail(record); });
}

}  // namespace morvatch
