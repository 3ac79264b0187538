"""The scale-in automation (`scale`): a limit that starts inside the spread and steps towards
the far side until it fills or rests at its typed limit, or one order of the typed type; each
order and step judged by the order gate as it goes out and followed to the broker's answer."""

from __future__ import annotations

import asyncio
import copy
import math
import weakref

from ib_async import Contract
from loguru import logger
from velkor.helpers import brokerAnswer, brokerRefusal, changeAnswer, quotesArrived, secondsSetting
from velkor.ordergate import untradable_refusal

from ..symbols import lookupKey, nameForContract
from .order_prices import OrderPricesMixin

# The scale-in's waits (SCALE_QUOTE_WAIT, SCALE_STEP_PAUSE, SCALE_ANSWER_WAIT) are settings of
# the module that holds `Orders`, where scripts and the settings table find them: read at use.
_SETTINGS = "velkor.cli.host.orders"

# What a scale-in's line is told when the automation ends (fails, or is stopped) before the broker
# answered its first order.
_UNANSWERED_END = "Scale-in ended before its first order was answered"


def _scaleStepPause() -> float:
    return secondsSetting(_SETTINGS, "SCALE_STEP_PAUSE")


def _answerWait() -> float:
    return secondsSetting(_SETTINGS, "SCALE_ANSWER_WAIT")


class ScaleInMixin(OrderPricesMixin):
    """The scale-in automations, each followed until its first order is answered."""

    def _initState(self) -> None:
        super()._initState()
        # each scale-in automation not yet asked after: the future of its first order's outcome
        self._scaleStarts: weakref.WeakKeyDictionary = weakref.WeakKeyDictionary()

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

    async def _twoSidedQuote(
        self, contract, wait: float | None = None
    ) -> tuple[float | None, float | None]:
        """(bid, ask) of the contract's live quote, started when the quote table lacks it and
        waited for at most `wait` seconds (SCALE_QUOTE_WAIT when not given); a side that has
        not come is None."""
        if wait is None:
            wait = secondsSetting(_SETTINGS, "SCALE_QUOTE_WAIT")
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
