// Contract fields as commands read them.
#include <algorithm>
#include <cmath>

#include <vk/error.hpp>
#include <vk/py.hpp>

#include <vk/numbers.hpp>
#include "velkor/product/contracts.hpp"

namespace product {

using namespace vk::literals;

double multiplier_of(nb::handle contract, const MultiplierRule& rule) {
    // No range check on this path: a field of "-5" comes back as -5.
    if (!rule.when_unreadable) return stated_multiplier(contract).value_or(rule.when_empty);
    const nb::object field = contract.attr("multiplier"_id);
    if (!vk::truthy(field)) return rule.when_empty;
    const std::optional<double> value = vk::try_double(field);
    // The dereference holds because an unset when_unreadable has already returned above.
    return value && std::isfinite(*value) && *value > 0 ? *value : *rule.when_unreadable;
}

std::optional<double> stated_multiplier(nb::handle contract) {
    const nb::object field = contract.attr("multiplier"_id);
    if (!vk::truthy(field)) return std::nullopt;
    return vk::to_double(field);
}

bool is_qualified(nb::handle contract) {
    if (contract.is_none()) return false;
    const std::optional<nb::object> conId = vk::optional_attr(contract, "conId"_id);
    if (conId && vk::truthy(*conId)) return true;
    const std::optional<nb::object> secType = vk::optional_attr(contract, "secType"_id);
    // Reached with a missing or zero conId; a missing secType compares as empty text, so it is not
    // found.
    return nb::str(secType ? *secType : nb::str("")).equal(nb::str("BAG"));
}

int price_digits(nb::handle details) {
    const nb::object tick = vk::truthy(details) ? nb::object(details.attr("minTick"_id)) : nb::float_(0.01);
    if (!vk::truthy(tick)) return 2;
    const double value = vk::to_double(tick);
    // NaN fails both comparisons below, so it must leave before the cast to int.
    if (std::isnan(value)) return 2;
    if (value >= 1) return 2;
    if (value < 0) vk::raise(PyExc_ValueError, "math domain error");  // log10 of the interpreter
    // A tick of 0.005 has log10 about -2.3, floored to -3: three digits. 0.25 gives one, raised to
    // two. The 1e-9 keeps a logarithm rounded just under a whole number, say -3.0000000001, from
    // flooring to -4 and adding a digit.
    return std::max(2, -static_cast<int>(std::floor(std::log10(value) + 1e-9)));
}

namespace {

struct FiledClass {
    std::string_view underlying, optionClass;
};
// Both lookups and the name rewrite read this table, so a new row changes all three.
constexpr FiledClass kFiledClasses[] = {{"SPX", "SPXW"}};

}  // namespace

std::string option_class(std::string_view underlying) {
    for (const FiledClass& filed : kFiledClasses)
        if (underlying == filed.underlying) return std::string(filed.optionClass);
    return std::string(underlying);
}

std::string underlying_of_class(std::string_view optionClass) {
    for (const FiledClass& filed : kFiledClasses)
        if (optionClass == filed.optionClass) return std::string(filed.underlying);
    return std::string(optionClass);
}

std::string filed_option_name(std::string_view name) {
    // The OCC tail after the root: YYMMDD, the right, eight digits of strike.
    constexpr size_t kTail = 15;
    for (const FiledClass& filed : kFiledClasses) {
        if (!name.starts_with(filed.underlying)) continue;
        std::string_view rest = name.substr(filed.underlying.size());
        while (rest.starts_with(' ')) rest.remove_prefix(1);
        // The exact length keeps a name already under SPXW unchanged: after "SPX" its rest starts
        // with "W" and is 16 long. Only the length and first digit are checked.
        if (rest.size() == kTail && vk::is_digit(rest.front()))
            return std::string(filed.optionClass) + std::string(rest);
    }
    return std::string(name);
}

}  // namespace product
