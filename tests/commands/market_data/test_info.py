"""The `info` command: the report frame and its sections, read from the host's quote entries."""

import asyncio
import math
from types import SimpleNamespace

import pytest
from ib_async import Bag, ComboLeg, OptionComputation, Stock

from velkor.cmds.market_data import info as info_module
from support.bounds import WAIT

from velkor.cli.host import quote_table
from velkor.cmds.market_data.info import IOpInfo
from velkor.frisolet import NineTurn

OPTION = "SPY260116C00590000"


async def report(host, words):
    answer = await host.runop("info", words)
    assert list(answer) == ["contracts", "items"]
    return answer


def lines(logs, level="INFO", prefix="["):
    """The command's own lines (not the instrument database's, which may log a rule it fetched)."""
    return [m for m in logs.messages(level, "velkor.cmds") if m.startswith(prefix)]


def test_declaration():
    assert info_module.__doc__ == "Command: info\n\nCategory: Utilities\n"
    assert (
        IOpInfo.__command_names__ == ["info"]
        and IOpInfo.__command_category__ == "Live Market Quotes"
    )
    assert IOpInfo.requires_gateway is True
    assert IOpInfo.__doc__.endswith(
        "    Examples:\n        info AAPL\n        info AAPL MSFT\n    "
    )


async def test_symbols_are_sorted_and_only_quoted_contracts_are_reported(sim_host, quoted, logs):
    await quoted("AAPL", "SPY")
    answer = await report(sim_host, "SPY MSFT NOSUCH {AAPL,SPY}")
    assert [(c["symbol"], c["secType"]) for c in answer["contracts"]] == [
        ("AAPL", "STK"),
        ("MSFT", "STK"),
        ("SPY", "STK"),
        ("SPY", "STK"),
    ]
    assert (
        answer["contracts"][0]["primaryExchange"] == "NASDAQ"
        and answer["contracts"][0]["conId"] > 0
    )
    # The host's resolution starts MSFT's quote; NOSUCH resolves to nothing.
    assert [i["symbol"] for i in answer["items"]] == ["AAPL", "MSFT", "SPY", "SPY"]
    assert list(answer["items"][0])[:3] == ["symbol", "conId", "secType"]
    ticker_lines = [m for m in logs.messages("INFO") if m.startswith("Ticker:\n")]
    assert len(ticker_lines) == 4 and not any("=None" in m or "created=" in m for m in ticker_lines)


async def test_nothing_resolves(sim_host, logs):
    assert await report(sim_host, "NOSUCH") == {"contracts": [], "items": []}
    assert [m.split("\n")[0] for m in logs.messages("DEBUG")][-2:] == [
        "Inbound Contracts:",
        "Qualified Contracts:",
    ]


async def test_the_live_ticker_is_left_as_it_is(sim_host, quoted):
    (spy,) = await quoted("SPY")
    created = spy.ticker.created
    await report(sim_host, "SPY")
    assert spy.ticker.created == created is not None


async def spy_with(sim_host, broker, quoted, **fields):
    (spy,) = await quoted("SPY")
    broker.setQuote(spy.contract, **fields)
    return spy


async def test_quote_size_and_volatility_lines(sim_host, broker, quoted, logs):
    await spy_with(
        sim_host,
        broker,
        quoted,
        bid=100.0,
        ask=0.0,
        last=5123.25,
        bidSize=12.7,
        askSize=math.nan,
        lastSize=3.0,
        volume=0.0,
        histVolatility=0.25,
        impliedVolatility=0.30,
    )
    (item,) = (await report(sim_host, "SPY"))["items"]
    assert item["bid"] == 100.0 and "ask" not in item and "spread" not in item
    assert (
        item["bidSize"] == 12
        and "askSize" not in item
        and "volume" not in item
        and item["lastSize"] == 3
    )
    assert item["volatilityTrend"] == "RISING" and item["volatilityChange"] == 100 * (
        0.30 / 0.25 - 1
    )
    assert lines(logs)[:4] == [
        "[SPY] Historical Volatility: 0.25",
        "[SPY] Implied Volatility: 0.30",
        "[SPY] Volatility: RISING (20.00 %)",
        "[SPY] Last: $5,123.25 x 3",
    ]


