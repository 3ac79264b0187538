"""The order-entry command `buy`: quantities and dollar amounts, price algorithms, tick rounding,
spreads, the bounded wait for a two-sided quote, and clear refusals that send nothing."""

import math
import re

import pytest
from ib_async import Bag, ContFuture, Index, Stock

from velkor import ordergate
from velkor.cli.symbols import lookupKey
from velkor.cmds.orders import buy as buy_module


@pytest.fixture
async def aapl(sim_host, broker):
    (c,) = await sim_host.qualify(Stock("AAPL", "SMART", "USD"))
    broker.setQuote(c, bid=100.0, ask=100.2, last=100.1)
    return c


def sent_orders(broker):
    return [
        (t.order.action, t.order.totalQuantity, t.order.orderType, t.order.lmtPrice)
        for t in broker.trades()
    ]


@pytest.mark.parametrize(
    "words, action, qty, kind, limit",
    [
        ("AAPL 10 LMT 99.996", "BUY", 10, "LMT", 99.99),  # a typed price: down to buy
        ("AAPL 10 LIM", "BUY", 10, "LMT", 100.1),  # no price: the midpoint
        ("AAPL 10 @ 99.5", "BUY", 10, "LMT", 99.5),  # a price alone is a limit
        ("aapl -10 AF", "SELL", 10, "LMT", 100.0),  # far side: the bid to sell
        ("AAPL $1000 AF", "BUY", 9, "LMT", 100.2),  # whole shares the amount covers at the ask
        ("AAPL -$1000 MKT", "SELL", 10, "MKT", None),  # sized at the bid
        ("AAPL 5 MIDPRICE", "BUY", 5, "MIDPRICE", None),
        ("AAPL 5 MIDPRICE 100.15", "BUY", 5, "MIDPRICE", 100.15),
        ("AAPL 5 PRTMKT", "BUY", 5, "MKT PRT", None),
        ("AAPL -100.0 AF", "SELL", 100, "LMT", 100.0),  # the quantity text other commands send
    ],
)
async def test_orders_sent(sim_host, broker, aapl, words, action, qty, kind, limit):
    got = await sim_host.runop("buy", words)
    assert (got["action"], got["quantity"], got["orderType"], got["limit"], got["symbol"]) == (
        action,
        qty,
        kind,
        limit,
        "AAPL",
    )
    ((a, q, k, p),) = sent_orders(broker)
    assert (a, q, k) == (action, qty, kind)
    assert (p == limit) if limit is not None else (p != p or p > 1e300)  # unset limit
    assert got["orderId"] == broker.trades()[0].order.orderId


async def test_marketable_order_fills_and_moves_the_position(sim_host, broker, aapl):
    before = sim_host.accountStatus.get("AvailableFunds")
    await sim_host.runop("buy", "AAPL 10 AF")
    await broker.settle()
    (trade,) = broker.trades()
    assert trade.orderStatus.status == "Filled"
    assert {p.contract.conId: p.position for p in broker.positions()}[aapl.conId] == 10
    assert sim_host.accountStatus.get("AvailableFunds") != before


@pytest.mark.parametrize(
    "words, message",
    [
        ("", "Usage: buy"),
        ("AAPL", "Usage: buy"),
        ("AAPL x", "Not a quantity or dollar amount: x"),
        ("AAPL 0 MKT", "Not a quantity"),
        ("AAPL 1.5 MKT", "Quantity must be a whole number: 1.5"),
        ("AAPL $-5 MKT", "Not a quantity"),
        ("AAPL 10 FOO", "Unknown price algorithm 'FOO'"),
        ("AAPL 10 MKT 100", "A MKT order takes no price"),
        ("AAPL 10 LMT 1 2", "Unexpected word '2'"),
        ("AAPL 10 LMT -3", "Not a valid price"),
        ("AAPL $50 AF", "does not cover one"),
        ("ZZZZZZZZZZZ 1 MKT", "Unknown symbol: ZZZZZZZZZZZ"),
        ('"AAPL" 1 MKT', None),  # one quoted word is still a symbol
    ],
)
async def test_refusals_send_nothing(sim_host, broker, aapl, words, message):
    got = await sim_host.runop("buy", words)
    if message is None:
        assert got["action"] == "BUY"
        return
    assert message in got["error"]
    assert broker.trades() == []


