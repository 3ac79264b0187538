// The `meta` command: what the command system holds — every registered class with its words,
// category, source file and description, and counts per category — printed as tables and
// returned as rows.
//
// The registry list is the framework's own object, taken when this module loads (classes
// registered later still show); the operation map exists only once every command module has
// loaded, so it is read from velkor.cmds at each call.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <halvix/frame.hpp>
#include <velkor/cmds/kit/kit.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr const char* kHelp = R"(Show internal command system state and debug information.

    Usage:
        meta [mode]

    Returns:
        - mode: The display mode used
        - commands: Command listing rows (summary, detail, all)
        - files: Commands grouped by source file (files, all)
        - statistics: Counts per category (stats, all)

    Examples:
        meta
        meta stats
        meta detail
)";

constexpr std::size_t kDescriptionWidth = 80;

// Finds the list through the module attribute of the same name, which VK_MODULE sets at the
// bottom; the two spellings must stay equal. Every listing starts here, so each one shows the
// registry as it stands at the time of the call.
nb::list registry() {
    return nb::list(vk::module_global("_COMMAND_REGISTRY"));
}

// The first word is shown as the command and the rest as its aliases. The callers index [0] and
// count length minus one, so each class has to carry at least one word.
nb::object words_of(nb::handle cls) {
    return cls.attr("__command_names__");
}

nb::object joined(nb::handle words) {
    return nb::str(", ").attr("join")(words);
}

// The defining module's file relative to the working directory (a lexical prefix), else "unknown".
nb::object source_path(nb::handle cls) {
    // relative_to raises when the file lies outside the working directory, and getfile raises for
    // a class without a source file. Both end as "unknown", so one odd class can't stop a whole
    // listing.
    try {
        const nb::object file = vk::import("inspect").attr("getfile")(cls);
        const nb::handle path = vk::import("pathlib").attr("Path");
        return nb::str(path(file).attr("relative_to")(path.attr("cwd")()));
    } catch (nb::python_error& e) {
        // KeyboardInterrupt and SystemExit don't derive from Exception and travel on to the
        // caller.
        if (!e.matches(PyExc_Exception)) throw;
        return nb::str("unknown");
    }
}

// The first line of the stripped documentation text, cut after 80 code points with "...".
nb::object description(nb::handle cls) {
    const nb::object doc = nb::getattr(cls, "__doc__", nb::none());
    if (doc.is_none() || !vk::truthy(doc)) return nb::str("");
    // Stripping comes before the split: text that opens with a newline would otherwise give an
    // empty first line.
    nb::object line = doc.attr("strip")().attr("split")("\n")[nb::int_(0)];
    // A line of exactly 80 passes whole; one of 81 loses its last character and comes out 83 long
    // with the dots.
    if (nb::len(line) > kDescriptionWidth) {
        line = line[nb::slice(nb::none(), nb::int_(kDescriptionWidth), nb::none())] + nb::str("...");
    }
    return line;
}

// Naming the columns fixes their order and keeps the headings when there are no rows at all. Each
// name must match a key of the row dicts, since a key left out of the list doesn't reach the
// printed table.
nb::object frame_of(const nb::list& rows, std::initializer_list<const char*> columns) {
    nb::list names;
    for (const char* column : columns) names.append(column);
    return vk::import("pandas").attr("DataFrame")(rows, "columns"_a = names);
}

// Sorted by (category, class name) in code-point order; equal pairs keep registration order.
nb::list sorted_by_category_and_name(const nb::list& classes) {
    const nb::object key = nb::cpp_function([](nb::handle cls) {
        return nb::make_tuple(cls.attr("__command_category__"), cls.attr("__name__"));
    });
    return nb::borrow<nb::list>(vk::builtin("sorted")(classes, "key"_a = key));
}