@pytest.mark.parametrize(
    "hist, implied, trend, line",
    [
        (0.30, 0.25, "FALLING", "[SPY] Volatility: FALLING (20.00 %)"),
        (0.25, 0.25, "FALLING", "[SPY] Volatility: FALLING (0.00 %)"),
        # Not arrived: no trend (in process: a gateway never takes back a tick it sent).
        pytest.param(math.nan, 0.25, None, None, marks=pytest.mark.in_process),
    ],
)
async def test_volatility_trend(sim_host, broker, quoted, logs, hist, implied, trend, line):
    await spy_with(sim_host, broker, quoted, histVolatility=hist, impliedVolatility=implied)
    (item,) = (await report(sim_host, "SPY"))["items"]
    assert item.get("volatilityTrend") == trend
    assert [m for m in lines(logs) if "] Volatility:" in m] == ([line] if line else [])


@pytest.mark.in_process  # previous prices set by hand: over the wire the client keeps its own
async def test_tick_spread_and_halt_lines(sim_host, broker, quoted, logs):
    await spy_with(
        sim_host,
        broker,
        quoted,
        bid=150.23,
        prevBid=150.22,
        bidExchange="PQZ",
        bidSize=300.0,
        ask=150.24,
        prevAsk=150.24,
        askExchange="",
        askSize=2500.0,
        last=10.45,
        prevLast=10.50,
        halted=2.0,
    )
    (item,) = (await report(sim_host, "SPY"))["items"]
    assert [m for m in lines(logs) if " tick " in m or "Spread" in m] == [
        "[SPY] BID tick UP ($0.01) @ $150.23 x 300 on 3 exchanges",
        "[SPY] ASK tick FLAT ($0.00)",
        "[SPY] LAST tick DOWN ($-0.05)",
        "[SPY] Spread: $0.01 (± $0.01)",
    ]
    assert item["halted"] is True and logs.messages("WARNING") == ["[SPY] IS HALTED!"]


@pytest.mark.parametrize("halted", [0.0, -1.0, math.nan])
async def test_only_a_positive_halt_indicator_is_a_halt(sim_host, broker, quoted, logs, halted):
    await spy_with(sim_host, broker, quoted, halted=halted)
    (item,) = (await report(sim_host, "SPY"))["items"]
    assert "halted" not in item and not logs.messages("WARNING")


async def test_score_tables_by_kind_of_contract(sim_host, quoted, logs):
    await quoted("SPY", OPTION)
    stock, option = (await report(sim_host, f"{OPTION} SPY"))["items"]
    captions = [m.split(" [scores")[0] for m in logs.messages("INFO") if " [scores [prev " in m]
    assert captions == [
        "Trade Rate Stats",
        "Volume Rate Stats",
        "Price Stats",
        "Trade Rate Stats",
        "Volume Rate Stats",
        "IV Stats",
        "Delta Stats",
        "Price Stats",
    ]
    assert "ivStats" in option and "deltaStats" in option and "ivStats" not in stock
    assert list(stock["priceStats"]) == ["prevLogScore", "vwapLogScore", "data"]
    assert stock["priceStats"]["data"]["ema"]  # a table of the averages by span
    assert "tradeRateStats" not in option  # an empty table is printed, not kept


