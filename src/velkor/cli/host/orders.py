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

from ..services import OrderLang, OrderMgr
from ..symbols import lookupKey, nameForContract


# Seconds the scale-in automation waits for its contract's first two-sided quote.
SCALE_QUOTE_WAIT = 5.0
# Seconds the scale-in automation leaves a limit working before it steps it towards the far side.
SCALE_STEP_PAUSE = 2.0

# Seconds safeModify waits for a quote to value a change that raises an order's size or price
# (then a sell is refused as not valued; a buy is valued at its limit).
MODIFY_QUOTE_WAIT = 5.0

# Order types that carry a stop or aux price; a change of one on any other type is refused.
AUX_PRICE_TYPES = frozenset(
    {
        "STP",
        "STP LMT",
        "STP PRT",
        "TRAIL",
        "TRAIL LIMIT",
        "TRAIL LIT",
        "TRAIL MIT",
        "LIT",
        "MIT",
        "REL",
        "PASSV REL",
        "REL + LMT",
        "REL + MKT",
        "PEG MKT",
        "PEG MID",
        "PEG STK",
        "PEG BENCH",
        "SNAP MKT",
        "SNAP MID",
        "SNAP PRIM",
    }
)

# Security types traded in parts of a unit; every other one trades whole units.
FRACTIONAL_TYPES = frozenset({"CASH", "CRYPTO"})


