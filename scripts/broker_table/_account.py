"""Rows of the account's own session: how linked orders hold funds, that every order is
answered and an order that does not work holds nothing, how a future's cash moves, and the order
ids a gateway refuses. Each row has the account to itself (one at a time) and leaves it flat."""

from __future__ import annotations

from collections.abc import Callable

from ._desk import (
    Desk,
    Outcome,
    Watched,
    cents,
    client_library,
    option_near,
    price_text,
    spy_option,
)

UNSET_INTEGER = 2**31 - 1  # the client library writes it as an empty field


def new_order(**fields):
    return client_library().Order(**{"totalQuantity": 1, **fields})


def answered(w: Watched) -> bool:
    return w.done or w.start is not None or w.status == "PreSubmitted"


def statuses(ws: list[Watched]) -> str:
    return "/".join(w.status for w in ws)


def errors_of(ws: list[Watched]) -> str:
    codes = [w.codes() for w in ws if w.errors]
    return ", ".join(codes) if codes else "none"


async def flat(desk: Desk) -> None:
    """Cancels what works and closes what is held: the next row meets a fresh account."""
    for trade in desk.ib.openTrades():
        desk.ib.cancelOrder(trade.order)
    await desk.until(lambda: not desk.ib.openTrades(), "the orders' ends")
    for p in desk.ib.positions():
        if p.position:
            action = "SELL" if p.position > 0 else "BUY"
            contract = await desk.contract(p.contract)
            tape = await desk.tape(contract)
            w = desk.place(
                contract,
                new_order(action=action, orderType="MKT", totalQuantity=abs(p.position)),
                tape,
            )
            await desk.until(lambda: w.done, "the close")
    await desk.until(lambda: not any(p.position for p in desk.ib.positions()), "a flat account")
    await desk.now()


def account(run: Callable) -> Callable:
    async def row(desk: Desk) -> Outcome:
        async with desk.exclusive("account"):
            try:
                return await run(desk)
            finally:
                await flat(desk)

    return row


def large_bracket(action: str) -> Callable:
    """300 MSFT, about 126,000 of stock: its entry takes some 63,000 of the 100,000 of funds."""

    async def run(desk: Desk) -> Outcome:
        msft = await desk.stock("MSFT")
        tape = await desk.tape(msft)
        q = await desk.fresh(tape)
        buy = action == "BUY"
        entry = cents(q.ask + 0.05 if buy else q.bid - 0.05)  # through the touch
        profit = cents(entry * (1.01 if buy else 0.99))
        loss = cents(entry * (0.99 if buy else 1.01))
        orders = desk.ib.bracketOrder(action, 300, entry, profit, loss)
        ws = [desk.place(msft, o, tape) for o in orders]
        await desk.until(lambda: all(answered(w) for w in ws), "the bracket's answers")
        await desk.settled(ws[-1])
        return Outcome(
            "Filled/Submitted/Submitted, errors none", f"{statuses(ws)}, errors {errors_of(ws)}"
        )

    return account(run)


def oca_exits(ocaType: int) -> Callable:
    """700 AAPL held (some 80,000 of margin): two exits of the whole holding in one group."""

    async def run(desk: Desk) -> Outcome:
        aapl = await desk.stock("AAPL")
        tape = await desk.tape(aapl)
        bought = desk.place(aapl, new_order(action="BUY", orderType="MKT", totalQuantity=700), tape)
        await desk.until(lambda: bought.done, "the holding's fill")
        q = await desk.fresh(tape)
        group = dict(ocaGroup=f"table-exits-{ocaType}", ocaType=ocaType, totalQuantity=700)
        ws = [
            desk.place(
                aapl,
                new_order(action="SELL", orderType="LMT", lmtPrice=cents(q.ask * 1.02), **group),
                tape,
            ),
            desk.place(
                aapl,
                new_order(action="SELL", orderType="STP", auxPrice=cents(q.bid * 0.98), **group),
                tape,
            ),
        ]
        await desk.until(lambda: all(answered(w) for w in ws), "the exits' answers")
        await desk.settled(ws[-1])
        held = f"holds {bought.fills and sum(s for _, s, *_ in bought.fills):g}"
        return Outcome(
            "holds 700; Submitted/Submitted, errors none",
            f"{held}; {statuses(ws)}, errors {errors_of(ws)}",
        )

    return account(run)


