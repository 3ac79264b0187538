"""The orders that work, kept as they change, so that a new order's check of the account's funds
weighs them without walking every order of the session.

`WorkingBook` holds the orders not done (`open`, in the order they were placed), the orders
attached to each parent among them (`attached`) and, of those a funds check counts as they
stand, what each would move if it filled: an order alone (no one-cancels-all group, no parent,
transmitted) on the contracts of one symbol. What they move is added up per contract as it
changes (`restate`), with the place each contract and each symbol first comes in, so that
`moves` hands the check the list a walk over the orders in their order makes, a contract at a
time: a check costs as much with 900 orders working on one stock as with none. While an open
order is linked to others (`linked`), the check weighs the orders as a whole, walking them.
"""

from __future__ import annotations

import heapq
from collections.abc import Iterable

from ib_async import Contract, Trade

Moves = list[tuple[Contract, float]]  # (contract, signed quantity), a contract at a time
Sides = dict[int, tuple[Contract, float, float]]  # conId -> (contract, bought, sold)


class _Firsts:
    """The smallest key among those present, with keys that come and go: a heap whose entries
    of keys gone are dropped as they surface, rebuilt when they outnumber the present."""

    __slots__ = ("_heap",)

    def __init__(self):
        self._heap: list = []

    def push(self, key, present) -> None:
        heapq.heappush(self._heap, key)
        if len(self._heap) > 2 * len(present) + 16:
            self._heap = [k for k in self._heap if self._holds(k, present)]
            heapq.heapify(self._heap)

    def first(self, present):
        heap = self._heap
        while not self._holds(heap[0], present):
            heapq.heappop(heap)
        return heap[0]

    @staticmethod
    def _holds(key, present) -> bool:
        if isinstance(key, tuple):  # (permId, place of the leg): present with that place
            return present.get(key[0]) == key[1]
        return key in present


class _Moved:
    """What the counted orders move on one contract: the signed quantity, bought and sold apart,
    and the orders that move it (permId -> the place of the leg in its order)."""

    __slots__ = ("contract", "amount", "bought", "sold", "orders", "_firsts")

    def __init__(self, contract: Contract):
        self.contract = contract
        self.amount = self.bought = self.sold = 0.0
        self.orders: dict[int, int] = {}
        self._firsts = _Firsts()

    def add(self, permId: int, place: int, amount: float) -> None:
        self._move(amount, 1.0)
        self.orders[permId] = place
        self._firsts.push((permId, place), self.orders)

    def remove(self, permId: int, amount: float) -> None:
        self._move(amount, -1.0)
        del self.orders[permId]

    def _move(self, amount: float, sign: float) -> None:
        self.amount += sign * amount
        if amount > 0:
            self.bought += sign * amount
        else:
            self.sold += sign * amount

    def first(self) -> tuple[int, int]:
        return self._firsts.first(self.orders)


class _Symbol:
    """The counted orders of one symbol and the contracts they move."""

    __slots__ = ("orders", "contracts", "_firsts")

    def __init__(self):
        self.orders: set[int] = set()
        self.contracts: dict[int, _Moved] = {}
        self._firsts = _Firsts()

    def add(self, permId: int) -> None:
        self.orders.add(permId)
        self._firsts.push(permId, self.orders)

    def first(self) -> int:
        return self._firsts.first(self.orders)


def merged(legs: Iterable[tuple[Contract, float]]) -> tuple:
    """Legs on one contract as one, at the place of the first (a fill moves their sum)."""
    byConId: dict[int, list] = {}
    for contract, amount in legs:
        found = byConId.get(contract.conId)
        if found is None:
            byConId[contract.conId] = [contract, amount]
        else:
            found[1] += amount
    return tuple((contract, amount) for contract, amount in byConId.values())


