import sqlite3
import threading

import pytest

from halvix.s4lru import CacheLevel, CacheNode, KeyCounter, S4LRU


@pytest.fixture(autouse=True)
def in_tmp(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


def rows(name):
    with sqlite3.connect(f"sn4lru-{name}.sqlite") as db:
        return {
            k: (s, lv, c) for k, s, lv, c in db.execute("SELECT key, size, level, count FROM lru")
        }


def chain(level):
    keys, node = [], level.head
    while node is not None:
        keys.append(node.key)
        node = node.next
    return keys


def fill(lru, keys, size=1):
    for key in keys:
        lru.increment(key, size)


# ---- the records on their own -----------------------------------------------------------


def test_node_requires_all_fields_and_level_defaults():
    with pytest.raises(TypeError):
        CacheNode(None, None, 0, 1)
    level = CacheLevel()
    assert (level.prev, level.next, level.head, level.tail) == (None, None, None, None)
    assert (level.level, level.size, level.count) == (0, 0, 0)


def test_free_level_chain_operations():
    level = CacheLevel(level=2)
    a = level.appendTail("a", 3)
    assert level.head is a and level.tail is a and a.level == 2
    b = level.appendTail("b", 4)
    assert a.next is b and b.prev is a and (level.size, level.count) == (7, 2)
    c = level.prependHead("c", 5)
    assert chain(level) == ["c", "a", "b"]
    level.removeForMove(a)
    assert chain(level) == ["c", "b"] and a.prev is None and a.next is None and a.level == 2
    assert level.removeTail() is b and level.tail is c and c.next is None
    level.removeForMove(c)
    assert (level.head, level.tail, level.size, level.count) == (None, None, 0, 0)
    assert level.removeTail() is None


def test_free_level_evict_limits_and_push_down():
    low = CacheLevel(level=0)
    for i in range(30):
        low.appendTail(f"n{i}", 1)
    assert low.evict(low.size) == []
    left = low.evict(0)
    assert [n.key for n in left] == [f"n{i}" for i in range(29, 3, -1)]
    assert chain(low) == ["n0", "n1", "n2", "n3"]

    below, above = CacheLevel(level=1), CacheLevel(level=2)
    above.prev = below
    below.appendTail("old", 1)
    for key in ("x", "y", "z"):
        above.appendTail(key, 2)
    assert above.evict(2) == []
    assert chain(below) == ["y", "z", "old"] and below.head.level == 1 and below.size == 5
    assert chain(above) == ["x"]


def test_chain_preconditions_raise_assertion_errors():
    a = CacheNode(None, None, 0, 1, "a")
    b = CacheNode(None, None, 0, 1, "b")
    a.append(b)
    with pytest.raises(AssertionError):
        a.append(CacheNode(None, None, 0, 1, "c"))
    with pytest.raises(AssertionError):
        b.prepend(CacheNode(None, None, 0, 1, "c"))  # b has a prev
    with pytest.raises(AssertionError):
        CacheNode(None, None, 0, 1, "d").prepend(b)  # b is linked
    b.remove()
    assert a.next is None and b.prev is None


@pytest.mark.parametrize(
    "call",
    [
        lambda lv: lv.appendTail(1, 2),
        lambda lv: lv.appendTail("k", 2.5),
        lambda lv: lv.evict("0"),
        lambda lv: lv.prependHeadNode("node"),
    ],
)
def test_level_argument_types(call):
    with pytest.raises(TypeError):
        call(CacheLevel())


# ---- the store --------------------------------------------------------------------------


def test_defaults_and_declared_fields():
    one, two = S4LRU("one", 1000), S4LRU("two", 1003, capacityPerLevel=7)
    assert one.levelCount == 4 and one.capacityPerLevel == 250 and two.capacityPerLevel == 250
    assert one.highestLevel == 3 and [lv.level for lv in one.levels] == [0, 1, 2, 3]
    assert (
        one.levels[0].prev is None
        and one.levels[1].prev is one.levels[0]
        and one.levels[3].next is None
    )
    one.increment("k", 1)
    assert "k" in one.itemNode and "k" not in two.itemNode and one.itemNode is not two.itemNode
    assert (one.count, two.count, two.evictCheck()) == (1, 0, False)
    with pytest.raises(AttributeError):
        one.count = 5
    assert isinstance(one.keyCounter, KeyCounter)
    assert one.cursor.execute("PRAGMA busy_timeout").fetchone() == (5000,)


def test_first_and_repeated_increments():
    lru = S4LRU("s", 1 << 20)
    lru.increment("k", 10)
    node = lru.itemNode["k"]
    assert lru.levels[0].head is node is lru.levels[0].tail
    assert (lru.size, lru.count, len(lru.keyCounter)) == (10, 1, 0)
    assert rows("s") == {"k": (10, 0, 0)}

    lru.increment("k", 999)  # a hit ignores the size
    assert node.level == 1 and lru.size == 10 and lru.keyCounter["k"] == 1
    for _ in range(3):
        lru.increment("k", 1)
    assert node.level == 3 and lru.levels[3].head is node and lru.keyCounter["k"] == 4
    assert rows("s") == {"k": (10, 0, 0)}
    lru.flushCounters()
    assert rows("s") == {"k": (10, 3, 4)} and len(lru.keyCounter) == 0


@pytest.mark.parametrize(
    "size, level",
    [(0, 3), (1048575, 3), (1048576, 2), (2097151, 2), (2097152, 1), (3145727, 1), (3145728, 0)],
)
def test_boost_start_levels(size, level):
    lru = S4LRU("b", 1 << 40)
    lru.incrementBoost("k", size)
    assert lru.itemNode["k"].level == level and rows("b")["k"] == (size, level, 0)


def test_boost_hit_and_start_capped_at_top_level():
    lru = S4LRU("b", 1 << 40)
    lru.increment("k", 5)
    lru.incrementBoost("k", 10)
    assert lru.itemNode["k"].level == 3
    small = S4LRU("two", 100, levelCount=2)
    small.incrementBoost("tiny", 1)
    assert small.itemNode["tiny"].level == 1 and rows("two")["tiny"] == (1, 1, 0)


def test_row_left_by_another_store_is_kept():
    S4LRU("shared", 100).increment("k", 7)
    with sqlite3.connect("sn4lru-shared.sqlite") as db:
        db.execute("UPDATE lru SET level = 2, count = 9")
    other = S4LRU("shared", 100)
    other.itemNode["k"]  # reloaded at level 2
    other.levels[2].removeForMove(other.itemNode["k"])
    fresh = S4LRU("shared-2", 100)
    with sqlite3.connect("sn4lru-shared-2.sqlite") as db:
        db.execute("INSERT INTO lru VALUES ('k', 50, 3, 4)")
    fresh_view = S4LRU("shared-2", 100, levelCount=4)
    assert fresh_view.itemNode["k"].level == 3
    fresh.increment("k", 1)  # not held by `fresh`: new node, row untouched
    assert fresh.itemNode["k"].level == 0 and rows("shared-2")["k"] == (50, 3, 4)


def test_eviction_of_level_zero_in_batches():
    lru = S4LRU("e", 40)
    keys = [f"k{i}" for i in range(1, 41)]
    fill(lru, keys)
    assert lru.evictCheck() is False
    assert lru.evict() == [f"k{i}" for i in range(40, 14, -1)]
    assert lru.size == 14 and set(rows("e")) == {f"k{i}" for i in range(1, 15)}
    assert lru.evict() == ["k14", "k13", "k12", "k11"]
    assert chain(lru.levels[0]) == [f"k{i}" for i in range(1, 11)]
    assert lru.evict() == []

    small = S4LRU("ab", 4)
    fill(small, ["a", "b"])
    assert small.evict() == ["b"] and chain(small.levels[0]) == ["a"]


def test_surplus_sinks_one_level_per_call():
    lru = S4LRU("sink", 4)  # share 1
    keys = ["a", "b", "c", "d", "e", "f"]
    fill(lru, keys)
    for key in keys:
        for _ in range(3):
            lru.increment(key, 1)
    lru.flushCounters()
    assert chain(lru.levels[3]) == ["f", "e", "d", "c", "b", "a"]
    assert lru.evict() == []
    assert chain(lru.levels[2]) == ["e", "d", "c", "b", "a"] and lru.itemNode["a"].level == 2
    assert all(v[1] == 3 for v in rows("sink").values())  # stored levels lag behind
    assert lru.evict() == [] and lru.evict() == []
    assert chain(lru.levels[0]) == ["c", "b", "a"]
    assert lru.evict() == ["a", "b"]
    lru.increment("a", 5)  # new again
    assert lru.itemNode["a"].level == 0 and rows("sink")["a"] == (5, 0, 0) and lru.size == 9


def test_flush_adds_to_stored_count_and_skips_departed_keys():
    lru = S4LRU("f", 4)  # share 1
    lru.increment("x", 1)
    with sqlite3.connect("sn4lru-f.sqlite") as db:
        db.execute("UPDATE lru SET count = 5 WHERE key = 'x'")
    for _ in range(3):
        lru.increment("x", 1)
    fill(lru, ["gone", "gone"], size=5)  # pending 1, at level 1
    assert lru.evict() == [] and lru.evict() == ["gone"]
    assert lru.keyCounter["gone"] == 1
    lru.flushCounters()
    assert rows("f") == {"x": (1, 3, 8)} and len(lru.keyCounter) == 0
    lru.flushCounters()  # nothing pending: an empty transaction
    assert rows("f") == {"x": (1, 3, 8)}


def test_reload_order_and_levels_above_the_top():
    with sqlite3.connect("sn4lru-r.sqlite") as db:
        db.execute("CREATE TABLE lru (key TEXT PRIMARY KEY, size INT, level INT, count INT)")
        db.executemany(
            "INSERT INTO lru VALUES (?, ?, ?, ?)",
            [
                ("a", 1, 0, 5),
                ("b", 2, 0, 1),
                ("c", 3, 1, 2),
                ("l3", 1, 3, 0),
                ("l4", 1, 4, 0),
                ("l5", 1, 5, 0),
                ("f", 2.7, 1.9, 0),
            ],
        )
    lru = S4LRU("r", 100)
    assert chain(lru.levels[0]) == ["a", "b"]
    assert chain(lru.levels[1]) == ["f", "c"] and lru.itemNode["f"].size == 2
    assert chain(lru.levels[3]) == ["l5", "l4", "l3"]
    assert lru.count == 7 and lru.size == 11 and len(lru.keyCounter) == 0


@pytest.mark.parametrize(
    "row, error",
    [((None, 1, 0, 0), TypeError), ((5, 1, 0, 0), TypeError), (("k", "big", 0, 0), TypeError)],
)
def test_reload_refuses_bad_rows(row, error):
    with sqlite3.connect("sn4lru-bad.sqlite") as db:
        db.execute("CREATE TABLE lru (key, size INT, level INT, count INT)")
        db.execute("INSERT INTO lru VALUES (?, ?, ?, ?)", row)
    with pytest.raises(error):
        S4LRU("bad", 10)


def test_sizes_past_int64_are_refused_and_eviction_still_agrees_with_its_check():
    lru = S4LRU("huge", 100)
    lru.increment("a", 2**62)
    lru.increment("b", 2**62 - 1)
    for call in (lru.increment, lru.incrementBoost):
        with pytest.raises(OverflowError, match="past 2\\*\\*63 - 1"):
            call("c", 1)
    with pytest.raises(OverflowError):
        lru.levels[2].appendTail("d", -1)  # a negative size counts by its magnitude
    assert set(rows("huge")) == {"a", "b"} and "c" not in lru.itemNode
    assert lru.size == sum(level.size for level in lru.levels) == 2**63 - 1
    assert lru.evictCheck()
    assert sorted(lru.evict()) == ["a", "b"] and lru.size == 0 and not lru.evictCheck()
    lru.increment("c", 2**62)  # room again, once they have gone
    assert lru.size == sum(level.size for level in lru.levels) == 2**62


@pytest.mark.parametrize("sizes", [(2**62, 2**62), (2**63 - 1, 1), (1e19,)])
def test_reload_refuses_sizes_past_int64(sizes):
    with sqlite3.connect("sn4lru-big.sqlite") as db:
        db.execute("CREATE TABLE lru (key TEXT PRIMARY KEY, size INT, level INT, count INT)")
        db.executemany(
            "INSERT INTO lru VALUES (?, ?, 0, 0)", [(f"k{n}", s) for n, s in enumerate(sizes)]
        )
    with pytest.raises(OverflowError):
        S4LRU("big", 10)


def test_a_free_level_size_stops_at_the_ends_of_int64():
    level = CacheLevel(size=2**63 - 2)
    level.appendTail("a", 5)
    assert level.size == 2**63 - 1
    level = CacheLevel(size=-(2**63) + 1)
    level.prependHead("b", -5)
    assert level.size == -(2**63)


def test_construction_failures(tmp_path):
    (tmp_path / "sn4lru-junk.sqlite").write_bytes(b"not a database, not at all" * 100)
    with pytest.raises(sqlite3.DatabaseError):
        S4LRU("junk", 10)
    with pytest.raises(ZeroDivisionError):
        S4LRU("zero", 10, levelCount=0)
    assert rows("zero") == {}
    with pytest.raises(ValueError):
        S4LRU("negative", 10, levelCount=-1)
    with pytest.raises(sqlite3.OperationalError):
        S4LRU("missing-dir/x", 10)


@pytest.mark.parametrize(
    "call, arg",
    [
        (lambda lru: lru.increment(5, 1), "key"),
        (lambda lru: lru.incrementBoost("k", "1"), "size"),
        (lambda lru: lru.increment("k", 1.5), "size"),
        (lambda lru: lru.increment("k", None), "size"),
        (lambda lru: lru.repr(5), "msg"),
    ],
)
def test_argument_types_are_refused_before_any_change(call, arg):
    lru = S4LRU("t", 100)
    with pytest.raises(TypeError, match=arg):
        call(lru)
    assert lru.count == 0 and lru.size == 0 and rows("t") == {}


def test_repr_lines():
    lru = S4LRU("demo", 1048576)
    lru.increment("a", 10)
    lines = []
    lru.repr(logger=lines.append)
    assert lines == [
        "LRU demo capacity 1,048,576; size 10; count 1",
        "[0] size 10 count 1",
        "[0] 0 10 a",
        "[1] size 0 count 0",
        "[2] size 0 count 0",
        "[3] size 0 count 0",
    ]
    lines.clear()
    lru.repr("hello", lines.append)
    assert lines[0] == "============== hello =============="


def test_repr_defaults_to_standard_output(capsys):
    S4LRU("out", 10).repr()
    assert capsys.readouterr().out.splitlines()[0] == "LRU out capacity 10; size 0; count 0"


# ---- mends and robustness ---------------------------------------------------------------


def test_failed_eviction_rolls_back_and_keeps_the_store_whole():
    lru = S4LRU("rb", 4)  # share 1
    fill(lru, ["a", "b", "c"])
    with sqlite3.connect("sn4lru-rb.sqlite") as db:
        db.execute(
            "CREATE TRIGGER keep BEFORE DELETE ON lru WHEN old.key = 'b' "
            "BEGIN SELECT RAISE(ABORT, 'kept'); END"
        )
    with pytest.raises(sqlite3.IntegrityError, match="kept"):
        lru.evict()
    assert (
        chain(lru.levels[0]) == ["a", "b", "c"]
        and lru.size == 3
        and set(lru.itemNode) == {"a", "b", "c"}
    )
    assert set(rows("rb")) == {"a", "b", "c"}
    lru.increment("d", 1)  # no transaction left open: the row is visible to others at once
    assert "d" in rows("rb")


def test_failed_commit_of_a_flush_rolls_back_and_keeps_the_counts():
    lru = S4LRU("fc", 100)
    fill(lru, ["a", "a", "a"])
    # A deferred foreign key makes the flush's COMMIT fail.
    lru.cursor.execute("PRAGMA foreign_keys = ON")
    lru.cursor.execute("CREATE TABLE parent (id INTEGER PRIMARY KEY)")
    lru.cursor.execute("CREATE TABLE side (x REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)")
    lru.cursor.execute(
        "CREATE TRIGGER note AFTER UPDATE ON lru BEGIN INSERT INTO side VALUES (1); END"
    )
    with pytest.raises(sqlite3.IntegrityError):
        lru.flushCounters()
    assert lru.keyCounter == {"a": 2} and rows("fc") == {"a": (1, 0, 0)}
    lru.increment("b", 1)  # no transaction left open
    assert "b" in rows("fc")
    lru.cursor.execute("DROP TRIGGER note")
    lru.flushCounters()
    assert rows("fc")["a"] == (1, 2, 2) and len(lru.keyCounter) == 0


def test_failing_key_update_does_not_stop_the_flush():
    lru = S4LRU("fk", 100)
    fill(lru, ["a", "b"])
    fill(lru, ["a", "b"])
    with sqlite3.connect("sn4lru-fk.sqlite") as db:
        db.execute(
            "CREATE TRIGGER stuck BEFORE UPDATE ON lru WHEN old.key = 'a' "
            "BEGIN SELECT RAISE(ABORT, 'stuck'); END"
        )
    lru.flushCounters()
    assert rows("fk") == {"a": (1, 0, 0), "b": (1, 1, 1)} and len(lru.keyCounter) == 0


def test_views_are_stable_and_outlive_eviction():
    lru = S4LRU("v", 4)
    fill(lru, ["a", "b", "c"])
    view = lru.itemNode["c"]
    assert view is lru.itemNode["c"] and view is lru.levels[0].tail
    assert lru.evict() == ["c", "b"]
    assert (view.key, view.size, view.prev, view.next) == ("c", 1, None, None)
    with pytest.raises(AttributeError):
        view.size = 3
    with pytest.raises(ValueError):
        CacheLevel().prependHeadNode(lru.itemNode["a"])


def test_many_keys_keep_the_invariants():
    lru = S4LRU("many", 150)
    for i in range(1500):
        lru.increment(f"key-{i % 250}", i % 7 + 1)
        if i % 100 == 0:
            while lru.evict():
                pass
    lru.flushCounters()
    sizes = sum(lv.size for lv in lru.levels)
    assert lru.count == len(lru.itemNode) == len(rows("many"))
    assert lru.size == sizes == sum(node.size for node in lru.itemNode.values())
    for number, level in enumerate(lru.levels):
        assert len(chain(level)) == level.count and all(
            lru.itemNode[k].level == number for k in chain(level)
        )


def test_threads_share_a_store():
    lru = S4LRU("threads", 60)

    def work(n):
        for i in range(400):
            lru.increment(f"{n}-{i % 40}", 1)
            if i % 25 == 0:
                lru.evict()
                lru.flushCounters()

    threads = [threading.Thread(target=work, args=(n,)) for n in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert lru.count == len(lru.itemNode) == len(rows("threads"))


def test_pending_counts_follow_their_keys():
    lru = S4LRU("pc", 4)  # share 1
    fill(lru, ["a", "a"], size=5)
    assert lru.evict() == [] and lru.evict() == ["a"]
    assert dict(lru.keyCounter.items()) == {"a": 1}
    lru.increment("a", 5)  # back again: the count waiting for it is still pending
    assert lru.keyCounter["a"] == 1 and rows("pc")["a"] == (5, 0, 0)
    lru.flushCounters()
    assert rows("pc")["a"] == (5, 0, 1)

    lru.keyCounter["a"] = 4
    del lru.keyCounter["a"]
    assert "a" not in lru.keyCounter and lru.keyCounter["a"] == 0
    with pytest.raises(KeyError):
        del lru.keyCounter["a"]

    reopened = S4LRU("pc", 4, keyCounter={"a": 3})
    assert isinstance(reopened.keyCounter, KeyCounter) and reopened.keyCounter == {"a": 3}
    reopened.flushCounters()
    assert rows("pc")["a"] == (5, 0, 4)


def test_direct_chain_changes_never_break_the_process():
    # Python may reshape a store's chains by hand; the store must stay memory-safe after it.
    import random

    rng = random.Random(7)
    lru = S4LRU("abuse", 6)
    views = []
    for step in range(600):
        key = f"k{rng.randrange(12)}"
        level = lru.levels[rng.randrange(4)]
        choice = rng.randrange(9)
        try:
            if choice < 3:
                lru.increment(key, rng.randrange(1, 3))
            elif choice == 3:
                lru.evict()
            elif choice == 4:
                lru.flushCounters()
            elif choice == 5 and key in lru.itemNode:
                views.append(lru.itemNode[key])
                level.removeForMove(lru.itemNode[key])
            elif choice == 6 and views:
                level.prependHeadNode(rng.choice(views))
            elif choice == 7:
                node = level.removeTail()
                if node is not None:
                    views.append(node)
            elif views:
                rng.choice(views).remove()
        except (AssertionError, IndexError):
            pass
        if step % 50 == 0:
            lines = []
            lru.repr(logger=lines.append)
            views = views[-5:]
    assert [v.key for v in views] == [v.key for v in views]


def test_keys_of_every_length_are_kept_whole():
    # Around the length a node holds itself, and far beyond it; a store's nodes are reused.
    keys = ["", "k" * 24, "k" * 25, "k" * 26, "é" * 13, "ключ-" * 40, "x" * 5000]
    lru = S4LRU("long", 10_000)
    fill(lru, keys)
    assert sorted(lru.itemNode.keys()) == sorted(keys) and set(rows("long")) == set(keys)
    while lru.evict():
        pass
    fill(lru, reversed(keys))  # into the nodes the evicted keys left
    assert sorted(lru.itemNode.keys()) == sorted(keys)
    assert [lru.itemNode[k].key for k in keys] == keys
    lru.flushCounters()
    reloaded = S4LRU("long", 10_000)
    assert sorted(n.key for n in reloaded.itemNode.values()) == sorted(keys)


def test_levels_beyond_sixty_five_thousand():
    with sqlite3.connect("sn4lru-deep.sqlite") as db:
        db.execute("CREATE TABLE lru (key TEXT PRIMARY KEY, size INT, level INT, count INT)")
        db.executemany(
            "INSERT INTO lru VALUES (?, ?, ?, 0)", [("top", 1, 69_999), ("edge", 1, 65_534)]
        )
    lru = S4LRU("deep", 100, levelCount=70_000)
    assert (lru.itemNode["top"].level, lru.itemNode["edge"].level) == (69_999, 65_534)
    fill(lru, ["edge", "edge", "top"])
    assert (lru.itemNode["edge"].level, lru.itemNode["top"].level) == (65_536, 69_999)
    assert chain(lru.levels[65_536]) == ["edge"] and chain(lru.levels[69_999]) == ["top"]
    lru.flushCounters()
    assert rows("deep") == {"top": (1, 69_999, 1), "edge": (1, 65_536, 2)}
    fill(lru, ["new"])
    assert lru.itemNode["new"].level == 0


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda lru: lru.increment(5, 1), "increment() argument 'key' must be str, not int"),
        (lambda lru: lru.increment("k", True), "increment() argument 'size' must be int, not bool"),
    ],
)
def test_argument_errors_are_worded_as_the_interpreter_words_them(call, text):
    with pytest.raises(TypeError) as caught:
        call(S4LRU("w", 100))
    assert str(caught.value) == text
