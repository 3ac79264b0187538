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

}  // namespace product
