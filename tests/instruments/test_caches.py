import asyncio
import os
import pickle
import sys
from decimal import Decimal as D

import pytest
from ib_async import Bag, ComboLeg, Contract, PriceIncrement

from support import instruments as kit
from support import bounds


class Db:
    """What the caches use of the database: `ib` and `ridCache`."""

    def __init__(self, ib, ridCache=None):
        self.ib = ib
        self.ridCache = ridCache


# ---- where the caches live ------------------------------------------------------------------


@pytest.mark.parametrize("suffix", ["", "/"])
def test_cache_directories_live_in_the_data_directory(
    kabrenta, instrument_host, tmp_path, monkeypatch, suffix
):
    monkeypatch.setenv("VELKOR_DATA_DIR", str(tmp_path) + suffix)
    db = kabrenta.IInstrumentDatabase(instrument_host)
    assert db.ridCache.cachePrefix == f"{tmp_path}/cache-"
    assert db.iiCache.cachePrefix == f"{tmp_path}/cache-"
    assert (tmp_path / "cache-market-rule-id-cache").is_dir()
    assert (tmp_path / "cache-iinstrument-cache").is_dir()


def test_empty_data_dir_means_the_working_directory(kabrenta, tmp_path, monkeypatch):
    monkeypatch.setenv("VELKOR_DATA_DIR", "")
    monkeypatch.chdir(tmp_path)
    assert kabrenta.MarketRuleIdCache().cachePrefix == "cache-"
    assert (tmp_path / "cache-market-rule-id-cache").is_dir()


def test_an_explicit_prefix_is_used_unchanged(kabrenta, tmp_path, monkeypatch):
    monkeypatch.delenv("VELKOR_DATA_DIR", raising=False)
    cache = kabrenta.IInstrumentCache(cachePrefix=f"{tmp_path}/x-")
    assert cache.cacheName == "iinstrument-cache"
    assert (tmp_path / "x-iinstrument-cache").is_dir()


def test_without_data_dir_nothing_is_built(kabrenta, instrument_host, tmp_path, monkeypatch):
    monkeypatch.delenv("VELKOR_DATA_DIR", raising=False)
    monkeypatch.chdir(tmp_path)
    builds = (
        kabrenta.MarketRuleIdCache,
        kabrenta.IInstrumentCache,
        lambda: kabrenta.IInstrumentDatabase(instrument_host),
    )
    for build in builds:
        with pytest.raises(KeyError, match="VELKOR_DATA_DIR"):
            build()
    assert list(tmp_path.iterdir()) == []


# ---- market rule cache ------------------------------------------------------------------------


async def test_a_rule_is_asked_once_and_kept_across_instances(kabrenta, data_dir, ib, logs):
    cache = kabrenta.MarketRuleIdCache()
    rule = await cache.fetch(Db(ib), 32)
    assert rule == kabrenta.MarketRuleId(32, (0.0, 3.0), (D("0.01"), D("0.05")), 2)
    assert logs.brief() == [("INFO", f"[32] Found market price rule: {ib.rules[32]}", None)]

    assert await cache.fetch(Db(ib), 32) is rule
    again = await kabrenta.MarketRuleIdCache().fetch(Db(ib), 32)
    assert again == rule
    assert ib.rule_requests == [32] and len(logs) == 1


@pytest.mark.parametrize(
    "bands, increments, places",
    [
        ([(0, 0.01), (3, 0.05)], ("0.01", "0.05"), 2),
        ([(0, 0.0001), (1, 0.01)], ("0.0001", "0.01"), 4),
        ([(0, 0.10)], ("0.1",), 1),
        ([(0, 1.0)], ("1",), 0),
        ([(0, 10.0)], ("1E+1",), -1),
        ([(0, "0.25")], ("0.25",), 2),
    ],
)
async def test_rule_built_from_the_broker_bands(kabrenta, data_dir, ib, bands, increments, places):
    ib.rules[77] = [PriceIncrement(edge, inc) for edge, inc in bands]
    rule = await kabrenta.MarketRuleIdCache().fetch(Db(ib), 77)
    assert tuple(str(i) for i in rule.increment) == increments
    assert rule.minTick == tuple(edge for edge, _ in bands)
    assert rule.decimals == places


