"""The `positions` command: one row per position with its close order, value, cost, P&L,
Greeks and dollar value, the Total row, and the spread groups."""

import copy
import math
import re

import pytest
from ib_async import Bag, ComboLeg

from velkor.cmds.portfolio.positions import IOpPositions
from support import bounds


def frames(logs):
    return [r.message for r in logs if r.level == "INFO" and "Row count" in r.message]


def printed_text(logs, caption):
    at = next(i for i, r in enumerate(logs) if r.message.startswith(f"{caption} :: Row count"))
    return next(r.message for r in logs[at:] if r.level == "FRAME")


def printed(logs, caption):
    """The cells of the table printed under `caption`, by row label and column (its columns
    right-aligned, in blocks as wide as the terminal)."""
    text = printed_text(logs, caption)
    table = {}
    for block in text.strip("\n").split("\n\n"):
        header, *lines = block.splitlines()
        names = list(re.finditer(r"\S+", header.rstrip().removesuffix("\\")))
        labels = [line.split()[0] for line in lines]
        for label, line in zip(labels, lines):
            start = max(map(len, labels))
            for name in names:
                table.setdefault(label, {})[name.group()] = line[start : name.end()].strip()
                start = name.end()
    return table


async def test_book(sim_host, book, logs):
    rows = await sim_host.runop("positions", "")
    by = {r["sym"] + str(r["strike"]): r for r in rows[:-1]}
    low, high = book["low"], book["high"]
    assert [r["type"] for r in rows[:-1]] == ["OPT", "OPT", "STK", "FUT"]
    assert [r["sym"] for r in rows[:-1]] == ["SPY", "SPY", "AAPL", "ES"]
    date = f"{book['expiry'][:4]}-{book['expiry'][4:6]}-{book['expiry'][6:]}"

    long = by[f"SPY{low.strike}"]
    assert (long["conId"], long["PC"], long["date"], long["position"]) == (
        str(low.conId),
        "C",
        date,
        "2",
    )
    assert (long["averageCost"], long["marketPrice"], long["closeOrder"]) == (2.5, 3.0, 3.0)
    # 2 x (3.00 x 100 - 250): what closing earns
    assert (long["closeOrderValue"], long["closeOrderProfit"]) == ("600.00", "100.00")
    assert (
        long["marketValue"],
        long["totalCost"],
        long["unrealizedPNL"],
        long["unrealizedPNLPer"],
    ) == ("600.00", "500.00", "100.00", "50.00")
    assert (long["dailyPNL"], long["%"]) == ("100.00", "20.00")
    assert (long["delta"], long["gamma"], long["theta"], long["vega"], long["dollarValue"]) == (
        110.0,
        6.24,
        -10.0,
        22.0,
        64900.0,
    )

    short = by[f"SPY{high.strike}"]
    assert (short["position"], short["averageCost"], short["marketPrice"]) == ("-2", -1.0, -1.0)
    assert (
        short["closeOrderValue"],
        short["closeOrderProfit"],
        short["totalCost"],
        short["%"],
    ) == ("-200.00", "0.00", "-200.00", "-0.00")
    assert (
        short["delta"],
        short["gamma"],
        short["theta"],
        short["vega"],
        short["dollarValue"],
    ) == (-60.0, -4.0, 6.0, -16.0, -35400.0)

    stock = by["AAPL"]
    assert (stock["exch"], stock["PC"] != stock["PC"], stock["strike"]) == ("NAS", True, "")
    assert (stock["averageCost"], stock["marketPrice"], stock["closeOrder"]) == (
        150.0,
        200.1,
        200.1,
    )
    assert (stock["closeOrderValue"], stock["closeOrderProfit"]) == ("20,010.00", "5,010.00")
    assert (stock["totalCost"], stock["marketValue"], stock["dailyPNL"], stock["%"]) == (
        "15,000.00",
        "20,010.00",
        "210.00",
        "33.40",
    )
    assert (stock["delta"], stock["dollarValue"]) == (100.0, 20010.0)

    future = by["ES"]
    assert (future["averageCost"], future["marketPrice"], future["totalCost"], future["%"]) == (
        6000.0,
        6010.25,
        "300,000.00",
        "0.17",
    )
    assert (future["delta"], future["dollarValue"]) == (0.0, 0.0)

    total = rows[-1]
    assert (total["marketValue"], total["totalCost"], total["position"], total["conId"]) == (
        "320,922.50",
        "315,300.00",
        "",
        "",
    )
    # value over cost against their mean: 5,622.50 / 318,111.25
    assert total["%"] == "1.77"
    assert (total["delta"], total["dollarValue"]) == (150.0, 49510.0)
    weights = [33.4 * 15000, 20.0 * 500, -0.0, (6010.25 * 50 - 300000) / 300000 * 100 * 300000]
    assert [r["w%"] for r in rows[:-1]] == [
        f"{w / 315300:,.2f}" for w in [weights[1], weights[2], weights[0], weights[3]]
    ]
    assert total["w%"] == f"{sum(weights) / 315300:,.2f}"

    assert frames(logs) == [
        "All Positions :: Row count: 5",
        "[SPY] Potential Spread Identified :: Row count: 3",
    ]
    assert any(r.message.startswith("Potential Closing Side: {'mid': 2.0") for r in logs)


