// CrandivDSLLoader: one predicate per line, "SYMBOL CONDITION: COMMAND"; blank lines and "#"
// comments are skipped. Every predicate of the file is to be started.
#include <vector>

#include "loading.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// Strips each line down to the text the runtime parses. Lines are counted before blank ones are
// skipped, so an error gives the line's place in the file.
std::vector<std::pair<nb::object, bool>> predicates_of(nb::handle text) {
    std::vector<std::pair<nb::object, bool>> predicates;
    Py_ssize_t number = 0;
    for (nb::handle raw : text.attr("splitlines")()) {
        ++number;
        // Cuts at the first "#" wherever it stands, even inside a command: "A x: run # note"
        // becomes "A x: run". A line holding only a comment becomes empty and is skipped below.
        const nb::object line = raw.attr("split")("#", 1)[nb::int_(0)].attr("strip")();
        if (nb::len(line) == 0) continue;
        // Only the colon is checked here; the form of symbol, condition and command is left to the
        // runtime's `parse`.
        if (!vk::contains(line, nb::str(":")))
            vk::raise(PyExc_ValueError, "Line {}: expected 'SYMBOL CONDITION: COMMAND'", number);
        predicates.emplace_back(line, true);
    }
    return predicates;
}

nb::object load(nb::handle self, nb::handle text, bool activate) {
    vk::expect(text, vk::builtin("str"), "load", "text");
    // `predicates_of` finishes before `create_all` begins, so a line without a colon raises before
    // any predicate is created. The created and start lists hold the same ids.
    const nb::tuple result = mortiva::create_all(self.attr("runtime"), predicates_of(text));
    if (activate) mortiva::activate_all(self.attr("runtime"), result[1]);
    return result;
}

void activate(nb::handle self, nb::handle starts) {
    mortiva::activate_all(self.attr("runtime"), starts);
}

}  // namespace

VK_MODULE(crandiv_dsl, m) {
    m.doc() = "Predicate files of one 'SYMBOL CONDITION: COMMAND' per line, loaded into a predicate runtime.";
    vk::Record(m, "CrandivDSLLoader")
        .doc("Loads predicate lines into `runtime`; '#' starts a comment.")
        .field("runtime")
        .method("load", &load, "text"_a.none(), "activate"_a = false,
                "Creates the file's predicates; answers (created ids, ids to start, ids to ready).")
        .method("activate", &activate, "starts"_a, "Activates the predicates `load` named for starting.")
        .build();
}
