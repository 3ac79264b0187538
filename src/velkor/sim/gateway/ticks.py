"""A ticker of the market model as a gateway streams it: tick messages for what changed since the
last ones sent. Prices, sizes, the day's figures, exchanges, the halted flag and option Greeks
come with every quote; the other fields only with the generic tick that asks for them, as a
gateway sends them (implied volatility with 106, shortability with 236, ...)."""

from __future__ import annotations

import math

from ..broker.market_data import GENERIC_FIELDS
from . import messages as msg

# (price field, size field, price tick, size tick): a price goes out with its size; a size that
# changes alone goes out as a size tick.
QUOTE_SIDES = (("bid", "bidSize", 1, 0), ("ask", "askSize", 2, 3), ("last", "lastSize", 4, 5))
DAY_PRICES = (("high", 6), ("low", 7), ("close", 9), ("open", 14))
GREEKS = (("bidGreeks", 10), ("askGreeks", 11), ("lastGreeks", 12), ("modelGreeks", 13))
# The tick that carries each generic field (which generic tick brings which field is the model's
# `GENERIC_FIELDS`: one table for both faces).
FIELD_TICKS = {
    "callOpenInterest": ("size", 27),
    "putOpenInterest": ("size", 28),
    "histVolatility": ("generic", 23),
    "impliedVolatility": ("generic", 24),
    "avVolume": ("size", 21),
    "shortable": ("generic", 46),
    "shortableShares": ("size", 89),
    "tradeRate": ("generic", 55),
    "volumeRate": ("generic", 56),
    "rtHistVolatility": ("generic", 58),
    "futuresOpenInterest": ("size", 86),
}
ALWAYS = [("size", 8, "volume"), ("generic", 49, "halted")]
# The exchanges quoting the best prices come with stock and option quotes.
EXCHANGES = [("string", 32, "bidExchange"), ("string", 33, "askExchange")]
EXCHANGE_KINDS = ("STK", "OPT")
RT_VOLUME = "233"  # the real-time volume tick carries the day's volume and VWAP


def _known(value) -> bool:
    return value is not None and not (isinstance(value, float) and math.isnan(value))


def quoteState(ticker, generic: frozenset[str]) -> dict:
    """Everything a gateway has told a client about this ticker: key -> value."""
    state: dict = {}
    for price, size, _, _ in QUOTE_SIDES:
        p = getattr(ticker, price)
        if _known(p):
            s = getattr(ticker, size)
            state[price] = (p, s if _known(s) else 0.0)
    for name, _ in DAY_PRICES:
        if _known(value := getattr(ticker, name)):
            state[name] = value
    fields = list(ALWAYS)
    if ticker.contract.secType in EXCHANGE_KINDS:
        fields += EXCHANGES
    for tick in sorted(generic & GENERIC_FIELDS.keys()):
        fields += [
            (*FIELD_TICKS[name], name) for name in GENERIC_FIELDS[tick] if name in FIELD_TICKS
        ]
    for kind, tickType, name in fields:
        value = getattr(ticker, name, None)
        if _known(value) and value != "":
            state[(kind, tickType)] = value
    if RT_VOLUME in generic and _known(ticker.vwap) and _known(ticker.volume):
        last, size = ticker.last, ticker.lastSize
        trade = (last, size if _known(size) else 0.0) if _known(last) else ("", "")
        state[("rt", 48)] = (*trade, ticker.volume, ticker.vwap)
    for name, tickType in GREEKS:
        comp = getattr(ticker, name, None)
        if comp is not None:
            state[("greeks", tickType)] = comp
    return state


def changes(reqId: int, sent: dict, now: dict, stamp: float) -> list[list]:
    """The messages that bring a client from `sent` to `now` (`stamp`: the quote's time)."""
    out = []
    for price, _, priceTick, sizeTick in QUOTE_SIDES:
        old, new = sent.get(price), now.get(price)
        if new is None:
            if old is not None and price != "last":  # the side went away
                out.append(msg.tickPrice(reqId, priceTick, -1.0, 0.0))
        elif old is None or old[0] != new[0]:
            out.append(msg.tickPrice(reqId, priceTick, new[0], new[1]))
        elif old[1] != new[1]:
            out.append(msg.tickSize(reqId, sizeTick, new[1]))
    for name, tickType in DAY_PRICES:
        if name in now and sent.get(name) != now[name]:
            out.append(msg.tickPrice(reqId, tickType, now[name], 0.0))
    for key, value in now.items():
        if not isinstance(key, tuple) or sent.get(key) == value:
            continue
        kind, tickType = key
        if kind == "size":
            out.append(msg.tickSize(reqId, tickType, value))
        elif kind == "generic":
            out.append(msg.tickGeneric(reqId, tickType, value))
        elif kind == "string":
            out.append(msg.tickString(reqId, tickType, value))
        elif kind == "rt":
            price, size, volume, vwap = value  # the last trade, and the day's exact volume
            size = f"{size:g}" if size != "" else ""
            out.append(
                msg.tickString(
                    reqId, 48, f"{price};{size};{int(stamp * 1000)};{int(volume)};{vwap};true"
                )
            )
        elif kind == "greeks":
            out.append(msg.tickOptionComputation(reqId, tickType, value))
    return out


def depthChanges(reqId: int, sent: dict, ticker, smart: bool) -> list[list]:
    """Depth messages (insert, update, delete by position) from the levels sent to the book now."""
    out = []
    for side, levels in ((0, ticker.domAsks), (1, ticker.domBids)):
        old = sent.get(side, [])
        new = [(level.price, level.size, level.marketMaker) for level in levels]
        for position, level in enumerate(new):
            if position >= len(old) or old[position] != level:
                operation = 0 if position >= len(old) else 1
                price, size, maker = level
                out.append(msg.depth(reqId, position, maker, operation, side, price, size, smart))
        for position in range(len(old) - 1, len(new) - 1, -1):
            price, size, maker = old[position]
            out.append(msg.depth(reqId, position, maker, 2, side, price, size, smart))
        sent[side] = new
    return out
