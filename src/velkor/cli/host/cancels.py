"""The broker's answer to each cancel sent, said when it comes.

`cancel` sends its requests and answers at once with their count; whether the broker cancelled
an order, refused the cancel (the order filled first) or said nothing shows only in the broker
client's events. The host follows each request up, at most `CANCEL_ANSWER_WAIT` seconds, and says
the outcome on a line of its own: the order cancelled, the cancel refused with the broker's
reason and what the order filled, the session lost meanwhile, or no answer in time. The client
library's own line for a refusal it said is left out of the log (`heldRefusal`).

One watcher follows every cancel at once: a listener on each of the client's error, status and
disconnect events finds the cancel an event answers by its order id, and one timer ends the
earliest wait. A cancel followed costs an entry, not a task and listeners of its own: a line
that cancels five hundred orders would otherwise start five hundred waits, each told of every
error and status the client reads. The client library's pace holds back what is asked past it
(45 requests a second): a wait that ends while it holds requests back is not said unanswered
then, but waited again from when it has sent them, since the cancel may not have left (the
lane's `LibraryHold`, as every wait on an order's answer: at most HELD_ANSWER_WAIT seconds of
holding back are waited through)."""

from __future__ import annotations

import asyncio
import heapq
import itertools
import weakref

from ib_async import OrderStatus
from loguru import logger
from velkor.helpers import brokerRefusal, filledWords, leavesOrderWorking, secondsSetting

from . import pacing

from ..symbols import nameForContract

# Seconds the host follows a cancel request for the broker's answer before it says none came.
CANCEL_ANSWER_WAIT = 10.0

# Every host's follower, for the client library's log filter (one process may hold several hosts).
_FOLLOWERS: weakref.WeakSet[CancelAnswers] = weakref.WeakSet()

# The states the broker ends an order in: an answer that the cancel was made.
_ENDED = frozenset({OrderStatus.Cancelled, OrderStatus.ApiCancelled, OrderStatus.Inactive})


def heldRefusal(reqId: int) -> bool:
    """Whether an error for order id `reqId` answers a cancel that a host follows and says itself."""
    return any(reqId in follower.following for follower in _FOLLOWERS)


