// The door of a websocket server: who it lets in, and for how long a connection may stand in the
// doorway. No peer before its handshake may hold what a served peer needs, so the door keeps two
// counts apart:
//
// - Connections not through their handshake (accepted, their HTTP request not yet read and let
//   in): at most MAX_UNFINISHED at once, MAX_UNFINISHED_PER_PEER of them from one peer address,
//   each for HANDSHAKE_SECONDS at most. A newcomer past a bound is let in and the oldest
//   unfinished connection gives way to it (its peer's own oldest, past the peer's bound), so that a
//   client that sends its request at once is served past any number of connections that never
//   do; one whose time is up is told so and closed. A connection in the doorway for less than
//   UNFINISHED_GRACE_SECONDS never gives way to a newcomer: a burst of clients connecting at once
//   (faster than the loop reads their requests) is not taken for idle ones, and a client is
//   sure of that long to send its request however fast others come; the bounds hold again as
//   the burst ages.
// - Connections served (their request let in): at most MAX_CONNECTIONS, MAX_CONNECTIONS_PER_PEER
//   of them from one peer address, where the door counts them (`serves`; a server that bounds its
//   own served connections leaves that to itself).
// - No connection is kept that would leave fewer than RESERVED_DESCRIPTORS of the process's
//   descriptors free: the oldest unfinished one gives way, failing one the newcomer is refused.
//
// Whoever is turned away is told why, as an HTTP 503 with the reason as its text, never a bare
// close; the refusals are counted into the log, a line at once when none was told for
// REFUSAL_LOG_SECONDS, else into the next line.
//
// Each bound is a setting of the server's module (`settings`, names after `prefix`), read at use;
// None lifts a count's bound. The door's class of connection is made over the server's own
// (`Door.protocol(base)`): connection_made, process_request and connection_lost are screened, all
// else is the base's.
#include <dirent.h>
#include <sys/resource.h>

#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include <vk/vk.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// The descriptors the process has open, or nothing where the system does not tell.
std::optional<long long> open_descriptors() {
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir("/proc/self/fd"), &::closedir);
    if (!listing) return std::nullopt;
    long long count = -1;  // less the listing's own
    while (const dirent* entry = ::readdir(listing.get())) {
        if (entry->d_name[0] != '.') ++count;
    }
    return count;
}

// A connection in the doorway: its protocol (held until it leaves), its peer and the timer that
// ends its time.
struct Unfinished {
    nb::object protocol;
    std::string peer;
    nb::object timer;
    double since = 0;  // the loop's time it came
};

struct Door {
    std::string settings;  // the server's module, whose settings bound this door
    std::string prefix;    // before each setting's name
    std::string what;      // the server, as the log names it: "gateway", "proxy"
    bool serves = true;    // whether the door bounds the served connections too

    std::list<Unfinished> unfinished;  // oldest first
    std::unordered_map<PyObject*, std::list<Unfinished>::iterator> doorway;
    std::unordered_map<std::string, long long> unfinished_of;
    std::unordered_map<PyObject*, std::string> served;
    std::unordered_map<std::string, long long> served_of;

    long long refused = 0;
    std::string why;
    nb::object report;  // the timer of the next log line, while refusals are counted

    std::string name(const char* setting) const { return prefix + setting; }
    std::optional<long long> count(const char* setting, long long least = 0) const {
        return vk::bound_setting(name(setting).c_str(), {.least = least, .none = true}, settings.c_str());
    }
    long long reserve() const {
        return *vk::bound_setting(name("RESERVED_DESCRIPTORS").c_str(), {}, settings.c_str());
    }
    double seconds(const char* setting) const {
        return *vk::seconds_setting(name(setting).c_str(), {}, settings.c_str());
    }
};

Door& door_of(nb::handle protocol) {
    return nb::cast<Door&>(protocol.attr("door"));
}

std::string peer_address(nb::handle transport) {
    const nb::object peer = transport.attr("get_extra_info")("peername");
    if (peer.is_none() || !nb::isinstance<nb::tuple>(peer)) return "";
    return vk::str(nb::str(peer[0]));
}

long long held_by(const std::unordered_map<std::string, long long>& counts, const std::string& peer) {
    const auto found = counts.find(peer);
    return found == counts.end() ? 0 : found->second;
}

void count_down(std::unordered_map<std::string, long long>& counts, const std::string& peer) {
    const auto found = counts.find(peer);
    if (found != counts.end() && --found->second <= 0) counts.erase(found);
}