@pytest.mark.parametrize(
    "words, refused",
    [
        ("AAPL 1,5 MKT", "Not a quantity or dollar amount: 1,5"),  # never 15 shares
        ("AAPL 2 LMT 236,2", "Not a price: 236,2"),  # never a limit of 2,362.00
        ("AAPL 1,,0 MKT", "Not a quantity or dollar amount: 1,,0"),
        ("AAPL $1,0000 AF", "Not a quantity or dollar amount: $1,0000"),
        ("AAPL 1_0 MKT", "Not a quantity or dollar amount: 1_0"),
        ("AAPL 1e3 MKT", "Not a quantity or dollar amount: 1e3"),
        ("AAPL nan MKT", "Not a quantity or dollar amount: nan"),
        ("AAPL -inf MKT", "Not a quantity or dollar amount: -inf"),
        ("AAPL 2 LMT 1.2.3", "Not a price: 1.2.3"),
        ("AAPL 2 LMT @1,5", "Not a price: @1,5"),
        ('"AAPL -x*AAPL" 1 LMT 1', "Not a leg ratio in: -x*AAPL"),
    ],
)
async def test_a_number_is_what_is_typed_or_nothing_is_sent(sim_host, broker, aapl, words, refused):
    got = await sim_host.runop("buy", words)
    assert got["error"].startswith(refused) and "; no order sent. Usage: buy " in got["error"]
    assert broker.trades() == []


@pytest.mark.parametrize(
    "words, quantity, limit",
    [
        ("AAPL $10,000 AF", 99, 100.2),  # whole shares of $10,000 at the ask
        ("AAPL $10_000 AF", 99, 100.2),
        ("AAPL -10 LMT 100_000.5", 10, None),  # grouped thousands in a price; refused by value
        ("AAPL 10 LMT $99.5", 10, 99.5),
        ("AAPL -10 LMT .5", 10, 0.5),
    ],
)
async def test_grouped_and_signed_numbers(sim_host, broker, aapl, words, quantity, limit):
    got = await sim_host.runop("buy", words)
    if limit is None:
        assert "BUY_MAX_VALUE" in got["error"] and broker.trades() == []
        return
    assert (got["quantity"], got["limit"]) == (quantity, limit)


@pytest.mark.parametrize(
    "words, sent",
    [
        ("AAPL 10 LMT 0.00004", None),  # 0.0000 at the sub-dollar tick, rounded down to buy
        ("AAPL 10 LMT 0.00005", None),
        ("AAPL -10 LMT 0.00004", 0.0001),  # a sell rounds up: never to nothing
        ("AAPL -10 LMT -0.001", None),
    ],
)
async def test_a_price_is_judged_on_the_tick(sim_host, broker, aapl, words, sent):
    got = await sim_host.runop("buy", words)
    if sent is None:
        assert got["error"].startswith("[AAPL] Not a valid price: ") and broker.trades() == []
        assert got["error"].endswith("; no order sent")
    else:
        assert got["limit"] == sent and sent_orders(broker) == [("SELL", 10, "LMT", sent)]


async def test_size_limits_hold_back_orders_that_open_or_add(sim_host, broker, aapl, monkeypatch):
    monkeypatch.setattr(ordergate, "BUY_MAX_QUANTITY", 50)
    monkeypatch.setattr(ordergate, "BUY_MAX_VALUE", 2_000)
    got = await sim_host.runop("buy", "AAPL 51 LMT 1")
    assert got == {
        "error": "[AAPL] 51 exceeds the largest quantity of 50 (setting BUY_MAX_QUANTITY); "
        "no order sent"
    }
    got = await sim_host.runop("buy", "AAPL -30 MKT")  # valued at the bid
    assert got == {
        "error": "[AAPL] An order worth 3,000.00 exceeds the largest order value of 2,000.00 "
        "(setting BUY_MAX_VALUE); no order sent"
    }
    assert broker.trades() == []
    assert (await sim_host.runop("buy", "AAPL 50 LMT 1"))["quantity"] == 50  # at the limits
    monkeypatch.setattr(ordergate, "BUY_MAX_QUANTITY", 10)  # read at each order
    assert "BUY_MAX_QUANTITY" in (await sim_host.runop("buy", "AAPL 50 LMT 1"))["error"]


