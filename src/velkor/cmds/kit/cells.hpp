// A table's cells held natively while a command builds, sorts and totals its rows, turned into
// Python values once, at the end: a row read from the host in one pass costs no Python object
// per figure on the way (three thousand positions' rows, built as maps of Python values, held
// the loop 380-460 ms).
//
//   cmd::Cell price = cmd::Cell::of(item.attr("marketPrice"));   // a float is held as a double
//   cmd::Cell money = cmd::Cell::text(cmd::money_text(1234.5));   // "1,234.50"
//   cmd::fixed_text(0.4351, 4);                                   // "0.4351", as format(x, ",.4f")
//   answer[name] = cell.value();   // NaN for a missing cell, as a frame has it
//   cells.append(cell.shown());    // "" for a missing one, as a printed table has it
//
// A value of any other kind (an int, the host's own object) is kept as it came and read as
// Python reads it.
#pragma once

#include <string>
#include <string_view>

#include <vk/api.hpp>
#include <vk/vk.hpp>

namespace cmd {
namespace nb = nanobind;

class VK_API Cell {
  public:
    enum Kind : unsigned char { Missing, Real, Text, Object };

    Cell() = default;
    static Cell real(double value);
    static Cell text(std::string value);
    // A float as a real, a str as a text, None as missing, anything else as the object itself.
    static Cell of(nb::handle value);

    Kind kind() const noexcept { return kind_; }
    // Missing, NaN, or an object pandas counts as not available.
    bool missing() const;
    // The cell as a number, as pandas' to_numeric(errors="coerce") reads it: NaN for any other.
    double number() const;
    double as_real() const noexcept { return real_; }
    const std::string& as_text() const noexcept { return text_; }
    nb::handle as_object() const noexcept { return object_; }
    // The cell's Python value: NaN for a missing one.
    nb::object value() const;
    // The value a printed table shows: "" for a missing one.
    nb::object shown() const;

  private:
    Kind kind_ = Missing;
    double real_ = 0.0;
    std::string text_;
    nb::object object_;
};

// format(x, ",.2f") of the interpreter: thousands grouped, two places.
VK_API std::string money_text(double value);
// format(x, ",.{places}f") of the interpreter, for 0 <= places <= 17: a count (",.0f"), a price
// to the decimals it carries.
VK_API std::string fixed_text(double value, int places);
// format(x, ",.10g") of the interpreter: thousands grouped, ten significant digits.
VK_API std::string quantity_text(double value);

}  // namespace cmd
