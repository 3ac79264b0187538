// What the files of the `buy` command share: the order as typed, read from the words.
#pragma once

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <velkor/cmds/kit/kit.hpp>

namespace velkor::buy {
namespace nb = nanobind;

inline constexpr const char* kUsage =
    "Usage: buy <symbol|\"leg leg ...\"> <quantity|$amount> [LMT|MKT|PRTMKT|MIDPRICE|AF] [[@] price]";

// What the user asked for, before any market lookup.
struct Request {
    nb::object symbol;    // the symbol word as typed
    nb::object quantity;  // the quantity word as typed
    bool money = false;
    double amount = 0;  // signed quantity, or signed dollars when `money`
    std::string algo = "LMT";
    std::optional<double> price;
};

// One leg of a spread as typed: "[+|-][ratio*]name".
struct Leg {
    nb::object text;  // the leg's name
    std::string action;
    long ratio = 1;
};

// A live two-sided quote; a side not there is NaN.
struct Quote {
    double bid = NAN, ask = NAN;
    bool twoSided() const { return std::isfinite(bid) && std::isfinite(ask); }
};

// One leg of an order as the size limits see it.
struct Exposure {
    nb::object contract;  // its conId and multiplier are read
    double ratio = 1;     // units of the leg per unit of the order; negative where the leg sells
    Quote quote;
};

// The price an order can trade at: a buy's limit, or the ask where the limit reaches through it;
// a sell's limit, or the bid where it reaches through it; without a limit, the side it takes.
// NaN when the quote it needs is not there.
double trade_price(double signedQuantity, std::optional<double> limit, const Quote& quote);

// The refusal of an order of `quantity` (signed: negative sells) with these legs, under the size
// limits (BUY_MAX_QUANTITY, BUY_MAX_VALUE), or nothing. An order that only reduces what the
// account holds, net of the working orders on the same side (all but `exclude`), is never held
// back. Every leg counts by its ratio: units are summed, and each leg is valued at the side it
// trades at; an outright order at `trade_price` of its limit. `named` is the quantity as the
// trader gave it (None: the number).
std::optional<std::string> limit_refusal(nb::handle ib, const std::vector<Exposure>& legs, double quantity,
                                         std::optional<double> limit, nb::handle named, nb::handle exclude);

// Whether filling `quantity` of the order only reduces what the account holds, net of the
// working orders on the same side (all but `exclude`), leg by leg.
bool only_reduces(nb::handle ib, const std::vector<Exposure>& legs, double quantity, nb::handle exclude);

// A quantity as it is shown: whole numbers without a point.
nb::object quantity_text(double quantity);

// Fills `request` from the words; answers the refusal (usage included) for a line that cannot
// be an order.
std::optional<std::string> parse(nb::handle words, Request& request);

// The legs of a spread word; answers the refusal for one that cannot be a spread.
std::optional<std::string> parse_legs(const std::string& text, std::vector<Leg>& legs);

}  // namespace velkor::buy
