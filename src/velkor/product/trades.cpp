// The client library keeps every trade of a session in one dict (`wrapper.trades`), keyed by
// client and order id, and answers `trades()` and `openTrades()` by a list of all of them: a
// list that grows with every order of the session, built anew at each call. The look-ups here
// read that store itself.
#include "velkor/product/trades.hpp"

#include <cstdint>

#include <vk/vk.hpp>

namespace product {
namespace {

// The library's own store of the client's trades; nothing for a client that keeps them
// otherwise (a test's, the simulated broker's face), whose `trades()` is all there is.
std::optional<nb::dict> kept_trades(nb::handle client) {
    const std::optional<nb::object> answers = vk::optional_attr(client.type(), "trades");
    if (!answers || !answers->is(vk::attr_path<"ib_async.IB.trades">())) return std::nullopt;
    const std::optional<nb::object> wrapper = vk::optional_attr(client, "wrapper");
    if (!wrapper) return std::nullopt;
    const std::optional<nb::object> store = vk::optional_attr(*wrapper, "trades");
    if (!store || !PyDict_CheckExact(store->ptr())) return std::nullopt;
    return nb::borrow<nb::dict>(*store);
}

// What is indexed of one store: where its reading stopped and the trades by contract id.
struct Index {
    nb::object store;
    Py_ssize_t next = 0;
    Py_ssize_t read = 0;
    unsigned long long reshapes = 0;
    nb::dict byConId;
};

void add(Index& index, nb::handle trade) {
    const nb::object contract = trade.attr("contract");
    const auto under = [&](nb::handle conId) {
        if (const std::optional<nb::object> found = vk::dict_find(index.byConId, conId)) {
            nb::borrow<nb::list>(*found).append(trade);
            return;
        }
        nb::list trades;
        trades.append(trade);
        index.byConId[conId] = trades;
    };
    if (contract.attr("secType").equal(nb::str("BAG"))) {
        nb::object seen = vk::builtin("set")();
        for (nb::handle leg : contract.attr("comboLegs")) {
            const nb::object conId = leg.attr("conId");
            if (vk::contains(seen, conId)) continue;
            seen.attr("add")(conId);
            under(conId);
        }
    } else {
        under(contract.attr("conId"));
    }
}

// An index, kept in a capsule.
void drop_index(void* index) noexcept {
    delete static_cast<Index*>(index);
}

// The index of each client's store, by the identity of the library's wrapper that holds it:
// id -> (a weak reference to the wrapper, the index). An index ends with its wrapper.
nb::dict& indexes() {
    static auto* kept = new nb::dict();  // never released: the interpreter may be gone by then
    return *kept;
}

Index& index_of(nb::handle wrapper, const nb::dict& store) {
    const nb::object key = nb::int_(reinterpret_cast<std::uintptr_t>(wrapper.ptr()));
    Index* index = nullptr;
    if (const std::optional<nb::object> found = vk::dict_find(indexes(), key)) {
        const nb::tuple entry = nb::borrow<nb::tuple>(*found);
        if (entry[0]().is(wrapper)) index = static_cast<Index*>(nb::borrow<nb::capsule>(entry[1]).data());
    }
    if (index == nullptr) {
        index = new Index;
        const nb::object forget = nb::cpp_function([key](nb::handle) {
            if (indexes().contains(key)) nb::del(indexes()[key]);
        });
        indexes()[key] =
            nb::make_tuple(vk::attr_path<"weakref.ref">()(wrapper, forget), nb::capsule(index, &drop_index));
    }
    if (!index->store.is(store) || index->reshapes != vk::watched_dict_reshapes(store) ||
        index->read > static_cast<Py_ssize_t>(nb::len(store))) {
        index->store = store;
        index->next = index->read = 0;
        index->reshapes = vk::watched_dict_reshapes(store);
        index->byConId = nb::dict();
    }
    return *index;
}

}  // namespace

nb::object order_trade(nb::handle client, nb::handle clientId, nb::handle orderId) {
    if (const std::optional<nb::dict> store = kept_trades(client)) {
        return vk::map_get(*store, nb::make_tuple(clientId, orderId));
    }
    nb::object last = nb::none();
    for (nb::handle trade : client.attr("trades")()) {
        const nb::object order = trade.attr("order");
        if (order.attr("orderId").equal(orderId) && order.attr("clientId").equal(clientId))
            last = nb::borrow(trade);
    }
    return last;
}

std::optional<nb::list> contract_trades(nb::handle client, nb::handle conId) {
    const std::optional<nb::dict> store = kept_trades(client);
    if (!store || !vk::watch_dict(*store)) return std::nullopt;
    Index& index = index_of(client.attr("wrapper"), *store);
    PyObject* key = nullptr;
    PyObject* trade = nullptr;
    while (PyDict_Next(store->ptr(), &index.next, &key, &trade)) {
        add(index, trade);
        ++index.read;
    }
    if (index.read != static_cast<Py_ssize_t>(nb::len(*store))) {
        // not only grown after all: read whole again
        index.store = nb::none();
        return contract_trades(client, conId);
    }
    const std::optional<nb::object> found = vk::dict_find(index.byConId, conId);
    return found ? nb::list(*found) : nb::list();
}

}  // namespace product
