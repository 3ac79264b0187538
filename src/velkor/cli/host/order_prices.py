"""Order prices on the instrument's own ticks: limits rounded to the trader's side of a tick and
trigger prices to the nearest, through the instrument database (`idb`), and the prices closing
orders go at (a position's, a spread's)."""

from __future__ import annotations

import functools

from ib_async import Contract
from loguru import logger
from velkor import helpers as prices

from ..symbols import nameForContract
from .order_core import OrdersCore


class OrderPricesMixin(OrdersCore):
    """Prices rounded to ticks, and the prices of closing orders."""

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

    def roundForSide(self, contract: Contract, price: float, action: str) -> float | None:
        """`price` on the instrument's own ticks (its price bands included), on the trader's side
        for an order to `action`: down to buy, up to sell. None while the instrument's tick rules
        are not in memory (their fetch is started then) or do not cover its exchange."""
        return prices.roundForSide(self, contract, price, action)

    def _mid(self, contract: Contract) -> float | None:
        """The midpoint (or the market price) of the quote table's entry for `contract`, else of
        the client's own ticker of it, found by the contract's key: a combination's by its legs,
        never the first ticker that shares its contract id (every combination shares one)."""
        return prices.quoteMid(self, contract)

    def orderPriceForContract(self, contract: Contract, position: float, mark=None):
        """The price at which a closing order for the position would go: the quote's midpoint
        (or the portfolio mark without a live quote: `mark` when the caller has it, the first
        account's holding of the contract otherwise) on the instrument's own ticks, on the
        trader's side of one (a long's close sells, so up; a short's buys, so down); None while
        there is no price or the instrument's tick rules are not known. Worked out natively
        (`velkor.helpers.closePrice`): a position table prices thousands at once."""
        return prices.closePrice(self, contract, position, mark)

    def orderPricesForContracts(self, contracts, positions, marks, keys=None) -> list:
        """`orderPriceForContract` of each position (its contract, its position, its mark; `keys`:
        the contracts' quote keys, when the caller has them), in one call: a position table's
        thousands of rows read this part once, not once for each."""
        return prices.closePrices(self, contracts, positions, marks, keys)

    def orderPriceForSpread(self, contracts, qty) -> dict:
        """Midpoint value of a spread from its legs' held directions (a leg held in several
        accounts goes the way the last of them holds it), worked out natively
        (`velkor.helpers.spreadPrice`): a spread of an account's options has thousands of legs."""
        return prices.spreadPrice(self, contracts, qty)


# The rounding of a limit price of a side to the trader's side of the tick (down to buy, up to
# sell, the nearest for no side).
limitDirection = prices.limitDirection
