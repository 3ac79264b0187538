// velkor.morvatch: the futures exchange catalogue. FUTS_EXCHANGE answers, for a futures symbol
// or a trading class, the product's exchange, name, class, currency and options flag;
// FUTS_TICK_DETAIL answers a symbol's contract size, months, exact tick, decimals and value per
// tick. Both are built once here from the stored rows; nothing is read from files or the network.
#include <Python.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

#include <vk/vk.hpp>

#include "catalogue.hpp"

namespace nb = nanobind;

namespace morvatch {

namespace {

constexpr const char* kEventContracts = "ECBTC ECCL ECNG ECES ECNQ ECRTY ECYM EC6E ECGC ECSI ECHG";

// The broker's public site, whose product listing generateFuturesMapping reads.
constexpr const char* kBrokerSite = "https://www.interactivebrokers.com";

nb::str text(std::string_view value) {
    return nb::str(value.data(), value.size());
}

// One text object for each distinct value of a column that repeats a few values (exchanges,
// currencies, months), as a Python module's constants would share them.
class SharedTexts {
  public:
    nb::str operator()(std::string_view value) {
        for (const auto& [seen, object] : texts_) {
            if (seen == value) return object;
        }
        return texts_.emplace_back(value, text(value)).second;
    }

  private:
    std::vector<std::pair<std::string_view, nb::str>> texts_;
};

nb::handle type_of(const char* module, const char* name) {
    return vk::import(module).attr(name);
}

// Makes records of a dataclass as its __init__ does (object.__new__, then each field assigned in
// order, which is all that __init__ does here) without running that Python function once per row.
class RecordMaker {
  public:
    explicit RecordMaker(nb::handle cls) : cls_(nb::borrow(cls)) {
        for (nb::handle field : vk::import("dataclasses").attr("fields")(cls)) {
            names_.push_back(nb::borrow<nb::str>(field.attr("name")));
        }
    }

    template <typename... Values>
    nb::object operator()(Values&&... values) const {
        const std::array<nb::object, sizeof...(Values)> given{nb::cast(std::forward<Values>(values))...};
        if (given.size() != names_.size())
            vk::raise(PyExc_TypeError, "{} takes {} fields", cls_, names_.size());
        nb::object record = vk::new_instance(cls_);
        for (std::size_t i = 0; i < given.size(); ++i) nb::setattr(record, names_[i], given[i]);
        return record;
    }

