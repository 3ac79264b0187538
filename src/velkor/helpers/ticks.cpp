// The generic tick lists a live quote asks for, by kind of contract: the volatilities,
// open interest and short-sale figures that the quote commands read beside the prices.
#include <string_view>

#include <vk/vk.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr std::string_view kStock = "100,101,104,105,106,165,221,225,233,236,293,294,295,318,411,595";
constexpr std::string_view kOption = "100,101,104,105,106,165,221,225,233,293,294,295,318";
constexpr std::string_view kFuture = "100,101,104,105,106,165,221,225,233,293,294,295,318,588";
constexpr std::string_view kIndex = "104,106,165,221,233,293,294,295,318";

nb::str tick_fields_for_contract(nb::handle contract) {
    const nb::object kind = contract.attr("secType");
    const std::string_view secType = nb::isinstance<nb::str>(kind) ? nb::cast<std::string_view>(kind) : "";
    std::string_view fields = kOption;  // options, futures options and combinations
    if (secType == "STK")
        fields = kStock;
    else if (secType == "FUT" || secType == "CONTFUT")
        fields = kFuture;
    else if (secType == "IND")
        fields = kIndex;
    return nb::str(fields.data(), fields.size());
}

}  // namespace

VK_MODULE_PART(ticks, m) {
    m.def("tickFieldsForContract", &tick_fields_for_contract, "contract"_a,
          "The generic tick list (comma-separated tick type numbers) to request with a contract's "
          "market data.");
}
