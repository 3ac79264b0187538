"""The table's rows: how each kind of row runs, and the table itself (`rows()`)."""

from __future__ import annotations

import asyncio
import contextlib
import dataclasses
import math
from collections.abc import Awaitable, Callable
from datetime import datetime, timedelta

from ._desk import (
    EASTERN,
    Desk,
    Outcome,
    Quote,
    Watched,
    cents,
    client_library,
    price_text,
    spy_option,
    what_it_did,
)
from ._account import rows as account_rows
from ._rules import expect_trigger, fires, trail_fires, watched_price


@dataclasses.dataclass(frozen=True)
class Row:
    case: str
    session: str
    broker: str
    run: Callable[[Desk], Awaitable[Outcome]]


async def worked(desk: Desk, w: Watched, seconds: float) -> None:
    """Lets the market work the order until it fills or `seconds` pass; then cancels its rest."""
    await desk.until(lambda: w.start is not None or w.done, "the order's acknowledgement")
    await desk.until(lambda: w.done or bool(w.fills), "a fill", seconds)
    desk.cancel(w)
    await desk.until(lambda: w.done, "the order's end")


def new_order(**fields):
    return client_library().Order(**{"totalQuantity": 1, **fields})


def at_once(symbol: str, make, price_of, ends: str = "rests", qty=1) -> Callable:
    """An order that meets the market at once: it fills at the price `price_of` gives for the
    quote it met, or (None) it does not fill and `ends` ("rests" or "Cancelled")."""

    async def run(desk: Desk) -> Outcome:
        contract = await desk.stock(symbol)
        tape = await desk.tape(contract)
        async with desk.exclusive(symbol) if qty != 1 else contextlib.nullcontext():
            order = make(await desk.fresh(tape))
            w = desk.place(contract, order, tape)
            await desk.until(lambda: w.start is not None or w.done, "its answer")
            await desk.until(lambda: w.done, "its end", 2)  # done by now, or resting
            await desk.settled(w)
        met = w.fills[0][4] if w.fills else tape.quotes[w.start if w.start is not None else w.end]
        price = price_of(met, order.action == "BUY")
        if w.fills:
            did = what_it_did(w)
        else:
            did = f"{w.status}, no fill" if w.done else "rests, no fill"
        desk.cancel(w)
        await desk.until(lambda: w.done, "the order's end")
        if price is None:
            return Outcome(f"{ends}, no fill", did)
        return Outcome(f"fills {order.totalQuantity:g} @ {price_text(price)} at quote +0", did)

    return run


def trigger(symbol: str, make, rule: Callable, in_a_row: int = 1, limit_of=None) -> Callable:
    """An order that waits for its trigger: `make(quote)` builds it from the quote it meets,
    `rule(order)` answers the test a quote must pass."""

    async def run(desk: Desk) -> Outcome:
        contract = await (desk.stock(symbol) if isinstance(symbol, str) else symbol(desk))
        tape = await desk.tape(contract)
        quote = await desk.fresh(tape)
        order = make(quote)
        w = desk.place(contract, order, tape)
        await worked(desk, w, desk.wait)
        buy = order.action == "BUY"
        fired = fires(tape.quotes[: w.end + 1], w.start, rule(order), in_a_row)
        limit = limit_of(order) if limit_of else None
        return Outcome(expect_trigger(w, fired, buy, limit, order.totalQuantity), what_it_did(w))

    return run


def trailing(symbol: str, make, tick=0.01) -> Callable:
    async def run(desk: Desk) -> Outcome:
        contract = await desk.stock(symbol)
        tape = await desk.tape(contract)
        order = make(await desk.fresh(tape))
        w = desk.place(contract, order, tape)
        await worked(desk, w, desk.wait)
        buy = order.action == "BUY"
        percent = order.trailingPercent if order.trailingPercent < 1e300 else None
        amount = order.auxPrice if order.auxPrice < 1e300 else None
        fired, stop = trail_fires(tape.quotes[: w.end + 1], w.start, buy, amount, percent, tick)
        limit = None
        if order.orderType == "TRAIL LIMIT" and stop is not None:
            limit = round(stop + order.lmtPriceOffset if buy else stop - order.lmtPriceOffset, 4)
        return Outcome(expect_trigger(w, fired, buy, limit, order.totalQuantity), what_it_did(w))

    return run


def refused(symbol, make, code: int) -> Callable:
    async def run(desk: Desk) -> Outcome:
        contract = await (desk.stock(symbol) if isinstance(symbol, str) else symbol(desk))
        tape = await desk.tape(contract)
        w = desk.place(contract, make(tape.quotes[-1]), tape)
        await desk.until(lambda: w.done and w.errors, "the refusal")
        return Outcome(f"Cancelled, error {code}", f"{w.status}, error {w.codes()}")

    return run


