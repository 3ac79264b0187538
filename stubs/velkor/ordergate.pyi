"""
The one gate every order and every change passes on its way to the broker.
"""

import dataclasses

import velkor


BUY_MAX_QUANTITY: int = 10000

BUY_MAX_VALUE: float = 1000000.0

WORKING_ORDERS_WAIT: float = 5.0

WORKING_ORDERS_AGE: float = 2.0

class OrderRefused(ValueError):
    """An order or a change the gate does not send; its text says why."""

@dataclasses.dataclass
class OrderGate:
    """
    The broker client `broker` as the host `state` hands it out: every name but the gate's
    own is the client's, and an order or a change goes out only through the gate's checks.
    """

    broker: object
    state: object
    _others: object = dataclasses.field(init=False)
    _learnedAt: object = dataclasses.field(init=False)
    _learning: object = dataclasses.field(init=False)
    _failure: object = dataclasses.field(init=False)
    _admitted: object = dataclasses.field(init=False)
    _listeners: object = dataclasses.field(init=False)

    def __getattr__(self, name: str) -> object: ...

    def placeOrder(self, contract: object, order: object) -> object:
        """
        Sends the order (or, with the id of a working order, the change) through the broker
        client and answers its Trade, once every check passes; OrderRefused with the reason
        otherwise, with nothing sent.
        """

    def refusal(self, contract: object, order: object) -> str | None:
        """Why placeOrder would refuse the order; None when it would send it."""

    def valuesRefusal(self, contract: object, order: object) -> str | None:
        """
        Why the order's own values refuse it (its words, instrument, quantity and the price
        fields its type takes), judged without the market or the account; None when they pass.
        """

    def limitRefusal(self, contract: object, action: str, quantity: float, limit: float | None = None, stale: bool = False) -> str | None:
        """
        The size limits' refusal of `quantity` of an order on `contract` to `action` at
        `limit` (None: the market), or None. With `stale`, judged over the working orders
        as last learned however long ago (an early word, never a reason to send).
        """

    def onlyReduces(self, contract: object, action: object, quantity: float) -> bool:
        """
        Whether `quantity` of an order on `contract` to `action` (BUY or SELL) only reduces
        what the account holds, net of its working orders; False when they are not known.
        """

    ready: velkor.coroutine_function = ...

    reqAllOpenOrdersAsync: velkor.coroutine_function = ...

    def openTrades(self) -> list:
        """
        The account's working trades: this client's first, then the other clients' as the
        gateway last listed them.
        """

    def openOrders(self) -> list:
        """The orders of openTrades()."""

    def onPlaced(self, listener: object) -> None:
        """
        Calls `listener(contract, order, trade)` for each order the gate sends.
        """


def untradable_refusal(contract: object) -> str | None:
    """
    Why the broker takes no order on `contract` (an index, a continuous future, ...); None
    for a type it trades.
    """