async def test_quote_flow_and_live_indicators(sim_host, quoted, logs):
    (spy,) = await quoted("SPY")
    spy.atrs = {20: SimpleNamespace(current=0)}
    spy.rsis = {
        14: SimpleNamespace(current=70.0),
        60: SimpleNamespace(current=30.0),
        "fresh": SimpleNamespace(current=50.0),
        5: SimpleNamespace(current=69.996),
    }
    nine = NineTurn()
    nine.buy_count, nine.buy_signal = 9, True
    spy.nines = {9: nine}
    spy.quoteflow = SimpleNamespace(
        analyze=lambda: {
            "duration": 1234.5,
            "upspeed": {0.05: 1.23456, 1: 2.0},
            "uplen": {0.05: 7, 1: 3.0},
            "downspeed": {},
            "downlen": {},
        }
    )
    (item,) = (await report(sim_host, "SPY"))["items"]
    assert item["quoteFlow"] == {
        "duration": 1234.5,
        "upSpeed": {"0.05": 1.23456, "1": 2.0},
        "upLen": {"0.05": 7, "1": 3},
        "downSpeed": {},
        "downLen": {},
    }
    assert item["atr"] == {"20": 0} and item["rsi"] == {
        "14": 70.0,
        "60": 30.0,
        "fresh": 50.0,
        "5": 70.0,
    }
    assert item["nine"] == {
        "9": {"buy_count": 9, "sell_count": 0, "buy_signal": True, "sell_signal": False}
    }
    flow = [m for m in lines(logs) if "QuoteFlow" in m or "ATR" in m or "RSI" in m or "Nine" in m]
    assert flow == [
        "[SPY] QuoteFlow Duration: 1,234.500 s",
        "[SPY] QuoteFlow UP Average Time: {'$0.05': '1.235 s (7)', '$1': '2.000 s (3.0)'}",
        "[SPY] QuoteFlow DOWN Average Time: {}",
        "[SPY] ATR [20]: 0.00",
        "[SPY] RSI [14]: 70.0 (超买)",
        "[SPY] RSI [60]: 30.0 (超卖)",
        "[SPY] RSI [fresh]: 50.0",
        "[SPY] RSI [5]: 70.0",
        "[SPY] Nine [9]: buy=9 sell=0 buy_sig=True sell_sig=False",
    ]


@pytest.mark.in_process  # the entry's price history set by hand, which live ticks would extend
@pytest.mark.parametrize(
    "history, current, marker",
    [
        ([10, 17], 13, 2),
        ([10, 17], 10, 0),
        ([10, 17], 16, 5),
        ([10, 17], 16.5, 6),
    ],
)
async def test_price_statistics_and_range(sim_host, quoted, logs, history, current, marker):
    (spy,) = await quoted("SPY")
    spy.history, spy.ema.current = history, current
    (item,) = (await report(sim_host, "SPY"))["items"]
    stats = item["stats"]
    assert (stats["range"], stats["min"], stats["max"], stats["count"]) == (7.0, 10.0, 17.0, 2)
    assert stats["std"] == pytest.approx(4.9497, abs=1e-4)
    cuts = ["11.00", "12.00", "13.00", "14.00", "15.00", "16.00"]
    cuts.insert(marker, "[X]")
    assert [m for m in lines(logs) if "stats (from" in m or "range:" in m] == [
        "[SPY] stats (from 2): [range 7.00] [min 10.00] [max 17.00] [std 4.95]",
        "[SPY] range: " + " :: ".join(cuts),
    ]


@pytest.mark.in_process  # the entry's price history set by hand, which live ticks would extend
@pytest.mark.parametrize("history, current", [([], 1.0), ([10.0], 1.0), ([10.0, 11.0], None)])
async def test_statistics_that_cannot_be_made_are_left_out(
    sim_host, quoted, logs, history, current
):
    (spy,) = await quoted("SPY")
    spy.history, spy.ema.current = history, current
    (item,) = (await report(sim_host, "SPY"))["items"]
    assert "stats" not in item and not [m for m in lines(logs) if "range" in m]
    assert "greeks" not in item  # later sections still run: the report reached its end