def stop_rule(order, method: str | None = None):
    """A stop's trigger: a buy's watched price at or above it, a sell's at or below."""
    buy = order.action == "BUY"
    method = (
        method or {0: "last", 2: "last", 4: "bid/ask", 1: "bid/ask", 8: "mid"}[order.triggerMethod]
    )
    if buy:
        return lambda q: watched_price(q, method, buy) >= order.auxPrice
    return lambda q: watched_price(q, method, buy) <= order.auxPrice


def option_stop_rule(order):
    return stop_rule(order, "bid/ask")


def touched_rule(order):
    """A touched order's trigger: a buy's last at or below it, a sell's at or above."""
    buy = order.action == "BUY"
    return lambda q: q.last <= order.auxPrice if buy else q.last >= order.auxPrice


# -- the table's shorthand: an order made from the quote it meets, and what a fill is worth


def o(side: str, kind: str = "MKT", **fields) -> Callable:
    """An order of this side and type; a field given as a function is made from the quote."""

    def make(quote: Quote):
        made = {k: v(quote) if callable(v) else v for k, v in fields.items()}
        return new_order(action=side, orderType=kind, **made)

    return make


def ask(offset: float = 0.0) -> Callable:
    return lambda q: round(q.ask + offset, 2)


def bid(offset: float = 0.0) -> Callable:
    return lambda q: round(q.bid + offset, 2)


def last(offset: float = 0.0) -> Callable:
    return lambda q: round(q.last + offset, 2)


def touch(q: Quote, buy: bool) -> float:
    return q.touch(buy)


def never(q: Quote, buy: bool) -> None:
    return None


def midpoint(q: Quote, buy: bool) -> float:
    """The midpoint on the cent, up to buy and down to sell."""
    cents = (q.bid + q.ask) / 2 * 100
    return (math.ceil(cents - 1e-6) if buy else math.floor(cents + 1e-6)) / 100


def limit_of(order) -> float:
    return order.lmtPrice


