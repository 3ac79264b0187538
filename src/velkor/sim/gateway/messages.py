"""The gateway's messages to a client, each a list of fields in the order the client library
reads them at the protocol versions this gateway speaks (176 to 178). Values are the client
library's own records; `wire.frame` turns a list into bytes."""

from __future__ import annotations

import dataclasses
from datetime import date, datetime

from ib_async import Contract, Order, OrderState, Trade
from ib_async.util import UNSET_DOUBLE

EASTERN_ZONE = "US/Eastern"


def _eastern(when: datetime) -> str:
    from ...sessions import EASTERN

    return f"{when.astimezone(EASTERN):%Y%m%d %H:%M:%S} {EASTERN_ZONE}"


def _contract(c: Contract, exchange: str = "exchange") -> list:
    """The contract fields most messages carry (with the exchange, or the primary exchange)."""
    return [
        c.conId,
        c.symbol,
        c.secType,
        c.lastTradeDateOrContractMonth,
        c.strike,
        c.right,
        c.multiplier,
        getattr(c, exchange),
        c.currency,
        c.localSymbol,
        c.tradingClass,
    ]


# ---------------------------------------------------------------------------- session


def handshake(version: int, now: datetime) -> list:
    return [version, f"{now.astimezone():%Y%m%d %H:%M:%S} {now.astimezone().tzname()}"]


def nextValidId(orderId: int) -> list:
    return [9, 1, orderId]


def managedAccounts(accounts: list[str]) -> list:
    return [15, 1, ",".join(accounts)]


def error(reqId: int, code: int, message: str) -> list:
    # An id is written as the number it is, the unset marker too: an order the client tracks by
    # that id is refused under it.
    return [4, 2, str(reqId), code, message, ""]


def currentTime(seconds: int) -> list:
    return [49, 1, seconds]


# ---------------------------------------------------------------------------- reference data


def contractDetails(reqId: int, cd) -> list:
    c = cd.contract
    lastTimes = " ".join(
        part
        for part in (c.lastTradeDateOrContractMonth, cd.lastTradeTime, cd.timeZoneId)
        if c.lastTradeDateOrContractMonth and part
    )
    fields = [
        10,
        reqId,
        c.symbol,
        c.secType,
        lastTimes,
        c.strike,
        c.right,
        c.exchange,
        c.currency,
        c.localSymbol,
        cd.marketName,
        c.tradingClass,
        c.conId,
        cd.minTick,
        c.multiplier,
        cd.orderTypes,
        cd.validExchanges,
        cd.priceMagnifier,
        cd.underConId,
        # the client reads the long name with escapes (non-ASCII names arrive escaped)
        cd.longName.encode("unicode-escape").decode("ascii"),
        c.primaryExchange,
        cd.contractMonth,
        cd.industry,
        cd.category,
        cd.subcategory,
        cd.timeZoneId,
        cd.tradingHours,
        cd.liquidHours,
        cd.evRule,
        cd.evMultiplier,
        len(cd.secIdList or []),
    ]
    for tag, value in cd.secIdList or []:
        fields += [tag, value]
    return fields + [
        cd.aggGroup,
        cd.underSymbol,
        cd.underSecType,
        cd.marketRuleIds,
        cd.realExpirationDate,
        cd.stockType,
        cd.minSize,
        cd.sizeIncrement,
        cd.suggestedSizeIncrement,
    ]


def contractDetailsEnd(reqId: int) -> list:
    return [52, 1, reqId]


def symbolSamples(reqId: int, descriptions) -> list:
    fields = [79, reqId, len(descriptions)]
    for d in descriptions:
        c = d.contract
        kinds = list(d.derivativeSecTypes or [])
        fields += [c.conId, c.symbol, c.secType, c.primaryExchange, c.currency, len(kinds), *kinds]
        fields += [c.description, c.issuerId]
    return fields


def optionParameters(reqId: int, chain) -> list:
    return [
        75,
        reqId,
        chain.exchange,
        chain.underlyingConId,
        chain.tradingClass,
        chain.multiplier,
        len(chain.expirations),
        *chain.expirations,
        len(chain.strikes),
        *chain.strikes,
    ]


def optionParametersEnd(reqId: int) -> list:
    return [76, reqId]


def marketRule(ruleId: int, increments) -> list:
    fields = [93, ruleId, len(increments)]
    for step in increments:
        fields += [step.lowEdge, step.increment]
    return fields


def fundamentalData(reqId: int, data: str) -> list:
    return [51, 1, reqId, data]