// Builds one dict per class, prints them as a frame and returns the same rows, so the caller gets
// the data as well as the table. The unnamed first parameter is the command object, which the
// coroutine binding passes in.
vk::Coro show_command_listing(nb::object, bool detailed) {
    nb::list rows;
    for (nb::handle cls : sorted_by_category_and_name(registry())) {
        const nb::object words = words_of(cls);
        nb::dict row;
        row["Category"] = cls.attr("__command_category__");
        row["Command"] = words[nb::int_(0)];
        // Words ("a", "b", "c") give "b, c"; a single word leaves an empty slice and so an empty
        // cell.
        row["Aliases"] = joined(words[nb::slice(nb::int_(1), nb::none(), nb::none())]);
        row["Class"] = cls.attr("__name__");
        if (detailed) {
            // Done only in the detailed view, as it inspects the class and its file system path
            // for each row.
            row["File"] = source_path(cls);
            row["Description"] = description(cls);
        }
        rows.append(row);
    }
    const nb::object df =
        detailed ? frame_of(rows, {"Category", "Command", "Aliases", "Class", "File", "Description"})
                 : frame_of(rows, {"Category", "Command", "Aliases", "Class"});
    halvix::printFrame(df, detailed ? "Command System Detailed View" : "Command System Overview");
    co_return rows;
}

// Works in two passes: classes are first grouped by file, then the groups are flattened into rows
// ordered by path. Classes with no path to show share the "unknown" group.
vk::Coro show_files_listing(nb::object) {
    nb::dict groups;  // source path -> entries, in registration order
    for (nb::handle cls : registry()) {
        const nb::object path = source_path(cls);
        if (!vk::contains(groups, path)) groups[path] = nb::list();
        nb::dict entry;
        entry["Command"] = joined(words_of(cls));
        entry["Class"] = cls.attr("__name__");
        entry["Category"] = cls.attr("__command_category__");
        // Borrowing refers to the list held in the dict, so the append changes the group itself.
        nb::borrow<nb::list>(groups[path]).append(entry);
    }
    nb::list rows;
    // Only the paths are sorted; entries within a file stay in registration order.
    for (nb::handle path : vk::builtin("sorted")(groups)) {
        for (nb::handle entry : groups[path]) {
            nb::dict row;
            row["File"] = path;
            // "File" is set before the update, so it leads the row and the entry's keys follow.
            row.update(entry);
            rows.append(row);
        }
    }
    halvix::printFrame(frame_of(rows, {"File", "Command", "Class", "Category"}), "Commands by Source File");
    co_return rows;
}

