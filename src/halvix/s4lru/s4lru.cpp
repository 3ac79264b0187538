// S4LRU: a segmented LRU of keys and sizes kept in SQLite. The chains of a store are native
// nodes (a store is meant for millions of keys); Python sees a `CacheNode` or `CacheLevel`
// of a store only as a view made when it asks for one. `CacheNode` and `CacheLevel` made by
// Python itself stand on their own, with the same operations.
//
// A node is 48 bytes (32-bit links, size, pending hits, a 16-bit level with a side table for
// levels from 65535 up, and the key inline up to 25 bytes, longer ones on the heap); nodes
// come from chunks of 4096 whose numbers a process-wide directory keeps, so a 32-bit id names
// any node; the key index is an open-addressing table of those ids (some 56 bytes per key at
// 10^6 keys). `itemNode` (`NodeIndex`) and `keyCounter` (`KeyCounter`) are mapping views of
// that state; views of a store's nodes and levels are read-only, one per node while it lives
// (so identity holds). A node that leaves the store while a view shows it is kept until the
// view goes. Once Python changes a store's chain directly, the store stops recycling nodes,
// so a stale link can never point at reused memory.
//
// The interpreter lock is held through `evict` (its nodes are briefly out of their level but
// indexed); a new key's INSERT and the flush's transaction run without it. New keys enter
// memory and the table under `lock`, so a concurrent `evict` cannot delete a row before it
// exists. A failed `evict` rolls its transaction back and puts the nodes back at the tail of
// level 0; a failed `flushCounters` COMMIT rolls back and keeps the counts pending.
// `incrementBoost` starts a new key at min(levelBoost - 1, highestLevel). Stored levels below
// 0 reload into level 0; a negative `levelCount` is refused; a level's `evict` stops when the
// level is empty.
#include "s4lru.hpp"

namespace nb = nanobind;
using namespace halvix::lru;

VK_MODULE(s4lru, m) {
    m.doc() = "Segmented LRU of keys and sizes, persisted in SQLite.";
    vk::translate_bare<halvix::lru::ChainAssertion>(PyExc_AssertionError);
    bind_database(m);
    bind_node(m);
    bind_level(m);
    bind_maps(m);
    m.def(
        "makeKeyCounter", [] { return CounterObj{}; },
        "A new, empty KeyCounter: the default of S4LRU.keyCounter.");
    bind_store(m);
}