# ---------------------------------------------------------------------------- market data


def tickPrice(reqId: int, tickType: int, price: float, size: float) -> list:
    return [1, 6, reqId, tickType, price, size, 0]


def tickSize(reqId: int, tickType: int, size: float) -> list:
    return [2, 6, reqId, tickType, size]


def tickGeneric(reqId: int, tickType: int, value: float) -> list:
    return [45, 6, reqId, tickType, value]


def tickString(reqId: int, tickType: int, value: str) -> list:
    return [46, 6, reqId, tickType, value]


def tickOptionComputation(reqId: int, tickType: int, comp) -> list:
    """Model Greeks; what the model leaves unknown is written as the protocol's -1 (prices,
    volatility) or -2 (Greeks)."""

    def known(value, missing):
        return missing if value is None or value != value else value

    return [
        21,
        reqId,
        tickType,
        comp.tickAttrib or 0,
        known(comp.impliedVol, -1),
        known(comp.delta, -2),
        known(comp.optPrice, -1),
        known(comp.pvDividend, -1),
        known(comp.gamma, -2),
        known(comp.vega, -2),
        known(comp.theta, -2),
        known(comp.undPrice, -1),
    ]


def tickReqParams(reqId: int, minTick: float, exchange: str = "", permissions: int = 3) -> list:
    return [81, reqId, minTick, exchange, permissions]


def tickSnapshotEnd(reqId: int) -> list:
    return [57, 1, reqId]


def marketDataType(reqId: int, kind: int) -> list:
    return [58, 1, reqId, kind]


def depth(
    reqId: int, position: int, maker: str, operation: int, side: int, price, size, smart: bool
) -> list:
    if smart or maker:
        return [13, 1, reqId, position, maker, operation, side, price, size, smart]
    return [12, 1, reqId, position, operation, side, price, size]


def barDate(when, formatDate: int) -> str:
    """A bar's time as the gateway writes it: a day as YYYYMMDD, a moment as epoch seconds
    (format 2) or as local time with its zone (format 1)."""
    if not isinstance(when, datetime):
        return f"{when:%Y%m%d}" if isinstance(when, date) else str(when)
    if formatDate == 2:
        return str(int(when.timestamp()))
    return _eastern(when)


def historicalData(reqId: int, bars, formatDate: int) -> list:
    first = barDate(bars[0].date, formatDate) if bars else ""
    last = barDate(bars[-1].date, formatDate) if bars else ""
    fields = [17, reqId, first, last, len(bars)]
    for b in bars:
        fields += [
            barDate(b.date, formatDate),
            b.open,
            b.high,
            b.low,
            b.close,
            b.volume,
            b.average,
            b.barCount,
        ]
    return fields


def historicalDataUpdate(reqId: int, bar, formatDate: int) -> list:
    return [
        90,
        reqId,
        bar.barCount,
        barDate(bar.date, formatDate),
        bar.open,
        bar.close,
        bar.high,
        bar.low,
        bar.average,
        bar.volume,
    ]


def headTimestamp(reqId: int, when, formatDate: int) -> list:
    return [88, reqId, barDate(when, formatDate)]


# ---------------------------------------------------------------------------- account


def accountValue(v) -> list:
    return [6, 2, v.tag, v.value, v.currency, v.account]


def portfolioValue(item) -> list:
    return [
        7,
        8,
        *_contract(item.contract, "primaryExchange"),
        *portfolioFigures(item),
        item.account,
    ]


def portfolioFigures(item) -> tuple:
    """The figures a portfolio line shows of its holding."""
    return (
        item.position,
        item.marketPrice,
        item.marketValue,
        item.averageCost,
        item.unrealizedPNL,
        item.realizedPNL,
    )


def accountTime(now: datetime) -> list:
    from ...sessions import EASTERN

    return [8, 1, f"{now.astimezone(EASTERN):%H:%M}"]


def accountDownloadEnd(account: str) -> list:
    return [54, 1, account]


def accountSummary(reqId: int, v) -> list:
    return [63, 1, reqId, v.account, v.tag, v.value, v.currency]


def accountSummaryEnd(reqId: int) -> list:
    return [64, 1, reqId]


def accountUpdateMulti(reqId: int, v) -> list:
    return [73, 1, reqId, v.account, v.modelCode, v.tag, v.value, v.currency]


def accountUpdateMultiEnd(reqId: int) -> list:
    return [74, 1, reqId]


def position(p) -> list:
    return [61, 3, p.account, *_contract(p.contract), p.position, p.avgCost]