vk::Coro show_statistics(nb::object) {
    // All counting comes before the first line.
    const nb::object op_map = vk::import("velkor.cmds").attr("OP_MAP");
    nb::dict category_counts;
    // Command totals come from the operation map, while classes and aliases below come from the
    // registry. The figures have separate sources and needn't add up.
    Py_ssize_t commands = 0;
    for (auto [category, words] : nb::borrow<nb::dict>(op_map)) {
        category_counts[category] = nb::len(words);
        commands += nb::len(words);
    }
    const nb::list classes = registry();
    Py_ssize_t aliases = 0;
    // A class with three words adds two aliases, one with a single word adds none.
    for (nb::handle cls : classes) aliases += nb::len(words_of(cls)) - 1;

    const char* rule = "============================================================";
    vk::log::info(rule);
    vk::log::info("COMMAND SYSTEM STATISTICS");
    vk::log::info(rule);
    vk::log::info("");
    vk::log::info("Total Categories:       {}", nb::len(op_map));
    vk::log::info("Total Commands:         {}", commands);
    vk::log::info("Unique Command Classes: {}", nb::len(classes));
    vk::log::info("Total Command Aliases:  {}", aliases);
    vk::log::info("");
    vk::log::info("Commands by Category:");
    vk::log::info("------------------------------------------------------------");
    for (nb::handle category : vk::builtin("sorted")(category_counts)) {
        vk::log::info("  {:30s} {:>3d} commands", category, category_counts[category]);
    }
    vk::log::info("");
    vk::log::info(rule);

    // Largest first; equal counts keep the operation map's order (a stable sort).
    std::vector<std::pair<Py_ssize_t, nb::object>> by_count;
    // Dicts iterate in insertion order, which here is the operation map's; the stable sort below
    // relies on it for ties.
    for (auto [category, count] : category_counts)
        by_count.emplace_back(nb::cast<Py_ssize_t>(count), nb::borrow(category));
    // Compares counts alone, so the Python objects are not ordered: counts 5, 9, 5 become 9, 5, 5
    // with both fives in their earlier order.
    std::stable_sort(by_count.begin(), by_count.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    nb::list rows;
    for (const auto& [count, category] : by_count) {
        rows.append(product::answer({{"Category", category}, {"Commands", count}}));
    }
    // Added after the sort, since the total would otherwise move to the top. These rows serve the
    // printed table only; the answer carries category_counts instead.
    rows.append(product::answer({{"Category", "TOTAL"}, {"Commands", commands}}));
    halvix::printFrame(frame_of(rows, {"Category", "Commands"}), "Commands per Category");

    co_return product::answer({{"total_categories", nb::len(op_map)},
                               {"total_commands", commands},
                               {"unique_command_classes", nb::len(classes)},
                               {"total_aliases", aliases},
                               {"category_counts", category_counts}});
}

bool is_one_of(nb::handle mode, std::initializer_list<const char*> modes) {
    for (const char* name : modes) {
        if (mode.equal(nb::str(name))) return true;
    }
    return false;
}

// Checks the mode, then awaits the matching listings one after another, so under "all" the tables
// print in the order commands, files, statistics.
vk::Coro run(nb::object self) {
    const nb::object mode = self.attr("mode").attr("lower")();
    // "details" is taken as another spelling of "detail", and the answer repeats whichever was
    // typed, in lower case. A new mode has to be added here and in the branch that serves it.
    if (!is_one_of(mode, {"summary", "detail", "details", "files", "stats", "all"})) {
        co_return product::error_answer("Unknown mode '{}'. Valid: summary, detail, files, stats, all", mode);
    }
    // Each section starts empty, so the answer has the same keys in every mode and a section that
    // wasn't asked for reads as an empty list or dict.
    nb::dict result = product::answer(
        {{"mode", mode}, {"commands", nb::list()}, {"files", nb::list()}, {"statistics", nb::dict()}});
    if (is_one_of(mode, {"summary", "detail", "details", "all"})) {
        // True for "detail", "details" and "all", the other modes that enter this branch.
        const bool detailed = !mode.equal(nb::str("summary"));
        // Called by name on the Python object, so the string must match the one given to
        // .coroutine() in VK_MODULE.
        result["commands"] = co_await self.attr("show_command_listing")("detailed"_a = detailed);
    }
    if (is_one_of(mode, {"files", "all"})) result["files"] = co_await self.attr("show_files_listing")();
    if (is_one_of(mode, {"stats", "all"})) result["statistics"] = co_await self.attr("show_statistics")();
    co_return result;
}

}  // namespace

VK_MODULE(meta, m) {
    // Shares the framework's list rather than a copy, under the name registry() looks up.
    m.attr("_COMMAND_REGISTRY") = vk::import("velkor.cmds.base").attr("_COMMAND_REGISTRY");
    cmd::Command(m, "IOpMeta", {"meta"})
        .help(kHelp)
        .arg("mode", {.desc = "Display mode: 'summary' (default), 'detail', 'files', or 'stats'",
                      .help = "'summary' (default), 'detail', 'files', 'stats', or 'all'",
                      .fallback = nb::str("summary"),
                      .annotation = vk::builtin("str")})
        .coroutine("show_command_listing", &show_command_listing, "detailed"_a = false,
                   "Show all commands organized by category with their source files.")
        .coroutine("show_files_listing", &show_files_listing, "Show commands grouped by source file.")
        .coroutine("show_statistics", &show_statistics,
                   "Command statistics: categories, commands, classes, aliases.")
        .run(&run);
}
