"""The simulated gateway on a loopback port, and real `ib_async.IB` clients connected to it.

- `sim_gateway`: a started `SimGateway` (seed 7, the frozen `clock`; the model's own orders
  belong to client 1); `sim_gateway.model` is its market model with the test hooks.
- `connect`: `await connect(clientId=1)` answers a connected `IB`, disconnected after the test.
- `settle(gateway, *clients)`: lets the model's pending replies happen and reach each client.
- `second_host(host, data_dir, clientId=2)`: another terminal's host on `host`'s gateway (a host
  over the wire), sharing its account; both hosts' lines settle for both clients.
- `raw_client(address)`: a plain socket speaking the wire format by hand (`greet`, `send`,
  `read`), for what no well-behaved client sends.
- `gateway_process(python, ...)`: the gateway in a process of its own (`options`: an account
  holding that many option positions; `orders`: that many working orders of client 1; `lines`: its market-data lines; `record`: a file noting
  each request it reads, `requests_noted`, and the lines held, `lines_noted`; `hold`: a file
  while which exists it answers no market-data request);
  `paced_host(address, data_dir)`: the terminal's host on it over the wire, the client
  library's pacing on; `spy_options`, `working_orders`.
"""

from __future__ import annotations

import asyncio
import contextlib
import functools
import json
import re
import struct
import subprocess
from pathlib import Path

import pytest
from ib_async import IB

from velkor.cli import VUZADevovidEdi
from velkor.sim.gateway import SimGateway
from velkor.sim.gateway import rate as gateway_rate

from . import bounds
from .sim import SEED

# The suite's clients of an in-process gateway pace nothing (`MaxRequests = 0`): its message rate
# is its own tests' (tests/simgateway/test_requests.py), which set it. A gateway in a process of
# its own keeps the rate, which the client library's own pacing never meets.
gateway_rate.MAX_MESSAGES_PER_SECOND = 0

# Every wait on the gateway is bounded: a hang fails the test. The suite's one bound, far past
# the healthy figure on a busy machine (a chain's thousands of details took 4 s on a quiet one).
WAIT = bounds.WAIT


@pytest.fixture
async def sim_gateway(clock):
    gateway = SimGateway(SEED, clock, clientId=1)
    await gateway.start("127.0.0.1", 0)
    yield gateway
    await gateway.stop()


@pytest.fixture
async def connect(sim_gateway):
    clients: list[IB] = []

    async def connect(clientId: int = 1) -> IB:
        ib = IB()
        await ib.connectAsync(*sim_gateway.address, clientId=clientId, timeout=WAIT)
        clients.append(ib)
        return ib

    yield connect
    for ib in clients:
        ib.disconnect()


async def settle(gateway: SimGateway, *clients: IB) -> None:
    """The model's replies scheduled for later turns happen, and everything the gateway sent
    until then has been read by each client (a round trip of each comes back after it). Turns
    of the loop are taken without `asyncio.sleep`, which tests record as a command's waits."""
    for _ in range(2):
        await _turns(3)
        for ib in clients:
            await asyncio.wait_for(ib.reqCurrentTimeAsync(), WAIT)


async def _turns(count: int) -> None:
    loop = asyncio.get_running_loop()
    for _ in range(count):
        turn = loop.create_future()
        loop.call_soon(turn.set_result, None)
        await turn