async def test_combination_legs_and_tracking(sim_host, quoted, logs):
    call, short = await quoted(OPTION, "SPY260116C00600000")
    bag = Bag(
        symbol="SPY",
        exchange="SMART",
        currency="USD",
        comboLegs=[
            ComboLeg(call.contract.conId, 1, "BUY", "SMART"),
            ComboLeg(short.contract.conId, 2, "SELL", "SMART"),
        ],
    )
    combo = sim_host.addQuoteFromContract(bag)
    row = next(f":{i}" for i, (_, entry) in enumerate(sim_host.quotesPositional) if entry is combo)
    answer = await report(sim_host, f"{row} {OPTION}")
    bag_item = next(i for i in answer["items"] if i["secType"] == "BAG")
    assert bag_item["bagLegs"] == [
        {
            "action": "BUY",
            "ratio": 1,
            "conId": call.contract.conId,
            "localSymbol": "SPY   260116C00590000",
        },
        {
            "action": "SELL",
            "ratio": 2,
            "conId": short.contract.conId,
            "localSymbol": "SPY   260116C00600000",
        },
    ]
    assert (
        bag_item["bagQuoteSyntax"] == f"BUY 1 {call.contract.conId} SELL 2 {short.contract.conId}"
    )
    infos = logs.messages("INFO")
    assert "Bag has 2 legs:" in infos
    assert "     BUY   1 SPY   260116C00590000 (SPY260116C00590000)" in infos
    assert "    SELL   2 SPY   260116C00600000 (SPY260116C00600000)" in infos
    assert any(m.startswith("[SPY   260116C00590000] Bags (1): [[ComboLeg(") for m in infos)
    assert "greeks" in bag_item and "summaryGreeks" not in bag_item  # a combo has model Greeks only
    legs = [m for m in logs.messages("DEBUG") if m.startswith("    [ratio ")]
    assert legs[0].startswith("    [ratio  1] Option(") and legs[1].startswith(
        "    [ratio  2] Option("
    )


def computation(optPrice, theta, delta, gamma=0.01):
    return OptionComputation(0, 0.2, delta, optPrice, 0.0, gamma, 0.1, theta, 590.0)


@pytest.mark.in_process  # a field taken back by hand: a gateway never takes back a tick it sent
async def test_greeks_tables(sim_host, broker, quoted, logs):
    (option,) = await quoted(OPTION)
    broker.setQuote(
        option.contract,
        bidGreeks=computation(1.20, -0.05, 0.40, gamma=0.0),
        askGreeks=None,
        lastGreeks=None,
        modelGreeks=computation(1.20, -0.05, 0.40),
    )
    (item,) = (await report(sim_host, OPTION))["items"]
    assert list(item["greeks"]) == ["bid", "model"]
    assert item["greeks"]["bid"] == {
        "delta": 0.4,
        "gamma": None,
        "theta": -0.05,
        "vega": 0.1,
        "optPrice": 1.2,
        "impliedVol": 0.2,
    }
    summary = item["summaryGreeks"]
    assert list(summary) == ["min", "max", "mean"]
    assert list(summary["min"]) == [
        "impliedVol",
        "delta",
        "optPrice",
        "gamma",
        "vega",
        "theta",
        "undPrice",
        "theta%",
        "delta%",
        "Θ/Δ",
        "day+1",
        "day+2",
        "day+3",
    ]
    derived = {k: summary["max"][k] for k in ("theta%", "delta%", "Θ/Δ", "day+1", "day+2", "day+3")}
    assert derived == {
        "theta%": -0.04,
        "delta%": 0.33,
        "Θ/Δ": 0.12,
        "day+1": 1.15,
        "day+2": 1.1,
        "day+3": 1.05,
    }
    assert "Greeks Table :: Row count: 2" in logs.messages("INFO")


@pytest.mark.in_process  # a field taken back by hand: a gateway never takes back a tick it sent
@pytest.mark.parametrize(
    "greeks, expected",
    [
        (
            {"modelGreeks": computation(0.50, -0.30, 0.0)},
            {"day+1": 0.2, "day+2": 0.0, "day+3": 0.0, "delta%": 0.0},
        ),
    ],
)
async def test_greeks_floor_and_division_by_zero(sim_host, broker, quoted, greeks, expected):
    (option,) = await quoted(OPTION)
    broker.setQuote(
        option.contract, bidGreeks=None, askGreeks=None, lastGreeks=greeks["modelGreeks"], **greeks
    )
    (item,) = (await report(sim_host, OPTION))["items"]
    summary = item["summaryGreeks"]["min"]
    assert {k: summary[k] for k in expected} == expected and math.isinf(summary["Θ/Δ"])


