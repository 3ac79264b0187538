// What one order may carry, judged before it leaves: the words, the instrument, the values, the
// fields its type takes and the ticks of its prices. Each refusal names what it refuses.
#include <array>
#include <cmath>
#include <limits>
#include <string_view>
#include <tuple>
#include <utility>

#include <vk/numbers.hpp>
#include <vk/settings.hpp>

#include "velkor/ordergate/gate.hpp"

namespace velkor::ordergate {
namespace {

// Security types the broker takes orders on; any other (an index, a continuous future) is
// refused. A combination (BAG) is judged by its legs.
constexpr std::array<std::string_view, 13> kTraded{"STK", "OPT",  "FUT",  "FOP",   "BAG",  "CASH",  "CFD",
                                                   "WAR", "BOND", "FUND", "CMDTY", "IOPT", "CRYPTO"};

// Security types traded in parts of a unit; every other one trades whole units.
constexpr std::array<std::string_view, 2> kFractional{"CASH", "CRYPTO"};

// Whether an order type carries a limit price and a stop (aux) price: never, when it wants one,
// or always.
enum class Takes { no, maybe, yes };

struct TypeFields {
    std::string_view type;
    Takes limit, aux;
};

constexpr TypeFields kTypes[] = {
    {"MKT", Takes::no, Takes::no},
    {"MKT PRT", Takes::no, Takes::no},
    {"MOC", Takes::no, Takes::no},
    {"MTL", Takes::no, Takes::no},
    {"BOX TOP", Takes::no, Takes::no},
    {"LMT", Takes::yes, Takes::no},
    {"LOC", Takes::yes, Takes::no},
    {"MIDPRICE", Takes::maybe, Takes::no},
    {"STP", Takes::no, Takes::yes},
    {"STP PRT", Takes::no, Takes::yes},
    {"MIT", Takes::no, Takes::yes},
    {"STP LMT", Takes::yes, Takes::yes},
    {"LIT", Takes::yes, Takes::yes},
    {"TRAIL", Takes::no, Takes::maybe},
    {"TRAIL MIT", Takes::no, Takes::maybe},
    {"TRAIL LIMIT", Takes::maybe, Takes::maybe},
    {"TRAIL LIT", Takes::maybe, Takes::maybe},
    {"REL", Takes::maybe, Takes::maybe},
    {"PASSV REL", Takes::maybe, Takes::maybe},
    {"REL + LMT", Takes::maybe, Takes::maybe},
    {"REL + MKT", Takes::maybe, Takes::maybe},
    {"PEG MKT", Takes::maybe, Takes::maybe},
    {"PEG MID", Takes::maybe, Takes::maybe},
    {"PEG STK", Takes::maybe, Takes::maybe},
    {"PEG BENCH", Takes::maybe, Takes::maybe},
    {"PEG BEST", Takes::maybe, Takes::maybe},
    {"SNAP MKT", Takes::no, Takes::maybe},
    {"SNAP MID", Takes::no, Takes::maybe},
    {"SNAP PRIM", Takes::no, Takes::maybe},
    {"VOL", Takes::maybe, Takes::maybe},
};

const TypeFields* fields_of(nb::handle order) {
    const std::string type = product::upper_ascii(vk::str(order.attr("orderType")));
    for (const TypeFields& fields : kTypes)
        if (fields.type == type) return &fields;
    return nullptr;
}

// The broker client's mark of a price not set (the largest double).
bool unset(double price) {
    return price == std::numeric_limits<double>::max();
}

nb::object g(double value) {
    return nb::str("{:g}").format(nb::float_(value));
}

double multiplier(nb::handle contract) {
    return product::multiplier_of(contract, {.when_empty = 1.0, .when_unreadable = 1.0});
}

std::optional<std::string> quantity_refusal(nb::handle contract, nb::handle order) {
    const double quantity = vk::float_or_nan(order.attr("totalQuantity"));
    if (!std::isfinite(quantity))
        return vk::format("totalQuantity must be a finite number, not {}", nb::float_(quantity));
    if (!(quantity > 0)) return vk::format("The quantity must be positive: {}", g(quantity));
    const std::string secType = vk::str(contract.attr("secType"));
    for (std::string_view fractional : kFractional)
        if (secType == fractional) return std::nullopt;
    if (quantity != std::trunc(quantity))
        return vk::format("Quantity must be a whole number: {}", g(quantity));
    return std::nullopt;
}

// One price field against what the order's type takes of it.
std::optional<std::string> price_refusal(nb::handle contract, nb::handle order, const char* field,
                                         Takes takes, const char* what) {
    const double price = vk::float_or_nan(order.attr(field));
    const bool given = !unset(price) && price != 0;
    if (takes == Takes::no) {
        if (given)
            return vk::format("A {} order takes no {} ({})", order.attr("orderType"), vk::pystr(what),
                              g(price));
        return std::nullopt;
    }
    if (unset(price)) {
        if (takes == Takes::yes)
            return vk::format("A {} order needs a {}", order.attr("orderType"), vk::pystr(what));
        return std::nullopt;
    }
    if (!std::isfinite(price))
        return vk::format("{} must be a finite number, not {}", field, nb::float_(price));
    // One unit priced above the largest order value is a typo, whichever way it trades.
    const double unit = is_bag(contract) ? 1.0 : multiplier(contract);
    const double largest = *vk::amount_setting("BUY_MAX_VALUE");
    if (std::fabs(price) * unit > largest)
        return vk::format("{} {} puts one unit above the largest order value of {} (setting BUY_MAX_VALUE)",
                          field, g(price), nb::str("{:,.2f}").format(nb::float_(largest)));
    return std::nullopt;
}

// The instrument record whose ticks price `contract` (a combination: its first leg's), with the
// exchange to read them on; None when the record is not in memory.
std::pair<nb::object, nb::object> tick_record(nb::handle gate, nb::handle contract) {
    nb::object priced = nb::borrow(contract);
    if (is_bag(contract)) {
        const nb::object legs = contract.attr("comboLegs");
        if (!vk::truthy(legs)) return {nb::none(), nb::none()};
        priced = gate.attr("contracts").attr("conIdCache").attr("get")(legs[0].attr("conId"));
        if (priced.is_none()) return {nb::none(), nb::none()};
    }
    const nb::object idb = gate.attr("idb")();
    return {idb.attr("iiCache").attr("lookup")(priced), priced.attr("exchange")};
}

// `price` on the instrument's ticks in `direction`; nothing when its rules do not cover the
// exchange.
std::optional<double> on_tick(nb::handle record, nb::handle exchange, double price, nb::handle direction) {
    try {
        return vk::to_double(record.attr("round")(exchange, nb::float_(price), direction));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_KeyError) && !e.matches(PyExc_ArithmeticError)) throw;
        return std::nullopt;
    }
}

