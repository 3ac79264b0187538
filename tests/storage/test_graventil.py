import json
import math
import sqlite3
import tempfile
import zlib
from pathlib import Path

import orjson
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from halvix.graventil import Graventil


@pytest.fixture(autouse=True)
def in_tmp(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.fixture
def store():
    return Graventil()


def test_tree_schema_and_statement_texts(tmp_path, store):
    assert sorted(int(p.name) for p in (tmp_path / "graventil").iterdir()) == list(range(16))
    with sqlite3.connect(tmp_path / "graventil" / "4" / "graventil.db") as db:
        assert [r[1] for r in db.execute("PRAGMA table_info(db)")] == [
            "key_0",
            "key_1",
            "key_2",
            "data",
        ]
        assert db.execute("PRAGMA journal_mode").fetchone() == ("wal",)
        sql = db.execute("SELECT sql FROM sqlite_master WHERE name = 'db'").fetchone()[0]
    assert sql == "CREATE TABLE db (key_0, key_1, key_2, data, PRIMARY KEY(key_0, key_1, key_2))"
    assert store.insertstmt == "INSERT OR REPLACE INTO db VALUES (?, ?, ?, ?)"
    assert store.readstmt_EXACT == {
        0: "SELECT * FROM db WHERE key_0 = ?",
        1: "SELECT * FROM db WHERE key_0 = ? AND key_1 = ?",
        2: "SELECT * FROM db WHERE key_0 = ? AND key_1 = ? AND key_2 = ?",
    }
    assert store.readstmt_LT == {
        1: "SELECT * FROM db WHERE key_0 = ? AND key_1 <= ?",
        2: "SELECT * FROM db WHERE key_0 = ? AND key_1 <= ? AND key_2 = ?",
    }
    assert store.readstmt_GT == {
        1: "SELECT * FROM db WHERE key_0 = ? AND key_1 >= ?",
        2: "SELECT * FROM db WHERE key_0 = ? AND key_1 >= ? AND key_2 = ?",
    }
    assert store.readstmt_GTLT == {
        1: "SELECT * FROM db WHERE key_0 = ? AND key_1 >= ? AND key_1 <= ?",
        2: "SELECT * FROM db WHERE key_0 = ? AND key_1 >= ? AND key_1 <= ? AND key_2 = ?",
    }
    assert store.readstmt_GT_2 == {} and sorted(store.db) == sorted(store.c) == list(range(16))


@pytest.mark.parametrize("keylen, exact, ranged", [(1, [0], []), (2, [0, 1], [1])])
def test_statement_maps_follow_keylen(keylen, exact, ranged):
    kept = {9: "mine"}
    store = Graventil(shards=2, keylen=keylen, readstmt_GT=kept, readstmt_GT_2={5: "x"})
    assert sorted(store.readstmt_EXACT) == exact and sorted(store.readstmt_LT) == ranged
    assert store.readstmt_GT is kept and sorted(kept) == ranged + [9]
    assert store.readstmt_GT_2 == {5: "x"}


@pytest.mark.parametrize("element, shard", [(b"abc", 7), (b"", 1), (b"AAPL", 15)])
def test_routing_by_adler32(store, element, shard):
    assert zlib.adler32(element) % 16 == shard
    assert store.cursorForKey((element, 1, 2)) is store.c[shard]
    assert store.cursorForKey((element,)) is store.c[shard]


def test_point_access_round_trip_and_replace(store):
    key = (b"AAPL", 1700000000, "bar")
    store[key] = {"open": 1.5, "tags": ["x"], "n": None}
    assert store[key] == {"open": 1.5, "tags": ["x"], "n": None}
    store[key] = (1, 2)
    assert store[key] == [1, 2]
    assert len(store) == 1
    with pytest.raises(KeyError) as missing:
        store[(b"AAPL", 1, "nope")]
    assert missing.value.args == ((b"AAPL", 1, "nope"),)


def test_values_interchange_with_python_zlib_and_json(tmp_path, store):
    store[(b"abc", 1, "k")] = {"a": [1, 2]}
    with sqlite3.connect(tmp_path / "graventil" / "7" / "graventil.db") as db:
        stored = db.execute("SELECT data FROM db").fetchone()[0]
        assert stored == zlib.compress(orjson.dumps({"a": [1, 2]}), 1)
        assert json.loads(zlib.decompress(stored)) == {"a": [1, 2]}
        db.execute(
            "INSERT INTO db VALUES (?, ?, ?, ?)",
            (b"abc", 2, "py", zlib.compress(json.dumps({"from": "python"}).encode())),
        )
    assert store[(b"abc", 2, "py")] == {"from": "python"}
    assert Graventil()[(b"abc", 1, "k")] == {"a": [1, 2]}  # a new store reads the tree back


@pytest.mark.parametrize(
    "key, error",
    [
        (("AAPL", 1, "x"), TypeError),
        ((5, 1, "x"), TypeError),
        ((), IndexError),
        ((b"AAPL", 1), sqlite3.ProgrammingError),
        ((b"AAPL", 1, "x", 4), sqlite3.ProgrammingError),
    ],
)
def test_bad_keys_write_nothing(store, key, error):
    with pytest.raises(error):
        store[key] = 1
    with pytest.raises(error):
        store[key]
    assert len(store) == 0


@pytest.mark.parametrize(
    "key", [(b"AAPL", None, "x"), (b"AAPL", 1, float("nan")), (b"AAPL", math.nan, None)]
)
def test_keys_sql_cannot_match_are_refused(store, key):
    for _ in range(2):
        with pytest.raises(ValueError, match="no read could find it"):
            store[key] = 1
    assert len(store) == 0


def test_unencodable_value_writes_nothing(store):
    with pytest.raises(TypeError):
        store[(b"k", 1, 2)] = {1: "non-text key"}
    with pytest.raises(TypeError):
        store[(b"k", 1, 2)] = object()
    assert len(store) == 0


@pytest.fixture
def series(store):
    for t in (10, 20, 30):
        store[(b"SPY", t, "close")] = t * 1.5
    store[(b"SPY", 20, "open")] = 1
    store[(b"QQQ", 20, "close")] = 2
    return store


def test_range_scans_are_inclusive(series):
    got = sorted(series.rangeGT((b"SPY", 20)))
    assert got == [
        (b"SPY", 20, "close", 30.0),
        (b"SPY", 20, "open", 1),
        (b"SPY", 30, "close", 45.0),
    ]
    got = sorted(series.rangeGTLT((b"SPY", 10, "ignored"), 20))
    assert got == [
        (b"SPY", 10, "close", 15.0),
        (b"SPY", 20, "close", 30.0),
        (b"SPY", 20, "open", 1),
    ]
    assert list(series.rangeGT((b"SPY", 31))) == []
    assert series.rangeGTLT((b"SPY", 31), 40) is None
    assert series.rangeGTLT((b"SPY", 20), 10) is None
    with pytest.raises(IndexError):
        series.rangeGT((b"SPY",))


def test_streamed_scan_is_lazy_and_ends_when_its_shard_moves_on(series):
    scan = series.rangeGT((b"SPY", 0))
    first = next(scan)
    assert first[0] == b"SPY"
    series[(b"SPY", 40, "close")] = 0  # same shard: the scan's unread rows are abandoned
    assert list(scan) == []
    fetched = series.rangeGTLT((b"SPY", 0), 100)
    series[(b"SPY", 50, "close")] = 0
    assert len(list(fetched)) == 5  # fetched in full, not affected


def test_scan_decodes_lazily(tmp_path, series):
    shard = zlib.adler32(b"SPY") % 16
    with sqlite3.connect(tmp_path / "graventil" / str(shard) / "graventil.db") as db:
        db.execute("INSERT INTO db VALUES (?, ?, ?, ?)", (b"SPY", 99, "bad", b"not zlib"))
    items = series.rangeGTLT((b"SPY", 99), 99)
    with pytest.raises(zlib.error):
        next(items)


def test_shard_index_other_than_zero_routes_by_that_element():
    store = Graventil(shards=4, shardidx=1)
    store[(7, b"abc", "x")] = "v"
    assert store.cursorForKey((0, b"abc")) is store.c[zlib.adler32(b"abc") % 4]
    assert store[(7, b"abc", "x")] == "v"
    assert list(store.rangeGT((7, b"abc"))) == [(7, b"abc", "x", "v")]


def test_doall_gathers_first_rows_and_counts(series):
    answers = series.doall("SELECT key_1 FROM db ORDER BY key_1")
    assert len(answers) == 16
    assert sorted(a for a in answers if a is not None) == [(10,), (20,)]
    assert len(series) == 5
    assert series.doall("DELETE FROM db WHERE key_2 = 'open'") == [None] * 16
    series.clear()
    assert len(series) == 0 and len(Graventil()) == 0


def test_doall_failures(store):
    with pytest.raises(TypeError):
        store.doall(b"SELECT 1")
    with pytest.raises(sqlite3.ProgrammingError):
        store.doall("SELECT ?")
    for shard in range(16):
        if shard != 5:
            store.c[shard].execute("CREATE TABLE side (x)")
    with pytest.raises(sqlite3.OperationalError, match="no such table"):
        store.doall("INSERT INTO side VALUES (1)")
    # What ran on the other shards stays done.
    assert (
        sum(
            store.c[s].execute("SELECT COUNT(*) FROM side").fetchone()[0]
            for s in range(16)
            if s != 5
        )
        == 15
    )


def test_no_shards():
    store = Graventil(shards=0)
    assert store.doall("SELECT 1") == [] and len(store) == 0
    store.clear()
    with pytest.raises(ZeroDivisionError):
        store[(b"a", 1, 2)] = 1


def test_keylen_zero_fails_to_build():
    with pytest.raises(sqlite3.OperationalError):
        Graventil(shards=1, keylen=0)


def test_busy_shard_waits_then_fails_with_sqlite_busy_error(tmp_path, store):
    shard = zlib.adler32(b"L") % 16
    other = sqlite3.connect(tmp_path / "graventil" / str(shard) / "graventil.db", timeout=0)
    other.execute("BEGIN EXCLUSIVE")
    try:
        assert store.c[shard].execute("PRAGMA busy_timeout").fetchone() == (5000,)
        with pytest.raises(sqlite3.OperationalError, match="locked"):
            store.c[shard].execute("PRAGMA busy_timeout = 50")
            store[(b"L", 1, 2)] = 1
    finally:
        other.rollback()
        other.close()


def test_shard_cursors_work_like_sqlite3_cursors(store):
    cursor = store.c[0]
    assert cursor.execute("SELECT ?, ?", (1, "x")).fetchone() == (1, "x")
    assert cursor.execute("SELECT :a + 1", {"a": 41}).fetchall() == [(42,)]
    assert list(cursor.execute("SELECT 1 UNION ALL SELECT 2")) == [(1,), (2,)]
    with pytest.raises(sqlite3.ProgrammingError):
        cursor.execute("SELECT :missing", {})
    with pytest.raises(sqlite3.ProgrammingError):
        cursor.execute("SELECT 1; SELECT 2")
    with pytest.raises(OverflowError):
        cursor.execute("SELECT ?", (1 << 70,))


@pytest.mark.parametrize(
    ("sql", "first", "again"),
    [
        ("SELECT ?, ?", (1, 2), (7,)),
        ("SELECT ?, ?", (1, 2), None),
        ("SELECT :a, :b", {"a": 1, "b": 2}, {"a": 7}),
    ],
)
def test_a_statement_run_again_with_fewer_values_is_refused(store, sql, first, again):
    """A statement is kept between uses with what it was bound to; fewer values the next time
    must never run it with the earlier ones."""
    cursor = store.c[0]
    assert cursor.execute(sql, first).fetchone() == (1, 2)
    with pytest.raises(sqlite3.ProgrammingError):
        cursor.execute(sql, again) if again is not None else cursor.execute(sql)
    assert cursor.execute(sql, first).fetchone() == (1, 2)


def test_every_value_is_stored_as_a_fresh_zlib_stream_would_store_it(tmp_path, store):
    values = [{"a": 1}, "x" * 100_000, [1.5, None, True], {"b": list(range(3000))}, 0]
    for i, value in enumerate(values):
        store[(b"abc", i, "k")] = value
    with sqlite3.connect(tmp_path / "graventil" / "7" / "graventil.db") as db:
        stored = [row[0] for row in db.execute("SELECT data FROM db ORDER BY key_1")]
    assert stored == [zlib.compress(orjson.dumps(v), 1) for v in values]
    assert [store[(b"abc", i, "k")] for i in range(len(values))] == values


@pytest.mark.parametrize(
    "stored, type_name", [("text", "str"), (5, "int"), (1.5, "float"), (None, "NoneType")]
)
def test_a_stored_value_that_is_no_blob_is_refused_with_its_type(
    tmp_path, store, stored, type_name
):
    with sqlite3.connect(tmp_path / "graventil" / "7" / "graventil.db") as db:
        db.execute("INSERT INTO db VALUES (?, ?, ?, ?)", (b"abc", 1, "k", stored))
    with pytest.raises(TypeError, match=f"a bytes-like object is required, not '{type_name}'"):
        store[(b"abc", 1, "k")]


def test_point_access_follows_the_statement_texts_the_store_holds(store):
    store[(b"abc", 1, "k")] = "one"
    store[(b"abc", 2, "k")] = "two"
    assert store[(b"abc", 2, "k")] == "two"
    # A changed text is run from then on, though the old one was prepared already.
    store.readstmt_EXACT[2] = (
        "SELECT * FROM db WHERE key_0 = ? AND key_1 >= ? AND key_2 = ? ORDER BY key_1"
    )
    assert store[(b"abc", 1, "k")] == "one"
    cursor = store.c[7]
    assert cursor.fetchone()[:3] == (b"abc", 2, "k")  # the rows after the first stay on the cursor
    assert cursor.fetchone() is None
    store.insertstmt = "INSERT OR IGNORE INTO db VALUES (?, ?, ?, ?)"
    store[(b"abc", 1, "k")] = "ignored"
    store.readstmt_EXACT[2] = "SELECT * FROM db WHERE key_0 = ? AND key_1 = ? AND key_2 = ?"
    assert store[(b"abc", 1, "k")] == "one"


def test_doall_statement_type_is_worded_as_the_interpreter_words_it(store):
    with pytest.raises(TypeError) as caught:
        store.doall(b"SELECT 1")
    assert str(caught.value) == "doall() argument 'stmt' must be str, not bytes"


# ---- properties over any key -----------------------------------------------------------------

ELEMENTS = st.none() | st.integers(-(2**63), 2**63 - 1) | st.floats() | st.text() | st.binary()
JSON = st.recursive(
    st.none()
    | st.booleans()
    | st.integers(-(2**63), 2**63 - 1)
    | st.floats(allow_nan=False, allow_infinity=False)
    | st.text(),
    lambda inner: st.lists(inner, max_size=3) | st.dictionaries(st.text(), inner, max_size=3),
    max_leaves=6,
)


def unmatchable(element):
    return element is None or (isinstance(element, float) and math.isnan(element))


@settings(max_examples=150, deadline=None)
@given(st.lists(st.tuples(st.binary(max_size=4), ELEMENTS, ELEMENTS, JSON), max_size=10))
def test_every_value_written_is_read_back_under_its_key(writes):
    with tempfile.TemporaryDirectory() as folder:
        store = Graventil(shards=2, path=Path(folder))
        kept = {}
        for first, second, third, value in writes:
            key = (first, second, third)
            if unmatchable(second) or unmatchable(third):
                with pytest.raises(ValueError):
                    store[key] = value
                continue
            store[key] = value
            kept[key] = value
        assert len(store) == len(kept)
        for key, value in kept.items():
            assert store[key] == value
