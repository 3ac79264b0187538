"""The account as a record that outlives the process: its cash, holdings, the orders still
working, the day's executions and the order ids handed out, and the moment they are of.

`accountRecord` makes it (plain data, JSON's own types), `restoreAccount` puts a fresh broker of
the same market back in it: the holdings as they were (position, average cost, realized P&L, the
day's opening position and cost, a future's last settlement), the working orders working again
under their own ids, and every client's next order id past the ids it used. The record names
contracts by their ids in the market (a combination by its legs), which the market of the same
seed lists alike. The gateway keeps it in its data directory (`velkor.sim.gateway.kept`).
"""

from __future__ import annotations

import dataclasses
from datetime import date, datetime
from typing import Any

from ib_async import Bag, ComboLeg, CommissionReport, Contract, Execution, Fill, Order, OrderStatus
from ib_async import Trade, TradeLogEntry

from .common import Area, _Holding

RECORD_VERSION = 1
_HELD = ("position", "avgCost", "realized", "openingPosition", "dayCost", "settled")


def _day(text: str | None) -> date | None:
    return date.fromisoformat(text) if text else None


def _plain(record) -> dict[str, Any]:
    """A dataclass's fields of JSON's own types (others, such as lists of conditions, left out)."""
    found = {}
    for field in dataclasses.fields(record):
        value = getattr(record, field.name)
        if isinstance(value, (str, int, float, bool)) or value is None:
            if isinstance(value, float) and value != value:
                continue  # NaN: not arrived, the default again
            found[field.name] = value
    return found


class RecordError(ValueError):
    """A record that is not one this broker wrote (another market, or damaged)."""


class KeepingMixin(Area):
    """The account as a record, and back."""

    def _contractRecord(self, contract: Contract) -> dict:
        if isinstance(contract, Bag) or contract.secType == "BAG":
            legs = [[leg.conId, leg.ratio, leg.action] for leg in contract.comboLegs]
            return {"bag": contract.symbol, "legs": legs, "currency": contract.currency}
        return {"conId": contract.conId}

    def _contractOf(self, record: dict) -> Contract:
        if "bag" in record:
            return Bag(
                symbol=record["bag"],
                exchange="SMART",
                currency=record.get("currency") or "USD",
                comboLegs=[
                    ComboLeg(conId=int(c), ratio=int(r), action=str(a), exchange="SMART")
                    for c, r, a in record["legs"]
                ],
            )
        contract = self.market.byConId(int(record["conId"]))
        if contract is None:
            raise RecordError(f"contract {record['conId']} is not listed in this market")
        return contract

    def accountRecord(self) -> dict:
        """The account as plain data (`restoreAccount` reads it back)."""
        holdings = []
        for held in self._holdings.values():
            if not (held.position or held.realized):
                continue
            entry = {name: getattr(held, name) for name in _HELD}
            entry["conId"] = held.contract.conId
            entry["day"] = held.day.isoformat() if held.day else None
            entry["settledOn"] = held.settledOn.isoformat() if held.settledOn else None
            holdings.append(entry)
        orders = []
        for trade in self.openTrades():
            orders.append(
                {
                    "contract": self._contractRecord(trade.contract),
                    "order": _plain(trade.order),
                    "status": _plain(trade.orderStatus),
                }
            )
        fills = [
            {
                "contract": self._contractRecord(fill.contract),
                "execution": {**_plain(fill.execution), "time": fill.execution.time.isoformat()},
                "report": _plain(fill.commissionReport),
            }
            for fill in self._fills
        ]
        return {
            "version": RECORD_VERSION,
            "seed": self.market.seed,
            "account": self.account,
            "moment": self.clock.now().isoformat(),
            "cash": self.cash,
            "holdings": holdings,
            "orders": orders,
            "fills": fills,
            "orderIds": {str(k): v for k, v in self._highestOrderIds.items()},
            "counters": [self._orderId, self._permId, self._execSeq],
        }

    def restoreAccount(self, record: dict) -> None:
        """Puts this (fresh) broker back in the account `record` holds; `RecordError` when it is
        not a record of this market."""
        try:
            self._restore(record)
        except RecordError:
            raise
        except (KeyError, TypeError, ValueError, AttributeError) as error:
            raise RecordError(
                f"the record does not read: {type(error).__name__}: {error}"
            ) from error

    def checkRecord(self, record: dict) -> None:
        """`RecordError` unless `record` is of this broker's kind: its version, market and
        account."""
        if record.get("version") != RECORD_VERSION:
            raise RecordError(f"a record of version {record.get('version')!r}")
        if record.get("seed") != self.market.seed or record.get("account") != self.account:
            raise RecordError(
                f"a record of seed {record.get('seed')} and account {record.get('account')}"
            )

    def _restore(self, record: dict) -> None:
        self.checkRecord(record)
        held: list[tuple[_Holding, dict]] = []
        for entry in record["holdings"]:
            held.append((self._holding(self._contractOf({"conId": entry["conId"]})), entry))
        trades = [
            (self._contractOf(o["contract"]), Order(**o["order"]), OrderStatus(**o["status"]))
            for o in record["orders"]
        ]
        fills = []
        for f in record["fills"]:
            execution = Execution(
                **{**f["execution"], "time": datetime.fromisoformat(f["execution"]["time"])}
            )
            fills.append(
                Fill(
                    self._contractOf(f["contract"]),
                    execution,
                    CommissionReport(**f["report"]),
                    execution.time,
                )
            )
        self.cash = float(record["cash"])
        for holding, entry in held:
            for name in _HELD:
                setattr(holding, name, entry[name])
            holding.day, holding.settledOn = _day(entry["day"]), _day(entry["settledOn"])
        self._fills = fills
        self._highestOrderIds = {int(k): int(v) for k, v in record["orderIds"].items()}
        self._orderId, self._permId, self._execSeq = (int(n) for n in record["counters"])
        for contract, order, status in trades:
            self._putBack(contract, order, status)
        self._refresh()

    def _putBack(self, contract: Contract, order: Order, status: OrderStatus) -> None:
        """A working order back on the books as it stood, worked from the next move on."""
        now = self.clock.now()
        trade = Trade(contract, order, status, [], [TradeLogEntry(now, status.status, "Restored")])
        self._enter(trade)
