// typedNumber(text): a number as a trader types it, read by the runtime's one rule
// (vk::parse_decimal, vk::parse_whole), so that the host reads typed numbers exactly as the commands do:
// "10_000" and "-2.5" are numbers; "1,5", "1e3", "nan" and "inf" are refused, never read as another one.
#include <optional>
#include <string>

#include <vk/numbers.hpp>
#include <vk/vk.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// A whole number comes back as an int (a row, a ratio, a contract id), any other as a float.
nb::object typed_number(nb::handle text, bool whole) {
    if (!nb::isinstance<nb::str>(text))
        vk::raise(PyExc_TypeError, "typedNumber() takes a text, not {}", text);
    const std::string word = vk::str(text);
    if (whole) {
        const std::optional<long> number = vk::parse_whole(word);
        if (!number) vk::raise(PyExc_ValueError, "Not a whole number: {}", text);
        return nb::int_(*number);
    }
    const std::optional<double> number = vk::parse_decimal(word);
    if (!number) vk::raise(PyExc_ValueError, "Not a number: {}", text);
    return nb::float_(*number);
}

}  // namespace

VK_MODULE_PART(numbers, m) {
    m.def("typedNumber", &typed_number, "text"_a, nb::kw_only(), "whole"_a = false,
          nb::sig("def typedNumber(text: str, *, whole: bool = False) -> float | int"),
          "A number typed as the commands read one (digits with at most one point, thousands\n"
          "grouped by \"_\"): the float, or ValueError naming the text. With whole=True, a whole\n"
          "number (no point) as an int. The host reads every typed number through it.");
}
