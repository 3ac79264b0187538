"""The host's account state, fed by the broker's events: account values with the figures derived
from them, the summary, P&L subscriptions and commission bookings."""

from __future__ import annotations

import math
from datetime import UTC, datetime

from ib_async import PnLSingle
from loguru import logger

from ..symbols import nameForContract
from .announcements import repeats

# The kinds of instrument whose market value is the option market value.
_OPTIONS = ("OPT", "FOP")


class Account:
    """Account values, summary and P&L as the broker reports them.

    Commissions are booked with `ordermgr`, the order manager's position groups."""

    def __init__(self, ib, ordermgr, announcements, lane, accountId: str = ""):
        self.ib = ib
        # The requests of a subscription for each position go out through the host's lane,
        # behind what the trader asks.
        self.lane = lane
        # Where the values that changed are told: the host's, shared with its other parts.
        self.announcements = announcements
        self.ordermgr = ordermgr
        self.accountId = accountId
        self.accountStatus: dict[str, float] = {}
        # The tags the broker itself reported: a derived figure never stands in for one of them.
        self._reportedTags: set[str] = set()
        self.summary: dict[str, object] = {}
        self.pnlSingle: dict[int, object] = {}
        # Whether the connection's account has been loaded: the positions it brought are the
        # account's (their P&L waits behind what the trader asks); one learned later is new.
        self.loaded = False
        # The executions whose fill has been told, over every connection of the host: the
        # gateway sends the day's executions again with each executions request, and the client
        # library asks for them at each connect.
        self._told: set[str] = set()
        # The market value of each option held, by (account, contract id), as the portfolio's
        # messages tell it, and their sum kept as one changes: not a walk of the whole portfolio
        # at each of the dozens of account values a fill brings, nor a sum of every option at
        # each line of a refresh of them all (3,000 lines summed 3,000 each: 130 ms).
        self._optionValues = OptionValues()

    def commissionHandler(self, trade, fill, report) -> None:
        """Books each commission report against the order manager's groups and logs the fill,
        once: a fill told before is never told again. A fill the host did not see live (made
        before it connected, or while it was away) is booked in the groups as its report first
        arrives, as a live fill is, and told stamped with its own time of execution. Without a
        report argument the fill's own report is booked."""
        if report is None:
            report = fill.commissionReport
        execId = report.execId  # a broker's report names its execution (`simulate`'s, none)
        earlier = bool(execId) and self.ordermgr.record(trade, fill)
        booked = self.ordermgr.recordCommission(trade, fill, report)
        if not booked or execId in self._told:
            return  # a report booked or told before, sent again by the gateway
        if execId:
            self._told.add(execId)
        logger.bind(at=_executed(fill) if earlier else None).info(
            "[{}] {} {:g} @ {} (commission {:.2f}{})",
            nameForContract(fill.contract),
            fill.execution.side,
            fill.execution.shares,
            fill.execution.price,
            report.commission,
            f", realized {report.realizedPNL:,.2f}" if report.realizedPNL else "",
        )

    def onAccountValue(self, value) -> None:
        if value.currency not in ("USD", "BASE", ""):
            return
        try:
            number = float(value.value)
        except ValueError:
            return
        held = self.accountStatus.get(value.tag)
        self.accountStatus[value.tag] = number
        self._reportedTags.add(value.tag)
        self._deriveAccountValues()
        if not repeats(held, number):  # the broker repeats every value on each refresh
            self.announcements.accountValueChanged(value.tag, number)

    def _deriveAccountValues(self) -> None:
        """The figures the calculator reads beside the broker's own tags: buying power at 4x, 3x
        and 2x leverage, and the SMA where the broker reports none (the option market value:
        `onPortfolio`)."""
        status = self.accountStatus
        power = status.get("BuyingPower")
        if power is not None:
            status["BuyingPower4"] = power
            status["BuyingPower3"] = round(power * 3 / 4, 2)
            status["BuyingPower2"] = round(power * 2 / 4, 2)
        if "SMA" not in self._reportedTags and "EquityWithLoanValue" in status:
            status["SMA"] = round(
                max(status["EquityWithLoanValue"] - status.get("InitMarginReq", 0.0), 0.0), 2
            )

    def readPortfolio(self) -> None:
        """The options' market values read afresh from the client's portfolio, as a connection
        reports it whole (a position the last one held and this one does not is gone)."""
        self._optionValues = OptionValues()
        for item in self.ib.portfolio():
            self._optionValues.tell(item)
        self._deriveOptionValue()

    def onPortfolio(self, item) -> None:
        """A portfolio line as the broker reports it: its option's market value (none once it is
        no longer held) in the option market value derived where the broker reports none."""
        self._optionValues.tell(item)
        self._deriveOptionValue()

    def _deriveOptionValue(self) -> None:
        if "OptionMarketValue" not in self._reportedTags:
            self.accountStatus["OptionMarketValue"] = round(self._optionValues.total(), 2)

    def onPnL(self, pnl) -> None:
        if pnl.dailyPnL == pnl.dailyPnL:  # NaN: not arrived
            self.accountStatus["DailyPnL"] = pnl.dailyPnL

    def onSummaryValue(self, value) -> None:
        try:
            self.summary[value.tag] = float(value.value)
        except ValueError:
            self.summary[value.tag] = value.value

    def onPosition(self, position) -> None:
        """A position held gets its P&L subscription, its P&L not arrived (NaN) until then so
        that no one asks for it a second time meanwhile. Those of the account as the connection
        brings it (a thousand positions ask a thousand) wait behind what the trader asks; a
        position new since (a fill) is asked for at once."""
        conId = position.contract.conId
        if position.position and conId not in self.pnlSingle and self.accountId:
            standing = self.pnlSingle[conId] = PnLSingle(self.accountId, "", conId)
            self.lane.sendLater(
                lambda: self._subscribe(conId, standing),
                f"The P&L of {nameForContract(position.contract)}",
                later=not self.loaded,
            )

    def _subscribe(self, conId: int, standing) -> None:
        # Not when another subscription has taken its place since (a new connection's).
        if self.pnlSingle.get(conId) is standing:
            self.pnlSingle[conId] = self.ib.reqPnLSingle(self.accountId, "", conId)

    async def loadExecutions(self) -> None:
        await self.ib.reqExecutionsAsync()