@contextlib.asynccontextmanager
async def wire_host(clock, data_dir, clientId: int = 1):
    """The terminal's host on a simulated gateway over the wire, with the gateway as
    `host.simGateway`. The host reads the market's own clock, which tests move; `broker.settle()`
    (the model's) waits for the gateway's messages to reach the host too."""
    gateway = SimGateway(SEED, clock, clientId=clientId, masterClientId=clientId)
    address = await gateway.start("127.0.0.1", 0)
    host = await VUZADevovidEdi.gateway(*address, clientId=clientId, dataDir=data_dir)
    host._broker.client.MaxRequests = (
        0  # the simulated gateway paces nothing: no client-side pacing
    )
    host.gatewayClock = clock
    host.simGateway = gateway
    gateway.model.settle = functools.partial(settle, gateway, host.ib)
    plain = host.runop

    async def runop(word: str, text: str = ""):
        """A line between two settlements: what the test set up has reached the host before it
        runs, and what it sent has been handled and answered when it returns, as the in-process
        face has them at once."""
        await settle(gateway, host.ib)
        answer = await plain(word, text)
        await settle(gateway, host.ib)
        return answer

    host.runop = runop
    try:
        yield host
    finally:
        host.close()
        host.exiting = True
        host.ib.disconnect()
        await gateway.stop()


@contextlib.asynccontextmanager
async def second_host(host, data_dir, clientId: int = 2):
    """A second terminal's host on the gateway of `host` (a `wire_host`), under `clientId`: the
    same account, its own orders. Each host's lines settle both clients before and after."""
    gateway = host.simGateway
    other = await VUZADevovidEdi.gateway(*gateway.address, clientId=clientId, dataDir=data_dir)
    other._broker.client.MaxRequests = 0
    other.gatewayClock = host.gatewayClock
    other.simGateway = gateway
    gateway.model.settle = functools.partial(settle, gateway, host.ib, other.ib)
    for each in (host, other):
        plain = type(each).runop.__get__(each)

        async def runop(word: str, text: str = "", plain=plain):
            await gateway.model.settle()
            answer = await plain(word, text)
            await gateway.model.settle()
            return answer

        each.runop = runop
    try:
        yield other
    finally:
        other.close()
        other.exiting = True
        other.ib.disconnect()


def spy_options(count: int, skip: int = 0) -> list[str]:
    """`count` SPY option names as a trader types them, nearest expirations and strikes first,
    after the `skip` first (the options a `gateway_process` account of `skip` positions holds)."""
    from velkor.sim.broker import SimBroker, SimClock

    from .sim import MARKET_TIME

    market = SimBroker(SEED, SimClock(MARKET_TIME, frozen=True), clientId=0).market
    names = []
    for expiry in market.chainOf("SPY")[0]:
        for strike in sorted(market.strikesOf("SPY", expiry), key=lambda k: abs(k - 590)):
            for right in "CP":
                option = market.option("SPY", expiry, right, strike)
                names.append(option.localSymbol.replace(" ", ""))
                if len(names) == skip + count:
                    return names[skip:]
    raise ValueError(f"the chain lists fewer than {skip + count} options")