// ---- telling ----------------------------------------------------------------------------

void tell_refusals(nb::object self);

void refused(nb::object self, Door& door, std::string why) {
    ++door.refused;
    door.why = std::move(why);
    if (!door.report.is_valid() || door.report.is_none()) tell_refusals(self);
}

// Logs the refusals since the last line, if any, and waits the interval for more.
void tell_refusals(nb::object self) {
    Door& door = nb::cast<Door&>(self);
    if (door.refused == 0) {
        door.report = nb::none();
        return;
    }
    const long long count = door.refused;
    door.refused = 0;
    const std::string some = count == 1 ? std::string("a connection") : vk::format("{} connections", count);
    vk::log::warning("{} refused {}: {}", door.what, some, door.why);
    const double wait = door.seconds("REFUSAL_LOG_SECONDS");
    nb::object tell = nb::cpp_function([self] { tell_refusals(self); });
    door.report = vk::attr_path<"asyncio.get_running_loop">()().attr("call_later")(wait, tell);
}

// The HTTP answer of a refusal: 503, its reason as its text, and the connection closed after it.
nb::bytes refusal_response(const std::string& why) {
    const std::string body = why + "\n";
    const std::string text = vk::format(
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Content-Length: {}\r\nRetry-After: 1\r\nConnection: close\r\n\r\n{}",
        body.size(), body);
    return nb::bytes(text.data(), text.size());
}

// Tells a connection in the doorway why it is closed, and closes it: the answer is a few hundred
// bytes, which the socket takes at once, so the close does not wait on the peer.
void turn_away(nb::handle transport, const std::string& why) {
    vk::cleanup(transport, [&] {
        if (vk::truthy(transport.attr("is_closing")())) return;
        transport.attr("write")(refusal_response(why));
        transport.attr("close")();
    });
}

// ---- the doorway ------------------------------------------------------------------------

constexpr double kSecondsCeilingTime = 1e300;  // later than any loop time

double loop_time() {
    return nb::cast<double>(vk::attr_path<"asyncio.get_running_loop">()().attr("time")());
}

void leave_doorway(Door& door, std::list<Unfinished>::iterator at) {
    if (at->timer.is_valid() && !at->timer.is_none())
        vk::cleanup(at->timer, [&] { at->timer.attr("cancel")(); });
    count_down(door.unfinished_of, at->peer);
    door.doorway.erase(at->protocol.ptr());
    door.unfinished.erase(at);
}

// Closes a connection in the doorway, telling it why.
void give_way(nb::object self, Door& door, std::list<Unfinished>::iterator at, const std::string& why) {
    const nb::object protocol = at->protocol;
    leave_doorway(door, at);
    turn_away(protocol.attr("transport"), why);
    refused(self, door, why);
}

// The oldest connection in the doorway of `peer` (of any peer when null) that came at or before
// `latest` (the loop's time).
std::optional<std::list<Unfinished>::iterator> oldest(Door& door, const std::string* peer,
                                                      double latest = kSecondsCeilingTime) {
    for (auto at = door.unfinished.begin(); at != door.unfinished.end(); ++at) {
        if (at->since > latest) return std::nullopt;  // oldest first: the rest came later still
        if (!peer || at->peer == *peer) return at;
    }
    return std::nullopt;
}

