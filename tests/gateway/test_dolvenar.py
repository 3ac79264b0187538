"""The gateway's bar cache: keys, staleness by age and by the last bar, larger-count answers,
per-symbol invalidation, and entries that survive a restart."""

import os
import sys
import time
from datetime import date, datetime, timedelta, timezone, UTC
from zoneinfo import ZoneInfo

import pytest

from velkor.gateway import dolvenar
from velkor.gateway.dolvenar import Dolvenar
from support import bounds

NEW_YORK = ZoneInfo("America/New_York")
# Wednesday 2026-06-17 12:00 in New York (EDT, UTC-4).
NOON = datetime(2026, 6, 17, 12, 0, tzinfo=NEW_YORK).timestamp()


class Clock:
    def __init__(self, now):
        self.now = now

    def __call__(self):
        return self.now


@pytest.fixture
def clock(monkeypatch):
    c = Clock(NOON)
    monkeypatch.setattr(time, "time", c)
    return c


@pytest.fixture
def cache(tmp_path, clock):
    return Dolvenar(tmp_path)


def on_disk(cache, key):
    return key in cache.cache.cacheDisk


def test_module_names_tables_and_text():
    names = [n for n in vars(dolvenar) if not n.startswith("__")]
    assert names == [
        "os",
        "time",
        "date_type",
        "datetime",
        "Path",
        "ZoneInfo",
        "Tessilor",
        "STALE_AFTER",
        "_EXCHANGE_TZ",
        "Dolvenar",
    ]
    assert dolvenar.date_type is date and dolvenar.datetime is datetime
    assert list(dolvenar.STALE_AFTER.items()) == [
        ("1m", 60),
        ("5m", 300),
        ("15m", 900),
        ("30m", 1800),
        ("1h", 3600),
        ("day", 86400),
        ("week", 259200),
        ("month", 604800),
        ("year", 604800),
        ("intraday", 120),
    ]
    doc = dolvenar.__doc__
    assert doc.startswith("K-line query result cache using Tessilor (memory + diskcache).")
    for text in (
        "SPY:day:none:count_250",
        "SPY:1m:none:20260520_20260527",
        "L1: Tessilor in-memory dict (~30ns read)",
        "L2: diskcache SQLite at ~/.velkor/cache-kline/",
        "get() discards entries older than STALE_AFTER per period.",
        "try_larger_count() inherits this check via get().",
    ):
        assert text in doc
    assert Dolvenar.__bases__ == (object,) and Dolvenar.__doc__ is None
    assert [n for n in vars(Dolvenar) if not n.startswith("__") or n == "__init__"] == [
        "__init__",
        "count_key",
        "intraday_key",
        "range_key",
        "get",
        "_is_stale",
        "set",
        "try_larger_count",
        "invalidate",
    ]
    for static in ("count_key", "intraday_key", "range_key", "_is_stale"):
        assert isinstance(vars(Dolvenar)[static], staticmethod)


def import_with_zone(value):
    env = {k: v for k, v in os.environ.items() if k != "VELKOR_EXCHANGE_TZ"}
    if value is not None:
        env["VELKOR_EXCHANGE_TZ"] = value
    code = (
        "import os; from velkor.gateway import dolvenar as d; os.environ['VELKOR_EXCHANGE_TZ'] = 'UTC'; "
        "import importlib; print(d._EXCHANGE_TZ)"
    )
    return bounds.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)


@pytest.mark.parametrize(
    "value, zone",
    [
        (None, "America/New_York"),
        ("Asia/Shanghai", "Asia/Shanghai"),
        ("", None),
        ("Mars/Olympus", None),
    ],
)
def test_exchange_zone_is_read_once_at_import(value, zone):
    done = import_with_zone(value)
    if zone is None:
        assert done.returncode != 0
        assert "Error" in done.stderr
    else:
        assert done.returncode == 0, done.stderr
        assert done.stdout.strip() == zone  # the later change of the variable is not seen


@pytest.mark.parametrize(
    "call, key",
    [
        (lambda: Dolvenar.count_key("SPY", "day", "none", 250), "SPY:day:none:count_250"),
        (lambda: Dolvenar.count_key("spy", "day", "none", 250), "spy:day:none:count_250"),
        (
            lambda: Dolvenar.range_key("SPY", "1m", "none", "20260520", "20260527"),
            "SPY:1m:none:20260520_20260527",
        ),
        (lambda: Dolvenar.intraday_key("spy"), "SPY:intraday:full"),
        (lambda: Dolvenar.intraday_key(" a:b "), " A:B :intraday:full"),
    ],
)
def test_keys(call, key):
    assert call() == key