def positionEnd() -> list:
    return [62, 1]


def pnl(reqId: int, p) -> list:
    return [94, reqId, p.dailyPnL, p.unrealizedPnL, p.realizedPnL]


def pnlSingle(reqId: int, p) -> list:
    return [95, reqId, int(p.position), p.dailyPnL, p.unrealizedPnL, p.realizedPnL, p.value]


# ---------------------------------------------------------------------------- orders


def orderStatus(trade: Trade) -> list:
    s, o = trade.orderStatus, trade.order
    return [
        3,
        str(o.orderId),  # as the error's id: the unset marker too
        s.status,
        s.filled,
        s.remaining,
        s.avgFillPrice,
        o.permId,
        o.parentId,
        s.lastFillPrice,
        o.clientId,
        s.whyHeld,
        s.mktCapPrice,
    ]


def _fields(record, names: str) -> list:
    return [getattr(record, name) for name in names.split()]


def _legs(c: Contract, o: Order) -> list:
    legs = c.comboLegs or []
    fields = [c.comboLegsDescrip, len(legs)]
    for leg in legs:
        fields += _fields(
            leg,
            "conId ratio action exchange openClose shortSaleSlot designatedLocation exemptCode",
        )
    fields += [len(o.orderComboLegs or []), *(leg.price for leg in o.orderComboLegs or [])]
    params = o.smartComboRoutingParams or []
    fields.append(len(params))
    for tag, value in params:
        fields += [tag, value]
    return fields


def _scale(o: Order) -> list:
    fields = [o.scaleInitLevelSize, o.scaleSubsLevelSize, o.scalePriceIncrement]
    if 0 < o.scalePriceIncrement < UNSET_DOUBLE:
        fields += _fields(
            o,
            "scalePriceAdjustValue scalePriceAdjustInterval scaleProfitOffset scaleAutoReset "
            "scaleInitPosition scaleInitFillQty scaleRandomPercent",
        )
    fields.append(o.hedgeType)
    if o.hedgeType:
        fields.append(o.hedgeParam)
    return fields


def _deltaNeutralContract(c: Contract) -> list:
    dnc = c.deltaNeutralContract
    return [True, dnc.conId, dnc.delta, dnc.price] if dnc else [False]


def _algo(o: Order) -> list:
    fields = [o.algoStrategy]
    if o.algoStrategy:
        fields.append(len(o.algoParams or []))
        for tag, value in o.algoParams or []:
            fields += [tag, value]
    return fields


def _pegBench(o: Order) -> list:
    if o.orderType not in ("PEG BENCH", "PEGBENCH"):
        return []
    return _fields(
        o,
        "referenceContractId isPeggedChangeAmountDecrease peggedChangeAmount "
        "referenceChangeAmount referenceExchangeId",
    )


def _conditions(o: Order) -> list:
    fields = [len(o.conditions)]
    for cond in o.conditions:
        fields += list(dataclasses.astuple(cond))
    if o.conditions:
        fields += [o.conditionsIgnoreRth, o.conditionsCancelOrder]
    return fields


def _peg(o: Order) -> list:
    return _fields(
        o, "minTradeQty minCompeteSize competeAgainstBestOffset midOffsetAtWhole midOffsetAtHalf"
    )


