"""How orders hang together, as a gateway links them:

- `transmit`: an order sent with `transmit` false waits at the gateway, untransmitted, until it
  is sent again with `transmit` true, or until an order attached to the same parent (or to it)
  is sent with `transmit` true, which transmits the whole group (a bracket's last order does);
- attached orders (`parentId`): they wait PreSubmitted until their parent has filled, then work;
  a parent that ends unfilled cancels them, one that ends part filled leaves them working for
  the part that filled;
- one-cancels-all groups (`ocaGroup`, a client's own): a fill in one order cancels the others
  (`ocaType` 1, or none given) or reduces them by what filled (2 and 3; with fills that happen
  one at a time here, blocking changes nothing). The orders attached to one parent form a
  reducing group of their own unless they name one, so a bracket's take-profit and stop-loss
  end each other.

A group remembers what has filled in it, so the timing of the orders changes nothing: an order
that joins a cancelling group after a fill in it is refused (201, "OCA group is already
filled"), one that joins a reducing group is reduced by what has filled (a bracket's stop-loss
sent after its take-profit filled ends at once), and an order ended by its group never works
again. Only one order of a cancelling group fills, even when several become marketable in one
market step: the others are ended before the next is worked.

What linked orders can fill together is what the account's funds must cover (`mostFunds`):
of a one-cancels-all group, one order (in a reducing group the fills add up to no more than one
order either); of an order with attached orders, the order alone or with what its attached orders
can fill after it, which close what it opens. An order whose parent is unknown, or ended without
a fill, is refused; a refused order of a group not transmitted yet ends the group's untransmitted
orders, so that none waits for a transmission that never comes.
"""

from __future__ import annotations

import dataclasses
import itertools
from collections import defaultdict
from collections.abc import Callable

from ib_async import Contract, Order, OrderStatus, Trade

from .common import Area
from .working import WorkingBook

REDUCING = frozenset({2, 3})  # ocaType: the others are reduced; 1 (or none) cancels them
REJECTED = 201
# Ways a set of linked orders can fill that are weighed one by one; past it (a group of hundreds
# of orders, each with exits of its own) every order of the set counts, which covers them all.
MOST_WAYS = 512


@dataclasses.dataclass(frozen=True, eq=False)
class Reserving:
    """An order as the funds see it: its contract, the signed quantity it may still fill (and
    what it moves, leg by leg), and the client whose ids its links name."""

    order: Order
    contract: Contract
    signed: float
    clientId: int
    legs: tuple = ()  # (conId, signed quantity) of each contract a fill moves
    symbols: frozenset = frozenset()  # their underlying symbols

    def groupKey(self) -> tuple:
        o = self.order
        if o.ocaGroup:
            return (self.clientId, "oca", o.ocaGroup)
        if o.parentId:
            return (self.clientId, "attached", o.parentId)
        return ("alone", id(self))


class _Links:
    """Orders in their groups, each group under the order it is attached to (or a root)."""

    def __init__(self, orders: list[Reserving]):
        byId = {(r.clientId, r.order.orderId): r for r in orders if r.order.orderId}
        self.groups: dict[tuple, list[Reserving]] = defaultdict(list)
        for r in orders:
            self.groups[r.groupKey()].append(r)
        self.attached: dict[int, list[tuple]] = defaultdict(list)  # id of an order -> groups
        self.roots: list[tuple] = []
        for key, members in self.groups.items():
            parents = (byId.get((r.clientId, r.order.parentId)) for r in members)
            parent = next((p for p in parents if p is not None and p not in members), None)
            if parent is None:
                self.roots.append(key)
            else:
                self.attached[id(parent)].append(key)

    def under(self, key: tuple) -> list[Reserving]:
        """The orders of a group and of every group attached to them."""
        found, due, seen = [], [key], set()
        while due:
            key = due.pop()
            if key in seen:
                continue
            seen.add(key)
            for r in self.groups[key]:
                found.append(r)
                due += self.attached[id(r)]
        return found

    def ways(self, key: tuple, seen: frozenset = frozenset()) -> list[list[Reserving]] | None:
        """Every way a group's orders can fill together: none, or one of them with what the
        groups attached to it can fill after it; None past MOST_WAYS."""
        found: list[list[Reserving]] = [[]]
        for r in self.groups[key]:
            each: list[list[Reserving]] = [[r]]
            for under in self.attached[id(r)]:
                if under in seen:
                    continue  # a loop of parents: each group is weighed once
                below = self.ways(under, seen | {key})
                if below is None:
                    return None
                each = [a + b for a, b in itertools.product(each, below)]
                if len(each) > MOST_WAYS:
                    return None
            found += each
            if len(found) > MOST_WAYS:
                return None
        return found


