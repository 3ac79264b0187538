"""An order line finds the orders it acts on, and the working orders that net what it reduces, by
looking them up where the broker client keeps them: none of them reads the client library's list of
every trade of the session (a list it builds anew at each call, as long as the session's orders),
so that a line costs the same on the session's thousandth order as on its first; nor its list of
every position, so that it costs the same on an account of 3,000 positions as on one of ten."""

import pytest
from ib_async import Stock

from support import bounds
from velkor import ordergate
from velkor.cli.host import outgrown
from velkor.sim.gateway import account as gateway_account

# The client library's calls that build a list of every trade (or order) it keeps.
LISTS = ("trades", "openTrades", "orders", "openOrders")
# Those that build a list of every position it keeps (with their values).
HOLDINGS = ("positions", "portfolio")


def counted_lists(host, monkeypatch, lists=LISTS) -> list[str]:
    """The names of the host's broker client's list-building calls (of `lists`), as each is made
    from now on."""
    client, made = host.ib._session._client, []

    def counting(name, build):
        def counted(*args, **kwargs):
            made.append(name)
            return build(*args, **kwargs)

        return counted

    for name in lists:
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


async def test_no_order_line_reads_every_position_of_the_account(
    sim_host, broker, aapl, monkeypatch
):
    """The gate reads the positions once and keeps that reading while no position changes: the
    orders it sends, and a fill whose position message is still to come, are judged over it and
    the fills heard of since. A position told is read again once, by the next line."""
    monkeypatch.setattr(outgrown, "OUTGROWN_SETTLE", 600.0)
    monkeypatch.setattr(ordergate, "BUY_MAX_QUANTITY", 5)  # a sell of 10 goes out as a reduction
    market = broker.market
    expiry = market.chainOf("SPY")[0][0]
    for strike in sorted(market.strikesOf("SPY", expiry))[:20]:
        for right in "CP":
            broker.setPosition(market.option("SPY", expiry, right, strike), 1, 100.0)
    broker.setPosition(aapl, 20, 200.0)
    (msft,) = await sim_host.qualify(Stock("MSFT", "SMART", "USD"))
    broker.setQuote(msft, bid=400.1, ask=400.2, last=400.15)
    await broker.settle()
    assert "orderId" in await sim_host.runop("buy", "AAPL -1 LMT 300")  # the positions read
    made = counted_lists(sim_host, monkeypatch, HOLDINGS)
    gate = sim_host.ib._gate

    async def lines(*texts, kind="orderId"):
        for text in texts:
            word, _, rest = text.partition(" ")
            answer = await sim_host.runop(word, rest)
            assert kind in answer, (text, answer)
            assert made == [], (text, made)

    await lines("buy MSFT 1 LMT 100", "buy AAPL -1 LMT 300", "buy AAPL 1 LMT 100")
    # 10 of the 20 sold, their position message held back: judged over the fill meanwhile
    monkeypatch.setattr(gateway_account, "POSITION_DELAY", 4.0)
    await lines("buy AAPL -10 LMT 236.2")
    await broker.settle()
    await lines("buy MSFT 1 LMT 100", "buy MSFT 2 LMT 100")
    # 10 left, 2 of them being sold
    assert (sim_host.ib.onlyReduces(aapl, "SELL", 8), sim_host.ib.onlyReduces(aapl, "SELL", 9)) == (
        True,
        False,
    )
    assert made == [] and gate._fillLedger.unreported() == {aapl.conId: -10.0}  # in the gap
    await bounds.within(
        bounds.until(lambda: not gate._fillLedger.unreported()), "the position message"
    )
    for text in ("buy AAPL -8 LMT 300", "buy MSFT 1 LMT 100", "buy AAPL 1 LMT 100"):
        word, _, rest = text.partition(" ")
        assert "orderId" in await sim_host.runop(word, rest), text
    assert made == ["positions"]
