// What the files of the `positions` command share.
//
// Each position's row is read from the host once and held natively (cmd::Cell, one per column)
// while it is valued, sorted, totalled and grouped into spreads; Python values are made once, for
// the answer and the printed table: three thousand positions' rows built as maps of Python values
// held the loop 380-460 ms.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <halvix/table_text.hpp>
#include <velkor/cmds/kit/kit.hpp>

namespace velkor::positions {
namespace nb = nanobind;

// The table's columns, in its order (the totals add `w%` after them).
enum Column : std::size_t {
    kType,
    kSym,
    kConId,
    kPC,
    kDate,
    kStrike,
    kExch,
    kPosition,
    kAverageCost,
    kMarketPrice,
    kCloseOrder,
    kCloseOrderValue,
    kCloseOrderProfit,
    kMarketValue,
    kTotalCost,
    kUnrealizedPNLPer,
    kUnrealizedPNL,
    kDailyPNL,
    kPercent,
    kDelta,
    kGamma,
    kTheta,
    kVega,
    kDollarValue,
    kColumnCount
};
extern const std::vector<std::string> kColumnNames;

using Cells = std::vector<cmd::Cell>;  // a row: one cell per column of its table

// A table of position rows with its Total row and `w%` column, in display text: its columns
// (those given, then `w%`), its row labels (then "Total"), each row as a map of column to value
// (the command's answer), and the table as it is printed (a cell without a value blank).
struct Totalled {
    nb::list columns, labels, records;
    halvix::TextTable printed;
};

// How a table is totalled: with `costPrice` the average cost and market price are added up too;
// an `answered` table makes its records (a table only printed needs its lines alone). With
// `shown`, row r's printed cells are row `(*at)[r]` of that table (a spread group's rows, as the
// whole positions table printed them): only their `w%` is made anew.
struct TotalWay {
    bool costPrice = false;
    bool answered = true;
    const halvix::TextTable* shown = nullptr;
    const std::vector<std::size_t>* at = nullptr;
};

// The rows (each its cells under `columns`) under `labels`, totalled. No rows: nothing.
Totalled totalled(const std::vector<std::string>& columns, const std::vector<nb::object>& labels,
                  const std::vector<const Cells*>& rows, TotalWay way = {});

// `totalled` of a data frame, as a data frame; None for a frame without rows.
nb::object total_frame(nb::object df, bool costPrice);

// A position of the account by its type and symbol, whatever the table shows.
struct HeldName {
    std::string type, symbol;
    nb::object contract;
};

// Prints each group of two or more option positions of one symbol and expiry among `rows` (the
// table's, in its order, unformatted; `printed`: the table as printed) as a potential spread and
// logs the host's closing price for the symbol's options (`held`: every position's).
void find_spreads(nb::handle state, const std::vector<const Cells*>& rows, const halvix::TextTable& printed,
                  const std::vector<HeldName>& held);

// What a row reads of the host, looked up once for the whole table.
struct Host {
    explicit Host(nb::handle self);
    nb::object state, ib, quotes, pnls, details, closePrices, lookupKey;
};

// One position as the host holds it, its figures read once (its multiplier none while the
// contract's field is empty: each figure then takes its own rule, `multiplier_or`).
struct Held {
    nb::object item, contract, conId, position, mark;
    std::string type;
    double quantity = 0, averageCost = 0, marketPrice = 0;
    std::optional<double> multiplier;

    double multiplier_or(double whenEmpty) const { return multiplier.value_or(whenEmpty); }
};
Held held_of(nb::handle item);

// The money, profit and loss columns of one position row (`close`: the host's price of closing
// it).
void value_position(const Host& host, const Held& held, Cells& row, nb::handle close, int digits);

// The position's Greeks and dollar value (`key`: its contract's quote key); an option without a
// quote gets one when `start` (none has arrived: its Greeks show as not yet known).
void position_greeks(const Host& host, const Held& held, Cells& row, nb::handle contract, nb::handle key,
                     bool start = true);

inline std::string text(nb::handle value) {
    return vk::str(value);
}

// round(x, places) of the interpreter: to nearest, ties to even; NaN stays NaN.
inline double rounded(double x, int places) {
    if (places >= 0 && places <= 17) return vk::round_half_even(x, places);
    return nb::cast<double>(vk::builtin("round")(nb::float_(x), places));
}

}  // namespace velkor::positions
