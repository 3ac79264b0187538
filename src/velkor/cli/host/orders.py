"""The host's order helpers: questions for the pickers, order changes, closing orders for held
positions, prices rounded to ticks and the scale-in automation.

Every order and change these paths send goes through the host's order gate (`self.ib`, a
`velkor.ordergate.OrderGate`), after `await self.ib.ready(contract)` has learned the account for
it; the gate judges each once, as it goes out, and a refusal of it is an `OrderRefused` naming
its reason (a refused change is said on a line of the host's own)."""

from __future__ import annotations

import asyncio
import contextlib
import copy
import functools
import math
import os
import time
import weakref
from decimal import Decimal
from fnmatch import fnmatch

from ib_async import Contract
from loguru import logger
from velkor.helpers import (
    brokerAnswer,
    brokerRefusal,
    changeAnswer,
    filedOptionName,
    quotesArrived,
    secondsSetting,
)
from velkor.ordergate import CLOSE_REF, untradable_refusal

from ..services import OrderLang, OrderMgr
from ..symbols import lookupKey, nameForContract
from .cancels import CancelAnswers
from .changes import ChangeRefusals
from .outgrown import OutgrownOrders


# Seconds the scale-in automation waits for its contract's first two-sided quote.
SCALE_QUOTE_WAIT = 5.0
# Seconds the scale-in automation leaves a limit working before it steps it towards the far side.
SCALE_STEP_PAUSE = 2.0
# Seconds the scale-in automation waits for the broker's answer to its order and to each step.
SCALE_ANSWER_WAIT = 5.0


# What a scale-in's line is told when the automation ends (fails, or is stopped) before the broker
# answered its first order.
_UNANSWERED_END = "Scale-in ended before its first order was answered"


def _scaleStepPause() -> float:
    return secondsSetting(__name__, "SCALE_STEP_PAUSE")


class NoTerminalToAsk(RuntimeError):
    """`qask` was called with no terminal to ask on and no prepared answer."""


