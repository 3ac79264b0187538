"""What an order line asks the gateway before its order, read from the gateway's own record of
the requests: the terminal's host over the wire, the client library's pacing on (45 requests a
second), each line settled first as the terminal runs it. An order is judged over the account
as the gateway reports it, each thing asked once: a line that asked for the whole account twice
cost five requests of the pace and two answers that grow with the account."""

import asyncio
import collections
import sys
import time

import pytest

from support.simgateway import gateway_process, paced_host, requests_noted, spy_options

import velkor.cmds.ralvonet  # noqa: F401  (the command set loaded before a terminal connects, as the terminal loads it)
from velkor import ordergate
from velkor.cli.terminal.running import settle

# Request message ids of the wire protocol.
PLACE_ORDER, CANCEL_ORDER, ALL_OPEN_ORDERS, POSITIONS, CLOCK = 3, 4, 16, 61, 49


async def asked_before(host, record, line: str, sent: int) -> tuple[dict, dict]:
    """Runs `line` as the terminal does (settled first); answers its answer and the count of
    each kind of request this client sent before the line's first request of kind `sent`."""
    before = len(requests_noted(record))
    await settle(host)
    word, _, text = line.partition(" ")
    answer = await host.runop(word, text)
    deadline = time.monotonic() + 5  # a cancel is answered before the lane sends it
    while sent not in (noted := [k for _, c, k in requests_noted(record)[before:] if c == 1]):
        assert time.monotonic() < deadline, f"{line!r} sent no request {sent}: {answer}"
        await asyncio.sleep(0.02)
    return answer, dict(collections.Counter(noted[: noted.index(sent)]))


@pytest.mark.long
async def test_each_order_path_asks_each_thing_once_before_its_order(
    tmp_path, data_dir, monkeypatch
):
    """Long (about 8 s): the gateway in a process of its own, and a pause past the age of the
    last list of working orders before the eviction. The list of the account's open orders
    grows with a session's orders (this client's own among them): an order on a contract the
    account holds none of asks for none, however many work, and one that may reduce a holding
    asks once."""
    monkeypatch.setattr(ordergate, "WORKING_ORDERS_AGE", 0.5)
    record = tmp_path / "requests"
    lines = []
    with gateway_process(sys.executable, record=record) as address:
        async with paced_host(address, data_dir) as host:

            async def line(text, listed, sent=PLACE_ORDER):
                answer, asked = await asked_before(host, record, text, sent)
                lines.append((text, listed, asked))
                return answer

            await line("buy AAPL 1 LMT 100", 0)  # the first: the look-up, the quote, the tick rules
            working = (await line("buy AAPL 2 LMT 100", 0))["orderId"]
            for _ in range(3):
                await line("buy AAPL 1 LMT 100", 0)  # more working each time: still none asked
            await line("buy AAPL 3 AF", 0)  # fills: the account holds 3
            await line(f"modify {working} 4", 1)
            await line(f"modify {working} @ 101", 1)
            await line(f"cancel {working}", 0, CANCEL_ORDER)
            await line("buy AAPL -1 MKT", 1)  # reduces the holding: the list judges it
            # The list of the other clients' orders is old: `evict` asks for it as it lists
            # what closes the holding, and its close is judged over that answer.
            await asyncio.sleep(0.6)
            await line("evict AAPL", 1)
            await line("buy AAPL -1 LMT 300", 0)  # flat again: it opens a short
    for text, listed, asked in lines:
        assert max(asked.values(), default=0) <= 1, (text, asked)
        assert POSITIONS not in asked, (text, asked)  # followed since the connection
        assert asked.get(ALL_OPEN_ORDERS, 0) == listed, (text, asked)


async def test_order_lines_typed_ahead_send_their_own_requests_and_nothing_beside(
    tmp_path, data_dir
):
    # Each line settled as the terminal runs it, the next one as soon as the last is answered:
    # an order's own answer tells the next line that it was answered (a clock request beside
    # each order cost a second request of the pace), the same after a cancel.
    (short,) = spy_options(1)  # the account holds it short
    record = tmp_path / "requests"
    lines = ["buy AAPL 1 LMT 100"] * 20 + [f"buy {short} 1 LMT 0.05"] * 20
    with gateway_process(sys.executable, options=1, record=record) as address:
        async with paced_host(address, data_dir) as host:
            for line in dict.fromkeys(lines):  # the first of each: look-ups, quotes, tick rules
                await asked_before(host, record, line, PLACE_ORDER)
            await settle(host)  # after their quotes' requests: a clock request
            before = len(requests_noted(record))
            for line in [*lines, "cancel AAPL*", "buy AAPL 1 LMT 100"]:
                await settle(host)
                word, _, text = line.partition(" ")
                assert await host.runop(word, text), line
            await settle(host)
            await asyncio.sleep(0.3)  # what was sent last is read by the gateway
    sent = collections.Counter(k for _, c, k in requests_noted(record)[before:] if c == 1)
    # a reducing buy asks for the account's working orders, then orders; the cancel cancels the
    # 21 of AAPL
    assert {k: sent[k] for k in (PLACE_ORDER, ALL_OPEN_ORDERS, CANCEL_ORDER, CLOCK)} == {
        PLACE_ORDER: 41,
        ALL_OPEN_ORDERS: 20,
        CANCEL_ORDER: 21,
        CLOCK: 0,
    }, sent
