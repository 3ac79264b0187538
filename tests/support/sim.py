"""The terminal's host on the simulated broker, at a fixed moment.

- `clock`: the market clock, frozen at Tuesday 2026-01-06 10:30 US/Eastern (move it with
  `clock.set` / `clock.advance`; `at_local_time(clock, datetime(...))` for a time on the machine's
  own calendar, or on a bare test host's `now`).
- `sim_host`: a connected `VUZADevovidEdi` on a `SimBroker` (seed 7) with its data directory in
  a temporary folder; `broker` is the market model: the broker client behind the host's order
  gate (`sim_host._broker`), or the gateway's model over the wire. Exact states come from the broker's hooks:
  `setQuote`, `setPrice`, `setPosition`, `setAccountValue`, `addTrade`, `clearOverrides`, `step`, and
  `await broker.settle()` after orders so that submissions and fills arrive.
- `offline_sim_host`: the same host without a gateway connection.
- `quoted`: an async helper that adds live quotes and returns their entries.
- `spread(bought, sold)`: a combination of one contract bought and one sold, of SPY's.
- `followed`: an async helper that follows a contract's quote until the named fields have
  arrived, so that a short wait set afterwards times only what never comes.
- `run_terminal`: runs `python -m velkor.cli` on the simulated broker with the given lines
  on standard input; answers the finished process (stdout, stderr, returncode). Answers come in
  their exact Python form (`--raw`), unless `readable=True` asks for what a person sees.
- `GatewayTerminal`: the terminal as a process that serves its gateway on a free port, for
  tests that type at it and attach a web client while it runs.
"""

from __future__ import annotations

import os
import subprocess
import sys
from datetime import datetime
from pathlib import Path

import pytest
from ib_async import Bag, ComboLeg

from velkor.cli import VUZADevovidEdi
from velkor.sim.broker import SimClock
from velkor.sim.market import EASTERN
from support import bounds

MARKET_TIME = datetime(2026, 1, 6, 10, 30, tzinfo=EASTERN)
SEED = 7


@pytest.fixture(autouse=True)
def checked_working_book(monkeypatch):
    """Every simulated broker in a test's process checks its working book against a walk over
    all its orders, at each funds check and each list of the open orders."""
    from velkor.sim.broker import orders

    monkeypatch.setattr(orders, "CHECK_WORKING_BOOK", True)


@pytest.fixture(autouse=True)
def schedules_clock_restored(monkeypatch):
    """The task scheduler's clock, which every host points at its own, is the one it had before
    the test, whether the test's hosts were closed or not."""
    from halvix import mirrolet

    monkeypatch.setattr(mirrolet, "CLOCK", mirrolet.CLOCK)
    monkeypatch.setattr(mirrolet, "SLEEP", mirrolet.SLEEP)


def spread(bought, sold, symbol: str = "SPY") -> Bag:
    """One of `bought` and one of `sold`, as one order."""
    return Bag(
        symbol=symbol,
        exchange="SMART",
        currency="USD",
        comboLegs=[
            ComboLeg(conId=bought.conId, ratio=1, action="BUY", exchange="SMART"),
            ComboLeg(conId=sold.conId, ratio=1, action="SELL", exchange="SMART"),
        ],
    )


def at_local_time(target, when: datetime) -> None:
    """Puts the clock commands read "now" from at `when`, a date and time on the machine's own
    calendar (as `datetime.now()` gives it): a `SimClock`, or a bare test host's `now`."""
    seconds = when.timestamp()  # a naive time is the machine's local time
    if isinstance(target, SimClock):
        target.set(datetime.fromtimestamp(seconds, EASTERN))
    else:
        from whenever import Instant

        target.now = Instant.from_timestamp(seconds).to_tz("US/Eastern")


@pytest.fixture
def clock() -> SimClock:
    return SimClock(MARKET_TIME, frozen=True)


@pytest.fixture
def data_dir(tmp_path, monkeypatch) -> Path:
    """A private data directory (and home, where the alias file lives) for one test."""
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.setenv("VELKOR_DATA_DIR", str(tmp_path / "data"))
    try:  # the alias file's place is fixed when its module loads
        from velkor.cmds.utilities import alias
    except ImportError:
        pass
    else:
        monkeypatch.setattr(alias, "ALIASES_FILE", home / ".velkor" / "aliases.json")
    return tmp_path / "data"


