"""The host's order helpers: questions for the pickers, order changes, closing orders for held
positions, prices rounded to ticks and the scale-in automation."""

from __future__ import annotations

import asyncio
import copy
import functools
import math
import os
from fnmatch import fnmatch

from ib_async import Contract, OrderStatus
from loguru import logger

from ..symbols import lookupKey, nameForContract


# Seconds the scale-in automation waits for its contract's first two-sided quote.
SCALE_QUOTE_WAIT = 5.0


class NoTerminalToAsk(RuntimeError):
    """`qask` was called with no terminal to ask on and no prepared answer."""


class Orders:
    """Order helpers that commands call on the host."""

    @functools.cached_property
    def idb(self):
        """The instrument database through which order prices are rounded to valid ticks."""
        from velkor.kabrenta import IInstrumentDatabase

        return IInstrumentDatabase(self)

    async def qask(self, questions):
        """Asks the questions; a map of question text to answer, or None when abandoned.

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
                answer = await q.ask_async()
                name = getattr(q, "name", None) or str(len(answers))
            else:
                name = getattr(q, "name", None) or getattr(q, "message", None) or str(q)
                choices = getattr(q, "choices", None)
                if getattr(q, "multiple", False):
                    # an empty checkbox has nothing to tick: answered at once, with nothing ticked
                    answer = (
                        await questionary.checkbox(name, choices=choices).ask_async()
                        if choices
                        else []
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
                    answer = await prompt.ask_async()
            if answer is None:
                return None
            answers[name] = answer
        return answers

    async def safeModify(self, contract: Contract, order, **changes):
        """A new order carrying the changes (`lmtPrice`, `stop`/`auxPrice`, `totalQuantity`);
        the same order back when nothing would change. Prices are rounded to the contract's
        tick through the instrument database, as the order-entry command rounds them; a price
        that cannot be rounded, or that rounds to nothing for an outright contract, is refused
        with a `ValueError` naming it."""
        names = {
            "lmtPrice": "lmtPrice",
            "stop": "auxPrice",
            "auxPrice": "auxPrice",
            "totalQuantity": "totalQuantity",
        }
        update = {names[k]: float(v) for k, v in changes.items() if k in names and v is not None}
        unknown = set(changes) - set(names)
        if unknown:
            raise TypeError(f"safeModify() cannot change {', '.join(sorted(unknown))}")
        for name in ("lmtPrice", "auxPrice"):
            if name in update:
                update[name] = await self._onTick(contract, update[name])
        # The order may have filled or ended while the ticks were looked up; a change of it
        # would be refused by the gateway (and the broker client refuses to send one).
        trade = next((t for t in self.ib.trades() if t.order is order), None)
        if trade is not None and trade.orderStatus.status in OrderStatus.DoneStates:
            raise ValueError(
                f"Order {order.orderId} is no longer working ({trade.orderStatus.status})"
            )
        if not update or all(getattr(order, k) == v for k, v in update.items()):
            return order
        changed = copy.copy(order)
        for name, value in update.items():
            setattr(changed, name, value)
        return changed

    async def _onTick(self, contract: Contract, price: float) -> float:
        """`price` at the nearest valid tick of the contract."""
        from halvix.numeric import ROUND

        rounded = await self.idb.round(contract, price, ROUND.NEAR)
        if rounded is None:
            raise ValueError(f"No tick rules for {nameForContract(contract)}: {price} not sent")
        rounded = float(rounded)
        if rounded <= 0 and contract.secType != "BAG":
            raise ValueError(
                f"{price} rounds to {rounded} at the tick of {nameForContract(contract)}"
            )
        return rounded

    def contractsForPosition(self, sym: str, qty: float | None = None) -> list:
        """(contract, quantity to close signed as held, market price) for positions matching `sym`
        (a symbol, quote key, glob pattern or "*"); empty when none match."""
        pattern = sym.strip().upper()
        found = []
        for item in self.ib.portfolio():
            c = item.contract
            names = {
                lookupKey(c).upper(),
                c.symbol.upper(),
                (c.localSymbol or "").upper().replace(" ", ""),
            }
            if not item.position or not (pattern == "*" or any(fnmatch(n, pattern) for n in names)):
                continue
            amount = (
                item.position
                if qty is None
                else math.copysign(min(abs(qty), abs(item.position)), item.position)
            )
            found.append((c, amount, item.marketPrice))
        return found

    def _mid(self, contract: Contract) -> float | None:
        entry = self.quoteState.get(lookupKey(contract))
        ticker = (
            entry.ticker
            if entry
            else next((t for t in self.ib.tickers() if t.contract.conId == contract.conId), None)
        )
        if ticker is None:
            return None
        price = ticker.midpoint()
        price = ticker.marketPrice() if price != price else price
        return None if price != price else price

    def orderPriceForContract(self, contract: Contract, position: float):
        """The price at which a closing order for the position would go: the quote's midpoint,
        rounded to the contract's tick (or the portfolio mark without a live quote)."""
        price = self._mid(contract)
        if price is None:
            item = next(
                (i for i in self.ib.portfolio() if i.contract.conId == contract.conId), None
            )
            price = item.marketPrice if item else None
        if price is None:
            return None
        details = self.detailsCache.get(contract.conId)
        tick = details.minTick if details and details.minTick else 0.01
        return round(round(price / tick) * tick, self.decimals(contract))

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
        """Scale-in automation: a limit order that starts at the near side of the quote and is
        stepped by one tick towards the far side (at most `tickHigh` ticks) until it fills."""
        return self._scaleIn(contract, request, tickLow, tickHigh)

    async def _scaleIn(self, contract, request, tickLow, tickHigh, pause: float = 2.0):
        from ib_async import LimitOrder

        buy = request.qty > 0
        bid, ask = await self._twoSidedQuote(contract)
        start = bid if buy else ask
        if start is None:
            logger.error("[{}] No quote to scale in from", nameForContract(contract))
            return None
        details = self.detailsCache.get(contract.conId)
        tick = details.minTick if details and details.minTick else 0.01
        price = start + (tickLow or 0) * tick * (1 if buy else -1)
        try:  # a step of the smallest tick can fall between the ticks of a wider price band
            limit = await self._onTick(contract, price)
            quantity = self._scaleQuantity(contract, request, limit)
        except ValueError as refused:
            logger.error("[{}] Scale-in not started: {}", nameForContract(contract), refused)
            return None
        trade = self.ib.placeOrder(contract, LimitOrder("BUY" if buy else "SELL", quantity, limit))
        for _ in range(int(max(tickHigh or 0, 0))):
            await asyncio.sleep(pause)
            if trade.isDone():
                break
            price += tick if buy else -tick
            try:
                limit = await self._onTick(contract, price)
            except ValueError as refused:
                logger.error("[{}] Scale-in stopped: {}", nameForContract(contract), refused)
                break
            order = copy.copy(trade.order)
            order.lmtPrice = limit
            trade = self.ib.placeOrder(contract, order)
        return trade

    async def _twoSidedQuote(self, contract) -> tuple[float | None, float | None]:
        """(bid, ask) of the contract's live quote, started when the quote table lacks it and
        waited for at most SCALE_QUOTE_WAIT seconds; a side that has not come is None."""
        key = lookupKey(contract)
        if key not in self.quoteState:
            self.addQuoteFromContract(contract)
        pause, waited = 0.05, 0.0
        while True:
            bid, ask = self.currentQuote(key, False)
            bid, ask = (side if side is not None and side > 0 else None for side in (bid, ask))
            if (bid is not None and ask is not None) or waited >= SCALE_QUOTE_WAIT:
                return bid, ask
            await asyncio.sleep(pause)
            waited += pause

    def _scaleQuantity(self, contract, request, limit: float) -> float:
        """Units the scale-in sends: the typed quantity, or as many as a dollar amount buys at
        the first price. Held to order entry's size limits, as `buy` holds an order, unless it
        only reduces the position; ValueError with the reason when it may not go out."""
        from velkor.cmds.orders import buy as orderEntry

        try:
            multiplier = float(contract.multiplier or 1)
        except ValueError:
            multiplier = 1.0
        each = abs(limit) * multiplier
        quantity = abs(request.qty)
        if request.isMoney:
            quantity = math.floor(quantity / each) if each > 0 else 0
            if quantity < 1:
                raise ValueError(f"${abs(request.qty):,g} does not cover one at {limit}")
        held = sum(p.position for p in self.ib.positions() if p.contract.conId == contract.conId)
        change = quantity if request.qty > 0 else -quantity
        if not (held * change < 0 and abs(change) <= abs(held)):
            refusal = orderEntry.size_limit_refusal(quantity, quantity * each)
            if refusal is not None:
                raise ValueError(refusal)
        return quantity
