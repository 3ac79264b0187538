// Who the listening server lets in. No subscriber may take what the process needs: the proxy
// serves at most MAX_CONNECTIONS connections at once, MAX_CONNECTIONS_PER_PEER of them from one
// peer address, and none that would leave fewer than RESERVED_DESCRIPTORS of the process's
// descriptors free. One past any bound is closed as it is accepted, before its handshake (it
// holds nothing and runs no handler), and the refusals are counted in the log: at once when none
// was told for REFUSAL_LOG_SECONDS, else in the next line.
//
// The connection is the library's server protocol with its making and its loss screened; what
// the door counts lives beside the proxy's fields, so that each proxy has its own.
#include "lintovar.hpp"

#include <dirent.h>
#include <sys/resource.h>

#include <memory>
#include <optional>
#include <string>

namespace lintovar {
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

nb::object make_door() {
    nb::dict door;
    door["served"] = nb::int_(0);
    door["peers"] = nb::dict();
    door["refused"] = nb::int_(0);
    door["why"] = nb::str("");
    door["report"] = nb::none();
    return door;
}

nb::dict door_of(nb::handle proxy) {
    return nb::borrow<nb::dict>(hidden_attr(proxy, "_door", &make_door));
}

long long count_of(nb::handle mapping, nb::handle key) {
    const std::optional<nb::object> found = vk::dict_find(nb::borrow<nb::dict>(mapping), key);
    return found ? nb::cast<long long>(*found) : 0;
}

// Why a connection from `peer` is not served now, or nothing.
std::optional<std::string> refusal(nb::dict door, nb::handle peer) {
    const long long most = *vk::bound_setting("MAX_CONNECTIONS", {.least = 1});
    const long long served = nb::cast<long long>(door["served"]);
    if (served >= most) return vk::format("{} connections are served (MAX_CONNECTIONS, {})", served, most);
    const long long share = *vk::bound_setting("MAX_CONNECTIONS_PER_PEER", {.least = 1});
    if (count_of(door["peers"], peer) >= share) {
        return vk::format("{} holds {} connections (MAX_CONNECTIONS_PER_PEER)", peer, share);
    }
    const long long reserve = *vk::bound_setting("RESERVED_DESCRIPTORS");
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    const std::optional<long long> used = open_descriptors();
    const auto most_open = static_cast<long long>(limit.rlim_cur);
    if (used && *used + reserve >= most_open) {
        return vk::format("{} of the process's {} descriptors are open (RESERVED_DESCRIPTORS, {}, stay free)",
                          *used, most_open, reserve);
    }
    return std::nullopt;
}

// Logs the refusals since the last line, if any, and waits the interval for more.
void tell_refusals(nb::object door) {
    const long long count = nb::cast<long long>(door["refused"]);
    if (count == 0) {
        door["report"] = nb::none();
        return;
    }
    door["refused"] = nb::int_(0);
    const std::string some = count == 1 ? std::string("a connection") : vk::format("{} connections", count);
    vk::log::warning("Refused {}: {}", some, door["why"]);
    const double wait = *vk::seconds_setting("REFUSAL_LOG_SECONDS");
    nb::object tell = nb::cpp_function([door] { tell_refusals(door); });
    door["report"] = asyncio().attr("get_running_loop")().attr("call_later")(wait, tell);
}

void refused(nb::dict door, const std::string& why) {
    door["refused"] = nb::int_(nb::cast<long long>(door["refused"]) + 1);
    door["why"] = vk::pystr(why);
    if (door["report"].is_none()) tell_refusals(door);
}

nb::handle base_protocol() {
    static nb::handle type =
        nb::object(vk::import("websockets.legacy.server").attr("WebSocketServerProtocol")).release();
    return type;
}

nb::object peer_address(nb::handle transport) {
    const nb::object peer = transport.attr("get_extra_info")("peername");
    return nb::str(peer.is_none() ? nb::str("") : nb::str(peer[0]));
}

void connection_made(nb::handle self, nb::handle transport) {
    const nb::dict door = door_of(self.attr("proxy"));
    const nb::object peer = peer_address(transport);
    if (const std::optional<std::string> why = refusal(door, peer)) {
        nb::setattr(self, "turned_away", nb::bool_(true));
        transport.attr("abort")();
        refused(door, *why);
        return;
    }
    nb::setattr(self, "peer", peer);
    door["served"] = nb::int_(nb::cast<long long>(door["served"]) + 1);
    door["peers"][peer] = nb::int_(count_of(door["peers"], peer) + 1);
    base_protocol().attr("connection_made")(self, transport);
}

void connection_lost(nb::handle self, nb::handle exc) {
    if (vk::truthy(nb::getattr(self, "turned_away", nb::bool_(false)))) return;
    const nb::dict door = door_of(self.attr("proxy"));
    const nb::object peer = self.attr("peer");
    door["served"] = nb::int_(nb::cast<long long>(door["served"]) - 1);
    const long long left = count_of(door["peers"], peer) - 1;
    if (left > 0) {
        door["peers"][peer] = nb::int_(left);
    } else {
        nb::borrow<nb::dict>(door["peers"]).attr("pop")(peer, nb::none());
    }
    base_protocol().attr("connection_lost")(self, exc);
}

nb::handle door_protocol() {
    static nb::handle type = [] {
        nb::dict ns;
        ns["__module__"] = module().attr("__name__");
        ns["__doc__"] =
            nb::str("A subscriber's connection, let in only within the listening server's bounds.");
        nb::object cls = vk::builtin("type")("DoorProtocol", nb::make_tuple(base_protocol()), ns);
        // Made without the class as its scope: nanobind would take the inherited method for an
        // overload of its own.
        nb::setattr(cls, "connection_made",
                    nb::cpp_function(&connection_made, nb::name("connection_made"), nb::is_method(),
                                     "transport"_a.none()));
        nb::setattr(
            cls, "connection_lost",
            nb::cpp_function(&connection_lost, nb::name("connection_lost"), nb::is_method(), "exc"_a.none()));
        return cls.release();
    }();
    return type;
}

}  // namespace

nb::object door_protocol_factory(nb::object proxy) {
    // Refused by name as the server starts, not as the first subscriber comes.
    vk::bound_setting("MAX_CONNECTIONS", {.least = 1});
    vk::bound_setting("MAX_CONNECTIONS_PER_PEER", {.least = 1});
    vk::bound_setting("RESERVED_DESCRIPTORS");
    vk::seconds_setting("REFUSAL_LOG_SECONDS");
    door_of(proxy);
    return nb::cpp_function([proxy](nb::args args, nb::kwargs kwargs) {
        nb::object protocol = door_protocol()(*args, **kwargs);
        nb::setattr(protocol, "proxy", proxy);
        return protocol;
    });
}

}  // namespace lintovar
