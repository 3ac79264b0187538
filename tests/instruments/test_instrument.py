import asyncio
from decimal import Decimal as D

import pytest
from ib_async import Contract, PriceIncrement

from support import instruments as kit

OPTION = Contract(secType="OPT", symbol="NVDA", tradingClass="NVDA", exchange="SMART", conId=42)


@pytest.fixture
def nvda(ib):
    """A typical option: rule 32 on SMART, rule 109 on the floor exchanges."""
    ib.rules[109] = [PriceIncrement(0.0, 0.05), PriceIncrement(3.0, 0.1)]
    ib.details["NVDA"] = [
        kit.details_for(OPTION, "32,109,109", "SMART,AMEX,CBOE", order_types="LMT,MKT,LMT")
    ]
    return ib


async def test_create_builds_the_record_from_the_details(kabrenta, db, nvda):
    record = await kabrenta.IInstrument.create(db, OPTION)
    assert nvda.rule_requests == [32, 109]  # the repeated 109 came from the rule cache
    assert record.secType == "OPT" and record.tradingClass == "NVDA"
    assert record.orderTypes == frozenset({"LMT", "MKT"}) and type(record.orderTypes) is frozenset
    assert str(record.minTick) == "0.01" and str(record.minSize) == "1.0"
    assert (
        record.sizeIncrement == 1.0
        and record.suggestedSizeIncrement == 1.0
        and record.priceMagnifier == 1
    )
    assert record.exchanges == {
        "SMART": db.ridCache[32],
        "AMEX": db.ridCache[109],
        "CBOE": db.ridCache[109],
    }
    assert record.exchanges["AMEX"] is record.exchanges["CBOE"] is db.ridCache[109]
    assert record.decimalmemo == {}
    # Creation leaves storing to the instrument cache.
    assert db.iiCache.lookup(OPTION) is None


async def test_the_last_of_a_repeated_exchange_wins(kabrenta, db, ib):
    ib.rules[109] = [PriceIncrement(0.0, 0.05)]
    ib.rules[110] = [PriceIncrement(0.0, 0.1)]
    ib.details["NVDA"] = [kit.details_for(OPTION, "32,109,110", "SMART,CBOE,SMART")]
    record = await kabrenta.IInstrument.create(db, OPTION)
    assert {name: rule.ruleId for name, rule in record.exchanges.items()} == {
        "SMART": 110,
        "CBOE": 109,
    }


@pytest.mark.parametrize(
    "answer",
    [
        "none",
        "two",
        ConnectionError("socket closed"),
        asyncio.CancelledError(),
        TimeoutError(),
    ],
    ids=["no-record", "two-records", "error", "request-cancelled", "request-timeout"],
)
async def test_failed_details_are_logged_and_answer_nothing(kabrenta, db, ib, logs, answer):
    one = kit.details_for(OPTION, "32", "SMART")
    ib.details["NVDA"] = {"none": [], "two": [one, one]}.get(answer, answer)
    assert await kabrenta.IInstrument.create(db, OPTION) is None
    assert logs.brief() == [("ERROR", f"[{OPTION}] Failed to find contract details?", None)]
    assert ib.rule_requests == []


async def test_details_that_never_come_time_out(kabrenta, db, ib, logs, monkeypatch):
    monkeypatch.setattr(kabrenta, "CONTRACT_DETAILS_TIMEOUT", 0.01)
    ib.details["NVDA"] = kit.NEVER
    assert await kabrenta.IInstrument.create(db, OPTION) is None
    assert ib.cancelled == [OPTION]  # the abandoned request was cancelled
    assert logs.messages() == [f"[{OPTION}] Failed to find contract details?"]


async def test_cancelling_the_caller_is_not_a_missing_instrument(kabrenta, db, ib, logs):
    ib.details["NVDA"] = kit.NEVER
    task = asyncio.create_task(db.round(OPTION, 1.23))
    await kit.settle()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert ib.cancelled == [OPTION]
    assert logs == [] and db.iiCache.events == {}


async def test_a_missing_rule_answers_nothing_after_fetching_every_id(kabrenta, db, nvda, logs):
    nvda.rules[32] = []
    assert await kabrenta.IInstrument.create(db, OPTION) is None
    assert nvda.rule_requests == [32, 109]
    assert logs.levels() == ["INFO", "INFO"]  # only the rule cache's own lines


@pytest.mark.parametrize(
    "rules, exchanges, error",
    [
        ("32,109,109", "SMART,CBOE", AssertionError),
        ("", "SMART", ValueError),
        ("32,x", "SMART,CBOE", ValueError),
        ("32,0", "SMART,CBOE", AssertionError),
    ],
)
async def test_malformed_details_raise(kabrenta, db, nvda, rules, exchanges, error):
    nvda.details["NVDA"] = [kit.details_for(OPTION, rules, exchanges)]
    with pytest.raises(error):
        await kabrenta.IInstrument.create(db, OPTION)


async def test_a_failed_rule_request_raises_out_of_create(kabrenta, db, nvda):
    nvda.rules[109] = ConnectionError("lost")
    with pytest.raises(ConnectionError):
        await kabrenta.IInstrument.create(db, OPTION)


def make_record(kabrenta, places, magnifier):
    rule = kabrenta.MarketRuleId(1, (0.0, 3.0), (D("0.01"), D("0.05")), places)
    return kabrenta.IInstrument(
        "OPT", "X", frozenset({"LMT"}), D("0.01"), D("1"), 1.0, 1.0, magnifier, {"SMART": rule}
    )


@pytest.mark.parametrize(
    "places, magnifier, expected", [(2, 1, 2), (2, 100, 0), (0, 100, -2), (4, 120, 2), (2, 10, 1)]
)
def test_decimals_per_exchange_and_magnifier(kabrenta, places, magnifier, expected):
    record = make_record(kabrenta, places, magnifier)
    assert record.decimals("SMART") == expected
    assert record.decimalmemo == {"SMART": expected}
    record.exchanges.clear()
    assert record.decimals("SMART") == expected  # from the memo


def test_unknown_exchange_raises_and_memoizes_nothing(kabrenta):
    record = make_record(kabrenta, 2, 1)
    with pytest.raises(KeyError):
        record.decimals("CBOE")
    with pytest.raises(KeyError):
        record.round("CBOE", 1.0)
    assert record.decimalmemo == {}


def test_round_passes_the_record_magnifier(kabrenta):
    assert str(make_record(kabrenta, 2, 1).round("SMART", 3.52)) == "3.50"
    assert str(make_record(kabrenta, 2, 10).round("SMART", 3.52)) == "3.5"


def test_round_on_takes_the_first_exchange_traded_and_answers_a_float(kabrenta):
    from halvix.numeric import ROUND

    record = make_record(kabrenta, 2, 1)
    assert record.roundOn(("", "CBOE", "SMART"), 3.52, ROUND.UP) == 3.55
    assert type(record.roundOn(("SMART",), 3.5, ROUND.UP)) is float
    assert record.roundOn(("", "CBOE"), 3.52) is None
    assert make_record(kabrenta, 2, 10).roundOn(("SMART",), 3.52, ROUND.NEAR) == 3.5