def goesWith(other: Order, order: Order) -> bool:
    """Whether `other` goes out together with `order`: it is its parent or one of the parent's
    attached orders, or one of its own attached orders (an untransmitted one among them is sent
    by the group's last order)."""
    root = order.parentId or order.orderId
    return (
        bool(root)
        and other.clientId == order.clientId
        and other is not order
        and (other.orderId == root or other.parentId == root)
    )


def linkedSets(orders: list[Reserving]) -> list[list[Reserving]]:
    """`orders` in their linked sets: a one-cancels-all group (an order alone is a group of its
    own) with the groups attached to its orders."""
    if not any(r.order.ocaGroup or r.order.parentId for r in orders):
        return [[r] for r in orders]  # nothing is linked: each order is a set of its own
    links = _Links(orders)
    return [links.under(key) for key in links.roots]


def mostFunds(
    orders: list[Reserving],
    funds: Callable[[list[Reserving]], float],
    weighed=(),
    outright: Callable[[int], bool] = lambda conId: False,
) -> float:
    """The most `funds` that filling `orders` on top of the holdings can take: of each linked
    set one way it can fill, the sets that trade one outright contract weighed together (an
    exit that frees funds on its own takes them beside a sale of the stock it closes). An order
    linked to nothing always counts, as every working order does, unless it is among
    `weighed` (the set an order joins is weighed alike with it and without it). `outright`
    tells a contract whose funds grow with its position's distance from flat whatever else
    fills (a stock or a future, no option of its symbol held)."""
    weighedIds = {id(r) for r in weighed}
    return _sumParts(_bySymbol(_choices(orders, weighedIds)), funds, outright)


class Weighing:
    """`mostFunds` of the orders working beside an order's own set, together with each of a few
    sets of orders (`most(extra)`, the order's set as it would fill and as it stands): the linked
    sets of the working orders are made once for an order's check instead of once for each sum,
    to the very sums `mostFunds` gives."""

    def __init__(
        self,
        working: list[Reserving],
        funds: Callable[[list[Reserving]], float],
        weighed=(),
        outright: Callable[[int], bool] = lambda conId: False,
    ):
        self._working = working
        self._funds, self._weighed, self._outright = funds, weighed, outright
        self._weighedIds = {id(r) for r in weighed}
        self._choices = _choices(working, self._weighedIds)
        self._ids = {(r.clientId, r.order.orderId) for r in working if r.order.orderId}

    def most(self, extra: list[Reserving]) -> float:
        """`mostFunds` of the working orders followed by `extra`, a set linked to none of them."""
        if any(
            r.order.parentId
            and (r.clientId, r.order.parentId) in self._ids
            and not any(
                o.clientId == r.clientId and o.order.orderId == r.order.parentId for o in extra
            )
            for r in extra
        ):  # it may hang on a working order: weighed with them as one
            return mostFunds([*self._working, *extra], self._funds, self._weighed, self._outright)
        choices = self._choices + _choices(extra, self._weighedIds)
        return _sumParts(_bySymbol(choices), self._funds, self._outright)


def _choices(orders: list[Reserving], weighedIds: set) -> list[tuple]:
    """(the ways it can fill, every order) of each linked set of `orders`, in their order."""
    if not any(r.order.ocaGroup or r.order.parentId for r in orders):
        # nothing is linked: each order is a set of its own, filling or not when weighed
        return [([[r]] if id(r) not in weighedIds else [[], [r]], [r]) for r in orders]
    links = _Links(orders)
    choices: list[tuple[list[list[Reserving]], list[Reserving]]] = []  # (ways, every order)
    for key in links.roots:
        every = links.under(key)
        if len(every) == 1 and id(every[0]) not in weighedIds:
            choices.append(([every], every))
            continue
        ways = links.ways(key)
        choices.append(([every] if ways is None else ways, every))
    return choices


def _sumParts(parts: list[list], funds, outright) -> float:
    counted: list[Reserving] = []  # the parts with one way each: one sum for them all
    total = 0.0
    for part in parts:
        if all(len(ways) == 1 for ways, _ in part):
            counted += [r for ways, _ in part for r in ways[0]]
        else:
            total += _most(part, funds, outright)
    return total + (funds(counted) if counted else 0.0)


def _most(part: list, funds, outright) -> float:
    """The most funds one part's ways take together. Of one outright contract, its funds grow
    with the position's distance from flat, so the most lies at one of the two ends the sets
    reach together: each set's way that buys the most, or each one's that sells the most.
    Otherwise (options, or several contracts) each set counts by the way that takes the most on
    its own: weighing every combination of them costs too much for an order's check."""
    contracts = {conId for _, every in part for r in every for conId, _ in r.legs}
    if len(contracts) == 1 and outright(next(iter(contracts))):

        def bought(way: list[Reserving]) -> float:
            return sum(amount for r in way for _, amount in r.legs)

        ends = (max, min)
        return max(funds([r for ways, _ in part for r in end(ways, key=bought)]) for end in ends)
    return funds(
        [r for ways, _ in part for r in max(ways, key=lambda way: funds(way) if way else 0.0)]
    )


