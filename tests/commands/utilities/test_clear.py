"""The `clear` command: high/low, P&L entries, and quote rows removed through `rm`."""

import math
from types import SimpleNamespace

import pytest
from ib_async import Bag, ComboLeg, Contract, Future, FuturesOption, Option, Stock

from velkor.cmds.utilities.clear import IOpClearDetails


def row(contract, bid=1.0, ask=1.1, key=None):
    entry = SimpleNamespace(
        contract=contract, bid=bid, ask=ask, ticker=SimpleNamespace(high=5.0, low=4.0)
    )
    return (key or str(contract.conId), entry)


def bag(*leg_ids, con_id=0):
    return Bag(
        symbol="SPX",
        conId=con_id,
        comboLegs=[ComboLeg(conId=i, ratio=1, action="BUY") for i in leg_ids],
    )


class Host:
    connected = False
    ib = cache = None

    def __init__(self, rows, expiries=None):
        self.quotesPositional = list(rows)
        self.accountStatus = {
            "DailyPnL": 1.0,
            "UnrealizedPnL": 2.0,
            "RealizedPnL": 3.0,
            "NetLiquidation": 4.0,
        }
        self.expiries = expiries or {}
        self.qualified = []

    async def qualify(self, *contracts):
        self.qualified.append([c.conId for c in contracts])
        return [
            Contract(conId=c.conId, lastTradeDateOrContractMonth=self.expiries.get(c.conId, ""))
            for c in contracts
        ]


async def clear(host, what, extra=""):
    command = IOpClearDetails(host)
    command.what, command.extra = what, extra
    ran = []

    async def runoplive(word, args=""):
        ran.append((word, args))

    command.runoplive = runoplive
    return await command.run(), ran


ROWS = [
    row(Stock("AAPL", conId=1)),
    row(Option("SPX", "20250418", 5000, "C", conId=2), bid=None),
    row(Stock("MSFT", conId=3)),
    row(bag(2, 9), ask=None),
    row(Future("ES", "202506", conId=5), bid=None),
    row(FuturesOption("ES", "20250418", 5000, "P", conId=6), bid=math.nan),
    row(Option("SPX", "20250418", 5100, "C", conId=7), bid=0.0, ask=0.0),
]


@pytest.mark.parametrize(
    "what, extra, answer, removal",
    [
        ("noquote", "", {"action": "noquote", "count": 3}, ":1 :3 :5"),
        ("opt", "", {"action": "opt", "count": 4}, ":1 :3 :5 :6"),
        ("options", "", {"action": "opt", "count": 4}, ":1 :3 :5 :6"),
        ("unused", "", {"action": "unused", "count": 2}, None),
    ],
)
async def test_removals(what, extra, answer, removal):
    result, ran = await clear(Host(ROWS), what, extra)
    assert result == answer
    if removal:
        assert ran == [("rm", removal)]
    else:
        assert ran[0][0] == "rm" and sorted(ran[0][1].split()) == ["6", "7"]


async def test_highlow_pnl_and_unknown(logs):
    host = Host(ROWS)
    assert (await clear(host, "highlow"))[0] == {"action": "highlow"}
    spread = host.quotesPositional[3][1].ticker
    assert (spread.high, spread.low) == (None, None) and host.quotesPositional[0][
        1
    ].ticker.high == 5.0
    assert (await clear(host, "pnl"))[0] == {"action": "pnl"} and list(host.accountStatus) == [
        "NetLiquidation"
    ]
    assert (await clear(host, "option"))[0] == {"error": "Unknown clear target: 'option'"}
    result, ran = await clear(host, "opt", "today")
    assert result == {
        "action": "opt",
        "warning": "No arguments needed here. Did you mean `clear expire today` instead?",
    }
    assert ran == [] and logs.messages("WARNING")[-1].startswith(
        "[clear opt] No arguments needed here."
    )
    assert (await clear(Host([]), "noquote"))[0] == {"action": "noquote", "count": 0}


class Clock:
    """The host's `now` at a time of day on 2025-04-17, US/Eastern."""

    def __init__(self, hour, day=17):
        self.hour, self.year, self.month, self.day = hour, 2025, 4, day

    def add(self, days, disambiguation):
        return Clock(self.hour, self.day + days)


def host_at(hour, rows=(), **kw):
    host = Host(rows, **kw)
    host.now = Clock(hour)
    return host


@pytest.mark.parametrize(
    "hour, extra, cutoff",
    [
        (10, "", "20250417"),
        (16, "", "20250418"),
        (10, "today", "20250418"),
        (10, "tomorrow", "20250417"),
        (16, "tomorrow", "20250419"),
    ],
)
async def test_expired_cutoff(logs, hour, extra, cutoff):
    await clear(host_at(hour), "exp", extra)
    assert logs.messages("INFO")[0] == f"Removing EXPIRED option quotes OLDER than {cutoff}..."


async def test_expired_rows_are_named_after_the_spreads_are_qualified():
    rows = [
        row(Option("SPX", "20250417", 1, "C", conId=10)),
        row(Option("SPX", "20250418", 1, "C", conId=11)),
        row(Future("ES", "202504", conId=12)),
        row(bag(20, 21), key="S1"),
        row(bag(22), key="S2"),
        row(Stock("AAPL", conId=13)),
        row(Option("SPX", "", 1, "C", conId=14)),
    ]
    host = host_at(17, rows, expiries={20: "20250620", 21: "20250417", 22: ""})  # cut-off 20250418
    original_qualify = host.qualify

    async def qualify(*contracts):
        # a row added at the top while the command waits must not shift the references
        if len(host.qualified) == 0:
            host.quotesPositional.insert(0, row(Stock("NEW", conId=99)))
        return await original_qualify(*contracts)

    host.qualify = qualify
    result, ran = await clear(host, "expired")
    assert host.qualified == [[20, 21], [22]]
    assert result == {"action": "expired", "count": 4} and ran == [("rm", ":1 :3 :4 :7")]


async def test_on_the_simulated_host(sim_host):
    await sim_host.runop("add", "AAPL")
    assert await sim_host.runop("clear", "NOQUOTE") == {"action": "noquote", "count": 0}
    assert "DailyPnL" in sim_host.accountStatus
    assert (
        await sim_host.runop("clear", "pnl") == {"action": "pnl"}
        and "DailyPnL" not in sim_host.accountStatus
    )


async def test_expiry_is_judged_on_the_markets_clock(sim_host, clock):
    """The terminal's clock, not the machine's, says what has expired."""
    from datetime import datetime

    from velkor.sim.market import EASTERN

    clock.set(datetime(2026, 3, 9, 10, 30, tzinfo=EASTERN))
    await sim_host.runop("add", "SPY260309C00590000 SPY260310C00590000")
    assert len(sim_host.quoteState) == 2
    assert await sim_host.runop("clear", "exp") == {"action": "expired", "count": 0}
    clock.set(datetime(2026, 3, 9, 16, 5, tzinfo=EASTERN))  # today's options have expired
    assert await sim_host.runop("clear", "exp") == {"action": "expired", "count": 1}
    assert list(sim_host.quoteState) == ["SPY260310C00590000"]
