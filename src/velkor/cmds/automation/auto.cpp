// The `auto` command: starts, stops, previews and reports named instances of predicate
// templates through the host's template store and predicate runtime.
#include <velkor/cmds/kit/kit.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// Each typed argument goes through the converter or check registered for it, and `run` then reads
// the results as attributes of the command record. `run` chooses by the action: preview and start
// first load the template into the store, while stop and the reports go straight to the store. The
// template's full text as typed names it in every store call, paired with the instance name where
// one instance is meant. Only start touches the predicate runtime: it readies the predicates, then
// activates the ids the store hands back.
constexpr const char* kHelp = R"(Create/enable or stop named predicate DSL configurations.

    Usage:
        auto <action> <template> <name> [properties...]

    Returns:
        None (manages predicate templates)

    Examples:
        # Start a predicate
        auto start builtin:algo_flipper.dsl spy-flipper watch_symbol=SPY

        # Stop a predicate
        auto stop builtin:algo_flipper.dsl spy-flipper

        # Preview a template
        auto preview builtin:algo_flipper.dsl spy-flipper
    )";

nb::object lower(nb::handle word) {
    return word.attr("lower")();
}

// The comparison is exact, so it relies on `lower` having converted the word. The words here and
// the branches of `run` must stay in step: a word added only here would fall through to the last
// branch of `run`, which logs an error and does nothing.
bool known_action(nb::handle action) {
    for (const char* word : {"start", "stop", "preview", "report-all", "report"}) {
        if (action.equal(nb::str(word))) return true;
    }
    return false;
}

bool known_namespace(nb::handle name) {
    if (!vk::contains(name, nb::str(":"))) return false;
    // Only the text before the first colon counts, so "FILE:/tmp/a.dsl" gives "file" and passes. A
    // second colon also passes here and is refused later by `load_template`.
    const nb::object space = name.attr("split")(":", 1)[nb::int_(0)].attr("lower")();
    return space.equal(nb::str("builtin")) || space.equal(nb::str("file"));
}

// "key=value" words into a map; a later key wins; a word without "=" fails the conversion.
nb::dict properties_of(nb::handle words) {
    nb::dict properties;
    for (nb::handle word : words) {
        const nb::object text = word.attr("strip")();
        if (!vk::contains(text, nb::str("=")))
            vk::raise(PyExc_ValueError, "Property '{}' is not key=value", text);
        // Splits at the first "=" only, so a value may hold more of them: "cond=a=b" gives the key
        // "cond" and the value "a=b".
        const nb::object pair = text.attr("split")("=", 1);
        properties[pair[nb::int_(0)]] = pair[nb::int_(1)];
    }
    return properties;
}

// Rewrites the record's own property map in place, passing only values that contain a colon
// through the host's scan. `load_template` ignores the returned map and depends on this change in
// place.
nb::object parse_properties(nb::handle self) {
    const nb::object properties = self.attr("properties");
    const nb::object scan = self.attr("state").attr("scanStringReplacePositionsWithSymbols");
    // The keys are copied into a list first, so the loop does not walk the map while writing to
    // it.
    for (nb::handle key : nb::list(vk::builtin("list")(properties))) {
        const nb::object value = properties[key];
        if (vk::contains(value, nb::str(":"))) properties[key] = scan(value);
    }
    return properties;
}

// Only the namespace is compared without regard to case: a file path reaches the store as
// typed (a case-sensitive file system needs its capitals); a built-in name is lower-cased.
void load_template(nb::handle self, nb::handle store) {
    const nb::object template_name = self.attr("templateName");
    const nb::object parts = template_name.attr("split")(":");
    // Exactly one colon is allowed: "builtin:algo_flipper.dsl" gives two parts, "file:a:b" gives
    // three and raises before the properties or the store are touched.
    if (nb::len(parts) != 2) {
        vk::raise(PyExc_ValueError, "templateName must be namespace:name - given {}", template_name);
    }
    // Must come before `run` reads `properties` for the preview or the activation, or the store
    // would get the values unscanned.
    parse_properties(self);
    const nb::object space = parts[nb::int_(0)].attr("lower")();
    if (space.equal(nb::str("builtin"))) {
        // The second argument is the whole name as typed, not the lower-cased part, because `run`
        // passes that same text to the store afterwards.
        store.attr("from_builtin")(parts[nb::int_(1)].attr("lower")(), template_name);
    } else if (space.equal(nb::str("file"))) {
        store.attr("from_file")(parts[nb::int_(1)], template_name);
    } else {
        vk::raise(PyExc_ValueError, "templateName arg must have namespace builtin: or file: - given {}",
                  template_name);
    }
}