@pytest.mark.parametrize(
    "call, message",
    [
        (
            lambda c: Dolvenar.count_key("SPY", "day", "none", "250"),
            "count_key() argument 'count' must be int, not str",
        ),
        (
            lambda c: Dolvenar.count_key(None, "day", "none", 1),
            "count_key() argument 'symbol' must be str, not NoneType",
        ),
        (
            lambda c: Dolvenar.intraday_key(b"SPY"),
            "intraday_key() argument 'symbol' must be str, not bytes",
        ),
        (
            lambda c: Dolvenar.range_key("S", "1m", "none", 1, "2"),
            "range_key() argument 'start' must be str, not int",
        ),
        (
            lambda c: Dolvenar._is_stale([], "k"),
            "_is_stale() argument 'entry' must be dict, not list",
        ),
        (lambda c: c.get(1), "get() argument 'key' must be str, not int"),
        (lambda c: c.set("k", ("bar",)), "set() argument 'bars' must be list, not tuple"),
        (
            lambda c: c.try_larger_count("S", "day", "none", 1.0),
            "try_larger_count() argument 'count' must be int, not float",
        ),
        (lambda c: c.invalidate(None), "invalidate() argument 'symbol' must be str, not NoneType"),
    ],
)
def test_declared_types_are_enforced(cache, call, message):
    with pytest.raises(TypeError) as err:
        call(cache)
    assert str(err.value) == message


def test_store_directory(tmp_path, monkeypatch, clock):
    home = tmp_path / "home"
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.delenv("VELKOR_DATA_DIR", raising=False)
    assert Dolvenar().cache.cacheDisk.directory == f"{home}/.velkor/cache-kline"
    monkeypatch.setenv("VELKOR_DATA_DIR", f"{tmp_path}/data/")
    assert Dolvenar().cache.cacheDisk.directory == f"{tmp_path}/data/cache-kline"
    monkeypatch.setenv("VELKOR_DATA_DIR", "")
    monkeypatch.chdir(tmp_path)
    assert Dolvenar().cache.cacheDisk.directory == "cache-kline"
    # A given directory wins over the setting and is used as given.
    assert (
        Dolvenar(str(tmp_path / "given")).cache.cacheDisk.directory
        == f"{tmp_path}/given/cache-kline"
    )


def test_age_limit_is_strict_and_a_stale_entry_is_deleted(cache, clock):
    key = "SPY:1m:none:count_5"
    bars = [{"date": "2026-06-17 12:00", "close": 1.0}]
    cache.set(key, bars)
    assert cache.cache.get(key)["cached_at"] == NOON
    clock.now += 60
    assert cache.get(key) == bars
    clock.now += 1
    assert cache.get(key) is None
    assert cache.cache.get(key) is None and not on_disk(cache, key)
    assert cache.get(key) is None
    assert cache.get("never stored") is None


@pytest.mark.parametrize(
    "key, last_date, fresh_for, stale_after",
    [
        # intraday: 120 s by age, or a last bar more than 240 s old
        ("SPY:intraday:full", datetime(2026, 6, 17, 11, 56, 30), 0, 1),
        # day, a bare date: more than 48 h after its midnight in New York
        ("SPY:day:none:count_2", date(2026, 6, 16), 0, 1),
        # a zoned bar is the same instant in the exchange zone: 15:58 UTC is 11:58 in New York
        ("SPY:intraday:full", datetime(2026, 6, 17, 15, 58, tzinfo=UTC), 0, 1),
        (
            "SPY:intraday:full",
            datetime(2026, 6, 17, 8, 58, tzinfo=ZoneInfo("America/Los_Angeles")),
            0,
            1,
        ),
        # a period without a row: 86400 by age, twice that for the last bar
        ("SPY:2h:none:count_1", datetime(2026, 6, 15, 12, 0), 0, 1),
    ],
)
def test_last_bar_age(cache, clock, key, last_date, fresh_for, stale_after):
    # Each case is stored just as its bar turns exactly twice its limit old.
    age_limit = 2 * dolvenar.STALE_AFTER.get(key.split(":")[1], 86400)
    if isinstance(last_date, datetime):
        zoned = last_date if last_date.tzinfo else last_date.replace(tzinfo=NEW_YORK)
        clock.now = zoned.timestamp() + age_limit
    else:
        clock.now = (
            datetime(last_date.year, last_date.month, last_date.day, tzinfo=NEW_YORK).timestamp()
            + age_limit
        )
    bars = [{"date": "older"}, {"date": last_date}]
    cache.set(key, bars)
    assert cache.get(key) == bars
    clock.now += stale_after
    assert cache.get(key) is None


def test_zoned_bar_is_converted_not_relabelled(cache, clock):
    # Stamped 16:00 UTC = 12:00 New York = now: fresh. Relabelled it would read as 16:00 New York.
    fresh = [{"date": datetime(2026, 6, 17, 16, 0, tzinfo=UTC)}]
    cache.set("A:intraday:full", fresh)
    assert cache.get("A:intraday:full") == fresh
    # Stamped 12:00 UTC = 08:00 New York: four hours old, stale for an intraday entry.
    cache.set("B:intraday:full", [{"date": datetime(2026, 6, 17, 12, 0, tzinfo=UTC)}])
    assert cache.get("B:intraday:full") is None


