"""The `chain` command: strikes per expiration, fetched from the broker and kept in the host
cache until 17:00 US/Eastern ten days on; filters, quote rows, failures."""

import asyncio
from datetime import datetime

import pytest

from velkor.sim.market import EASTERN
from velkor.cmds.market_data import chain as chain_module

USAGE = {"error": "Usage: chain <SYMBOL> [EXPIRATION] (e.g., chain NVDA 04-17)"}


@pytest.fixture
def fetches(sim_host, monkeypatch):
    """Every (template, months) the host is asked to fetch; the host still answers."""
    seen = []
    real = sim_host.fetchContractExpirations

    async def fetch(template, months):
        seen.append((template, months))
        return await real(template, months)

    monkeypatch.setattr(sim_host, "fetchContractExpirations", fetch)
    return seen


@pytest.fixture
def stored(sim_host, monkeypatch):
    """Every (key, value, expire) written to the host cache."""
    writes = []
    cache = sim_host.cache
    real = cache.set

    def record(key, value, expire=None, **kw):
        writes.append((key, value, expire))
        return real(key, value, expire=expire, **kw)

    monkeypatch.setattr(cache, "set", record)
    return writes


async def test_fetches_the_months_of_the_next_trading_days_and_stores_them(
    sim_host, broker, fetches, stored, logs
):
    answer = await sim_host.runop("chain", "aapl")
    (expirations,) = answer.values()
    assert list(answer) == ["AAPL"]
    listed = broker.market.chainOf("AAPL")[0]
    assert list(expirations) == [
        e for e in listed if e < "20260401"
    ]  # the months of 40 trading days
    assert all(strikes == sorted(strikes) and strikes for strikes in expirations.values())
    ((template, months),) = fetches
    assert (template.secType, template.symbol, template.conId, months) == (
        "OPT",
        "AAPL",
        0,
        ["202601", "202602", "202603"],
    )
    # 10:30 -> 17:00 ten days on: 10 days, 6 hours and 30 minutes.
    assert stored == [(("chains", "AAPL"), expirations, 10 * 86400 + 6.5 * 3600)]
    assert logs.messages("INFO")[:2] == [
        "Fetching for dates: ['202601', '202602', '202603']",
        "[AAPL['202601', '202602', '202603']] Fetching strikes...",
    ]

    logs.clear()
    assert await sim_host.runop("chain", "AAPL") == answer
    assert len(fetches) == 1 and logs.messages("INFO") == []  # a hit logs nothing


@pytest.mark.parametrize(
    "when, seconds",
    [
        (datetime(2026, 1, 6, 20, 0, 15), 10 * 86400 - 3 * 3600),  # seconds past the minute stay
        (
            datetime(2026, 3, 2, 9, 30),
            10 * 86400 + 7.5 * 3600 - 3600,
        ),  # the clocks go forward on 8 March
    ],
)
async def test_lifetime_of_the_record(sim_host, clock, stored, when, seconds):
    clock.set(when.replace(tzinfo=EASTERN))
    await sim_host.runop("chain", "MSFT")
    assert stored[0][2] == seconds


async def test_spxw_is_filed_under_spx_and_an_index_is_qualified_first(sim_host, fetches, stored):
    answer = await sim_host.runop("chain", "spxw")
    assert list(answer) == ["SPX"] and answer["SPX"]
    ((template, _),) = fetches
    assert (template.secType, template.symbol) == (
        "IND",
        "SPX",
    ) and template.conId  # the qualified index
    assert stored[0][0] == ("chains", "SPX")


@pytest.mark.parametrize(
    "typed, kept",
    [
        ("01-16", ["20260116"]),
        ("20260116", ["20260116"]),
        ("2026-01-16", ["20260116"]),
        ("260116", ["20260116"]),
        ("01-17", []),  # not listed
        ("ABCD", []),  # four characters: the year put in front of whatever they are
        ("1-16", None),  # any other form filters nothing
        ("JAN16", None),
        ("2601161", None),
    ],
)
async def test_expiration_filter(sim_host, typed, kept):
    full = (await sim_host.runop("chain", "SPY"))["SPY"]
    answer = await sim_host.runop("chain", f"SPY {typed} ignored")
    assert answer == {"SPY": full if kept is None else {k: full[k] for k in kept}}
    assert sim_host.cache.get(("chains", "SPY")) == full  # the record stays whole


