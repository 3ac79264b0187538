// The `ostravel` command: schedules one command line to run once at a date and time (US/Eastern
// wall clock) as an entry of the host's schedule registry. The entry's run removes its own name
// however it ends, so the name is free again afterwards.
#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <utility>

#include <velkor/cmds/support/support.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr const char* kHelp =
    "Schedule a command to execute at a specific date+time.\n"
    "\n"
    "    Usage:\n"
    "        ostravel <name> <datetime> <command>\n"
    "\n"
    "    Arguments:\n"
    "        * name: Unique name for this scheduled event\n"
    "        * datetime: Date and time for execution (Eastern Time)\n"
    "        * command: The zimo command to run at the scheduled time\n"
    "\n"
    "    Returns:\n"
    "        False if name already exists or time is in the past\n"
    "\n"
    "    Examples:\n"
    "        # Schedule a buy for tomorrow\n"
    "        ostravel mybuy \"tomorrow 9:30\" \"buy AAPL 100 AF\"\n"
    "\n"
    "        # Schedule at specific datetime\n"
    "        ostravel sellall \"2025-04-15 16:00\" \"evict SPXW* -1 0\"\n"
    "    ";

// The day a leading "today" or "tomorrow" names (in the zone USE_TZ), with the rest of the text;
// nothing for text that starts otherwise. The help shows "tomorrow 9:30", which the free-form
// parser alone cannot read.
std::optional<std::pair<nb::object, std::string>> relative_day(const std::string& text, nb::handle zone) {
    const std::size_t start = text.find_first_not_of(" \t");
    if (start == std::string::npos) return std::nullopt;
    const std::size_t end = std::min(text.find_first_of(" \t", start), text.size());
    std::string word = text.substr(start, end - start);
    std::ranges::transform(word, word.begin(), [](unsigned char c) { return std::tolower(c); });
    int days;
    if (word == "today")
        days = 0;
    else if (word == "tomorrow")
        days = 1;
    else
        return std::nullopt;
    const nb::handle datetime = vk::import("datetime");
    const nb::object day = datetime.attr("datetime").attr("now")(zone).attr("date")() +
                           datetime.attr("timedelta")("days"_a = days);
    return std::pair{day, text.substr(end)};
}

// A wall-clock date-time read freely ("2025-04-15 16:00", "tomorrow 9:30"), taken in the zone
// USE_TZ. Text that names its own offset or zone is refused: only a wall-clock value is localised.
nb::object eastern_datetime(nb::handle text) {
    const nb::object zone = vk::import("pytz").attr("timezone")(cmd::helpers::use_tz());
    const nb::object parse = vk::import("dateutil.parser").attr("parse");
    nb::object parsed;
    if (const auto relative = relative_day(vk::str(text), zone)) {
        const auto& [day, rest] = *relative;
        const nb::object midnight =
            vk::import("datetime").attr("datetime")(day.attr("year"), day.attr("month"), day.attr("day"));
        parsed = rest.find_first_not_of(" \t") == std::string::npos ? midnight
                                                                    : parse(rest, "default"_a = midnight);
    } else {
        parsed = parse(text);
    }
    if (!parsed.attr("tzinfo").is_none())
        vk::raise(PyExc_ValueError, "Give a wall-clock time without a zone: '{}'", text);
    return zone.attr("localize")(parsed);
}

nb::dict hours_minutes_seconds(double seconds) {
    const long long whole = static_cast<long long>(seconds);  // toward zero: the fraction is dropped
    return vk::answer({{"hours", whole / 3600}, {"minutes", (whole % 3600) / 60}, {"seconds", whole % 60}});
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

vk::Coro run(nb::object self) {
    const nb::object name = self.attr("name"), when = self.attr("datetime"), cmd = self.attr("cmd");
    const nb::object scheduler = self.attr("state").attr("scheduler");
    for (nb::handle event : scheduler) {
        if (event.attr("name").equal(name)) {
            vk::log::error("[{} :: {}] Can't schedule because name already scheduled!", name, cmd);
            co_return nb::bool_(false);
        }
    }
    const nb::object now =
        vk::attr_path("datetime.datetime.now")(vk::import("pytz").attr("timezone")("US/Eastern"));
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
    co_return nb::none();
}

}  // namespace

VK_MODULE(ostravel, m) {
    m.doc() = "Command: ostravel\n\nCategory: Schedule Management\n";
    vk::Command(m, "IOpScheduleEvent", {"ostravel"})
        .doc(kHelp)
        .arg("name", {.desc = "Name of event (for listing and canceling in the future if needed)",
                      .annotation = vk::builtin("str")})
        .arg("datetime", {.desc = "Date and Time of event (timezone will be Eastern Time)",
                          .convert = nb::cpp_function(&eastern_datetime)})
        .arg("cmd", {.desc = "zimo command to run at the given time", .annotation = vk::builtin("str")})
        .run(&run);
}
