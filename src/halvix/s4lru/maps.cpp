// NodeIndex (`itemNode`) and KeyCounter (`keyCounter`): mapping views of a store's state.
#include "s4lru.hpp"

namespace halvix::lru {

using namespace nb::literals;

// Gathers the ids of the nodes in the index, in table order, which is neither the order of
// insertion nor that of use. The cost follows the table's capacity, not the number of keys.
// Callers build their Python objects from this copy and so do not walk the table while doing it.
std::vector<NodeId> index_nodes(const Core& core) {
    std::vector<NodeId> nodes;
    nodes.reserve(core.index.size());
    for (std::size_t i = 0; i < core.index.capacity(); ++i) {
        // Id 0 is no node, so it marks an empty slot.
        if (const NodeId n = core.index.slot(i)) nodes.push_back(n);
    }
    return nodes;
}

void bind_maps(nb::module_& m) {
    nb::class_<IndexObj>(m, "NodeIndex", "The key index of an S4LRU: each key held, with its CacheNode.")
        .def(nb::init<>())
        .def("__len__", [](const IndexObj& s) { return s.core->index.size(); })
        .def(
            "__contains__",
            [](const IndexObj& s, nb::handle key) {
                // A key that is not text cannot be held, so the answer is False, as for a missing
                // key, and not an error.
                if (!nb::isinstance<nb::str>(key)) return false;
                const std::string_view k = as_text(key, "__contains__", "key");
                // The index is given the hash along with the text; every lookup here must use the
                // same hash function.
                return s.core->index.find(k, halvix::lru::hash_text(k)) != 0;
            },
            nb::arg("key").none())
        .def(
            "__getitem__",
            [](const IndexObj& s, nb::handle key) {
                NodeId n = 0;
                if (nb::isinstance<nb::str>(key)) {
                    const std::string_view k = as_text(key, "__getitem__", "key");
                    n = s.core->index.find(k, halvix::lru::hash_text(k));
                }
                // `n` is still 0 both for a key that is not text and for one not found. The
                // exception is built with the key as its single argument, so a tuple such as (1,
                // 2) is reported whole instead of being spread over several arguments.
                if (n == 0) vk::raise_object(nb::handle(PyExc_KeyError)(key));
                return node_view(s.core, n);
            },
            nb::arg("key").none())
        .def(
            "get",
            [](const IndexObj& s, nb::handle key, nb::handle dflt) -> nb::object {
                if (!nb::isinstance<nb::str>(key)) return nb::borrow(dflt);
                const std::string_view k = as_text(key, "get", "key");
                const NodeId n = s.core->index.find(k, halvix::lru::hash_text(k));
                return n ? node_view(s.core, n) : nb::borrow(dflt);
            },
            nb::arg("key").none(), nb::arg("default").none() = nb::none())
        .def("keys",
             [](const IndexObj& s) {
                 // A new list, not a live view as a dict would give. `__iter__` runs over this
                 // list too, so a loop is not upset when the store changes under it.
                 nb::list out;
                 for (NodeId n : index_nodes(*s.core)) out.append(text(at(n)->key));
                 return out;
             })
        .def("values",
             [](const IndexObj& s) {
                 nb::list out;
                 // Same walk as keys(), so the two lists match by position while the index is
                 // unchanged.
                 for (NodeId n : index_nodes(*s.core)) out.append(node_view(s.core, n));
                 return out;
             })
        .def("items",
             [](const IndexObj& s) {
                 nb::list out;
                 for (NodeId n : index_nodes(*s.core))
                     out.append(nb::make_tuple(text(at(n)->key), node_view(s.core, n)));
                 return out;
             })
        .def("__iter__", [](nb::handle self) { return nb::iter(self.attr("keys")()); })
        .def("__repr__",
             [](const IndexObj& s) { return vk::format("NodeIndex(<{} keys>)", s.core->index.size()); });
    // Registration makes isinstance(x, Mapping) true but adds no methods, so whatever a mapping
    // should offer has to be defined above. The class must be bound first, as it is looked up in
    // the module here.
    vk::import("collections.abc").attr("Mapping").attr("register")(m.attr("NodeIndex"));

    nb::class_<CounterObj>(m, "KeyCounter", "Pending hits per key; a key never counted reads 0.")
        .def(nb::init<>())
        .def("__len__", [](const CounterObj& s) { return s.entries().size(); })
        .def(
            "__contains__",
            [](const CounterObj& s, nb::handle key) {
                // A key without an entry is absent here, although reading it with [] gives 0.
                return nb::isinstance<nb::str>(key) && s.get(as_text(key, "__contains__", "key")).has_value();
            },
            nb::arg("key").none())
        .def(
            "__getitem__",
            [](const CounterObj& s, nb::handle key) -> std::int64_t {
                if (!nb::isinstance<nb::str>(key)) return 0;
                // The missing case becomes 0 without adding an entry, so reading never makes the
                // counter grow.
                return s.get(as_text(key, "__getitem__", "key")).value_or(0);
            },
            nb::arg("key").none())
        .def(
            "get",
            [](const CounterObj& s, nb::handle key, nb::handle dflt) -> nb::object {
                if (!nb::isinstance<nb::str>(key)) return nb::borrow(dflt);
                const auto found = s.get(as_text(key, "get", "key"));
                // The test is whether an entry exists, not whether its count is nonzero: a stored
                // 0 is returned as 0. For a key never counted, get gives None by default where []
                // gives 0.
                return found ? nb::object(nb::int_(*found)) : nb::borrow(dflt);
            },
            nb::arg("key").none(), nb::arg("default").none() = nb::none())
        .def(
            "__setitem__",
            [](CounterObj& s, nb::handle key, nb::handle value) {
                // Both conversions finish before set is entered, so a refused key or value changes
                // no count.
                s.set(as_text(key, "__setitem__", "key"), as_int(value, "__setitem__", "value"));
            },
            nb::arg("key").none(), nb::arg("value").none())
        .def(
            "__delitem__",
            [](CounterObj& s, nb::handle key) {
                // Stricter than reading: erase reports whether there was an entry, and deleting a
                // key never counted raises KeyError.
                if (!nb::isinstance<nb::str>(key) || !s.erase(as_text(key, "__delitem__", "key"))) {
                    vk::raise_object(nb::handle(PyExc_KeyError)(key));
                }
            },
            nb::arg("key").none())
        .def("clear", [](CounterObj& s) { s.clear(); })
        .def("keys",
             [](const CounterObj& s) {
                 nb::list out;
                 for (const auto& [key, count] : s.entries()) out.append(text(key));
                 return out;
             })
        .def("values",
             [](const CounterObj& s) {
                 nb::list out;
                 for (const auto& [key, count] : s.entries()) out.append(count);
                 return out;
             })
        .def("items",
             [](const CounterObj& s) {
                 nb::list out;
                 for (const auto& [key, count] : s.entries()) out.append(nb::make_tuple(text(key), count));
                 return out;
             })
        .def("__iter__", [](nb::handle self) { return nb::iter(self.attr("keys")()); })
        .def(
            "__eq__",
            [](nb::handle self, nb::handle other) -> nb::object {
                // NotImplemented lets Python ask the other operand and then fall back to identity,
                // so comparing with 5 gives False and raises nothing.
                if (!nb::isinstance<nb::dict>(other) && !nb::isinstance<CounterObj>(other)) {
                    return vk::not_implemented();
                }
                // Both sides are turned into dicts, so the order of entries does not matter. The
                // entries themselves are compared: a key held with count 0 differs from a missing
                // one.
                return nb::bool_(vk::builtin("dict")(self.attr("items")())
                                     .equal(vk::builtin("dict")(other.attr("items")())));
            },
            nb::arg("other").none())
        .def("__repr__", [](nb::handle self) {
            // Prints as a dict would, for example KeyCounter({'a': 2}).
            return vk::format("KeyCounter({})", nb::repr(vk::builtin("dict")(self.attr("items")())));
        });
    // As with NodeIndex, no methods are inherited: pop, update and setdefault do not come with the
    // registration.
    vk::import("collections.abc").attr("MutableMapping").attr("register")(m.attr("KeyCounter"));
}

}  // namespace halvix::lru
