import asyncio
import dataclasses
import inspect
import math
import os
import pickle
import tempfile
from decimal import Decimal

import diskcache
import numpy
import pytest
from hypothesis import example, given, settings
from hypothesis import strategies as st

from halvix.tessilor import Tessilor


@pytest.fixture(autouse=True)
def in_tmp(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.mark.parametrize(
    "name, prefix, name_after, directory",
    [
        ("market rule  cache", "", "market-rule--cache", "./cache-market-rule--cache"),
        ("quotes", "store_", "quotes", "store_quotes"),
        ("deep/er", "nest/", "deep/er", "nest/deep/er"),
    ],
)
def test_directory_is_prefix_then_name(name, prefix, name_after, directory):
    cache = Tessilor(name, prefix)
    assert cache.cacheName == name_after
    assert cache.cacheDisk.directory == directory
    assert os.path.isdir(directory)


def test_is_a_dataclass_with_declared_fields():
    assert [f.name for f in dataclasses.fields(Tessilor)] == [
        "cacheName",
        "cachePrefix",
        "cacheMem",
        "cacheDisk",
        "events",
    ]
    events = {}
    assert Tessilor("x", "", events).events is events
    with pytest.raises(TypeError):
        Tessilor()


def test_writes_reach_disk_and_the_next_instance_loads_them():
    first = Tessilor("c")
    first["b"] = 1
    first[(1, "x")] = {"deep": [1, 2]}
    first["a"] = 3
    first["b"] = 4  # overwrite keeps its place in memory
    assert list(first.items()) == [("b", 4), ((1, "x"), {"deep": [1, 2]}), ("a", 3)]
    second = Tessilor("c")
    # Loaded in the order the disk layer lists its keys.
    listed = list(second.cacheDisk.iterkeys())
    assert list(second.keys()) == list(second.iterkeys()) == listed
    assert dict(second.items()) == {"b": 4, (1, "x"): {"deep": [1, 2]}, "a": 3}
    assert list(second.values()) == [second[k] for k in listed]
    assert "a" in second and "zz" not in second


def test_reads_never_touch_disk_until_checkDisk():
    writer, reader = Tessilor("c"), Tessilor("c")
    writer["k"] = "v"
    assert reader.get("k") is None
    assert reader.get("k", "dflt") == "dflt"
    with pytest.raises(KeyError):
        reader["k"]
    assert reader.checkDisk("k") == "v"
    assert reader["k"] == "v"
    # The disk value replaces what memory held.
    writer["k"] = "newer"
    assert reader.checkDisk("k") == "newer" and reader.get("k") == "newer"


@pytest.mark.parametrize("falsy", [0, "", [], {}, None, False])
def test_checkDisk_ignores_false_values(falsy):
    writer, reader = Tessilor("c"), Tessilor("c")
    writer["k"] = falsy
    assert reader.checkDisk("k") is None
    assert "k" not in reader
    assert reader.checkDisk("missing") is None


def test_delete_and_clear():
    cache = Tessilor("c")
    cache["a"], cache["b"] = 1, 2
    del cache["a"]
    assert "a" not in cache and "a" not in cache.cacheDisk

    other = Tessilor("c")
    with pytest.raises(KeyError):
        del Tessilor("fresh")["b"]
    cache["only-disk"] = 1
    with pytest.raises(KeyError):
        del other["only-disk"]  # memory lacks it: the disk entry stays
    assert cache.cacheDisk["only-disk"] == 1

    del cache.cacheDisk["b"]
    with pytest.raises(KeyError):
        del cache["b"]  # memory loses it, then the disk layer's miss propagates
    assert "b" not in cache

    cache.clear()
    assert list(cache.keys()) == [] and Tessilor("c").cacheMem == {}


def test_destroy_removes_directory_but_memory_still_answers():
    cache = Tessilor("gone")
    cache["k"] = 1
    cache.destroy()
    assert not os.path.exists("./cache-gone")
    assert cache["k"] == 1


def test_destroy_refuses_the_home_directory(tmp_path, monkeypatch):
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    cache = Tessilor("home", str(tmp_path) + "/")
    assert cache.cacheDisk.directory == str(home)
    with pytest.raises(AssertionError):
        cache.destroy()
    assert home.is_dir()


@pytest.mark.parametrize(
    "written",
    [
        lambda home: "~/",
        lambda home: f"{home}/",
        lambda home: f"{home}//",
        lambda home: f"{home}/../{home.name}/",
        lambda home: f"{home.parent}/",
        lambda home: "//",
        lambda home: "/tmp/",
        lambda home: "/usr//",
        lambda home: "",
    ],
)
def test_destroy_refuses_home_root_and_their_ancestors_however_written(
    tmp_path, monkeypatch, written
):
    home = tmp_path / "home"
    home.mkdir()
    (home / "keep").write_text("x")
    monkeypatch.setenv("HOME", str(home))
    cache = Tessilor("probe")
    # The disk layer reports the directory as it was given (after expanding "~").
    cache.cacheDisk = type("Disk", (), {"directory": os.path.expanduser(written(home))})()
    with pytest.raises(AssertionError):
        cache.destroy()
    assert (home / "keep").is_file()


def test_destroy_refuses_a_link_to_home(tmp_path, monkeypatch):
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    (tmp_path / "link").symlink_to(home)
    cache = Tessilor("", str(tmp_path / "link") + "/")
    with pytest.raises(AssertionError):
        cache.destroy()
    assert home.is_dir() and (home / "cache.db").exists()


@pytest.mark.parametrize(
    "key",
    [
        float("nan"),
        Decimal("NaN"),
        numpy.float64("nan"),
        (1, float("nan")),
        ("x", (None, float("nan"))),
    ],
)
def test_keys_that_never_read_back_are_refused(key):
    cache = Tessilor("c")
    cache["a"] = 1
    with pytest.raises(ValueError, match="a copy of it is not equal to it"):
        cache[key] = 2
    cache[None] = 3
    assert dict(Tessilor("c").items()) == {"a": 1, None: 3}


@pytest.mark.parametrize("with_none_key", [False, True])
def test_a_stored_nan_key_hides_no_other_entry(with_none_key, logs):
    # Written before keys were checked: the disk layer stores a float NaN as a NULL key.
    disk = diskcache.Cache("./cache-c")
    disk["x"] = 1
    disk[float("nan")] = 2
    disk[3] = 4
    if with_none_key:
        disk[None] = 5
    loaded = dict(Tessilor("c").items())
    if with_none_key:
        assert loaded == {"x": 1, 3: 4, None: 5} and logs == []
    else:
        assert loaded == {"x": 1, 3: 4}
        assert [(r.level, r.message) for r in logs] == [
            (
                "WARNING",
                "[c] 1 stored entries have keys that cannot be read back; they stay on disk",
            )
        ]


def test_key_lock_protocol():
    cache = Tessilor("locks")
    assert inspect.iscoroutinefunction(Tessilor.lock)
    assert inspect.iscoroutinefunction(Tessilor.locked)
    found = []

    async def waiter():
        await cache.locked("k")
        found.append(cache.get("k"))

    async def second_locker():
        await cache.lock("k")  # waits, then returns without holding
        found.append(("locker", "k" in cache.events))

    async def main():
        cache.unlock("free")  # nothing to release
        await cache.lock("k")
        event = cache.events["k"]
        assert not event.is_set()
        tasks = [
            asyncio.create_task(waiter()),
            asyncio.create_task(waiter()),
            asyncio.create_task(second_locker()),
        ]
        await asyncio.sleep(0.01)
        assert found == []
        cache["k"] = "answer"
        cache.unlock("k")
        assert event.is_set() and cache.events == {}
        await asyncio.gather(*tasks)

    asyncio.run(main())
    assert found == ["answer", "answer", ("locker", False)]


def test_cancelled_waiter_leaves_events_alone():
    cache = Tessilor("cancel")

    async def main():
        await cache.lock("k")
        task = asyncio.create_task(cache.locked("k"))
        await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert list(cache.events) == ["k"]
        cache.unlock("k")

    asyncio.run(main())


def test_subclass_with_its_own_defaults(tmp_path):
    @dataclasses.dataclass
    class RuleCache(Tessilor):
        cacheName: str = "rule cache"
        cachePrefix: str = ""

        def __post_init__(self):
            if not self.cachePrefix:
                self.cachePrefix = str(tmp_path / "data" / "cache-")
            super().__post_init__()

    cache = RuleCache()
    cache[7] = "rule"
    assert cache.cacheDisk.directory == str(tmp_path / "data" / "cache-rule-cache")
    assert RuleCache()[7] == "rule"


def test_reads_and_key_locks_take_any_key_and_a_replaced_memory():
    cache = Tessilor("any")
    cache[None] = "none"
    assert (cache[None], cache.get(None), cache.get("absent", 7)) == ("none", "none", 7)

    async def main():
        await cache.lock(None)
        assert None in cache.events
        cache.unlock(None)
        await cache.locked(None)
        return await cache.lock(key="by name")

    assert asyncio.run(main()) is None and "by name" in cache.events

    class Missing(dict):
        def __missing__(self, key):
            return f"made {key}"

        def get(self, key, default=None):
            return ("own get", key, default)

    cache.cacheMem = Missing(a=1)
    assert (cache["a"], cache["b"], cache.get("b")) == (1, "made b", ("own get", "b", None))
    cache.cacheMem = {}
    with pytest.raises(KeyError) as missing:
        cache[("AAPL", 1)]
    assert missing.value.args == (("AAPL", 1),)


def test_subscript_follows_subclasses_and_replaced_methods():
    class Plain(Tessilor):
        pass

    class Own(Tessilor):
        def __getitem__(self, who):
            return ("own", who)

    plain, own = Plain("plain"), Own("own")
    plain["k"] = own["k"] = 1
    assert (plain["k"], own["k"], own.get("k")) == (1, ("own", "k"), 1)
    with pytest.raises(KeyError):
        plain["missing"]
    Plain.__getitem__ = lambda self, who: ("replaced", who)
    assert plain["k"] == ("replaced", "k") and Tessilor("plain")["k"] == 1
    with pytest.raises(TypeError):

        class Refused(Tessilor, flag=1):
            pass


# ---- properties over any key ----------------------------------------------------------------

KEYS = st.recursive(
    st.none() | st.booleans() | st.integers() | st.floats() | st.text() | st.binary(),
    lambda inner: st.tuples(inner, inner),
    max_leaves=4,
)


@settings(max_examples=150, deadline=None)
@given(st.lists(st.tuples(KEYS, st.integers()), max_size=12))
@example([((1, math.nan), 1), (math.nan, 2), (None, 3), ((None, "x"), 4), (-0.0, 5), (0, 6)])
@example([(True, 1), (1, 0)])  # equal keys of two forms are one entry, on disk as in memory
@example([((True, 2), 1), ((1, 2.0), 0)])
def test_every_key_written_is_loaded_again_or_refused_at_once(writes):
    with tempfile.TemporaryDirectory() as folder:
        cache = Tessilor("p", folder + "/")
        kept = {}
        for key, value in writes:
            try:
                cache[key] = value
            except ValueError:
                assert pickle.loads(pickle.dumps(key)) != key  # only keys no reload could find
                continue
            kept[key] = value
        assert dict(Tessilor("p", folder + "/").items()) == kept


TEXT = "AAPL"
SAME_TEXT_AGAIN = "".join(["AA", "PL"])  # equal to TEXT, another object: pickled in full twice


@pytest.mark.parametrize(
    ("first", "second", "deleted"),
    [
        (True, 1, 1.0),
        (1, True, 1),
        (("AAPL", True), ("AAPL", 1), ("AAPL", 1.0)),
        (("AAPL", 1), ("AAPL", True), ("AAPL", 1)),
        ((TEXT, TEXT), (TEXT, SAME_TEXT_AGAIN), (TEXT, SAME_TEXT_AGAIN)),
        ((TEXT, SAME_TEXT_AGAIN), (TEXT, TEXT), (TEXT, TEXT)),
    ],
)
def test_equal_keys_of_other_forms_write_and_delete_one_entry(tmp_path, first, second, deleted):
    cache = Tessilor("forms", f"{tmp_path}/")
    cache[first] = 1
    cache[second] = 0
    assert dict(Tessilor("forms", f"{tmp_path}/").items()) == {first: 0}
    del cache[deleted]
    assert dict(Tessilor("forms", f"{tmp_path}/").items()) == {}