class OrderRefused(ValueError):
    """A change or an order the host will not send; its text says why."""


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
        self.ordermgr = OrderMgr(contracts.multiplier)
        self.requestlang = OrderLang()
        self.answers: list = []  # prepared answers for `qask` (tests and scripts)

    @functools.cached_property
    def idb(self):
        """The instrument database through which order prices are rounded to valid ticks."""
        from velkor.kabrenta import IInstrumentDatabase

        return IInstrumentDatabase(self.state)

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
        with a `ValueError` naming it.

        Nothing reaches the broker that `buy` would not send: a value that is not finite, a
        quantity that is not positive or not whole (where whole units trade), a stop or aux
        price on an order type without one, and a change that raises the order's size or
        value beyond order entry's size limits are refused (`OrderRefused`, logged at error
        level). A positive limit for an order working at a credit (a negative limit) is that
        credit."""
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
        try:
            self._changeAllowed(contract, order, update)
        except OrderRefused as refused:
            logger.error(
                "[{}] Change of order {} not sent: {}",
                nameForContract(contract),
                order.orderId,
                refused,
            )
            raise
        for name in ("lmtPrice", "auxPrice"):
            if name in update:
                # a limit to the trader's side of the tick, as order entry rounds it; a trigger
                # price to the nearest tick
                side = order.action if name == "lmtPrice" else None
                update[name] = await self._onTick(contract, update[name], side)
        # The order may have filled or ended while the ticks were looked up; a change of it
        # would be refused by the gateway (and the broker client refuses to send one).
        trade = next((t for t in self.ib.trades() if t.order is order), None)
        if trade is not None and trade.orderStatus.status in OrderStatus.DoneStates:
            raise ValueError(
                f"Order {order.orderId} is no longer working ({trade.orderStatus.status})"
            )
        if not update or all(getattr(order, k) == v for k, v in update.items()):
            return order
        refusal = await self._limitsOfChange(contract, order, trade, update)
        if refusal is not None:
            logger.error(
                "[{}] Change of order {} not sent: {}",
                nameForContract(contract),
                order.orderId,
                refusal,
            )
            raise OrderRefused(refusal)
        changed = copy.copy(order)
        for name, value in update.items():
            setattr(changed, name, value)
        return changed

    def _changeAllowed(self, contract: Contract, order, update: dict) -> None:
        """Refuses values no order may carry; turns a positive limit for a credit into that
        credit (in place)."""
        from velkor.cmds.orders import buy as orderEntry

        for name, value in update.items():
            if not math.isfinite(value):
                raise OrderRefused(f"{name} must be a finite number, not {value}")
        # one unit priced above the largest order value is a typo, whichever way it trades
        unit = self.contracts.multiplier(contract) if contract.secType != "BAG" else 1.0
        for name in ("lmtPrice", "auxPrice"):
            if name in update and abs(update[name]) * unit > orderEntry.BUY_MAX_VALUE:
                raise OrderRefused(
                    f"{name} {update[name]:g} puts one unit above the largest order value of "
                    f"{orderEntry.BUY_MAX_VALUE:,.2f} (setting BUY_MAX_VALUE)"
                )
        quantity = update.get("totalQuantity")
        if quantity is not None:
            if quantity <= 0:
                raise OrderRefused(f"The quantity must be positive: {quantity:g}")
            if contract.secType not in FRACTIONAL_TYPES and quantity != math.trunc(quantity):
                raise OrderRefused(f"Quantity must be a whole number: {quantity:g}")
        if "auxPrice" in update and order.orderType.upper() not in AUX_PRICE_TYPES:
            raise OrderRefused(
                f"A {order.orderType} order has no stop or aux price to change ({update['auxPrice']:g})"
            )
        working = order.lmtPrice
        if (
            update.get("lmtPrice", 0) > 0
            and working is not None
            and math.isfinite(working)
            and working < 0
        ):
            update["lmtPrice"] = -update["lmtPrice"]

    async def _limitsOfChange(self, contract: Contract, order, trade, update: dict) -> str | None:
        """The size limits' refusal of a change that raises the order's size or its limit (so
        its value), as order entry holds a new order; None for one that raises neither."""
        from velkor.cmds.orders import buy as orderEntry

        quantity = update.get("totalQuantity", order.totalQuantity)
        limit = update.get("lmtPrice", order.lmtPrice)
        limit = limit if limit is not None and abs(limit) < 1e300 else None
        before = (
            order.lmtPrice if order.lmtPrice is not None and abs(order.lmtPrice) < 1e300 else None
        )
        raises = quantity > order.totalQuantity or (
            limit is not None and (before is None or limit > before)
        )
        if not raises:
            return None
        filled = trade.orderStatus.filled if trade is not None else 0.0
        left = max(quantity - (filled or 0.0), 0.0)
        legs = await self._exposureLegs(contract)
        if legs is None:
            return f"the legs of {nameForContract(contract)} are not known, so the change cannot be valued"
        signed = left if order.action.upper() == "BUY" else -left
        return orderEntry.limit_refusal(self.ib, legs, signed, limit, exclude=order)

    async def _exposureLegs(self, contract: Contract):
        """(contract, signed ratio, bid, ask) of each leg, as order entry's size limits read an
        order; None when a leg of a combination cannot be found."""
        if contract.secType != "BAG":
            return [(contract, 1.0, *await self._twoSidedQuote(contract, MODIFY_QUOTE_WAIT))]
        legs = []
        for leg in contract.comboLegs or []:
            found = self.contracts.conIdCache.get(leg.conId)
            if found is None:
                (found,) = await self.contracts.qualify(Contract(conId=leg.conId))
            if found is None:
                return None
            side = 1.0 if leg.action.upper() == "BUY" else -1.0
            legs.append(
                (found, side * leg.ratio, *await self._twoSidedQuote(found, MODIFY_QUOTE_WAIT))
            )
        return legs or None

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
        options). The quantity is what is left to close: the position net of this client's
        working orders that close it, so that a second eviction while the first works sends no
        second close; a position those orders fully cover is left out."""
        pattern = sym.strip().upper()
        wildcard = any(mark in pattern for mark in "*?[")
        closing = self._workingCloses()
        found = []
        for item in self.ib.portfolio():
            c = item.contract
            if not item.position:
                continue
            key = lookupKey(c).upper()
            local = (c.localSymbol or "").upper().replace(" ", "")
            if pattern == "*":
                matched = True
            elif wildcard:
                matched = any(fnmatch(n, pattern) for n in (key, c.symbol.upper(), local))
            else:
                matched = pattern in (key, local)
            if not matched:
                continue
            side = "SELL" if item.position > 0 else "BUY"
            left = abs(item.position) - closing.get((c.conId, side), 0.0)
            if left <= 0:
                continue
            amount = math.copysign(left if qty is None else min(abs(qty), left), item.position)
            found.append((c, amount, item.marketPrice))
        return found

    def _workingCloses(self) -> dict:
        """(contract id, side) -> the quantity this client's working outright orders have yet to
        fill on that side."""
        working: dict = {}
        for trade in self.ib.openTrades():
            order = trade.order
            if order.clientId != self.state.clientId or not trade.contract.conId:
                continue
            left = order.totalQuantity - trade.orderStatus.filled
            if left > 0:
                key = (trade.contract.conId, order.action.upper())
                working[key] = working.get(key, 0.0) + left
        return working

    def _mid(self, contract: Contract) -> float | None:
        entry = self.quotes.quoteState.get(lookupKey(contract))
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
        details = self.contracts.detailsCache.get(contract.conId)
        tick = details.minTick if details and details.minTick else 0.01
        return round(round(price / tick) * tick, self.contracts.decimals(contract))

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
        the order. Refusals that can be known now (an instrument the broker takes no orders on,
        a quantity or a value beyond order entry's size limits at the typed limit or at a quote
        already here) are raised at once, as ValueError, so the caller starts nothing; those
        found later (a dollar amount sized at the first quote) are logged at error level by the
        automation, which then sends nothing.

        The order keeps its typed type: MKT and PRTMKT go out as one market order, AF as one
        limit at the far side, MIDPRICE as one MIDPRICE order (the typed price its cap). LMT is
        the scale-in: a limit that starts `tickLow` of the spread from the near side towards the
        far side, and every SCALE_STEP_PAUSE seconds moves `tickHigh` of the spread further
        (at least one tick), never past the far side of the moment nor past a typed limit,
        until it fills or rests at its typed limit. Every limit goes out on the trader's side
        of the tick."""
        from velkor.cmds.orders import buy as orderEntry

        refusal = orderEntry.untradable_refusal(contract)
        if refusal is not None:
            raise ValueError(refusal)
        price = request.price
        if price is None:
            bid, ask = self.quotes.currentQuote(lookupKey(contract), False)
            price = ask if request.qty > 0 else bid
        if not request.isMoney or (price is not None and price > 0):
            self._scaleQuantity(contract, request, price)
        return self._scaleIn(contract, request, float(tickLow), float(tickHigh))

    async def _scaleIn(self, contract, request, tickLow: float, tickHigh: float):
        from ib_async import Order

        name = nameForContract(contract)
        buy = request.qty > 0
        action = "BUY" if buy else "SELL"
        market = request.algo in ("MKT", "PRTMKT", "MIDPRICE")
        bid, ask = await self._twoSidedQuote(contract)
        if (bid is None or ask is None) and not (market and not request.isMoney):
            logger.error("[{}] Scale-in not started: no two-sided quote to price from", name)
            return None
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
                return self.ib.placeOrder(contract, order)
            cap = (
                None
                if request.price is None
                else await self._onTick(contract, request.price, action)
            )
            if request.algo == "AF" and cap is None:
                limit = await self._farTick(contract, far, buy)
            else:
                start = near + (far - near) * tickLow if request.algo == "LMT" else far
                limit = await self._onTick(contract, self._towards(start, far, cap, buy), action)
            quantity = self._scaleQuantity(contract, request, limit)
        except ValueError as refused:
            logger.error("[{}] Scale-in not started: {}", name, refused)
            return None
        order = Order(action=action, totalQuantity=quantity, orderType="LMT", lmtPrice=limit)
        trade = self.ib.placeOrder(contract, order)
        key = lookupKey(contract)
        while request.algo == "LMT" and not trade.isDone() and limit != cap:
            await asyncio.sleep(SCALE_STEP_PAUSE)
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
            except ValueError as refused:
                logger.error("[{}] Scale-in stopped: {}", name, refused)
                break
            if moved == limit:  # at the far side or the typed limit: it works there
                continue
            limit = moved
            order = copy.copy(trade.order)
            order.lmtPrice = limit
            trade = self.ib.placeOrder(contract, order)
        return trade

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
        wait = SCALE_QUOTE_WAIT if wait is None else wait
        key = lookupKey(contract)
        if key not in self.quotes.quoteState:
            self.quotes.addQuoteFromContract(contract)
        pause, waited = 0.05, 0.0
        while True:
            bid, ask = self.quotes.currentQuote(key, False)
            bid, ask = (side if side is not None and side > 0 else None for side in (bid, ask))
            if (bid is not None and ask is not None) or waited >= wait:
                return bid, ask
            await asyncio.sleep(pause)
            waited += pause

    def _scaleQuantity(self, contract, request, price: float | None) -> float:
        """Units the scale-in sends: the typed quantity, or as many as a dollar amount buys at
        `price`. Held to order entry's size limits (`buy.limit_refusal`), valued at `price`, as
        `buy` holds an order, unless it only reduces the position net of the working orders
        that already reduce it; ValueError with the reason when it may not go out. Without a
        price yet, only the quantity is judged."""
        from velkor.cmds.orders import buy as orderEntry

        try:
            multiplier = float(contract.multiplier or 1)
        except ValueError:
            multiplier = 1.0
        each = abs(price) * multiplier if price is not None and price == price else 0.0
        quantity = abs(request.qty)
        if request.isMoney:
            quantity = math.floor(quantity / each) if each > 0 else 0
            if quantity < 1:
                raise ValueError(f"${abs(request.qty):,g} does not cover one at {price}")
        change = quantity if request.qty > 0 else -quantity
        known = price if price is not None and price == price else 0.0  # no price: quantity only
        legs = [(contract, 1.0, known, known)]
        refusal = orderEntry.limit_refusal(self.ib, legs, change, known)
        if refusal is not None:
            raise ValueError(refusal)
        return quantity


def limitDirection(side: str | None):
    """The rounding of a limit price of `side` to the trader's side of the tick: down to buy, up
    to sell (for a credit too: a buy rounded down asks for more of it); the nearest tick for no
    side."""
    from halvix.numeric import ROUND

    if side is None:
        return ROUND.NEAR
    return ROUND.DOWN if side.upper() == "BUY" else ROUND.UP
