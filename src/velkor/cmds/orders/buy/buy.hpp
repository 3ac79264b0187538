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

// Fills `request` from the words; answers the refusal (usage included) for a line that cannot
// be an order.
std::optional<std::string> parse(nb::handle words, Request& request);

// The legs of a spread word; answers the refusal for one that cannot be a spread.
std::optional<std::string> parse_legs(const std::string& text, std::vector<Leg>& legs);

}  // namespace velkor::buy
