// The places of the handshakes under way at the accepting side, and who gives way when they are
// all taken. A peer that has not authenticated can open sockets as fast as the server drops
// them, from as many loopback addresses as it likes; a client that holds the key and answers at
// once must still get through.
//
// - The table holds MAX_HANDSHAKES handshakes across the process's stream servers. When it is
//   full, the listening endpoint (server) holding the most gives up a place, so that a TCP
//   server under attack cannot take the places of a Unix-domain server of the same process.
// - Within an endpoint, the first to give way is the oldest handshake whose peer sent bytes that
//   begin no challenge. Then, of those whose peer has kept them waiting past
//   HANDSHAKE_STEP_SECONDS (silent since it connected, or since its last step), a silent one
//   first and the longest waiting first: a peer that speaks at once and answers each step
//   promptly keeps its place however many newcomers arrive. A step is a whole message: a peer
//   that sends its message a byte at a time has kept the server waiting as a silent one has,
//   while a whole message that the server has not read yet counts as a step taken (a slow loop
//   is not a slow peer).
// - A newcomer that finds no place waits in its endpoint's line, first come first served, and
//   takes a place as one frees or a handshake's wait passes the step bound. The line holds
//   MAX_WAITING_HANDSHAKES: past it, its oldest connection that has sent nothing valid (junk, or
//   silence past the step) gives way, else the newcomer is closed. The wait counts towards the
//   handshake's bound (HANDSHAKE_TIMEOUT).
// - One address keeps at most MAX_HANDSHAKES_PER_PEER handshakes and waiting connections: past
//   it, its oldest waiting one gives way, else its oldest handshake that has stayed silent for
//   HANDSHAKE_IDLE_SECONDS.
#include "tellvane.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <sys/ioctl.h>
#include <sys/socket.h>

namespace tellvane {
using namespace nb::literals;
using namespace vk::literals;

using Clock = std::chrono::steady_clock;

struct HandshakePlace::State {
    enum class Said { Nothing, Junk, Challenge };  // what the peer has sent of its challenge

