import asyncio
import gc
import weakref
from decimal import Decimal as D

import pytest
from ib_async import Bag, ComboLeg, Contract, Stock

from support import instruments as kit


@pytest.fixture
def ROUND():
    from halvix.numeric import ROUND

    return ROUND


def bag(symbol, exchange, *leg_ids):
    return Bag(
        symbol=symbol, exchange=exchange, comboLegs=[ComboLeg(conId=c, ratio=1) for c in leg_ids]
    )


def test_construction_opens_both_caches_and_copies_ib(kabrenta, db, instrument_host):
    assert db.ib is instrument_host.ib and db.state is instrument_host
    assert (
        type(db.ridCache) is kabrenta.MarketRuleIdCache
        and type(db.iiCache) is kabrenta.IInstrumentCache
    )
    assert db.symbolToTradingClassMap == {} and db.asyncTaskLocker == {}


def test_a_host_without_ib_is_refused(kabrenta, data_dir):
    with pytest.raises(AttributeError):
        kabrenta.IInstrumentDatabase(object())


# ---- rounding to real-world ticks -------------------------------------------------------------


@pytest.mark.parametrize(
    "which, price, direction, expected",
    [
        ("stock", 101.234, "NEAR", "101.23"),
        ("stock", 101.235, "NEAR", "101.24"),
        ("stock", 101.231, "UP", "101.24"),
        ("stock", 101.239, "DOWN", "101.23"),
        ("stock", D("16.13"), "NEAR", "16.13"),
        ("index_option", 2.97, "NEAR", "2.95"),
        ("index_option", 2.96, "UP", "3.00"),
        ("index_option", 3.14, "NEAR", "3.10"),
        ("index_option", 3.01, "UP", "3.10"),
        ("index_option", 45.66, "DOWN", "45.60"),
        ("corn_future", 452.13, "NEAR", "452.25"),
        ("corn_future", 452.12, "NEAR", "452.00"),
        ("corn_future", 452.37, "DOWN", "452.25"),
        ("corn_future", 452.26, "UP", "452.50"),
    ],
)
async def test_round_to_the_exchange_tick(db, ROUND, which, price, direction, expected):
    got = await db.round(getattr(kit, which)(), price, getattr(ROUND, direction))
    assert str(got) == expected


async def test_round_defaults_to_nearest_and_fetches_once(db, ib):
    assert str(await db.round(kit.stock(), 9.999)) == "10.00"
    assert str(await db.round(kit.stock(), 1.005)) == "1.00"
    assert len(ib.detail_requests) == 1


async def test_the_answers_after_a_fetch(db):
    await db.round(kit.corn_future(), 1.0)
    await db.round(kit.index_option(), 1.0)
    assert db.decimals(kit.corn_future()) == 2  # 0.0025 magnified by 100 is a quarter cent
    assert db.decimals(kit.index_option()) == 2
    assert db.exchanges(kit.index_option()) == frozenset({"CBOE", "SMART"})
    assert db.exchangesCount(kit.index_option()) == 2
    assert db.orderTypes(kit.index_option()) == frozenset({"LMT", "MKT", "STP"})
    assert db.roundOrNothing(kit.index_option(), 3.14) == 3.1
    assert type(db.roundOrNothing(kit.index_option(), 3.1)) is float


async def test_round_without_an_instrument_logs_and_answers_nothing(db, ib, logs):
    ib.details["AAPL"] = []
    assert await db.round(kit.stock(), 1.0) is None
    line = f"Failed to find or create instrument? Asked for: SMART :: {kit.stock()}"
    assert logs.brief()[-1] == ("ERROR", line, None)
    assert await db.round(kit.stock(), 1.0) is None
    assert len(ib.detail_requests) == 2


async def test_round_on_an_exchange_the_record_lacks_raises(db):
    with pytest.raises(KeyError):
        await db.round(Stock("AAPL", "IEX", "USD"), 1.0)


# ---- combinations -------------------------------------------------------------------------------


async def test_a_vix_combination_on_cfe_trades_in_pennies(db, instrument_host, ib, ROUND):
    got = await db.round(bag("VIX", "CFE", 1, 2), 16.137, ROUND.UP)
    assert str(got) == "16.14"
    assert str(await db.round(bag("VIX", "CFE", 1, 2), 16.13)) == "16.13"
    assert (
        instrument_host.qualify_calls == []
        and ib.detail_requests == []
        and list(db.iiCache.items()) == []
    )


@pytest.mark.parametrize("symbol, exchange", [("VIX", "SMART"), ("SPX", "CBOE"), ("vix", "CFE")])
async def test_other_combinations_round_by_their_qualified_first_leg(
    db, instrument_host, ROUND, symbol, exchange
):
    instrument_host.qualified[700000 + 6000] = kit.index_option()
    combo = bag(symbol, exchange, 706000, 706100)
    assert str(await db.round(combo, 2.96, ROUND.DOWN)) == "2.95"
    assert [c.conId for c in instrument_host.qualify_calls] == [706000]
    assert (
        type(instrument_host.qualify_calls[0]) is Contract
        and instrument_host.qualify_calls[0].symbol == ""
    )