def rows() -> list[Row]:
    """The table: (case, session, what a broker does, how the row runs)."""
    table = [
        # -- market and limit orders, each side, and the times in force that act at once
        ("MKT BUY", "day", "buys at the ask", at_once("TSLA", o("BUY"), touch)),
        ("MKT SELL", "day", "sells at the bid", at_once("TSLA", o("SELL"), touch)),
        ("MKT PRT BUY", "day", "buys at the ask", at_once("TSLA", o("BUY", "MKT PRT"), touch)),
        (
            "LMT BUY marketable",
            "day",
            "buys at the ask, within its limit",
            at_once("TSLA", o("BUY", "LMT", lmtPrice=ask(0.5)), touch),
        ),
        (
            "LMT SELL marketable",
            "day",
            "sells at the bid, within its limit",
            at_once("TSLA", o("SELL", "LMT", lmtPrice=bid(-0.5)), touch),
        ),
        (
            "LMT BUY below",
            "day",
            "rests at its limit",
            at_once("TSLA", o("BUY", "LMT", lmtPrice=bid(-5)), never),
        ),
        (
            "LMT SELL above",
            "day",
            "rests at its limit",
            at_once("TSLA", o("SELL", "LMT", lmtPrice=ask(5)), never),
        ),
        (
            "MIDPRICE BUY",
            "day",
            "buys at the midpoint, on the tick above",
            at_once("TSLA", o("BUY", "MIDPRICE"), midpoint),
        ),
        (
            "MIDPRICE SELL",
            "day",
            "sells at the midpoint, on the tick below",
            at_once("TSLA", o("SELL", "MIDPRICE"), midpoint),
        ),
        (
            "IOC BUY marketable",
            "day",
            "buys what it meets at once",
            at_once("TSLA", o("BUY", "LMT", lmtPrice=ask(0.5), tif="IOC"), touch),
        ),
        (
            "IOC BUY below",
            "day",
            "is cancelled at once, nothing filled",
            at_once("TSLA", o("BUY", "LMT", lmtPrice=bid(-5), tif="IOC"), never, "Cancelled"),
        ),
        (
            "FOK BUY beyond the touch",
            "day",
            "is cancelled at once: all of it or nothing",
            at_once(
                "SNDL",
                o(
                    "BUY",
                    "LMT",
                    totalQuantity=lambda q: q.askSize + 100,
                    lmtPrice=lambda q: q.ask,
                    tif="FOK",
                ),
                never,
                "Cancelled",
                qty=None,
            ),
        ),
        # -- stops: a stock's on its last price; each side; the trigger methods; an option's
        (
            "STP SELL at the last",
            "day",
            "fires at the first quote whose last is at or below the stop, sells at the bid",
            trigger("AAPL", o("SELL", "STP", auxPrice=last()), stop_rule),
        ),
        (
            "STP BUY 3 ticks up",
            "day",
            "fires at the first quote whose last is at or above the stop, buys at the ask",
            trigger("AAPL", o("BUY", "STP", auxPrice=last(0.03)), stop_rule),
        ),
        (
            "STP SELL 3 ticks down",
            "day",
            "fires when the last falls to the stop, sells at the bid",
            trigger("AAPL", o("SELL", "STP", auxPrice=last(-0.03)), stop_rule),
        ),
        (
            "STP LMT SELL at the last",
            "day",
            "its stop fires on the last, then it sells at the bid down to its limit",
            trigger(
                "AAPL",
                o("SELL", "STP LMT", auxPrice=last(), lmtPrice=last(-0.05)),
                stop_rule,
                limit_of=limit_of,
            ),
        ),
        (
            "STP LMT BUY 2 ticks up",
            "day",
            "its stop fires on the last, then it buys at the ask up to its limit",
            trigger(
                "AAPL",
                o("BUY", "STP LMT", auxPrice=last(0.02), lmtPrice=last(0.1)),
                stop_rule,
                limit_of=limit_of,
            ),
        ),
        (
            "STP SELL by bid/ask (method 4)",
            "day",
            "fires when the bid falls to the stop",
            trigger("AAPL", o("SELL", "STP", auxPrice=bid(-0.02), triggerMethod=4), stop_rule),
        ),
        (
            "STP BUY by double bid/ask (method 1)",
            "day",
            "fires at the second quote in a row with the ask at or above the stop",
            trigger("AAPL", o("BUY", "STP", auxPrice=ask(), triggerMethod=1), stop_rule, 2),
        ),
        (
            "STP SELL by midpoint (method 8)",
            "day",
            "fires when the midpoint falls to the stop",
            trigger("AAPL", o("SELL", "STP", auxPrice=bid(), triggerMethod=8), stop_rule),
        ),
        (
            "STP BUY on an option",
            "day",
            "by default double bid/ask: fires at the second quote in a row with the ask at or "
            "above the stop",
            trigger(
                lambda d: spy_option(d, "C", 3),
                o("BUY", "STP", auxPrice=ask()),
                option_stop_rule,
                2,
            ),
        ),
        # -- trailing stops
        (
            "TRAIL SELL by 0.03",
            "day",
            "its stop follows the highest last less 0.03, up only; fires when the last falls "
            "to it, sells at the bid",
            trailing("MSFT", o("SELL", "TRAIL", auxPrice=0.03)),
        ),
        (
            "TRAIL BUY by 0.01%",
            "day",
            "its stop follows the lowest last plus 0.01%, down only; fires when the last "
            "rises to it, buys at the ask",
            trailing("NVDA", o("BUY", "TRAIL", trailingPercent=0.01)),
        ),
        (
            "TRAIL LIMIT SELL by 0.03, offset 0.02",
            "day",
            "fires as a trailing stop, then sells at the bid down to the stop less 0.02",
            trailing("MSFT", o("SELL", "TRAIL LIMIT", auxPrice=0.03, lmtPriceOffset=0.02)),
        ),
        (
            "TRAIL LIMIT BUY by 0.03, offset 0.02",
            "day",
            "fires as a trailing stop, then buys at the ask up to the stop plus 0.02",
            trailing("NVDA", o("BUY", "TRAIL LIMIT", auxPrice=0.03, lmtPriceOffset=0.02)),
        ),
        # -- touched orders
        (
            "MIT BUY 2 ticks down",
            "day",
            "waits until the last falls to its trigger, then buys at the ask",
            trigger("META", o("BUY", "MIT", auxPrice=last(-0.02)), touched_rule),
        ),
        (
            "MIT SELL 2 ticks up",
            "day",
            "waits until the last rises to its trigger, then sells at the bid",
            trigger("META", o("SELL", "MIT", auxPrice=last(0.02)), touched_rule),
        ),
        (
            "LIT BUY, its limit marketable",
            "day",
            "waits for its trigger all the same, then buys at the ask up to its limit",
            trigger(
                "META",
                o("BUY", "LIT", auxPrice=last(-0.02), lmtPrice=ask(1)),
                touched_rule,
                limit_of=limit_of,
            ),
        ),
        (
            "LIT SELL, its limit marketable",
            "day",
            "waits for its trigger all the same, then sells at the bid down to its limit",
            trigger(
                "META",
                o("SELL", "LIT", auxPrice=last(0.02), lmtPrice=bid(-1)),
                touched_rule,
                limit_of=limit_of,
            ),
        ),
        # -- market to limit, auctions, times in force
        (
            "MTL BUY beyond the touch",
            "day",
            "takes the touch, then rests as a limit order at its price",
            market_to_limit,
        ),
        (
            "OPG BUY placed after the open",
            "day",
            "waits for the next day's opening auction",
            opening_later,
        ),
        (
            "GTD BUY resting",
            "day",
            "works until its good-till date, then is cancelled with error 202",
            good_till,
        ),
        (
            "GTD in the past",
            "day",
            "refused (201): its date has passed",
            refused(
                "AMZN",
                o(
                    "BUY",
                    "LMT",
                    lmtPrice=bid(-5),
                    tif="GTD",
                    goodTillDate="20260106 10:00:00 US/Eastern",
                ),
                201,
            ),
        ),
        (
            "GTD without a date",
            "day",
            "refused (321): a GTD order needs its date",
            refused("AMZN", o("BUY", "LMT", lmtPrice=bid(-5), tif="GTD"), 321),
        ),
        (
            "LMT BUY good after a time",
            "day",
            "waits PreSubmitted until its time, then buys at the ask",
            good_after,
        ),
        (
            "MKT BUY before the open",
            "open",
            "waits PreSubmitted, buys at the ask of the first regular quote",
            before_open,
        ),
        (
            "OPG MKT BUY",
            "open",
            "fills whole at the opening price",
            auction("AAPL", o("BUY", tif="OPG"), "open"),
        ),
        (
            "OPG LMT SELL marketable",
            "open",
            "fills whole at the opening price",
            auction("AAPL", o("SELL", "LMT", lmtPrice=1.0, tif="OPG"), "open"),
        ),
        (
            "OPG LMT BUY below the open",
            "open",
            "is cancelled at the open with error 202",
            auction("AAPL", o("BUY", "LMT", lmtPrice=1.0, tif="OPG"), "open"),
        ),
        (
            "MOC BUY",
            "close",
            "fills whole at the closing price",
            auction("MSFT", o("BUY", "MOC"), "close"),
        ),
        (
            "MOC SELL",
            "close",
            "fills whole at the closing price",
            auction("MSFT", o("SELL", "MOC"), "close"),
        ),
        (
            "LOC SELL, its limit below",
            "close",
            "fills whole at the closing price",
            auction("MSFT", o("SELL", "LOC", lmtPrice=1.0), "close"),
        ),
        (
            "LOC BUY, its limit below",
            "close",
            "is cancelled at the close with error 202",
            auction("MSFT", o("BUY", "LOC", lmtPrice=1.0), "close"),
        ),
        (
            "LMT BUY resting, changed to MOC",
            "close",
            "fills whole at the closing price, as the closing order it became",
            auction("MSFT", o("BUY", "LMT", lmtPrice=bid(-5)), "close", dict(orderType="MOC")),
        ),
        ("DAY LMT BUY resting", "close", "is cancelled at 16:00", day_end("DAY")),
        ("GTC LMT BUY resting", "close", "works on past 16:00", day_end("GTC")),
        (
            "GTC LMT BUY placed after the close",
            "close",
            "does not fill after hours: waits for the next session",
            after_close,
        ),
        # -- linked orders
        (
            "OCA type 1, two marketable at once",
            "day",
            "fills one; the other is cancelled",
            oca_together,
        ),
        (
            "OCA type 1, one after the other has filled",
            "day",
            "the late one refused (201): its group has filled",
            oca_late,
        ),
        (
            "bracket: parent and take-profit fill at once",
            "day",
            "ends the stop-loss with them; no client sees it working",
            bracket(False),
        ),
        (
            "bracket sent order by order",
            "day",
            "ends a stop-loss sent after the take-profit filled",
            bracket(True),
        ),
        # -- changes, the book, combinations, expiry
        (
            "change below what has filled",
            "day",
            "refused (201); the client holds the order as it works",
            refused_change({"totalQuantity": 1}),
        ),
        (
            "change of side",
            "day",
            "refused (105); the client holds the order as it works",
            refused_change({"action": "SELL"}),
        ),
        (
            "the book after a buy takes the touch",
            "day",
            "shows the next level until the next step; the next buy fills there",
            taken_book,
        ),
        (
            "vertical at its midpoint, BUY",
            "day",
            "fills each leg within its own market, the legs making the net",
            combo("BUY"),
        ),
        (
            "vertical at its midpoint, SELL",
            "day",
            "fills each leg within its own market, the legs making the net",
            combo("SELL"),
        ),
        (
            "market SELL of an option nobody bids for",
            "day",
            "rests until someone bids, never filled at nothing",
            no_bid_sell,
        ),
        (
            "combination naming one contract in two legs",
            "day",
            "refused (321): a leg names its contract once, with its ratio",
            repeated_leg,
        ),
        (
            "long call exercised at expiry",
            "expiry",
            "books the shares at the strike plus the premium; no realized loss",
            exercise,
        ),
        # -- what the gateway refuses: types this market does not model (387), and others
        *(
            (
                f"{kind} BUY",
                "day",
                "refused (387): a type this market does not model",
                refused("TSLA", o("BUY", kind, **extra), 387),
            )
            for kind, extra in (
                ("REL", dict(auxPrice=0.01)),
                ("SNAP MKT", {}),
                ("TRAIL LIT", dict(auxPrice=1.0, lmtPrice=1.0)),
                ("TRAIL MIT", dict(auxPrice=1.0)),
                ("PEG MID", {}),
            )
        ),
        (
            "MKT BUY by an algorithm (Vwap)",
            "day",
            "refused (387): an algorithm this market does not work",
            refused("TSLA", o("BUY", algoStrategy="Vwap"), 387),
        ),
        (
            "MOC on an option",
            "day",
            "refused (387): closing orders are a stock's",
            refused(lambda d: spy_option(d, "C", 4), o("BUY", "MOC"), 387),
        ),
        (
            "STP by trigger method 5",
            "day",
            "refused (321): the broker defines no method 5",
            refused("TSLA", o("BUY", "STP", auxPrice=ask(5), triggerMethod=5), 321),
        ),
        # -- orders that use the whole account: linked orders' funds, answers, futures' cash
        *account_rows(),
    ]
    return [Row(*row) for row in table]