async def test_a_spread_shows_its_rows_as_the_whole_table_but_for_their_weights(
    sim_host, broker, book, logs
):
    from halvix.frame import tableText

    broker.setPosition(book["high"], -2, 0.0)  # had for nothing: no percent, so no weight
    await broker.settle()
    rows = await sim_host.runop("positions", "")
    # The whole table as its answer's values lay out, a value not there as nothing.
    cells = [["" if v != v else v for v in row.values()] for row in rows]
    labels = [*range(len(rows) - 1), "Total"]
    assert printed_text(logs, "All Positions") == "\n" + tableText(list(rows[0]), labels, cells)
    whole, spread = (
        printed(logs, "All Positions"),
        printed(logs, "[SPY] Potential Spread Identified"),
    )
    assert list(spread) == ["0", "1", "Total"]
    for label in ("0", "1"):
        assert {**spread[label], "w%": None} == {**whole[label], "w%": None}
    assert whole["1"]["%"] == whole["1"]["w%"] == ""
    # The long leg holds the group's whole cost.
    assert [spread[label]["w%"] for label in spread] == ["20.00", "", "20.00"]


@pytest.mark.parametrize(
    "words, syms, caption",
    [
        ("aapl", ["AAPL"], "All Positions for AAPL"),
        ("SPY", ["SPY", "SPY"], "All Positions for SPY"),
        ("ES", ["ES"], "All Positions for ES"),
    ],
)
async def test_filter(sim_host, book, logs, words, syms, caption):
    rows = await sim_host.runop("positions", words)
    assert [r["sym"] for r in rows[:-1]] == syms
    assert frames(logs)[0] == f"{caption} :: Row count: {len(syms) + 1}"


async def test_filter_by_local_symbol_keeps_the_spread_contracts(sim_host, book, logs, monkeypatch):
    seen = []
    monkeypatch.setattr(
        sim_host, "orderPriceForSpread", lambda contracts, qty: seen.append((contracts, qty)) or "x"
    )
    local = book["low"].localSymbol.replace(" ", "")
    rows = await sim_host.runop("positions", local.lower())
    assert [r["conId"] for r in rows[:-1]] == [str(book["low"].conId)]
    assert seen == []  # one leg shown: no group

    await sim_host.runop("positions", "")
    assert [[c.conId for c in contracts] for contracts, _ in seen] == [
        [book["low"].conId, book["high"].conId]
    ]
    assert seen[0][1] == 0


async def test_the_groups_of_one_symbol_log_one_price_of_its_options(
    sim_host, broker, book, logs, monkeypatch
):
    # Two expiries of SPY make two groups; the host prices closing the symbol's options once for
    # both (thousands of options priced again for each group held the loop).
    m = broker.market
    expiries, strikes, _ = m.chains["SPY"]
    later = [m.option("SPY", expiries[4], "P", strikes[k]) for k in (40, 42)]
    for leg, held in zip(later, (1, -1)):
        broker.setQuote(leg, bid=1.9, ask=2.1)
        broker.setPosition(leg, held, 200.0)
    await broker.settle()
    seen = []
    monkeypatch.setattr(
        sim_host,
        "orderPriceForSpread",
        lambda contracts, qty: seen.append([c.conId for c in contracts]) or {"mid": 1.5},
    )
    await sim_host.runop("positions", "")
    assert [f for f in frames(logs) if "Spread" in f] == [
        "[SPY] Potential Spread Identified :: Row count: 3"
    ] * 2
    spy = [book["low"].conId, book["high"].conId, *(leg.conId for leg in later)]
    assert len(seen) == 1 and sorted(seen[0]) == sorted(spy)
    said = [t for t in logs.messages("INFO") if t.startswith("Potential Closing Side")]
    assert said == ["Potential Closing Side: {'mid': 1.5}"] * 2


