"""The table of orders (scripts/broker_table): each order, through the real client against
simulated gateways in a moving market, does what a broker does with it."""

import asyncio
import importlib
import logging
from pathlib import Path

import pytest

from support.bounds import WAIT

SCRIPTS = Path(__file__).parents[2] / "scripts"


@pytest.mark.long
def test_every_order_of_the_table_works_as_a_broker_works_it(monkeypatch):
    """Long (about 45 s): the rows wait on markets that step a second each second: a stop three
    ticks away waits for the market to reach it, an auction for the open or the close (the
    sessions' clocks start 20-30 s before them)."""
    monkeypatch.syspath_prepend(str(SCRIPTS))
    table = importlib.import_module("broker_table")
    logging.getLogger("ib_async").setLevel(logging.CRITICAL)
    results = asyncio.run(table.run_table(wait=min(WAIT, 60.0)))
    shown = table.show(results)
    assert all(r.holds for r in results), shown
    # each order type on each side ran
    for kind in (
        "MKT",
        "LMT",
        "STP",
        "STP LMT",
        "TRAIL",
        "TRAIL LIMIT",
        "MIT",
        "LIT",
        "MOC",
        "LOC",
    ):
        for side in ("BUY", "SELL"):
            assert any(r.row.case.startswith(f"{kind} {side}") for r in results), (kind, side)
    assert shown.splitlines()[-1].startswith(f"{len(results)} of {len(results)} orders")
