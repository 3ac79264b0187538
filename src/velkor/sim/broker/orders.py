"""Orders: placing, changing and cancelling them, their statuses and the replies that wait for a
market step's end, the errors a gateway tells of them, and the test hook that puts an order in an
exact state. What a gateway refuses of an order is `refusals`', what a fill books
`executions'`, and how working orders meet the market `matching`'s.

The model keeps each order as it works it (`_live`): a change it refuses leaves the order as it
was, and the client is told so (the order and its status again after the error), so that a
client which changed its own copy of the order holds the live one again.
"""

from __future__ import annotations

import asyncio
import contextvars
import copy
import dataclasses
from datetime import UTC

from ib_async import (
    Contract,
    Order,
    OrderStatus,
    Trade,
    TradeLogEntry,
)
from loguru import logger

from .common import Area
from .timing import IMMEDIATE, _tif
from .refusals import (
    CANNOT_MODIFY_FILLED,
    DUPLICATE_ORDER_ID,
    NOT_THE_ORIGINAL,
    REJECTED,
    _signed,
)
from .working import WorkingBook

# What answers a request the model failed on (the cause goes to the log, not to the client).
UNANSWERED = (
    322,
    "Error processing request: the simulated gateway could not answer it (its log has the cause)",
)
NOT_CANCELLABLE = 161  # a cancel of an order that has ended
# Tests set it: each funds check, and each list of the open orders, is made both from the
# working book and by walking every order of the session, and the two must agree.
CHECK_WORKING_BOOK = False
# Past this many orders in the session, that walk is made at one check in every (orders //
# CHECK_WALK_ORDERS), in turn: a check then costs about what a walk over this many orders costs
# however long the session (at every check a session of n orders cost n^2), and a book gone
# astray stays so until a walk finds it. Read at each check.
CHECK_WALK_ORDERS = 64


def notCancellable(trade: Trade) -> tuple:
    """(error code, text) a gateway answers the cancel of an order that has ended with."""
    return (
        NOT_CANCELLABLE,
        "Cancel attempted when order is not in a cancellable state.  "
        f"Order permId ={trade.order.permId}",
    )