async def test_closing_orders_are_never_held_back(sim_host, broker, aapl, monkeypatch):
    monkeypatch.setattr(ordergate, "BUY_MAX_QUANTITY", 10)
    broker.setPosition(aapl, 100, 90.0)
    closing = await sim_host.runop("buy", "AAPL -100 MKT")
    assert (closing["action"], closing["quantity"], closing["status"]) == ("SELL", 100, "Filled")
    broker.setPosition(aapl, 100, 90.0)
    flips = await sim_host.runop("buy", "AAPL -101 MKT")  # opens a short: limited
    assert "BUY_MAX_QUANTITY" in flips["error"] and len(broker.trades()) == 1


async def test_the_largest_orders_by_default(sim_host, broker, aapl):
    got = await sim_host.runop("buy", "AAPL 99999999999999999999999 LMT 1")
    assert "exceeds the largest quantity of 10,000 (setting BUY_MAX_QUANTITY)" in got["error"]
    (spy,) = await sim_host.qualify(Stock("SPY", "SMART", "USD"))
    broker.setQuote(spy, bid=585.0, ask=585.1, last=585.0)
    got = await sim_host.runop("buy", "SPY $10000000 AF")
    assert got == {
        "error": "[SPY] 17,091 exceeds the largest quantity of 10,000 (setting BUY_MAX_QUANTITY); "
        "no order sent"
    }
    got = await sim_host.runop("buy", "SPY 2000 AF")
    assert (
        "An order worth 1,170,200.00 exceeds the largest order value of 1,000,000.00"
        in (got["error"])
    )
    assert broker.trades() == []


async def test_an_order_the_broker_refuses_is_answered_as_refused(sim_host, broker, aapl):
    got = await sim_host.runop("buy", "AAPL 5000 AF")  # 5,000 x 100.1 x 50% initial margin
    (trade,) = broker.trades()
    assert trade.orderStatus.status == "Cancelled"
    order = trade.order.orderId
    assert got == {
        "error": f"[AAPL] The broker refused order {order} (BUY 5,000 LMT @ 100.2): error 201: "
        "Order rejected - reason: the order needs 250,250.00 USD of initial margin and the account "
        "has 100,000.00 USD of available funds",
        "orderId": order,
    }


@pytest.mark.parametrize(
    "words, bid, ask, said",
    [
        ("AAPL 10 LMT", math.nan, 100.2, "No two-sided quote (no bid, ask 100.2)"),  # a midpoint
        ("AAPL 10 AF", 99.8, math.nan, "No ask to buy at (bid 99.8, no ask)"),
        ("AAPL 10 MKT", 99.8, math.nan, "No ask to buy at (bid 99.8, no ask)"),
        # an option nobody bids for: a bid of 0 is none, and a sell (to open) has nothing to meet
        ("AAPL -10 MKT", 0.0, 100.2, "No bid to sell at (no bid, ask 100.2)"),
        ("AAPL -$1000 AF", math.nan, 100.2, "No bid to sell at (no bid, ask 100.2)"),
    ],
)
async def test_no_quote_on_the_side_an_order_needs_no_order(
    sim_host, broker, aapl, followed, monkeypatch, words, bid, ask, said
):
    broker.setQuote(aapl, bid=bid, ask=ask)
    # the side that comes is in before the short wait, which then times only the one that never does
    await followed(aapl, *(side for side, v in (("bid", bid), ("ask", ask)) if v == v))
    monkeypatch.setattr(buy_module, "BUY_QUOTE_WAIT", 0.1)
    got = await sim_host.runop("buy", words)
    assert got == {"error": f"[AAPL] {said}; no order sent"}
    assert broker.trades() == []
    # a typed limit needs no quote
    assert (await sim_host.runop("buy", "AAPL 10 LMT 99"))["limit"] == 99.0