@pytest.mark.in_process  # a field taken back by hand: a gateway never takes back a tick it sent
async def test_no_greeks_for_stocks_or_options_without_records(sim_host, broker, quoted, logs):
    (spy, option) = await quoted("SPY", OPTION)
    broker.setQuote(spy.contract, modelGreeks=computation(1.0, -0.1, 0.5))
    broker.setQuote(
        option.contract, bidGreeks=None, askGreeks=None, lastGreeks=None, modelGreeks=None
    )
    items = (await report(sim_host, f"SPY {OPTION}"))["items"]
    assert len(items) == 2 and not any("greeks" in i for i in items)
    assert not [m for m in logs.messages("INFO") if m.startswith("Greeks Table")]


async def test_refused_without_a_gateway(offline_sim_host):
    with pytest.raises(ConnectionError, match="Command 'IOpInfo' requires"):
        await offline_sim_host.runop("info", "SPY")


class HeldQuotes:
    """The simulated gateway tells a client nothing of `symbol`'s quote until `release()`
    (what it would have told meanwhile goes out then, as one change); `asked` is set once it has
    read a request for it."""

    def __init__(self, monkeypatch, symbol: str):
        from velkor.sim.gateway.session import Session

        self.asked = asyncio.Event()
        self.holding = True
        self._held: dict = {}
        plain = Session._sendQuote

        def send(session, reqId, quote, ticker):
            if self.holding and quote.contract.symbol == symbol:
                self._held[session, reqId] = (quote, ticker)
                self.asked.set()
                return
            plain(session, reqId, quote, ticker)

        self._plain = plain
        monkeypatch.setattr(Session, "_sendQuote", send)

    def release(self) -> None:
        self.holding = False
        for (session, reqId), (quote, ticker) in self._held.items():
            self._plain(session, reqId, quote, ticker)
        self._held.clear()


async def test_a_new_row_is_reported_with_its_first_data(sim_host, monkeypatch, logs):
    """`info` of a symbol not quoted yet waits for the first data of the row it enters, on its
    arrival; once the row has had it, the same line answers at once."""
    held = HeldQuotes(monkeypatch, "MSFT")
    monkeypatch.setattr(quote_table, "FIRST_DATA_WAIT", WAIT)
    line = asyncio.create_task(sim_host.runop("info", "MSFT"))
    asked = asyncio.ensure_future(held.asked.wait())
    await asyncio.wait([line, asked], timeout=WAIT, return_when=asyncio.FIRST_COMPLETED)
    assert held.asked.is_set() and not line.done()  # waiting for the data the gateway holds
    held.release()
    (item,) = (await asyncio.wait_for(line, WAIT))["items"]
    assert 0 < item.get("bid", 0) < item.get("ask", 0) and item.get("last", 0) > 0
    assert not [m for m in lines(logs) if "arrived" in m]
    # Quoted now: a bound far past the suite's own is never waited out.
    monkeypatch.setattr(quote_table, "FIRST_DATA_WAIT", 10 * WAIT)
    held.holding = True
    for words in ("MSFT", ":0"):
        (again,) = (await asyncio.wait_for(sim_host.runop("info", words), WAIT))["items"]
        assert again["bid"] == item["bid"]


async def test_a_row_without_data_in_time_says_what_has_not_arrived(sim_host, monkeypatch, logs):
    HeldQuotes(monkeypatch, "MSFT")
    monkeypatch.setattr(quote_table, "FIRST_DATA_WAIT", 0.2)
    (item,) = (await sim_host.runop("info", "MSFT"))["items"]
    assert not {"bid", "ask", "last", "spread"} & set(item)
    assert item["rsi"] == {"14": 50.0} and item["atr"] == {"20": 0}  # fresh, as written
    assert (
        "[MSFT] No market data has arrived within 0.2 s of asking (FIRST_DATA_WAIT); its row "
        "fills in once it comes"
    ) in logs.messages("WARNING")
    said = lines(logs)
    assert "[MSFT] Not arrived yet: bid, ask, last" in said
    assert "[MSFT] RSI [14]: 50.0" in said and "[MSFT] ATR [20]: 0.00" in said
