"""An order line finds the orders it acts on, and the working orders that net what it reduces, by
looking them up where the broker client keeps them: none of them reads the client library's list of
every trade of the session (a list it builds anew at each call, as long as the session's orders),
so that a line costs the same on the session's thousandth order as on its first."""

import pytest

from velkor.cli.host import outgrown

# The client library's calls that build a list of every trade (or order) it keeps.
LISTS = ("trades", "openTrades", "orders", "openOrders")


def counted_lists(host, monkeypatch) -> list[str]:
    """The names of the host's broker client's list-building calls, as each is made from now on."""
    client, made = host.ib._session._client, []

    def counting(name, build):
        def counted(*args, **kwargs):
            made.append(name)
            return build(*args, **kwargs)

        return counted

    for name in LISTS:
        monkeypatch.setattr(client, name, counting(name, getattr(client, name)))
    return made


async def test_no_order_line_reads_every_trade_of_the_session(sim_host, broker, aapl, monkeypatch):
    # The judgement of working orders that went out only because they reduced is not a line's:
    # it follows the account's changes on a timer of its own.
    monkeypatch.setattr(outgrown, "OUTGROWN_SETTLE", 600.0)
    broker.setPosition(aapl, 300, 200.0)
    await broker.settle()
    working = [(await sim_host.runop("buy", "AAPL 1 LMT 100"))["orderId"] for _ in range(30)]
    ended = working.pop()
    assert (await sim_host.runop("cancel", str(ended)))["orders"] == 1
    await broker.settle()
    made = counted_lists(sim_host, monkeypatch)
    lines = [  # (line, what its answer holds)
        ("buy AAPL 1 LMT 100", "orderId"),  # holds none of it: no list of working orders
        ("buy AAPL -1 LMT 300", "orderId"),  # reduces: netted against the working orders
        ("buy AAPL -2 LMT 300", "orderId"),
        (f"modify {working[0]} @ 101", "new_order_id"),
        (f"cancel {working[1]}", "orders"),
        (f"cancel {ended}", "error"),  # an order that has ended is said so
    ]
    for line, kind in lines:
        word, _, text = line.partition(" ")
        answer = await sim_host.runop(word, text)
        assert kind in answer, (line, answer)
        assert made == [], (line, made)
    assert "has already been cancelled" in answer["error"]
