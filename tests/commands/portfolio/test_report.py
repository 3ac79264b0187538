"""The `report` command: the order manager's groups with their trades, order answers and a
summary table with live mid prices, the stop percentage from the last word, and the symbol filter."""

import math

import pytest
from ib_async import Stock

from velkor.helpers import as_duration, lookupKey


@pytest.fixture
async def filled(sim_host, broker):
    """One AAPL and one SPY position, bought through `buy` and filled by the broker."""
    for sym in ("AAPL", "SPY"):
        (c,) = await sim_host.qualify(Stock(sym, "SMART", "USD"))
        broker.setQuote(c, bid=100.0, ask=100.2, last=100.1)
        got = await sim_host.runop("buy", f"{sym} 10 AF")
        assert got["limit"] == 100.2
    await broker.settle()
    return sim_host.ordermgr.position_groups()


def infos(logs):
    return logs.messages("INFO")


async def test_full_report(sim_host, filled, clock, logs):
    clock.advance(90)
    got = await sim_host.runop("report", "")
    records = got["result"]["report"]
    assert [r["key"] for r in records] == ["AAPL", "SPY"]
    aapl = records[0]
    assert (
        aapl["stopPct"] == 0.1
        and aapl["legs"][0]["qty"] == 10
        and aapl["legs"][0]["avg_price"] == 100.2
    )
    assert set(aapl["legs"][0]) == {
        "symbol",
        "localSymbol",
        "conId",
        "qty",
        "avg_price",
        "commission",
    }
    assert aapl["value"] == pytest.approx(10 * 100.1)  # the live mid of the quote
    lines = infos(logs)
    assert "Skipped 0 expired contracts: []" in lines
    assert f"({as_duration(90)} ago)" in next(l for l in lines if "TRADES" in l)
    assert "[key AAPL] ENTR ( 10.00 % max incr): ['BUY 10 AAPL LIM @ 90.18']" in lines
    assert any(l.startswith("[key AAPL] EXIT (-10.00 % max wins)") for l in lines)
    assert any("Groups Summary" in l for l in lines)


@pytest.mark.parametrize(
    "words, keys, stop",
    [
        ("aapl 5", ["AAPL"], 0.05),
        ("5 AAPL", ["AAPL"], 0.1),  # only the last word can be the stop
        ("10 20", [], 0.2),  # the stop is taken, the filter "10" keeps nothing
        ("AAPL 1500", ["AAPL"], 15.0),
    ],
)
async def test_filter_and_stop(sim_host, filled, logs, words, keys, stop):
    got = await sim_host.runop("report", words)
    if not keys:
        assert got == [] and "No valid position groups to report!" in infos(logs)
        return
    records = got["result"]["report"]
    assert [r["key"] for r in records] == keys and records[0]["stopPct"] == stop
    if stop == 15.0:
        assert any("ENTR (1,500.00 % max incr)" in l for l in infos(logs))


async def test_nan_stop_word_is_no_filter(sim_host, filled):
    records = (await sim_host.runop("report", "nan"))["result"]["report"]
    assert len(records) == 2 and math.isnan(records[0]["stopPct"])


async def test_nothing_to_report(sim_host, logs):
    assert await sim_host.runop("report", "") == []
    assert infos(logs)[-1] == "No saved positions to report!"


async def test_unresolvable_key_is_skipped(sim_host, filled, logs, monkeypatch):
    aapl_id = next(k for k, g in filled.items() if g.key == "AAPL")
    real = sim_host.qualify

    async def qualify(contract):
        if contract.conId == aapl_id:
            raise ValueError("gone")
        return await real(contract)

    monkeypatch.setattr(sim_host, "qualify", qualify)
    records = (await sim_host.runop("report", ""))["result"]["report"]
    assert [r["key"] for r in records] == ["SPY"]
    assert logs.messages("WARNING") == [
        f"Contract {aapl_id} is expired or unresolvable, skipping: gone"
    ]
    assert f"Skipped 1 expired contracts: [{aapl_id}]" in infos(logs)


async def test_group_under_two_ids_is_shown_once(sim_host, filled):
    groups = dict(filled)
    spy_group = next(g for g in groups.values() if g.key == "SPY")
    aapl_id = next(k for k, g in groups.items() if g.key == "AAPL")
    groups[aapl_id] = spy_group  # a group listed under a second id
    sim_host.ordermgr.position_groups = lambda: groups
    records = (await sim_host.runop("report", ""))["result"]["report"]
    assert [r["key"] for r in records] == ["SPY"]