// `self` is taken by value so that the coroutine holds its own reference while it is suspended in
// the gather.
vk::Coro run(nb::object self) {
    const nb::object state = self.attr("state");
    const nb::object store = state.attr("crandivTemplates");
    const nb::object action = self.attr("action"), template_name = self.attr("templateName"),
                     name = self.attr("name");
    const nb::object pformat = vk::import("prettyprinter").attr("pformat");
    const auto is = [&](const char* word) { return action.equal(nb::str(word)); };
    if (is("preview")) {
        load_template(self, store);
        vk::log::info("[{}] {}", template_name,
                      store.attr("preview_template")(template_name, self.attr("properties")));
    } else if (is("start")) {
        load_template(self, store);
        const nb::object result =
            store.attr("activate")(template_name, name, self.attr("properties"), "enable"_a = true);
        // The answer may be any iterable; it is made a list and its length checked before items
        // are taken by position. Only the second and third are used: the ids to start and all the
        // ids.
        const nb::list items(vk::builtin("list")(result));
        if (nb::len(items) != 3)
            vk::raise(PyExc_ValueError, "expected 3 values to unpack, got {}", nb::len(items));
        const nb::object starts = items[1], all_ids = items[2];
        const nb::object runtime = state.attr("crandivRuntime");
        nb::list predicates;
        for (nb::handle id : all_ids) {
            const nb::object predicate = runtime[id];
            // An id for which the runtime gives nothing is left out of the setup instead of
            // failing the start.
            if (vk::truthy(predicate)) predicates.append(predicate);
        }
        nb::list setups;
        for (nb::handle predicate : predicates) setups.append(state.attr("predicateSetup")(predicate));
        // The setups are awaited together, and activation waits for all of them. If one raises,
        // the error leaves `run` here and no id is activated.
        co_await vk::import("asyncio").attr("gather")(*setups);
        // Setup covers all the ids, activation only those the store listed as starts.
        for (nb::handle id : starts) {
            vk::log::info("Starting crandiv predicate id: {}", id);
            runtime.attr("activate")(id);
        }
    } else if (is("stop")) {
        // Stopping what never started stops nothing: said, so that the line is not read as done.
        if (!vk::contains(store.attr("instances"), nb::make_tuple(template_name, name))) {
            vk::log::error("[{} :: {}] :: No such configuration runs: nothing stopped", template_name, name);
            co_return nb::none();
        }
        store.attr("deactivate")(template_name, name);
    } else if (is("report-all")) {
        vk::log::info("{}", pformat(store.attr("get_system_health_report")()));
    } else if (is("report")) {
        vk::log::info("[{} :: {}] :: {}", template_name, name,
                      pformat(store.attr("get_performance_summary")(template_name, name)));
        vk::log::info("[{} :: {}] :: {}", template_name, name,
                      pformat(store.attr("get_performance_events")(template_name, name)));
    } else {
        vk::log::error("[{} :: {}] :: Unknown command?", template_name, name);
    }
    co_return nb::none();
}

}  // namespace

// The action is lower-cased by its converter, so "START" works as "start". The template name has a
// check but no converter, so its capitals reach `run` and the store calls; stop and report
// therefore need the same spelling as start.
VK_MODULE(auto, m) {
    cmd::Command(m, "IOpPredicateAutoRunner", {"auto"})
        .help(kHelp)
        .gateway()
        .arg("action", {.desc = "Command for predicate runner. one of: start, stop, report",
                        .help = "Action to perform (start, stop, preview, report, report-all)",
                        .convert = nb::cpp_function(&lower),
                        .verify = nb::cpp_function(&known_action),
                        .annotation = vk::builtin("str")})
        .arg("templateName",
             {.desc = "Name of template to pull for applying replacements and creating predicates. "
                      "Note: template format is kind:name where kind is `builtin` or `file`",
              .shown_as = "template",
              .help = "Template name (builtin:name or file:name)",
              .verify = nb::cpp_function(&known_namespace),
              .annotation = vk::builtin("str")})
        .arg(
            "name",
            {.desc = "Name for template+parameters combination (scoped to `templateName` for all operations)",
             .help = "Instance name for this configuration",
             .annotation = vk::builtin("str")})
        .arg("*properties", {.desc = "key-value parameters used in template",
                             .help = "Key-value pairs for template variables",
                             .convert = nb::cpp_function(&properties_of),
                             .annotation = vk::builtin("dict")})
        .method("parseProperties", &parse_properties)
        .run(&run);
}
