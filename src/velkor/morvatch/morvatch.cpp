// velkor.morvatch: the futures exchange catalogue. FUTS_EXCHANGE answers, for a futures symbol
// or a trading class, the product's exchange, name, class, currency and options flag;
// FUTS_TICK_DETAIL answers a symbol's contract size, months, exact tick, decimals and value per
// tick. Both are built once here from the stored rows; nothing is read from files or the network.
#include <Python.h>

#include <string>

#include <vk/vk.hpp>

#include "catalogue.hpp"

namespace nb = nanobind;

namespace morvatch {

nb::object module_attr(const char* name) {
    nb::object module = nb::steal(PyImport_GetModule(nb::str(VK_MODULE_NAME).ptr()));
    if (!module.is_valid()) {
        if (PyErr_Occurred()) throw nb::python_error();
        vk::raise(PyExc_ImportError, "{} is not loaded", VK_MODULE_NAME);
    }
    return module.attr(name);
}

namespace {

constexpr const char* kEventContracts = "ECBTC ECCL ECNG ECES ECNQ ECRTY ECYM EC6E ECGC ECSI ECHG";

// The broker's public site, whose product listing generateFuturesMapping reads.
constexpr const char* kBrokerSite = "https://www.interactivebrokers.com";

nb::str text(std::string_view value) {
    return nb::str(value.data(), value.size());
}

nb::handle type_of(const char* module, const char* name) {
    return vk::import(module).attr(name);
}

// ---- the product table -----------------------------------------------------------------------

nb::object define_future_symbol(nb::module_& m) {
    nb::handle str_type = vk::builtin("str");
    return vk::Record(m, "FutureSymbol")
        .field("symbol", vk::FieldOpts{.annotation = str_type})
        .field("exchange", vk::FieldOpts{.annotation = str_type})
        .field("name", vk::FieldOpts{.annotation = str_type})
        .field("tradingClass", vk::FieldOpts{.annotation = str_type})
        .field("currency", vk::FieldOpts{.annotation = str_type})
        .field("hasOptions", vk::FieldOpts{.annotation = vk::builtin("bool")})
        .build();
}

nb::dict literal_products(nb::handle future_symbol) {
    nb::dict table;
    for (const ProductRow& row : product_rows()) {
        table[text(row.key)] = future_symbol(text(row.symbol), text(row.exchange), text(row.name),
                                             text(row.tradingClass), text(row.currency), row.hasOptions);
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
    nb::object table = module_attr("FUTS_EXCHANGE");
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

nb::object define_future_detail(nb::module_& m) {
    nb::handle str_type = vk::builtin("str");
    return vk::Record(m, "FutureDetail")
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

nb::dict tick_detail(nb::handle future_detail) {
    using namespace nb::literals;
    nb::handle decimal = type_of("decimal", "Decimal");
    nb::dict table;
    for (const TickRow& row : tick_rows()) {
        table[text(row.symbol)] = future_detail(
            "symbol"_a = text(row.symbol), "exchange"_a = text(row.exchange), "name"_a = text(row.name),
            "size"_a = text(row.size), "months"_a = text(row.months), "tick"_a = decimal(text(row.tick)),
            "decimals"_a = row.decimals, "valuePerTick"_a = text(row.valuePerTick));
    }
    return table;
}

// A site's address: its setting when given, else `fallback` (None: no default site).
nb::object site_setting(const char* setting, const char* fallback) {
    nb::object value = vk::import("os").attr("environ").attr("get")(setting);
    if (vk::truthy(value)) return value;
    return fallback ? nb::object(nb::str(fallback)) : nb::none();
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
    m.attr("SPECS_SITE") = site_setting("VELKOR_SPECS_SITE_URL", nullptr);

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