// Why the process's descriptors leave no room for one more connection, or nothing.
std::optional<std::string> descriptors_short(const Door& door) {
    const long long reserve = door.reserve();
    rlimit limit{};
    if (reserve == 0 || ::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return std::nullopt;
    const std::optional<long long> used = open_descriptors();
    const auto most_open = static_cast<long long>(limit.rlim_cur);
    if (!used || *used + reserve < most_open) return std::nullopt;
    return vk::format("{} of the process's {} descriptors are open ({}, {}, stay free)", *used, most_open,
                      door.name("RESERVED_DESCRIPTORS"), reserve);
}

void time_is_up(nb::object self, nb::object protocol) {
    Door& door = nb::cast<Door&>(self);
    const auto found = door.doorway.find(protocol.ptr());
    if (found == door.doorway.end()) return;
    const double wait = door.seconds("HANDSHAKE_SECONDS");
    give_way(
        self, door, found->second,
        vk::format("the handshake was not finished within {} s ({})", wait, door.name("HANDSHAKE_SECONDS")));
}

// A new connection: whether it is let into the doorway (else it was told why, and closed).
bool arrive(nb::object self, nb::handle protocol, nb::handle transport) {
    Door& door = nb::cast<Door&>(self);
    const std::string peer = peer_address(transport);
    if (const auto why = descriptors_short(door)) {
        if (const auto at = oldest(door, nullptr)) {
            give_way(self, door, *at, *why);
        } else {
            turn_away(transport, *why);
            refused(self, door, *why);
            return false;
        }
    }
    const double now = loop_time();
    const double aged = now - door.seconds("UNFINISHED_GRACE_SECONDS");  // came at or before: may give way
    if (const auto share = door.count("MAX_UNFINISHED_PER_PEER", 1)) {
        while (held_by(door.unfinished_of, peer) >= *share) {
            const auto at = oldest(door, &peer, aged);
            if (!at) break;
            give_way(self, door, *at,
                     vk::format("{} holds {} connections before their handshake ({})", peer, *share,
                                door.name("MAX_UNFINISHED_PER_PEER")));
        }
    }
    if (const auto most = door.count("MAX_UNFINISHED", 1)) {
        while (static_cast<long long>(door.unfinished.size()) >= *most) {
            const auto at = oldest(door, nullptr, aged);
            if (!at) break;
            give_way(self, door, *at,
                     vk::format("{} connections are before their handshake ({})", door.unfinished.size(),
                                door.name("MAX_UNFINISHED")));
        }
    }
    const double wait = door.seconds("HANDSHAKE_SECONDS");
    const nb::object held = nb::borrow(protocol);
    nb::object timer = vk::attr_path<"asyncio.get_running_loop">()().attr("call_later")(
        wait, nb::cpp_function([self, held] { time_is_up(self, held); }));
    door.unfinished.push_back({held, peer, std::move(timer), now});
    door.doorway[protocol.ptr()] = std::prev(door.unfinished.end());
    ++door.unfinished_of[peer];
    return true;
}

// Why a connection whose request came is not served now, or nothing.
std::optional<std::string> no_seat(const Door& door, const std::string& peer) {
    if (!door.serves) return std::nullopt;
    const auto most = door.count("MAX_CONNECTIONS", 1);
    if (most && static_cast<long long>(door.served.size()) >= *most) {
        return vk::format("{} connections are served ({}, {})", door.served.size(),
                          door.name("MAX_CONNECTIONS"), *most);
    }
    const auto share = door.count("MAX_CONNECTIONS_PER_PEER", 1);
    if (share && held_by(door.served_of, peer) >= *share) {
        return vk::format("{} holds {} connections ({})", peer, *share,
                          door.name("MAX_CONNECTIONS_PER_PEER"));
    }
    return std::nullopt;
}

// ---- the screened protocol ----------------------------------------------------------------

nb::handle base_of(nb::handle protocol) {
    return protocol.attr("_door_base");
}

void connection_made(nb::handle self, nb::handle transport) {
    const nb::object door = self.attr("door");
    if (!arrive(door, self, transport)) {
        nb::setattr(self, "_door_turned_away", nb::bool_(true));
        return;
    }
    base_of(self).attr("connection_made")(self, transport);
}

void connection_lost(nb::handle self, nb::handle exc) {
    if (vk::truthy(nb::getattr(self, "_door_turned_away", nb::bool_(false)))) return;
    Door& door = door_of(self);
    if (const auto found = door.doorway.find(self.ptr()); found != door.doorway.end()) {
        leave_doorway(door, found->second);
    } else if (const auto seated = door.served.find(self.ptr()); seated != door.served.end()) {
        count_down(door.served_of, seated->second);
        door.served.erase(seated);
    }
    base_of(self).attr("connection_lost")(self, exc);
}

// The request came: the server's own screen first (path, origins), then a seat among the served.
vk::Coro process_request(nb::object self, nb::object path, nb::object headers) {
    nb::object answer = base_of(self).attr("process_request")(self, path, headers);
    if (vk::truthy(vk::attr_path<"inspect.isawaitable">()(answer))) answer = co_await answer;
    if (!answer.is_none()) co_return answer;
    const nb::object owner = self.attr("door");
    Door& door = nb::cast<Door&>(owner);
    const auto found = door.doorway.find(self.ptr());
    if (found == door.doorway.end()) co_return nb::none();  // already told why, and closing
    const std::string peer = found->second->peer;
    if (const auto why = no_seat(door, peer)) {
        refused(owner, door, *why);
        const std::string body = *why + "\n";
        co_return nb::make_tuple(vk::attr_path<"http.HTTPStatus.SERVICE_UNAVAILABLE">(),
                                 nb::list(nb::make_tuple(nb::make_tuple("Retry-After", "1"))),
                                 nb::bytes(body.data(), body.size()));
    }
    leave_doorway(door, found->second);
    if (door.serves) {
        door.served[self.ptr()] = peer;
        ++door.served_of[peer];
    }
    co_return nb::none();
}

nb::object make_protocol(nb::object self, nb::object base) {
    nb::dict ns;
    ns["__module__"] = nb::str("halvix.door");
    ns["__doc__"] = nb::str("A connection of the server, let in within its door's bounds.");
    ns["door"] = self;
    ns["_door_base"] = base;
    const std::string name = vk::str(nb::str(base.attr("__name__"))) + "AtTheDoor";
    nb::object cls = vk::builtin("type")(name.c_str(), nb::make_tuple(base), ns);
    // Made without the class as their scope: nanobind would take an inherited method for an
    // overload of its own.
    nb::setattr(cls, "connection_made",
                nb::cpp_function(&connection_made, nb::name("connection_made"), nb::is_method(),
                                 "transport"_a.none()));
    nb::setattr(
        cls, "connection_lost",
        nb::cpp_function(&connection_lost, nb::name("connection_lost"), nb::is_method(), "exc"_a.none()));
    nb::setattr(
        cls, "process_request",
        vk::mark_coroutine_function(nb::cpp_function(&process_request, nb::name("process_request"),
                                                     nb::is_method(), "path"_a.none(), "headers"_a.none())));
    return cls;
}

// Reads every bound once, so that one the door cannot use is refused as the server starts.
void check(nb::handle self) {
    const Door& door = nb::cast<const Door&>(self);
    for (const char* setting : {"MAX_UNFINISHED", "MAX_UNFINISHED_PER_PEER"}) door.count(setting, 1);
    door.reserve();
    door.seconds("HANDSHAKE_SECONDS");
    door.seconds("UNFINISHED_GRACE_SECONDS");
    door.seconds("REFUSAL_LOG_SECONDS");
    if (door.serves) {
        door.count("MAX_CONNECTIONS", 1);
        door.count("MAX_CONNECTIONS_PER_PEER", 1);
    }
}

// Stops counting into the log and lets go of the doorway's timers (the server has stopped).
void close_door(nb::handle self) {
    Door& door = nb::cast<Door&>(self);
    if (door.report.is_valid() && !door.report.is_none()) door.report.attr("cancel")();
    door.report = nb::none();
    for (Unfinished& waiting : door.unfinished) {
        if (waiting.timer.is_valid() && !waiting.timer.is_none()) waiting.timer.attr("cancel")();
    }
}

}  // namespace