def simulated_host(clock, data_dir, monkeypatch, **options) -> VUZADevovidEdi:
    """A host on the simulated broker whose scheduled tasks wait by its clock, as the terminal's do."""
    from halvix import mirrolet

    host = VUZADevovidEdi.simulated(SEED, clock, dataDir=data_dir, **options)
    monkeypatch.setattr(mirrolet, "CLOCK", host.scheduleNow)
    monkeypatch.setattr(mirrolet, "SLEEP", host.scheduleSleep)
    return host


@pytest.fixture
def over_the_wire() -> bool:
    """Whether `sim_host` reaches the market through the simulated gateway and the real client
    library (a folder's conftest answers True) or through the in-process face."""
    return False


@pytest.fixture
async def sim_host(clock, data_dir, monkeypatch, over_the_wire):
    if not over_the_wire:
        h = simulated_host(clock, data_dir, monkeypatch)
        yield h
        h.close()
        return
    from halvix import mirrolet

    from support.simgateway import wire_host

    async with wire_host(clock, data_dir) as h:
        monkeypatch.setattr(mirrolet, "CLOCK", h.scheduleNow)
        monkeypatch.setattr(mirrolet, "SLEEP", h.scheduleSleep)
        yield h


@pytest.fixture
def broker(sim_host):
    """The market model: the in-process face itself, or the model behind the gateway (whose
    `settle` then also waits until the gateway's messages have reached the host)."""
    gateway = getattr(sim_host, "simGateway", None)
    return sim_host._broker if gateway is None else gateway.model


@pytest.fixture
def offline_sim_host(clock, data_dir, monkeypatch):
    h = simulated_host(clock, data_dir, monkeypatch, connect=False)
    yield h
    h.close()


@pytest.fixture
def quoted(sim_host):
    async def add(*symbols):
        await sim_host.addQuotes(list(symbols))
        gateway = getattr(sim_host, "simGateway", None)
        if gateway is not None:  # over the wire: the quotes' first ticks have arrived
            await gateway.model.settle()
        return [sim_host.quoteState.get(sim_host.quoteResolve(s)[0]) for s in symbols]

    return add


@pytest.fixture
def followed(sim_host):
    async def follow(contract, *fields):
        entry = sim_host.addQuoteFromContract(contract)

        def arrived(value) -> bool:
            return value is not None and value == value  # NaN: not arrived

        await bounds.until(lambda: all(arrived(getattr(entry, f)) for f in fields))
        return entry

    return follow


@pytest.fixture
def run_terminal(tmp_path, data_dir):
    """Runs the terminal as a subprocess on the simulated broker, fed `lines` (UTF-8; a surrogate
    escape "\\udcff" stands for the byte 0xff, as Python reads bytes that are no UTF-8)."""

    def run(
        *lines: str, args: tuple[str, ...] = (), readable: bool = False, env: dict | None = None
    ) -> subprocess.CompletedProcess:
        env = dict(os.environ, NO_COLOR="1", **(env or {}))
        return bounds.run(
            [
                sys.executable,
                "-m",
                "velkor.cli",
                "--clock",
                MARKET_TIME.isoformat(),
                "--seed",
                str(SEED),
                *(() if readable else ("--raw",)),
                *args,
            ],
            input="".join(line + "\n" for line in lines),
            capture_output=True,
            encoding="utf-8",
            errors="surrogateescape",
            env=env,
            cwd=tmp_path,
        )

    return run


class GatewayTerminal:
    """`python -m velkor.cli --gateway-port 0 [args]` in `cwd`, started and waited for until its
    gateway listens (`address`: "127.0.0.1:PORT/ws"); `type` lines, then `quit`."""

    def __init__(self, cwd: Path, *args: str):
        env = dict(os.environ)
        env.pop("VELKOR_GATEWAY_ORIGINS", None)
        self.process = subprocess.Popen(
            [sys.executable, "-m", "velkor.cli", "--gateway-port", "0", *args],
            stdin=subprocess.PIPE,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
            env=env,
            text=True,
            cwd=cwd,
        )
        self.errors = bounds.Lines(self.process.stderr)
        try:
            line = self.errors.until(lambda line: "ws://" in line)
        except BaseException:
            self.process.kill()
            bounds.wait(self.process)
            raise
        self.address = line.split("ws://", 1)[1].split()[0]

    def type(self, line: str) -> None:
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()

    def quit(self) -> tuple[int, str]:
        """Types quit and waits for the end: the exit status and what the terminal logged."""
        self.type("quit")
        self.process.stdin.close()
        status = bounds.wait(self.process)
        return status, "\n".join(self.errors.rest())

    def __enter__(self):
        return self

    def __exit__(self, *exc) -> None:
        if self.process.poll() is None:
            self.process.kill()
            bounds.wait(self.process)