@pytest.mark.parametrize(
    "words, bid, ask, sent",
    [
        # what a buy pays is the ask, what a sell receives the bid: the other side is not needed
        ("AAPL 10 MKT", math.nan, 100.2, ("BUY", 10, "MKT", None)),
        ("AAPL 10 AF", 0.0, 100.2, ("BUY", 10, "LMT", 100.2)),
        ("AAPL $1000 MKT", math.nan, 100.2, ("BUY", 9, "MKT", None)),  # sized at the ask
        ("AAPL -10 AF", 99.8, math.nan, ("SELL", 10, "LMT", 99.8)),
    ],
)
async def test_an_order_needs_only_the_side_it_trades_at(
    sim_host, broker, aapl, words, bid, ask, sent
):
    broker.setQuote(aapl, bid=bid, ask=ask)  # the wait ends as the side traded at arrives
    got = await sim_host.runop("buy", words)
    assert "error" not in got, got
    ((action, quantity, kind, limit),) = sent_orders(broker)
    assert (action, quantity, kind) == sent[:3]
    assert limit == sent[3] if sent[3] is not None else limit != limit or limit > 1e300


async def test_a_market_buy_of_an_option_without_a_bid_is_valued_at_its_ask(
    sim_host, broker, monkeypatch
):
    """The gate's limits judge what the buy pays: 600 at an ask of 0.01, 100 a contract."""
    expiries, strikes, _ = broker.market.chains["SPY"]
    option = broker.market.option("SPY", expiries[3], "C", strikes[-1])
    broker.setQuote(option, bid=0.0, ask=0.01)
    monkeypatch.setattr(ordergate, "BUY_MAX_VALUE", 500.0)
    got = await sim_host.runop("buy", f"{lookupKey(option)} 600 MKT")
    assert "An order worth 600.00 exceeds the largest order value of 500.00" in got["error"]
    assert broker.trades() == []
    got = await sim_host.runop("buy", f"{lookupKey(option)} 400 MKT")
    assert "error" not in got, got
    assert sent_orders(broker)[0][:3] == ("BUY", 400, "MKT")


async def test_future_rounds_to_its_tick(sim_host, broker):
    es = broker.market.futuresOf("ES")[0].contract
    (es,) = await sim_host.qualify(es)
    got = await sim_host.runop("buy", f"{lookupKey(es)} -1 LMT 6010.13")
    assert got["limit"] == 6010.25 and sent_orders(broker)[0][:2] == ("SELL", 1)


async def test_spread(sim_host, broker):
    expiries, strikes, _ = broker.market.chains["SPY"]
    low = broker.market.option("SPY", expiries[3], "C", strikes[40])
    high = broker.market.option("SPY", expiries[3], "C", strikes[42])
    broker.setQuote(low, bid=2.9, ask=3.1)
    broker.setQuote(high, bid=0.9, ask=1.1)
    got = await sim_host.runop("buy", f'"{lookupKey(low)} -{lookupKey(high)}" 2 LIM')
    assert got["limit"] == 2.0 and got["quantity"] == 2  # between 1.8 and 2.2
    (trade,) = broker.trades()
    assert isinstance(trade.contract, Bag)
    assert [(l.conId, l.action, l.ratio) for l in trade.contract.comboLegs] == [
        (low.conId, "BUY", 1),
        (high.conId, "SELL", 1),
    ]
    got = await sim_host.runop("buy", f'"{lookupKey(low)} -2*{lookupKey(high)} +1*AAPL" 1 LMT 1')
    assert "share one underlying" in got["error"]
    assert (
        "at least two legs"
        in (await sim_host.runop("buy", f'"{lookupKey(low)} " 1 LMT 1'))["error"]
    )


def test_buy_from_the_terminal(run_terminal):
    done = run_terminal(
        "buy AAPL 10 AF",
        "buy AAPL 10 FOO",
        "buy AAPL 1,5 MKT",
        "buy AAPL 2 LMT 236,2",
        "buy AAPL 10 LMT 0.00004",
        "buy SPY $10000000 AF",
        "buy SPY 1000 AF",
    )
    out = done.stdout + done.stderr
    # Order ids are the broker client's: counted among all its requests.
    assert re.search(r"Sent order \d+: BUY 10 LMT @", out), out
    assert "Unknown price algorithm 'FOO'" in out
    assert "Not a quantity or dollar amount: 1,5; no order sent" in out
    assert "Not a price: 236,2; no order sent" in out
    assert "[AAPL] Not a valid price: 4e-05 is 0.0 at this contract's tick; no order sent" in out
    assert "(setting BUY_MAX_QUANTITY); no order sent" in out
    assert re.search(r"The broker refused order \d+ \(BUY 1,000 LMT @ ", out), out
    assert "error 201: " in out
    assert "Trade(" not in out  # the client library's dump of the order it ended, once beside it