# ---------------------------------------------------------------------------- rows of their own


async def market_to_limit(desk: Desk) -> Outcome:
    async with desk.exclusive("SNDL"):
        return await market_to_limit_under_lock(desk)


async def market_to_limit_under_lock(desk: Desk) -> Outcome:
    contract = await desk.stock("SNDL")
    tape = await desk.tape(contract)
    quote = await desk.fresh(tape)
    size = 200_00 + quote.askSize  # beyond the touch
    w = desk.place(contract, new_order(action="BUY", orderType="MTL", totalQuantity=size), tape)
    await desk.until(lambda: w.fills, "the first fill")
    await desk.settled(w)
    first = w.fills[0][0]
    order = w.trade.order
    did = f"{'/'.join(price_text(p) for p in sorted({p for p, *_ in w.fills}))} then {order.orderType} @ {price_text(order.lmtPrice)}, {w.status}"
    met = tape.quotes[w.start]
    desk.cancel(w)
    await desk.until(lambda: w.done, "the order's end")
    prices = {p for p, *_ in w.fills}
    expected = f"{price_text(met.ask)} then LMT @ {price_text(met.ask)}, Submitted"
    return Outcome(expected, did if prices == {first} else did + " (more than one price)")


async def opening_later(desk: Desk) -> Outcome:
    return await _waits_unfilled(desk, "AMZN", "OPG")


