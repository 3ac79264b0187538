// The `ostravel` command: schedules one command line to run once at a date and time (US/Eastern
// wall clock) as an entry of the host's schedule registry. The entry's run removes its own name
// however it ends, so the name is free again afterwards.
#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <utility>

#include <velkor/cmds/kit/kit.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr const char* kHelp = R"(Schedule a command to execute at a specific date+time.

    Usage:
        ostravel <name> <datetime> <command>

    Returns:
        False if name already exists or time is in the past

    Examples:
        # Schedule a buy for tomorrow
        ostravel mybuy "tomorrow 9:30" "buy AAPL 100 AF"

        # Schedule at specific datetime
        ostravel sellall "2025-04-15 16:00" "evict SPXW* -1 0"
    )";

// Today's date in `zone` on the clock the event will wait by (the schedules' clock,
// halvix.mirrolet.CLOCK: the market's in the simulated terminal, the machine's otherwise). The
// argument is read before the command has its host, so it cannot ask the host itself.
nb::object today_in(nb::handle zone) {
    return vk::import("halvix.mirrolet").attr("CLOCK")(zone).attr("date")();
}

// The day a leading "today" or "tomorrow" names, with the rest of the text; nothing for text
// that starts otherwise. The help shows "tomorrow 9:30", which the free-form parser alone
// cannot read.
std::optional<std::pair<int, std::string>> relative_day(const std::string& text) {
    const std::size_t start = text.find_first_not_of(" \t");
    if (start == std::string::npos) return std::nullopt;
    const std::size_t end = std::min(text.find_first_of(" \t", start), text.size());
    std::string word = text.substr(start, end - start);
    std::ranges::transform(word, word.begin(), [](unsigned char c) { return std::tolower(c); });
    if (word == "today") return std::pair{0, text.substr(end)};
    if (word == "tomorrow") return std::pair{1, text.substr(end)};
    return std::nullopt;
}

// The parser's zone hook: called for every text, with the zone name or offset it found. Any
// zone is refused: "16:00 PST" taken as 16:00 Eastern would run three hours early.
nb::object refuse_zone(nb::handle name, nb::handle offset) {
    if (name.is_none() && offset.is_none()) return nb::none();
    vk::raise(PyExc_ValueError, "Give a wall-clock time without a zone (the time is Eastern): '{}'",
              name.is_none() ? offset : name);
}

// A wall-clock date-time read freely ("2025-04-15 16:00", "tomorrow 9:30", "9:30"), taken in the
// zone USE_TZ; a date or year left out is today's there. Text that names a zone or an offset is
// refused: only a wall-clock value is localised. So is text beyond ASCII: the free-form parser
// reads digits of other scripts ("٧" as the 7th), which no typed number of this terminal is.
nb::object eastern_datetime(nb::handle text) {
    if (!vk::truthy(text.attr("isascii")())) vk::raise(PyExc_ValueError, "Not a date: {}", nb::repr(text));
    const nb::object zone = vk::import("pytz").attr("timezone")(cmd::helpers::use_tz());
    const nb::object parse = vk::import("dateutil.parser").attr("parse");
    static const nb::handle no_zone =
        nb::cpp_function(&refuse_zone, "name"_a.none(), "offset"_a.none()).release();  // kept for the process
    const nb::handle datetime = vk::import("datetime");
    nb::object day = today_in(zone);
    std::string rest = vk::str(text);
    bool day_only = false;  // "tomorrow" alone: its midnight
    if (const auto relative = relative_day(rest)) {
        day = day + datetime.attr("timedelta")("days"_a = relative->first);
        rest = relative->second;
        day_only = rest.find_first_not_of(" \t") == std::string::npos;
    }
    const nb::object midnight =
        datetime.attr("datetime")(day.attr("year"), day.attr("month"), day.attr("day"));
    const nb::object parsed =
        day_only ? midnight : parse(vk::pystr(rest), "default"_a = midnight, "tzinfos"_a = no_zone);
    return zone.attr("localize")(parsed);
}

nb::dict hours_minutes_seconds(double seconds) {
    const long long whole = static_cast<long long>(seconds);  // toward zero: the fraction is dropped
    return product::answer(
        {{"hours", whole / 3600}, {"minutes", (whole % 3600) / 60}, {"seconds", whole % 60}});
}

