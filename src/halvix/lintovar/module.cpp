// halvix.lintovar: a websocket proxy that keeps one connection to an upstream source and fans
// its messages out to any number of subscribers, whole or cut down to the rows of their keys.
//
// Files: module.cpp (settings, routing keys, Client, the request check, the Lintovar record),
// door.cpp (the connections the listening server lets in),
// upstream.cpp (Server, connecting and the shared subscription tables), session.cpp (one
// subscriber connection), fanout.cpp (the forwarding loop), delivery.cpp (handing messages to
// subscribers without waiting on any), program.cpp (set-up and the program).
//
// Everything runs on one event loop and nothing is locked. `sending` marks the fan-out's walk
// over `clients`: joins and leaves that arrive during a walk are queued on the proxy and applied
// when the walk ends (session.cpp), never retried per turn.
#include "lintovar.hpp"

namespace lintovar {
using namespace nb::literals;
using namespace vk::literals;

namespace {

nb::handle g_module;

constexpr const char* kListError = "Subscribe items must be a list";

// The routing table of an upstream message that is a list of rows with a "sym" member: each
// value to the position of the last row that holds it.
nb::object fenro_keys(nb::handle rows) {
    vk::expect_exact(rows, vk::builtin("list"), "fenroKeys", "rows");
    const nb::list list = nb::borrow<nb::list>(rows);
    nb::dict table;
    nb::handle sym = "sym"_id;
    // The length is read at each turn: a row's look-up may run code that changes the list.
    for (size_t i = 0; i < list.size(); ++i) {
        const nb::object row = list[i];
        table[nb::object(row[sym])] = nb::int_(i);
    }
    return table;
}

bool sub_format_passes(nb::handle data, nb::handle ws) {
    if (!nb::isinstance<nb::list>(data)) {
        reply_error(ws, nb::str(kListError));
        return false;
    }
    return nb::borrow<nb::list>(data).size() > 0;
}

nb::handle task_set() {
    static nb::handle tasks = nb::set().release();
    return tasks;
}

}  // namespace

nb::handle module() {
    return g_module;
}

nb::handle asyncio() {
    static nb::handle mod = vk::import("asyncio");
    return mod;
}

nb::handle orjson_loads() {
    static nb::handle fn = nb::object(vk::import("orjson").attr("loads")).release();
    return fn;
}

nb::handle orjson_dumps() {
    static nb::handle fn = nb::object(vk::import("orjson").attr("dumps")).release();
    return fn;
}

nb::handle connection_closed() {
    static nb::handle type =
        nb::object(vk::import("websockets.exceptions").attr("ConnectionClosed")).release();
    return type;
}

void spawn(nb::handle awaitable) {
    nb::object task = asyncio().attr("get_running_loop")().attr("create_task")(awaitable);
    task_set().attr("add")(task);
    task.attr("add_done_callback")(task_set().attr("discard"));
}

void reply_error(nb::handle ws, nb::handle text) {
    nb::dict reply;
    reply["error"] = text;
    spawn(ws.attr("send"_id)(orjson_dumps()(reply)));
}

nb::object hidden_attr(nb::handle self, const char* name, nb::object (*make)()) {
    const nb::dict dict = vk::instance_dict(self);
    if (std::optional<nb::object> found = vk::dict_find(dict, nb::str(name))) return std::move(*found);
    nb::object fresh = make();
    dict[name] = fresh;
    return fresh;
}

Py_ssize_t bound_setting(const char* name, Py_ssize_t unbounded) {
    return static_cast<Py_ssize_t>(vk::bound_setting(name, {.none = true}).value_or(unbounded));
}

nb::object client_wants(nb::handle self, nb::handle router_keys) {
    nb::object keys = self.attr("keys"_id);
    nb::list places;
    if (vk::is_exact<nb::dict>(router_keys) &&
        (vk::is_exact<nb::set>(keys) || vk::is_exact<nb::frozenset>(keys))) {
        // Walk the smaller side; the result is the same set of places either way.
        const nb::dict table = nb::borrow<nb::dict>(router_keys);
        if (nb::len(keys) <= table.size()) {
            for (nb::handle key : nb::tuple(keys)) {
                if (std::optional<nb::object> place = vk::dict_find(table, key))
                    places.append(std::move(*place));
            }
        } else {
            for (nb::handle item : table.items()) {
                const nb::tuple entry = nb::borrow<nb::tuple>(item);
                if (vk::contains(keys, entry[0])) places.append(entry[1]);
            }
        }
        return places;
    }
    nb::object common = keys.attr("intersection")(router_keys.attr("keys")());
    for (nb::handle key : common) places.append(router_keys[key]);
    return places;
}

}  // namespace lintovar

