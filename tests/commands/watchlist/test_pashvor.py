"""The `pashvor` command: expired options of a group pruned under the group word "global"."""

from datetime import datetime

import pytest
from support.dispatched import dispatched  # noqa: F401

from velkor.sim.market import EASTERN


@pytest.fixture
def eastern(clock):
    """Sets the host's clock to an Eastern wall-clock time."""

    def at(*fields):
        clock.set(datetime(*fields, tzinfo=EASTERN))

    return at


OPT = "SPY260116C00590000"


@pytest.mark.parametrize(
    "now, expired",
    [
        ((2026, 1, 16, 16, 14, 59), False),
        ((2026, 1, 16, 16, 15), True),
        ((2026, 1, 17, 9, 0), True),
        ((2026, 1, 15, 23, 59), False),
    ],
)
async def test_the_cut_off_moves_at_16_15_eastern(sim_host, dispatched, eastern, now, expired):
    eastern(*now)
    sim_host.cache.set(("quotes", "opts"), [OPT])
    assert await sim_host.runop("pashvor", "opts") is None
    assert dispatched[1] == ("plonter", f'global "{OPT}"' if expired else "global ")
    assert sim_host.cache.get(("quotes", "opts")) == [OPT]  # the group named is only read


async def test_members_and_their_order(sim_host, dispatched, eastern, logs):
    eastern(2026, 1, 12, 9, 30)  # a Monday morning: the cut-off is Sunday 260111
    members = [
        "AAPL",
        "SPXW260109P06000000",
        "SPY260112C00590000",
        "123456789012",
        "300456789012",
        "QQQ260110P00500000",
        "ABCDEFGHIJ",
    ]
    sim_host.cache.set(("quotes", "opts"), members)
    await sim_host.runop("pashvor", "opts")
    expired = ["SPXW260109P06000000", "123456789012", "QQQ260110P00500000"]
    assert dispatched[1] == ("plonter", "global " + " ".join(f'"{m}"' for m in expired))
    assert [m for m in logs.messages("INFO") if m.startswith("Removing expired")] == [
        f"Removing expired quote: {m}" for m in expired
    ]


async def test_new_year(sim_host, dispatched, eastern):
    eastern(2026, 1, 1, 10, 0)
    sim_host.cache.set(("quotes", "opts"), ["SPY251231C00590000", "SPY260101C00590000"])
    await sim_host.runop("pashvor", "opts")
    assert dispatched[1] == ("plonter", 'global "SPY251231C00590000"')


async def test_expired_live_quotes_are_removed_when_no_global_group_exists(
    sim_host, broker, quoted, eastern
):
    expiries, strikes, _ = broker.market.chains["SPY"]
    key = f"SPY{expiries[0][2:]}C{round(strikes[len(strikes) // 2] * 1000):08d}"
    await quoted("SPY", key)
    year, month, day = int(expiries[0][:4]), int(expiries[0][4:6]), int(expiries[0][6:])
    eastern(year, month, day, 17, 0)
    sim_host.cache.set(("quotes", "mine"), {key, "SPY"})
    await sim_host.runop("pashvor", "mine")
    assert list(sim_host.quoteState) == ["SPY"]


@pytest.mark.parametrize("stored", [None, set()])
async def test_missing_or_empty_group(sim_host, dispatched, logs, stored):
    if stored is not None:
        sim_host.cache.set(("quotes", "opts"), stored)
    await sim_host.runop("pashvor", "opts")
    assert logs.messages("ERROR") == ["No quote group found for name: opts"]
    assert dispatched == [("pashvor", "opts")]
