"""Runs a table of orders through the real client library against the simulated gateway in a
moving market, and prints for each what a broker does and what the gateway did.

Each session is a gateway process of its own (`python -m velkor.sim.gateway`, as
scripts/simgateway runs it) with seed 7, `--tick 1` (the market steps a second each second) and
a fixed starting clock: before the open, in the morning, before the close, and before an option's
expiry. A client places each row's orders and records every quote its subscriptions show and the
quote in force at each status and fill. A row says the rule a broker keeps ("broker"), what that
rule makes of the quotes this run met ("expected"), and what the gateway did ("gateway"); the row
holds when the last two agree. Rows that wait on the market (a trigger, a trail) are bounded: the
table cancels what is still working then, and a market that never reached the trigger expects no
fill.

    scripts/broker-table            # the table; exit status 1 when a row does not hold
    scripts/broker-table --wait 90  # seconds a row may wait on the market (default 40)

Modules: `_desk` (a session: its gateway, clients and what they see), `_rules` (what a broker
does, from the quotes seen), `_rows` (the rows and the table).
"""

from __future__ import annotations

import argparse
import asyncio
import dataclasses
import math

from ._desk import SESSIONS, Desk, Outcome
from ._rows import Row, rows


@dataclasses.dataclass
class Result:
    row: Row
    outcome: Outcome | None
    failure: str = ""

    @property
    def holds(self) -> bool:
        return self.outcome is not None and self.outcome.holds


async def run_session(name: str, rows: list[Row], wait: float) -> list[Result]:
    desk = await Desk.open(name, wait)
    try:

        async def one(row: Row) -> Result:
            try:
                return Result(row, await row.run(desk))
            except Exception as error:  # the row fails, saying why; the others run on
                return Result(row, None, f"{type(error).__name__}: {error}")

        return list(await asyncio.gather(*(one(row) for row in rows)))
    finally:
        await desk.close()


async def run_table(wait: float = 40.0) -> list[Result]:
    """Every row, each session at once in a gateway of its own; the results in the table's order."""
    table = rows()
    sessions = {name: [r for r in table if r.session == name] for name in SESSIONS}
    done = await asyncio.gather(*(run_session(n, rs, wait) for n, rs in sessions.items() if rs))
    byRow = {id(r.row): r for results in done for r in results}
    return [byRow[id(row)] for row in table]


def show(results: list[Result]) -> str:
    lines = []
    for r in results:
        mark = "ok " if r.holds else "NO "
        lines.append(f"{mark}[{r.row.session}] {r.row.case}")
        lines.append(f"      broker:   {r.row.broker}")
        if r.outcome is None:
            lines.append(f"      failed: {r.failure}")
            continue
        lines.append(f"      expected: {r.outcome.expected}")
        lines.append(f"      gateway:  {r.outcome.did}")
    held = sum(r.holds for r in results)
    lines.append(f"{held} of {len(results)} orders worked as a broker works them")
    return "\n".join(lines)


def _seconds(text: str) -> float:
    try:
        seconds = float(text)
    except ValueError:
        seconds = math.nan
    if not 0 < seconds < math.inf:
        raise argparse.ArgumentTypeError(f"{text!r} is no number of seconds above zero")
    return seconds


def main(argv: list[str]) -> int:
    import logging

    logging.getLogger("ib_async").setLevel(logging.CRITICAL)  # the table says what happened
    summary = " ".join(__doc__.split("\n\n")[0].split())
    parser = argparse.ArgumentParser(prog="broker-table", description=summary)
    parser.add_argument(
        "--wait",
        type=_seconds,
        default=40.0,
        help="seconds a row may wait on the market (default 40)",
    )
    args = parser.parse_args(argv)
    results = asyncio.run(run_table(args.wait))
    print(show(results))
    return 0 if all(r.holds for r in results) else 1
