// Tessilor: a key-value cache that answers every read from memory and writes every change
// through to a diskcache directory, which is loaded whole at construction so that a cache
// filled in one run is complete at the start of the next. Per-key event-loop events let
// concurrent fetchers of one missing key wait for the first one instead of all asking the
// source.
//
// `Tessilor` is a dataclass: subclasses redeclare `cacheName`/`cachePrefix` with defaults
// and call `Tessilor.__post_init__`. Reads go to the memory dict only; writes go to memory,
// then to diskcache.
#include <vk/vk.hpp>

namespace nb = nanobind;
using namespace vk::literals;

namespace {

constexpr const char* kDefaultPrefix = "./cache-";

nb::object memory(nb::handle self) {
    return self.attr("cacheMem"_id);
}
nb::object disk(nb::handle self) {
    return self.attr("cacheDisk"_id);
}

// A key whose copy is not equal to it (a NaN, or a tuple holding one) could never be read
// back: the disk layer stores a float NaN as a NULL key, which hides every entry listed after
// it, and pickles other keys, so what a reload puts in memory is a copy no read would match.
void refuse_unreadable_key(nb::handle self, nb::handle key) {
    nb::object copy = nb::borrow(key);
    if (!(vk::is_exact<nb::str>(key) || vk::is_exact<nb::bytes>(key) || vk::is_exact<nb::int_>(key) ||
          vk::is_exact<nb::float_>(key))) {
        try {
            const nb::handle pickle = vk::import("pickle");
            copy = pickle.attr("loads")(pickle.attr("dumps")(key));
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            return;  // the disk layer reports a key it cannot store
        }
    }
    if (vk::equals(copy, key)) return;
    vk::raise(PyExc_ValueError,
              "{} cannot keep the key {}: a copy of it is not equal to it (NaN equals nothing), so no "
              "later read could find it",
              self.attr("cacheName"), nb::repr(key));
}

// Whether every key equal to `key` takes its own form on disk: an exact str, bytes or int, or a
// tuple of those whose texts all differ. Equal keys of these kinds are alike to the last element,
// and the disk layer stores or pickles them alike (a pickle writes a text it meets twice once,
// then a back-reference, when the two are one object, so repeated texts are left out). Their
// copies are also always equal to them.
bool plain_form(nb::handle key) {
    if (vk::is_exact<nb::str>(key) || vk::is_exact<nb::bytes>(key) || vk::is_exact<nb::int_>(key))
        return true;
    if (!vk::is_exact<nb::tuple>(key)) return false;
    const nb::tuple elements = nb::borrow<nb::tuple>(key);
    const std::size_t count = elements.size();
    for (std::size_t i = 0; i < count; ++i) {
        const nb::handle element = elements[i];
        if (vk::is_exact<nb::int_>(element)) continue;
        if (!vk::is_exact<nb::str>(element) && !vk::is_exact<nb::bytes>(element)) return false;
        for (std::size_t j = 0; j < i; ++j) {
            if (element.type().is(elements[j].type()) && vk::equals(element, elements[j])) return false;
        }
    }
    return true;
}

// The memory dict is remembered under the instance attribute "_tessilorPlainMemory" while every
// key it holds is of a plain form: a key written again then needs no look-up on disk for the form
// it is held in.
nb::handle plain_memory_name() {
    return "_tessilorPlainMemory"_id;
}

void remember_plain_memory(nb::handle self, nb::handle cache_mem) {
    vk::instance_dict(self)[plain_memory_name()] = cache_mem;
}

// A memory dict that was replaced is forgotten, not kept alive.
bool memory_is_plain(nb::handle self, nb::handle cache_mem) {
    nb::dict own = vk::instance_dict(self);
    const std::optional<nb::object> plain = vk::dict_find(own, plain_memory_name());
    if (plain && !plain->is(cache_mem)) vk::map_pop(own, plain_memory_name());
    return plain && plain->is(cache_mem);
}

// Called before `key` enters memory.
void note_key_entering(nb::handle self, nb::handle key) {
    if (plain_form(key)) return;
    nb::dict own = vk::instance_dict(self);
    vk::map_pop(own, plain_memory_name());
}

// Every stored entry, in the order the disk layer lists its keys. When that listing is short
// (a NULL key, written by an older version for a NaN, ends it early), every row is visited
// instead, and a key that does not read back is left on disk with a warning.
nb::dict load(nb::handle self, nb::handle cache_disk) {
    nb::list keys = nb::list(cache_disk.attr("iterkeys")());
    if (nb::len(keys) != nb::len(cache_disk)) keys = nb::list(nb::iter(cache_disk));
    const nb::object missing = vk::builtin("object")();
    nb::dict cache_mem;
    std::size_t unreadable = 0;
    for (nb::handle key : keys) {
        nb::object value = cache_disk.attr("get")(key, missing);
        if (value.is(missing)) {
            ++unreadable;
        } else {
            cache_mem[key] = value;
        }
    }
    if (unreadable > 0) {
        vk::log::warning("[{}] {} stored entries have keys that cannot be read back; they stay on disk",
                         self.attr("cacheName"), unreadable);
    }
    return cache_mem;
}

// Opens the disk layer and reads all of it into an insertion-ordered map.
void post_init(nb::handle self) {
    nb::str name = nb::borrow<nb::str>(self.attr("cacheName").attr("replace")(" ", "-"));
    self.attr("cacheName") = name;

    nb::object prefix = self.attr("cachePrefix");
    nb::object directory = vk::truthy(prefix) ? prefix + name : nb::str(kDefaultPrefix) + name;

    nb::object cache_disk = vk::import("diskcache").attr("Cache")(directory);
    self.attr("cacheDisk") = cache_disk;

    const nb::dict cache_mem = load(self, cache_disk);
    self.attr("cacheMem") = cache_mem;
    bool plain = true;
    for (auto [key, value] : cache_mem) plain = plain && plain_form(key);
    if (plain) remember_plain_memory(self, cache_mem);
}

// Removes the cache directory, refusing the few directories whose loss would be a disaster:
// the root, /usr, /tmp, the home directory and every directory above it, however the path
// is written ("~/", "/tmp/", "//", links).
void destroy(nb::handle self) {
    const nb::object directory = disk(self).attr("directory");
    const nb::handle path = vk::import("pathlib").attr("Path");
    const nb::handle realpath = vk::import("os").attr("path").attr("realpath");
    const nb::object target = path(realpath(directory));
    bool refuse = !vk::truthy(directory) ||
                  nb::cast<bool>(path(realpath(path.attr("home")())).attr("is_relative_to")(target));
    for (const char* text : {"/usr", "/tmp"}) refuse = refuse || target.equal(path(realpath(text)));
    if (refuse) vk::raise_object(vk::builtin("AssertionError")());
    vk::import("shutil").attr("rmtree")(directory);
}

nb::object get_item(nb::handle self, nb::handle who) {
    nb::object mem = memory(self);
    if (vk::is_exact<nb::dict>(mem)) {
        if (std::optional<nb::object> found = vk::dict_find(mem, who)) return *std::move(found);
    }
    return mem[who];  // a miss raises the mapping's own KeyError
}

// Gives `cls` a subscript slot that reads `cacheMem` as `__getitem__` does, so that `cache[key]`
// skips looking `__getitem__` up and calling it; only while its `__getitem__` is still Tessilor's.
void take_subscript_slot(nb::handle cls, nb::handle tessilor) {
    if (!nb::getattr(cls, "__getitem__"_id).is(nb::getattr(tessilor, "__getitem__"_id))) return;
    vk::subscript_reads_attribute<"cacheMem">(cls);
}

nb::object get(nb::handle self, nb::handle who, nb::handle default_value) {
    return vk::map_get(memory(self), who, default_value);  // a dict's own get, without the method call
}

// The form under which the disk layer holds a key that memory already holds. Equal keys of
// other forms (True and 1, 1 and 1.0, tuples of them) are one entry in memory, but the disk
// layer may keep them apart: a write or deletion must reach the row memory's entry stands for,
// or a stale row outlives it and comes back at the next load.
nb::object stored_form(nb::handle self, nb::handle who) {
    const nb::object store = disk(self);
    if (vk::contains(store, who)) return nb::borrow(who);
    for (nb::handle key : memory(self)) {
        if (key.equal(who)) return nb::borrow(key);  // rare: only when the disk lacks this form
    }
    return nb::borrow(who);
}

// The form a write or deletion of `who` reaches on disk. Memory's own key is `who`'s form when
// memory lacks it, or when it and every key memory holds are of a plain form.
nb::object disk_form(nb::handle self, nb::handle cache_mem, nb::handle who, bool plain) {
    if (!vk::contains(cache_mem, who)) return nb::borrow(who);
    if (plain && memory_is_plain(self, cache_mem)) return nb::borrow(who);
    return stored_form(self, who);
}

void set_item(nb::handle self, nb::handle who, nb::handle what) {
    const bool plain = plain_form(who);
    if (!plain) refuse_unreadable_key(self, who);
    const nb::object cache_mem = memory(self);
    const nb::object form = disk_form(self, cache_mem, who, plain);
    note_key_entering(self, who);
    cache_mem[who] = what;
    disk(self)[form] = what;
}

void del_item(nb::handle self, nb::handle who) {
    const nb::object cache_mem = memory(self);
    const nb::object form = disk_form(self, cache_mem, who, plain_form(who));
    nb::del(cache_mem[who]);
    nb::del(disk(self)[form]);
}

bool has(nb::handle self, nb::handle who) {
    return vk::contains(memory(self), who);
}

nb::object iter_keys(nb::handle self) {
    return nb::iter(memory(self));
}
nb::object iter_items(nb::handle self) {
    return nb::iter(memory(self).attr("items")());
}
nb::object iter_values(nb::handle self) {
    return nb::iter(memory(self).attr("values")());
}

void clear(nb::handle self) {
    const nb::object cache_mem = memory(self);
    cache_mem.attr("clear")();
    disk(self).attr("clear")();
    if (vk::is_exact<nb::dict>(cache_mem)) remember_plain_memory(self, cache_mem);
}

// Reads the disk directly; a value worth keeping is copied into memory.
nb::object check_disk(nb::handle self, nb::handle who) {
    nb::object value = disk(self).attr("get")(who);
    if (!vk::truthy(value)) return nb::none();
    note_key_entering(self, who);
    memory(self)[who] = value;
    return value;
}

// Takes the key when it is free; when it is held, waits for its release and returns
// without holding it (the caller then finds what the holder stored).
vk::Coro lock(nb::object self, nb::object key) {
    nb::object events = self.attr("events"_id);
    if (vk::contains(events, key)) {
        nb::object event = events[key];
        co_await event.attr("wait"_id)();
        co_return nb::none();
    }
    events[key] = vk::import("asyncio").attr("Event")();
    co_return nb::none();
}

vk::Coro locked(nb::object self, nb::object key) {
    nb::object events = self.attr("events"_id);
    if (vk::contains(events, key)) {
        nb::object event = events[key];
        co_await event.attr("wait"_id)();
    }
    co_return nb::none();
}

void unlock(nb::handle self, nb::handle key) {
    nb::object events = self.attr("events"_id);
    if (!vk::contains(events, key)) return;
    nb::object event = events[key];
    event.attr("set")();
    nb::del(events[key]);
}

}  // namespace

