// The account's close lock: the terminals of one account on one machine judge and send their
// closes one terminal at a time, whatever their data directories.
//
// An order on what the account holds (a close, a buy that reduces, a change of either) takes the
// lock in `ready`, before the account is learned for it, and keeps it until the broker has
// acknowledged the order and, when it filled, the client follows the new position; the next
// terminal then learns an account that holds the first one's close or its fill. The lock is an
// advisory file lock (flock) in the user's runtime directory ($XDG_RUNTIME_DIR, else
// ~/.cache/velkor), named by the account, so every terminal of that user shares it and nothing of
// another machine does. The file is opened once (its folder made once) and stays open for the
// session: a hold locks it and its end unlocks it, and a file removed meanwhile is opened anew
// where its path names it. Within one terminal the tasks share one hold (the gate knows its own
// orders the moment it sends them): the file is locked while any of them holds it, and only its
// closes of one contract wait for each other (a fill's position comes after its status). Every
// hold ends: at the acknowledgement, when the order is refused, when its task ends unsent, and at
// the latest CLOSE_LOCK_HOLD seconds on; a terminal that waits CLOSE_LOCK_WAIT seconds for
// another's refuses its order, naming the setting.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <unordered_set>

#include <vk/file.hpp>
#include <vk/settings.hpp>

#include "velkor/ordergate/gate.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace velkor::ordergate {
namespace {

// Seconds between tries of a lock another terminal holds, and at most between looks at a sent
// order or at another close of this terminal in flight (a change of the hold wakes those sooner).
constexpr double kLockPoll = 0.002;

// An account id as a file name takes it: letters, digits, "-", "_" and "." (an id is the
// gateway's text, which names no path).
std::string file_key(nb::handle accounts) {
    std::string key;
    for (nb::handle account : vk::builtin("sorted")(accounts)) {
        if (!key.empty()) key += '-';
        for (const char c : vk::str(nb::str(account))) {
            const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || vk::is_digit(c) ||
                               c == '-' || c == '_' || c == '.';
            key += plain ? c : '_';
        }
    }
    return key.empty() || key.front() == '.' ? "account" + key : key;
}

// The folders of lock files made (or found) by this process: each is made once, not at every
// close. One that goes away meanwhile is made again when its file cannot be opened.
std::unordered_set<std::string>& made_folders() {
    static std::unordered_set<std::string> made;
    return made;
}

// The folder of the lock files: in the user's runtime directory as the environment names it now.
nb::object lock_folder() {
    nb::handle os = vk::import("os");
    nb::handle path = os.attr("path");
    const nb::object runtime = os.attr("environ").attr("get")("XDG_RUNTIME_DIR", "");
    if (vk::truthy(runtime)) {
        const nb::object folder = path.attr("join")(runtime, "velkor");
        if (made_folders().contains(vk::str(nb::str(folder)))) return folder;
        if (vk::truthy(path.attr("isdir")(runtime))) return folder;
    }
    return path.attr("join")(path.attr("expanduser")("~"), ".cache", "velkor");
}

void make_folder(nb::handle folder) {
    vk::import("os").attr("makedirs")(folder, "mode"_a = 0700, "exist_ok"_a = true);
    made_folders().insert(vk::str(nb::str(folder)));
}

// The lock file of the account the gate's client is connected to.
nb::object lock_path(nb::handle gate, nb::handle folder) {
    const nb::object accounts = gate.attr("_client").attr("managedAccounts")();
    return vk::import("os").attr("path").attr("join")(folder,
                                                      vk::pystr("closes-" + file_key(accounts) + ".lock"));
}

// A lock file open for the session: locking and unlocking it costs no open and close at each
// close. Closed with the gate's hold (the capsule's end).
struct LockFile {
    int fd = -1;
    std::string path;
};

void close_lock_file(void* file) noexcept {
    auto* kept = static_cast<LockFile*>(file);
    if (kept->fd >= 0) ::close(kept->fd);
    delete kept;
}

// Whether the open file is still the one its path names: a lock file removed (and made anew by
// another terminal) would let two terminals each lock a file of their own.
bool names_it(int fd, const std::string& path) {
    struct stat opened{}, named{};
    return ::fstat(fd, &opened) == 0 && ::stat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
           opened.st_ino == named.st_ino;
}

// The hold's open lock file `path`, opened (its folder made) when it has none of that file yet;
// nullptr when its folder went away since it was made (it is found again).
const LockFile* open_lock_file(nb::handle hold, nb::handle folder, nb::handle path) {
    const nb::bytes encoded(vk::import("os").attr("fsencode")(path));
    const std::string name(encoded.c_str(), encoded.size());
    const nb::object kept = hold["file"];
    if (!kept.is_none()) {
        const auto* file = static_cast<const LockFile*>(nb::borrow<nb::capsule>(kept).data());
        if (file->path == name) return file;
    }
    const std::string where = vk::str(nb::str(folder));
    const bool known = made_folders().contains(where);
    if (!known) make_folder(folder);
    const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 && errno == ENOENT && known) {
        made_folders().erase(where);
        return nullptr;
    }
    if (fd < 0) vk::raise_os_error(errno, path);
    auto* file = new LockFile{fd, name};
    hold["file"] = nb::capsule(file, &close_lock_file);  // closes the one it replaces
    return file;
}

