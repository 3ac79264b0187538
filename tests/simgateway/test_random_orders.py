"""Random orders through the real client (pacing on) on the simulated gateway
(scripts/order_invariants.py): brackets long and short, one-cancels-all exits and entries, stops,
trailing orders and futures adds, with one or two clients, before the open, in the day and over a
weekend. Whatever comes, a bracket's exits are taken whenever its entry is, every order is
answered before the market's next step, and the cash is what the fills paid, whatever their
order."""

import asyncio
import importlib.util
import logging
import sys
from datetime import datetime
from pathlib import Path

import pytest

from support.scripts import load_script

from velkor.sessions import EASTERN


@pytest.mark.long
def test_random_orders_keep_what_a_broker_keeps():
    """Long (about 14 s): three runs of random orders through the real client with its pacing on,
    each order answered before the market's next step."""
    script = load_script("order_invariants")
    logging.getLogger("ib_async").setLevel(logging.CRITICAL)
    runs = [
        script.Run(61, "mid-day", datetime(2026, 1, 7, 11, 0, tzinfo=EASTERN)),
        script.Run(13, "pre-open, two clients", datetime(2026, 1, 6, 9, 28, tzinfo=EASTERN), 2),
        script.Run(
            42,
            "Friday to Monday",
            datetime(2026, 1, 9, 15, 55, tzinfo=EASTERN),
            monday=datetime(2026, 1, 12, 9, 35, tzinfo=EASTERN),
        ),
    ]
    total = asyncio.run(script.run_all(runs, 90, say=lambda line: None))
    shown = script.show(total)
    assert not any(total.violations.values()), shown
    # each invariant was put to the test: large brackets, futures added to at new prices
    assert total.large_brackets >= 5 and total.futures_adds >= 2, shown
    assert all(count >= 20 for count in total.checks.values()), shown
