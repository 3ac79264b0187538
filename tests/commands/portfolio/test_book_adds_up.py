"""A book traded through `buy` on the simulated broker and read back by `positions`, every money
figure computed by hand: a long and a short stock, a long call, a short put and a call spread,
each opened today at the touch with its commission, then valued at new quotes."""

import pytest
from ib_async import Stock

from velkor.cli.symbols import lookupKey


@pytest.fixture
async def traded(sim_host, broker):
    m = broker.market
    (aapl,) = await sim_host.qualify(Stock("AAPL", "SMART", "USD"))
    (msft,) = await sim_host.qualify(Stock("MSFT", "SMART", "USD"))
    spy_expiries, spy_strikes, _ = m.chains["SPY"]
    call = m.option("SPY", spy_expiries[3], "C", spy_strikes[40])
    put = m.option("SPY", spy_expiries[3], "P", spy_strikes[30])
    qqq_expiries, qqq_strikes, _ = m.chains["QQQ"]
    wing = m.option("QQQ", qqq_expiries[4], "C", qqq_strikes[40])
    body = m.option("QQQ", qqq_expiries[4], "C", qqq_strikes[45])

    opened = [
        (aapl, dict(bid=200.0, ask=200.2, last=200.1, close=198.0), "AAPL 100 AF"),
        (msft, dict(bid=400.0, ask=400.4, last=400.2, close=405.0), "MSFT -50 AF"),
        (call, dict(bid=2.9, ask=3.1, last=3.0, close=2.5), f"{lookupKey(call)} 2 AF"),
        (put, dict(bid=1.0, ask=1.2, last=1.1, close=1.3), f"{lookupKey(put)} -3 AF"),
    ]
    for contract, quote, _ in opened:
        broker.setQuote(contract, **quote)
    broker.setQuote(wing, bid=5.0, ask=5.2, last=5.1, close=4.0)
    broker.setQuote(body, bid=2.0, ask=2.2, last=2.1, close=1.5)
    for _, _, words in opened:
        assert (await sim_host.runop("buy", words))["status"] == "Filled", words
    spread = await sim_host.runop("buy", f'"{lookupKey(wing)} -{lookupKey(body)}" 1 LMT 3.20')
    assert spread["status"] == "Filled"

    # the market moves
    broker.setQuote(aapl, bid=210.0, ask=210.2, last=210.1)
    broker.setQuote(msft, bid=390.0, ask=390.4, last=390.2)
    broker.setQuote(call, bid=3.4, ask=3.6, last=3.5)
    broker.setQuote(put, bid=0.7, ask=0.9, last=0.8)
    broker.setQuote(wing, bid=6.0, ask=6.2, last=6.1)
    broker.setQuote(body, bid=2.5, ask=2.7, last=2.6)
    return {"AAPL": aapl, "MSFT": msft, "call": call, "put": put, "wing": wing, "body": body}