// The lock taken on the account's lock file, waited for until `deadline` (monotonic seconds):
// its descriptor, or -1 when another terminal held it throughout.
vk::Coro locked_file(nb::object gate, nb::object hold, double deadline) {
    for (;;) {
        const nb::object folder = lock_folder();
        const nb::object path = lock_path(gate, folder);
        const LockFile* file = open_lock_file(hold, folder, path);
        if (file == nullptr) continue;  // its folder is found (and made) again
        if (::flock(file->fd, LOCK_EX | LOCK_NB) == 0) {
            // Locked: the file its path names still (one removed is opened anew and locked).
            if (names_it(file->fd, file->path)) co_return nb::int_(file->fd);
            ::flock(file->fd, LOCK_UN);
            hold["file"] = nb::none();
            continue;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) vk::raise_os_error(errno, path);
        if (vk::monotonic_seconds() >= deadline) co_return nb::int_(-1);
        co_await vk::sleep(kLockPoll);
    }
}

nb::object token_var(nb::handle gate) {
    return gate.attr("_closeToken");
}

// Tells those who wait on this terminal's hold that it changed (a part of it ended, a sent
// close's status came), so that they look again at once rather than at their next poll.
void tell(nb::handle hold) {
    const nb::object woken = hold["woken"];
    if (!woken.is_none() && !vk::truthy(woken.attr("done")())) woken.attr("set_result")(nb::none());
}

// Waits kLockPoll at most, less once the hold changes (`tell`): every wait looks again at what
// it waits for either way.
vk::Coro nap(nb::object hold) {
    nb::handle asyncio = vk::import("asyncio");
    nb::object woken = hold["woken"];
    if (woken.is_none() || vk::truthy(woken.attr("done")())) {
        woken = asyncio.attr("get_running_loop")().attr("create_future")();
        hold["woken"] = woken;
    }
    try {
        co_await asyncio.attr("wait_for")(asyncio.attr("shield")(woken), nb::float_(kLockPoll));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_TimeoutError)) throw;
    }
    co_return nb::none();
}

// Ends one task's part of the hold (once); the file is let go with the last part.
void release_token(nb::handle gate, nb::handle token) {
    if (!vk::truthy(token["held"])) return;
    token["held"] = false;
    const nb::object lease = token["lease"];
    if (!lease.is_none()) lease.attr("cancel")();
    nb::object hold = gate.attr("_closeHold");
    const nb::dict busy = nb::borrow<nb::dict>(hold["busy"]);
    for (nb::handle id : token["ids"])
        if (busy.contains(id) && busy[id].is(token)) nb::del(busy[id]);
    tell(hold);
    const long count = nb::cast<long>(hold["count"]) - 1;
    hold["count"] = count;
    if (count > 0 || hold["fd"].is_none()) return;
    ::flock(nb::cast<int>(hold["fd"]), LOCK_UN);  // the file stays open for the next close
    hold["fd"] = nb::none();
}

nb::object releaser(nb::handle gate, nb::handle token) {
    return nb::cpp_function(
        [gate = nb::borrow(gate), token = nb::borrow(token)](nb::args) { release_token(gate, token); });
}

// Whether another task of this terminal has a close of one of `ids` in flight.
bool in_flight(nb::handle hold, nb::handle ids, nb::handle token) {
    const nb::dict busy = nb::borrow<nb::dict>(hold["busy"]);
    for (nb::handle id : ids)
        if (busy.contains(id) && !busy[id].is(token)) return true;
    return false;
}

// What the account holds of each contract an order on `contract` trades.
nb::dict positions_of(nb::handle gate, nb::handle contract) {
    const Holdings units = positions_held(gate);
    nb::dict held;
    for (nb::handle id : traded_ids(contract)) held[id] = nb::float_(units.units(id));
    return held;
}

bool acknowledged(nb::handle trade) {
    const std::string status = vk::str(nb::str(trade.attr("orderStatus").attr("status")));
    return !status.empty() && status != "PendingSubmit" && status != "ApiPending";
}

// Keeps the hold of a sent order until the broker acknowledged it and, when it filled, the
// client follows the new position (at most CLOSE_LOCK_HOLD seconds).
vk::Coro settled_then_released(nb::object gate, nb::object token, nb::object trade, nb::object before,
                               double deadline) {
    vk::AtExit released(releaser(gate, token));
    const nb::object hold = gate.attr("_closeHold");
    const nb::object told = nb::cpp_function([hold](nb::args) { tell(hold); });
    const nb::object status = trade.attr("statusEvent");
    status.attr("connect")(told, "keep_ref"_a = true);
    vk::AtExit heard(nb::cpp_function([status, told] { status.attr("disconnect")(told); }));
    while (vk::monotonic_seconds() < deadline) {
        if (acknowledged(trade)) {
            if (!(vk::float_or_nan(trade.attr("orderStatus").attr("filled")) > 0)) break;
            if (!positions_of(gate, trade.attr("contract")).equal(before)) break;
        }
        co_await nap(hold);
    }
    co_return nb::none();
}

}  // namespace