// The name a leg goes by in a refusal.
nb::object name_of(nb::handle contract) {
    return vk::attr_path<"velkor.helpers.nameForContract">()(contract);
}

}  // namespace

bool is_bag(nb::handle contract) {
    return nb::isinstance(contract, vk::cached<"ib_async.Bag">()) ||
           contract.attr("secType").equal(nb::str("BAG"));
}

nb::list traded_ids(nb::handle contract) {
    nb::list ids;
    if (is_bag(contract))
        for (nb::handle leg : contract.attr("comboLegs")) ids.append(leg.attr("conId"));
    else
        ids.append(contract.attr("conId"));
    return ids;
}

Quote quote_of(nb::handle gate, nb::handle contract, bool leg) {
    // the quote table's, else the pricing quote asked for it
    const nb::object sides = gate.attr("quotes").attr("sides")(contract);
    const Quote q{vk::float_or_nan(sides[0]), vk::float_or_nan(sides[1])};
    if (is_bag(contract)) return q;  // a spread's own quote: below 0 it is a credit
    return Quote{product::quoted_bid(q.bid, leg), product::quoted_ask(q.ask)};
}

std::optional<std::string> untradable(nb::handle contract) {
    if (nb::isinstance(contract, vk::cached<"ib_async.Bag">())) return std::nullopt;
    const std::string secType = vk::str(contract.attr("secType"));
    for (std::string_view traded : kTraded)
        if (secType == traded) return std::nullopt;
    const nb::object name = vk::attr_path<"velkor.helpers.nameForContract">()(contract);
    if (secType == "IND") return vk::format("{} is an index (IND): the broker takes no orders on one", name);
    return vk::format("{} is of type {}, which the broker takes no orders on", name,
                      vk::pystr(secType.empty() ? std::string("(none)") : secType));
}

std::optional<std::string> value_refusal(nb::handle contract, nb::handle order) {
    const nb::object action = order.attr("action");
    if (!action.equal(nb::str("BUY")) && !action.equal(nb::str("SELL")))
        return vk::format("Not an order action: {} (BUY or SELL)", nb::repr(action));
    const TypeFields* fields = fields_of(order);
    if (fields == nullptr)
        return vk::format("Not an order type the broker knows: {}", nb::repr(order.attr("orderType")));
    if (auto why = untradable(contract)) return why;
    if (auto why = quantity_refusal(contract, order)) return why;
    if (auto why = price_refusal(contract, order, "lmtPrice", fields->limit, "limit price")) return why;
    return price_refusal(contract, order, "auxPrice", fields->aux, "stop or aux price");
}

std::optional<double> limit_of(nb::handle order) {
    const TypeFields* fields = fields_of(order);
    if (fields == nullptr || fields->limit == Takes::no) return std::nullopt;
    const double price = vk::float_or_nan(order.attr("lmtPrice"));
    if (unset(price) || !std::isfinite(price)) return std::nullopt;
    return price;
}

