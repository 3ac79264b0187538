// S4LRU: the store itself, its table in SQLite and its operations.
#include "../sqlite.hpp"
#include "s4lru.hpp"

namespace halvix::lru {

using namespace nb::literals;
using namespace vk::literals;

// The connection, under a name the other files can hold.
struct StoreDb : sqlite::Connection {
    using sqlite::Connection::Connection;
};

struct LruDatabase;  // tags this module's Python database types

constexpr const char* kCreate =
    "CREATE TABLE IF NOT EXISTS lru (key TEXT PRIMARY KEY, size INT, level INT, count INT)";
// reload() puts each row at the head of its level, so within a level the key with the highest
// count ends up at the head and the lowest at the tail.
constexpr const char* kReload = "SELECT key, size, level FROM lru ORDER BY level, count";
constexpr const char* kInsert = "INSERT OR IGNORE INTO lru VALUES (?, ?, 0, 0)";
constexpr const char* kInsertAt = "INSERT OR IGNORE INTO lru VALUES (?, ?, ?, 0)";
constexpr const char* kDelete = "DELETE FROM lru WHERE key = ?";
// Parameters in order: added hits, key, level, key. A row with count 5 and 3 pending hits goes to
// 8; a key without a row changes nothing.
constexpr const char* kFlush =
    "WITH incr(x) AS\n"
    "(SELECT count + ? FROM lru WHERE key=?)\n"
    "UPDATE lru SET\n"
    "count = (SELECT x FROM incr),\n"
    "level = ?\n"
    "WHERE key=?";

// The store's index object: `itemNode`, looked up by an interned name (this is the hit path).
IndexObj& index_of(nb::handle self) {
    const nb::object index = self.attr("itemNode"_id);
    if (!nb::isinstance<IndexObj>(index)) wrong_type("S4LRU", "itemNode", "NodeIndex", index);
    return *nb::inst_ptr<IndexObj>(index);  // `self` keeps it alive while no Python code runs
}

std::shared_ptr<Core> core_of(nb::handle self) {
    // The copied pointer keeps the Core alive even if Python code later replaces `itemNode`.
    return index_of(self).core;
}

// Holds the store's Python-visible thread lock for a scope.
class LockGuard {
  public:
    // The store's lock is a plain threading.Lock, which is not reentrant: a function that holds a
    // guard must not call another that takes one on the same store, or it waits forever.
    explicit LockGuard(nb::handle self) : lock_(self.attr("lock")) { lock_.attr("acquire")(); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;
    ~LockGuard() { release(); }
    void release() {
        if (!lock_.is_valid()) return;
        // Moving the lock out first makes a second release a no-op, so record_access() can release
        // early and the destructor can still run.
        const nb::object lock = std::move(lock_);
        try {
            lock.attr("release")();
        } catch (nb::python_error& e) {  // a guard's release never raises over the work it guards
            e.discard_as_unraisable(lock);
        }
    }

  private:
    nb::object lock_;
};

// Runs one statement with values bound by `bind` (connection mutex held).
template <typename Bind>
sqlite::Failure run(sqlite::Connection& db, std::string_view sql, Bind&& bind) {
    sqlite::Failure failure;
    bool owned = false;
    sqlite3_stmt* stmt = db.prepare(sql, failure, owned);
    if (failure || stmt == nullptr) return failure;
    int rc = bind(stmt);
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(stmt);
        while (rc == SQLITE_ROW) rc = sqlite3_step(stmt);
    }
    // A failed bind skips the stepping and arrives here too, as its code is not SQLITE_DONE
    // either. The failure is read before the release, which could replace the connection's last
    // error.
    if (rc != SQLITE_DONE) failure = db.failure(rc);
    sqlite::Connection::release(stmt, owned);
    return failure;
}

int bind_key(sqlite3_stmt* stmt, int index, std::string_view key) {
    // SQLITE_TRANSIENT makes SQLite take its own copy, so `key` need not outlive the call; the
    // explicit length keeps a NUL byte inside a key from cutting it short.
    return sqlite3_bind_text64(stmt, index, key.data(), key.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// Ends a transaction that failed part way, so later statements do not silently join it.
void roll_back(sqlite::Connection& db) {
    // Autocommit is on when no transaction is open, as after a failed BEGIN or when SQLite has
    // already rolled back by itself; ROLLBACK would then be an error.
    if (!sqlite3_get_autocommit(db.handle())) sqlite::exec_plain(db, "ROLLBACK");
}

std::int64_t level_boost(std::int64_t size) {
    // A size equal to a bound gets the smaller step: 1048575 gives 4, 1048576 gives 3, 3145728 and
    // above give 1. Zero and negative sizes give 4.
    if (size < 1048576) return 4;
    if (size < 2097152) return 3;
    if (size < 3145728) return 2;
    return 1;
}

// A hit: the node climbs by `step`, capped at the top level, and the hit is counted.
void climb(Core& core, NodeId id, std::int64_t step) {
    Node* node = at(id);
    const std::int64_t level = level_of(node);
    NativeChain::remove_for_move(&core.level(level), id);
    // With a top level of 3, level 2 and a step of 4 give min(6, 3) = 3. A node already at the top
    // is taken out and put back at its head.
    NativeChain::prepend_head_node(&core.level(std::min<std::int64_t>(level + step, core.highest)), id);
    core.count_hits(node, 1);
}

void record_access(nb::handle self, nb::handle key, nb::handle size, bool boost) {
    const char* fn = boost ? "incrementBoost" : "increment";
    const std::string_view k = as_key(key, fn);
    // Checked on a hit too, though a hit does not change the stored size; for incrementBoost the
    // size passed here, not the stored one, sets the step.
    const std::int64_t sz = as_int(size, fn, "size");
    const std::size_t hash = halvix::lru::hash_text(k);
    const std::int64_t step = boost ? level_boost(sz) : 1;
    Core& hot = *index_of(self).core;
    if (const NodeId node = hot.index.find(k, hash)) return climb(hot, node, step);
    const std::shared_ptr<Core> core = core_of(self);  // held: Python code may run from here on

    // A new key enters memory and the table under the lock, so that an eviction in another
    // thread cannot delete its row before the row exists.
    LockGuard guard(self);
    // Acquiring the lock can let other threads run, so the first lookup may be stale by now;
    // without this one the key could get two nodes.
    if (const NodeId node = core->index.find(k, hash)) return climb(*core, node, step);  // added meanwhile
    // With four levels, a size of 1048576 has step 3 and starts at level 2, while 3145728 has step
    // 1 and starts at level 0. With two levels the first would start at level 1.
    const std::int64_t start = boost ? std::min(step - 1, core->highest) : 0;
    NativeLevel& level = core->level(start);
    // Comes before the changes to the chain and the index, so a size that is refused leaves them
    // untouched.
    core->hold(sz, fn);
    self.attr("size") = self.attr("size") + nb::borrow(size);
    const NodeId node = NativeChain::append_tail(&level, k, sz);
    core->index.insert(node, hash);
    // A key that was evicted with unflushed hits gets them back. The access that adds a key is not
    // itself counted as a hit.
    if (!core->orphans.empty()) {
        if (auto left = core->orphans.find(std::string(k)); left != core->orphans.end()) {
            core->count_hits(at(node), left->second);
            core->orphans.erase(left);
        }
    }

    // `k` points into a Python string, so the statement below, which runs without the interpreter
    // lock, uses a copy.
    const std::string key_copy(k);
    sqlite::Failure failure;
    {
        sqlite::Hold hold(*core->db);
        nb::gil_scoped_release unlocked;  // the store's memory is consistent; only the row is left
        failure = run(*core->db, boost ? kInsertAt : kInsert, [&](sqlite3_stmt* stmt) {
            int rc = bind_key(stmt, 1, key_copy);
            if (rc == SQLITE_OK) rc = sqlite3_bind_int64(stmt, 2, sz);
            if (rc == SQLITE_OK && boost) rc = sqlite3_bind_int64(stmt, 3, start);
            return rc;
        });
    }
    guard.release();
    if (failure) sqlite::raise(failure);
}

// Puts nodes that level 0 gave up back at its tail, in their old order.
void restore_tail(NativeLevel& level, const std::vector<NodeId>& left) {
    // `left` runs from the old tail inwards, so it is walked backwards: for a chain A B C that
    // gave up [C, B], B goes back first and then C.
    for (auto it = left.rbegin(); it != left.rend(); ++it) {
        const NodeId id = *it;
        Node* node = at(id);
        level.size += node->size;
        level.count += 1;
        // The node's own `next` is not written, nor its `prev` when the level is empty, so the
        // nodes must arrive with those links at 0.
        if (level.tail != 0) {
            at(level.tail)->next = id;
            node->prev = level.tail;
        } else {
            level.head = id;
        }
        level.tail = id;
        halvix::lru::set_level(node, level.number);
    }
}

nb::list evict(nb::handle self) {
    const std::shared_ptr<Core> core = core_of(self);
    const std::int64_t target = saturated(self.attr("capacityPerLevel"));
    nb::list result;
    LockGuard guard(self);
    // Taken before anything changes: from here the interpreter lock is kept to the end, so
    // no other thread sees nodes that are out of their level but still indexed.
    sqlite::Hold hold(*core->db);
    for (NativeLevel& level : core->levels) {
        const std::vector<NodeId> left = NativeChain::evict(&level, target, core->walk_limit());
        if (left.empty()) continue;

        sqlite::Failure failure = sqlite::exec_plain(*core->db, "BEGIN");
        for (std::size_t i = 0; !failure && i < left.size(); ++i) {
            failure = run(*core->db, kDelete,
                          [&](sqlite3_stmt* stmt) { return bind_key(stmt, 1, at(left[i])->key); });
        }
        if (!failure) failure = sqlite::exec_plain(*core->db, "COMMIT");
        if (failure) {
            roll_back(*core->db);
            // The index still names these nodes, as it is changed only after a COMMIT, so
            // relinking them is enough to match the rolled-back table.
            restore_tail(level, left);
            sqlite::raise(failure);
        }

        std::int64_t gone = 0;
        for (const NodeId id : left) {
            const Node* node = at(id);
            // The key and size are read before retire() at the end of the loop, which may recycle
            // the node.
            result.append(text(node->key));
            const std::size_t hash = halvix::lru::hash_text(node->key);
            // Erased only if the entry names this very node; another node indexed under the same
            // key keeps its entry.
            if (core->index.find(node->key, hash) == id) core->index.erase(node->key, hash);
            gone += node->size;
            core->let_go(node->size);
            core->retire(id);
        }
        self.attr("size") = self.attr("size") - nb::int_(gone);
        // Tested only after a level that gave up keys: 25 keys let the loop go on, 26 end it, and
        // the levels above then wait for a later call.
        if (nb::len(result) > 25) break;
    }
    return result;
}

// Puts counts taken for a flush back where they came from (the flush did not happen).
void restore_counts(Core& core, const std::vector<std::pair<std::string, std::int64_t>>& taken) {
    for (const auto& [key, count] : taken) {
        // count_hits() adds to hits that arrived during the transaction, so 3 taken and 2 new make
        // 5, and it puts a node with none back into `dirty`.
        if (const NodeId id = core.find(key)) {
            core.count_hits(at(id), count);
        } else {
            core.orphans[key] += count;
        }
    }
}

void flush_counters(nb::handle self) {
    const std::shared_ptr<Core> core = core_of(self);
    struct Update {
        std::int64_t count;
        std::string key;
        std::int64_t level;
    };
    LockGuard guard(self);
    // Take the counts now: hits that arrive while the transaction runs wait for the next flush.
    std::vector<std::pair<std::string, std::int64_t>> taken;
    std::vector<Update> updates;
    for (Node* node : core->dirty) {
        // A node listed twice is taken once: its first visit sets `pending` to 0 and the second
        // stops here.
        if (node->pending == 0) continue;
        taken.emplace_back(std::string(node->key.view()), node->pending);
        updates.push_back({node->pending, std::string(node->key.view()), level_of(node)});
        node->pending = 0;
    }
    core->dirty.clear();
    // Kept in `taken` only so that a failed transaction can give them back; no update is made for
    // them.
    for (const auto& [key, count] : core->orphans) taken.emplace_back(key, count);  // no node: dropped
    core->orphans.clear();

    sqlite::Failure failure;
    {
        sqlite::Hold hold(*core->db);
        nb::gil_scoped_release unlocked;  // the updates are copies; the chains are not touched
        failure = sqlite::exec_plain(*core->db, "BEGIN");
        if (!failure) {
            for (const Update& u : updates) {
                // A key whose update fails is skipped: the others still reach the table.
                run(*core->db, kFlush, [&](sqlite3_stmt* stmt) {
                    int rc = sqlite3_bind_int64(stmt, 1, u.count);
                    if (rc == SQLITE_OK) rc = bind_key(stmt, 2, u.key);
                    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(stmt, 3, u.level);
                    if (rc == SQLITE_OK) rc = bind_key(stmt, 4, u.key);
                    return rc;
                });
            }
            failure = sqlite::exec_plain(*core->db, "COMMIT");
            if (failure) roll_back(*core->db);
        }
    }
    // Back under the interpreter lock, which restoring the counts and raising both need.
    if (failure) {
        restore_counts(*core, taken);
        sqlite::raise(failure);
    }
}

void reload(nb::handle self, Core& core) {
    sqlite::Hold hold(*core.db);
    sqlite::Failure failure;
    bool owned = false;
    sqlite3_stmt* stmt = core.db->prepare(kReload, failure, owned);
    if (failure) sqlite::raise(failure);
    std::int64_t total = 0;
    // Releases the statement on each way out, also when a bad row raises. It is declared after
    // `hold`, so it is destroyed first, while the connection is still held.
    struct Finish {
        sqlite3_stmt* stmt;
        bool owned;
        ~Finish() { sqlite::Connection::release(stmt, owned); }
    } finish{stmt, owned};
    // Takes integers and reals, cutting off a fraction, so 3.7 becomes 3; text, blobs and NULL
    // raise TypeError.
    auto number = [](sqlite3_stmt* s, int col, const char* what) -> std::int64_t {
        const int type = sqlite3_column_type(s, col);
        if (type == SQLITE_INTEGER) return sqlite3_column_int64(s, col);
        if (type == SQLITE_FLOAT) {
            // A double at or past 2**63 has no int64; refused rather than cast.
            const double value = sqlite3_column_double(s, col);
            if (!(value > -9223372036854775808.0 && value < 9223372036854775808.0))
                vk::raise(PyExc_OverflowError, "a stored {} of {} is out of range", what, value);
            return static_cast<std::int64_t>(value);
        }
        vk::raise(PyExc_TypeError, "a stored {} must be a number", what);
    };
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        if (sqlite3_column_type(stmt, 0) != SQLITE_TEXT)
            vk::raise(PyExc_TypeError, "a stored key must be text");
        // Points into SQLite's row memory, which the next step may reuse, so it must not be kept
        // past this turn of the loop.
        const std::string_view key(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                                   static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
        const std::int64_t size = number(stmt, 1, "size");
        // Levels above the top land in the top level; the store never writes one below 0.
        const std::int64_t level = std::clamp<std::int64_t>(number(stmt, 2, "level"), 0, core.highest);
        core.hold(size, "S4LRU");
        const NodeId node = NativeChain::prepend_head(&core.level(level), key, size);
        core.index.insert(node, halvix::lru::hash_text(at(node)->key));
        total += size;  // within int64: hold() bounds the sum
    }
    // The loop ends on anything but a row; only SQLITE_DONE means the whole table was read.
    if (rc != SQLITE_DONE) sqlite::raise(core.db->failure(rc));
    self.attr("size") = self.attr("size") + nb::int_(total);
}

nb::object whole_number(nb::handle value, const char* arg) {
    if (nb::isinstance<nb::int_>(value) && !nb::isinstance<nb::bool_>(value)) return nb::borrow(value);
    // A float goes through Python's int(), so 2.9 becomes 2, and infinity or NaN raises there.
    if (nb::isinstance<nb::float_>(value)) return vk::builtin("int")(value);
    wrong_type("S4LRU", arg, "int", value);
}

void post_init(nb::handle self) {
    const std::string name(as_text(self.attr("name"), "S4LRU", "name"));
    self.attr("capacity") = whole_number(self.attr("capacity"), "capacity");
    nb::object level_count = whole_number(self.attr("levelCount"), "levelCount");
    self.attr("levelCount") = level_count;
    const std::int64_t levels = nb::cast<std::int64_t>(level_count);
    if (levels < 0) vk::raise(PyExc_ValueError, "S4LRU(): levelCount must not be negative, not {}", levels);

    nb::object index = self.attr("itemNode");
    if (!nb::isinstance<IndexObj>(index)) {
        // An empty container of another type, such as {}, is accepted but replaced by a new
        // NodeIndex; one with entries is refused.
        if (nb::len(index) != 0) wrong_type("S4LRU", "itemNode", "a new NodeIndex", index);
        index = nb::cast(IndexObj{});
        self.attr("itemNode") = index;
    }
    std::shared_ptr<Core> core = nb::inst_ptr<IndexObj>(index)->core;
    // make_levels() sets `set_up`, so an index that already serves a store is refused before its
    // levels could be reset.
    if (core->set_up || core->index.size() != 0) {
        vk::raise(PyExc_ValueError, "S4LRU(): itemNode must be a new NodeIndex, not one of another LRU");
    }

    nb::object counter = self.attr("keyCounter");
    // A plain mapping such as {"a": 3} is copied into a new counter, so later changes to the
    // original are not seen.
    if (!nb::isinstance<CounterObj>(counter)) {
        CounterObj converted;
        for (nb::handle item : counter.attr("items")()) {
            converted.set(as_text(item[0], "S4LRU", "keyCounter"), as_int(item[1], "S4LRU", "keyCounter"));
        }
        counter = nb::cast(std::move(converted), nb::rv_policy::move);
        self.attr("keyCounter") = counter;
    }
    // Must precede level_view(), which indexes the vector sized here, and reload(), which clamps
    // stored levels to `highest`.
    core->make_levels(levels);
    nb::list level_list;
    for (std::int64_t i = 0; i < levels; ++i) level_list.append(level_view(core, i));
    self.attr("levels") = level_list;
    self.attr("highestLevel") = nb::int_(levels - 1);
    self.attr("lock") = vk::import("threading").attr("Lock")();

    core->db = std::make_shared<StoreDb>("sn4lru-" + name + ".sqlite");
    self.attr("state") = sqlite::PyConnection<LruDatabase>{core->db};
    auto cursor = std::make_shared<sqlite::Cursor>(core->db);
    self.attr("cursor") = sqlite::PyCursor<LruDatabase>{cursor};
    cursor->execute(kCreate, nb::handle());

    // Rounds down: a capacity of 10 over 4 levels gives each a share of 2. A levelCount of 0 gets
    // this far and raises ZeroDivisionError here.
    self.attr("capacityPerLevel") = nb::object(self.attr("capacity")).floor_div(level_count);

    // Comes before join(), which looks each counted key up in the index: without the nodes, the
    // counts would all go to `orphans`.
    reload(self, *core);
    // Counts given to the constructor belong to the keys as reloaded.
    nb::inst_ptr<CounterObj>(counter)->join(core);
}

std::string grouped(nb::handle number) {
    return vk::str(vk::builtin("format")(number, ","));
}

void print_store(nb::handle self, nb::handle msg, nb::handle logger) {
    const std::string_view heading = as_text(msg, "repr", "msg");
    const std::shared_ptr<Core> core = core_of(self);
    // Lines are made first, so a logger that changes the store cannot pull a node away mid-walk.
    std::vector<std::string> lines;
    if (!heading.empty()) lines.push_back("============== " + std::string(heading) + " ==============");
    lines.push_back("LRU " + vk::str(self.attr("name")) + " capacity " + grouped(self.attr("capacity")) +
                    "; size " + grouped(self.attr("size")) + "; count " + grouped(self.attr("count")));
    for (std::size_t i = 0; i < core->levels.size(); ++i) {
        const NativeLevel& level = core->levels[i];
        const std::string prefix = "[" + std::to_string(i) + "] ";
        lines.push_back(prefix + "size " + std::to_string(level.size) + " count " +
                        std::to_string(level.count));
        std::size_t steps = 0;
        for (NodeId id = level.head; id != 0 && steps < core->walk_limit(); id = at(id)->next, ++steps) {
            const Node* n = at(id);
            // For a node of size 10 with key a in level 0 the line reads [0] 0 10 a.
            lines.push_back(prefix + std::to_string(level_of(n)) + " " + std::to_string(n->size) + " " +
                            std::string(n->key.view()));
        }
    }
    for (const std::string& line : lines) logger(text(line));
}

void bind_store(nb::module_& m) {
    // The defaults below read NodeIndex and makeKeyCounter from the module, so both must be
    // registered before this runs.
    vk::Record(m, "S4LRU")
        .doc(
            "Segmented LRU of keys and sizes, kept in the SQLite file \"sn4lru-<name>.sqlite\": new keys "
            "enter low, hits promote a key a level, evict() trims each level to its share and hands back "
            "the keys that left level 0.")
        .field("name")
        .field("capacity")
        .field("levelCount", nb::int_(4))
        .field_factory("itemNode", m.attr("NodeIndex"))
        .field("size", nb::int_(0))
        .field("capacityPerLevel", nb::int_(0))
        .field_factory("keyCounter", m.attr("makeKeyCounter"))
        .post_init(&post_init)
        .method(
            "evictCheck", [](nb::handle self) { return self.attr("size") > self.attr("capacity"); },
            "Whether the store as a whole is over its capacity.")
        .property(
            "count",
            [](nb::handle self) {
                std::int64_t total = 0;
                for (const NativeLevel& level : core_of(self)->levels) total += level.count;
                return total;
            },
            "The number of keys held.")
        .method(
            "increment",
            [](nb::handle self, nb::handle key, nb::handle size) { record_access(self, key, size, false); },
            nb::arg("key").none(), nb::arg("size").none(),
            "Record an access: a new key enters at the tail of level 0, a held one moves up a level.")
        .method(
            "incrementBoost",
            [](nb::handle self, nb::handle key, nb::handle size) { record_access(self, key, size, true); },
            nb::arg("key").none(), nb::arg("size").none(),
            "Record an access weighted by size: small keys start and climb higher than large ones.")
        .method("evict", &evict, "Trim every level to its share; returns the keys that left the store.")
        .method("flushCounters", &flush_counters,
                "Write the pending hit counts and current levels to the table.")
        .method("repr", &print_store, nb::arg("msg").none() = "", nb::arg("logger") = vk::builtin("print"),
                "Write the store, level by level and node by node, one line per `logger` call.")
        .build();
}

void bind_database(nb::module_& m) {
    sqlite::bind_types<LruDatabase>(m);
}

}  // namespace halvix::lru