async def _waits_unfilled(desk: Desk, symbol: str, tif: str) -> Outcome:
    """A marketable limit order that waits all the same: PreSubmitted, no fill, through a few
    of the market's steps."""
    contract = await desk.stock(symbol)
    tape = await desk.tape(contract)
    quote = await desk.fresh(tape)
    order = new_order(action="BUY", orderType="LMT", lmtPrice=cents(quote.ask + 1), tif=tif)
    w = desk.place(contract, order, tape)
    await desk.until(lambda: w.statuses, "its status")
    for _ in range(3):
        await desk.fresh(tape)
    did = f"{w.status}, {len(w.fills)} fills"
    desk.cancel(w)
    await desk.until(lambda: w.done, "the order's end")
    return Outcome("PreSubmitted, 0 fills", did)


async def good_till(desk: Desk) -> Outcome:
    contract = await desk.stock("AMZN")
    tape = await desk.tape(contract)
    quote = await desk.fresh(tape)
    till = (await desk.now()).replace(microsecond=0) + timedelta(seconds=6)
    text = f"{till:%Y%m%d %H:%M:%S} US/Eastern"
    w = desk.place(
        contract,
        new_order(
            action="BUY",
            orderType="LMT",
            lmtPrice=cents(quote.bid - 5),
            tif="GTD",
            goodTillDate=text,
        ),
        tape,
    )
    await desk.until(lambda: w.start is not None, "its acknowledgement")
    before = w.status
    await desk.until(lambda: w.done, "its end")
    ended = await desk.now()
    late = (
        "on time"
        if ended >= till and ended < till + timedelta(seconds=5)
        else f"at {ended:%H:%M:%S}"
    )
    return Outcome(
        "Submitted, then Cancelled, error 202 on time",
        f"{before}, then {w.status}, error {w.codes()} {late}",
    )