async def test_a_month_day_is_in_the_current_year_of_the_clock(sim_host, clock):
    clock.set(datetime(2027, 1, 5, 10, 0, tzinfo=EASTERN))
    answer = await sim_host.runop("chain", "SPY 01-15")
    assert list(answer["SPY"]) == ["20270115"]


async def test_preview_and_refresh(sim_host, fetches, logs):
    sim_host.cache.set(("chains", "AAPL"), {"20260116": [1.0, 2.0]})
    assert await sim_host.runop("chain", "AAPL preview") == {"AAPL": {"20260116": [1.0, 2.0]}}
    assert logs.messages("INFO") == ["[AAPL] Already cached: [('20260116', [1.0, 2.0])]"]
    logs.clear()
    await sim_host.runop("chain", "AAPL preview 01-16")  # PREVIEW is not last: dropped, not shown
    assert logs.messages("INFO") == [] and fetches == []

    answer = await sim_host.runop("chain", "refresh AAPL REFRESH")
    assert len(fetches) == 1 and len(answer["AAPL"]) > 1
    assert sim_host.cache.get(("chains", "AAPL")) == answer["AAPL"]


@pytest.mark.parametrize("words", ["", "preview", "REFRESH Preview"])
async def test_no_symbol_answers_the_usage(sim_host, fetches, stored, logs, words):
    assert await sim_host.runop("chain", words) == USAGE
    assert (fetches, stored, logs.levels()) == ([], [], [])


async def test_failed_or_slow_fetches_answer_an_empty_map_and_store_nothing(
    sim_host, monkeypatch, stored, logs
):
    async def broken(template, months):
        raise RuntimeError("gateway went away")

    monkeypatch.setattr(sim_host, "fetchContractExpirations", broken)
    assert await sim_host.runop("chain", "AAPL") == {}
    (failure,) = [r for r in logs if r.level == "ERROR"]
    assert (
        failure.message == "[AAPL] Error while fetching contract details..."
        and "gateway went away" in str(failure.exception)
    )
    assert logs.messages("INFO")[-1] == "Strikes: {}"

    async def slow(template, months):
        await asyncio.sleep(30)

    monkeypatch.setattr(sim_host, "fetchContractExpirations", slow)
    monkeypatch.setattr(chain_module, "FETCH_TIMEOUT", 0.01)
    assert await sim_host.runop("chain", "MSFT") == {}
    assert stored == []


@pytest.mark.parametrize("answer", [{}, {"20260116": [1.0], "20260123": []}])
async def test_incomplete_answers_are_returned_but_not_stored(
    sim_host, monkeypatch, stored, answer
):
    async def fetch(template, months):
        return answer

    monkeypatch.setattr(sim_host, "fetchContractExpirations", fetch)
    assert await sim_host.runop("chain", "AAPL") == {"AAPL": answer}
    assert stored == []


async def test_a_quote_row_works_on_its_symbol_and_contract(sim_host, quoted, fetches, monkeypatch):
    import velkor.helpers

    (row,) = await quoted("NVDA")
    monkeypatch.setattr(
        velkor.helpers, "contractForName", lambda name: pytest.fail("looked up by name")
    )
    answer = await sim_host.runop("chain", ":0")
    assert list(answer) == ["NVDA"] and answer["NVDA"]
    assert (
        fetches[0][0].secType == "OPT" and row.contract.secType == "STK"
    )  # a copy changed, not the row
    with pytest.raises(AssertionError):
        await sim_host.runop("chain", ":7")


async def test_an_option_fetches_its_own_month_only(sim_host, fetches, logs):
    answer = await sim_host.runop("chain", "SPY260220C00590000")
    ((template, months),) = fetches
    assert months == ["202602"] and template.strike == 0.0
    assert logs.messages("ERROR")[0].startswith(
        "Unknown contract type requested for chain? Got: Option("
    )
    assert list(answer["SPY260220C00590000"]) == ["20260206", "20260213", "20260220"]


async def test_refused_without_a_gateway(offline_sim_host):
    with pytest.raises(ConnectionError, match="IOpOptionChain"):
        await offline_sim_host.runop("chain", "AAPL")
