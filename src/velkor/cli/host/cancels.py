"""The broker's answer to each cancel sent, said when it comes.

`cancel` sends its requests and answers at once with their count; whether the broker cancelled
an order, refused the cancel (the order filled first) or said nothing shows only in the broker
client's events. The host follows each request up, at most `CANCEL_ANSWER_WAIT` seconds, and says
the outcome on a line of its own: the order cancelled, the cancel refused with the broker's
reason and what the order filled, the session lost meanwhile, or no answer in time. The client
library's own line for a refusal it said is left out of the log (`heldRefusal`)."""

from __future__ import annotations

import asyncio
import weakref

from ib_async import OrderStatus
from loguru import logger
from velkor.helpers import brokerRefusal, cancelAnswer, filledWords, secondsSetting

from ..symbols import nameForContract

# Seconds the host follows a cancel request for the broker's answer before it says none came.
CANCEL_ANSWER_WAIT = 10.0

# Every host's follower, for the client library's log filter (one process may hold several hosts).
_FOLLOWERS: weakref.WeakSet[CancelAnswers] = weakref.WeakSet()


def heldRefusal(reqId: int) -> bool:
    """Whether an error for order id `reqId` answers a cancel that a host follows and says itself."""
    return any(reqId in follower.following for follower in _FOLLOWERS)


class CancelAnswers:
    """Follows each cancel request the broker client sends (its `cancelOrderEvent`)."""

    def __init__(self, ib):
        self.ib = ib
        self.following: dict[int, asyncio.Task] = {}  # order id -> the wait for its answer
        ib.cancelOrderEvent += self._asked
        _FOLLOWERS.add(self)

    def close(self) -> None:
        for task in list(self.following.values()):
            task.cancel()
        self.following.clear()

    def _asked(self, trade) -> None:
        orderId = trade.order.orderId
        if trade.orderStatus.status in OrderStatus.DoneStates:
            # ended by the client itself (an order never transmitted): nothing to wait for
            _said(trade, True)
            return
        if orderId in self.following:  # asked again while the first is unanswered: one answer
            return
        # Started at once, listening before this turn of the loop ends: at the prompt's loop the
        # broker's answer can be read in this very turn, before a task started later would listen.
        loop = asyncio.get_running_loop()
        task = asyncio.Task(self._answered(trade), loop=loop, eager_start=True)
        if task.done():
            return
        self.following[orderId] = task
        task.add_done_callback(lambda done: self._ended(orderId, done))

    def _ended(self, orderId: int, task: asyncio.Task) -> None:
        if self.following.get(orderId) is task:
            del self.following[orderId]

    async def _answered(self, trade) -> None:
        wait = secondsSetting(__name__, "CANCEL_ANSWER_WAIT")
        answer = await cancelAnswer(self.ib, trade, wait)
        _said(trade, answer, wait, connected=bool(self.ib.isConnected()))


def _said(trade, answer, wait: float = 0.0, connected: bool = True) -> None:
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