async def good_after(desk: Desk) -> Outcome:
    contract = await desk.stock("AMZN")
    tape = await desk.tape(contract)
    quote = await desk.fresh(tape)
    after = (await desk.now()).replace(microsecond=0) + timedelta(seconds=5)
    w = desk.place(
        contract,
        new_order(
            action="BUY",
            orderType="LMT",
            lmtPrice=cents(quote.ask + 1),
            goodAfterTime=f"{after:%Y%m%d %H:%M:%S} US/Eastern",
        ),
        tape,
    )
    await desk.until(lambda: w.statuses, "its status")
    first = w.statuses[0][0]
    await desk.until(lambda: w.fills, "its fill")
    price, _, index, when, _ = w.fills[0]
    expected = (
        f"PreSubmitted, fills @ {price_text(tape.quotes[index].ask)} at or after {after:%H:%M:%S}"
    )
    did = f"{first}, fills @ {price_text(price)} {'at or after' if when >= after else 'before'} {after:%H:%M:%S}"
    return Outcome(expected, did)


async def before_open(desk: Desk) -> Outcome:
    contract = await desk.stock("MSFT")
    tape = await desk.tape(contract)
    w = desk.place(contract, new_order(action="BUY", orderType="MKT"), tape)
    await desk.until(lambda: w.statuses, "its status")
    first = w.statuses[0][0]
    await desk.until(lambda: w.fills, "the open")
    price, _, index, when, _ = w.fills[0]
    opens = when.replace(hour=9, minute=30, second=0, microsecond=0)
    expected = f"PreSubmitted, then buys @ {price_text(tape.quotes[index].ask)} after 09:30"
    return Outcome(
        expected,
        f"{first}, then buys @ {price_text(price)} {'after' if when >= opens else 'before'} 09:30",
    )


def auction(symbol: str, make, which: str, change: dict | None = None) -> Callable:
    """An order for the auction, or (`change`) one a change makes an order for it."""

    async def run(desk: Desk) -> Outcome:
        contract = await desk.stock(symbol)
        tape = await desk.tape(contract)
        order = make(tape.quotes[-1])
        w = desk.place(contract, order, tape)
        await desk.until(lambda: w.statuses, "its status")
        waiting = w.statuses[0][0]
        for name, value in (change or {}).items():
            setattr(order, name, value)
        if change:
            desk.ib.placeOrder(contract, order)
        await desk.until(lambda: w.done, f"the {which} auction")
        bars = await desk.ib.reqHistoricalDataAsync(
            contract, "20260106 20:00:00 US/Eastern", "1 D", "1 day", "TRADES", True, 1
        )
        price = bars[-1].open if which == "open" else bars[-1].close
        buy = order.action == "BUY"
        limit = order.lmtPrice if order.orderType in ("LMT", "LOC") else None
        meets = limit is None or (limit >= price if buy else limit <= price)
        first = "PreSubmitted" if which == "open" else "Submitted"
        expected = f"{first}, then " + (
            f"fills 1 @ {price_text(price)}" if meets else "Cancelled, error 202"
        )
        did = f"{waiting}, then " + (
            f"fills {sum(s for _, s, *_ in w.fills):g} @ {'/'.join(price_text(p) for p in sorted({p for p, *_ in w.fills}))}"
            if w.fills
            else f"{w.status}, error {w.codes()}"
        )
        return Outcome(expected, did)

    return run


async def past(desk: Desk, when: datetime) -> None:
    """Waits until the gateway's clock has passed `when` (at most the desk's wait)."""
    for _ in range(int(desk.wait / 0.2) + 1):
        if await desk.now() >= when:
            return
        await asyncio.sleep(0.2)
    raise TimeoutError(f"{desk.name}: the gateway's clock did not reach {when:%H:%M:%S}")


CLOSING = datetime(2026, 1, 6, 16, 0, tzinfo=EASTERN)


def day_end(tif: str) -> Callable:
    async def run(desk: Desk) -> Outcome:
        contract = await desk.stock("AMD")
        tape = await desk.tape(contract)
        limit = cents(tape.quotes[-1].bid - 5)
        w = desk.place(
            contract, new_order(action="BUY", orderType="LMT", lmtPrice=limit, tif=tif), tape
        )
        await desk.until(lambda: w.start is not None, "its acknowledgement")
        await past(desk, CLOSING + timedelta(seconds=3))
        await desk.settled(w)
        did = w.status
        desk.cancel(w)
        await desk.until(lambda: w.done, "the order's end")
        return Outcome(
            f"Submitted, then {'Cancelled' if tif == 'DAY' else 'Submitted'}",
            f"Submitted, then {did}",
        )

    return run


async def after_close(desk: Desk) -> Outcome:
    await past(desk, CLOSING + timedelta(seconds=2))
    return await _waits_unfilled(desk, "AMZN", "GTC")


async def oca_together(desk: Desk) -> Outcome:
    contract = await desk.stock("QQQ")
    tape = await desk.tape(contract)
    await desk.fresh(tape)
    group = dict(ocaGroup="table-together", ocaType=1)
    ws = [
        desk.place(
            contract, new_order(action="BUY", orderType="MKT", totalQuantity=4, **group), tape
        )
        for _ in range(2)
    ]
    await desk.until(lambda: all(w.done for w in ws), "both to end")
    return Outcome(
        "Cancelled/Filled, 4 bought",
        f"{'/'.join(sorted(w.status for w in ws))}, {sum(s for w in ws for _, s, *_ in w.fills):g} bought",
    )