    nb::object server;  // its listening endpoint
    nb::object reader;
    nb::object writer;
    std::string peer;            // the peer's host; empty for a peer without an address (Unix)
    Clock::time_point since;     // accepted
    Clock::time_point progress;  // the peer's last step
    Said said = Said::Nothing;   // Junk and Challenge are final
    int steps = 0;               // the peer's messages taken: its challenge, then its verdict
    bool placed = false;         // holds a place in the table
    bool gave_way = false;       // aborted to make room
    nb::object admitted;         // what a waiting connection awaits (a future of its loop)
};
using Pending = HandshakePlace::State;

namespace {

using Entry = std::shared_ptr<Pending>;
using Said = Pending::Said;

struct Line {
    nb::object server;
    std::deque<Entry> waiting;
};

// Never destroyed: they may hold Python objects when the interpreter ends.
std::list<Entry>& table() {
    static auto* places = new std::list<Entry>();
    return *places;
}
std::list<Line>& lines() {
    static auto* all = new std::list<Line>();
    return *all;
}
// The pending call of serve_lines, if any, and its loop.
struct WakeUp {
    nb::object handle;
    nb::object loop;
};
WakeUp& wake_up() {
    static auto* pending = new WakeUp();
    return *pending;
}

struct Settings {
    std::optional<long long> most;
    std::optional<long long> per_peer;
    std::optional<long long> waiting;
    double idle = 0;
    double step = 0;
};

Settings read_settings() {
    return {
        .most = vk::bound_setting("MAX_HANDSHAKES", {.none = true}),
        .per_peer = vk::bound_setting("MAX_HANDSHAKES_PER_PEER", {.none = true}),
        .waiting = vk::bound_setting("MAX_WAITING_HANDSHAKES", {.none = true}),
        .idle = *vk::seconds_setting("HANDSHAKE_IDLE_SECONDS"),
        .step = *vk::seconds_setting("HANDSHAKE_STEP_SECONDS"),
    };
}

Clock::duration seconds(double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// The host part of a peer's address, as text; empty when it has none.
std::string peer_host(nb::handle writer) {
    nb::object peer = writer.attr("get_extra_info")("peername");
    if (!nb::isinstance<nb::tuple>(peer) || nb::len(peer) < 1) return {};
    return vk::str(nb::str(peer[0]));
}

// What the peer has sent: the reader's buffer, or what waits in the socket unread.
Said what_was_said(Pending& p) {
    if (p.said != Said::Nothing) return p.said;
    const std::string_view tag = vk::bytes_view(constant("CHALLENGE"));
    char first[64];
    std::size_t got = 0;
    nb::object buffer = nb::getattr(p.reader, "_buffer", nb::none());
    if (vk::is_exact<nb::bytearray>(buffer) && nb::len(buffer) > 0) {
        const std::string_view held = vk::bytearray_view(buffer);
        got = std::min({held.size(), tag.size(), sizeof first});
        std::memcpy(first, held.data(), got);
    } else {
        nb::object sock = p.writer.attr("get_extra_info")("socket");
        if (!sock.is_none()) {
            const ssize_t peeked = ::recv(nb::cast<int>(sock.attr("fileno")()), first,
                                          std::min(tag.size(), sizeof first), MSG_PEEK | MSG_DONTWAIT);
            got = peeked > 0 ? static_cast<std::size_t>(peeked) : 0;
        }
    }
    if (got == 0) return Said::Nothing;
    p.said = std::memcmp(first, tag.data(), got) == 0 ? Said::Challenge : Said::Junk;
    if (p.said == Said::Challenge) p.progress = Clock::now();
    return p.said;
}

// How many places each endpoint holds (endpoints holding none are not listed).
std::vector<std::pair<nb::object, Py_ssize_t>>& places_held() {
    static auto* held = new std::vector<std::pair<nb::object, Py_ssize_t>>();
    return *held;
}

// The length of the message the server waits for from the peer: its challenge, its verdict on
// the server's answer, its answer to the server's challenge.
Py_ssize_t owed(const Pending& p) {
    switch (p.steps) {
        case 0:
            return nb::cast<Py_ssize_t>(constant("CHALLENGE_SEND_LEN"));
        case 1:
            return static_cast<Py_ssize_t>(nb::len(constant("WELCOME")));
        default:
            return nb::cast<Py_ssize_t>(constant("CHALLENGE_REPLY_LEN"));
    }
}

// Whether the whole message the server waits for has arrived and waits unread (in the reader's
// buffer, or in the socket): the server's loop is slow, not the peer.
bool step_waiting(const Pending& p) {
    nb::object buffer = nb::getattr(p.reader, "_buffer", nb::none());
    Py_ssize_t unread = nb::isinstance<nb::bytearray>(buffer) ? static_cast<Py_ssize_t>(nb::len(buffer)) : 0;
    nb::object sock = p.writer.attr("get_extra_info")("socket");
    int waiting = 0;
    if (!sock.is_none() && ::ioctl(nb::cast<int>(sock.attr("fileno")()), FIONREAD, &waiting) == 0)
        unread += waiting;
    return unread >= owed(p);
}

Py_ssize_t placed_at(nb::handle server) {
    for (const auto& [endpoint, count] : places_held()) {
        if (endpoint.is(server)) return count;
    }
    return 0;
}

void count_place(nb::handle server, Py_ssize_t change) {
    auto& held = places_held();
    for (auto it = held.begin(); it != held.end(); ++it) {
        if (!it->first.is(server)) continue;
        it->second += change;
        if (it->second <= 0) held.erase(it);
        return;
    }
    if (change > 0) held.emplace_back(nb::borrow(server), change);
}

// The endpoint whose handshake gives way to a newcomer of `own`: the one holding the most
// places, `own` when it holds as many.
nb::object owner_of_most(nb::handle own) {
    nb::object most = nb::borrow(own);
    Py_ssize_t count = placed_at(own);
    for (const auto& [endpoint, n] : places_held()) {
        if (n > count) {
            count = n;
            most = endpoint;
        }
    }
    return most;
}

// The handshake of `server` that gives way now, if any (see the header): the oldest whose peer
// sent bytes that begin no challenge; else, of those whose peer has kept them waiting past the
// step (silent since it connected, or since its last step), a silent one first, the longest
// waiting first.
std::list<Entry>::iterator victim_of(nb::handle server, const Settings& s, Clock::time_point now) {
    auto& places = table();
    auto victim = places.end();
    auto rank = [](const Pending& p) { return std::make_pair(p.said == Said::Challenge, p.progress); };
    for (auto it = places.begin(); it != places.end(); ++it) {
        const Pending& p = **it;
        if (!p.server.is(server)) continue;
        const Said said = what_was_said(**it);
        if (said == Said::Junk) return it;  // the table is in order of arrival
        if (now - p.progress < seconds(s.step)) continue;
        if (step_waiting(**it)) {
            (*it)->progress = now;
            continue;
        }
        if (victim == places.end() || rank(p) < rank(**victim)) victim = it;
    }
    return victim;
}

void abort_connection(const Entry& p) {
    p->gave_way = true;
    vk::cleanup(p->writer, [&] { p->writer.attr("transport").attr("abort")(); });
    if (p->admitted.is_valid() && !vk::truthy(p->admitted.attr("done")()))
        p->admitted.attr("set_result")(nb::none());  // its task ends on seeing it gave way
}

void unplace(std::list<Entry>::iterator at) {
    const Entry p = *at;
    table().erase(at);
    p->placed = false;
    count_place(p->server, -1);
}

void give_way(std::list<Entry>::iterator victim) {
    const Entry p = *victim;
    unplace(victim);
    abort_connection(p);
}

// Makes room for a newcomer of `server` when the table is full: whether it may take a place.
bool make_room(nb::handle server, const Settings& s) {
    if (!s.most) return true;
    if (*s.most <= 0) return false;
    if (static_cast<long long>(table().size()) < *s.most) return true;
    const auto victim = victim_of(owner_of_most(server), s, Clock::now());
    if (victim == table().end()) return false;
    give_way(victim);
    return true;
}

void place(const Entry& p) {
    p->placed = true;
    table().push_back(p);
    count_place(p->server, 1);
}

Line& line_of(nb::handle server) {
    for (Line& line : lines()) {
        if (line.server.is(server)) return line;
    }
    lines().push_back(Line{nb::borrow(server), {}});
    return lines().back();
}

long long waiting_at(nb::handle server) {
    for (const Line& line : lines()) {
        if (line.server.is(server)) return static_cast<long long>(line.waiting.size());
    }
    return 0;
}

void leave_line(const Entry& p) {
    for (auto it = lines().begin(); it != lines().end(); ++it) {
        if (!it->server.is(p->server)) continue;
        std::erase(it->waiting, p);
        if (it->waiting.empty()) lines().erase(it);
        return;
    }
}

// One address holding MAX_HANDSHAKES_PER_PEER: its oldest waiting connection gives way, else
// its oldest handshake that has stayed silent for HANDSHAKE_IDLE_SECONDS.
void trim_peer(const std::string& peer, const Settings& s) {
    if (!s.per_peer || peer.empty()) return;
    auto of_peer = [&](const Entry& p) { return p->peer == peer; };
    Py_ssize_t held = std::count_if(table().begin(), table().end(), of_peer);
    for (const Line& line : lines()) held += std::count_if(line.waiting.begin(), line.waiting.end(), of_peer);
    if (held < *s.per_peer) return;
    for (Line& line : lines()) {
        const auto waiting = std::find_if(line.waiting.begin(), line.waiting.end(), of_peer);
        if (waiting == line.waiting.end()) continue;
        const Entry p = *waiting;
        leave_line(p);
        abort_connection(p);
        return;
    }
    const auto now = Clock::now();
    const auto victim = std::find_if(table().begin(), table().end(), [&](const Entry& p) {
        return of_peer(p) && now - p->since >= seconds(s.idle) && what_was_said(*p) == Said::Nothing;
    });
    if (victim != table().end()) give_way(victim);
}

// A full line makes room for a newcomer when one of its waiting connections has sent nothing
// valid: bytes that begin no challenge, or silence past the step. The oldest such gives way.
bool make_room_in_line(nb::handle server, const Settings& s) {
    const auto now = Clock::now();
    for (Line& line : lines()) {
        if (!line.server.is(server)) continue;
        for (const Entry& p : line.waiting) {
            const Said said = what_was_said(*p);
            if (said == Said::Challenge || (said == Said::Nothing && now - p->since < seconds(s.step)))
                continue;
            const Entry victim = p;
            leave_line(victim);
            abort_connection(victim);
            return true;
        }
    }
    return false;
}

nb::object running_loop() {
    return asyncio().attr("_get_running_loop")();
}

void serve_lines();

// Has serve_lines run on the next turn of the running loop (`at` none), replacing a call
// already planned, or at `at` unless a call is planned already.
void schedule_lines(std::optional<Clock::time_point> at = std::nullopt) {
    const nb::object loop = running_loop();
    if (loop.is_none()) return;
    static const nb::handle callback =
        nb::cpp_function([] { serve_lines(); }, nb::name("serve_handshake_lines")).release();
    WakeUp& planned = wake_up();
    const bool pending = planned.handle.is_valid() && planned.loop.is(loop);
    if (at && pending) return;
    if (planned.handle.is_valid()) planned.handle.attr("cancel")();
    planned.loop = loop;
    if (!at) {
        planned.handle = loop.attr("call_soon")(callback);
        return;
    }
    const double delay = std::chrono::duration<double>(*at - Clock::now()).count();
    planned.handle = loop.attr("call_later")(std::max(delay, 0.0), callback);
}

// When the first handshake under way will have waited on its peer past the step.
void schedule_next_turnover(const Settings& s) {
    std::optional<Clock::time_point> next;
    for (const Entry& p : table()) {
        const auto when = p->progress + seconds(s.step);
        if (!next || when < *next) next = when;
    }
    if (next) schedule_lines(next);
}

// Gives waiting connections the places that have freed, endpoints with the fewest places
// first; when some must still wait, comes back when the first handshake's wait passes the step.
void serve_lines() {
    wake_up() = WakeUp{};
    if (lines().empty()) return;
    const Settings s = read_settings();
    std::vector<Line*> order;
    for (Line& line : lines()) order.push_back(&line);
    std::stable_sort(order.begin(), order.end(), [](const Line* a, const Line* b) {
        return placed_at(a->server) < placed_at(b->server);
    });
    std::vector<Entry> seated;
    for (Line* line : order) {
        while (!line->waiting.empty() && make_room(line->server, s)) {
            const Entry p = line->waiting.front();
            line->waiting.pop_front();
            place(p);
            seated.push_back(p);
        }
    }
    std::erase_if(lines(), [](const Line& line) { return line.waiting.empty(); });
    for (const Entry& p : seated) {
        if (!vk::truthy(p->admitted.attr("done")())) p->admitted.attr("set_result")(nb::none());
    }
    if (!lines().empty()) schedule_next_turnover(s);
}

}  // namespace

void check_handshake_settings() {
    read_settings();
    vk::seconds_setting("HANDSHAKE_TIMEOUT", {.none = true});
    vk::bound_setting("HANDSHAKE_LOG_LINES", {.none = true});
    vk::seconds_setting("HANDSHAKE_LOG_SECONDS");
}

HandshakePlace::HandshakePlace(nb::handle server, nb::handle reader, nb::handle writer)
    : pending_(std::make_shared<State>()) {
    const Settings s = read_settings();
    Pending& p = *pending_;
    p.server = nb::borrow(server);
    p.reader = nb::borrow(reader);
    p.writer = nb::borrow(writer);
    p.peer = peer_host(writer);
    p.since = p.progress = Clock::now();
    trim_peer(p.peer, s);
    if (make_room(server, s)) {
        place(pending_);
        return;
    }
    if (s.most && *s.most <= 0) return;  // refused: no handshake may run
    if (s.waiting && waiting_at(server) >= *s.waiting && !make_room_in_line(server, s)) return;  // refused
    p.admitted = running_loop().attr("create_future")();
    line_of(server).waiting.push_back(pending_);
    schedule_next_turnover(s);
}

HandshakePlace::~HandshakePlace() {
    release();
}

bool HandshakePlace::refused() const {
    return !pending_->placed && !pending_->admitted.is_valid();
}

bool HandshakePlace::gave_way() const {
    return pending_->gave_way;
}

nb::object HandshakePlace::wait() const {
    if (pending_->placed || pending_->gave_way) return nb::object();
    return pending_->admitted;
}

void HandshakePlace::stepped() {
    pending_->said = Said::Challenge;
    ++pending_->steps;
    pending_->progress = Clock::now();
}

void HandshakePlace::release() {
    Pending& p = *pending_;
    if (!p.server.is_valid() || vk::finalizing()) return;
    if (p.placed) {
        if (const auto at = std::find(table().begin(), table().end(), pending_); at != table().end())
            unplace(at);
        if (!lines().empty()) schedule_lines();
    } else if (p.admitted.is_valid()) {
        leave_line(pending_);
    }
    p.server = p.reader = p.writer = p.admitted = nb::object();
}

}  // namespace tellvane