VK_MODULE(tessilor, m) {
    m.doc() = "Memory-over-disk cache with per-key fetch locks.";

    nb::object cls =
        vk::Record(m, "Tessilor")
            .doc(
                "Key-value cache: reads from memory, writes through to a diskcache directory that is "
                "loaded whole at construction; per-key event locks for concurrent fetchers.")
            .field("cacheName")
            .field("cachePrefix", nb::str(""))
            .field("cacheMem", vk::FieldOpts{.init = false})
            .field("cacheDisk", vk::FieldOpts{.init = false, .repr = false, .compare = false})
            .field_factory("events", vk::builtin("dict"))
            .post_init(&post_init)
            .method("destroy", &destroy, "Remove the cache directory from disk (memory keeps its entries).")
            .method("__getitem__", &get_item, nb::arg("who").none())
            .method("get", &get, nb::arg("who").none(), nb::arg("default").none() = nb::none(),
                    "The value in memory under `who`, or `default`.")
            .method("__setitem__", &set_item, nb::arg("who").none(), nb::arg("what").none())
            .method("__delitem__", &del_item, nb::arg("who").none())
            .method("__contains__", &has, nb::arg("who").none())
            .method("iterkeys", &iter_keys, "The keys held in memory, lazily.")
            .method("keys", &iter_keys, "The keys held in memory, lazily.")
            .method("items", &iter_items, "The (key, value) pairs held in memory, lazily.")
            .method("values", &iter_values, "The values held in memory, lazily.")
            .method("clear", &clear, "Empty memory, then the disk layer.")
            .method("checkDisk", &check_disk, nb::arg("who").none(),
                    "Read `who` from disk; a true value is copied into memory and returned, else None.")
            .coroutine("lock", &lock, nb::arg("key").none(),
                       "Hold `key`, or wait for its holder to release it (and then not hold it).")
            .coroutine("locked", &locked, nb::arg("key").none(), "Wait while `key` is held.")
            .method("unlock", &unlock, nb::arg("key").none(),
                    "Release `key`, waking every task waiting on it.")
            .classmethod(
                "__init_subclass__",
                [](nb::handle cls, nb::kwargs kwargs) {
                    nb::handle tessilor = vk::import("halvix.tessilor").attr("Tessilor");
                    vk::builtin("super")(tessilor, cls).attr("__init_subclass__")(**kwargs);
                    take_subscript_slot(cls, tessilor);
                },
                "Subclasses that keep Tessilor's __getitem__ keep its fast subscript.")
            .build();
    take_subscript_slot(cls, cls);
}