def _bySymbol(choices: list) -> list[list]:
    """The sets in parts that share no symbol: margin pairs the holdings of one symbol only,
    so the funds of the parts add up."""
    if all(len(every) == 1 and len(every[0].symbols) == 1 for _, every in choices):
        # orders alone of one symbol each: the parts are the symbols, in the order they come
        bySymbol: dict[str, list] = {}
        for choice in choices:
            (symbol,) = choice[1][0].symbols
            bySymbol.setdefault(symbol, []).append(choice)
        return list(bySymbol.values())
    owner: dict[str, int] = {}
    parent = list(range(len(choices)))

    def root(i: int) -> int:
        while parent[i] != i:
            parent[i] = parent[parent[i]]
            i = parent[i]
        return i

    for i, (_, every) in enumerate(choices):
        for symbol in {s for r in every for s in r.symbols}:
            parent[root(owner.setdefault(symbol, i))] = root(i)
    parts: dict[int, list] = defaultdict(list)
    for i, choice in enumerate(choices):
        parts[root(i)].append(choice)
    return list(parts.values())


class LinkageMixin(Area):
    """Parents, attached orders, one-cancels-all groups and untransmitted orders."""

    _working: WorkingBook  # the orders' (`OrdersMixin`)
    _byClient: dict[int, list[Trade]]  # the orders' (`OrdersMixin`)

    def _initState(self) -> None:
        super()._initState()
        self._groupFills: dict[tuple, float] = {}  # a group's key -> what has filled in it

    # -- who is linked to whom

    def _sameClient(self, trade: Trade) -> list[Trade]:
        return list(self._byClient.get(trade.order.clientId, ()))

    def _parentTrade(self, trade: Trade) -> Trade | None:
        return self.orderOf(trade.order.clientId, trade.order.parentId)

    def _transmittedWith(self, order: Order) -> list[Trade]:
        """The orders that go out together with `order` (`goesWith`)."""
        return [t for t in self._byClient.get(order.clientId, ()) if goesWith(t.order, order)]

    def _parentRefusal(self, order: Order) -> tuple:
        """An attached order needs its parent: one the client never sent, or one that ended
        without a fill (or is being refused), leaves nothing for it to close."""
        if not order.parentId:
            return ()
        parent = self.orderOf(order.clientId or self.clientId, order.parentId)
        if parent is None or parent.order is order:
            return (
                REJECTED,
                f"Order rejected - reason: its parent order {order.parentId} is not known",
            )
        if parent.order.permId in self._refusing:
            return (
                REJECTED,
                f"Order rejected - reason: its parent order {order.parentId} was refused",
            )
        status = parent.orderStatus
        if status.status in OrderStatus.DoneStates and not status.filled > 0:
            return (
                REJECTED,
                f"Order rejected - reason: its parent order {order.parentId} ended unfilled",
            )
        return ()

    def refusedOrder(self, refused: Order) -> None:
        """A refused order of a group not transmitted yet: the group's untransmitted orders end
        with it (a bracket goes out whole or not at all). The gateway tells of the orders it
        refuses before they reach the model."""
        for other in self._transmittedWith(refused):
            if other.orderStatus.status == OrderStatus.PendingSubmit and not other.order.transmit:
                self._endWithError(
                    other,
                    REJECTED,
                    f"Order rejected - reason: order {refused.orderId} of its group was refused",
                )

    def _children(self, trade: Trade) -> list[Trade]:
        """The open orders attached to `trade` (an order's children are read only while they
        work or wait: one done is left as it ended)."""
        return [
            t
            for t in self._working.attached(trade.order.clientId, trade.order.orderId)
            if t is not trade
        ]

    def _ocaSiblings(self, trade: Trade) -> list[Trade]:
        """The other working orders of the trade's one-cancels-all group."""
        group = trade.order.ocaGroup
        parent = trade.order.parentId
        if not group and not parent:
            return []
        return [
            t
            for t in self._sameClient(trade)
            if t is not trade
            and t.orderStatus.status not in OrderStatus.DoneStates
            and (
                t.order.ocaGroup == group
                if group
                else not t.order.ocaGroup and t.order.parentId == parent
            )
        ]

    @staticmethod
    def _groupKey(trade: Trade) -> tuple | None:
        """The one-cancels-all group the order belongs to (its own, or its parent's attached
        orders), or None."""
        o = trade.order
        if o.ocaGroup:
            return (o.clientId, "oca", o.ocaGroup)
        return (o.clientId, "attached", o.parentId) if o.parentId else None

    @staticmethod
    def _cancelling(trade: Trade) -> bool:
        return bool(trade.order.ocaGroup) and trade.order.ocaType not in REDUCING

    def _joinGroup(self, trade: Trade) -> bool:
        """An order about to work meets what its group has filled already: refused from a
        cancelling group, reduced in a reducing one. False when that ended it."""
        filled = self._groupFills.get(self._groupKey(trade), 0.0)
        if not filled:
            return True
        if self._cancelling(trade):
            self._reject(
                trade,
                REJECTED,
                f"Order rejected - reason: OCA group is already filled "
                f"(group {trade.order.ocaGroup})",
            )
            return False
        self._reduce(trade, filled, quiet=True)
        return trade.orderStatus.status not in OrderStatus.DoneStates

    def _parentGate(self, trade: Trade) -> str:
        """ "go" when the order may work, "wait" while its parent has not filled, "cancel" when
        its parent ended without a fill."""
        parent = self._parentTrade(trade)
        if parent is None:
            return "go"
        status = parent.orderStatus
        if status.status == OrderStatus.Filled:
            return "go"
        if status.status in OrderStatus.DoneStates:
            return "go" if status.filled > 0 else "cancel"
        return "wait"

    # -- transmission

    def _transmitGroup(self, trade: Trade) -> None:
        """A transmitted order transmits the untransmitted orders of its group: its parent, then
        the parent's other attached orders (in the order they were placed)."""
        parent = self._parentTrade(trade) or trade
        group = [parent, *self._children(parent)]
        for other in group:
            if (
                other is not trade
                and not other.order.transmit
                and other.orderStatus.status == OrderStatus.PendingSubmit
            ):
                other.order.transmit = True
                self._keep(other)  # a change it refuses later keeps it transmitted
                self._submit(other)

    # -- what a fill or an end does to the others

    def _afterFill(self, trade: Trade, quantity: float) -> None:
        """A fill of `quantity`: the one-cancels-all group reacts, and a parent that has filled
        releases the orders attached to it."""
        key = self._groupKey(trade)
        if key is not None:
            self._groupFills[key] = self._groupFills.get(key, 0.0) + quantity
        for sibling in self._ocaSiblings(trade):
            if self._cancelling(trade):
                self._endOrder(
                    sibling, f"cancelled by a fill in its OCA group {trade.order.ocaGroup}"
                )
            else:
                self._reduce(sibling, quantity)
        if trade.orderStatus.status == OrderStatus.Filled:
            self._release(trade)

    def _afterEnd(self, trade: Trade) -> None:
        """An order that ended without filling in full (cancelled, refused, inactive)."""
        if trade.orderStatus.filled > 0:
            for child in self._children(trade):
                if child.orderStatus.status not in OrderStatus.DoneStates:
                    self._reduce(child, child.order.totalQuantity - trade.orderStatus.filled)
            self._release(trade)
            return
        for child in self._children(trade):
            if child.orderStatus.status not in OrderStatus.DoneStates:
                self._endOrder(child, "cancelled with its parent order")

    def _followParent(self, parent: Trade) -> None:
        """A parent's quantity changed: its attached orders close what it opens, so each still
        working takes the parent's quantity (never below what it has filled)."""
        wanted = parent.order.totalQuantity
        for child in self._children(parent):
            order, status = child.order, child.orderStatus
            if status.status in OrderStatus.DoneStates or order.totalQuantity == wanted:
                continue
            order.totalQuantity = max(wanted, status.filled)
            status.remaining = order.totalQuantity - status.filled
            self._keep(child)
            if status.remaining <= 0:
                self._endOrder(child, "reduced to nothing with its parent order")
                continue
            self.openOrderEvent.emit(child)  # the order as it now works
            self._status(child, status.status, f"Quantity {order.totalQuantity:g}, as its parent's")

    def _release(self, parent: Trade) -> None:
        for child in self._children(parent):
            if child.orderStatus.status == OrderStatus.PreSubmitted:
                self._activate(child)

    def _reduce(self, trade: Trade, quantity: float, quiet: bool = False) -> None:
        """Takes `quantity` off a working order; one reduced to nothing is cancelled. `quiet`:
        the order has not been announced yet (its first announcement says the rest)."""
        if quantity <= 0 or trade.orderStatus.status in OrderStatus.DoneStates:
            return
        order, status = trade.order, trade.orderStatus
        order.totalQuantity = max(order.totalQuantity - quantity, status.filled)
        status.remaining = order.totalQuantity - status.filled
        self._keep(trade)
        if status.remaining <= 0:
            self._endOrder(trade, "reduced to nothing by its group")
            return
        if not quiet:
            self.openOrderEvent.emit(trade)  # the order as it now works
            self._status(trade, status.status, f"Reduced by {quantity:g}")