async def test_greeks_of_a_new_quote_are_awaited_bounded(sim_host, broker, book, logs, monkeypatch):
    from velkor.cmds.portfolio import positions

    # The spread's quotes start with the run; the short leg's Greeks never come. The bound leaves
    # the long leg's Greeks, new too, time to come on a busy machine.
    monkeypatch.setattr(positions, "POSITIONS_GREEKS_WAIT", 1.5)
    broker.setQuote(book["high"], modelGreeks=None)
    rows = await sim_host.runop("positions", "SPY")
    by = {r["strike"]: r for r in rows[:-1]}
    assert by[book["low"].strike]["delta"] == 110.0 and by[book["high"].strike]["delta"] == 0.0
    assert logs.messages("WARNING") == [
        f"No model Greeks within 1.5 s for: {book['high'].localSymbol.replace(' ', '')}"
    ]


async def test_no_positions(sim_host, book, logs):
    assert await sim_host.runop("positions", "MSFT") == []
    assert [r.message for r in logs if r.message == "No current positions found!"] == [
        "No current positions found!"
    ]
    assert frames(logs) == []


async def test_live_pnl_subscription(sim_host, book, logs):
    conId = book["aapl"].conId
    sim_host.ib.cancelPnLSingle(sim_host.accountId, "", conId)  # no subscription: a run makes one
    del sim_host.pnlSingle[conId]
    rows = await sim_host.runop("positions", "AAPL")
    assert rows[0]["dailyPNL"] == ""
    assert logs.messages("WARNING") == ["Subscribing to live PNL updates for: AAPL"]
    assert sim_host.pnlSingle[conId].dailyPnL == 210.0
    sim_host.pnlSingle[conId].dailyPnL = math.nan  # not arrived yet
    rows = await sim_host.runop("positions", "AAPL")
    assert rows[0]["dailyPNL"] == "-1.00"


@pytest.mark.in_process  # a position on a combination, which no gateway reports
async def test_short_combo_flips_only_its_cells(sim_host, broker, book, logs):
    low, high = book["low"], book["high"]
    legs = [
        ComboLeg(conId=low.conId, ratio=1, action="BUY", exchange="SMART"),
        ComboLeg(conId=high.conId, ratio=1, action="SELL", exchange="SMART"),
    ]
    broker.setPosition(
        Bag(symbol="SPY", conId=999_001, exchange="SMART", currency="USD", comboLegs=legs),
        -1,
        150.0,
    )
    rows = await sim_host.runop("positions", "")
    bag = next(r for r in rows if r["type"] == "BAG")
    assert (bag["averageCost"], bag["%"], bag["marketPrice"], bag["position"]) == (
        "",
        "",
        -2.0,
        "-1",
    )
    assert any(r.message.startswith("available: PortfolioItem(contract=Bag(") for r in logs)


async def test_an_unreadable_expiry_and_a_close_in_several_orders(
    sim_host, broker, book, logs, monkeypatch
):
    await sim_host.qualify(
        book["low"]
    )  # known to the host: its qualification leaves the item's contract as it is
    items = sim_host.ib.portfolio()
    low = next(i for i in items if i.contract.conId == book["low"].conId)
    contract = copy.copy(low.contract)
    contract.lastTradeDateOrContractMonth = ""
    odd = low._replace(contract=contract)
    monkeypatch.setattr(
        sim_host.ib, "portfolio", lambda account="": [odd if i is low else i for i in items]
    )
    monkeypatch.setattr(
        sim_host,
        "orderPricesForContracts",
        lambda contracts, positions, marks, keys=None: [
            [(1, 3.0), (1, 3.5)] if contract is odd.contract else 1.0 for contract in contracts
        ],
    )
    rows = await sim_host.runop("positions", "SPY")
    assert logs.messages("ERROR") == [f"Row didn't have a good date? {odd}"]
    assert [r["conId"] for r in rows[:-1]] == [str(book["high"].conId), str(book["low"].conId)]
    row = rows[1]
    assert (row["date"] != row["date"], row["strike"], row["PC"]) == (True, book["low"].strike, "C")
    assert row["closeOrder"] == "(1, 3.0) (1, 3.5)"
    # long: size x (price x 100 - 250) for each closing order
    assert (row["closeOrderValue"], row["closeOrderProfit"]) == ("300.00 350.00", "50.00 100.00")


