"""What the broker closes by itself: the shares an expiry left that the account cannot carry, and
an account in deficit.

A close is made at the market's next price, as a broker liquidates: at once while the contract
trades in its regular hours, else at its next open (`_pendingCloses`, worked at each move of the
market). It is booked at the touch (the bid to sell, the ask to buy) with the commission an order
of its size pays; it is the broker's, not a client's order, so no execution comes with it, only
the positions and the account that change, and the notice to every client.

An account in deficit (excess liquidity below zero: its equity with loan value under its
maintenance margin) is acted on at each move of the market, as a broker acts: first the working
orders whose fill would take funds are cancelled (of every client), then positions are closed at
market, the one whose close frees the most excess liquidity first and of it no more than brings the excess
liquidity back to zero or above, until it is not negative or nothing more trades now (the rest at
the next move that finds its market open). Every client is told under no request, with error
`DEFICIT_NOTICE` (a chosen code), what was done and why.
"""

from __future__ import annotations

from collections.abc import Iterator

from ib_async import Contract, OrderStatus, Position

from .common import Area, _Holding, _multiplier

# The error that tells every client, under no request, what the broker did of itself about an
# account in deficit, or closed as an expiry's notice said (a chosen code).
DEFICIT_NOTICE = 2702
# A deficit is acted on in at most this many closes a move of the market (each a holding's), so
# that a move's work stays bounded; the rest follow at the next moves.
CLOSES_PER_MOVE = 50
# Holdings weighed for a close between two yields of a move's work.
WEIGHED_TOGETHER = 50


def _side(signed: float) -> str:
    return "BUY" if signed > 0 else "SELL"