class OptionValues:
    """The market value of each option line of the portfolio, (account, conId) -> value, and
    their sum, kept as each line is told: a sum compensated for the rounding of each change
    (Neumaier's), so that thousands of changes leave it as a sum made afresh would be. A line
    whose value has not arrived (NaN) makes the sum NaN until it does."""

    __slots__ = ("_values", "_unvalued", "_sum", "_error")

    def __init__(self):
        self._values: dict[tuple[str, int], float] = {}
        self._unvalued: set[tuple[str, int]] = set()
        self._sum = 0.0
        self._error = 0.0

    def tell(self, item) -> None:
        contract = item.contract
        if contract.secType not in _OPTIONS:
            return
        key = (item.account, contract.conId)
        self._add(-self._values.pop(key, 0.0))
        self._unvalued.discard(key)
        if item.position:
            value = float(item.marketValue)
            if math.isnan(value):
                self._unvalued.add(key)
            else:
                self._values[key] = value
                self._add(value)
        if not self._values:  # nothing held: no rounding left over either
            self._sum = self._error = 0.0

    def _add(self, amount: float) -> None:
        total = self._sum + amount
        if abs(self._sum) >= abs(amount):
            self._error += (self._sum - total) + amount
        else:
            self._error += (amount - total) + self._sum
        self._sum = total

    def total(self) -> float:
        return math.nan if self._unvalued else self._sum + self._error


def _executed(fill) -> datetime | None:
    """The gateway's time of a fill's execution (UTC when it names no zone); None without one."""
    when = getattr(fill.execution, "time", None)
    if not isinstance(when, datetime):
        return None
    return when if when.tzinfo else when.replace(tzinfo=UTC)