async def test_every_stock_ticks_by_its_own_price_band(sim_host, broker, aapl):
    # Records are filed by trading class: a stock traded first must not set another's ticks.
    assert (await sim_host.runop("buy", "AAPL 1 AF"))["limit"] == 100.2
    (sndl,) = await sim_host.qualify(Stock("SNDL", "SMART", "USD"))
    assert sndl.tradingClass == aapl.tradingClass == "NMS"
    broker.setQuote(sndl, bid=0.8380, ask=0.8386, last=0.8383)
    assert (await sim_host.runop("buy", "SNDL 1000 LMT 0.8351"))["limit"] == 0.8351
    assert (await sim_host.runop("buy", "SNDL -2000 AF"))["limit"] == 0.838
    assert [(a, q, p) for a, q, _, p in sent_orders(broker)] == [
        ("BUY", 1, 100.2),
        ("BUY", 1000, 0.8351),
        ("SELL", 2000, 0.838),
    ]


@pytest.mark.parametrize(
    "words, limit",
    [
        ("AAPL 10 LMT 200.0050001", 200.0),  # a buy limit never goes above the typed price
        ("AAPL -10 LMT 300.004", 300.01),  # a sell limit never below it
        ("AAPL 10 LMT 99.996", 99.99),
        ("AAPL 10 MIDPRICE 100.159", 100.15),  # a typed cap too
        ("AAPL 10 LMT", 100.0),  # the midpoint 100.005: down to buy
        ("AAPL -10 LMT", 100.01),  # and up to sell
        ("AAPL 10 AF", 100.01),  # the far side stays the far side
        ("AAPL -10 AF", 100.0),
    ],
)
async def test_a_limit_rounds_to_the_traders_side(sim_host, broker, aapl, words, limit):
    broker.setQuote(aapl, bid=100.0, ask=100.01, last=100.0)
    got = await sim_host.runop("buy", words)
    assert got["limit"] == limit and sent_orders(broker)[0][3] == limit