class Orders:
    """Order helpers that commands call on the host, the order manager and the order language.

    `contracts` and `quotes` are the host's contract look-ups and quote table; `state` is the
    host itself, whose client id marks this client's orders and which the instrument database
    reads."""

    def __init__(self, ib, contracts, quotes, state):
        self.ib = ib
        self.contracts = contracts
        self.quotes = quotes
        self.state = state
        self.ordermgr = OrderMgr(contracts.multiplier, self.roundForSide)
        self.requestlang = OrderLang()
        self.answers: list = []  # prepared answers for `qask` (tests and scripts)
        # each scale-in automation not yet asked after: the future of its first order's outcome
        self._scaleStarts: weakref.WeakKeyDictionary = weakref.WeakKeyDictionary()
        ib.onRefused(self._onRefused)
        self.cancels = CancelAnswers(ib)  # each cancel sent, followed up to the broker's answer
        self.changes = ChangeRefusals(ib)  # a refused change leaves its order working here too
        self.outgrown = OutgrownOrders(ib, self._describe)  # reducing orders that no longer do
        self._lineStarted = time.monotonic()

    @functools.cached_property
    def idb(self):
        """The instrument database through which order prices are rounded to valid ticks."""
        from velkor.kabrenta import IInstrumentDatabase

        return IInstrumentDatabase(self.state)

    async def loadTickRules(self, contract: Contract) -> None:
        """Fetches the instrument's tick rules into memory (from the data directory or the
        broker, once per trading class); a failure is logged and leaves prices for it unshown."""
        try:
            await self.idb.iiCache.fetch(self.idb, contract)
        except Exception as error:
            logger.warning("[{}] Tick rules not loaded: {}", nameForContract(contract), error)

    async def qask(self, questions):
        """Asks the questions; a map of question text to answer, or None when abandoned. Ctrl-C
        at a question raises KeyboardInterrupt, the user's interruption, to the command that
        asked (a command that does not catch it ends there, and the terminal says so once).

        Prepared answers (`answers`, one map per call) are used first, so scripts and tests
        can answer; otherwise it asks at the terminal when there is one."""
        if self.answers:
            return self.answers.pop(0)
        if not os.isatty(0):
            # Nobody was asked, so nobody declined: the command ends with this error, never
            # with the answer of a user who cancelled.
            logger.warning("No terminal to ask on; the questions are left unanswered")
            raise NoTerminalToAsk(
                "no terminal to ask on (input is piped): give the choice on the command line"
            )
        import questionary

        answers = {}
        for q in questions:
            if hasattr(q, "ask_async"):
                answer = await _asked(q)
                name = getattr(q, "name", None) or str(len(answers))
            else:
                name = getattr(q, "name", None) or getattr(q, "message", None) or str(q)
                choices = getattr(q, "choices", None)
                if getattr(q, "multiple", False):
                    # an empty checkbox has nothing to tick: answered at once, with nothing ticked
                    answer = (
                        await _asked(questionary.checkbox(name, choices=choices)) if choices else []
                    )
                elif choices is not None and not choices:
                    logger.warning("{}: nothing to choose from", name)
                    return None
                else:
                    prompt = (
                        questionary.select(name, choices=choices)
                        if choices
                        else questionary.text(name)
                    )
                    answer = await _asked(prompt)
            if answer is None:
                return None
            answers[name] = answer
        return answers

    async def safeModify(self, contract: Contract, order, **changes):
        """A new order carrying the changes (`lmtPrice`, `stop`/`auxPrice`, `totalQuantity`);
        the same order back when nothing would change. Prices are rounded to the contract's
        tick through the instrument database, as the order-entry command rounds them; a price
        that cannot be rounded, or that rounds to nothing for an outright contract, is refused:
        said on a line of its own, and answered as no change (the same order back), as every
        refusal of a change is. A positive limit for an order working at a credit (a negative
        limit) is that credit.

        The change is judged by the order gate as the order it would become, whole, over the
        account learned for it (last, with the quotes that value it): a change the gate refuses
        is said on a line of its own and answered as no change (the same order back), and one it
        takes is judged again as it is sent (`placeOrder`)."""
        names = {
            "lmtPrice": "lmtPrice",
            "stop": "auxPrice",
            "auxPrice": "auxPrice",
            "totalQuantity": "totalQuantity",
        }
        unknown = set(changes) - set(names)
        if unknown:
            raise TypeError(f"safeModify() cannot change {', '.join(sorted(unknown))}")
        update = {names[k]: float(v) for k, v in changes.items() if v is not None}
        working = order.lmtPrice
        if (
            update.get("lmtPrice", 0) > 0
            and working is not None
            and math.isfinite(working)
            and working < 0
        ):
            update["lmtPrice"] = -update["lmtPrice"]
        try:
            for name in ("lmtPrice", "auxPrice"):
                if name in update and math.isfinite(update[name]):
                    # a limit to the trader's side of the tick, as order entry rounds it; a
                    # trigger price to the nearest tick (a value no tick holds is the gate's)
                    side = order.action if name == "lmtPrice" else None
                    with contextlib.suppress(ArithmeticError):
                        update[name] = await self._onTick(contract, update[name], side)
        except ValueError as refused:
            self._said(contract, order, str(refused))
            return order
        if not update or all(getattr(order, k) == v for k, v in update.items()):
            return order
        changed = changedOrder(order, update)
        await self.ib.ready(contract)
        # judged here, as it would go out, so that a change the gate refuses is no change made:
        # the order comes back as it stands, and the refusal is said
        refusal = self.ib.refusal(contract, changed)
        if refusal is not None:
            self._said(contract, order, refusal)
            return order
        return changed

    @staticmethod
    def _said(contract: Contract, order, refusal: str) -> None:
        """Says a refused change on a line of its own."""
        logger.error(
            "[{}] Change of order {} not sent: {}",
            nameForContract(contract),
            order.orderId,
            refusal,
        )

    def _onRefused(self, contract: Contract, order, refusal: str) -> None:
        """The gate refused an order: a change of a placed one (it has an id) is said here; a new
        order's refusal is said by whoever sent it."""
        if order.orderId:
            self._said(contract, order, refusal)

    async def _onTick(self, contract: Contract, price: float, side: str | None = None) -> float:
        """`price` at a valid tick of the contract: on the trader's side of it for a limit of
        `side` ("BUY" rounds down, "SELL" up: never paying more or taking less than asked, a
        credit included), the nearest tick without a side."""
        rounded = await self.idb.round(contract, price, limitDirection(side))
        if rounded is None:
            raise ValueError(f"No tick rules for {nameForContract(contract)}: {price} not sent")
        rounded = float(rounded)
        if rounded <= 0 and contract.secType != "BAG":
            raise ValueError(
                f"{price} rounds to {rounded} at the tick of {nameForContract(contract)}"
            )
        return rounded

    def contractsForPosition(self, sym: str, qty: float | None = None) -> list:
        """(contract, quantity to close signed as held, market price) for positions matching `sym`;
        empty when none match.

        "*" matches every position and a pattern with wildcards ("AAPL*", "MES*") the quote key,
        symbol or local symbol (blanks removed) it fits; a bare symbol matches only the instrument
        whose quote key, or local symbol without blanks, equals it (AAPL the stock, never its
        options); an option named on an underlying whose options the broker lists in a class of
        their own (SPX's, in SPXW: `filedOptionName`) matches the one held in that class, when
        none is held under the name as typed. The quantity is what is left to close: the position
        net of the closes earlier evictions (of any client of the account: each carries the gate's
        mark) still have working, so that a second eviction sends no second close; a position
        those closes fully cover is left out. Any other working order of the account (of any
        client, a combination holding the instrument as a leg included) that would close the same
        position is not counted: each is named on a warning line of its own, since if both fill
        the account ends on the other side. Read without waiting: the account as last known (the gate says when its list
        of the other clients' orders is old); the gate judges each close again when it is sent,
        over the account as the gateway then reports it, and never sends more than is left."""
        pattern = sym.strip().upper()
        wildcard = any(mark in pattern for mark in "*?[")
        # An option typed under its underlying's root where the broker lists it in another class
        # (SPX's in SPXW) is the position held in that class, unless one is held as typed.
        filed = pattern if wildcard else filedOptionName(pattern)
        working = self.ib.openTrades()
        exact, aliased = [], []
        for item in self.ib.portfolio():
            c = item.contract
            if not item.position:
                continue
            key = lookupKey(c).upper()
            local = (c.localSymbol or "").upper().replace(" ", "")
            if pattern == "*":
                exact.append(item)
            elif wildcard:
                if any(fnmatch(n, pattern) for n in (key, c.symbol.upper(), local)):
                    exact.append(item)
            elif pattern in (key, local):
                exact.append(item)
            elif filed in (key, local):
                aliased.append(item)
        found = []
        for item in exact or aliased:
            c = item.contract
            evicting, closes, others = self._closing(working, c.conId, item.position)
            left = abs(item.position) - evicting
            if left <= 0:
                logger.warning(
                    "[{}] Nothing is left to close of {}: the {:,g} held are closed by working "
                    "closes: {}",
                    lookupKey(c),
                    nameForContract(c),
                    item.position,
                    "; ".join(self._describe(t) for t in closes),
                )
                continue
            if others:
                logger.warning(
                    "[{}] Other working orders would also close this position: {}; if they fill "
                    "as well as this close, the account ends on the other side",
                    lookupKey(c),
                    "; ".join(self._describe(t) for t in others),
                )
            amount = math.copysign(left if qty is None else min(abs(qty), left), item.position)
            found.append((c, amount, item.marketPrice))
        # The orders that carry these closes are judged and marked as closes by the gate.
        self.ib.closing([(c.conId, "SELL" if a > 0 else "BUY", abs(a)) for c, a, _ in found])
        return found

    def _closing(self, working: list, conId: int, position: float) -> tuple[float, list, list]:
        """Of the account's working trades: what the closes of evictions (the gate's mark) still
        have to fill against the position on contract `conId`, those closes, and the other trades
        that would reduce it (outright, or as a leg of a combination)."""
        evicting, closes, others = 0.0, [], []
        for trade in working:
            order = trade.order
            left = order.totalQuantity - (trade.orderStatus.filled or 0.0)
            if left <= 0:
                continue
            side = 1.0 if order.action.upper() == "BUY" else -1.0
            contract = trade.contract
            if contract.secType == "BAG":
                change = sum(
                    side * (1.0 if leg.action.upper() == "BUY" else -1.0) * leg.ratio * left
                    for leg in contract.comboLegs or []
                    if leg.conId == conId
                )
            else:
                change = side * left if contract.conId == conId else 0.0
            if not change or change * position > 0:
                continue  # closes nothing of it
            if order.orderRef == CLOSE_REF:
                evicting += abs(change)
                closes.append(trade)
            else:
                others.append(trade)
        return evicting, closes, others

    def _describe(self, trade, whole: bool = False) -> str:
        """A working order as the eviction's warning names it: id, side, quantity (what is left
        of it; with `whole`, all of it), instrument, type and price, and its client when it is
        another's."""
        order = trade.order
        left = order.totalQuantity - (0.0 if whole else trade.orderStatus.filled or 0.0)
        text = (
            f"order {order.orderId} {order.action} {left:g} "
            f"{self.contracts.nameForContract(trade.contract)} {order.orderType}"
        )
        if (
            order.lmtPrice is not None
            and math.isfinite(order.lmtPrice)
            and abs(order.lmtPrice) < 1e300
        ):
            text += f" @ {order.lmtPrice:g}"
        if order.clientId != self.state.clientId:
            text += f" (client {order.clientId})"
        return text

    def lineStarts(self) -> None:
        """A command line of its own starts: closes an earlier line's eviction handed out and did
        not send (refused, or never started) are not this line's orders, nor is the account's list
        of working orders it asked for as it read them the one its orders are judged over."""
        self._lineStarted = time.monotonic()
        self.ib.closing(None)
        self.ib.lineStarts()

    async def closesOfLine(self) -> None:
        """Makes the other clients' working orders, whose closes `contractsForPosition` nets
        positions against, as the gateway lists them since this line began: a list from before
        (a close in it may have ended since, or one come) is asked for again and waited for.
        ConnectionError when the gateway does not list them."""
        await self.ib.listedSince(self._lineStarted)

    def _mid(self, contract: Contract) -> float | None:
        entry = self.quotes.quoteState.get(lookupKey(contract))
        ticker = (
            entry.ticker
            if entry
            else next((t for t in self.ib.tickers() if t.contract.conId == contract.conId), None)
        )
        if ticker is None:
            return None
        price = _midpoint(ticker)
        price = ticker.marketPrice() if price != price else price
        return None if price != price else price

    def orderPriceForContract(self, contract: Contract, position: float):
        """The price at which a closing order for the position would go: the quote's midpoint
        (or the portfolio mark without a live quote) on the instrument's own ticks, on the
        trader's side of one (a long's close sells, so up; a short's buys, so down); None while
        there is no price or the instrument's tick rules are not known."""
        price = self._mid(contract)
        if price is None:
            item = next(
                (i for i in self.ib.portfolio() if i.contract.conId == contract.conId), None
            )
            price = item.marketPrice if item else None
        if price is None or price != price:
            return None
        return self.roundForSide(contract, price, "SELL" if position > 0 else "BUY")

    def roundForSide(self, contract: Contract, price: float, action: str) -> float | None:
        """`price` on the instrument's own ticks (its price bands included), on the trader's side
        for an order to `action`: down to buy, up to sell. None while the instrument's tick rules
        are not in memory (their fetch is started then) or do not cover its exchange."""
        known = self.contracts.conIdCache.get(contract.conId, contract)
        record = self.idb.iiCache.lookup(known)
        if record is None:
            self.idb.load(known)
            return None
        names = (known.exchange, contract.exchange, contract.primaryExchange, "SMART")
        exchange = next((n for n in names if n and n in record.exchanges), None)
        if exchange is None:
            return None
        return float(record.round(exchange, price, limitDirection(action)))

    def orderPriceForSpread(self, contracts, qty) -> dict:
        """Midpoint value of a spread from its legs' held directions."""
        held = {i.contract.conId: i.position for i in self.ib.portfolio()}
        total = 0.0
        for contract in contracts:
            mid = self._mid(contract)
            if mid is None:
                return {"mid": None, "legs": len(contracts)}
            total += math.copysign(1, held.get(contract.conId, 1)) * mid
        return {"mid": round(total, 2), "legs": len(contracts), "qty": qty}

    def positionActiveLifecycleDoctrine(
        self, contract: Contract, request, tickLow: float, tickHigh: float
    ):
        """Scale-in automation for a request of the order language: the coroutine that works
        the order. Its first step is judged through the order gate now, as the task is made, over
        what is known now (the typed limit, or a quote already here; without either, its units
        alone): a refusal (an instrument the broker takes no orders on, a quantity or a value
        beyond the size limits, tick bounds that step away from the market) is raised at once,
        as ValueError, so the caller starts nothing and its line fails with the reason; what can
        only be known later (a dollar amount sized at the first quote, the gate's judgment as
        each order goes out) is logged at error level by the automation, which then sends
        nothing.

        The order keeps its typed type: MKT and PRTMKT go out as one market order, AF as one
        limit at the far side, MIDPRICE as one MIDPRICE order (the typed price its cap). LMT is
        the scale-in: a limit that starts `tickLow` of the spread from the near side towards the
        far side (0 the near side, 1 the far side), and every SCALE_STEP_PAUSE seconds moves
        `tickHigh` of the spread further (at least one tick), never past the far side of the
        moment nor past a typed limit, until it fills or rests at its typed limit. A dollar
        amount is sized at the dearest price its steps may reach, so that the stepping never
        spends more: a buy at its typed limit, else at the far side of its start, which its steps
        then never pass; a sell at its first price. Every limit goes out on the trader's side of
        the tick, through the order gate."""
        _scaleStepPause()  # a pause the steps cannot take refuses the scale-in before it starts
        _answerWait()  # as does a wait for the broker's answers it cannot take
        refusal = untradable_refusal(contract)
        if refusal is not None:
            raise ValueError(refusal)
        tickLow, tickHigh = _tickBounds(request, tickLow, tickHigh)
        price = request.price
        if price is None:
            bid, ask = self.quotes.currentQuote(lookupKey(contract), False)
            price = ask if request.qty > 0 else bid
        if price is not None and price > 0:
            self._scaleQuantity(contract, request, price, check=True)
        elif not request.isMoney:  # no price to value it at yet: its units alone
            self._scaleQuantity(contract, request, math.nan, check=True)
        first = asyncio.get_running_loop().create_future()
        automation = self._scaleIn(contract, request, tickLow, tickHigh, first)
        self._scaleStarts[automation] = first
        return automation

    async def scaleInStarted(self, task) -> str | None:
        """How the first order of the scale-in that `task` runs (the task `task_create` made of
        the automation) fared, once the broker answered it: None when it works, filled or went
        unanswered in time (said in the log), else why it is not working: the broker's refusal,
        or what kept the automation from sending it. A task that ends before its first order
        (stopped before it began) is said as such. Nothing to wait for: None."""
        automation = getattr(task, "coroutine", None)
        first = None if automation is None else self._scaleStarts.pop(automation, None)
        if first is None:
            return None
        task.add_done_callback(lambda _: first.done() or first.set_result(_UNANSWERED_END))
        # shielded: a line cut short (Ctrl-C) stops waiting, never the automation's work
        return await asyncio.shield(first)

    async def _place(self, contract: Contract, order, changing=None):
        """Sends an order or a change through the gate, the account's working orders learned
        for it first; OrderRefused with the gate's reason. A change of `changing` (the trade it
        changes) that ended meanwhile (filled while the orders were learned) is not sent: the
        ended trade is answered."""
        await self.ib.ready(contract)
        if changing is not None and changing.isDone():
            return changing
        return self.ib.placeOrder(contract, order)

    async def _scaleIn(self, contract, request, tickLow: float, tickHigh: float, first):
        """The automation's work; `first` gets its first order's outcome (`scaleInStarted`)."""
        try:
            return await self._scaleSteps(contract, request, tickLow, tickHigh, first)
        finally:
            if not first.done():
                first.set_result(_UNANSWERED_END)

    async def _scaleSteps(self, contract, request, tickLow: float, tickHigh: float, first):
        from ib_async import Order

        name = nameForContract(contract)
        buy = request.qty > 0
        action = "BUY" if buy else "SELL"
        market = request.algo in ("MKT", "PRTMKT", "MIDPRICE")
        bid, ask = await self._twoSidedQuote(contract)
        if (bid is None or ask is None) and not (market and not request.isMoney):
            return _refused(
                first, f"[{name}] Scale-in not started: no two-sided quote to price from"
            )
        near, far = (bid, ask) if buy else (ask, bid)
        try:
            if market:  # one order of the typed type; valued at the far side when quoted
                typed = request.price
                quantity = self._scaleQuantity(contract, request, far if typed is None else typed)
                order = Order(
                    action=action,
                    totalQuantity=quantity,
                    orderType={"PRTMKT": "MKT PRT"}.get(request.algo, request.algo),
                )
                if typed is not None:
                    order.lmtPrice = await self._onTick(contract, typed, action)
                trade = await self._place(contract, order)
                await self._answered(trade, first)
                return trade
            cap = (
                None
                if request.price is None
                else await self._onTick(contract, request.price, action)
            )
            if request.algo == "AF" and cap is None:
                limit = await self._farTick(contract, far, buy)
            else:
                if request.isMoney and buy and cap is None:
                    # the far side of the start bounds the steps: the amount is sized there
                    cap = await self._farTick(contract, far, buy)
                start = near + (far - near) * tickLow if request.algo == "LMT" else far
                limit = await self._onTick(contract, self._towards(start, far, cap, buy), action)
            dearest = cap if buy and cap is not None else limit
            quantity = self._scaleQuantity(contract, request, dearest)
            order = Order(action=action, totalQuantity=quantity, orderType="LMT", lmtPrice=limit)
            trade = await self._place(contract, order)
        except ValueError as refused:
            return _refused(first, f"[{name}] Scale-in not started: {refused}")
        stuck = None
        if request.algo == "LMT" and limit == cap:  # a bound it starts at leaves no step to take
            stuck = (
                f"[{name}] Scale-in takes no step: order {trade.order.orderId} starts at its bound "
                f"{cap:g} (the {'ask' if buy else 'bid'} is {far:g}) and rests there until it "
                "fills or is cancelled"
            )
        if not await self._answered(trade, first, stuck):
            return trade
        key = lookupKey(contract)
        while request.algo == "LMT" and not trade.isDone() and limit != cap:
            await asyncio.sleep(_scaleStepPause())
            if trade.isDone():
                break
            bid, ask = self.quotes.currentQuote(key, False)
            if bid and ask and bid == bid and ask == ask:  # else the last quote's sides stay
                near, far = (bid, ask) if buy else (ask, bid)
            step = abs(far - near) * tickHigh
            try:
                moved = await self._onTick(
                    contract, self._towards(limit + (step if buy else -step), far, cap, buy), action
                )
                if moved == limit:  # less than a tick: one tick towards the far side
                    moved = await self._nextTick(contract, limit, buy)
                ceiling = cap if cap is not None else await self._farTick(contract, far, buy)
                moved = min(moved, ceiling) if buy else max(moved, ceiling)
                if moved == limit:  # at the far side or the typed limit: it works there
                    continue
                order = copy.copy(trade.order)
                order.lmtPrice = moved
                trade = await self._place(contract, order, changing=trade)
                if trade.isDone():
                    break  # ended while the orders were learned: no change was sent
                refusal = brokerRefusal(await changeAnswer(self.ib, trade, order, _answerWait()))
                if refusal is not None:
                    logger.error(
                        "[{}] Scale-in stopped: the broker refused the change of order {} to {:g}: "
                        "{}; it works on at {:g}",
                        name,
                        trade.order.orderId,
                        moved,
                        refusal,
                        limit,
                    )
                    break
                limit = moved
            except ValueError as refused:
                logger.error("[{}] Scale-in stopped: {}", name, refused)
                break
        return trade

    async def _answered(self, trade, first, stuck: str | None = None) -> bool:
        """Waits for the broker's answer to the scale-in's order just sent and tells `first`:
        True when it works (or filled, or no answer came in time: said, and it is worked on),
        False when the broker refused it (said at error level: the automation ends). `stuck`:
        why it will not step, said as a warning with the line's answer while the order works."""
        wait = _answerWait()
        answer = await brokerAnswer(self.ib, trade, wait)
        name = nameForContract(trade.contract)
        refusal = brokerRefusal(answer)
        if refusal is not None:
            _refused(
                first,
                f"[{name}] Scale-in ended: the broker refused {self._describe(trade, whole=True)}: "
                f"{refusal}",
            )
            return False
        if answer is None:
            logger.warning(
                "[{}] No answer from the broker to order {} within {:g} s; the scale-in goes on",
                name,
                trade.order.orderId,
                wait,
            )
        else:
            logger.info("[{}] Scale-in sent {}", name, self._describe(trade, whole=True))
        if stuck is not None and not trade.isDone():
            logger.warning("{}", stuck)
        if not first.done():
            first.set_result(None)
        return True

    @staticmethod
    def _towards(price: float, far: float, cap: float | None, buy: bool) -> float:
        """`price` held at the far side and at the typed limit (a buy never above them, a sell
        never below), cleared of the binary noise of the sums it came from."""
        for bound in (far, cap):
            if bound is not None:
                price = min(price, bound) if buy else max(price, bound)
        return round(price, 9)

    async def _farTick(self, contract, far: float, buy: bool) -> float:
        """The far side of the quote on a valid tick, rounded towards trading."""
        from halvix.numeric import ROUND

        rounded = await self.idb.round(contract, far, ROUND.UP if buy else ROUND.DOWN)
        if rounded is None:
            raise ValueError(f"No tick rules for {nameForContract(contract)}: {far} not sent")
        return float(rounded)

    async def _nextTick(self, contract, price: float, buy: bool) -> float:
        """The valid tick next to `price` towards the far side (up to buy, down to sell)."""
        from halvix.numeric import ROUND

        nudge = max(abs(price), 1.0) * 1e-12
        moved = await self.idb.round(
            contract, price + (nudge if buy else -nudge), ROUND.UP if buy else ROUND.DOWN
        )
        if moved is None:
            raise ValueError(f"No tick rules for {nameForContract(contract)}: {price} not stepped")
        return float(moved)

    async def _twoSidedQuote(
        self, contract, wait: float | None = None
    ) -> tuple[float | None, float | None]:
        """(bid, ask) of the contract's live quote, started when the quote table lacks it and
        waited for at most `wait` seconds (SCALE_QUOTE_WAIT when not given); a side that has
        not come is None."""
        if wait is None:
            wait = secondsSetting(__name__, "SCALE_QUOTE_WAIT")
        key = lookupKey(contract)
        if key not in self.quotes.quoteState:
            self.quotes.addQuoteFromContract(contract)

        def sides() -> tuple[float | None, float | None]:
            bid, ask = self.quotes.currentQuote(key, False)
            return tuple(side if side is not None and side > 0 else None for side in (bid, ask))

        await quotesArrived(self.ib, lambda: None not in sides(), wait)
        return sides()

    def _scaleQuantity(self, contract, request, price: float, check: bool = False) -> float:
        """Units the scale-in sends: the typed quantity, or as many as a dollar amount buys at
        `price`; ValueError when an amount does not cover one. With `check`, its first step is
        judged by the gate's size limits as well, over the account as last learned (the gate
        judges every order again when it goes out), by its units alone while no `price` values
        it: ValueError with the reason."""
        each = abs(price) * self.contracts.multiplier(contract) if price == price else 0.0
        quantity = abs(request.qty)
        if request.isMoney:
            quantity = math.floor(quantity / each) if each > 0 else 0
            if quantity < 1:
                raise ValueError(f"${abs(request.qty):,g} does not cover one at {price}")
        if check:
            action = "BUY" if request.qty > 0 else "SELL"
            refusal = self.ib.limitRefusal(
                contract, action, quantity, request.price, priced=price == price
            )
            if refusal is not None:
                raise ValueError(refusal)
        return quantity