  private:
    nb::object cls_;
    std::vector<nb::str> names_;
};

// ---- the product table -----------------------------------------------------------------------

// The text @dataclass would derive from the signature, given at once (deriving it costs a fifth
// of the module's load).
constexpr const char* kFutureSymbolDoc =
    "FutureSymbol(symbol: str, exchange: str, name: str, tradingClass: str, currency: str, hasOptions: bool)";

nb::object define_future_symbol(nb::module_& m) {
    nb::handle str_type = vk::builtin("str");
    return vk::Record(m, "FutureSymbol")
        .doc(kFutureSymbolDoc)
        .field("symbol", vk::FieldOpts{.annotation = str_type})
        .field("exchange", vk::FieldOpts{.annotation = str_type})
        .field("name", vk::FieldOpts{.annotation = str_type})
        .field("tradingClass", vk::FieldOpts{.annotation = str_type})
        .field("currency", vk::FieldOpts{.annotation = str_type})
        .field("hasOptions", vk::FieldOpts{.annotation = vk::builtin("bool")})
        .build();
}

nb::dict literal_products(nb::handle cls) {
    const RecordMaker future_symbol(cls);
    SharedTexts shared;
    nb::dict table;
    for (const ProductRow& row : product_rows()) {
        const nb::str key = text(row.key);
        const auto same_or_new = [&](std::string_view value) { return value == row.key ? key : text(value); };
        table[key] = future_symbol(same_or_new(row.symbol), shared(row.exchange), text(row.name),
                                   same_or_new(row.tradingClass), shared(row.currency), row.hasOptions);
    }
    return table;
}

// The CME event contracts: symbol, name and class are all the symbol itself.
nb::dict event_contracts(nb::handle future_symbol) {
    nb::dict table;
    for (nb::handle symbol : nb::str(kEventContracts).attr("split")()) {
        table[symbol] = future_symbol(symbol, "CME", symbol, symbol, "USD", false);
    }
    return table;
}

// Each record whose trading class differs from its key, under its class. A class that is
// already a key would hide a product behind an alias, so that clash always fails.
nb::dict add_trading_class_to_top_level() {
    nb::object table = vk::module_global("FUTS_EXCHANGE");
    nb::dict aliases;
    for (nb::handle entry : table.attr("items")()) {
        nb::object key = entry[0];
        nb::object record = entry[1];
        nb::object trading_class = record.attr("tradingClass");
        if (!trading_class.equal(key)) aliases[trading_class] = record;
    }
    nb::list clashes;
    for (nb::handle trading_class : aliases.keys()) {
        if (vk::contains(table, trading_class)) clashes.append(trading_class);
    }
    if (clashes.size() != 0) {
        vk::raise(PyExc_AssertionError, "Trading Class and Futures Symbols have conflicting names: {}",
                  nb::str(", ").attr("join")(clashes));
    }
    return aliases;
}

// ---- the tick-detail table -------------------------------------------------------------------

constexpr const char* kFutureDetailDoc =
    "FutureDetail(symbol: str, exchange: str, name: str, size: str, months: str, tick: decimal.Decimal, "
    "decimals: int, valuePerTick: str)";

nb::object define_future_detail(nb::module_& m) {
    nb::handle str_type = vk::builtin("str");
    return vk::Record(m, "FutureDetail")
        .doc(kFutureDetailDoc)
        .field("symbol", vk::FieldOpts{.annotation = str_type})
        .field("exchange", vk::FieldOpts{.annotation = str_type})
        .field("name", vk::FieldOpts{.annotation = str_type})
        .field("size", vk::FieldOpts{.annotation = str_type})
        .field("months", vk::FieldOpts{.annotation = str_type})
        .field("tick", vk::FieldOpts{.annotation = type_of("decimal", "Decimal")})
        .field("decimals", vk::FieldOpts{.annotation = vk::builtin("int")})
        .field("valuePerTick", vk::FieldOpts{.annotation = str_type})
        .build();
}

nb::dict tick_detail(nb::handle cls) {
    const RecordMaker future_detail(cls);
    SharedTexts shared;
    nb::handle decimal = type_of("decimal", "Decimal");
    nb::dict table;
    for (const TickRow& row : tick_rows()) {
        const nb::str symbol = text(row.symbol);
        table[symbol] =
            future_detail(symbol, shared(row.exchange), text(row.name), text(row.size), shared(row.months),
                          decimal(text(row.tick)), row.decimals, text(row.valuePerTick));
    }
    return table;
}

// A site's address: its setting when given, else `fallback` ("" when there is no default site).
nb::object site_setting(const char* setting, const char* fallback) {
    nb::object value = vk::import("os").attr("environ").attr("get")(setting);
    return vk::truthy(value) ? value : nb::str(fallback);
}

}  // namespace
}  // namespace morvatch

VK_MODULE(morvatch, m) {
    using namespace morvatch;
    m.doc() =
        "The futures exchange catalogue: FUTS_EXCHANGE (futures symbol or trading class to exchange, name,\n"
        "class, currency and options flag) and FUTS_TICK_DETAIL (symbol to contract size, months, tick,\n"
        "decimals and value per tick), with the developer functions that regenerate their rows.";
    m.attr("BROKER_SITE") = site_setting("VELKOR_BROKER_SITE_URL", kBrokerSite);
    // The exchange education site's page of contract terms (size, months, tick) that
    // buildTickDetail reads; there is no built-in address.
    m.attr("CONTRACT_TERMS_PAGE") = site_setting("VELKOR_CONTRACT_TERMS_URL", "");

    nb::object future_symbol = define_future_symbol(m);
    define_generateFuturesMapping(m, future_symbol);

    nb::dict table = literal_products(future_symbol);
    table.attr("update")(event_contracts(future_symbol));
    m.attr("FUTS_EXCHANGE") = table;
    m.def("addTradingClassToTopLevel", &add_trading_class_to_top_level);
    table.attr("update")(add_trading_class_to_top_level());

    nb::object future_detail = define_future_detail(m);
    define_buildTickDetail(m, future_detail);
    m.attr("FUTS_TICK_DETAIL") = tick_detail(future_detail);
}
