"""
The one gate every order and every change passes on its way to the broker.
"""

from collections.abc import Coroutine
import dataclasses


BUY_MAX_QUANTITY: int = 10000

BUY_MAX_VALUE: float = 1000000.0

WORKING_ORDERS_WAIT: float = 5.0

WORKING_ORDERS_AGE: float = 2.0

PRICING_QUOTE_WAIT: float = 5.0

PRICING_QUOTE_KEEP: float = 60.0

CLOSE_REF: str = 'evict'

CLOSE_LOCK_WAIT: float = 30.0

CLOSE_LOCK_HOLD: float = 10.0

class OrderRefused(ValueError):
    """An order or a change the gate does not send; its text says why."""

@dataclasses.dataclass
class OrderGate:
    """
    The one way out for an order or a change: sent through the broker client `_client` once
    every check passes, over the quotes orders are valued at (`quotes`), the contract
    look-ups (`contracts`), and calls answering the instrument database (`idb`) and this
    client's id (`clientId`).
    """

    _client: object
    quotes: object
    contracts: object
    idb: object
    clientId: object
    _others: object = dataclasses.field(init=False)
    _learnedAt: object = dataclasses.field(init=False)
    _learning: object = dataclasses.field(init=False)
    _learningIndex: object = dataclasses.field(init=False)
    _started: object = dataclasses.field(init=False)
    _failure: object = dataclasses.field(init=False)
    _hold: object = dataclasses.field(init=False)
    _told: object = dataclasses.field(init=False)
    _judged: object = dataclasses.field(init=False)
    _closes: object = dataclasses.field(init=False)
    _asked: object = dataclasses.field(init=False)
    _closeToken: object = dataclasses.field(init=False)
    _closeHold: object = dataclasses.field(init=False)
    _closeWatchers: object = dataclasses.field(init=False)
    _reliant: object = dataclasses.field(init=False)
    _seen: object = dataclasses.field(init=False)
    _listeners: object = dataclasses.field(init=False)
    _refusals: object = dataclasses.field(init=False)
    _positions: object = dataclasses.field(init=False)
    _fillLedger: object = dataclasses.field(init=False)

    def placeOrder(self, contract: object, order: object) -> object:
        """
        Sends the order (or, with the id of a working order, the change) through the broker
        client and answers its Trade, once every check passes; OrderRefused with the reason
        otherwise, with nothing sent. `await ready(contract)` first, in the same task.
        """

    def cancelOrder(self, order: object, manualCancelOrderTime: object = '') -> object:
        """
        Asks the broker to cancel the working order `order` (its Trade, or None).
        """

    def refusal(self, contract: object, order: object) -> str | None:
        """Why placeOrder would refuse the order now; None when it would send it."""

    def limitRefusal(self, contract: object, action: str, quantity: float, limit: float | None = None, *, priced: bool = True) -> str | None:
        """
        The size limits' refusal of `quantity` of an order on `contract` to `action` at
        `limit` (None: the market), or None, over the account as last learned: an early
        word, never a reason to send. Without `priced`, an order no quote values yet is
        judged by its units alone.
        """

    def onlyReduces(self, contract: object, action: object, quantity: float) -> bool:
        """
        Whether `quantity` of an order on `contract` to `action` (BUY or SELL) only reduces
        what the account holds, net of its working orders, as last learned (an early word);
        False when they were never learned.
        """

    def outgrown(self) -> list[tuple[object, str, float]]:
        """
        This client's working orders that went out only because they reduced what the
        account holds (the size limits would have held them back) and that no longer do,
        over the account as last known: [(trade, what filling the rest would open, the
        units it would open)].
        """

    def ready(self, contract: object | None = None) -> Coroutine:
        """
        Learns, for the order this task sends next, the account as the gateway reports it
        (its working orders of every client, asked for only when the account holds what
        `contract` trades; its positions as the client follows them) and, for `contract`,
        its tick rules, legs and the quotes that value it; None once learned, else why
        not. Made ready again before it is sent, the order keeps the answer while it is
        younger than WORKING_ORDERS_AGE.
        """

    def listedSince(self, since: object) -> Coroutine:
        """
        Makes the other clients' working orders as the gateway listed them at `since`
        (time.monotonic) or later: a list from before is asked for again and waited for;
        ConnectionError when the gateway does not list them.
        """

    def reqAllOpenOrdersAsync(self) -> Coroutine:
        """
        The account's working trades, the other clients' from an answer asked for now.
        """

    def openTrades(self) -> list:
        """
        The account's working trades: this client's first, then the other clients' as the
        gateway last listed them (said when that list is old, and asked for again).
        """

    def openOrders(self) -> list:
        """The orders of openTrades()."""

    def onPlaced(self, listener: object) -> None:
        """
        Calls `listener(contract, order, trade)` for each order the gate sends.
        """

    def onRefused(self, listener: object) -> None:
        """
        Calls `listener(contract, order, reason)` for each order the gate refuses.
        """

    def closing(self, closes: object | None) -> None:
        """
        The closes an eviction hands out, [(conId, action, quantity)], for the orders this
        task (and the tasks it starts) sends: each is judged as a close (never more than the
        gateway reports is left to close) and marked as one. None ends them.
        """

    def lineStarts(self) -> None:
        """
        A command line of its own starts: the account's working orders an earlier line had
        asked for (as it read them, or for an order it did not send) judge none of this
        line's orders.
        """

    def learnWorkingOrders(self) -> None:
        """
        Asks the gateway for the account's working orders in the background (not waited for).
        """


def untradable_refusal(contract: object) -> str | None:
    """
    Why the broker takes no order on `contract` (an index, a continuous future, ...); None
    for a type it trades.
    """
