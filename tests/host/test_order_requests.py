"""What an order line asks the gateway before its order, read from the gateway's own record of
the requests: the terminal's host over the wire, the client library's pacing on (45 requests a
second), each line settled first as the terminal runs it. An order is judged over the account
as the gateway reports it, each thing asked once: a line that asked for the whole account twice
cost five requests of the pace and two answers that grow with the account."""

import asyncio
import collections
import sys

import pytest

from support.simgateway import gateway_process, paced_host, requests_noted

import velkor.cmds.ralvonet  # noqa: F401  (the command set loaded before a terminal connects, as the terminal loads it)
from velkor import ordergate
from velkor.cli.terminal.running import settle

# Request message ids of the wire protocol.
PLACE_ORDER, CANCEL_ORDER, ALL_OPEN_ORDERS, POSITIONS = 3, 4, 16, 61


async def asked_before(host, record, line: str, sent: int) -> tuple[dict, dict]:
    """Runs `line` as the terminal does (settled first); answers its answer and the count of
    each kind of request this client sent before the line's first request of kind `sent`."""
    before = len(requests_noted(record))
    await settle(host)
    word, _, text = line.partition(" ")
    answer = await host.runop(word, text)
    noted = [kind for _, client, kind in requests_noted(record)[before:] if client == 1]
    assert sent in noted, f"{line!r} sent no request {sent}: {answer}"
    return answer, dict(collections.Counter(noted[: noted.index(sent)]))


@pytest.mark.long
async def test_each_order_path_asks_each_thing_once_before_its_order(
    tmp_path, data_dir, monkeypatch
):
    """Long (about 8 s): the gateway in a process of its own, and a pause past the age of the
    last list of working orders before the eviction."""
    monkeypatch.setattr(ordergate, "WORKING_ORDERS_AGE", 0.5)
    record = tmp_path / "requests"
    with gateway_process(sys.executable, record=record) as address:
        async with paced_host(address, data_dir) as host:
            counts = {}

            async def line(text, sent=PLACE_ORDER):
                answer, counts[text] = await asked_before(host, record, text, sent)
                return answer

            await line("buy AAPL 1 LMT 100")  # the first: the look-up, the quote, the tick rules
            working = (await line("buy AAPL 2 LMT 100"))["orderId"]
            await line("buy AAPL 3 AF")  # fills: the account holds 3
            await line(f"modify {working} 4")
            await line(f"modify {working} @ 101")
            await line(f"cancel {working}", CANCEL_ORDER)
            # The list of the other clients' orders is old: `evict` asks for it as it lists
            # what closes the holding, and its close is judged over that answer.
            await asyncio.sleep(0.6)
            await line("evict AAPL")
            await line("buy AAPL -1 MKT")
    for text, asked in counts.items():
        assert max(asked.values()) == 1, (text, asked)
        assert POSITIONS not in asked, (text, asked)  # followed since the connection
        if not text.startswith("cancel"):
            assert asked[ALL_OPEN_ORDERS] == 1, (text, asked)
