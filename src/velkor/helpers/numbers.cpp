// typedNumber(text): a number as a trader types it, read by the runtime's one rule
// (vk::parse_decimal, vk::parse_whole), so that the host reads typed numbers exactly as the commands do:
// "10_000" and "-2.5" are numbers; "1,5", "1e3", "nan" and "inf" are refused, never read as another one.
// The keywords choose the form a field takes, as the commands' own words do (`exponent`,
// `special`: an order change's "1.5e2" and "nan"; `grouped=False`: "1_99" refused).
#include <optional>
#include <string>

#include <vk/numbers.hpp>
#include <vk/vk.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// A whole number comes back as an int (a row, a ratio, a contract id), any other as a float.
nb::object typed_number(nb::handle text, bool whole, bool grouped, bool exponent, bool special, bool count) {
    if (!nb::isinstance<nb::str>(text))
        vk::raise(PyExc_TypeError, "typedNumber() takes a text, not {}", text);
    const std::string word = vk::str(text);
    if (count) {
        const std::optional<long> number = vk::parse_count(word);
        if (!number) vk::raise(PyExc_ValueError, "Not a count: {}", text);
        return nb::int_(*number);
    }
    if (whole) {
        const std::optional<long> number = vk::parse_whole(word, grouped);
        if (!number) vk::raise(PyExc_ValueError, "Not a whole number: {}", text);
        return nb::int_(*number);
    }
    const std::optional<double> number =
        vk::parse_decimal(word, {.grouped = grouped, .exponent = exponent, .special = special});
    if (!number) vk::raise(PyExc_ValueError, "Not a number: {}", text);
    return nb::float_(*number);
}

}  // namespace

VK_MODULE_PART(numbers, m) {
    m.def("typedNumber", &typed_number, "text"_a, nb::kw_only(), "whole"_a = false, "grouped"_a = true,
          "exponent"_a = false, "special"_a = false, "count"_a = false,
          nb::sig("def typedNumber(text: str, *, whole: bool = False, grouped: bool = True, "
                  "exponent: bool = False, special: bool = False, count: bool = False) -> float | int"),
          "A number typed as the commands read one (digits with at most one point, thousands\n"
          "grouped by \"_\"): the float, or ValueError naming the text. With whole=True, a whole\n"
          "number (no point) as an int. grouped=False refuses the grouping (\"1_99\"), exponent=True\n"
          "takes an exponent (\"1.5e2\"), special=True the words for infinity and not-a-number.\n"
          "count=True reads a row, an id or a count: ASCII digits alone (\"-0\", \"+1\", \"1_000\"\n"
          "refused), as an int.\n"
          "The host reads every typed number through it.");
}
