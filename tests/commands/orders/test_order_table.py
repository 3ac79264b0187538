"""The table of typed order lines (scripts/order_table.py): through the terminal on the simulated
gateway, every line reaches the gateway as typed or is refused with nothing sent."""

import asyncio

import pytest

from support.bounds import WAIT
from support.scripts import load_script


@pytest.mark.long
def test_every_typed_line_reaches_the_gateway_as_typed_or_sends_nothing():
    """Long (about 90 s): the table's hundred-odd lines are typed one after another into two
    terminal processes on one simulated gateway, each line waiting for what the gateway answers."""
    table = load_script("order_table")
    results = asyncio.run(table.run_table(wait=WAIT))
    shown = table.show(results)
    assert all(r.holds for r in results if r.counted), shown
    # the table covers both outcomes, and each refusal is said, never silent
    counted = [r for r in results if r.counted]
    assert any(r.received for r in counted) and any(not r.received for r in counted)
    assert all(r.answer for r in counted if not r.received), shown
    assert shown.splitlines()[-1].startswith(f"{len(counted)} of {len(counted)} lines as typed")
