// typedNumber(text): a number as a trader types it, read by the command support layer's rule
// (vk::parse_decimal), so that the host reads typed numbers exactly as the commands do: "10_000"
// and "-2.5" are numbers; "1,5", "1e3", "nan" and "inf" are refused, never read as another one.
#include <optional>

#include <velkor/cmds/support/support.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

double typed_number(nb::handle text) {
    if (!nb::isinstance<nb::str>(text))
        vk::raise(PyExc_TypeError, "typedNumber() takes a text, not {}", text);
    const std::optional<double> number = vk::parse_decimal(vk::str(text));
    if (!number) vk::raise(PyExc_ValueError, "Not a number: {}", text);
    return *number;
}

}  // namespace

VK_MODULE_PART(numbers, m) {
    m.def("typedNumber", &typed_number, "text"_a, nb::sig("def typedNumber(text: str) -> float"),
          "A number typed as the commands read one (digits with at most one point, thousands\n"
          "grouped by \"_\"): the float, or ValueError naming the text.");
}