async def oca_late(desk: Desk) -> Outcome:
    contract = await desk.stock("QQQ")
    tape = await desk.tape(contract)
    group = dict(ocaGroup="table-late", ocaType=1)
    first = desk.place(
        contract, new_order(action="BUY", orderType="MKT", totalQuantity=4, **group), tape
    )
    await desk.until(lambda: first.done, "the first to fill")
    await desk.fresh(tape)
    late = desk.place(
        contract, new_order(action="BUY", orderType="MKT", totalQuantity=4, **group), tape
    )
    await desk.until(lambda: late.done, "the late one to end")
    return Outcome(
        "Filled; Cancelled, error 201", f"{first.status}; {late.status}, error {late.codes()}"
    )


def bracket(one_by_one: bool) -> Callable:
    async def run(desk: Desk) -> Outcome:
        contract = await desk.stock("QQQ")
        tape = await desk.tape(contract)
        quote = await desk.fresh(tape)
        orders = desk.ib.bracketOrder(
            "BUY", 2, cents(quote.ask + 1), cents(quote.bid - 1), cents(quote.bid - 10)
        )
        ws = []
        for order in orders:
            order.transmit = order.transmit or one_by_one
            if one_by_one:  # a client's order ids rise, and the desk's other rows place orders
                order.orderId = desk.ib.client.getReqId()  # meanwhile: each takes its id as it goes
                order.parentId = 0 if order is orders[0] else orders[0].orderId
            ws.append(desk.place(contract, order, tape))
            if one_by_one:
                await desk.until(lambda: ws[-1].done or ws[-1].start is not None, "its answer")
                await desk.fresh(tape)
        await desk.until(lambda: all(w.done for w in ws), "the bracket to end")
        await desk.settled(ws[-1])
        ids = {w.trade.order.orderId for w in ws}
        seen = [
            t
            for t in await desk.open_elsewhere()
            if t.order.orderId in ids and t.order.clientId == 1
        ]
        mine = [t for t in desk.ib.openTrades() if t.order.orderId in ids]
        return Outcome(
            "Filled/Filled/Cancelled, open here 0, seen open elsewhere 0",
            f"{'/'.join(w.status for w in ws)}, open here {len(mine)}, seen open elsewhere {len(seen)}",
        )

    return run


def refused_change(change: dict) -> Callable:
    async def run(desk: Desk) -> Outcome:
        async with desk.exclusive("SNDL"):
            return await refused_change_under_lock(desk, change)

    return run


async def refused_change_under_lock(desk: Desk, change: dict) -> Outcome:
    if True:
        contract = await desk.stock("SNDL")
        tape = await desk.tape(contract)
        quote = await desk.fresh(tape)
        size = 200_00 + quote.askSize
        w = desk.place(
            contract,
            new_order(action="BUY", orderType="LMT", totalQuantity=size, lmtPrice=quote.ask),
            tape,
        )
        await desk.until(lambda: w.fills, "a part to fill")
        await desk.settled(w)
        for name, value in change.items():
            setattr(w.trade.order, name, value)
        desk.ib.placeOrder(contract, w.trade.order)
        await desk.until(lambda: w.errors, "the refusal")
        await desk.settled(w)
        o, s = w.trade.order, w.trade.orderStatus
        left = size - s.filled
        did = f"error {w.codes()}; holds {o.totalQuantity:g}, {s.status}, {s.remaining:g} left"
        desk.cancel(w)
        await desk.until(lambda: w.done, "the order's end")
        code = 105 if "action" in change else 201
        return Outcome(f"error {code}; holds {size:g}, Submitted, {left:g} left", did)


async def taken_book(desk: Desk) -> Outcome:
    async with desk.exclusive("SNDL"):
        contract = await desk.stock("SNDL")
        tape = await desk.tape(contract)
        quote = await desk.fresh(tape)
        first = desk.place(
            contract, new_order(action="BUY", orderType="MKT", totalQuantity=quote.askSize), tape
        )
        await desk.until(lambda: first.done, "the first buy")
        await desk.until(lambda: tape.current().ask != quote.ask, "the quote without the touch", 2)
        shown = tape.current()
        after = desk.place(contract, new_order(action="BUY", orderType="MKT"), tape)
        await desk.until(lambda: after.done, "the next buy")
    took = f"took {sum(s for _, s, *_ in first.fills):g} @ {price_text(first.fills[0][0])}"
    higher = "a higher ask" if shown.ask > quote.ask else f"ask {price_text(shown.ask)}"
    nxt = after.fills[0][0] if after.fills else None
    return Outcome(
        f"took {quote.askSize:g} @ {price_text(quote.ask)}; shows a higher ask; the next buy fills at it",
        f"{took}; shows {higher}; the next buy fills {'at it' if nxt == shown.ask else f'@ {nxt}'}",
    )