async def test_concurrent_fetches_of_a_new_rule_make_one_request(kabrenta, data_dir, ib, logs):
    cache = kabrenta.MarketRuleIdCache()
    first, second = await asyncio.gather(cache.fetch(Db(ib), 110), cache.fetch(Db(ib), 110))
    assert first is second and ib.rule_requests == [110] and len(logs) == 1


@pytest.mark.parametrize("empty", [[], None])
async def test_an_empty_answer_is_logged_and_not_kept(kabrenta, data_dir, ib, logs, empty):
    ib.rules[5] = empty
    cache = kabrenta.MarketRuleIdCache()
    assert await cache.fetch(Db(ib), 5) is None
    assert await cache.fetch(Db(ib), 5) is None
    assert ib.rule_requests == [5, 5]
    assert logs.messages() == [f"[5] Found market price rule: {empty}"] * 2
    assert 5 not in cache and cache.checkDisk(5) is None


@pytest.mark.parametrize("bad", [0, -5])
async def test_a_rule_id_below_one_is_refused_at_once(kabrenta, data_dir, ib, logs, bad):
    with pytest.raises(AssertionError):
        await kabrenta.MarketRuleIdCache().fetch(Db(ib), bad)
    assert ib.rule_requests == [] and logs == []


async def test_a_failed_rule_request_frees_the_key(kabrenta, data_dir, ib, logs):
    ib.rules[32] = ConnectionError("gateway gone")
    cache = kabrenta.MarketRuleIdCache()
    with pytest.raises(ConnectionError, match="gateway gone"):
        await cache.fetch(Db(ib), 32)
    assert cache.events == {} and logs == []
    ib.rules[32] = [PriceIncrement(0.0, 0.01)]
    assert (await cache.fetch(Db(ib), 32)).increment == (D("0.01"),)
    assert ib.rule_requests == [32, 32]


# ---- instrument cache -----------------------------------------------------------------------


@pytest.mark.parametrize(
    "contract, key",
    [
        (
            Contract(secType="OPT", symbol="NVDA", tradingClass="NVDA", strike=100.0),
            ("OPT", "NVDA"),
        ),
        (Contract(secType="OPT", symbol="SPX", tradingClass="SPXW"), ("OPT", "SPXW")),
        (Contract(secType="STK", symbol="NVDA"), ("STK", "NVDA")),
        (Contract(secType="CASH", localSymbol="EUR.USD"), ("CASH", "EUR.USD")),
        (Contract(secType="STK", conId=0), ("STK", 0)),
        (Contract(secType="STK", conId=123), ("STK", 123)),
    ],
)
async def test_records_are_filed_by_security_type_and_trading_class(
    kabrenta, data_dir, contract, key
):
    cache = kabrenta.IInstrumentCache()
    cache[key] = "filed"
    assert cache.lookup(contract) == "filed"
    assert ("STK", "123") not in cache


async def test_one_record_answers_a_whole_option_class(kabrenta, db, ib):
    first = await db.iiCache.fetch(db, kit.index_option(6000.0))
    other = await db.iiCache.fetch(db, kit.index_option(6100.0))
    assert first is other and len(ib.detail_requests) == 1
    assert db.iiCache.lookup(kit.index_option(5000.0)) is first


async def test_concurrent_fetches_of_one_instrument_make_one_request(db, ib):
    answers = await asyncio.gather(*(db.iiCache.fetch(db, kit.stock()) for _ in range(3)))
    assert answers[0] is answers[1] is answers[2] is not None
    assert len(ib.detail_requests) == 1 and ib.rule_requests == [26]  # repeats come from memory


