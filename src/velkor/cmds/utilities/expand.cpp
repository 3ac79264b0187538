// The `expand` command: every combination of a line's brace alternatives, run at once.
//
// Each word is expanded by halvix.expand before anything runs; the product is walked like an
// odometer (the last word fastest) and every line goes through the host's dispatcher, all
// gathered together. Results come back in combination order. One line can start any number
// of commands (orders included), so the module setting MAX_COMBINATIONS bounds a request.
#include <vector>

#include <velkor/cmds/support/support.hpp>

namespace nb = nanobind;

namespace {

constexpr const char* kHelp = R"(Schedule multiple commands to run based on expansion of all inputs.

    Usage:
        expand <command> [parts...]

    Arguments:
        * command: Command to expand and execute
        * parts: Arguments with brace expansion support

    Returns:
        List of results from all executed commands

    Examples:
        # Buy for multiple symbols
        expand buy {AAPL,MSFT} $10_000 AF

        # Multiple price points and algos
        expand buy {NVDA,AMD} {$5_000,$9_000} {AF,LIM}
)";

constexpr long kDefaultMaxCombinations = 1000;

nb::object joined(nb::handle words) {
    return nb::str(" ").attr("join")(words);
}

// The alternatives of each word, in word order.
std::vector<nb::list> alternatives_of(nb::handle parts) {
    const nb::object expand = vk::import("halvix.expand").attr("expand_string_curly_braces");
    std::vector<nb::list> alternatives;
    for (nb::handle word : parts) alternatives.push_back(nb::list(expand(word)));
    return alternatives;
}

// How many lines the alternatives make, or -1 past `limit`.
long long combination_count(const std::vector<nb::list>& alternatives, long long limit) {
    long long count = 1;
    for (const nb::list& options : alternatives) {
        const long long n = static_cast<long long>(nb::len(options));
        if (n == 0) return 0;
        if (count > limit / n) return -1;
        count *= n;
    }
    return count;
}

// (command word, argument text) per combination, the last word's alternatives fastest.
std::vector<std::pair<nb::object, nb::object>> combinations(const std::vector<nb::list>& alternatives,
                                                            long long count) {
    std::vector<std::pair<nb::object, nb::object>> lines;
    std::vector<std::size_t> wheel(alternatives.size(), 0);
    for (long long made = 0; made < count; ++made) {
        nb::list rest;
        for (std::size_t i = 1; i < alternatives.size(); ++i) rest.append(alternatives[i][wheel[i]]);
        lines.emplace_back(alternatives[0][wheel[0]], joined(rest));
        for (std::size_t i = alternatives.size(); i-- > 0;) {
            if (++wheel[i] < nb::len(alternatives[i])) break;
            wheel[i] = 0;
        }
    }
    return lines;
}

long long max_combinations() {
    const nb::object setting = vk::module_global("MAX_COMBINATIONS");
    return setting.is_none() ? kDefaultMaxCombinations : nb::cast<long long>(setting);
}

vk::Coro run(nb::object self) {
    const nb::object parts = self.attr("parts");
    vk::log::info("Expanding request into commands: {}", joined(parts));
    if (nb::len(parts) == 0) co_return nb::list();  // no command word to read

    const std::vector<nb::list> alternatives = alternatives_of(parts);
    const long long limit = max_combinations();
    const long long count = combination_count(alternatives, limit);
    if (count < 0) {
        vk::log::error("Refusing to run more than {} commands from one request", limit);
        co_return vk::error_answer("Too many combinations: the limit is {} commands per request", limit);
    }
    const auto lines = combinations(alternatives, count);

    nb::list shown;
    for (const auto& [word, args] : lines) shown.append(word + nb::str(" ") + args);
    vk::log::info("Running commands ({}): {}", nb::int_(static_cast<Py_ssize_t>(count)), nb::repr(shown));

    nb::list runs;
    for (const auto& [word, args] : lines) runs.append(self.attr("runoplive")(word, args));
    const nb::object gathered = vk::import("asyncio").attr("gather")(*runs);

    nb::object results;
    std::optional<nb::python_error> failure;
    try {
        results = co_await gathered;
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;  // a cancellation passes through
        failure.emplace(std::move(e));
    }
    if (failure) {
        vk::log::exception(*failure, "Exception in multi-command execution?");
        co_return vk::error_answer("Exception in multi-command execution: {}", nb::str(failure->value()));
    }
    co_return nb::list(results);
}

}  // namespace

VK_MODULE(expand, m) {
    vk::import("halvix.expand");  // the expansion library loads with the command
    m.attr("MAX_COMBINATIONS") = kDefaultMaxCombinations;
    vk::Command(m, "IOpExpand", {"expand"})
        .doc(kHelp)
        .gateway()
        .arg("*parts",
             {.desc = "Command to expand then execute all combinations thereof", .fallback = nb::list()})
        .run(&run);
}