def _answerWait() -> float:
    return secondsSetting(__name__, "SCALE_ANSWER_WAIT")


def _refused(first, why: str) -> None:
    """Says why the scale-in sends nothing more, at error level, and tells its line."""
    logger.error("{}", why)
    if not first.done():
        first.set_result(why)


def _tickBounds(request, tickLow, tickHigh) -> tuple[float, float]:
    """The scale-in's tick bounds, refused (ValueError naming the bound) when they would start
    or step the order away from the market: `ticklow` places the start between the near side
    (0) and the far side (1) of the quote, `tickhigh` is the share of the spread each step moves
    towards the far side (at least 0; a step is at least one tick). A start past the far side
    starts at it."""
    side = "buy" if request.qty > 0 else "sell"
    low, high = float(tickLow), float(tickHigh)
    if not (0 <= low < math.inf):
        raise ValueError(
            f"ticklow={low:g} would start the {side} beyond the near side of the quote, away from "
            "the market (0 starts at the near side, 1 at the far side)"
        )
    if not (0 <= high < math.inf):
        raise ValueError(
            f"tickhigh={high:g} would step the {side} away from the market (each step moves that "
            "share of the spread towards the far side: 0 or more)"
        )
    return low, high


def changedOrder(order, update: dict):
    """A copy of `order` carrying the values of `update` (field name -> value)."""
    changed = copy.copy(order)
    for name, value in update.items():
        setattr(changed, name, value)
    return changed


def limitDirection(side: str | None):
    """The rounding of a limit price of `side` to the trader's side of the tick: down to buy, up
    to sell (for a credit too: a buy rounded down asks for more of it); the nearest tick for no
    side."""
    from halvix.numeric import ROUND

    if side is None:
        return ROUND.NEAR
    return ROUND.DOWN if side.upper() == "BUY" else ROUND.UP


def _midpoint(ticker) -> float:
    """The quote's midpoint, added up in decimal: the float sum of two prices on the tick can
    land off it (229.59 + 229.61 makes 229.60000000000002, which a sell's rounding takes up a
    tick); NaN without a two-sided quote."""
    if not ticker.hasBidAsk():
        return math.nan
    return float((Decimal(repr(ticker.bid)) + Decimal(repr(ticker.ask))) / 2)


async def _asked(question):
    """A question's answer at the terminal. Ctrl-C, which the question reads as a key, raises
    KeyboardInterrupt (the library's own `ask_async` would print "Cancelled by user" and answer
    nothing, as if the question had been left); the question leaves the signal to the terminal."""
    if getattr(question, "should_skip_question", False):
        return question.default
    return await question.application.run_async(handle_sigint=False)
