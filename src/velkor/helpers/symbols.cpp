// Symbol text <-> contract, as the terminal reads and shows instruments.
//
// contractForName(text): an unqualified ib_async contract for a typed symbol, or None when
// the text names no instrument. Forms: stocks by symbol ("AAPL", "BRK.B"); indexes by name
// ("SPX", "VIX", ...) or "I:NAME"; futures as "/ROOT" (the front month, a ContFuture) or
// "/LOCALSYMBOL" ("/ESH6"); options in OCC form ("SPY260116C00590000", blanks allowed after
// the root; the SPXW root names SPX's weekly class; "-" + a trading class may follow). Case
// and surrounding blanks are ignored. "/" + an option symbol names a futures option
// ("/ES260116P05900000", optionally "-" + its trading class).
//
// lookupKey(contract): the quote key under which the host's quote table files a contract:
// the symbol (stocks, indexes; a local symbol with its blanks as dots), the OCC form for
// options (the SPXW class under SPXW), "/" + local symbol for futures, and
// "BAG " + one "<action letter><ratio>:<conId>" per leg for combinations.
//
// nameForContract(contract): the display name, the quote key (its first word names the
// instrument the way the user types it).
//
// optionClass, underlyingOfClass, filedOptionName: the product's one rule of the classes an
// index's options are filed by (product::option_class: SPX's in SPXW).
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include <velkor/product/contracts.hpp>
#include <vk/numbers.hpp>
#include <vk/vk.hpp>

namespace nb = nanobind;
using namespace nb::literals;
using namespace vk::literals;

