// The typed face of `velkor.helpers`: names written once, functions looked up at each call.
#include <Python.h>

#include <array>

#include <vk/error.hpp>
#include <vk/py.hpp>

#include "velkor/cmds/kit/helpers.hpp"

namespace cmd::helpers {

namespace {

constexpr std::array kNames = {"contractForName", "lookupKey",    "nameForContract", "isset",
                               "optionSymbol",    "find_nearest", "USE_TZ"};

// The module's function of that name now, read through a name made once (`lookupKey` and
// `isset` are called for each row of a table).
template <vk::detail::Literal Name>
nb::object helper() {
    static const nb::handle name = nb::str(Name.text).release();
    static const nb::handle module = vk::import("velkor.helpers");  // kept, as vk::import keeps it
    return module.attr(name);
}

}  // namespace

nb::object contract_for_name(nb::handle text) {
    return helper<"contractForName">()(text);
}

nb::object lookup_key(nb::handle contract) {
    return helper<"lookupKey">()(contract);
}

nb::object name_for_contract(nb::handle contract) {
    return helper<"nameForContract">()(contract);
}

bool isset(nb::handle value) {
    return vk::truthy(helper<"isset">()(value));
}

nb::object option_symbol(nb::handle root, nb::handle expiration, nb::handle right, nb::handle strike,
                         nb::handle trading_class) {
    const nb::object make = helper<"optionSymbol">();
    if (!trading_class.is_valid()) return make(root, expiration, right, strike);
    return make(root, expiration, right, strike, trading_class);
}

nb::object find_nearest(nb::handle values, nb::handle target) {
    return helper<"find_nearest">()(values, target);
}

nb::object use_tz() {
    return helper<"USE_TZ">();
}

void require_all() {
    const nb::handle module = vk::import("velkor.helpers");
    for (const char* name : kNames) {
        if (!nb::hasattr(module, name)) {
            vk::raise(PyExc_ImportError, "velkor.helpers has no '{}', which the commands call", name);
        }
    }
}

}  // namespace cmd::helpers
