// The `expand` command: every combination of a line's brace alternatives, run at once.
//
// Each word is expanded by halvix.expand before anything runs; the product is walked like an
// odometer (the last word fastest) and every line goes through the host's dispatcher, all
// gathered together, their steps in turns of at most BULK_TURN seconds of the loop. Results come
// back in combination order. One line can start any number
// of commands (orders included), so the module settings MAX_COMBINATIONS and MAX_TEXT_LENGTH
// bound a request; both are checked on the counted sizes of the expansions, before any line or
// alternative is made.
#include <vector>

#include <velkor/cmds/kit/kit.hpp>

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
constexpr long kDefaultMaxTextLength = 1'000'000;

nb::object joined(nb::handle words) {
    return nb::str(" ").attr("join")(words);
}

// What a request would run, from each word's expansion size (counted by halvix.expand without
// making any text): command lines, and their characters with the blanks between words. The
// count stops at the first word that takes either past its limit.
struct Request {
    nb::object lines = nb::int_(1);
    nb::object text = nb::int_(0);
};

Request measure(nb::handle parts, long long most_lines, long long most_text) {
    const nb::object size_of = vk::import("halvix.expand").attr("expansion_size");
    Request request;
    bool first = true;
    for (nb::handle word : parts) {
        const nb::tuple size = nb::borrow<nb::tuple>(size_of(word));
        const nb::object blanks = first ? nb::object(nb::int_(0)) : request.lines;
        request.text = (request.text + blanks) * size[0] + size[1] * request.lines;
        request.lines = request.lines * size[0];
        first = false;
        if (request.lines > nb::int_(most_lines) || request.text > nb::int_(most_text)) break;
    }
    return request;
}

// The alternatives of each word, in word order.
std::vector<nb::list> alternatives_of(nb::handle parts) {
    const nb::object expand = vk::import("halvix.expand").attr("expand_string_curly_braces");
    std::vector<nb::list> alternatives;
    for (nb::handle word : parts) alternatives.push_back(nb::list(expand(word)));
    return alternatives;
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

vk::Coro run(nb::object self) {
    const nb::object parts = self.attr("parts");
    vk::log::info("Expanding request into commands: {}", joined(parts));
    if (nb::len(parts) == 0) co_return nb::list();  // no command word to read

    const long long limit = product::count_setting("MAX_COMBINATIONS"),
                    most_text = product::count_setting("MAX_TEXT_LENGTH");
    const Request request = measure(parts, limit, most_text);
    if (request.lines > nb::int_(limit)) {
        vk::log::error("Refusing to run more than {} commands from one request", limit);
        co_return product::error_answer("Too many combinations: the limit is {} commands per request", limit);
    }
    if (request.text > nb::int_(most_text)) {
        vk::log::error("Refusing {} characters of commands from one request", request.text);
        co_return product::error_answer(
            "Too much text: the commands would hold {} characters; the limit is {} per request", request.text,
            most_text);
    }
    const long long count = nb::cast<long long>(request.lines);
    const auto lines = combinations(alternatives_of(parts), count);

    // A word that names no command and no alias runs as nothing, line after line: its place
    // in the answer holds nothing, and the log says why (the line then has failed).
    const nb::object knows = self.attr("state").attr("dispatch").attr("knows");  // a command or an alias
    nb::list unknown;
    for (const auto& [word, args] : lines) {
        if (!vk::truthy(knows(word)) && !vk::contains(unknown, word)) unknown.append(word);
    }
    if (nb::len(unknown) > 0) {
        vk::log::error("[expand] {} names no command and no alias: its lines run nothing",
                       nb::str(", ").attr("join")(unknown));
    }
    nb::list shown;
    for (const auto& [word, args] : lines) shown.append(word + nb::str(" ") + args);
    vk::log::info("Running commands ({}): {}", nb::int_(static_cast<Py_ssize_t>(count)), nb::repr(shown));

    nb::list runs;
    // Each line's refusal is said naming it: the list answered shows them unnamed, or not at all
    // when the expansion runs unattended itself.
    for (const auto& [word, args] : lines) runs.append(self.attr("runopunattended")(word, args));

    nb::object results;
    std::optional<nb::python_error> failure;
    try {
        // A thousand lines (orders among them) run in turns of the loop, not in one.
        results = co_await cmd::gather_in_turns(runs, cmd::bulk_turn());
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;  // a cancellation passes through
        failure.emplace(std::move(e));
    }
    if (failure) {
        vk::log::exception(*failure, "Exception in multi-command execution?");
        co_return product::error_answer("Exception in multi-command execution: {}",
                                        nb::str(failure->value()));
    }
    co_return nb::list(results);
}

}  // namespace

VK_MODULE(expand, m) {
    vk::import("halvix.expand");  // the expansion library loads with the command
    // Settings, read at each run: the command lines one request may start, and their characters.
    m.attr("MAX_COMBINATIONS") = kDefaultMaxCombinations;
    m.attr("MAX_TEXT_LENGTH") = kDefaultMaxTextLength;
    // Seconds of the loop one turn of the lines' steps may take before the loop gets its turn.
    m.attr("BULK_TURN") = nb::float_(0.01);
    cmd::Command(m, "IOpExpand", {"expand"})
        .doc(kHelp)
        .gateway()
        .arg("*parts",
             {.desc = "Command to expand then execute all combinations thereof", .fallback = nb::list()})
        .run(&run);
}