class CancelAnswers:
    """Follows each cancel request the broker client sends (its `cancelOrderEvent`)."""

    def __init__(self, ib, hold: pacing.LibraryHold | None = None):
        """`hold`: whether the client library holds requests back (the lane's); None where
        nothing is held back."""
        self.ib = ib
        self._hold = hold if hold is not None else pacing.LibraryHold()
        # waits that ended while the library held requests back, with the loop time their
        # holding back stops being waited through (HELD_ANSWER_WAIT)
        self._deferred: list[tuple] = []
        # order id -> (the trade, the seconds its cancel is followed)
        self.following: dict[int, tuple] = {}
        # (loop time its wait ends, count, order id, trade, the bound of its holding back or None
        # before it was held back): a heap
        self._ends: list[tuple] = []
        self._count = itertools.count()
        self._timer: asyncio.TimerHandle | None = None
        self._said: dict[int, list[asyncio.Future]] = {}  # who waits for an outcome to be said
        ib.cancelOrderEvent += self._asked
        ib.errorEvent += self._error
        ib.orderStatusEvent += self._status
        ib.disconnectedEvent += self._lost
        self._hold.listen(self._freed)
        _FOLLOWERS.add(self)

    def close(self) -> None:
        self.ib.cancelOrderEvent -= self._asked
        self.ib.errorEvent -= self._error
        self.ib.orderStatusEvent -= self._status
        self.ib.disconnectedEvent -= self._lost
        self._hold.unlisten(self._freed)
        if self._timer is not None:
            self._timer.cancel()
            self._timer = None
        self.following.clear()
        self._ends.clear()
        self._deferred.clear()
        for waiting in self._said.values():
            for future in waiting:
                future.cancel()
        self._said.clear()

    def said(self, orderId: int) -> asyncio.Future:
        """A future done once the outcome of the cancel of order `orderId` followed now is said
        (at once when none is followed)."""
        future = asyncio.get_running_loop().create_future()
        if orderId in self.following:
            self._said.setdefault(orderId, []).append(future)
        else:
            future.set_result(None)
        return future

    def _asked(self, trade) -> None:
        orderId = trade.order.orderId
        if trade.orderStatus.status in OrderStatus.DoneStates:
            # ended by the client itself (an order never transmitted): nothing to wait for
            _say(trade, True)
            return
        if orderId in self.following:  # asked again while the first is unanswered: one answer
            return
        wait = secondsSetting(__name__, "CANCEL_ANSWER_WAIT") or 0.0  # (None is refused)
        if not self.ib.isConnected():
            _say(trade, None, wait, connected=False)
            return
        # Listening from now on: at the prompt's loop the broker's answer can be read in this
        # very turn.
        self.following[orderId] = (trade, wait)
        loop = asyncio.get_running_loop()
        end = loop.time() + wait
        heapq.heappush(self._ends, (end, next(self._count), orderId, trade, None))
        if self._timer is None or end < self._timer.when():
            self._timeAt(loop, end)

    def _timeAt(self, loop, end: float) -> None:
        if self._timer is not None:
            self._timer.cancel()
        self._timer = loop.call_at(end, self._waited)

    def _waited(self) -> None:
        """Says each cancel whose wait has ended with no answer."""
        self._timer = None
        loop = asyncio.get_running_loop()
        now = loop.time()
        while self._ends and self._ends[0][0] <= now:
            ended = heapq.heappop(self._ends)
            if not self._followed(ended[2], ended[3]):
                continue
            if self._hold.holding and ended[4] is None:  # the first time: held back from now on
                ended = (
                    *ended[:4],
                    now + (secondsSetting(pacing.__name__, "HELD_ANSWER_WAIT") or 0.0),
                )
            if self._hold.holding and now < ended[4]:
                self._deferred.append(ended)
                # a library that never lets it out: said unanswered once the bound has passed
                heapq.heappush(self._ends, (ended[4], *ended[1:]))
            elif self._hold.holding:
                self._answered(ended[2], None, held=pacing.heldPast())
            else:
                self._answered(ended[2], None)
        # what was answered meanwhile leaves the heap as the next timer finds it
        while self._ends and not self._followed(self._ends[0][2], self._ends[0][3]):
            heapq.heappop(self._ends)
        if self._ends:
            self._timeAt(loop, self._ends[0][0])

    def _freed(self) -> None:
        """The library has sent what it held back: each wait that ended meanwhile starts again."""
        if not self._deferred:
            return
        loop = asyncio.get_running_loop()
        now = loop.time()
        deferred = {entry[1] for entry in self._deferred}
        # the bounds pushed for the waits deferred give way to their waits started again
        self._ends = [entry for entry in self._ends if entry[1] not in deferred]
        heapq.heapify(self._ends)
        for _, count, orderId, trade, bound in self._deferred:
            if self._followed(orderId, trade):
                wait = self.following[orderId][1]
                heapq.heappush(self._ends, (now + wait, count, orderId, trade, bound))
        self._deferred.clear()
        if self._ends and (self._timer is None or self._ends[0][0] < self._timer.when()):
            self._timeAt(loop, self._ends[0][0])

    def _followed(self, orderId: int, trade) -> bool:
        held = self.following.get(orderId)
        return held is not None and held[0] is trade

    def _answered(self, orderId: int, answer, held: str = "") -> None:
        trade, wait = self.following.pop(orderId)
        if not self.following:
            self._ends.clear()
            self._deferred.clear()
            if self._timer is not None:
                self._timer.cancel()
                self._timer = None
        try:
            _say(trade, answer, wait, connected=bool(self.ib.isConnected()), held=held)
        finally:
            for future in self._said.pop(orderId, ()):
                if not future.done():
                    future.set_result(None)

    def _error(self, reqId: int, code: int, text: str, contract=None) -> None:
        if reqId in self.following and not leavesOrderWorking(code):
            self._answered(reqId, (code, text))

    def _status(self, trade) -> None:
        orderId = trade.order.orderId
        if not self._followed(orderId, trade) or trade.orderStatus.status not in _ENDED:
            return
        # An order the client library ended for an error is told by that error's own event.
        if trade.log and trade.log[-1].errorCode:
            return
        self._answered(orderId, True)

    def _lost(self, *args) -> None:
        for orderId in list(self.following):
            self._answered(orderId, None)


def _say(trade, answer, wait: float = 0.0, connected: bool = True, held: str = "") -> None:
    """`held`: why no answer came, when the client library still held the cancel back."""
    name = nameForContract(trade.contract)
    orderId = trade.order.orderId
    filled = filledWords(trade)
    if answer is True:
        after = f" ({filled} filled before)" if filled else ""
        logger.info("[{}] Order {} cancelled{}", name, orderId, after)
        return
    refusal = None if answer is None else brokerRefusal(answer)
    done = trade.orderStatus.status == OrderStatus.Filled
    if refusal is not None:
        why = f"it filled first ({filled}); " if done else ""
        logger.error(
            "[{}] The broker refused to cancel order {}: {}{}",
            name,
            orderId,
            why,
            " ".join(refusal.split()),
        )
    elif done:
        logger.error(
            "[{}] Order {} filled ({}) before its cancel was answered", name, orderId, filled
        )
    elif held:
        logger.warning(
            "[{}] The cancel of order {} is not at the broker yet: {}; `orders` shows where it "
            "stands",
            name,
            orderId,
            held,
        )
    elif not connected:
        logger.warning(
            "[{}] The broker session was lost before the cancel of order {} was answered; it may "
            "or may not have been made",
            name,
            orderId,
        )
    else:
        logger.warning(
            "[{}] No answer from the broker to the cancel of order {} within {:g} s (setting "
            "CANCEL_ANSWER_WAIT); `orders` shows where it stands",
            name,
            orderId,
            wait,
        )