# The stand-alone gateway as `gateway_process` starts it with a busy account: `options` SPY
# option positions (in `spy_options`' order, one in three short), `orders` working orders of
# client 1 (buys of one AAPL and one MSFT in turn, far below the market), its
# market-data lines set to `lines`, and each request it reads noted in the file `record` as
# "<monotonic seconds> <client id> <message id>"; after each market-data request or
# cancellation, the lines every client then holds are noted in "<record>.lines" (`lines_noted`);
# while the file `hold` exists, it answers no market-data request (each is answered once it is
# gone, unless its connection has ended).
BUSY_GATEWAY = """
import sys, time
import velkor.sim.gateway.__main__ as main
import velkor.sim.gateway.session as session
from velkor.sim.broker import SimBroker
options, lines, record, hold, greeting = {options}, {lines}, {record!r}, {hold!r}, {greeting}
orders = {orders}
if greeting is not None:
    session.GREETING_TIMEOUT = session.START_TIMEOUT = greeting
if lines is not None:
    session.MAX_MARKET_DATA_LINES = lines
if record:
    noted, plain = open(record, "a", buffering=1), session.Session.handle
    async def handle(self, fields):
        noted.write(f"{{time.monotonic()}} {{-1 if self.clientId is None else self.clientId}} {{fields[0]}}\\n")
        return await plain(self, fields)
    session.Session.handle = handle
    import json
    from velkor.sim.gateway import requests as req, wire
    held = open(record + ".lines", "a", buffering=1)
    def noting(plain, snapshotOf):
        async def handler(self, f):
            snapshot = snapshotOf(list(f._fields))
            await plain(self, f)
            lines = {{}}
            for each in self.gateway._connections:
                symbols = (q.contract.localSymbol.replace(" ", "") for q in each.quotes.values())
                lines.setdefault(str(each.clientId), []).extend(symbols)
            held.write(json.dumps({{"client": self.clientId, "snapshot": snapshot, "lines": lines}}) + "\\n")
        return handler
    def snapshotOf(fields):
        f = wire.Fields(fields)
        f.int()  # the message id
        return req.marketData(f).snapshot
    session.HANDLERS[1] = noting(session.HANDLERS[1], snapshotOf)
    session.HANDLERS[2] = noting(session.HANDLERS[2], lambda fields: None)
if hold:
    import asyncio, os
    asking, holding = session.HANDLERS[1], set()
    async def answerLater(self, f):
        # each in a task of its own: what comes after it (a new connection too) is served meanwhile
        async def answer():
            while os.path.exists(hold):
                await asyncio.sleep(0.01)
            if not self._closed:
                await asking(self, f)
        task = asyncio.ensure_future(answer())
        holding.add(task)
        task.add_done_callback(holding.discard)
    session.HANDLERS[1] = answerLater
if options or orders:
    gateway = main.SimGateway
    def holding(seed, clock, clientId=0, **options_of_the_gateway):
        model = SimBroker(seed, clock, clientId=clientId, cash=10_000_000.0)
        from ib_async import LimitOrder
        for k in range(orders):
            stock = model.market.underlying("STK", "AAPL" if k % 2 else "MSFT").contract
            model.addTrade(stock, LimitOrder("BUY", 1, 50 + k % 40, clientId=1))
        market, held = model.market, 0
        for expiry in market.chainOf("SPY")[0]:
            for strike in sorted(market.strikesOf("SPY", expiry), key=lambda k: abs(k - 590)):
                for right in "CP":
                    if held < options:
                        option = market.option("SPY", expiry, right, strike)
                        model.setPosition(option, -1 if held % 3 == 0 else 1, 100.0)
                        held += 1
        return gateway(model=model, **options_of_the_gateway)
    main.SimGateway = holding
sys.exit(main.run(sys.argv[1:]))
"""


@contextlib.contextmanager
def gateway_process(
    python: str,
    *args: str,
    env=None,
    options: int = 0,
    orders: int = 0,
    lines: int | None = None,
    record=None,
    hold=None,
    greeting: float | None = None,
):
    """`python -m velkor.sim.gateway` on a free port (seed 7, the market's frozen moment, a
    still market), as a user starts it in a shell of its own; answers its "HOST:PORT". With
    `options`, `lines` or `record`, its account holds that many option positions, it serves that
    many market-data lines, and it notes each request it reads in the file `record`
    (`BUSY_GATEWAY`; `requests_noted` reads the file); while the file `hold` exists it answers
    no market-data request. `greeting` (seconds) is its bound on a new connection's greeting and
    on the start of its API (GREETING_TIMEOUT, START_TIMEOUT), for a test that holds a connection
    between the two longer than the gateway's own 10 s."""
    from support.bounds import Lines, wait
    from support.sim import MARKET_TIME

    busy = options or orders or lines is not None or record is not None or hold is not None
    busy = busy or greeting is not None
    held = str(hold or "")
    program = (
        [
            "-c",
            BUSY_GATEWAY.format(
                options=options,
                orders=orders,
                lines=lines,
                record=str(record or ""),
                hold=held,
                greeting=greeting,
            ),
        ]
        if busy
        else ["-m", "velkor.sim.gateway"]
    )
    command = [python, *program, "--port", "0", "--seed", str(SEED)]
    command += ["--clock", MARKET_TIME.isoformat(), *args]
    process = subprocess.Popen(
        command, stdin=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, env=env
    )
    try:
        line = Lines(process.stderr).until(lambda line: "Simulated gateway on" in line)
        yield re.search(r"Simulated gateway on (\S+:\d+)", line)[1]
    finally:
        process.terminate()
        wait(process)