class WorkingBook:
    """The open orders, and what the counted ones move, per symbol and contract."""

    def __init__(self):
        self.open: dict[int, Trade] = {}  # permId -> an order not done, in the order placed
        self._linked: set[int] = set()  # open orders only the whole check weighs
        self._counted: dict[int, tuple[str, tuple]] = {}  # permId -> (symbol, legs it moves)
        self._symbols: dict[str, _Symbol] = {}
        self._attached: dict[tuple, dict[int, Trade]] = {}  # (clientId, parentId) -> open orders
        self._parents: dict[int, tuple] = {}  # permId -> the key it is attached under

    @property
    def linked(self) -> bool:
        """Whether an open order is linked to others, held untransmitted, or moves contracts
        of several symbols (or none): the check then weighs the orders as a whole."""
        return bool(self._linked)

    def symbols(self) -> set[str]:
        """The symbols of the counted orders."""
        return set(self._symbols)

    def attached(self, clientId: int, orderId: int) -> list[Trade]:
        """The open orders attached to a client's order, in the order they were placed."""
        found = self._attached.get((clientId, orderId))
        return [found[k] for k in sorted(found)] if found else []

    def restate(
        self, trade: Trade, done: bool, linked: bool, moves: Iterable | None = None
    ) -> None:
        """The order as it now stands: `done`, `linked`, and the contracts it moves when the
        check counts it (None when it does not: nothing left to fill, or refused)."""
        permId = trade.order.permId
        self._attach(trade, done)
        if done:
            self._uncount(permId)
            self.open.pop(permId, None)
            self._linked.discard(permId)
            return
        self.open.setdefault(permId, trade)
        legs = merged(moves) if moves is not None else None
        symbols = {contract.symbol for contract, _ in legs or ()}
        if linked or (legs is not None and len(symbols) != 1):
            self._uncount(permId)
            self._linked.add(permId)
            return
        self._linked.discard(permId)
        if legs is None:
            self._uncount(permId)
            return
        (symbol,) = symbols
        if self._counted.get(permId) == (symbol, legs):
            return  # a new status: it moves what it moved
        self._uncount(permId)
        self._count(permId, symbol, legs)

    def _attach(self, trade: Trade, done: bool) -> None:
        permId, order = trade.order.permId, trade.order
        key = None if done or not order.parentId else (order.clientId, order.parentId)
        was = self._parents.get(permId)
        if was == key:
            return
        if was is not None:
            under = self._attached[was]
            del under[permId]
            if not under:
                del self._attached[was]
            del self._parents[permId]
        if key is not None:
            self._attached.setdefault(key, {})[permId] = trade
            self._parents[permId] = key

    def _count(self, permId: int, symbol: str, legs: tuple) -> None:
        held = self._symbols.get(symbol)
        if held is None:
            held = self._symbols[symbol] = _Symbol()
        held.add(permId)
        for place, (contract, amount) in enumerate(legs):
            moved = held.contracts.get(contract.conId)
            if moved is None:
                moved = held.contracts[contract.conId] = _Moved(contract)
            moved.add(permId, place, amount)
        self._counted[permId] = (symbol, legs)

    def _uncount(self, permId: int) -> None:
        counted = self._counted.pop(permId, None)
        if counted is None:
            return
        symbol, legs = counted
        held = self._symbols[symbol]
        held.orders.discard(permId)
        for contract, amount in legs:
            moved = held.contracts[contract.conId]
            moved.remove(permId, amount)
            if not moved.orders:
                del held.contracts[contract.conId]
        if not held.orders:
            del self._symbols[symbol]

    def counted(self, permId: int) -> tuple | None:
        """The legs the check counts of an order (merged), or None."""
        found = self._counted.get(permId)
        return found[1] if found else None

    def moves(self, without: int = 0) -> tuple[Moves, Sides] | None:
        """What the counted orders but `without` (a permId) move: a contract at a time, in the
        place each first comes in a walk over the orders in their order, symbol by symbol (as
        the check weighs them), and per contract what is bought and sold apart. None when
        leaving `without` out would move a contract's or a symbol's place."""
        gone = self._counted.get(without)
        if gone is not None:
            held = self._symbols[gone[0]]
            if held.first() == without and len(held.orders) > 1:
                return None
            for contract, _ in gone[1]:
                moved = held.contracts[contract.conId]
                if moved.first()[0] == without and len(moved.orders) > 1:
                    return None
        taken = dict((c.conId, amount) for c, amount in gone[1]) if gone is not None else {}
        moves: Moves = []
        sides: Sides = {}
        for _, held in sorted(self._symbols.items(), key=lambda item: item[1].first()):
            for conId, moved in sorted(held.contracts.items(), key=lambda c: c[1].first()):
                amount, bought, sold = moved.amount, moved.bought, moved.sold
                if without in moved.orders:
                    if len(moved.orders) == 1:
                        continue
                    less = taken[conId]
                    amount -= less
                    bought -= max(less, 0.0)
                    sold -= min(less, 0.0)
                moves.append((moved.contract, amount))
                sides[conId] = (moved.contract, bought, sold)
        return moves, sides