namespace {

struct IndexExchange {
    std::string_view name, exchange;
};
constexpr IndexExchange kIndexes[] = {
    {"SPX", "CBOE"}, {"VIX", "CBOE"}, {"XSP", "CBOE"}, {"NDX", "NASDAQ"}, {"RUT", "RUSSELL"}};

struct FutureExchange {
    std::string_view root, exchange;
};
// Used when the futures catalogue does not list a root.
constexpr FutureExchange kFutures[] = {{"ES", "CME"},  {"MES", "CME"},  {"NQ", "CME"},  {"MNQ", "CME"},
                                       {"RTY", "CME"}, {"CL", "NYMEX"}, {"GC", "COMEX"}};

bool is_upper(char c) {
    return c >= 'A' && c <= 'Z';
}
using vk::is_digit;

std::optional<std::string_view> index_exchange(std::string_view name) {
    for (const auto& entry : kIndexes)
        if (entry.name == name) return entry.exchange;
    return std::nullopt;
}

bool known_future_root(std::string_view root) {
    for (const auto& entry : kFutures)
        if (entry.root == root) return true;
    return false;
}

// The exchange of a futures root: the catalogue's, else the small table above, else CME.
nb::object future_exchange(std::string_view root) {
    const nb::str key(root.data(), root.size());
    try {
        nb::object table = vk::import("velkor.morvatch").attr("FUTS_EXCHANGE");
        nb::object entry = table.attr("get")(key);
        if (!entry.is_none()) {
            nb::object exchange = nb::getattr(entry, "exchange", nb::none());
            if (vk::truthy(exchange)) return exchange;
        }
    } catch (const nb::python_error&) {
        // A catalogue that cannot answer leaves the built-in table to answer.
    }
    for (const auto& entry : kFutures)
        if (entry.root == root) return nb::str(entry.exchange.data(), entry.exchange.size());
    return nb::str("CME");
}

std::string upper_trimmed(std::string_view text) {
    size_t begin = 0, end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    std::string out(text.substr(begin, end - begin));
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

struct Occ {
    std::string root, ymd;
    char right;
    std::string strike;
};

// OCC form: 1-6 letters, optional blanks, 6 digits, C or P, 8 digits (the whole text).
std::optional<Occ> parse_occ(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && is_upper(s[i])) ++i;
    if (i == 0 || i > 6) return std::nullopt;
    Occ occ{std::string(s.substr(0, i)), {}, 0, {}};
    size_t j = i;
    while (j < s.size() && std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    if (s.size() - j != 15) return std::nullopt;
    for (size_t k = 0; k < 6; ++k)
        if (!is_digit(s[j + k])) return std::nullopt;
    if (s[j + 6] != 'C' && s[j + 6] != 'P') return std::nullopt;
    for (size_t k = 7; k < 15; ++k)
        if (!is_digit(s[j + k])) return std::nullopt;
    occ.ymd = std::string(s.substr(j, 6));
    occ.right = s[j + 6];
    occ.strike = std::string(s.substr(j + 7, 8));
    return occ;
}

bool allowed_chars(std::string_view s) {
    for (char c : s)
        if (!(is_upper(c) || is_digit(c) || c == '/' || c == ':' || c == '.' || c == '-' || c == ' '))
            return false;
    return true;
}

bool stock_symbol(std::string_view s) {
    if (s.empty() || s.size() > 10 || !is_upper(s[0])) return false;
    for (char c : s.substr(1))
        if (!(is_upper(c) || is_digit(c) || c == '.')) return false;
    return true;
}

// "/ESH6": root letters (1-4), a month code, 1-2 year digits.
std::optional<std::string> future_local_root(std::string_view s) {
    size_t end = s.size();
    size_t digits = 0;
    while (end > 0 && is_digit(s[end - 1])) --end, ++digits;
    if (digits < 1 || digits > 2 || end < 2) return std::nullopt;
    if (std::string_view("FGHJKMNQUVXZ").find(s[end - 1]) == std::string_view::npos) return std::nullopt;
    const std::string_view root = s.substr(0, end - 1);
    if (root.empty() || root.size() > 4) return std::nullopt;
    for (char c : root)
        if (!is_upper(c)) return std::nullopt;
    return std::string(root);
}

nb::object contract_for_name(nb::handle text) {
    vk::expect(text, vk::builtin("str"), "contractForName", "text");
    const std::string sym = upper_trimmed(vk::str(text));
    nb::handle ibAsync = vk::import("ib_async");
    // An option symbol may carry "-" + its trading class ("SPY260116C00590000-SPY").
    const size_t dash = sym.rfind('-');
    const std::string occText = dash == std::string::npos ? sym : sym.substr(0, dash);
    const std::string suffix = dash == std::string::npos ? std::string() : sym.substr(dash + 1);
    if (auto occ = parse_occ(occText); occ && (dash == std::string::npos || !suffix.empty())) {
        const nb::str underlying(product::underlying_of_class(occ->root).c_str());
        const double strike = static_cast<double>(*vk::digits_value(occ->strike)) / 1000.0;
        const std::string& tradingClass = suffix.empty() ? occ->root : suffix;
        return ibAsync.attr("Option")(underlying, nb::str(("20" + occ->ymd).c_str()), strike,
                                      nb::str(std::string(1, occ->right).c_str()), "SMART",
                                      "currency"_a = "USD", "tradingClass"_a = nb::str(tradingClass.c_str()));
    }
    if (sym.empty() || !allowed_chars(sym)) return nb::none();
    // "/ES260116P05900000[-EW3]": a futures option of the root's futures.
    if (sym[0] == '/') {
        if (auto occ = parse_occ(std::string_view(occText).substr(1));
            occ && (dash == std::string::npos || !suffix.empty())) {
            const double strike = static_cast<double>(*vk::digits_value(occ->strike)) / 1000.0;
            return ibAsync.attr("FuturesOption")(
                nb::str(occ->root.c_str()), nb::str(("20" + occ->ymd).c_str()), strike,
                nb::str(std::string(1, occ->right).c_str()), future_exchange(occ->root), "currency"_a = "USD",
                "tradingClass"_a = nb::str(suffix.c_str()));
        }
    }
    if (sym[0] == '/') {
        const std::string_view root = std::string_view(sym).substr(1);
        if (root.empty()) return nb::none();
        if (auto local = future_local_root(root); local && known_future_root(*local)) {
            return ibAsync.attr("Future")(nb::str(local->c_str()), "exchange"_a = future_exchange(*local),
                                          "localSymbol"_a = nb::str(root.data(), root.size()),
                                          "currency"_a = "USD");
        }
        return ibAsync.attr("ContFuture")(nb::str(root.data(), root.size()), future_exchange(root),
                                          "currency"_a = "USD");
    }
    if (sym.starts_with("I:")) {
        const std::string name = sym.substr(2);
        const auto exchange = index_exchange(name).value_or("CBOE");
        return ibAsync.attr("Index")(nb::str(name.c_str()), nb::str(exchange.data(), exchange.size()), "USD");
    }
    if (auto exchange = index_exchange(sym))
        return ibAsync.attr("Index")(nb::str(sym.c_str()), nb::str(exchange->data(), exchange->size()),
                                     "USD");
    if (stock_symbol(sym)) return ibAsync.attr("Stock")(nb::str(sym.c_str()), "SMART", "USD");
    return nb::none();
}

std::string text_of(nb::handle value) {
    return vk::str(value);
}

// printf's "%08lld" of a strike in thousandths, written without printf (a position table keys
// thousands of options).
void append_strike(std::string& key, long long thousandths) {
    if (thousandths < 0) {
        char text[32];
        std::snprintf(text, sizeof text, "%08lld", thousandths);
        key += text;
        return;
    }
    char digits[24];
    const auto written = std::to_chars(digits, digits + sizeof digits, thousandths);
    const auto count = static_cast<std::size_t>(written.ptr - digits);
    if (count < 8) key.append(8 - count, '0');
    key.append(digits, count);
}

nb::str lookup_key(nb::handle contract) {
    const std::string secType = text_of(contract.attr("secType"_id));
    if (secType == "BAG" || nb::isinstance(contract, vk::cached<"ib_async.Bag">())) {
        std::string key = "BAG";
        for (nb::handle leg : contract.attr("comboLegs"_id)) {
            const std::string action = text_of(leg.attr("action"_id));
            key += " " + action.substr(0, 1) + text_of(leg.attr("ratio"_id)) + ":" +
                   text_of(leg.attr("conId"_id));
        }
        return nb::str(key.c_str());
    }
    if (secType == "OPT" || secType == "FOP") {
        const std::string tradingClass = text_of(contract.attr("tradingClass"_id));
        // A class the host files an underlying's options by names them (SPXW); else the symbol.
        std::string key = product::underlying_of_class(tradingClass) != tradingClass
                              ? tradingClass
                              : text_of(contract.attr("symbol"_id));
        const std::string expiry = text_of(contract.attr("lastTradeDateOrContractMonth"_id));
        if (expiry.size() > 2) key.append(expiry, 2, 6);
        const std::string right = text_of(contract.attr("right"_id));
        if (!right.empty()) key += static_cast<char>(std::toupper(static_cast<unsigned char>(right[0])));
        // round() of the interpreter: halves to even, as nearbyint does by default.
        const double thousandths = std::nearbyint(nb::cast<double>(contract.attr("strike"_id)) * 1000.0);
        append_strike(key, static_cast<long long>(thousandths));
        return nb::str(key.data(), key.size());
    }
    const std::string local = text_of(contract.attr("localSymbol"_id));
    if (secType == "FUT" || secType == "CONTFUT")
        return nb::str(("/" + (local.empty() ? text_of(contract.attr("symbol"_id)) : local)).c_str());
    if (local.empty()) return nb::str(contract.attr("symbol"_id));
    std::string dotted = local;
    for (char& c : dotted)
        if (c == ' ') c = '.';
    return nb::str(dotted.c_str());
}

}  // namespace

VK_MODULE_PART(symbols, m) {
    m.def("contractForName", &contract_for_name, "text"_a.none(),
          "An unqualified contract for a symbol text (stock, index, \"/ROOT\" future, OCC option), "
          "or None when the text names no instrument.");
    m.def("lookupKey", &lookup_key, "contract"_a,
          "The quote key under which the quote table files a contract.");
    m.def("nameForContract", &lookup_key, "contract"_a,
          "The display name of a contract; its first word names the instrument as it is typed.");
    // Text with a lone surrogate (a byte that was no UTF-8) passes through as it came.
    m.def(
        "optionClass",
        [](nb::str underlying) { return vk::pystr(product::option_class(vk::str(underlying))); },
        "underlying"_a,
        "The class the host files an underlying's options by (SPX -> SPXW); any other symbol as "
        "it is.");
    m.def(
        "underlyingOfClass",
        [](nb::str optionClass) { return vk::pystr(product::underlying_of_class(vk::str(optionClass))); },
        "optionClass"_a, "The underlying an option class belongs to (SPXW -> SPX); any other text as it is.");
    m.def(
        "filedOptionName", [](nb::str name) { return vk::pystr(product::filed_option_name(vk::str(name))); },
        "name"_a,
        "An option name in OCC form under the class the host files it by (SPX261221C05450000 -> "
        "SPXW261221C05450000); any other text as it is.");
}