class OrdersMixin(Area):
    """Orders by permId, their matching against the market, and the executions they made."""

    def _initState(self) -> None:
        super()._initState()
        self._orderId = 0
        self._permId = 1_000_000
        self._trades: dict[int, Trade] = {}  # permId -> trade
        self._checks = 0  # checks made while CHECK_WORKING_BOOK is set
        self._latest: dict[tuple[int, int], Trade] = {}  # (clientId, orderId) -> its latest
        self._byClient: dict[int, list[Trade]] = {}  # clientId -> its trades, as they came
        self._byOrder: dict[int, Trade] = {}  # id(order) -> the first trade it is the order of
        self._working = WorkingBook()  # the open orders, and what the funds check counts of them
        self._highestOrderIds: dict[int, int] = {}  # clientId -> the highest order id it used
        self._held: set[int] = set()  # permIds of orders a test put on the books to stay as set
        self._refusing: set[int] = set()  # permIds of new orders refused, until they end
        self._stepping = False  # a market step is in progress (`stepping`)
        self._afterStep: list[tuple] = []  # replies that wait for its end, with their contexts
        # permId -> an order taken as the market stepped, which the step works at its end
        self._takenInStep: dict[int, Trade] = {}
        self._live: dict[int, Order] = {}  # permId -> the order as the model works it
        self.errorOrder: Trade | None = None  # the order the error being announced is about
        self.errorAccount = False  # the error being announced is about the account: to all

    def placeOrder(self, contract: Contract, order: Order) -> Trade:
        """Sends (or, with the id of a working order, changes) an order. The gateway's answer
        arrives on a later turn of the loop: the order works or fills, or it is refused with an
        error event (`_orderRefusal`, `_changeRefusal`), as a real gateway refuses it."""
        now = self.clock.now().astimezone(UTC)
        if not order.orderId:
            self._orderId += 1
            order.orderId = self._orderId
        order.clientId = order.clientId or self.clientId
        existing = self.orderOf(order.clientId, order.orderId)
        if existing is not None:
            return self._change(existing, contract, order, now)
        self._permId += 1
        order.permId = self._permId
        order.account = order.account or self.account
        status = OrderStatus(
            orderId=order.orderId,
            status=OrderStatus.PendingSubmit,
            remaining=order.totalQuantity,
            permId=order.permId,
            clientId=order.clientId,
            parentId=order.parentId,
        )
        trade = Trade(
            contract, order, status, [], [TradeLogEntry(now, OrderStatus.PendingSubmit, "")]
        )
        self._enter(trade)
        self.newOrderEvent.emit(trade)
        refusal = self._checkRefusal(contract, order)
        funds = (
            ()
            if refusal
            else self._marginRefusal(contract, order.action, order.totalQuantity, order)
        )
        parent = self._heldParent(order) if funds else None
        if parent is not None:
            # the funds a group lacks are its parent's (its attached orders close what it opens):
            # the parent is refused for them, as when it goes out with the group, and the order
            # with it. The funds can have gone between the two (another client's order).
            self._refuse(parent)
            self._later(self._reject, parent, *funds)
            funds = (
                REJECTED,
                f"Order rejected - reason: its parent order {order.parentId} was refused",
            )
        refusal = refusal or funds
        if refusal:
            self._refuse(trade)  # never counted among the working orders
            self._later(self._reject, trade, *refusal)
        else:
            self._later(self._submit, trade)
        return trade

    def _enter(self, trade: Trade) -> None:
        """Puts an order on the books under its ids, kept as it works, its time in force and
        auction noted (a new order, or one a kept account brings back)."""
        self._register(trade)
        self._keep(trade)
        self._noteTimeInForce(trade)
        self._noteAuction(trade)

    def _register(self, trade: Trade) -> None:
        """Books a new trade under its ids: the lookups a fill, cancel or group asks of it are
        kept here, with the trades, so that none walks every order."""
        order = trade.order
        self._trades[order.permId] = trade
        self._latest[order.clientId, order.orderId] = trade
        self._byClient.setdefault(order.clientId, []).append(trade)
        self._noteOrder(trade)
        self._usedOrderId(order)

    def _noteOrder(self, trade: Trade) -> None:
        """Finds `trade` by its order object. An entry whose trade holds another order now (a
        change replaced it) is stale and is taken over."""
        held = self._byOrder.get(id(trade.order))
        if held is None or held.order is not trade.order:
            self._byOrder[id(trade.order)] = trade

    def _tradeOfOrder(self, order: Order) -> Trade | None:
        """The first trade whose order is this very object, or None."""
        trade = self._byOrder.get(id(order))
        return trade if trade is not None and trade.order is order else None

    def _heldParent(self, order: Order) -> Trade | None:
        """The parent of `order` when it waits untransmitted for the group to go out."""
        parent = self.orderOf(order.clientId, order.parentId)
        if (
            parent is None
            or parent.order is order
            or parent.order.transmit
            or parent.orderStatus.status != OrderStatus.PendingSubmit
            or parent.order.permId in self._refusing
        ):
            return None
        return parent

    def _change(self, trade: Trade, contract: Contract, order: Order, now) -> Trade:
        """A change of a known order: taken, or refused with the order working as it was (an
        untransmitted order refused as it goes out ends, as a new order refused does)."""
        refusal = self._changeRefusal(trade, contract, order)
        if refusal:
            held = (
                trade.orderStatus.status == OrderStatus.PendingSubmit and not trade.order.transmit
            )
            if held and order.transmit and refusal[0] not in (DUPLICATE_ORDER_ID, NOT_THE_ORIGINAL):
                self._refuse(trade)
                self._later(self._reject, trade, *refusal)
            else:
                self._later(self._refuseChange, trade, *refusal)
            return trade
        untransmitted = not trade.order.transmit
        auction = self._auctionOf(trade)
        quantityWas = self._live[trade.order.permId].totalQuantity
        trade.order = order
        self._noteOrder(trade)
        if not untransmitted:
            # it works already: a change sent untransmitted (a bracket's parent, as the client
            # library keeps it) does not take it back, nor the funds it holds
            order.transmit = True
        trade.orderStatus.remaining = order.totalQuantity - trade.orderStatus.filled
        self._keep(trade)
        self._noteTimeInForce(trade)
        self._noteAuction(trade, auction)
        trade.log.append(TradeLogEntry(now, trade.orderStatus.status, "Modify"))
        self.orderModifyEvent.emit(trade)
        trade.modifyEvent.emit(trade)
        if untransmitted and trade.orderStatus.status == OrderStatus.PendingSubmit:
            self._later(self._submit, trade)  # sent again: transmitted now, or still held
            return trade
        self._later(self._acknowledgeChange, trade)
        if order.totalQuantity != quantityWas:
            self._later(self._followParent, trade)
        self._later(self._work, trade)
        return trade

    def _changeRefusal(self, trade: Trade, contract: Contract, order: Order) -> tuple:
        """(error code, reason) a gateway answers a change of `trade` with; () when it takes it."""
        if trade.order.clientId != self.clientId:
            return (
                DUPLICATE_ORDER_ID,
                f"Duplicate order id: order {order.orderId} belongs to client "
                f"{trade.order.clientId}, and only that client can change it",
            )
        if trade.orderStatus.status == OrderStatus.Filled:
            return CANNOT_MODIFY_FILLED, "Can't modify a filled order"
        if trade.orderStatus.status in OrderStatus.DoneStates:
            return DUPLICATE_ORDER_ID, f"Duplicate order id: order {order.orderId} is done"
        if not order.totalQuantity > 0:
            return REJECTED, "Order modify rejected: the quantity must be positive"
        live = self._live[trade.order.permId]
        if order.action.upper() != live.action.upper() or self._key(contract) != self._key(
            trade.contract
        ):
            return NOT_THE_ORIGINAL, "Order being modified does not match original order"
        if order.totalQuantity < trade.orderStatus.filled:
            return REJECTED, "Order modify rejected: the quantity is below what has filled"
        added = order.totalQuantity - live.totalQuantity
        kept = trade.orderStatus.remaining
        if order.transmit and not live.transmit:  # it goes out now: it has reserved nothing
            added, kept = order.totalQuantity - trade.orderStatus.filled, 0.0
        return (
            self._priceRefusal(contract, order)
            or self._timeRefusal(order)
            or self._marginRefusal(contract, order.action, added, trade.order, kept)
        )

    def _errorEntry(self, trade: Trade, status: str, code: int, reason: str) -> TradeLogEntry:
        """The log entry the broker client writes for a gateway error on an order."""
        now = self.clock.now().astimezone(UTC)
        return TradeLogEntry(
            now, status, f"Error {code}, reqId {trade.order.orderId}: {reason}", code
        )

    def _orderError(self, trade: Trade, code: int, text: str) -> None:
        """Announces a gateway error about an order (`errorOrder` says which, to the gateway)."""
        self.errorOrder = trade
        try:
            self.errorEvent.emit(trade.order.orderId, code, text, trade.contract)
        finally:
            self.errorOrder = None

    def _accountNotice(self, code: int, text: str, contract: Contract | None = None) -> None:
        """Announces a gateway message about the account, under no request (`errorAccount`
        tells the gateway it goes to every client)."""
        self.errorAccount = True
        try:
            self.errorEvent.emit(-1, code, text, contract)
        finally:
            self.errorAccount = False

    def _reject(self, trade: Trade, code: int, reason: str) -> None:
        """A refused new order ends cancelled, with the gateway's error (a cancel asked before
        the refusal was told does not hide it: the order was never taken)."""
        if trade.orderStatus.status not in (OrderStatus.PendingSubmit, OrderStatus.PendingCancel):
            return
        self._endWithError(trade, code, reason)
        self.refusedOrder(trade.order)

    def _endWithError(self, trade: Trade, code: int, text: str) -> None:
        """Ends an order with the gateway's error: the error first, as a gateway sends it (the
        client library ends the order on it), then its status."""
        trade.orderStatus.status = OrderStatus.Cancelled
        trade.orderStatus.remaining = 0.0
        self._restate(trade)
        trade.log.append(self._errorEntry(trade, OrderStatus.Cancelled, code, text))
        self._orderError(trade, code, text)
        self.orderStatusEvent.emit(trade)
        trade.statusEvent.emit(trade)
        trade.cancelledEvent.emit(trade)
        self._afterEnd(trade)

    def _refuseChange(self, trade: Trade, code: int, reason: str) -> None:
        """A refused change: the order keeps working as it was. The error says why, then the
        order as it works and its status (a client library takes some of these errors for the
        end of the order, and keeps the values its caller wrote into it)."""
        live = self._live[trade.order.permId]
        for field in dataclasses.fields(live):  # a caller's own copy, changed in place
            setattr(trade.order, field.name, getattr(live, field.name))
        trade.log.append(self._errorEntry(trade, trade.orderStatus.status, code, reason))
        self._orderError(trade, code, reason)
        if trade.orderStatus.status not in OrderStatus.DoneStates:
            self.openOrderEvent.emit(trade)

    def _keep(self, trade: Trade) -> None:
        """Notes the order as the model now works it."""
        self._live[trade.order.permId] = copy.copy(trade.order)
        self._restate(trade)

    def _restate(self, trade: Trade) -> None:
        """Tells the working book how the order now stands: every change of an order's status,
        quantity, contract or links comes here."""
        o, st = trade.order, trade.orderStatus
        done = st.status in OrderStatus.DoneStates
        linked = bool(o.ocaGroup or o.parentId or not o.transmit)
        counted = not done and st.remaining > 0 and o.permId not in self._refusing
        moves = self._legsOf(trade.contract, _signed(o.action, st.remaining)) if counted else None
        self._working.restate(trade, done, linked, moves)

    def _refuse(self, trade: Trade) -> None:
        """A new order (or one going out now) being refused: it holds no funds from now on."""
        self._refusing.add(trade.order.permId)
        self._restate(trade)

    def _acknowledgeChange(self, trade: Trade) -> None:
        """The gateway confirms a change it took: the order as it now works, and its status."""
        if trade.orderStatus.status in OrderStatus.DoneStates:
            return
        self.openOrderEvent.emit(trade)
        if trade.orderStatus.remaining <= 0:
            # cut to what has filled: nothing is left to work, so the order is complete, as
            # its last fill would have completed it (its attached orders cut to the same)
            self._status(trade, OrderStatus.Filled, "Modified")
            trade.filledEvent.emit(trade)
            self._afterEnd(trade)
            return
        now = self.clock.now().astimezone(UTC)
        trade.log.append(TradeLogEntry(now, trade.orderStatus.status, "Modified"))
        self.orderStatusEvent.emit(trade)
        trade.statusEvent.emit(trade)

    def cancelOrder(self, order: Order, manualCancelOrderTime: str = "") -> Trade | None:
        trade = self._trades.get(order.permId) if order.permId else None
        if trade is None:
            trade = self._tradeOfOrder(order)
        if trade is None or trade.orderStatus.status in OrderStatus.DoneStates:
            return trade
        if self._stepping:  # the step works the order at the quotes it tells first (`_reply`)
            self._hold(self._cancelHeld, (order,))
            return trade
        now = self.clock.now().astimezone(UTC)
        trade.orderStatus.status = OrderStatus.PendingCancel
        self._restate(trade)
        trade.log.append(TradeLogEntry(now, OrderStatus.PendingCancel, ""))
        self.cancelOrderEvent.emit(trade)
        trade.cancelEvent.emit(trade)
        self._later(self._cancelled, trade)
        return trade

    def _cancelHeld(self, order: Order) -> None:
        """A cancel asked as the market stepped, at the step's end: the order may have ended in
        the step, and the cancel is then answered as a gateway answers one that comes late."""
        trade = self._trades.get(order.permId)
        if trade is not None and trade.orderStatus.status in OrderStatus.DoneStates:
            self._orderError(trade, *notCancellable(trade))
        else:
            self.cancelOrder(order)

    def reqGlobalCancel(self) -> None:
        for trade in self.openTrades():
            self.cancelOrder(trade.order)

    def trades(self) -> list[Trade]:
        return list(self._trades.values())

    def _usedOrderId(self, order: Order) -> None:
        highest = self._highestOrderIds.get(order.clientId, 0)
        self._highestOrderIds[order.clientId] = max(highest, order.orderId)

    def highestOrderId(self, clientId: int) -> int:
        """The highest id of the orders a client has placed (0 before its first)."""
        return self._highestOrderIds.get(clientId, 0)

    def orderOf(self, clientId: int, orderId: int) -> Trade | None:
        """A client's latest order with this id (working or done), or None."""
        if not orderId:
            return None
        return self._latest.get((clientId, orderId))

    def _walkDue(self) -> bool:
        """Whether this check is also made by walking every order (CHECK_WORKING_BOOK)."""
        if not CHECK_WORKING_BOOK:
            return False
        self._checks += 1
        every = len(self._trades) // max(CHECK_WALK_ORDERS, 1)
        return every <= 1 or self._checks % every == 0

    def openTrades(self) -> list[Trade]:
        found = list(self._working.open.values())
        if self._walkDue():
            walked = [
                t
                for t in self._trades.values()
                if t.orderStatus.status not in OrderStatus.DoneStates
            ]
            assert found == walked, "the working book lost track of the open orders"
        return found

    def orders(self) -> list[Order]:
        return [t.order for t in self._trades.values()]

    def openOrders(self) -> list[Order]:
        return [t.order for t in self.openTrades()]

    async def reqAllOpenOrdersAsync(self) -> list[Trade]:
        return self.openTrades()

    def reqAllOpenOrders(self) -> list[Trade]:
        return self.openTrades()

    def _later(self, fn, *args) -> None:
        """Broker replies arrive on a later turn of the loop, as from a real gateway."""
        try:
            asyncio.get_running_loop().call_soon(self._reply, fn, args)
        except RuntimeError:
            fn(*args)

    def _reply(self, fn, args: tuple) -> None:
        """A reply whose turn comes while the market steps waits for the step's end (so does a
        cancel): run between its pieces, it would work an order at a quote not yet told (its
        fill told before the quote), or end it before the step worked it at a quote told
        already. A new order alone (no parent, group or attached orders; not immediate) is
        answered at once all the same, taken or refused, as its checks judged it: taken, it
        works from the step's end, as the step works every order (`_acceptedMidStep`). One
        that fails is said and answered (`_replyFailed`); the next runs on."""
        if self._stepping:
            if not self._acceptedMidStep(fn, args):
                self._hold(fn, args)
                return
            fn, args = (self._submitUnworked, args) if fn == self._submit else (fn, args)
        try:
            fn(*args)
        except Exception as error:
            self._replyFailed(fn, args, error)

    def judgesAtOnce(self, existing: Trade | None) -> bool:
        """Whether an order (a change of `existing`, when given) placed now is judged and
        answered at once while the market steps: a new one, when the account reads at once
        (`_readsAtOnce`); a change waits for the step's end, which works the order as it was."""
        return not self._stepping or (existing is None and self._readsAtOnce())

    def _acceptedMidStep(self, fn, args: tuple) -> bool:
        """Whether a reply due while the market steps is the answer to a new order alone, which
        needs no quote of the step: its acceptance (its working waits for the step's end) or
        its refusal."""
        if fn != self._submit and fn != self._reject:
            return False
        trade = args[0]
        o = trade.order
        return (
            trade.orderStatus.status == OrderStatus.PendingSubmit
            and o.transmit
            and not o.parentId
            and not o.ocaGroup
            and _tif(trade) not in IMMEDIATE
            and not self._children(trade)
        )

    def _hold(self, fn, args: tuple) -> None:
        # with the context it was due in, as a callback of the loop keeps it: its errors go to
        # the request it answers
        self._afterStep.append((contextvars.copy_context(), fn, args))

    def _replyHeld(self) -> None:
        """The replies that waited for the step's end, in the order they came, each on its own
        (`_reply`) and in its own context."""
        due, self._afterStep = self._afterStep, []
        for context, fn, args in due:
            context.run(self._reply, fn, args)

    def _replyFailed(self, fn, args: tuple, error: Exception) -> None:
        """A reply the model failed on is logged. An order it leaves waiting for its answer (not
        taken yet, or being cancelled) ends with an error under its id, as a request the gateway
        could not answer is answered, so that its client does not wait for ever; an order that
        works goes on working."""
        logger.opt(exception=error).error("[simbroker] a reply failed: {}", fn.__name__)
        trade = next((a for a in args if isinstance(a, Trade)), None)
        if trade is None:
            order = next((a for a in args if isinstance(a, Order)), None)
            trade = self._trades.get(order.permId) if order is not None else None
        if trade is None:
            return
        status = trade.orderStatus.status
        cancelling = status == OrderStatus.PendingCancel or fn == self._cancelHeld
        try:
            if status == OrderStatus.PendingSubmit:
                self._refuse(trade)
                self._reject(trade, *UNANSWERED)
            elif cancelling and status not in OrderStatus.DoneStates:
                self._endWithError(trade, *UNANSWERED)
        except Exception as again:  # the answer itself failed: said, and the others go on
            logger.opt(exception=again).error("[simbroker] answering a failed reply failed")

    def _status(self, trade: Trade, status: str, message: str = "") -> None:
        trade.orderStatus.status = status
        self._restate(trade)
        trade.log.append(TradeLogEntry(self.clock.now().astimezone(UTC), status, message))
        self.orderStatusEvent.emit(trade)
        trade.statusEvent.emit(trade)

    def _submitUnworked(self, trade: Trade) -> None:
        """`_submit` of an order taken while the market steps: its status now, its working
        at the step's end (`_workOpenOrders`), at the quotes the step told; a step that fails
        before its end works it all the same (`_workTakenInStep`)."""
        self._submit(trade, work=False)
        if trade.orderStatus.status == OrderStatus.Submitted:
            self._takenInStep[trade.order.permId] = trade

    def _submit(self, trade: Trade, work: bool = True) -> None:
        if trade.orderStatus.status != OrderStatus.PendingSubmit:
            return
        if trade.order.totalQuantity <= 0 or trade.order.action.upper() not in ("BUY", "SELL"):
            self._status(
                trade,
                OrderStatus.Inactive,
                "Order rejected: needs BUY or SELL and a positive quantity",
            )
            self._afterEnd(trade)
            return
        if not trade.order.transmit:
            # held at the gateway, untransmitted: the order comes back as it is held, and no
            # status until it is transmitted (or its group refused)
            self.openOrderEvent.emit(trade)
            return
        if not self._joinGroup(trade):
            self._transmitGroup(trade)  # what it sends is judged on its own
            return  # what its group has filled ended it
        self.openOrderEvent.emit(trade)
        self._transmitGroup(trade)
        if trade.orderStatus.status in OrderStatus.DoneStates:
            return  # the orders it transmitted filled and ended it
        gate = self._parentGate(trade)
        if gate == "cancel":
            self._endOrder(trade, "its parent order ended unfilled")
        elif gate == "wait":
            self._status(trade, OrderStatus.PreSubmitted, "waits for its parent order to fill")
        else:
            self._activate(trade, work)

    def _cancelled(self, trade: Trade) -> None:
        if trade.orderStatus.status in OrderStatus.DoneStates:
            return
        self._status(trade, OrderStatus.Cancelled)
        trade.cancelledEvent.emit(trade)
        self._afterEnd(trade)

    # ------------------------------------------------------------------ test hooks

    def addTrade(
        self,
        contract: Contract,
        order: Order,
        status: str = OrderStatus.Submitted,
        *,
        filled: float = 0.0,
        work: bool = False,
    ) -> Trade:
        """Puts an order on the books in an exact state (any status, part filled), without a fill
        or event; it is matched against the market only when `work` is true."""
        now = self.clock.now().astimezone(UTC)
        if not order.orderId:
            self._orderId += 1
            order.orderId = self._orderId
        self._permId += 1
        order.permId = self._permId
        order.clientId = order.clientId or self.clientId
        order.account = order.account or self.account
        state = OrderStatus(
            orderId=order.orderId,
            status=status,
            filled=filled,
            remaining=order.totalQuantity - filled,
            permId=order.permId,
            clientId=order.clientId,
            parentId=order.parentId,
        )
        trade = Trade(
            contract,
            order,
            state,
            [],
            [TradeLogEntry(now, OrderStatus.PendingSubmit, ""), TradeLogEntry(now, status, "")],
        )
        self._register(trade)
        self._keep(trade)
        if not work:
            self._held.add(order.permId)
        self.openOrderEvent.emit(trade)  # the gateway tells the order's client about it
        return trade
