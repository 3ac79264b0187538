"""The `details` command: contract details, market rules grouped by exchange, catalogue rows."""

import asyncio
from types import SimpleNamespace

import pytest
from ib_async import Bag, Contract, ContractDetails, PriceIncrement, Stock

from velkor.cmds.utilities.details import IOpDetails


def detail(symbol, rule_ids, exchanges, con_id=1):
    contract = Contract(
        symbol=symbol, localSymbol=symbol + "L", conId=con_id, secType="STK", exchange="SMART"
    )
    return ContractDetails(
        contract=contract,
        marketRuleIds=rule_ids,
        validExchanges=exchanges,
        tradingHours="",
        timeZoneId="US/Eastern",
    )


class Broker:
    def __init__(self, details, rules, fail_rule=None):
        self.details, self.rules, self.fail_rule = details, rules, fail_rule
        self.rule_requests, self.cancelled = [], []

    async def reqContractDetailsAsync(self, contract):
        return self.details[contract.symbol]

    async def reqMarketRuleAsync(self, rid):
        self.rule_requests.append(rid)
        if rid == self.fail_rule:
            raise RuntimeError("no rule")
        try:
            await asyncio.sleep(0 if rid != 99 else 10)
        except asyncio.CancelledError:
            self.cancelled.append(rid)
            raise
        return self.rules[rid]


class Host:
    connected = True
    cache = None

    def __init__(self, broker, known):
        self.ib, self.known, self.qualified = broker, known, []

    async def positionalQuoteRepopulate(self, word):
        return word, self.known.get(word)

    async def qualify(self, *contracts):
        self.qualified.append(list(contracts))
        return list(contracts)


async def details(host, *words):
    command = IOpDetails(host)
    command.symbols = list(words)
    return await command.run()


RULES = {1: [PriceIncrement(0, 0.01)], 2: [PriceIncrement(0, 0.01)], 3: [PriceIncrement(0, 0.05)]}


async def test_records_in_order_with_rules_grouped(logs):
    broker = Broker(
        {
            "AAPL": [detail("AAPL", "1,2,3,1", "SMART,ARCA,CBOE,SMART,EXTRA")],
            "ES": [detail("ES", "3", "CME", con_id=2)],
        },
        RULES,
    )
    host = Host(
        broker, {"AAPL": Stock("AAPL"), "/ES": Contract(symbol="ES"), "SPREAD": Bag(symbol="SPX")}
    )
    answer = await details(host, "AAPL", "BAD", "SPREAD", "/ES")
    records = answer["details"]
    assert answer["count"] == 4 and [r["symbol"] for r in records] == [
        "BAD",
        "SPREAD",
        "AAPLL",
        "ESL",
    ]
    assert records[0] == {
        "symbol": "BAD",
        "error": "Contract not usable for detail request",
        "contract": "None",
    }
    aapl = records[2]
    assert list(aapl) == [
        "symbol",
        "conId",
        "secType",
        "exchange",
        "validExchanges",
        "marketRuleIds",
        "contract",
        "tradingSessions",
        "exchangeRules",
        "futTickDetail",
        "futExchange",
    ]
    assert aapl["validExchanges"] == ["SMART", "ARCA", "CBOE", "SMART", "EXTRA"] and aapl[
        "marketRuleIds"
    ] == [1, 2, 3, 1]
    # equal increments group; SMART keeps the rule of its last pairing; EXTRA has no id
    assert list(aapl["exchangeRules"].values()) == [["SMART", "ARCA"], ["CBOE"]]
    assert aapl["futTickDetail"] is None and aapl["futExchange"] is None
    es = records[3]
    assert es["futTickDetail"].symbol == "ES" and es["futExchange"].tradingClass == "ES"
    assert sorted(broker.rule_requests) == [1, 2, 3, 3]  # each distinct id once per contract
    assert [m for m in logs.messages("INFO") if m.startswith("[ESL] Extra")] != []
    assert len(host.qualified) == 1 and [c.symbol for c in host.qualified[0]] == ["AAPL", "ES"]


@pytest.mark.parametrize(
    "found", [[], [detail("X", "1", "A"), detail("X", "1", "A")], [detail("X", "", "A")]]
)
async def test_not_found_records(found, logs):
    host = Host(Broker({"X": found}, RULES), {"X": Stock("X")})
    assert (await details(host, "X"))["details"] == [
        {"symbol": "X", "error": "Contract details not found"}
    ]
    assert logs.messages("ERROR")[0].startswith("Contract details not found for: ")


async def test_a_failing_rule_cancels_the_others():
    broker = Broker({"X": [detail("X", "99,5", "A,B")]}, RULES, fail_rule=5)
    host = Host(broker, {"X": Stock("X")})
    assert (await details(host, "X"))["details"][0]["error"] == "Contract details not found"
    await asyncio.sleep(0)
    assert broker.cancelled == [99]


async def test_a_cancellation_passes_through():
    broker = Broker({"X": [detail("X", "99", "A")]}, RULES)
    task = asyncio.ensure_future(details(Host(broker, {"X": Stock("X")}), "X"))
    await asyncio.sleep(0.01)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


async def test_on_the_simulated_host(sim_host, offline_sim_host):
    answer = await sim_host.runop("details", "AAPL /ES")
    assert [r["contract"]["symbol"] for r in answer["details"]] == ["AAPL", "ES"]
    with pytest.raises(ConnectionError, match="IOpDetails"):
        await offline_sim_host.runop("details", "AAPL")
