// CrandivConfigLoader: predicates from a configuration file (YAML): a list of entries with
// "symbol", "condition", "command" and an optional "start" (default true).
#include <vector>

#include "loading.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// Tests only that the key is present, so a key written with a null value passes. `index` is the
// entry's position counted from 1 and serves the error message.
nb::object required(nb::handle entry, const char* key, Py_ssize_t index) {
    if (!vk::contains(entry, nb::str(key)))
        vk::raise(PyExc_ValueError, "Predicate {} has no '{}'", index, key);
    return entry[key];
}

nb::object load(nb::handle self, nb::handle text, bool activate) {
    vk::expect(text, vk::builtin("str"), "load", "text");
    nb::object entries = vk::import("yaml").attr("safe_load")(text);
    // An empty document parses to None; taken as an empty list, it makes `load` answer three empty
    // lists.
    if (entries.is_none()) entries = nb::list();
    if (!nb::isinstance<nb::list>(entries))
        vk::raise(PyExc_ValueError, "A predicate file holds a list of predicates");
    // The whole list is checked and collected before the runtime is touched, so a third entry
    // without a "command" raises with none of the first two created.
    std::vector<std::pair<nb::object, bool>> predicates;
    Py_ssize_t index = 0;
    for (nb::handle entry : entries) {
        ++index;
        if (!nb::isinstance<nb::dict>(entry)) vk::raise(PyExc_ValueError, "Predicate {} is not a map", index);
        const nb::object symbol = required(entry, "symbol", index);
        const nb::object condition = required(entry, "condition", index);
        const nb::object command = required(entry, "command", index);
        const nb::object text_of = mortiva::predicate_text(symbol, condition, command);
        // The default applies only when "start" is absent; a value that is present counts by its
        // truth, so 0 or null means not started.
        predicates.emplace_back(text_of, vk::truthy(entry.attr("get")("start", true)));
    }
    // For two entries of which the second has `start: false`, the answer is ([id1, id2], [id1],
    // [id1, id2]), and activating touches id1 alone.
    const nb::tuple result = mortiva::create_all(self.attr("runtime"), predicates);
    if (activate) mortiva::activate_all(self.attr("runtime"), result[1]);
    return result;
}

// Completes a `load` made with `activate` false: pass the second list of its answer, once the ids
// in the third are ready.
void activate(nb::handle self, nb::handle starts) {
    mortiva::activate_all(self.attr("runtime"), starts);
}

}  // namespace

VK_MODULE(crandiv, m) {
    m.doc() = "Predicate configuration files (YAML) loaded into a predicate runtime.";
    vk::Record(m, "CrandivConfigLoader")
        .doc("Loads a YAML list of predicates (symbol, condition, command, start) into `runtime`.")
        .field("runtime")
        .method("load", &load, "text"_a.none(), "activate"_a = false,
                "Creates the file's predicates; answers (created ids, ids to start, ids to ready).")
        .method("activate", &activate, "starts"_a, "Activates the predicates `load` named for starting.")
        .build();
}