def combo(action: str) -> Callable:
    async def run(desk: Desk) -> Outcome:
        ib_async = client_library()
        low = await spy_option(desk, "C", 6)
        high = await spy_option(desk, "C", 6, away=10)
        tapes = [await desk.tape(low), await desk.tape(high)]
        legs = [
            ib_async.ComboLeg(conId=low.conId, ratio=1, action="BUY", exchange="SMART"),
            ib_async.ComboLeg(conId=high.conId, ratio=1, action="SELL", exchange="SMART"),
        ]
        bag = ib_async.Bag(symbol="SPY", exchange="SMART", currency="USD", comboLegs=legs)
        await desk.fresh(tapes[0])
        quotes: dict[int, Quote] = {}

        def on_fill(trade, fill):
            tape = tapes[0] if fill.contract.conId == low.conId else tapes[1]
            quotes[fill.contract.conId] = tape.quotes[tape.now()]

        w = desk.place(bag, new_order(action=action, orderType="MIDPRICE"), tapes[0])
        w.trade.fillEvent += on_fill
        await desk.until(lambda: w.done, "the combination's fill")
        await desk.settled(w)
        prices = {f.contract.conId: f.execution.price for f in w.trade.fills}
        inside = all(quotes[c].bid <= prices[c] <= quotes[c].ask for c in prices)
        net = prices[low.conId] - prices[high.conId]
        a, b = quotes[low.conId], quotes[high.conId]
        mid = ((a.bid - b.ask) + (a.ask - b.bid)) / 2
        near = abs(net - mid) < 0.01 + 1e-9
        did = f"legs {'inside' if inside else 'OUTSIDE'} their markets, net {price_text(net)} = avg {price_text(w.trade.orderStatus.avgFillPrice)}, {'at' if near else 'away from'} the midpoint"
        return Outcome(
            f"legs inside their markets, net {price_text(net)} = avg {price_text(net)}, at the midpoint",
            did,
        )

    return run


async def no_bid_sell(desk: Desk) -> Outcome:
    option = await spy_option(desk, "C", 0, away=150)  # today's, far out of the money
    tape = await desk.tape(option)
    quote = await desk.fresh(tape)
    w = desk.place(option, new_order(action="SELL", orderType="MKT"), tape)
    await desk.until(lambda: w.start is not None or w.done, "its answer")
    await desk.until(lambda: w.done, "its end", 2)  # done by now, or resting
    did = what_it_did(w) if w.fills else (f"{w.status}, no fill" if w.done else "rests, no fill")
    desk.cancel(w)
    await desk.until(lambda: w.done, "the order's end")
    return Outcome("bid 0, rests, no fill", f"bid {price_text(quote.bid)}, {did}")


async def repeated_leg(desk: Desk) -> Outcome:
    ib_async = client_library()
    call = await spy_option(desk, "C", 6)
    tape = await desk.tape(call)
    legs = [
        ib_async.ComboLeg(conId=call.conId, ratio=ratio, action="BUY", exchange="SMART")
        for ratio in (1, 2)
    ]
    bag = ib_async.Bag(symbol="SPY", exchange="SMART", currency="USD", comboLegs=legs)
    w = desk.place(bag, new_order(action="BUY", orderType="MIDPRICE"), tape)
    await desk.until(lambda: w.done and w.errors, "the refusal")
    return Outcome("Cancelled, error 321", f"{w.status}, error {w.codes()}")


async def exercise(desk: Desk) -> Outcome:
    option = await spy_option(desk, "C", 0, away=-8)  # today's, in the money
    tape = await desk.tape(option)
    w = desk.place(option, new_order(action="BUY", orderType="MKT"), tape)
    await desk.until(lambda: w.fills, "the call's fill")
    await desk.settled(w)
    fill = w.trade.fills[0]
    premium = fill.execution.price * 100 + fill.commissionReport.commission
    await desk.until(
        lambda: any(p.contract.secType == "STK" for p in desk.ib.positions()), "the exercise"
    )
    await desk.settled(w)
    shares = [p for p in desk.ib.positions() if p.contract.secType == "STK"][0]
    # the shares' own (other rows of the session book their own at the same expiry)
    (item,) = [i for i in desk.ib.portfolio() if i.contract.conId == shares.contract.conId]
    realized = f"{item.realizedPNL:.2f}"
    cost = option.strike + premium / 100
    return Outcome(
        f"100 SPY @ {cost:.4f}, realized 0.00",
        f"{shares.position:g} {shares.contract.symbol} @ {shares.avgCost:.4f}, realized {realized}",
    )
