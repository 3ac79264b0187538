"""What a client's requests carry, read back into the client library's own records: contracts
(with combination legs), orders and execution filters, in the field order the client writes them
at the protocol versions this gateway speaks."""

from __future__ import annotations

import dataclasses
from typing import NamedTuple

from ib_async import ComboLeg, Contract, DeltaNeutralContract, ExecutionFilter, Order, TagValue
from ib_async.order import OrderComboLeg, OrderCondition
from ib_async.util import UNSET_DOUBLE

from .wire import Fields, MalformedMessage, typed

CONTRACT_FIELDS = (
    "conId symbol secType lastTradeDateOrContractMonth strike right multiplier exchange "
    "primaryExchange currency localSymbol tradingClass"
).split()


def contract(f: Fields, names=CONTRACT_FIELDS) -> Contract:
    """A contract from its fields (by default the twelve every request writes)."""
    values = {name: f.text() for name in names}
    return typed(Contract.create(**values))


def tagValues(text: str) -> list[TagValue]:
    """Options written as "tag=value;tag=value;"."""
    return [TagValue(*item.split("=", 1)) for item in text.split(";") if "=" in item]


def comboLegs(f: Fields, full: bool) -> list[ComboLeg]:
    """A combination's legs: conId, ratio, action, exchange (and, for an order, four more)."""
    names = ["conId", "ratio", "action", "exchange"]
    if full:
        names += ["openClose", "shortSaleSlot", "designatedLocation", "exemptCode"]
    return [typed(ComboLeg(**{name: f.text() for name in names})) for _ in range(f.count())]


def deltaNeutral(f: Fields) -> DeltaNeutralContract | None:
    if not f.bool():
        return None
    return DeltaNeutralContract(f.int(), f.float(0.0), f.float(0.0))


def marketDataContract(f: Fields) -> Contract:
    """The contract of a market-data or history request: the twelve fields, a combination's legs
    after them when it is one."""
    c = contract(f)
    if c.secType == "BAG":
        c.comboLegs = comboLegs(f, full=False)
    return c


class MarketData(NamedTuple):
    """A market-data request: its id, its contract (with its delta-neutral contract), the
    generic ticks it asks for as written, and whether it asks for a snapshot, a regulatory one."""

    reqId: int
    contract: Contract
    generic: str
    snapshot: bool
    regulatory: bool


def marketData(f: Fields) -> MarketData:
    """A market-data request, read after its message id."""
    f.text()  # version
    reqId = f.int()
    c = marketDataContract(f)
    c.deltaNeutralContract = deltaNeutral(f)
    generic = f.text()
    snapshot, regulatory = f.bool(), f.bool()
    f.text()  # options
    return MarketData(reqId, c, generic, snapshot, regulatory)


def executionFilter(f: Fields) -> ExecutionFilter:
    names = "clientId acctCode time symbol secType exchange side".split()
    return typed(ExecutionFilter(**{name: f.text() for name in names}))


def _read(target, f: Fields, names: str) -> None:
    for name in names.split():
        setattr(target, name, f.text())


class PlacedOrder(NamedTuple):
    """A place-order message: its order's id and parent's id as written (`checks.orderIdRefusal`
    reads them), its contract and its order (whose own ids are read as the client library reads
    them, to be used once the written ones are found sound)."""

    orderId: str
    contract: Contract
    order: Order
    parentId: str