VK_MODULE(lintovar, m) {
    using namespace lintovar;
    g_module = m;
    m.doc() =
        "A websocket proxy: one connection to an upstream source, its messages fanned out to any "
        "number of subscribers, whole or cut down to the rows of the keys they subscribed to.";
    for (const char* name : {"websockets", "orjson", "loguru", "click"}) vk::import(name);

    // Settings of the upstream connection, read afresh at every connection attempt.
    nb::dict params;
    params["ping_interval"] = 300;
    params["ping_timeout"] = 300;
    params["close_timeout"] = 1;
    params["max_queue"] = 256;
    params["read_limit"] = 1048576;
    m.attr("DEFAULT_WS_PARAMS") = params;

    // Bounds, read at each use (None: no bound). A subscriber whose unsent bytes would pass
    // MAX_UNSENT_BYTES is dropped; a "subscribe" that names a key longer than MAX_KEY_LENGTH
    // characters, or would take its subscriber past MAX_KEYS_PER_CLIENT keys, or the proxy's
    // tables past MAX_KEYS keys (ended sessions' keys stay counted, but those only ended sessions
    // hold are let go to make room), is refused with an error reply and adds nothing.
    m.attr("MAX_UNSENT_BYTES") = nb::int_(1 << 20);
    m.attr("MAX_KEY_LENGTH") = nb::int_(256);
    m.attr("MAX_KEYS_PER_CLIENT") = nb::int_(10000);
    m.attr("MAX_KEYS") = nb::int_(100000);
    // The door (halvix.door): subscribers served at once (their request let in), and of them
    // from one peer address; connections before their handshake, and of them from one peer
    // address (past either the oldest gives way), and the seconds each has to finish it; the
    // descriptors kept free below the process's limit; the least seconds between two log lines
    // that count refused connections. Whoever is turned away gets a 503 that says why.
    m.attr("MAX_CONNECTIONS") = nb::int_(256);
    m.attr("MAX_CONNECTIONS_PER_PEER") = nb::int_(64);
    m.attr("MAX_UNFINISHED") = nb::int_(64);
    m.attr("MAX_UNFINISHED_PER_PEER") = nb::int_(16);
    m.attr("HANDSHAKE_SECONDS") = nb::float_(5.0);
    m.attr("UNFINISHED_GRACE_SECONDS") = nb::float_(1.0);  // before it, one never gives way
    m.attr("RESERVED_DESCRIPTORS") = nb::int_(256);
    m.attr("REFUSAL_LOG_SECONDS") = nb::float_(1.0);
    // Seconds between upstream connection attempts, after a failed attempt or a lost connection.
    m.attr("RETRY_PAUSE") = nb::int_(3);
    // Seconds the program, as it ends, waits for its subscribers to answer the close before it
    // cuts them off.
    m.attr("STOP_SECONDS") = nb::float_(1.0);
    // The browser origins the listening server lets in (None: the loopback origins of its own
    // port); a client that sends no Origin, which no browser page can do, passes.
    m.attr("ALLOWED_ORIGINS") = nb::none();

    m.def("fenroKeys", &fenro_keys, "rows"_a.none(),
          "Routing table of a list of rows: each row's \"sym\" value to the row's position (the last "
          "row of a value wins).");

    auto text = [](const char* s) { return nb::str(s); };
    nb::handle set_type = vk::builtin("set");
    vk::Record(m, "Client")
        .doc(
            "One connected subscriber: its connection, its routing keys, and whether it takes every "
            "message whole.")
        .option("eq", nb::bool_(false))
        .field("ws", {.annotation = text("Any")})
        .field_factory("keys", set_type, {.annotation = text("set[str]")})
        .field("all", nb::bool_(false), {.annotation = text("bool")})
        .method("wants", &client_wants, "routerKeys"_a.none(),
                "The places in the routing table of the keys this subscriber holds.")
        .build();

    m.def("subFormatPasses", &sub_format_passes, "data"_a.none(), "ws"_a.none(),
          "Whether a subscribe or unsubscribe value is a non-empty list; a value that is no list is "
          "answered on `ws` with an error.");

    define_server(m);
    define_delivery(m);

    nb::object table =
        vk::import("functools").attr("partial")(vk::import("collections").attr("defaultdict"), set_type);
    vk::Record(m, "Lintovar")
        .doc(
            "The state of one running proxy: where it listens, its upstream, its creator's hooks, its "
            "subscribers and their subscription tables.")
        .field("listen", {.annotation = text("tuple[str, int]")})
        .field("server", {.annotation = text("Server")})
        .field("onConnect", nb::none(), {.annotation = text("Callable | None")})
        .field("routerKeys", nb::none(), {.annotation = text("Callable | None")})
        .field("updateSubscribe", nb::none(), {.annotation = text("Callable | None")})
        .field_factory("clients", set_type, {.annotation = text("set[Client]")})
        .field("sending", nb::bool_(false), {.annotation = text("bool")})
        .field_factory("subscribed", table, {.annotation = text("dict[str, set[Client]]")})
        .field_factory("pendingSub", table, {.annotation = text("dict[str, set[Client]]")})
        .field_factory("pendingUnsub", table, {.annotation = text("dict[str, set[Client]]")})
        .coroutine("setup", &setup, "Open the listening server, then connect upstream.")
        .coroutine("connectUpstream", &connect_upstream,
                   "Connect upstream, retrying every 3 seconds, then run onConnect and report the keys.")
        .coroutine("upstreamResubscribe", &upstream_resubscribe, "prev"_a.none() = nb::none(),
                   "Report the keys gained and lost since `prev` to the upstream object's hook.")
        .coroutine("updateSubscriptions", &update_subscriptions,
                   "Apply the pending subscribe and unsubscribe requests as one batch.")
        .coroutine("subscribe", &subscribe, "ws"_a.none(), "path"_a.none(),
                   "Serve one subscriber connection.")
        .coroutine("proxy", &proxy, "Forward every upstream message to the subscribers that want it.")
        .build();

    define_program(m);
}