class ClosingMixin(Area):
    """Closes at market what the account cannot carry."""

    def _initState(self) -> None:
        super()._initState()
        # conId -> [contract, signed quantity to trade, why]: closes that wait for their market
        self._pendingCloses: dict[int, list] = {}

    def _closeAtMarket(self, contract: Contract, signed: float, why: str) -> None:
        """Closes `signed` units of a holding (a buy closes a short position) at the next price:
        now when its market trades, else at its next open."""
        waiting = self._pendingCloses.get(contract.conId)
        if waiting is not None:
            waiting[1] += signed
        else:
            self._pendingCloses[contract.conId] = [contract, signed, why]
        self._workPendingCloses()

    def _workPendingCloses(self) -> bool:
        """Makes the closes whose market trades now; true when one was made."""
        made = False
        for conId, (contract, signed, why) in list(self._pendingCloses.items()):
            if not self.market.tradable(contract):
                continue
            del self._pendingCloses[conId]
            held = self._holdings.get(conId)
            if held is None or not held.position or held.position * signed > 0:
                continue  # closed or turned since: nothing of it is left to close
            signed = max(signed, -held.position) if signed < 0 else min(signed, -held.position)
            price = self._closeHolding(held, signed)
            if price is None:
                self._pendingCloses[conId] = [contract, signed, why]  # no price yet
                continue
            made = True
            self._accountNotice(
                DEFICIT_NOTICE,
                f"Closed by the broker: {'bought' if signed > 0 else 'sold'} {abs(signed):,g} "
                f"{self._nameOf(contract)} at {price:g}, closing {why}",
                contract,
            )
        return made

    @staticmethod
    def _nameOf(contract: Contract) -> str:
        return contract.localSymbol or contract.symbol

    def _closeHolding(self, held: _Holding, signed: float) -> float | None:
        """Books a close of `signed` units at the touch with its commission; answers its price
        (None when the market shows none)."""
        price = self._touch(held.contract, _side(signed))
        if price is None or not price > 0:
            return None
        commission = self._commission(held.contract, abs(signed), price)
        self._bookFill(held, signed, price, commission)
        self.positionEvent.emit(Position(self.account, held.contract, held.position, held.avgCost))
        return price

    # ------------------------------------------------------------------ a deficit

    def _actingOnDeficit(self) -> Iterator[None]:
        """Acts on an account in deficit (cancels, then closes) and publishes what changed."""
        acted = self._workPendingCloses()
        excess = self._account()["ExcessLiquidity"]
        if excess >= 0:
            if acted:
                yield from self._publishing()
            return
        cancelled = self._cancelAddingMargin(excess)
        closed = []
        # the holdings that trade now, the one whose close frees the most first: weighed once
        # a move (a piece of work between two yields each so many), then closed in that order
        weighed = []
        for count, held in enumerate(list(self._holdings.values()), 1):
            if held.position and self.market.tradable(held.contract):
                weighed.append((self._excessFreed(held, -held.position), held))
            if count % WEIGHED_TOGETHER == 0:
                yield
        weighed.sort(key=lambda each: -each[0])
        for freed, held in weighed[:CLOSES_PER_MOVE]:
            if freed <= 0 or self._account()["ExcessLiquidity"] >= 0:
                break
            if not held.position:
                continue
            signed = self._fewestToClose(held, -held.position)
            before = held.position
            price = self._closeHolding(held, signed)
            if price is None or held.position == before:
                continue
            closed.append(
                f"{'bought' if signed > 0 else 'sold'} {abs(signed):,g} "
                f"{self._nameOf(held.contract)} at {price:g}"
            )
            yield
        if cancelled or closed:
            after = self._account()["ExcessLiquidity"]
            done = "; ".join(
                part
                for part in (
                    f"cancelled order{'s' if len(cancelled) > 1 else ''} " + ", ".join(cancelled)
                    if cancelled
                    else "",
                    ", ".join(closed),
                )
                if part
            )
            holding = any(h.position for h in self._holdings.values())
            left = (
                "" if after >= 0 or not holding else "; the rest is closed when its market trades"
            )
            self._accountNotice(
                DEFICIT_NOTICE,
                f"Account in deficit: excess liquidity {excess:,.2f} USD; the broker {done}; "
                f"excess liquidity now {after:,.2f} USD{left}",
            )
        if acted or cancelled or closed:
            yield from self._publishing()

    def _cancelAddingMargin(self, excess: float) -> list[str]:
        """Cancels every working order whose fill would take funds; answers them as
        "id 4 of client 1"."""
        cancelled = []
        for trade in self.openTrades():
            status = trade.orderStatus
            if status.status in OrderStatus.DoneStates or not status.remaining > 0:
                continue
            signed = status.remaining if trade.order.action.upper() == "BUY" else -status.remaining
            if self._fundsNeeded([(trade.contract, signed)])[0] <= 0:
                continue
            self._endOrder(
                trade,
                f"the account is in deficit (excess liquidity {excess:,.2f} USD), and the "
                "order would take funds",
                DEFICIT_NOTICE,
            )
            cancelled.append(f"id {trade.order.orderId} of client {trade.order.clientId}")
        return cancelled

    def _excessFreed(self, held: _Holding, signed: float) -> float:
        """What closing `signed` units of a holding at the touch adds to the excess liquidity:
        the maintenance margin it frees and what the trade moves the equity with loan value by
        (options and futures have no loan value; the touch is off the mark)."""
        contract = held.contract
        price = self._touch(contract, _side(signed))
        if price is None:
            return 0.0
        symbols = {contract.symbol}
        before = self._marginWith([], symbols)[1]
        after = self._marginWith([(contract, signed)], symbols)[1]
        mult = _multiplier(contract)
        if contract.secType == "STK":
            equity = signed * (self._mark(contract) - price) * mult
        elif contract.secType == "FUT":
            equity = signed * (self._mark(contract) - price) * mult
        else:
            equity = -signed * price * mult
        equity -= self._commission(contract, abs(signed), price)
        return before - after + equity

    def _fewestToClose(self, held: _Holding, signed: float) -> float:
        """Of the close of `signed` units, the fewest whole units that bring the excess
        liquidity to zero or above (all of them when none fewer do)."""
        excess = self._account()["ExcessLiquidity"]
        whole = int(abs(signed))
        sign = 1.0 if signed > 0 else -1.0
        if whole < 1 or excess + self._excessFreed(held, signed) < 0:
            return signed
        low, high = 0, whole  # closing `high` is enough, `low` is not
        while high - low > 1:
            middle = (low + high) // 2
            if excess + self._excessFreed(held, sign * middle) >= 0:
                high = middle
            else:
                low = middle
        return sign * high
