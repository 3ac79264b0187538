// A typed face of the `velkor.helpers` calls commands make most.
//
//   const nb::object key = cmd::helpers::lookup_key(contract);
//   if (!cmd::helpers::isset(row["dailyPNL"])) ...
//
// `velkor.helpers` stands for an outside module: tests and hosts may replace its functions, so
// each call looks the function up when it is made. What the face adds is the names: they are
// written once, here, and `require_all()` (run when a command module is imported) checks that the
// module has every one of them, so a renamed helper fails the import, not a user's command.
#pragma once

#include <nanobind/nanobind.h>
#include <vk/api.hpp>

namespace cmd::helpers {
namespace nb = nanobind;

// contractForName(text): an unqualified contract for a symbol text, or None.
VK_API nb::object contract_for_name(nb::handle text);
// lookupKey(contract): the quote key under which the quote table files a contract.
VK_API nb::object lookup_key(nb::handle contract);
// nameForContract(contract): the display name of a contract.
VK_API nb::object name_for_contract(nb::handle contract);
// isset(value): false for a value the broker library leaves unset (None, NaN, its markers).
VK_API bool isset(nb::handle value);
// optionSymbol(root, expiration, right, strike[, tradingClass]).
VK_API nb::object option_symbol(nb::handle root, nb::handle expiration, nb::handle right, nb::handle strike,
                                nb::handle trading_class = nb::handle());
// find_nearest(values, target): the index of the nearest element, -1 when empty.
VK_API nb::object find_nearest(nb::handle values, nb::handle target);
// USE_TZ: the time zone name the terminal shows times in.
VK_API nb::object use_tz();

// Raises ImportError naming the first name of this face that `velkor.helpers` lacks.
VK_API void require_all();

}  // namespace cmd::helpers
