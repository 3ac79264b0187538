"""The order book an order meets: the touch (the quote's best price and size) and levels one
tick apart behind it. Orders take what they fill from it level by level, so an order larger than
the touch fills in parts at worse prices; what an order took is gone until the market's next
step, and the quote and the market-depth subscription show the book without it (a touch taken
whole leaves the quote to the next level), so the next order walks on from there."""

from __future__ import annotations

import math
import random

from ib_async import Contract, DOMLevel, Ticker

from ..market import increment, roundTo

MARKET_MAKERS = ["NSDQ", "ARCA", "BATS", "EDGX", "IEX", "MEMX", "NYSE"]
# Levels of the book one order walks in one go (the touch included): what it does not meet there
# works on and meets the book of a later step.
BOOK_LEVELS = 10
PRICE_EPSILON = 1e-9

Level = tuple[float, float]  # (price, size)


def _lot(contract: Contract) -> float:
    """Sizes of a stock's book are round lots; of the others, contracts."""
    return 100.0 if contract.secType == "STK" else 1.0


class BookMixin:
    """The levels of each side of a book, and what the orders of this market took from them."""

    def _initState(self) -> None:
        super()._initState()
        # (conId, side) -> (the book it was taken from, price -> size taken)
        self._taken: dict[tuple[int, str], tuple[tuple, dict[float, float]]] = {}
        self._takes: dict[int, int] = {}  # conId -> how often orders took from its book

    @staticmethod
    def _madeTouch(ticker: Ticker, buy: bool) -> tuple[float, float]:
        """The touch of one side as the market made it (before what orders took from it)."""
        made = getattr(ticker, "_madeTouch", None)
        if made is not None:
            return made[buy]
        return (ticker.ask, ticker.askSize) if buy else (ticker.bid, ticker.bidSize)

    def _levels(self, ticker: Ticker, buy: bool, count: int) -> list[Level]:
        """The side of a filled ticker's book an order of this side meets (the asks to buy, the
        bids to sell), best first, as the market made it; an instrument without a book (an
        index) trades any size at its last. A side nobody quotes (no price, or a bid of 0 for
        an option nobody bids for) has nothing to meet: a market order works on until someone
        quotes it, as at a broker, never filled at the last or at nothing."""
        contract = ticker.contract
        best, size = self._madeTouch(ticker, buy)
        if contract.secType == "IND":
            return [] if ticker.last != ticker.last else [(ticker.last, math.inf)]
        if not best > 0:
            return []
        lot = _lot(contract)
        if not size == size or size <= 0:
            size = lot
        step = ticker.minTick
        if not step == step or step <= 0:
            step = increment(self.market.ruleFor(contract), best)
        side = "ask" if buy else "bid"
        rng = random.Random(f"book:{contract.conId}:{self.market.movedAt(contract)}:{side}")
        levels = [(best, float(size))]
        for k in range(1, count):
            price = roundTo(best + (k if buy else -k) * step, step)
            if price <= 0:
                break
            levels.append((price, float(rng.randrange(1, 40)) * lot))
        return levels

    def _bookSide(self, contract: Contract, action: str, count: int = BOOK_LEVELS) -> list[Level]:
        ticker = Ticker(contract=contract)
        self._fill(ticker)
        return self._levels(ticker, action.upper() == "BUY", count)

    def _takenFrom(self, ticker: Ticker, buy: bool, levels: list[Level]) -> dict[float, float]:
        """price -> size that orders took from these levels since the market last moved."""
        key = (ticker.contract.conId, "ask" if buy else "bid")
        saved = self._taken.get(key)
        if saved is None or not levels:
            return {}
        if saved[0] != (self.market.movedAt(ticker.contract), levels[0]):
            del self._taken[key]  # the market has moved on: the book is whole again
            return {}
        return saved[1]

    def _left(self, ticker: Ticker, buy: bool, count: int) -> list[Level]:
        """The levels of one side with what orders took from them gone (`count` levels as the
        market made them, less those taken whole)."""
        levels = self._levels(ticker, buy, count)
        taken = self._takenFrom(ticker, buy, levels)
        if not taken:
            return levels
        levels = self._levels(ticker, buy, count + len(taken))
        left = [(price, size - taken.get(price, 0.0)) for price, size in levels]
        return [(price, size) for price, size in left if size > PRICE_EPSILON][:count]

    def _applyTaken(self, ticker: Ticker) -> None:
        """Shows a filled ticker's touch less what orders took from it since the market last
        moved (the market's own touch is kept for the book behind it)."""
        ticker._madeTouch = {
            False: (ticker.bid, ticker.bidSize),
            True: (ticker.ask, ticker.askSize),
        }
        for buy in (False, True):
            key = (ticker.contract.conId, "ask" if buy else "bid")
            if key not in self._taken:
                continue
            left = self._left(ticker, buy, 1)
            if not left or left[0] == self._madeTouch(ticker, buy):
                continue
            price, size = left[0]
            if buy:
                ticker.ask, ticker.askSize = price, size
            else:
                ticker.bid, ticker.bidSize = price, size

    def _showTaken(self, contract: Contract) -> None:
        """A subscribed quote shows at once what a fill took from its book."""
        ticker = self._tickers.get(self._key(contract))
        if ticker is None:
            return
        self._fill(ticker)
        ticker.updateEvent.emit(ticker)
        self.pendingTickersEvent.emit({ticker})

    def _take(
        self,
        contract: Contract,
        action: str,
        quantity: float,
        limit: float | None = None,
        *,
        allOrNone: bool = False,
        commit: bool = True,
    ) -> list[Level]:
        """The fills (price, size) an order of `quantity` meets now, no worse than `limit`: level
        by level, less what other orders took from this book. With `allOrNone`, nothing unless
        all of it fills; with `commit` false, a look that takes nothing (a whatIf)."""
        buy = action.upper() == "BUY"
        levels = self._bookSide(contract, action)
        if not levels:
            return []
        key = (contract.conId, "ask" if buy else "bid")
        stamp = (self.market.movedAt(contract), levels[0])
        saved = self._taken.get(key)
        taken = dict(saved[1]) if saved is not None and saved[0] == stamp else {}
        if taken:  # the levels taken whole are behind the ones it meets
            levels = self._bookSide(contract, action, BOOK_LEVELS + len(taken))
        fills, left = [], quantity
        for price, size in levels:
            if left <= 0:
                break
            if limit is not None and (
                price > limit + PRICE_EPSILON if buy else price < limit - PRICE_EPSILON
            ):
                break
            part = min(size - taken.get(price, 0.0), left)
            if part > 0:
                fills.append((price, part))
                taken[price] = taken.get(price, 0.0) + part
                left -= part
        if allOrNone and left > 0:
            return []
        if commit:
            self._taken[key] = (stamp, taken)
            # a quote of this contract that shows what was taken is another quote
            self._takes[contract.conId] = self._takes.get(contract.conId, 0) + 1
            self._tookFrom(contract.conId)
        return fills

    def _fillDepth(self, ticker: Ticker) -> None:
        """The depth rows of a subscribed ticker: its book, one row a level, or with smart depth
        each level's size shared among the market makers quoting it."""
        rows = getattr(ticker, "_depthRows", None)
        if (
            rows is None
            or self._key(ticker.contract) not in self._depthSubs
            or ticker.bid != ticker.bid
        ):
            return
        numRows, smart = rows
        # The rows follow from the touch, the market's step and what orders took: while those
        # stand, the rows stand too, and a subscriber is told nothing (a depth of many rows is
        # made again only when its book moved).
        moved = self.market.movedAt(ticker.contract)
        takes = self._takes.get(ticker.contract.conId, 0)
        book = (
            moved,
            takes,
            ticker.bid,
            ticker.bidSize,
            ticker.ask,
            ticker.askSize,
            ticker.minTick,
        )
        if getattr(ticker, "_depthOf", None) == book:
            return
        ticker._depthOf = book
        lot = _lot(ticker.contract)
        rng = random.Random(f"depth:{ticker.contract.conId}:{moved}")
        for side, buy in ((ticker.domBids, False), (ticker.domAsks, True)):
            side.clear()
            for price, size in self._left(ticker, buy, numRows):
                if not smart:
                    side.append(DOMLevel(price, size, ""))
                    continue
                makers = rng.sample(MARKET_MAKERS, rng.randrange(1, 4))
                lots = max(int(size // lot), 1)
                makers = makers[: min(len(makers), lots)]
                cuts = sorted(rng.sample(range(1, lots), len(makers) - 1)) if lots > 1 else []
                for maker, start, end in zip(makers, [0, *cuts], [*cuts, lots]):
                    side.append(DOMLevel(price, (end - start) * lot, maker))
            del side[numRows:]