# Per position: the fill and its commission, the average cost they make (per share, or per
# contract with the multiplier of 100), and the figures at the new quotes. Each position was
# opened today, so its day's P&L is its unrealized P&L, counted from the fill (not from the
# previous close) and net of the commission.
#
#   AAPL  +100 @ 200.20 + 1.00   avg 200.21   mark 210.10  100 x (210.10 - 200.21) =   989.00
#   MSFT   -50 @ 400.00 - 1.00   avg 399.98   mark 390.20  -50 x (390.20 - 399.98) =   489.00
#   call    +2 @ 3.10 + 1.30     avg 310.65   mark 3.50      2 x (350.00 - 310.65) =    78.70
#   put     -3 @ 1.00 - 1.95     avg  99.35   mark 0.80     -3 x ( 80.00 -  99.35) =    58.05
#   wing    +1 @ 5.20 + 0.65     avg 520.65   mark 6.10      1 x (610.00 - 520.65) =    89.35
#   body    -1 @ 2.00 - 0.65     avg 199.35   mark 2.60     -1 x (260.00 - 199.35) =   -60.65
BOOK = {
    # key: closeOrder (the quote's midpoint), closeOrderValue, closeOrderProfit, marketValue,
    #      totalCost, unrealizedPNL, dailyPNL, % (short: negated), averageCost as shown (per
    #      unit to three places: 3.1065 and 0.9935 are doubles just below the half)
    "AAPL": (
        210.1,
        "21,010.00",
        "989.00",
        "21,010.00",
        "20,021.00",
        "989.00",
        "989.00",
        "4.94",
        200.21,
    ),
    "MSFT": (
        390.2,
        "-19,510.00",
        "489.00",
        "-19,510.00",
        "-19,999.00",
        "489.00",
        "489.00",
        "2.45",
        -399.98,
    ),
    "call": (3.5, "700.00", "78.70", "700.00", "621.30", "78.70", "78.70", "12.67", 3.106),
    "put": (0.8, "-240.00", "58.05", "-240.00", "-298.05", "58.05", "58.05", "19.48", -0.993),
    "wing": (6.1, "610.00", "89.35", "610.00", "520.65", "89.35", "89.35", "17.16", 5.207),
    "body": (2.6, "-260.00", "-60.65", "-260.00", "-199.35", "-60.65", "-60.65", "-30.42", -1.994),
}
COLUMNS = (
    "closeOrder",
    "closeOrderValue",
    "closeOrderProfit",
    "marketValue",
    "totalCost",
    "unrealizedPNL",
    "dailyPNL",
    "%",
    "averageCost",
)


async def test_the_book_adds_up_to_the_cent(sim_host, broker, traded):
    await sim_host.runop("positions", "")  # subscribes to each position's day P&L
    rows = await sim_host.runop("positions", "")
    by_conId = {r["conId"]: r for r in rows[:-1]}
    for name, expected in BOOK.items():
        row = by_conId[str(traded[name].conId)]
        assert tuple(row[c] for c in COLUMNS) == expected, name
    total = rows[-1]
    # values 21,010 - 19,510 + 700 - 240 + 610 - 260; costs 20,021 - 19,999 + 621.30 - 298.05
    # + 520.65 - 199.35; the profit of all six
    assert (
        total["marketValue"],
        total["totalCost"],
        total["unrealizedPNL"],
        total["dailyPNL"],
    ) == (
        "2,310.00",
        "666.55",
        "1,643.45",
        "1,643.45",
    )
    # the cash paid and received, commissions included, and what the account is worth
    values = {v.tag: float(v.value) for v in broker.accountValues()}
    assert values["TotalCashValue"] == 100_000 - 666.55
    assert values["NetLiquidation"] == 100_000 + 1_643.45
    assert values["UnrealizedPnL"] == 1_643.45


def test_the_book_from_the_terminal(run_terminal):
    """At the seed's quotes: 100 AAPL bought at the ask 229.60 (+1.00 commission: 229.61 a share),
    the whole of that level, so that the ask shows 229.61 until the market moves, and 50 MSFT sold
    at the bid 419.18 (-1.00: 419.16), valued at 229.59 and 419.18; their close orders at the
    midpoints 229.60 (on the tick, so a sell keeps it) and 419.185 round to 229.60 and 419.18. The
    second `positions` reads the day's P&L the first one subscribed to."""
    done = run_terminal(
        "buy AAPL 100 AF", "buy MSFT -50 AF", "positions", "positions", readable=True
    )
    shown = {}
    for line in done.stdout.splitlines():  # the last table: one line per column, AAPL, MSFT, Total
        words = line.split()
        if words and words[0] in ("averageCost", "closeOrderProfit", "unrealizedPNL", "dailyPNL"):
            shown[words[0]] = words[1:]
    assert shown == {
        "averageCost": ["229.61", "-419.16"],
        "closeOrderProfit": [
            "-1.00",
            "-1.00",
            "n/a",
        ],  # 100 x (229.60 - 229.61), -50 x (419.18 - 419.16)
        "unrealizedPNL": ["-2.00", "-1.00", "-3.00"],
        "dailyPNL": ["-2.00", "-1.00", "-3.00"],  # from the fills, not from the previous close
    }
