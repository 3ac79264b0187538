// Shared by the predicate loaders: a predicate given as symbol, condition and command becomes
// one entry of the runtime, and a loader's `load` answers (created, starts, populate).
#pragma once

#include <utility>
#include <vector>

#include <vk/vk.hpp>

namespace mortiva {
namespace nb = nanobind;

// "SYMBOL CONDITION: COMMAND", the text the runtime's parser reads.
inline nb::object predicate_text(nb::handle symbol, nb::handle condition, nb::handle command) {
    return nb::str("{} {}: {}").format(symbol, condition, command);
}

// Creates each (text, start) pair without activating it; answers the created ids, those to
// start, and those the host must ready (all of them).
inline nb::tuple create_all(nb::handle runtime, const std::vector<std::pair<nb::object, bool>>& predicates) {
    nb::list created, starts;
    for (const auto& [text, start] : predicates) {
        const nb::object id = runtime.attr("parse")(text);
        created.append(id);
        if (start) starts.append(id);
    }
    return nb::make_tuple(created, starts, nb::list(created));
}

inline void activate_all(nb::handle runtime, nb::handle ids) {
    for (nb::handle id : ids) runtime.attr("activate")(id);
}

}  // namespace mortiva