@pytest.mark.parametrize(
    "held, close, profit",
    [
        ("aapl", 200.1, "5,010.00"),  # 100 long at 150: a gain
        ("aapl", -200.1, "5,010.00"),  # the same whatever sign the host gives a sell's price
        ("aapl", 120.0, "-3,000.00"),  # a loss
        ("aapl", 0.0, "-15,000.00"),  # nothing back: the cost lost
        ("high", 1.5, "-100.00"),  # 2 short at 100 a contract: buying back dearer loses
        ("high", -0.5, "100.00"),
        ("es", 6010.25, "512.50"),  # 1 future at 300,000 with its multiplier of 50
        ("low", [(1, 3.0), (1, -3.5)], "50.00 100.00"),  # each closing order of a long
        ("high", [(-1, 1.5), (1, 0.5)], "-50.00 50.00"),  # each of a short, whatever the signs
    ],
)
async def test_close_order_profit_is_what_closing_earns(
    sim_host, book, monkeypatch, held, close, profit
):
    conId = book[held].conId
    monkeypatch.setattr(
        sim_host,
        "orderPricesForContracts",
        lambda contracts, positions, marks, keys=None: [
            close if contract.conId == conId else 1.0 for contract in contracts
        ],
    )
    rows = await sim_host.runop("positions", "")
    (row,) = [r for r in rows if r["conId"] == str(conId)]
    assert row["closeOrderProfit"] == profit


def frame(rows):
    import pandas as pd

    columns = [
        "type",
        "sym",
        "conId",
        "PC",
        "date",
        "strike",
        "exch",
        "position",
        "averageCost",
        "marketPrice",
        "closeOrder",
        "closeOrderValue",
        "closeOrderProfit",
        "marketValue",
        "totalCost",
        "unrealizedPNLPer",
        "unrealizedPNL",
        "dailyPNL",
        "%",
        "delta",
        "gamma",
        "theta",
        "vega",
        "dollarValue",
    ]
    return pd.DataFrame(rows, columns=columns)


@pytest.mark.parametrize(
    "rows, percents, total",
    [
        # two long positions: weights by cost share
        (
            [
                dict(totalCost=1000, marketValue=1100, **{"%": 10}),
                dict(totalCost=3000, marketValue=3600, **{"%": 20}),
            ],
            ["2.50", "15.00"],
            "17.50",
        ),
        # a total cost of zero: no weights
        (
            [dict(totalCost=1000, **{"%": 10}), dict(totalCost=-1000, **{"%": 5})],
            ["0.00", "0.00"],
            "0.00",
        ),
    ],
)
def test_weighted_percent(sim_host, rows, percents, total):
    out = IOpPositions(sim_host).totalFrame(frame(rows))
    assert list(out["w%"]) == percents + [total]


def test_total_percent_falls_back_to_the_plain_sum(sim_host):
    rows = [
        dict(
            marketValue=1100,
            totalCost=1000,
            position=1500,
            conId=0,
            **{
                "%": 10,
                "delta": 1,
                "gamma": 1,
                "theta": 1,
                "vega": 1,
                "dollarValue": 1,
                "dailyPNL": 1,
                "unrealizedPNL": 1,
            },
        )
    ]
    out = IOpPositions(sim_host).totalFrame(frame(rows))
    assert out.loc["Total", "%"] == "9.52"
    assert (out.loc[0, "position"], out.loc[0, "conId"]) == ("1,500", "")
    rows[0]["gamma"] = 0  # a zero total: the plain sum
    assert IOpPositions(sim_host).totalFrame(frame(rows)).loc["Total", "%"] == "10.00"
    assert IOpPositions(sim_host).totalFrame(frame([])) is None


def test_shape(sim_host):
    assert IOpPositions.requires_gateway is True and IOpPositions.__command_names__ == ["positions"]
    assert (
        IOpPositions.__doc__.splitlines()[0]
        == "Display a datatable of all positions with P&L and Greeks."
    )
    assert IOpPositions.__doc__.endswith("positions AAPL MSFT\n    ")
    [arg] = IOpPositions(sim_host).argmap()
    assert arg.name == "*symbols" and arg.convert(["aapl", "AAPL", "msft"]) == {"AAPL", "MSFT"}


async def test_needs_the_gateway(offline_sim_host):
    with pytest.raises(
        ConnectionError, match="Command 'IOpPositions' requires a live market data gateway"
    ):
        await offline_sim_host.runop("positions", "")


def test_portfolio_views_from_the_terminal(tmp_path, data_dir):
    import os
    import sys
    from pathlib import Path

    program = Path(__file__).with_name("terminal_book.py")
    done = bounds.run(
        [sys.executable, str(program), "--clock", "2026-01-06T10:30:00", "--seed", "7"],
        input="positions\nexecutions\norders\n",
        capture_output=True,
        text=True,
        cwd=tmp_path,
        env=dict(os.environ, NO_COLOR="1"),
    )
    text = done.stdout + done.stderr
    assert done.returncode == 0, text
    for caption in (
        "All Positions :: Row count: 4",
        "[SPY] Potential Spread Identified",
        "Execution Summary :: Row count: 8",
        "Profit by Trading Day",
        "Execution Summary by Complete Order",
        "EVENT LOG",
    ):
        assert caption in text
    assert "Traceback" not in text
