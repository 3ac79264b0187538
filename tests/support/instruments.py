"""The instrument database's small broker and host: the broker answers with real ib_async
objects (ContractDetails, PriceIncrement), the host qualifies legs and keeps a conId map."""

import asyncio
import weakref

from ib_async import ContractDetails, Future, Option, PriceIncrement, Stock

NEVER = object()  # a details answer that never arrives

# Market rules as the broker numbers and sends them.
RULES = {
    26: [PriceIncrement(0.0, 0.01)],  # US stocks: pennies
    32: [PriceIncrement(0.0, 0.01), PriceIncrement(3.0, 0.05)],  # penny-pilot options
    110: [
        PriceIncrement(0.0, 0.05),
        PriceIncrement(3.0, 0.1),
    ],  # index options: 0.05 below 3, 0.10 above
    239: [PriceIncrement(0.0, 0.0025)],  # grains, in dollars per bushel
}


def stock():
    return Stock("AAPL", "SMART", "USD", conId=265598)


def index_option(strike=6000.0):
    return Option(
        "SPX", "20261218", strike, "C", "CBOE", tradingClass="SPX", conId=700000 + int(strike)
    )


def corn_future():
    return Future("ZC", "202703", "CBOT", conId=555001)


def details_for(
    contract, rules, exchanges, *, order_types="LMT,MKT,STP", min_tick=0.01, magnifier=1
):
    return ContractDetails(
        contract=contract,
        minTick=min_tick,
        orderTypes=order_types,
        validExchanges=exchanges,
        priceMagnifier=magnifier,
        marketRuleIds=rules,
        minSize=1.0,
        sizeIncrement=1.0,
        suggestedSizeIncrement=1.0,
    )


class FakeIB:
    """Answers contract details by symbol and market rules by id; records every request."""

    def __init__(self):
        self.details = {}
        self.rules = dict(RULES)
        self.detail_requests = []
        self.rule_requests = []
        self.cancelled = []
        self.weak_rule_answers = False
        self._pending_rules = []

    async def reqContractDetailsAsync(self, contract):
        self.detail_requests.append(contract)
        await asyncio.sleep(0)
        answer = self.details.get(contract.symbol, [])
        if answer is NEVER:
            try:
                await asyncio.Event().wait()
            except asyncio.CancelledError:
                self.cancelled.append(contract)
                raise
        if isinstance(answer, BaseException):
            raise answer
        return answer

    def reqMarketRuleAsync(self, ruleId):
        self.rule_requests.append(ruleId)
        future = asyncio.get_running_loop().create_future()
        answer = self.rules.get(ruleId, [])
        if self.weak_rule_answers:
            # Like a broker whose pending answers are only weakly held: nothing but the
            # awaiting task keeps the future alive until answer_pending_rules().
            self._pending_rules.append((weakref.ref(future), answer))
        elif isinstance(answer, BaseException):
            future.set_exception(answer)
        else:
            future.set_result(answer)
        return future

    def answer_pending_rules(self):
        answered = 0
        for ref, answer in self._pending_rules:
            future = ref()
            if future is not None and not future.done():
                future.set_result(answer)
                answered += 1
        self._pending_rules.clear()
        return answered


class InstrumentHost:
    """The parts of the host the database uses: `ib`, `qualify` and `conIdCache`."""

    def __init__(self, ib):
        self.ib = ib
        self.conIdCache = {}
        self.qualified = {}
        self.qualify_calls = []

    async def qualify(self, contract):
        self.qualify_calls.append(contract)
        await asyncio.sleep(0)
        found = self.qualified.get(contract.conId)
        return [found] if found is not None else []


async def settle(rounds=20):
    """Let background tasks run to completion on the current loop."""
    for _ in range(rounds):
        await asyncio.sleep(0)
