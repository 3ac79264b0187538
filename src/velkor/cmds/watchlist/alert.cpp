// The `alert` command: shows the level-alert sets of a live quote, or switches them on or
// off, all bar lengths at once ("bar") or the lengths named ("bar 60 300"). Works on the
// host's memory only. A quote the host resolves but does not hold, and a bar length that is
// not a whole number, are answered with an error map instead of escaping the command.
#include <string>

#include <velkor/cmds/kit/kit.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr const char* kHelp = R"(Configure alert settings for crossovers and level breaches.

    Usage:
        alert <symbol> <mode> [data ...]

    Examples:
        # Show the alert levels of a quote
        alert SPY show bar

        # Switch off every level alert of a quote
        alert SPY off bar

        # Switch on the alerts of the 60 s and 300 s bars
        alert SPY on bar 60 300
    )";

nb::object lower(nb::handle word) {
    return word.attr("lower")();
}
// Serves as the converter of `*data`, so the words reach `run` as a new list in typed order, each
// lower-cased by its own Python `lower` method.
nb::list lower_all(nb::handle words) {
    nb::list out;
    for (nb::handle word : nb::iter(words)) out.append(lower(word));
    return out;
}

// Only the five listed words mean off; any other word counts as on, so "yes" gives true and so
// does "show". `run` therefore tests for "show" separately, before it switches anything.
bool switch_value(const std::string& mode) {
    return !(mode == "off" || mode == "no" || mode == "false" || mode == "0" || mode == "disable");
}

void set_enabled(nb::handle breacher, bool enabled) {
    breacher.attr("enabled") = nb::bool_(enabled);
    vk::log::info("Now enabled={} for {}", nb::bool_(enabled), breacher);
}

vk::Coro run(nb::object self) {
    nb::object state = self.attr("state");
    nb::object typed = self.attr("symbol");
    // This is the command's only wait. From here to the answer nothing yields, so the table entry
    // looked up below is the one that gets switched.
    nb::object found = co_await state.attr("positionalQuoteRepopulate")(typed);
    nb::object symbol = found[0], contract = found[1];
    if (!vk::truthy(symbol)) {
        vk::log::error("Symbol not found? Can't update alert state!");
        co_return product::error_answer("Symbol '{}' not found", typed);
    }
    // An unknown symbol is the user's mistake and gets an error map; a symbol without a contract
    // breaks what the code expects of the host, so it is raised instead.
    if (!vk::truthy(contract))
        vk::raise(PyExc_RuntimeError, "The host resolved '{}' without a contract", symbol);
    self.attr("symbol") = symbol;
    vk::log::info("[{}] Updating alert settings...", symbol);

    const std::string mode = vk::str(self.attr("mode"));
    const bool enabled = switch_value(mode);
    const bool show = mode == "show";

    // The key comes from the resolved contract, not from the typed text, so a row ID and a symbol
    // for the same quote lead to the same entry.
    nb::object key = cmd::helpers::lookup_key(contract);
    nb::object quoteState = state.attr("quoteState");
    if (!vk::contains(quoteState, key))
        co_return product::error_answer("Symbol '{}' is not a live quote", symbol);
    nb::object levels = quoteState[key].attr("levels");

    const nb::list data(self.attr("data"));
    const auto levels_answer = [&] { return product::answer({{"symbol", symbol}, {"levels", levels}}); };
    if (nb::len(data) == 0) {
        if (show) co_return levels_answer();
    } else if (nb::str("bar").equal(data[0])) {
        if (show) {
            vk::log::info("{}", vk::attr_path<"prettyprinter.pformat">()(levels));
            co_return levels_answer();
        }
        if (nb::len(data) >= 2) {
            // Read every length first, so a word that is no number changes nothing.
            nb::list lengths;
            // Starts as an empty handle and doubles as the stop flag. With "bar 60 x 300", 60 is
            // stored, "x" fails and is kept here, and the loop ends before 300 is read; the 60 bar
            // is not switched either.
            nb::object notANumber;
            for (size_t i = 1; i < nb::len(data) && !notANumber.is_valid(); ++i) {
                try {
                    lengths.append(cmd::typed_whole(data[i]));
                } catch (const nb::python_error&) {
                    notANumber = data[i];
                }
            }
            if (notANumber.is_valid())
                co_return product::error_answer("Bar length '{}' is not a whole number of seconds",
                                                notANumber);
            for (nb::handle length : lengths) {
                // A length without an entry yields None and is passed over, while the other
                // lengths named are still switched.
                nb::object breacher = levels.attr("get")(length);
                if (!breacher.is_none()) set_enabled(breacher, enabled);
            }
        } else {
            // The values are copied into a list first, because setting an attribute can run Python
            // code, and a dict that changes size while it is being walked raises an error.
            for (nb::handle breacher : nb::list(levels.attr("values")())) set_enabled(breacher, enabled);
        }
    }
    co_return product::answer({{"symbol", symbol}, {"enabled", enabled}});
}

}  // namespace

// `run` relies on the converters set here: it compares with "show", "off" and "bar" in exact lower
// case, so "OFF" or "Bar" is recognised only because both arguments are lowered beforehand.
VK_MODULE(alert, m) {
    cmd::Command(m, "IOpAlert", {"alert"})
        .help(kHelp)
        .arg("symbol", {.help = "Symbol (or row ID) of a live quote",
                        .convert = nb::cpp_function(&product::upper, nb::name("upper")),
                        .annotation = vk::builtin("str")})
        .arg("mode", {.desc = "How to configure ('on', 'off', 'show', etc.)",
                      .convert = nb::cpp_function(&lower, nb::name("lower")),
                      .annotation = vk::builtin("str")})
        .arg("*data", {.desc = "Which field of data to edit alert settings for",
                       .convert = nb::cpp_function(&lower_all, nb::name("lower_all")),
                       .annotation = vk::builtin("list")[vk::builtin("str")]})
        .run(&run);
}