def refused_bracket(which: str) -> Callable:
    """A bracket with one order the gateway refuses: the take-profit off its tick, or an entry
    of a type it does not work."""

    async def run(desk: Desk) -> Outcome:
        aapl = await desk.stock("AAPL")
        tape = await desk.tape(aapl)
        q = await desk.fresh(tape)
        parent, profit, loss = desk.ib.bracketOrder(
            "BUY", 10, cents(q.bid - 1), cents(q.ask + 5), cents(q.bid - 6)
        )
        if which == "profit":
            profit.lmtPrice = cents(q.ask + 5) + 0.003
        else:
            parent.orderType, parent.auxPrice = "REL", 0.01
        ws = [desk.place(aapl, o, tape) for o in (parent, profit, loss)]
        await desk.until(lambda: all(w.done for w in ws), "the bracket's end")
        await desk.settled(ws[-1])
        elsewhere = [t for t in await desk.open_elsewhere() if t.order.clientId == 1]
        # the stop-loss ends with its entry, refused too when it comes after the entry ended
        expected = "entry 201, take-profit 110" if which == "profit" else "entry 387, exits 201/201"
        did = (
            f"entry {ws[0].codes()}, take-profit {ws[1].codes()}"
            if which == "profit"
            else f"entry {ws[0].codes()}, exits {ws[1].codes()}/{ws[2].codes()}"
        )
        return Outcome(
            f"Cancelled/Cancelled/Cancelled, errors: {expected}; open 0",
            f"{statuses(ws)}, errors: {did}; open {len(elsewhere)}",
        )

    return account(run)


async def _held_reserves_nothing(desk: Desk) -> Outcome:
    msft, aapl = await desk.stock("MSFT"), await desk.stock("AAPL")
    tapes = [await desk.tape(msft), await desk.tape(aapl)]
    q = await desk.fresh(tapes[0])
    held = desk.place(
        msft,
        new_order(action="BUY", orderType="LMT", totalQuantity=300, lmtPrice=q.ask, transmit=False),
        tapes[0],
    )
    bought = desk.place(aapl, new_order(action="BUY", orderType="MKT", totalQuantity=400), tapes[1])
    await desk.until(lambda: bought.done, "the buy's end")
    await desk.settled(bought)
    back = "sent back" if held.trade.order.permId else "not sent back"
    return Outcome(
        "held PendingSubmit, sent back; BUY 400 AAPL Filled",
        f"held {held.status}, {back}; BUY 400 AAPL {bought.status}"
        + (f" (error {bought.codes()})" if bought.errors else ""),
    )


def futures_adds(action: str) -> Callable:
    """Three adds of 1 ES, each at the price of a later step: cash moves by commissions."""

    async def run(desk: Desk) -> Outcome:
        ib_async = client_library()
        es = await desk.contract(ib_async.Future("ES", "20260320", "CME"))
        tape = await desk.tape(es)
        await desk.settled(None)
        before = cash(desk)
        prices = []
        for _ in range(3):
            last = tape.current().last
            await desk.until(lambda: tape.current().last != last, "a new price", 20)
            w = desk.place(es, new_order(action=action, orderType="MKT"), tape)
            await desk.until(lambda: w.done, "the fill")
            prices.append(w.fills[0][0] if w.fills else None)
        await desk.settled(w)
        moved = cash(desk) - before
        shown = "/".join(price_text(p) for p in prices if p is not None)
        return Outcome(
            f"fills {shown}; cash {-6.75:+.2f}",
            f"fills {shown}; cash {moved:+.2f}",
        )

    return account(run)


async def _iron_condor(desk: Desk) -> Outcome:
    """60 SPY iron condors, both wings 10 wide: each side holds 60,000 of the 100,000 of funds,
    and only one side can finish in the money. Bought at a credit no market pays, so it works."""
    ib_async = client_library()
    legs = [
        (await spy_option(desk, right, 6, away=away), action)
        for right, away, action in (
            ("P", -25, "BUY"),
            ("P", -15, "SELL"),
            ("C", 15, "SELL"),
            ("C", 25, "BUY"),
        )
    ]
    tapes = [await desk.tape(contract) for contract, _ in legs]
    bag = ib_async.Bag(
        symbol="SPY",
        exchange="SMART",
        currency="USD",
        comboLegs=[
            ib_async.ComboLeg(conId=c.conId, ratio=1, action=action, exchange="SMART")
            for c, action in legs
        ],
    )
    await desk.fresh(tapes[0])
    w = desk.place(
        bag, new_order(action="BUY", orderType="LMT", lmtPrice=-20.0, totalQuantity=60), tapes[0]
    )
    await desk.until(lambda: answered(w), "the condor's answer")
    await desk.settled(w)
    return Outcome("Submitted, errors none", f"{w.status}, errors {errors_of([w])}")