def placeOrder(f: Fields, version: int) -> PlacedOrder:
    """A place-order message, read after its message id."""
    orderId = f.text()
    c = contract(f)
    c.secIdType, c.secId = f.text(), f.text()
    o = Order()
    _read(
        o,
        f,
        "action totalQuantity orderType lmtPrice auxPrice tif ocaGroup account openClose origin "
        "orderRef transmit parentId blockOrder sweepToFill displaySize triggerMethod outsideRth "
        "hidden",
    )
    parentId = o.parentId
    if c.secType == "BAG":
        c.comboLegs = comboLegs(f, full=True)
        o.orderComboLegs = [typed(OrderComboLeg(f.text())) for _ in range(f.count())]
        o.smartComboRoutingParams = [TagValue(f.text(), f.text()) for _ in range(f.count())]
    f.text()  # the deprecated shares allocation
    _read(o, f, "discretionaryAmt goodAfterTime goodTillDate faGroup faMethod faPercentage")
    if version < 177:
        o.faProfile = f.text()
    _read(
        o,
        f,
        "modelCode shortSaleSlot designatedLocation exemptCode ocaType rule80A settlingFirm "
        "allOrNone minQty percentOffset eTradeOnly firmQuoteOnly nbboPriceCap auctionStrategy "
        "startingPrice stockRefPrice delta stockRangeLower stockRangeUpper "
        "overridePercentageConstraints volatility volatilityType deltaNeutralOrderType "
        "deltaNeutralAuxPrice",
    )
    if o.deltaNeutralOrderType:
        _read(
            o,
            f,
            "deltaNeutralConId deltaNeutralSettlingFirm deltaNeutralClearingAccount "
            "deltaNeutralClearingIntent deltaNeutralOpenClose deltaNeutralShortSale "
            "deltaNeutralShortSaleSlot deltaNeutralDesignatedLocation",
        )
    _read(
        o,
        f,
        "continuousUpdate referencePriceType trailStopPrice trailingPercent scaleInitLevelSize "
        "scaleSubsLevelSize scalePriceIncrement",
    )
    increment = float(o.scalePriceIncrement or UNSET_DOUBLE)
    if 0 < increment < UNSET_DOUBLE:
        _read(
            o,
            f,
            "scalePriceAdjustValue scalePriceAdjustInterval scaleProfitOffset scaleAutoReset "
            "scaleInitPosition scaleInitFillQty scaleRandomPercent",
        )
    _read(o, f, "scaleTable activeStartTime activeStopTime hedgeType")
    if o.hedgeType:
        o.hedgeParam = f.text()
    _read(o, f, "optOutSmartRouting clearingAccount clearingIntent notHeld")
    c.deltaNeutralContract = deltaNeutral(f)
    o.algoStrategy = f.text()
    if o.algoStrategy:
        o.algoParams = [TagValue(f.text(), f.text()) for _ in range(f.count())]
    _read(o, f, "algoId whatIf")
    o.orderMiscOptions = tagValues(f.text())
    _read(o, f, "solicited randomizeSize randomizePrice")
    if o.orderType in ("PEG BENCH", "PEGBENCH"):
        _read(
            o,
            f,
            "referenceContractId isPeggedChangeAmountDecrease peggedChangeAmount "
            "referenceChangeAmount referenceExchangeId",
        )
    o.conditions = [_condition(f) for _ in range(f.count(limit=100))]
    if o.conditions:
        _read(o, f, "conditionsIgnoreRth conditionsCancelOrder")
    _read(
        o,
        f,
        "adjustedOrderType triggerPrice lmtPriceOffset adjustedStopPrice adjustedStopLimitPrice "
        "adjustedTrailingAmount adjustableTrailingUnit extOperator",
    )
    o.softDollarTier.name, o.softDollarTier.val = f.text(), f.text()
    _read(
        o,
        f,
        "cashQty mifid2DecisionMaker mifid2DecisionAlgo mifid2ExecutionTrader "
        "mifid2ExecutionAlgo dontUseAutoPriceForHedge isOmsContainer discretionaryUpToLimitPrice "
        "usePriceMgmtAlgo duration postToAts autoCancelParent advancedErrorOverride "
        "manualOrderTime",
    )
    if c.exchange == "IBKRATS":
        o.minTradeQty = f.text()
    if o.orderType in ("PEG BEST", "PEGBEST"):
        _read(o, f, "minCompeteSize competeAgainstBestOffset")
        if o.competeAgainstBestOffset == "Infinite":
            o.competeAgainstBestOffset = "inf"
            _read(o, f, "midOffsetAtWhole midOffsetAtHalf")
    elif o.orderType in ("PEG MID", "PEGMID"):
        _read(o, f, "midOffsetAtWhole midOffsetAtHalf")
    return PlacedOrder(orderId, c, typed(o), parentId)


def _condition(f: Fields) -> OrderCondition:
    kind = f.int()
    try:
        cls = OrderCondition.createClass(kind)
    except KeyError:
        raise MalformedMessage(f"an order condition of unknown type {kind}") from None
    names = [field.name for field in dataclasses.fields(cls)][1:]
    return typed(cls(kind, *f.texts(len(names))))