def test_as_duration_and_find_nearest():
    from velkor.helpers import find_nearest

    assert [as_duration(s) for s in (0, 59.6, 90, 3600, 90061, -90)] == [
        "0s",
        "1m 0s",
        "1m 30s",
        "1h 0m 0s",
        "1d 1h 1m 1s",
        "-1m 30s",
    ]
    assert [find_nearest([1, 2, 4, 8], t) for t in (0, 3, 5.9, 100)] == [0, 1, 2, 3]
    assert find_nearest([], 1) == -1


async def test_a_flipped_position_keeps_the_new_side_average_and_what_it_realized(
    sim_host, broker, filled, logs
):
    (aapl,) = await sim_host.qualify(Stock("AAPL", "SMART", "USD"))
    broker.setQuote(aapl, bid=110.0, ask=110.2, last=110.1)
    assert (await sim_host.runop("buy", "AAPL -30 AF"))["limit"] == 110.0
    await broker.settle()
    records = (await sim_host.runop("report", "AAPL"))["result"]["report"]
    (leg,) = records[0]["legs"]
    assert (leg["qty"], leg["avg_price"]) == (-20, 110.0)  # the side it holds now, as the broker
    held = next(p for p in broker.positions() if p.contract.conId == aapl.conId)
    assert held.avgCost == pytest.approx(110.0, abs=0.05)  # the broker's, with its commission
    assert records[0]["realized"] == pytest.approx(10 * (110.0 - 100.2))
    assert records[0]["pnl"] == pytest.approx(-20 * (110.1 - 110.0))
    lines = infos(logs)
    # a short loses above its average: the stop buys back there, the take-profit below
    assert "[key AAPL] EXIT ( 10.00 % max loss): ['BUY 20 AAPL LIM @ 121.00']" in lines
    assert "[key AAPL] EXIT (-10.00 % max wins): ['BUY 20 AAPL LIM @ 99.00']" in lines


async def test_the_stop_loss_of_a_short_is_on_its_loss_side(sim_host, broker):
    (aapl,) = await sim_host.qualify(Stock("AAPL", "SMART", "USD"))
    broker.setQuote(aapl, bid=100.0, ask=100.2, last=100.1)
    assert (await sim_host.runop("buy", "AAPL -10 AF"))["limit"] == 100.0
    await broker.settle()
    (record,) = (await sim_host.runop("report", "AAPL"))["result"]["report"]
    # short 10 at 100: a 10% loss buys back at 110, so the stop is -1,100, never -900
    assert record["cost"] == pytest.approx(-1000.0)
    assert record["stopLoss"] == pytest.approx(-1100.0)


async def test_order_prices_stand_on_each_instruments_own_ticks(sim_host, broker, logs):
    # a future ticks in 0.25, an option above $3 in 0.05: each line's price on its own ticks, on
    # the trader's side of one (a buy down, a sell up)
    future = broker.market.futuresOf("ES")[0].contract
    broker.setQuote(future, bid=6010.0, ask=6010.5, last=6010.25)
    expiries, strikes, _ = broker.market.chains["AAPL"]
    call = broker.market.option("AAPL", expiries[3], "C", strikes[len(strikes) // 2])
    broker.setQuote(call, bid=10.0, ask=10.2, last=10.1)
    for contract in (future, call):
        assert (await sim_host.runop("buy", f"{lookupKey(contract)} 1 AF"))["orderId"]
    await broker.settle()
    await sim_host.runop("report", "")
    lines = infos(logs)

    def line(kind, symbol):
        return next(l for l in lines if kind in l and f"[key {symbol}]" in l)

    # 6010.5 x 0.9 = 5409.45, x 1.1 = 6611.55; 10.2 x 0.9 = 9.18, x 1.1 = 11.22
    assert "BUY 1 " in line("ENTR", "ES") and line("ENTR", "ES").endswith("LIM @ 5409.25']")
    assert line("max loss", "ES").endswith("LIM @ 5409.50']")
    assert line("max wins", "ES").endswith("LIM @ 6611.75']")
    assert line("ENTR", "AAPL").endswith("LIM @ 9.15']")
    assert line("max loss", "AAPL").endswith("LIM @ 9.20']")
    assert line("max wins", "AAPL").endswith("LIM @ 11.25']")
