"""A contract named by its id alone, as a gateway resolves it: an option (or a futures option)
that nothing has named yet on a fresh gateway, and a combination whose legs name such ids. The
terminal restores a saved spread that way."""

import asyncio

import pytest
from ib_async import Bag, ComboLeg, Contract

from velkor.sim.broker import SimBroker

from support.simgateway import WAIT, settle, wire_host


def listed(clock, kind: str) -> Contract:
    """A listed contract of `kind`, named on another model of the same market (the gateway
    under test has never named it)."""
    market = SimBroker(7, clock).market
    if kind == "FOP":
        expiry = sorted(market.futuresChains["ES"])[2]
        return market.futuresOption("ES", expiry, "P", market.futuresChains["ES"][expiry][2][10])
    symbol = {"OPT": "SPY", "SPXW": "SPX"}[kind]
    expiry = market.chainOf(symbol)[0][-1]
    return market.option(symbol, expiry, "C", market.strikesOf(symbol, expiry)[40])


def recorder(ib):
    errors = []
    ib.errorEvent += lambda reqId, code, text, contract: errors.append(code)
    return errors


@pytest.mark.parametrize("kind", ["OPT", "SPXW", "FOP"])
async def test_an_option_is_resolved_by_its_id_alone(sim_gateway, connect, clock, kind):
    wanted = listed(clock, kind)
    assert sim_gateway.model.market.options.get(wanted.conId) is None  # never named here
    ib = await connect()
    errors = recorder(ib)
    details = await asyncio.wait_for(ib.reqContractDetailsAsync(Contract(conId=wanted.conId)), WAIT)
    assert [d.contract.localSymbol for d in details] == [wanted.localSymbol]
    (qualified,) = await asyncio.wait_for(
        ib.qualifyContractsAsync(Contract(conId=wanted.conId)), WAIT
    )
    assert (qualified.secType, qualified.strike, qualified.right) == (
        wanted.secType,
        wanted.strike,
        wanted.right,
    )
    assert errors == []


async def test_an_unlisted_id_is_still_refused(sim_gateway, connect):
    ib = await connect()
    errors = recorder(ib)
    details = await asyncio.wait_for(ib.reqContractDetailsAsync(Contract(conId=99_999_999)), WAIT)
    assert details == [] and errors == [200]


async def test_a_combination_of_legs_named_by_id_is_quoted(sim_gateway, connect, clock):
    call = listed(clock, "OPT")
    put = SimBroker(7, clock).market.option(
        call.symbol, call.lastTradeDateOrContractMonth, "P", call.strike
    )
    ib = await connect()
    errors = recorder(ib)
    legs = [ComboLeg(conId=c.conId, ratio=1, action="BUY", exchange="SMART") for c in (call, put)]
    ticker = ib.reqMktData(Bag(symbol="SPY", exchange="SMART", currency="USD", comboLegs=legs))
    await settle(sim_gateway, ib)
    assert errors == []
    assert 0 < ticker.bid < ticker.ask


async def test_a_restored_spread_shows_by_its_legs_priced(clock, data_dir):
    """`straddle SPY 0`, quit, start again with the same data directory: the spread comes back
    by its legs' names, priced, where a fresh gateway answered its legs' ids with error 200."""
    from velkor.cli import startup

    async with wire_host(clock, data_dir) as first:
        await first.runop("straddle", "SPY 0")
        (saved,) = [key for key in first.quoteState if key.startswith("BAG")]
        shown = first.contracts.nameForContract(first.quoteState[saved].contract)
    assert "SPY260106C00600000" in shown  # the legs by name, as the first session shows them
    async with wire_host(clock, data_dir) as second:
        errors = recorder(second.ib)
        await startup.restoreQuotes(second)
        await second.simGateway.model.settle()
        entry = second.quoteState[saved]
        assert second.contracts.nameForContract(entry.contract) == shown
        assert errors == []
        assert 0 < entry.ticker.bid < entry.ticker.ask
