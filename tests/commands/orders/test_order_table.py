"""The table of typed order lines (scripts/order_table.py): through the terminal on the simulated
gateway, every line reaches the gateway as typed or is refused with nothing sent."""

import asyncio

import pytest

from support.bounds import WAIT
from support.scripts import load_script

TABLE = load_script("order_table")


@pytest.mark.long
@pytest.mark.parametrize("part", list(TABLE.PARTS))
def test_every_typed_line_reaches_the_gateway_as_typed_or_sends_nothing(part):
    """Long (15-30 s a part): the part's lines are typed one after another into terminal
    processes on a simulated gateway of its own, each line waiting for what the gateway answers
    and then for the gateway to receive nothing more (a refusal is known by nothing arriving)."""
    results = asyncio.run(TABLE.run_table(TABLE.PARTS[part], wait=WAIT))
    shown = TABLE.show(results)
    assert all(r.holds for r in results if r.counted), shown
    # each refusal is said, never silent
    counted = [r for r in results if r.counted]
    assert all(r.answer for r in counted if not r.received), shown
    assert shown.splitlines()[-1].startswith(f"{len(counted)} of {len(counted)} lines as typed")


def test_the_table_has_lines_that_reach_the_gateway_and_lines_refused():
    rows = [row for rows in TABLE.PARTS.values() for row in rows if not TABLE.setup(row.typed)]
    assert any(row.expected for row in rows) and any(not row.expected for row in rows)