def cash(desk: Desk) -> float:
    values = {v.tag: v.value for v in desk.ib.accountValues() if v.currency == "USD"}
    return float(values["TotalCashValue"])


def order_id(orderId, under: int | None = None) -> Callable:
    """An order whose id no broker takes (`under`: the id its error goes under, when it is not
    the id itself); one the client tracks (a whole number it would not replace) ends."""

    async def run(desk: Desk) -> Outcome:
        aapl = await desk.stock("AAPL")
        await desk.tape(aapl)
        seen = len(desk.errors)
        order = new_order(action="BUY", orderType="LMT", lmtPrice=100.0, orderId=orderId)
        tracked = isinstance(orderId, int) and orderId != 0
        if tracked:
            trade = desk.ib.placeOrder(aapl, order)
        else:
            desk.ib.client.placeOrder(orderId, aapl, order)
        await desk.until(lambda: len(desk.errors) > seen, "the refusal")
        await desk.now()
        reqId, code, _ = desk.errors[seen]
        working = [t for t in await desk.open_elsewhere() if t.order.clientId == 1]
        ended = f", {trade.orderStatus.status}" if tracked else ""
        sent = under if under is not None else orderId
        return Outcome(
            f"error 321 under id {sent}{', Cancelled' if tracked else ''}; working 0",
            f"error {code} under id {reqId}{ended}; working {len(working)}",
        )

    return account(run)


def duplicate_order_id() -> Callable:
    """An order whose id is below one its client used (one it never placed an order with):
    refused as a duplicate, the order of the higher id working on."""

    async def run(desk: Desk) -> Outcome:
        aapl = await desk.stock("AAPL")
        await desk.tape(aapl)
        first = desk.ib.placeOrder(aapl, new_order(action="BUY", orderType="LMT", lmtPrice=100.0))
        await desk.until(lambda: first.orderStatus.status == "Submitted", "the first order")
        used = {t.order.orderId for t in desk.ib.trades()}
        then = max(i for i in range(1, first.order.orderId) if i not in used)
        seen = len(desk.errors)
        low = desk.ib.placeOrder(
            aapl, new_order(action="BUY", orderType="LMT", lmtPrice=100.0, orderId=then)
        )
        await desk.until(lambda: len(desk.errors) > seen, "the refusal")
        await desk.now()
        reqId, code, _ = desk.errors[seen]
        working = [t for t in await desk.open_elsewhere() if t.order.clientId == 1]
        kept = [t.order.orderId for t in working] == [first.order.orderId]
        return Outcome(
            f"error 103 under id {then}, Cancelled; the first works on: True",
            f"error {code} under id {reqId}, {low.orderStatus.status}; the first works on: {kept}",
        )

    return account(run)


def held_of(desk: Desk, symbol: str) -> float:
    return sum(p.position for p in desk.ib.positions() if p.contract.localSymbol == symbol)


def account_value(desk: Desk, tag: str) -> float:
    values = {v.tag: v.value for v in desk.ib.accountValues() if v.currency == "USD"}
    return float(values[tag])


async def _bracket_follows_its_entry(desk: Desk) -> Outcome:
    """A bracket of 10 resting below the market; its entry changed to 9 and through the ask."""
    aapl = await desk.stock("AAPL")
    tape = await desk.tape(aapl)
    q = await desk.fresh(tape)
    orders = desk.ib.bracketOrder("BUY", 10, cents(q.bid - 5), cents(q.ask + 20), cents(q.bid - 30))
    ws = [desk.place(aapl, o, tape) for o in orders]
    await desk.until(lambda: all(answered(w) for w in ws), "the bracket's answers")
    parent = orders[0]
    parent.totalQuantity, parent.lmtPrice = 9, cents(q.ask + 1)
    desk.ib.placeOrder(aapl, parent)
    await desk.until(lambda: ws[0].done, "the entry's fill")
    await desk.settled(ws[0])
    exits = "/".join(f"{w.trade.order.totalQuantity:g}" for w in ws[1:])
    return Outcome(
        "entry Filled 9; exits 9/9; holds 9",
        f"entry {ws[0].status} {ws[0].trade.orderStatus.filled:g}; exits {exits}; "
        f"holds {held_of(desk, 'AAPL'):g}",
    )