@contextlib.asynccontextmanager
async def paced_host(address: str, data_dir, clientId: int = 1):
    """The terminal's host on the gateway at `address` ("HOST:PORT") over the wire, as the
    terminal connects it: the client library's pacing on (45 requests a second)."""
    host, port = address.split(":")
    folder = Path(data_dir) / f"client-{clientId}"
    terminal = await VUZADevovidEdi.gateway(host, int(port), clientId=clientId, dataDir=folder)
    try:
        yield terminal
    finally:
        terminal.close()
        terminal.exiting = True
        terminal.ib.disconnect()


async def working_orders(address: str) -> list:
    """The account's open orders of every client, as another client of the gateway reads them."""
    host, port = address.split(":")
    ib = IB()
    await ib.connectAsync(host, int(port), clientId=90, timeout=WAIT)
    try:
        return await asyncio.wait_for(ib.reqAllOpenOrdersAsync(), WAIT)
    finally:
        ib.disconnect()


def requests_noted(record) -> list[tuple[float, int, int]]:
    """The requests a `gateway_process` noted in `record`: (monotonic seconds, client id,
    message id), in the order it read them."""
    noted = []
    for line in Path(record).read_text().splitlines():
        when, client, msgId = line.split()
        noted.append((float(when), int(client), int(msgId)))
    return noted


def lines_noted(record) -> list[dict]:
    """After each market-data request or cancellation a `gateway_process` read, in order: the
    client that sent it (`client`), whether it asked for a snapshot (`snapshot`; None for a
    cancellation) and the lines every client held then (`lines`: the symbols by client id)."""
    path = Path(f"{record}.lines")
    if not path.exists():
        return []
    return [json.loads(line) for line in path.read_text().splitlines()]


class RawClient:
    """One connection speaking the wire format by hand."""

    def __init__(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter):
        self.reader, self.writer = reader, writer

    def send(self, *fields) -> None:
        payload = "".join(f"{f}\0" for f in fields).encode()
        self.writer.write(struct.pack(">I", len(payload)) + payload)

    def sendBytes(self, payload: bytes) -> None:
        self.writer.write(struct.pack(">I", len(payload)) + payload)

    async def greet(self, versions: str = "v157..178") -> list[str]:
        """The greeting and version range; answers the gateway's first message."""
        self.writer.write(b"API\0")
        self.sendBytes(versions.encode())
        return await self.read()

    async def read(self) -> list[str] | None:
        """The fields of the next message, or None at the end of the connection."""
        try:
            prefix = await asyncio.wait_for(self.reader.readexactly(4), WAIT)
            payload = await asyncio.wait_for(
                self.reader.readexactly(struct.unpack(">I", prefix)[0]), WAIT
            )
        except asyncio.IncompleteReadError:
            return None
        return payload.decode().split("\0")[:-1]

    async def readUntil(self, msgId: str) -> list[str] | None:
        while (fields := await self.read()) is not None and fields[0] != msgId:
            pass
        return fields

    def close(self) -> None:
        self.writer.close()


async def raw_client(address, **connection) -> RawClient:
    """A raw connection (`connection`: asyncio.open_connection's own arguments, e.g. a socket
    connected already, or the `limit` of bytes its reader holds before it leaves the rest in the
    socket)."""
    if "sock" in connection:
        address = ()
    reader, writer = await asyncio.wait_for(asyncio.open_connection(*address, **connection), WAIT)
    return RawClient(reader, writer)