async def test_a_plain_vix_contract_is_not_special(db, ib):
    ib.details["VIX"] = [kit.details_for(Contract(symbol="VIX"), "110", "CFE")]
    assert (
        str(await db.round(Contract(secType="IND", symbol="VIX", exchange="CFE"), 3.14)) == "3.10"
    )
    assert len(ib.detail_requests) == 1


@pytest.mark.parametrize("legs, qualified", [((), {}), ((9,), {}), ((9,), "two")])
async def test_a_combination_whose_leg_cannot_be_qualified_raises(
    db, instrument_host, legs, qualified
):
    if qualified == "two":

        async def twice(contract):
            return [kit.stock(), kit.stock()]

        instrument_host.qualify = twice
    with pytest.raises(ValueError):
        await db.round(bag("SPY", "SMART", *legs), 1.0)


# ---- the plain operations ------------------------------------------------------------------------


async def test_misses_answer_at_once_and_only_some_start_a_fetch(db, ib):
    contract = kit.stock()
    assert db.exchanges(contract) == frozenset({"SMART"})
    assert db.exchangesCount(contract) == 1
    assert db.orderTypes(contract) == frozenset()
    await kit.settle()
    assert ib.detail_requests == []

    assert db.decimals(contract) is None
    assert ib.detail_requests == []  # started, not yet run
    await kit.settle()
    assert db.decimals(contract) == 2
    assert db.roundOrNothing(contract, 10.004) == 10.0


async def test_round_or_nothing_fetches_in_the_background(db, ib):
    assert db.roundOrNothing(kit.index_option(), 3.14) is None
    await kit.settle()
    assert db.roundOrNothing(kit.index_option(6200.0), 3.14) == 3.1
    assert len(ib.detail_requests) == 1


async def test_round_or_nothing_on_a_combination_follows_its_first_leg(db, instrument_host, ib):
    instrument_host.conIdCache[265598] = kit.stock()
    combo = bag("VIX", "CFE", 265598, 1)  # no 0.01 rule here: the leg decides
    assert db.roundOrNothing(combo, 10.004) is None
    await kit.settle()
    assert [c.symbol for c in ib.detail_requests] == ["AAPL"]
    assert db.roundOrNothing(combo, 10.006) == 10.01


@pytest.mark.parametrize("legs", [(404,), ()])
async def test_round_or_nothing_on_a_combination_with_an_unknown_leg_is_nothing(db, ib, legs):
    assert db.roundOrNothing(bag("SPY", "SMART", *legs), 1.0) is None
    await kit.settle()
    assert ib.detail_requests == []


async def test_load_skips_absent_entries_and_known_contracts(db, ib):
    await db.round(kit.corn_future(), 1.0)
    db.load(None, kit.stock(), kit.corn_future(), kit.stock())
    await kit.settle()
    assert [c.symbol for c in ib.detail_requests] == [
        "ZC",
        "AAPL",
    ]  # the second AAPL waited for the first
    assert db.decimals(kit.stock()) == 2


def test_misses_outside_an_event_loop_fail(db):
    for call in (
        lambda: db.decimals(kit.stock()),
        lambda: db.roundOrNothing(kit.stock(), 1.0),
        lambda: db.load(kit.stock()),
    ):
        with pytest.raises(RuntimeError):
            call()


async def test_background_fetches_are_kept_until_they_finish(kabrenta, data_dir, instrument_host):
    # The event loop holds its tasks weakly: a fetch that nothing but its pending answer
    # points back to must survive a collection, and be let go once it has finished.
    pending = []

    class SlowCache(kabrenta.IInstrumentCache):
        async def fetch(self, db, contract):
            answer = asyncio.get_running_loop().create_future()
            pending.append(weakref.ref(answer))
            return await answer

    db = kabrenta.IInstrumentDatabase(instrument_host, iiCache=SlowCache())
    db.load(kit.stock())
    await kit.settle()
    task = weakref.ref(next(t for t in asyncio.all_tasks() if t is not asyncio.current_task()))
    gc.collect()
    answer = pending[0]()
    assert answer is not None and task() is not None
    answer.set_result(None)
    del answer
    await kit.settle()
    gc.collect()
    assert task() is None


async def test_a_failed_background_fetch_is_logged(db, ib, logs):
    ib.details["AAPL"] = [kit.details_for(kit.stock(), "26,x", "SMART,NYSE")]
    assert db.decimals(kit.stock()) is None
    await kit.settle()
    ((level, message, exception),) = [entry for entry in logs.brief() if entry[0] == "ERROR"]
    assert message == f"[{kit.stock()}] Background instrument fetch failed"
    assert exception.type is ValueError