async def test_other_ticks_round_to_the_traders_side(sim_host, broker):
    # a naked index call holds about 88,000 of margin, on top of the future's 24,750
    broker.setAccountValue("AvailableFunds", 1_000_000)
    es = broker.market.futuresOf("ES")[0].contract
    (es,) = await sim_host.qualify(es)
    assert (await sim_host.runop("buy", f"{lookupKey(es)} 1 LMT 5900.13"))["limit"] == 5900.0
    expiries, strikes, _ = broker.market.chains["SPX"]
    call = broker.market.option("SPX", expiries[3], "C", strikes[len(strikes) // 2])
    broker.setQuote(call, bid=2.4, ask=2.6)
    assert (await sim_host.runop("buy", f"{lookupKey(call)} 1 LMT 2.53"))["limit"] == 2.5
    assert (await sim_host.runop("buy", f"{lookupKey(call)} -1 LMT 2.53"))["limit"] == 2.55
    assert [p for *_, p in sent_orders(broker)] == [5900.0, 2.5, 2.55]


@pytest.mark.parametrize("quantity, limit", [(1, -2.51), (-1, -2.5)])
async def test_a_credit_rounds_the_same_ways(sim_host, broker, quantity, limit):
    # Buying a spread at -2.503 asks for a credit: rounded down, it asks for more.
    expiries, strikes, _ = broker.market.chains["SPY"]
    low = broker.market.option("SPY", expiries[3], "C", strikes[40])
    high = broker.market.option("SPY", expiries[3], "C", strikes[42])
    broker.setQuote(low, bid=0.9, ask=1.1)
    broker.setQuote(high, bid=3.4, ask=3.6)
    got = await sim_host.runop(
        "buy", f'"{lookupKey(low)} -{lookupKey(high)}" {quantity} LMT -2.503'
    )
    assert got["limit"] == limit and sent_orders(broker)[0][3] == limit


async def test_a_spread_midpoint_is_not_moved_by_binary_noise(sim_host, broker):
    expiries, strikes, _ = broker.market.chains["SPY"]
    low = broker.market.option("SPY", expiries[3], "C", strikes[40])
    high = broker.market.option("SPY", expiries[3], "C", strikes[42])
    broker.setQuote(low, bid=2.9, ask=3.1)
    broker.setQuote(high, bid=1.1, ask=1.3)  # 2.9 - 1.3 and 3.1 - 1.1: a midpoint of 1.8
    got = await sim_host.runop("buy", f'"{lookupKey(low)} -{lookupKey(high)}" 1 LMT')
    assert got["limit"] == 1.8


@pytest.mark.parametrize("words", ["SPX 1 LMT 6100", "SPX 1 MKT", "SPX -$10000 AF", "VIX 1 LMT 15"])
async def test_an_index_is_refused_before_sending(sim_host, broker, words):
    got = await sim_host.runop("buy", words)
    symbol = words.split()[0]
    assert got == {
        "error": f"[{symbol}] {symbol} is an index (IND): the broker takes no orders on one; "
        "no order sent"
    }
    assert broker.trades() == []


async def test_a_spread_with_an_index_leg_is_refused(sim_host, broker):
    expiries, strikes, _ = broker.market.chains["SPX"]
    call = broker.market.option("SPX", expiries[3], "C", strikes[len(strikes) // 2])
    got = await sim_host.runop("buy", f'"{lookupKey(call)} -SPX" 1 LMT 1')
    assert "SPX is an index (IND): the broker takes no orders on one" in got["error"]
    assert broker.trades() == []


@pytest.mark.parametrize(
    "contract, refusal",
    [
        (Stock("AAPL", "SMART", "USD"), None),
        (Bag(symbol="SPY"), None),  # its legs are judged one by one
        (Index("SPX", "CBOE", "USD"), "SPX is an index (IND): the broker takes no orders on one"),
        (ContFuture("ES", "CME"), "/ES is of type CONTFUT, which the broker takes no orders on"),
    ],
)
def test_what_the_broker_takes_no_orders_on(contract, refusal):
    assert ordergate.untradable_refusal(contract) == refusal


async def test_a_row_keeps_its_number_and_a_spreads_own_row_trades(sim_host, broker):
    # A straddle's row, then an order on a spread that the limits refuse: the spread's legs take
    # the next rows, the straddle keeps its number, and `buy :N` on it buys the straddle (both its
    # legs, valued at its own row's quote), never the leg now below it.
    await sim_host.runop("straddle", "SPY 0")
    rows = [key for key, _ in sim_host.quotesPositional]
    ((row, straddle),) = [(n, k) for n, k in enumerate(rows) if k.startswith("BAG")]
    expiries, strikes, _ = broker.market.chains["SPY"]
    call = broker.market.option("SPY", expiries[3], "C", strikes[40])
    put = broker.market.option("SPY", expiries[3], "P", strikes[40])
    refused = await sim_host.runop("buy", f'"{lookupKey(call)} {lookupKey(put)}" 20000 LMT 1')
    assert "exceeds the largest quantity" in refused["error"] and broker.trades() == []
    now = [key for key, _ in sim_host.quotesPositional]
    assert now[: len(rows)] == rows and now[len(rows) :] == [lookupKey(call), lookupKey(put)]
    entry = sim_host.quoteState[straddle]
    legs = [(leg.conId, leg.action, leg.ratio) for leg in entry.contract.comboLegs]
    for words in ("1 LMT 1.7", "1 AF"):
        got = await sim_host.runop("buy", f":{row} {words}")
        assert got["quantity"] == 1 and got["symbol"] == straddle, got
        trade = broker.trades()[-1]
        assert [(leg.conId, leg.action, leg.ratio) for leg in trade.contract.comboLegs] == legs
    # a spread added by its legs trades from its own row as well
    spread = f"bto 1 {lookupKey(call)} sto 1 {lookupKey(put)}"
    await sim_host.runop("add", f'"{spread}"')
    last = len(sim_host.quotesPositional) - 1
    got = await sim_host.runop("buy", f":{last} 1 LMT 1")
    assert got["quantity"] == 1, got
    assert [(leg.conId, leg.action) for leg in broker.trades()[-1].contract.comboLegs] == [
        (call.conId, "BUY"),
        (put.conId, "SELL"),
    ]


@pytest.fixture
async def far_put_vertical(sim_host, broker):
    """A put vertical far out of the money, in the table as its own row: both legs bid 0 (a
    price: no one bids more) and ask 0.02 (bought) and 0.01 (sold)."""
    expiries, strikes, _ = broker.market.chains["SPY"]
    bought = broker.market.option("SPY", expiries[3], "P", strikes[5])
    sold = broker.market.option("SPY", expiries[3], "P", strikes[2])
    broker.setQuote(bought, bid=0.0, ask=0.02)
    broker.setQuote(sold, bid=0.0, ask=0.01)
    await sim_host.runop("add", f'"bto 1 {lookupKey(bought)} sto 1 {lookupKey(sold)}"')
    return bought, sold


@pytest.mark.parametrize("typed", [":0 1 AF", "LEGS 1 AF", ":0 1 LMT 0.02", "LEGS 1 LMT 0.02"])
async def test_a_spread_whose_legs_bid_nothing_is_valued_at_their_quotes_and_sent(
    sim_host, broker, far_put_vertical, typed
):
    bought, sold = far_put_vertical
    legs = f'"{lookupKey(bought)} -{lookupKey(sold)}"'
    got = await sim_host.runop("buy", typed.replace("LEGS", legs))
    assert got["quantity"] == 1, got
    (trade,) = broker.trades()
    assert [(leg.conId, leg.action) for leg in trade.contract.comboLegs] == [
        (bought.conId, "BUY"),
        (sold.conId, "SELL"),
    ]
    assert (trade.order.action, trade.order.lmtPrice) == ("BUY", 0.02)  # AF: the legs' net ask


async def test_a_spread_with_a_leg_that_has_no_quote_is_refused_naming_it(
    sim_host, broker, followed, monkeypatch
):
    expiries, strikes, _ = broker.market.chains["SPY"]
    bought = broker.market.option("SPY", expiries[3], "P", strikes[5])
    sold = broker.market.option("SPY", expiries[3], "P", strikes[2])
    broker.setQuote(bought, bid=0.0, ask=0.02)
    broker.setQuote(sold, bid=math.nan, ask=math.nan)
    await followed(bought, "bid", "ask")  # the short wait times only the leg that never quotes
    monkeypatch.setattr(ordergate, "PRICING_QUOTE_WAIT", 0.2)
    got = await sim_host.runop("buy", f'"{lookupKey(bought)} -{lookupKey(sold)}" 1 LMT 0.02')
    assert got["error"].endswith(
        f"No quote to value the order: no bid and no ask for: {lookupKey(sold)}; no order sent"
    ), got
    assert broker.trades() == []


async def test_a_spreads_own_row_is_valued_by_its_legs_as_written_out(sim_host, broker):
    # A vertical's own row quotes its net price (about 3); its legs, each at the side it trades
    # at, are worth some fifty. An order from the row is valued as its legs written out are,
    # whether or not the legs stand in the table: never at the net price alone.
    call, higher = "SPY260320C00585000", "SPY260320C00590000"
    await sim_host.runop("add", f'"bto 1 {call} sto 1 {higher}"')
    assert [key for key, _ in sim_host.quotesPositional] == [
        key for key, _ in sim_host.quotesPositional if key.startswith("BAG")
    ]
    refusals = [(await sim_host.runop("buy", ":0 1000 LMT 3"))["error"]]
    refusals.append((await sim_host.runop("buy", f'"{call} -{higher}" 1000 LMT 3'))["error"])
    assert len(sim_host.quotesPositional) == 3  # the order written out put its legs in the table
    refusals.append((await sim_host.runop("buy", ":0 1000 LMT 3"))["error"])
    assert [re.sub(r"^\[[^]]*\] ", "", r) for r in refusals] == [
        "An order worth 5,047,000.00 exceeds the largest order value of 1,000,000.00 (setting "
        "BUY_MAX_VALUE); no order sent"
    ] * 3
    assert broker.trades() == []