@pytest.mark.parametrize(
    "bars", [[], [{"date": "2020-01-01"}], [{"close": 1}], [{"date": 20200101}]]
)
def test_without_a_dated_last_bar_only_age_counts(cache, clock, bars):
    cache.set("K:day:none:count_1", bars)
    clock.now += 86400
    assert cache.get("K:day:none:count_1") == bars
    clock.now += 1
    assert cache.get("K:day:none:count_1") is None


def test_entry_rules_of_the_static_test(clock):
    assert Dolvenar._is_stale({"bars": []}, "X:day")  # no "cached_at": stored at the epoch
    assert not Dolvenar._is_stale(
        {"cached_at": NOON}, "nocolon"
    )  # no bars, a key without ":" is "day"
    assert Dolvenar._is_stale({"cached_at": NOON - 86401}, "nocolon")


def fill(cache, counts, symbol="SPY", period="day", adjust="none"):
    for count, held in counts:
        cache.set(f"{symbol}:{period}:{adjust}:count_{count}", [{"i": i} for i in range(held)])


@pytest.mark.parametrize(
    "request_count, answer_from", [(100, 100), (50, 100), (101, 500), (500, 500), (501, None)]
)
def test_larger_count_takes_the_smallest_that_covers(cache, request_count, answer_from):
    fill(cache, [(500, 500), (100, 100)])
    fill(cache, [(1000, 1000)], symbol="SPYG")
    fill(cache, [(1000, 1000)], period="1m")
    fill(cache, [(1000, 1000)], adjust="qfq")
    cache.set("SPY:day:none:20260101_20260601", [{"i": 0}] * 2000)
    cache.set("SPY:day:none:count_lots", [{"i": 0}] * 2000)
    got = cache.try_larger_count("SPY", "day", "none", request_count)
    if answer_from is None:
        assert got is None
    else:
        assert got == [{"i": i} for i in range(answer_from - request_count, answer_from)]
        stored = cache.get(f"SPY:day:none:count_{answer_from}")
        assert got is not stored and len(stored) == answer_from


def test_larger_count_tries_one_candidate_only(cache, clock):
    fill(cache, [(500, 300)])
    assert cache.try_larger_count("SPY", "day", "none", 400) is None  # too few bars held
    cache.invalidate("SPY")
    fill(cache, [(200, 200)])
    clock.now += 86401
    fill(cache, [(900, 900)])  # fresh, but the smaller stale one is chosen
    assert cache.try_larger_count("SPY", "day", "none", 150) is None
    assert cache.cache.get("SPY:day:none:count_200") is None
    assert cache.try_larger_count("SPY", "day", "none", 150) == [{"i": i} for i in range(750, 900)]


def test_invalidate_by_exact_prefix(cache):
    for key in ("SPY:day:none:count_5", "SPY:1m:none:20260101_20260102", "SPYG:day:none:count_5"):
        cache.set(key, [])
    cache.set(Dolvenar.intraday_key("spy"), [])
    assert cache.invalidate("spy") == 0
    assert cache.invalidate("SPY") == 3
    assert list(cache.cache.keys()) == ["SPYG:day:none:count_5"]
    assert not on_disk(cache, "SPY:day:none:count_5")
    assert cache.invalidate("SPY") == 0


RESTART = """
import sys, time
from datetime import date, datetime, timezone
from velkor.gateway.dolvenar import Dolvenar
time.time = lambda: float(sys.argv[2])
cache = Dolvenar(sys.argv[1])
if sys.argv[3] == "write":
    cache.set("A:1h:none:count_1", [{"date": datetime(2026, 6, 17, 15, 30, tzinfo=timezone.utc)}])
    cache.set("B:1h:none:count_1", [{"date": datetime(2026, 6, 17, 11, 30)}])
    cache.set("C:day:none:count_1", [{"date": date(2026, 6, 17)}])
    cache.set("D:day:none:count_1", [{"date": "2026-06-17"}])
else:
    for key in ("A:1h:none:count_1", "B:1h:none:count_1", "C:day:none:count_1", "D:day:none:count_1"):
        entry = cache.cache.get(key)
        print(key, entry["cached_at"], repr(entry["bars"][-1]["date"]), cache.get(key) is not None)
"""


def test_entries_survive_a_restart(tmp_path):
    def run(now, mode):
        done = bounds.run(
            [sys.executable, "-c", RESTART, str(tmp_path), str(now), mode],
            capture_output=True,
            text=True,
        )
        assert done.returncode == 0, done.stderr
        return done.stdout.splitlines()

    run(NOON, "write")
    assert run(NOON + 3600, "read") == [
        f"A:1h:none:count_1 {NOON} datetime.datetime(2026, 6, 17, 15, 30, tzinfo=datetime.timezone.utc) True",
        f"B:1h:none:count_1 {NOON} datetime.datetime(2026, 6, 17, 11, 30) True",
        f"C:day:none:count_1 {NOON} datetime.date(2026, 6, 17) True",
        f"D:day:none:count_1 {NOON} '2026-06-17' True",
    ]
    assert run(NOON + 3601, "read")[0].endswith("False")  # judged by the stored time, not refreshed