async def _resting_order_is_no_cover(desk: Desk) -> Outcome:
    """SELL 5 of an SPY call (some 62,000 of margin), a BUY 11 of it resting at 0.01 (it never
    fills), then SELL 5 of it again (some 62,000 more than the funds left)."""
    call = await spy_option(desk, "C", 5)
    tape = await desk.tape(call)

    async def sold() -> Watched:
        w = desk.place(call, new_order(action="SELL", orderType="MKT", totalQuantity=5), tape)
        await desk.until(lambda: w.done, "the sale's end")
        return w

    first = await sold()
    bid = new_order(action="BUY", orderType="LMT", lmtPrice=0.01, totalQuantity=11)
    resting = desk.place(call, bid, tape)
    await desk.until(lambda: answered(resting), "the resting order's answer")
    second = await sold()
    ws = [first, resting, second]
    return Outcome(
        "Filled/Submitted/Cancelled, errors none/none/201",
        f"{statuses(ws)}, errors {'/'.join(w.codes() or 'none' for w in ws)}",
    )


async def _short_straddle(desk: Desk) -> Outcome:
    """SELL 1 SPY call, then SELL 1 put of its strike: the put adds its leg's requirement beyond
    the call's (none, or a few dollars) and the call's value, not a second naked leg."""
    call, put = await spy_option(desk, "C", 5), await spy_option(desk, "P", 5)
    tapes = {c.conId: await desk.tape(c) for c in (call, put)}
    margins = [account_value(desk, "InitMarginReq")]
    for contract in (call, put):
        w = desk.place(contract, new_order(action="SELL", orderType="MKT"), tapes[contract.conId])
        await desk.until(lambda: w.done, "the sale's end")
        await desk.settled(w)
        margins.append(account_value(desk, "InitMarginReq"))
    callAlone, added = margins[1] - margins[0], margins[2] - margins[1]
    return Outcome(
        "the put adds under a fifth of the call's margin: True",
        f"the put adds under a fifth of the call's margin: {0 < added < callAlone / 5}"
        + ("" if 0 < added < callAlone / 5 else f" ({added:,.2f} of {callAlone:,.2f})"),
    )


async def _calendar(desk: Desk) -> Outcome:
    """SELL 1 SPY call, then BUY 1 of its strike expiring later: the later call covers it."""
    near = await spy_option(desk, "C", 5)
    later = await spy_option(desk, "C", 9)
    far = await desk.contract(
        client_library().Option(
            "SPY", later.lastTradeDateOrContractMonth, near.strike, "C", "SMART"
        )
    )
    margins = []
    for contract, action in ((near, "SELL"), (far, "BUY")):
        w = desk.place(
            contract, new_order(action=action, orderType="MKT"), await desk.tape(contract)
        )
        await desk.until(lambda: w.done, "the order's end")
        await desk.settled(w)
        margins.append(account_value(desk, "InitMarginReq"))
    return Outcome(
        "margin naked after the sale: True; after the purchase 0.00",
        f"margin naked after the sale: {margins[0] > 1_000}; after the purchase {margins[1]:,.2f}",
    )


def under_live_id(ask: str) -> Callable:
    """A request under the id of a live quote line, or under an id no gateway takes."""

    async def run(desk: Desk) -> Outcome:
        aapl = await desk.stock("AAPL")
        tape = await desk.tape(aapl)
        live = desk.ib.wrapper.ticker2ReqId["mktData"][tape.ticker]
        results = []
        for reqId in (live, -5, 2**31 + 7):
            seen = len(desk.errors)
            if ask == "history":
                desk.ib.client.reqHistoricalData(
                    reqId, aapl, "", "1 D", "1 hour", "TRADES", 1, 1, False, []
                )
            elif ask == "contract details":
                desk.ib.client.reqContractDetails(reqId, aapl)
            else:
                desk.ib.client.reqPnL(reqId, "DU1234567", "")
            await desk.until(
                lambda: any(r == reqId for r, _, _ in desk.errors[seen:]), "the refusal"
            )
            results.append(next(c for r, c, _ in desk.errors[seen:] if r == reqId))
        return Outcome(
            "live id 322, id -5 321, id 2^31+7 321",
            "live id {}, id -5 {}, id 2^31+7 {}".format(*results),
        )

    return run


