// Contract fields as commands read them.
#include <cmath>

#include <vk/py.hpp>

#include <vk/numbers.hpp>
#include "velkor/product/contracts.hpp"

namespace product {

using namespace vk::literals;

double multiplier_of(nb::handle contract, const MultiplierRule& rule) {
    const nb::object field = contract.attr("multiplier"_id);
    if (!vk::truthy(field)) return rule.when_empty;
    if (!rule.when_unreadable) return vk::to_double(field);
    const std::optional<double> value = vk::try_double(field);
    return value && std::isfinite(*value) && *value > 0 ? *value : *rule.when_unreadable;
}

bool is_qualified(nb::handle contract) {
    if (contract.is_none()) return false;
    if (vk::truthy(vk::builtin("getattr")(contract, "conId", nb::none()))) return true;
    return nb::str(vk::builtin("getattr")(contract, "secType", "")).equal(nb::str("BAG"));
}

namespace {

struct FiledClass {
    std::string_view underlying, optionClass;
};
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
        if (rest.size() == kTail && vk::is_digit(rest.front()))
            return std::string(filed.optionClass) + std::string(rest);
    }
    return std::string(name);
}

}  // namespace product