def openOrder(c: Contract, o: Order, state: OrderState, version: int) -> list:
    fields = [
        5,
        o.orderId,
        *_contract(c),
        *_fields(
            o,
            "action totalQuantity orderType lmtPrice auxPrice tif ocaGroup account openClose "
            "origin orderRef clientId permId outsideRth hidden discretionaryAmt goodAfterTime",
        ),
        "",  # the deprecated shares allocation
        *_fields(o, "faGroup faMethod faPercentage"),
    ]
    if version < 177:
        fields.append(o.faProfile)
    fields += _fields(
        o,
        "modelCode goodTillDate rule80A percentOffset settlingFirm shortSaleSlot "
        "designatedLocation exemptCode auctionStrategy startingPrice stockRefPrice delta "
        "stockRangeLower stockRangeUpper displaySize blockOrder sweepToFill allOrNone minQty "
        "ocaType eTradeOnly firmQuoteOnly nbboPriceCap parentId triggerMethod volatility "
        "volatilityType deltaNeutralOrderType deltaNeutralAuxPrice",
    )
    if o.deltaNeutralOrderType:
        fields += _fields(
            o,
            "deltaNeutralConId deltaNeutralSettlingFirm deltaNeutralClearingAccount "
            "deltaNeutralClearingIntent deltaNeutralOpenClose deltaNeutralShortSale "
            "deltaNeutralShortSaleSlot deltaNeutralDesignatedLocation",
        )
    fields += _fields(
        o,
        "continuousUpdate referencePriceType trailStopPrice trailingPercent basisPoints "
        "basisPointsType",
    )
    fields += _legs(c, o)
    fields += _scale(o)
    fields += _fields(o, "optOutSmartRouting clearingAccount clearingIntent notHeld")
    fields += _deltaNeutralContract(c)
    fields += _algo(o)
    fields += [o.solicited, o.whatIf]
    fields += _fields(
        state,
        "status initMarginBefore maintMarginBefore equityWithLoanBefore initMarginChange "
        "maintMarginChange equityWithLoanChange initMarginAfter maintMarginAfter "
        "equityWithLoanAfter commission minCommission maxCommission commissionCurrency "
        "warningText",
    )
    fields += [o.randomizeSize, o.randomizePrice]
    fields += _pegBench(o)
    fields += _conditions(o)
    fields += _fields(
        o,
        "adjustedOrderType triggerPrice trailStopPrice lmtPriceOffset adjustedStopPrice "
        "adjustedStopLimitPrice adjustedTrailingAmount adjustableTrailingUnit",
    )
    tier = o.softDollarTier
    fields += [tier.name, tier.val, tier.displayName]
    fields += _fields(
        o,
        "cashQty dontUseAutoPriceForHedge isOmsContainer discretionaryUpToLimitPrice "
        "usePriceMgmtAlgo duration postToAts autoCancelParent",
    )
    return fields + _peg(o)


def openOrderEnd() -> list:
    return [53, 1]


def completedOrder(c: Contract, o: Order, state: OrderState, version: int) -> list:
    fields = [
        101,
        *_contract(c),
        *_fields(
            o,
            "action totalQuantity orderType lmtPrice auxPrice tif ocaGroup account openClose "
            "origin orderRef permId outsideRth hidden discretionaryAmt goodAfterTime faGroup "
            "faMethod faPercentage",
        ),
    ]
    if version < 177:
        fields.append(o.faProfile)
    fields += _fields(
        o,
        "modelCode goodTillDate rule80A percentOffset settlingFirm shortSaleSlot "
        "designatedLocation exemptCode startingPrice stockRefPrice delta stockRangeLower "
        "stockRangeUpper displaySize sweepToFill allOrNone minQty ocaType triggerMethod "
        "volatility volatilityType deltaNeutralOrderType deltaNeutralAuxPrice",
    )
    if o.deltaNeutralOrderType:
        fields += _fields(
            o,
            "deltaNeutralConId deltaNeutralShortSale deltaNeutralShortSaleSlot "
            "deltaNeutralDesignatedLocation",
        )
    fields += _fields(o, "continuousUpdate referencePriceType trailStopPrice trailingPercent")
    fields += _legs(c, o)
    fields += _scale(o)
    fields += _fields(o, "clearingAccount clearingIntent notHeld")
    fields += _deltaNeutralContract(c)
    fields += _algo(o)
    fields += [o.solicited, state.status, o.randomizeSize, o.randomizePrice]
    fields += _pegBench(o)
    fields += _conditions(o)
    fields += _fields(
        o,
        "trailStopPrice lmtPriceOffset cashQty dontUseAutoPriceForHedge isOmsContainer "
        "autoCancelDate filledQuantity refFuturesConId autoCancelParent shareholder "
        "imbalanceOnly routeMarketableToBbo parentPermId",
    )
    fields += [state.completedTime, state.completedStatus]
    return fields + _peg(o)


def completedOrdersEnd() -> list:
    return [102]


def execDetails(reqId: int, contract: Contract, e, version: int) -> list:
    fields = [
        11,
        reqId,
        e.orderId,
        *_contract(contract),
        e.execId,
        _eastern(e.time),
        *_fields(
            e,
            "acctNumber exchange side shares price permId clientId liquidation cumQty avgPrice "
            "orderRef evRule evMultiplier modelCode lastLiquidity",
        ),
    ]
    if version >= 178:
        fields.append(e.pendingPriceRevision)
    return fields


def execDetailsEnd(reqId: int) -> list:
    return [55, 1, reqId]


def commissionReport(r) -> list:
    return [
        59,
        1,
        r.execId,
        r.commission,
        r.currency,
        r.realizedPNL,
        r.yield_,
        r.yieldRedemptionDate,
    ]