def expiring_pair() -> Callable:
    """A call and a put of today's QQQ expiry, each some 2 in the money, bought seconds before
    the 16:00 expiry: both are exercised and their shares net out."""

    async def run(desk: Desk) -> Outcome:
        call = await option_near(desk, "QQQ", "C", 0, away=-2)
        put = await option_near(desk, "QQQ", "P", 0, away=2)
        for contract in (call, put):
            w = desk.place(
                contract, new_order(action="BUY", orderType="MKT"), await desk.tape(contract)
            )
            await desk.until(lambda: w.done, "the purchase")
        await desk.until(
            lambda: (
                not any(
                    p.position and p.contract.symbol == "QQQ" and p.contract.secType == "OPT"
                    for p in desk.ib.positions()
                )
            ),
            "the expiry",
            desk.wait,
        )
        await desk.now()
        qqq = held_of(desk, "QQQ")
        told = [c for _, c, _ in desk.errors if c in (2701, 2702)]
        return Outcome(
            "options gone; QQQ held 0; notices none",
            f"options gone; QQQ held {qqq:g}; notices {told or 'none'}",
        )

    return run


def rows() -> list[tuple]:
    return [
        (
            "bracket BUY 300 MSFT through the ask, entry over half the funds",
            "account",
            "takes it whole: its exits close what its entry opens",
            large_bracket("BUY"),
        ),
        (
            "bracket SELL 300 MSFT through the bid, entry over half the funds",
            "account",
            "takes it whole: its exits close what its entry opens",
            large_bracket("SELL"),
        ),
        *(
            (
                f"OCA type {ocaType}: SELL LMT 700 and SELL STP 700 of 700 AAPL held",
                "account",
                "takes both: one of them can fill, and it closes the holding",
                oca_exits(ocaType),
            )
            for ocaType in (1, 2, 3)
        ),
        (
            "bracket with its take-profit off its tick",
            "account",
            "ends it whole, each order answered, none left working",
            refused_bracket("profit"),
        ),
        (
            "bracket whose entry is a type the gateway refuses (REL)",
            "account",
            "refuses its exits with it: nothing to close",
            refused_bracket("entry"),
        ),
        (
            "untransmitted BUY 300 MSFT, then BUY 400 AAPL",
            "account",
            "an order that does not work holds no funds",
            account(_held_reserves_nothing),
        ),
        (
            "SELL 1 ES three times, at three prices",
            "account",
            "moves cash by the commissions alone",
            futures_adds("SELL"),
        ),
        (
            "BUY 1 ES three times, at three prices",
            "account",
            "moves cash by the commissions alone",
            futures_adds("BUY"),
        ),
        (
            "BUY 60 SPY iron condors (10-wide wings) at a credit, each side 60,000 of margin",
            "account",
            "holds the larger side alone: one side can lose, never both",
            account(_iron_condor),
        ),
        ("order id -5", "account", "refuses it with its error", order_id(-5)),
        ("order id 0", "account", "refuses it with its error", order_id(0)),
        (
            "order id 2^31-1 (unset, written empty)",
            "account",
            "refuses it with its error",
            order_id(UNSET_INTEGER),
        ),
        ("order id 2^31", "account", "refuses it: its ids are 32-bit", order_id(2**31)),
        ("order id 2^63", "account", "refuses it: its ids are 32-bit", order_id(2**63)),
        ("order id ' 8'", "account", "refuses it: no number it reads", order_id(" 8", -1)),
        ("order id '\u0663'", "account", "refuses it: no number it reads", order_id("\u0663", -1)),
        (
            "order id below one used",
            "account",
            "refuses it as a duplicate id",
            duplicate_order_id(),
        ),
        (
            "bracket BUY 10 AAPL resting, its entry changed to 9 through the ask",
            "account",
            "its exits follow the entry's quantity: they close what it opened",
            account(_bracket_follows_its_entry),
        ),
        (
            "SELL 5 SPY call, BUY 11 of it resting at 0.01, then SELL 5 of it again",
            "account",
            "only what is held covers: the second call is naked and refused",
            account(_resting_order_is_no_cover),
        ),
        (
            "SELL 1 SPY call, then SELL 1 put of its strike (a short straddle)",
            "account",
            "holds the larger leg's requirement and the other's value",
            account(_short_straddle),
        ),
        (
            "SELL 1 SPY call, then BUY 1 call of its strike expiring later (a calendar)",
            "account",
            "the later call covers the earlier one: no margin",
            account(_calendar),
        ),
        *(
            (
                f"{ask} under a live quote line's id, and under ids -5 and 2^31+7",
                "account",
                "refuses each under its id: one id names one thing, ids are 32-bit",
                under_live_id(ask),
            )
            for ask in ("history", "contract details", "P&L")
        ),
        (
            "BUY 1 QQQ call and 1 put of today's expiry, both in the money, at 15:59:40",
            "expiry",
            "exercises both at expiry: their shares net out, nothing lapses or is closed",
            expiring_pair(),
        ),
    ]
