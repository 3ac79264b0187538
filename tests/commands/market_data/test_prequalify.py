"""The `prequalify` command: the options of the coming expirations qualified ahead of expiry."""

import asyncio

import pytest
from support.dispatched import dispatched  # noqa: F401


@pytest.fixture
def qualified(sim_host, monkeypatch):
    """Every `qualify` call: (contracts, overwrite); the host still qualifies them."""
    calls = []
    real = sim_host.qualify

    async def qualify(*contracts, overwrite=False):
        calls.append((contracts, overwrite))
        return await real(*contracts, overwrite=overwrite)

    monkeypatch.setattr(sim_host, "qualify", qualify)
    return calls


def terms(contracts):
    return [
        (c.symbol, c.lastTradeDateOrContractMonth, c.right, c.strike, c.tradingClass)
        for c in contracts
    ]


async def test_expirations_inside_the_window_one_qualify_each(
    sim_host, qualified, dispatched, logs
):
    # Clock: 2026-01-06. Yesterday, today, today + 15 and today + 16 days.
    chain = {"20260105": [1.0], "20260106": [187.5, 190], "20260121": [10.0], "20260122": [1.0]}
    sim_host.cache.set(("chains", "XYZ"), chain)
    assert await sim_host.runop("prequalify", "xyz") is None
    assert dispatched == [("prequalify", "xyz"), ("chain", "XYZ")]
    assert [terms(c) for c, _ in qualified] == [
        [
            ("XYZ", "20260106", "P", 187.5, "XYZ"),
            ("XYZ", "20260106", "C", 187.5, "XYZ"),
            ("XYZ", "20260106", "P", 190.0, "XYZ"),
            ("XYZ", "20260106", "C", 190.0, "XYZ"),
        ],
        [("XYZ", "20260121", "P", 10.0, "XYZ"), ("XYZ", "20260121", "C", 10.0, "XYZ")],
    ]
    assert [o for _, o in qualified] == [False, False]
    assert logs.messages("INFO") == [
        "[XYZ] Qualifying contracts for dates between 2026-01-06 and 2026-01-21: ['20260105', '20260106', '20260121', '20260122']",
        "[XYZ :: 20260106] Qualifying 4 contracts (overwrite: False)...",
        "[XYZ :: 20260121] Qualifying 2 contracts (overwrite: False)...",
    ]


@pytest.mark.parametrize(
    "words, dates, overwrite, verbose",
    [
        ("XYZ 0", ["20260106"], False, False),
        ("XYZ -1", [], False, False),
        ("XYZ 1 no", ["20260106", "20260107"], False, True),  # any word counts as true
        ("XYZ 1 0 yes", ["20260106", "20260107"], True, True),
    ],
)
async def test_days_and_flags(sim_host, qualified, logs, words, dates, overwrite, verbose):
    sim_host.cache.set(("chains", "XYZ"), {"20260106": [1.0], "20260107": [], "20260108": [1.0]})
    await sim_host.runop("prequalify", words)
    assert [c[0].lastTradeDateOrContractMonth if c else None for c, _ in qualified] == [
        "20260106" if d == "20260106" else None for d in dates
    ]  # an empty strike list still calls, with nothing
    assert all(o is overwrite for _, o in qualified)
    results = [m for m in logs.messages("INFO") if not m.startswith("[XYZ")]  # the verbose lines
    assert len(results) == (len(dates) if verbose else 0)


async def test_the_trading_class_and_the_typed_root_name_the_options(sim_host, qualified, logs):
    sim_host.cache.set(("chains", "SPX"), {"20260106": [5900.0]})
    await sim_host.runop("prequalify", 'spxw 1 "" "" SPXW')  # empty words leave the flags false
    ((contracts, _),) = qualified
    assert terms(contracts) == [
        ("SPX", "20260106", "P", 5900.0, "SPXW"),
        ("SPX", "20260106", "C", 5900.0, "SPXW"),
    ]
    assert logs.messages("INFO")[:2] == [
        "[SPX] Qualifying contracts for dates between 2026-01-06 and 2026-01-07: ['20260106']",
        "[SPXW :: 20260106] Qualifying 2 contracts (overwrite: False)...",
    ]


async def test_the_simulated_broker_qualifies_the_listed_options(sim_host, broker):
    await sim_host.runop("prequalify", "SPY 1")
    expiries, strikes, _ = broker.market.chainOf("SPY")
    wanted = {
        broker.market.option("SPY", e, r, k).conId
        for e in expiries[:2]
        for r in "PC"
        for k in strikes
    }
    assert wanted <= set(sim_host.conIdCache)


async def test_futures_options_are_qualified_under_their_root(sim_host, broker):
    await sim_host.runop("prequalify", "/es 3")
    (expiry,) = [e for e in broker.market.futuresChains["ES"] if e <= "20260109"]
    strikes = broker.market.futuresChains["ES"][expiry][2]
    wanted = {broker.market.futuresOption("ES", expiry, r, k).conId for r in "PC" for k in strikes}
    assert wanted <= set(sim_host.conIdCache)


async def test_nothing_from_chain_qualifies_nothing(sim_host, qualified, monkeypatch, logs):
    async def fetch(template, months):
        raise RuntimeError("down")

    monkeypatch.setattr(sim_host, "fetchContractExpirations", fetch)
    await sim_host.runop("prequalify", "AAPL")
    assert qualified == [] and not any("Qualifying" in m for m in logs.messages("INFO"))


async def test_chains_usage_answer_is_passed_on(sim_host, qualified):
    # chain answers its usage for one of its own words (or no symbol at all): that answer
    # ends the run, where reading it as strikes once failed with an attribute error.
    for symbol in ("preview", '""'):
        answer = await sim_host.runop("prequalify", symbol)
        assert list(answer) == ["error"] and "chain" in answer["error"].lower()
    assert qualified == []


@pytest.mark.long
async def test_the_loop_runs_between_expirations(sim_host, qualified):
    """Long (about 14 s): each of SPY's options of the coming 400 days is looked up at the simulated
    gateway, thousands of look-ups."""
    qualified_at_each_turn = []

    async def watch():
        while True:
            qualified_at_each_turn.append(len(qualified))
            await asyncio.sleep(0)

    watcher = asyncio.ensure_future(watch())
    await sim_host.runop("prequalify", "SPY 400")
    watcher.cancel()
    assert len(qualified) > 2 and any(0 < n < len(qualified) for n in qualified_at_each_turn)


@pytest.mark.long
async def test_a_window_beyond_the_calendar_reaches_every_expiration(sim_host, qualified):
    """Long (about 15 s): each option of every expiration of SPY's chain is looked up at the
    simulated gateway, twice over: thousands of look-ups."""
    # A 20-digit count of days once failed converting to a C long.
    await sim_host.runop("prequalify", "SPY 99999999999999999999")
    everything = len(qualified)
    await sim_host.runop("prequalify", "SPY 36525")
    assert everything > 0 and len(qualified) == 2 * everything
    assert await sim_host.runop("prequalify", "SPY -99999999999999999999") is None
    assert len(qualified) == 2 * everything


async def test_refused_without_a_gateway(offline_sim_host):
    with pytest.raises(ConnectionError, match="IOpPreQualify"):
        await offline_sim_host.runop("prequalify", "AAPL")