async def test_a_record_written_elsewhere_is_read_from_disk_on_fetch(
    kabrenta, db, ib, instrument_host
):
    other = kabrenta.IInstrumentDatabase(instrument_host)
    stored = await other.iiCache.fetch(other, kit.stock())
    assert db.iiCache.lookup(kit.stock()) is None
    found = await db.iiCache.fetch(db, kit.stock())
    assert found == stored and db.iiCache.lookup(kit.stock()) is found
    assert len(ib.detail_requests) == 1


async def test_a_bag_is_never_looked_up_locked_or_asked_for(kabrenta, db, ib):
    bag = Bag(symbol="SPY", exchange="SMART", comboLegs=[ComboLeg(conId=1, ratio=1)])
    db.iiCache.cacheDisk[("BAG", "SPY")] = "on disk only"
    assert await db.iiCache.fetch(db, bag) is None
    assert db.iiCache.lookup(bag) is None and ib.detail_requests == [] and db.iiCache.events == {}


async def test_no_details_leave_nothing_behind(db, ib):
    ib.details["AAPL"] = []
    assert await db.iiCache.fetch(db, kit.stock()) is None
    assert ("STK", "AAPL") not in db.iiCache and db.iiCache.checkDisk(("STK", "AAPL")) is None
    assert await db.iiCache.fetch(db, kit.stock()) is None
    assert len(ib.detail_requests) == 2


async def test_an_error_in_creation_frees_the_key(db, ib):
    ib.details["AAPL"] = [kit.details_for(kit.stock(), "", "SMART")]
    with pytest.raises(ValueError):
        await db.iiCache.fetch(db, kit.stock())
    assert db.iiCache.events == {}
    ib.details["AAPL"] = [kit.details_for(kit.stock(), "26", "SMART")]
    assert (await db.iiCache.fetch(db, kit.stock())).exchanges.keys() == {"SMART"}


# ---- the stored form survives a fresh process --------------------------------------------------

READER = """
import pickle, sys
import velkor.kabrenta as k

class Host:
    ib = None

db = k.IInstrumentDatabase(Host())
sys.stdout.buffer.write(pickle.dumps((dict(db.ridCache.items()), dict(db.iiCache.items()))))
"""


async def test_records_written_here_load_equal_in_a_fresh_process(db, ib, data_dir):
    for contract in (kit.stock(), kit.index_option(), kit.corn_future()):
        assert await db.round(contract, 1.0) is not None
    ib.details["X"] = [
        kit.details_for(Contract(symbol="X", secType="STK"), "26", "SMART", order_types="LMT")
    ]
    await db.iiCache.fetch(db, Contract(secType="STK", symbol="X"))

    reader = bounds.run(
        [sys.executable, "-c", READER],
        capture_output=True,
        env=dict(os.environ, VELKOR_DATA_DIR=str(data_dir)),
    )
    assert reader.returncode == 0, reader.stderr.decode()
    rules, instruments = pickle.loads(reader.stdout)

    assert rules == dict(db.ridCache.items()) and set(rules) == {26, 110, 239}
    assert instruments == dict(db.iiCache.items()) and len(instruments) == 4
    spx = instruments[("OPT", "SPX")]
    increments = spx.exchanges["CBOE"].increment
    assert [i.as_tuple() for i in increments] == [D("0.05").as_tuple(), D("0.1").as_tuple()]
    assert spx.exchanges["CBOE"].minTick == (0.0, 3.0) and type(spx.sizeIncrement) is float
    assert (
        spx.minTick.as_tuple() == D("0.05").as_tuple()
        and spx.minSize.as_tuple() == D("1.0").as_tuple()
    )
    assert type(spx.orderTypes) is frozenset and spx.orderTypes == {"LMT", "MKT", "STP"}
    assert instruments[("STK", "X")].orderTypes == frozenset({"LMT"})
    assert instruments[("FUT", "ZC")].priceMagnifier == 100
