"""The table of typed order lines (scripts/order_table.py): through the terminal on the simulated
gateway, every line reaches the gateway as typed or is refused with nothing sent."""

import asyncio
import importlib.util
import sys
from pathlib import Path

from support.bounds import WAIT

SCRIPT = Path(__file__).parents[3] / "scripts" / "order_table.py"


def load_table():
    spec = importlib.util.spec_from_file_location("order_table", SCRIPT)
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module  # its records look their module up
    spec.loader.exec_module(module)
    return module


def test_every_typed_line_reaches_the_gateway_as_typed_or_sends_nothing():
    table = load_table()
    results = asyncio.run(table.run_table(wait=WAIT))
    shown = table.show(results)
    assert all(r.holds for r in results if r.counted), shown
    # the table covers both outcomes, and each refusal is said, never silent
    counted = [r for r in results if r.counted]
    assert any(r.received for r in counted) and any(not r.received for r in counted)
    assert all(r.answer for r in counted if not r.received), shown
    assert shown.splitlines()[-1].startswith(f"{len(counted)} of {len(counted)} lines as typed")