std::optional<std::vector<Exposure>> legs_of(nb::handle gate, nb::handle contract, std::string& why) {
    std::vector<Exposure> legs;
    if (!is_bag(contract)) {
        legs.push_back(
            Exposure{.contract = nb::borrow(contract), .ratio = 1.0, .quote = quote_of(gate, contract)});
        return legs;
    }
    const nb::object known = gate.attr("contracts").attr("conIdCache");
    for (nb::handle leg : contract.attr("comboLegs")) {
        const nb::object found = known.attr("get")(leg.attr("conId"));
        if (found.is_none()) {
            why = vk::format("Leg {} of the combination is not known", leg.attr("conId"));
            return std::nullopt;
        }
        if (auto refused = untradable(found)) {
            why = *refused;
            return std::nullopt;
        }
        // A leg of no units (or of a part of one) trades nothing of its contract: a combination
        // of such legs would be filled for commissions alone.
        const double units = vk::float_or_nan(leg.attr("ratio"));
        if (!(units >= 1) || units != std::trunc(units) || !std::isfinite(units)) {
            why = vk::format(
                "Leg {} of the combination has a ratio of {}: a leg trades a whole number of "
                "units, at least one",
                name_of(found), g(units));
            return std::nullopt;
        }
        const double side = leg.attr("action").equal(nb::str("SELL")) ? -1.0 : 1.0;
        const double ratio = side * units;
        // A contract bought in one leg and sold in another: the legs cancel, and the order would
        // trade nothing but commissions.
        // One named twice on a side: the broker takes no combination with a leg repeated, and
        // whether the trader meant twice the ratio is theirs to say.
        for (const Exposure& other : legs) {
            if (!other.contract.attr("conId").equal(found.attr("conId"))) continue;
            if (other.ratio * ratio < 0) {
                why = vk::format(
                    "The combination names {} on both sides: its legs cancel, so it trades nothing",
                    name_of(found));
            } else {
                why = vk::format(
                    "The combination names {} twice on one side: a leg is named once, with its ratio "
                    "({}*{} for both)",
                    name_of(found), g(other.ratio + ratio), name_of(found));
            }
            return std::nullopt;
        }
        legs.push_back(Exposure{.contract = found, .ratio = ratio, .quote = quote_of(gate, found, true)});
    }
    if (legs.empty()) {
        why = "A combination without legs";
        return std::nullopt;
    }
    return legs;
}

std::optional<std::string> tick_refusal(nb::handle gate, nb::handle contract, nb::handle order) {
    const std::optional<double> limit = limit_of(order);
    const double aux = vk::float_or_nan(order.attr("auxPrice"));
    const bool hasAux = !unset(aux) && std::isfinite(aux) && aux != 0;
    if (!limit && !hasAux) return std::nullopt;
    const nb::object name = vk::attr_path<"velkor.helpers.nameForContract">()(contract);
    nb::handle ROUND = vk::attr_path<"halvix.numeric.ROUND">();
    nb::object record, exchange;
    // VIX combinations on CFE trade in pennies whatever their legs say.
    const bool pennies = is_bag(contract) && contract.attr("symbol").equal(nb::str("VIX")) &&
                         contract.attr("exchange").equal(nb::str("CFE"));
    if (!pennies) {
        std::tie(record, exchange) = tick_record(gate, contract);
        if (record.is_none()) return vk::format("No tick rules known for {} yet", name);
    }
    auto rounded = [&](double price, nb::handle direction) -> std::optional<double> {
        if (!pennies) return on_tick(record, exchange, price, direction);
        nb::handle Decimal = vk::cached<"decimal.Decimal">();
        return vk::to_double(vk::attr_path<"halvix.numeric.roundnear">()(
            Decimal("0.01"), Decimal(nb::str(nb::float_(price))), direction, nb::arg("decimals") = 2));
    };
    if (limit) {
        // The trader's side of the tick: down to buy, up to sell (a credit asks for more).
        const bool buying = order.attr("action").equal(nb::str("BUY"));
        const std::optional<double> onTick = rounded(*limit, ROUND.attr(buying ? "DOWN" : "UP"));
        if (!onTick) return vk::format("No tick rules for {} on {}", name, exchange);
        if (*onTick != *limit)
            return vk::format("The limit {} of {} is not on a valid tick (the trader's side of it is {})",
                              g(*limit), name, g(*onTick));
        if (!is_bag(contract) && !(*limit > 0))
            return vk::format("Not a valid price: {} for {}", g(*limit), name);
    }
    if (hasAux) {
        const std::optional<double> onTick = rounded(aux, ROUND.attr("NEAR"));
        if (!onTick) return vk::format("No tick rules for {} on {}", name, exchange);
        if (*onTick != aux)
            return vk::format("The stop price {} of {} is not on a valid tick (the nearest is {})", g(aux),
                              name, g(*onTick));
    }
    return std::nullopt;
}

}  // namespace velkor::ordergate
