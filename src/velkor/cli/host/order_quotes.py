"""The quotes an order is valued at, and a command's quote requests beside them.

The order gate values an order at each leg's live quote: the quote table's row, else a pricing
quote asked here for a contract the table lacks (`price`), kept PRICING_QUOTE_KEEP seconds
(`velkor.ordergate`) and then ended (`endPricing`). The client library keeps one line per
contract, the latest asked, and its cancelMktData ends that one: a second request for a contract
that has a line would leave the first standing, unseen by the library once the second is
cancelled. So a command's reqMktData (the broker port passes it here) is handed a pricing quote
of its contract (its subscription, not a second one), or a row's line when it asks for the row's
fields (lent: the row keeps its line, and the borrower's cancelMktData ends nothing of it); every
other request and cancellation goes to the market-data lines, which send it through the host's
lane (`expand quote`'s sixty quotes wait there behind an order).
"""

from __future__ import annotations

import math
import time
from dataclasses import dataclass
from typing import Any

from velkor.helpers import lookupKey, secondsSetting, tickFieldsForContract


@dataclass(eq=False)
class _Pricing:
    """A pricing quote: its ticker, for `contract` with `fields`, asked at monotonic `asked`
    under request id `line` (0 for a broker in this process, which keeps none)."""

    ticker: Any
    contract: Any
    fields: str
    asked: float
    line: int


class OrderQuotes:
    """The quotes orders are valued at, over the quote table's rows (`table`), the client's
    market-data calls (`calls`: `LineCalls`) and the market-data lines (`lines`)."""

    def __init__(self, calls, lines, table):
        self.calls = calls
        self.lines = lines
        self.table = table
        self.pricing: dict[object, _Pricing] = {}  # by quote key
        self.lent: dict[object, int] = {}  # rows' lines lent to a command's reqMktData, by key

    # ------------------------------------------------------------------ what the gate asks

    def sides(self, contract) -> tuple[object, object]:
        """(bid, ask) of `contract` as the quote table shows them, else as its pricing quote has
        them (a side not there as the table or ticker holds it)."""
        key = lookupKey(contract)
        bid, ask = self.table.currentQuote(key, False)
        if not (_there(bid) and _there(ask)) and (entry := self.pricing.get(key)) is not None:
            bid, ask = entry.ticker.bid, entry.ticker.ask
        return bid, ask

    def price(self, contracts) -> bool:
        """Asks a pricing quote of each of `contracts` that has neither a row nor a standing
        pricing quote; whether any was asked."""
        asked = False
        for contract in contracts:
            key = lookupKey(contract)
            if key in self.table.quoteState:
                continue
            if (entry := self.pricing.get(key)) is not None:
                if self._stands(entry):
                    continue
                del self.pricing[key]  # its line ended with an earlier connection: asked anew
            fields = tickFieldsForContract(contract)
            ticker = self._ask(contract, fields)
            self.pricing[key] = _Pricing(
                ticker, contract, fields, time.monotonic(), self.calls.lineOf(ticker)
            )
            asked = True
        return asked

    def endPricing(self, everything: bool = False) -> None:
        """Ends the pricing quotes that have served their order (older than PRICING_QUOTE_KEEP;
        `everything`: all); one the quote table took up meanwhile is left to the table."""
        if not self.pricing:
            return
        keep = secondsSetting("velkor.ordergate", "PRICING_QUOTE_KEEP") or 0.0
        now = time.monotonic()
        for key, entry in list(self.pricing.items()):
            if not everything and now - entry.asked < keep:
                continue
            del self.pricing[key]
            if self._stands(entry):  # or it ended with its connection
                self._end(entry, key, self.calls.lineOf(entry.ticker))

    # ------------------------------------------------------------------ a command's requests

    def reqMktData(self, contract, *args, **kwargs):
        """The client's reqMktData; a pricing quote, or a row's line of the same fields, is
        handed over rather than asked for twice."""
        key = lookupKey(contract)
        fields = args[0] if args else kwargs.get("genericTickList", "")
        plain = len(args) <= 1 and len(kwargs) <= (1 if "genericTickList" in kwargs else 0)
        entry = self.pricing.pop(key, None)
        if entry is not None and self._stands(entry):
            # a row added since holds the library's line: the row's quote is lent, and this ends
            line = self.calls.lineOf(entry.ticker)
            if plain and fields == entry.fields and not self._rowHolds(entry, key, line):
                return entry.ticker
            self._end(entry, key, line)
        if plain and key in self.table.quoteState and fields == tickFieldsForContract(contract):
            ticker = self.calls.ticker(contract)
            if ticker is not None and self.calls.lineOf(ticker) != 0:
                self.lent[key] = self.lent.get(key, 0) + 1
                return ticker
        return self._ask(contract, *args, **kwargs)

    def cancelMktData(self, contract) -> bool:
        """The client's cancelMktData, through the lines; a row's line that reqMktData lent is
        given back instead (the row keeps it)."""
        key = lookupKey(contract)
        count = self.lent.get(key, 0)
        if count > 0:
            if count == 1:
                del self.lent[key]
            else:
                self.lent[key] = count - 1
            return True
        return self.lines.cancelQuote(contract)

    # ------------------------------------------------------------------ lines

    def _ask(self, contract, *args, **kwargs):
        """A new quote: through the lines, which send it through the host's lane behind an
        order's requests (a broker in this process is not paced: asked at once)."""
        if not self.lines.wired:
            return self.calls.reqMktData(contract, *args, **kwargs)
        return self.lines.commandQuote(contract, *args, **kwargs)

    def _stands(self, entry: _Pricing) -> bool:
        """Whether the line of a pricing quote still stands: lines end with their connection,
        and the library starts its request ids and tickers afresh on the next, so it stands
        while its request id still feeds its ticker."""
        return (
            entry.line == 0
            or not self.calls.wired
            or self.calls.tickerOf(entry.line) is entry.ticker
        )

    def _rowHolds(self, entry: _Pricing, key, line: int) -> bool:
        """Whether a row of the table holds the library's line of the pricing quote's contract
        (`line`, its request id now): one the trader added after the quote was asked for."""
        return key in self.table.quoteState and line != entry.line

    def _end(self, entry: _Pricing, key, line: int) -> None:
        """Ends a pricing quote's line. When a row the trader added since holds the library's
        line of the contract, or the row was taken off since, it is ended by its request id
        alone and the row keeps its line; otherwise the latest line is the pricing quote's (or
        the host's request of it asked again for want of a line), and the lines end it."""
        if entry.line != 0 and (line == 0 or self._rowHolds(entry, key, line)):
            self.calls.cancelLine(entry.line)
        else:
            self.lines.cancelQuote(entry.contract)


def _there(side) -> bool:
    """Whether a side of a quote has come (NaN, None: it has not)."""
    return isinstance(side, int | float) and math.isfinite(side)
