// Who the listening server lets in: the door of halvix.door, bound by this module's settings
// (MAX_CONNECTIONS, MAX_CONNECTIONS_PER_PEER, MAX_UNFINISHED, MAX_UNFINISHED_PER_PEER,
// HANDSHAKE_SECONDS, RESERVED_DESCRIPTORS, REFUSAL_LOG_SECONDS). Each proxy has its own door,
// kept beside its declared fields.
#include "lintovar.hpp"

namespace lintovar {

nb::object door_protocol_factory(nb::object proxy) {
    using namespace nb::literals;
    const nb::object door = hidden_attr(proxy, "_door", [] {
        return nb::object(
            vk::import("halvix.door").attr("Door")(module().attr("__name__"), "what"_a = "proxy"));
    });
    door.attr("check")();  // refused by name as the server starts, not as the first subscriber comes
    return door.attr("protocol")(vk::import("websockets.legacy.server").attr("WebSocketServerProtocol"));
}

}  // namespace lintovar