vk::Coro hold_close_lock(nb::object gate, nb::object contract) {
    // Refused by name before anything is held.
    const double wait = *vk::seconds_setting("CLOSE_LOCK_WAIT");
    const double most = *vk::seconds_setting("CLOSE_LOCK_HOLD");
    nb::handle asyncio = vk::import("asyncio");
    const nb::object task = asyncio.attr("current_task")();
    nb::object hold = gate.attr("_closeHold");
    const nb::object mine = token_var(gate).attr("get")(nb::none());
    if (!mine.is_none() && vk::truthy(mine["held"]) && mine["task"].is(task)) co_return hold["since"];
    const double deadline = vk::monotonic_seconds() + wait;
    while (hold["fd"].is_none()) {
        const nb::object taking = hold["taking"];
        if (!taking.is_none()) {  // another task of this terminal is taking it: its hold is shared
            try {
                co_await asyncio.attr("wait_for")(
                    asyncio.attr("shield")(taking),
                    nb::float_(std::max(deadline - vk::monotonic_seconds(), 0.0)));
            } catch (nb::python_error& e) {
                if (!e.matches(PyExc_TimeoutError)) throw;
            }
            if (hold["fd"].is_none() && vk::monotonic_seconds() >= deadline) break;
            continue;
        }
        const nb::object started = asyncio.attr("get_running_loop")().attr("create_future")();
        hold["taking"] = started;
        vk::AtExit taken(nb::cpp_function([hold, started] {
            hold["taking"] = nb::none();
            if (!vk::truthy(started.attr("done")())) started.attr("set_result")(nb::none());
        }));
        const int fd = nb::cast<int>(co_await locked_file(gate, hold, deadline));
        if (fd < 0) break;
        hold["fd"] = nb::int_(fd);
        hold["count"] = nb::int_(0);
        hold["since"] = nb::float_(vk::monotonic_seconds());
    }
    if (hold["fd"].is_none())
        co_return vk::pystr(vk::format(
            "Another terminal of this account held its close lock for {} s (setting CLOSE_LOCK_WAIT): the "
            "order was not judged",
            nb::float_(wait)));
    hold["count"] = nb::int_(nb::cast<long>(hold["count"]) + 1);
    nb::dict token;
    token["held"] = true;
    token["task"] = task;
    token["handed"] = false;
    token["lease"] = nb::none();
    token["ids"] = contract.is_none() ? nb::list() : traded_ids(contract);
    const nb::object release = releaser(gate, token);
    token["lease"] = asyncio.attr("get_running_loop")().attr("call_later")(nb::float_(most), release);
    token_var(gate).attr("set")(token);
    if (!task.is_none())
        task.attr("add_done_callback")(nb::cpp_function([release, token](nb::handle) {
            if (!vk::truthy(token["handed"])) release();
        }));
    // Within this terminal the gate knows its own orders once sent, but not a fill's position
    // before the gateway tells it: a second close of the same contract waits for the first.
    while (in_flight(hold, token["ids"], token)) {
        if (vk::monotonic_seconds() >= deadline) {
            release_close_lock(gate);
            co_return vk::pystr(vk::format(
                "Another close of {} by this terminal was still unacknowledged after {} s (setting "
                "CLOSE_LOCK_WAIT): the order was not judged",
                vk::attr_path<"velkor.helpers.nameForContract">()(contract), nb::float_(wait)));
        }
        co_await nap(hold);
    }
    nb::dict busy = nb::borrow<nb::dict>(hold["busy"]);
    for (nb::handle id : token["ids"]) busy[id] = token;
    co_return hold["since"];
}

void hand_off_close_lock(nb::handle gate, nb::handle trade) {
    const nb::object token = token_var(gate).attr("get")(nb::none());
    if (token.is_none() || !vk::truthy(token["held"])) return;
    token_var(gate).attr("set")(nb::none());
    token["handed"] = true;
    const nb::object lease = token["lease"];
    if (!lease.is_none()) lease.attr("cancel")();
    token["lease"] = nb::none();
    const double deadline = vk::monotonic_seconds() + *vk::seconds_setting("CLOSE_LOCK_HOLD");
    const nb::object before = positions_of(gate, trade.attr("contract"));
    const nb::object watching = vk::import("asyncio").attr("ensure_future")(
        settled_then_released(nb::borrow(gate), token, nb::borrow(trade), before, deadline));
    // the loop holds tasks weakly
    const nb::object watchers = gate.attr("_closeWatchers");
    watchers.attr("add")(watching);
    watching.attr("add_done_callback")(watchers.attr("discard"));
}

void release_close_lock(nb::handle gate) {
    const nb::object token = token_var(gate).attr("get")(nb::none());
    if (token.is_none()) return;
    token_var(gate).attr("set")(nb::none());
    release_token(gate, token);
}

}  // namespace velkor::ordergate