vk::Coro doit(nb::object self) {
    const nb::object name = self.attr("name"), cmd = self.attr("cmd"), state = self.attr("state");
    enum class Ending { completed, cancelled, failed } ending = Ending::completed;
    std::optional<nb::python_error> failure;
    try {
        vk::log::info("[{} :: {}] RUNNING UR CMD!", name, cmd);
        co_await state.attr("buildAndRun")(cmd);
        vk::log::info("[{} :: {}] Completed UR CMD!", name, cmd);
    } catch (nb::python_error& e) {
        if (e.matches(vk::import("asyncio").attr("CancelledError"))) {
            ending = Ending::cancelled;
        } else if (e.matches(PyExc_Exception)) {
            ending = Ending::failed;
            failure.emplace(std::move(e));
        } else {
            throw;
        }
    }
    if (ending == Ending::cancelled)
        vk::log::warning("[{} :: {}] Future Scheduled Task Canceled!", name, cmd);
    if (ending == Ending::failed)
        vk::log::exception(*failure, "[{} :: {}] Scheduled event failed?", name, cmd);
    state.attr("scheduler").attr("cancel")(name);
    vk::log::info("[{}] Removed scheduled event!", name);
    co_return nb::none();
}

// A line whose word names no command or alias now is scheduled all the same (an alias of that
// name may be made before it runs), and said so beside its scheduling.
void warn_if_unknown(nb::handle state, nb::handle name, nb::handle cmd) {
    const nb::list words = nb::borrow<nb::list>(nb::str(cmd).attr("split")());
    if (nb::len(words) == 0) return;
    if (vk::truthy(state.attr("dispatch").attr("knows")(words[0]))) return;
    vk::log::warning(
        "[{} :: {}] {} is no command or alias now: the line will fail when it runs unless an "
        "alias of that name is made first",
        name, cmd, words[0]);
}

vk::Coro run(nb::object self) {
    const nb::object name = self.attr("name"), when = self.attr("datetime"), cmd = self.attr("cmd");
    const nb::object scheduler = self.attr("state").attr("scheduler");
    for (nb::handle event : scheduler) {
        if (event.attr("name").equal(name)) {
            vk::log::error("[{} :: {}] Can't schedule because name already scheduled!", name, cmd);
            co_return nb::bool_(false);
        }
    }
    const nb::object now = product::now_eastern(self.attr("state")).attr("to_stdlib")();
    const nb::object one_second = vk::import("datetime").attr("timedelta")("seconds"_a = 1);
    if ((now - one_second) > when) {
        vk::log::error("You requested to schedule something in the past? Not scheduling.");
        co_return nb::bool_(false);
    }
    const double wait = nb::cast<double>((when - now).attr("total_seconds")());
    vk::log::info("[{} :: {} :: {}] Scheduling: {}", name, when, hours_minutes_seconds(wait), cmd);
    vk::log::info("[{} :: {}] command is scheduled to run in {:,.2f} seconds ({:,.2f} minutes)!", name, cmd,
                  wait, wait / 60);
    const nb::object schedule = vk::import("halvix.mirrolet").attr("BGSchedule")("start"_a = when);
    const nb::object entry = scheduler.attr("create")(name, vk::coroutine_function("doit", &doit)(self),
                                                      "schedule"_a = schedule, "meta"_a = cmd);
    vk::log::info("[{} :: {}] Scheduled via: {}", name, cmd, entry);
    warn_if_unknown(self.attr("state"), name, cmd);
    co_return nb::none();
}

}  // namespace

VK_MODULE(ostravel, m) {
    m.doc() = "Command: ostravel\n\nCategory: Schedule Management\n";
    cmd::Command(m, "IOpScheduleEvent", {"ostravel"})
        .help(kHelp)
        .arg("name", {.desc = "Name of event (for listing and canceling in the future if needed)",
                      .help = "Unique name for this scheduled event",
                      .annotation = vk::builtin("str")})
        .arg("datetime", {.desc = "Date and Time of event (timezone will be Eastern Time)",
                          .help = "Date and time for execution (Eastern Time)",
                          .convert = nb::cpp_function(&eastern_datetime)})
        .arg("cmd", {.desc = "zimo command to run at the given time",
                     .shown_as = "command",
                     .help = "The zimo command to run at the scheduled time",
                     .annotation = vk::builtin("str")})
        .run(&run);
}
