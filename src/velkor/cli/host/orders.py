"""The host's orders: the one object commands reach for their questions, order changes, prices on
the instrument's ticks, closing orders for held positions and the scale-in. It is composed of a
part per concern over one shared state (`order_core`): `questions`, `order_prices`, `evictions`
and `scale_in`; order changes are this module's own.

Every order and change these paths send goes through the host's order gate (`self.ib`, a
`velkor.ordergate.OrderGate`), after `await self.ib.ready(contract)` has learned the account for
it; the gate judges each once, as it goes out, and a refusal of it is an `OrderRefused` naming
its reason (a refused change is said on a line of the host's own)."""

from __future__ import annotations

import contextlib
import copy
import math

from ib_async import Contract
from loguru import logger

from ..services import OrderLang, OrderMgr
from ..symbols import nameForContract
from .cancels import CancelAnswers
from .changes import ChangeRefusals
from .evictions import EvictionsMixin
from .order_prices import OrderPricesMixin
from .outgrown import OutgrownOrders
from .questions import QuestionsMixin
from .scale_in import ScaleInMixin

# The scale-in's settings: here, where scripts and the settings table find them (`scale_in` reads
# them at each use).
# Seconds the scale-in automation waits for its contract's first two-sided quote.
SCALE_QUOTE_WAIT = 5.0
# Seconds the scale-in automation leaves a limit working before it steps it towards the far side.
SCALE_STEP_PAUSE = 2.0
# Seconds the scale-in automation waits for the broker's answer to its order and to each step.
SCALE_ANSWER_WAIT = 5.0


# The order's fields a change sets, as the trader names them.
_FIELD_NAMES = {"lmtPrice": "a limit of", "auxPrice": "a stop of", "totalQuantity": "a quantity of"}


class Orders(QuestionsMixin, EvictionsMixin, ScaleInMixin, OrderPricesMixin):
    """Order helpers that commands call on the host, the order manager and the order language.

    `contracts` and `quotes` are the host's contract look-ups and quote table; `state` is the
    host itself, whose client id marks this client's orders and which the instrument database
    reads. Beside its parts it owns the followers of what the broker makes of cancels and
    changes, and of orders let through only because they reduced."""

    def __init__(self, ib, contracts, quotes, state):
        super().__init__(ib, contracts, quotes, state)
        self.ordermgr = OrderMgr(contracts.multiplier, self.roundForSide)
        self.requestlang = OrderLang()
        ib.onRefused(self._onRefused)
        # each cancel sent, followed up to the broker's answer (waited from when the pace sent it)
        self.cancels = CancelAnswers(ib, getattr(getattr(state, "pace", None), "hold", None))
        self.changes = ChangeRefusals(ib)  # a refused change leaves its order working here too
        self.outgrown = OutgrownOrders(ib, self._describe)  # reducing orders that no longer do

    async def safeModify(self, contract: Contract, order, **changes):
        """A new order carrying the changes (`lmtPrice`, `stop`/`auxPrice`, `totalQuantity`);
        the same order back when nothing would change. Prices are rounded to the contract's
        tick through the instrument database, as the order-entry command rounds them; a price
        that cannot be rounded, or that rounds to nothing for an outright contract, is refused:
        said on a line of its own, and answered as no change (the same order back), as every
        refusal of a change is. A positive limit or stop for an order working at a credit (a
        negative one, a combination's) is that credit, and a warning line says the price sent.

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
        typedCredit = atCredit(order, update)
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
            if update:  # what was typed is what the order has: said, as any change not sent
                has = ", ".join(f"{_FIELD_NAMES[k]} {v:g}" for k, v in update.items())
                self._said(contract, order, f"the order already has {has}: nothing to change")
            return order
        changed = changedOrder(order, update)
        await self.ib.ready(contract)
        # judged here, as it would go out, so that a change the gate refuses is no change made:
        # the order comes back as it stands, and the refusal is said
        refusal = self.ib.refusal(contract, changed)
        if refusal is not None:
            self._said(contract, order, refusal)
            return order
        for name, typed in typedCredit.items():
            logger.warning(
                "[{}] Order {} works at a credit ({} {}): {} typed as {} is sent as {}",
                self.contracts.nameForContract(contract),
                order.orderId,
                PRICE_WORDS[name],
                priceText(getattr(order, name)),
                PRICE_WORDS[name],
                priceText(typed),
                priceText(update[name]),
            )
        for name, side in crossed(order, update, typedCredit).items():
            logger.warning(
                "[{}] Order {} works at a {} ({} {}): the {} {} sends it at a {}",
                self.contracts.nameForContract(contract),
                order.orderId,
                side[0],
                PRICE_WORDS[name],
                priceText(getattr(order, name)),
                PRICE_WORDS[name],
                priceText(update[name]),
                side[1],
            )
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


# The words a price of an order is said by.
PRICE_WORDS = {"lmtPrice": "limit", "auxPrice": "stop"}


def atCredit(order, update: dict) -> dict:
    """A price typed above zero for an order whose price is below zero (a combination working at
    a credit) is that credit: `update` gets the order's sign (81 for `LMT -80` is -81). Answers
    each such price as typed (field name -> typed value), for the line that says what is sent."""
    typed = {}
    for name in PRICE_WORDS:
        working = getattr(order, name, None)
        if (
            update.get(name, 0) > 0
            and working is not None
            and math.isfinite(working)
            and working < 0
        ):
            typed[name] = update[name]
            update[name] = -update[name]
    return typed


def crossed(order, update: dict, typedCredit: dict) -> dict:
    """The prices of `update` that take a combination across zero, from a debit to a credit or
    back (a negative price typed where the picker takes it as typed): field name -> (what the
    order works at, what it is sent at)."""
    sides = {}
    for name in PRICE_WORDS:
        working, new = getattr(order, name, None), update.get(name)
        if name in typedCredit or new is None or working is None:
            continue
        if not (math.isfinite(working) and math.isfinite(new)) or working == 0 or new == 0:
            continue
        if (working < 0) != (new < 0):
            sides[name] = ("credit", "debit") if working < 0 else ("debit", "credit")
    return sides


def priceText(value) -> str:
    """A price as a trader reads it: -81 for -81.0, -81.05 as it is."""
    value = float(value)
    return str(int(value)) if value.is_integer() and abs(value) < 1e15 else repr(value)


def changedOrder(order, update: dict):
    """A copy of `order` carrying the values of `update` (field name -> value)."""
    changed = copy.copy(order)
    for name, value in update.items():
        setattr(changed, name, value)
    return changed