VK_MODULE(door, m) {
    m.doc() =
        "The door of a websocket server: connections before their handshake bounded apart from those served.";
    nb::class_<Door> cls(m, "Door",
                         "Who a websocket server lets in, and for how long one may stand in the doorway.");
    cls.def(
        "__init__",
        [](Door* self, std::string settings, std::string prefix, std::string what, bool serves) {
            new (self) Door{.settings = std::move(settings),
                            .prefix = std::move(prefix),
                            .what = std::move(what),
                            .serves = serves};
        },
        "settings"_a, nb::kw_only(), "prefix"_a = "", "what"_a = "server", "serves"_a = true,
        "A door bound by the settings of the module named `settings` (each name after `prefix`); `what` "
        "names\n"
        "the server in the log; `serves`: whether it bounds the served connections too.");
    cls.def("protocol", &make_protocol, "base"_a,
            "A class of connection over `base` (a websocket server protocol) that passes this door.");
    cls.def("check", &check, "Read every bound now: one that cannot be used is refused by name.");
    cls.def("close", &close_door, "Stop counting refusals into the log and end the doorway's timers.");
    cls.def_prop_ro(
        "unfinished", [](const Door& self) { return self.unfinished.size(); },
        "Connections in the doorway (not through their handshake).");
    cls.def_prop_ro(
        "served", [](const Door& self) { return self.served.size(); },
        "Connections served (their request let in).");
}
