"""What waits for a quote goes on at the quote's arrival, not at the next look of a wait that
looks again after a pause: the terminal's own host, the client library's pacing on, over the
wire to the simulated gateway, whose quote lacks its ask until the test brings it. No time is
measured: from the line's start every pause of the test's loop (asyncio.sleep of more than
nothing) is held for the length of the test, so the order leaves only if nothing on its way
waits on a timer."""

import asyncio
import math

import pytest
from ib_async import Stock

from support.loops import substitute_sleep
from support.simgateway import WAIT, settle
from velkor.cli import VUZADevovidEdi
from velkor.sim.gateway import lanes


def hold_pauses(monkeypatch, ended: asyncio.Future) -> list[float]:
    """From now on, every asyncio.sleep of more than nothing on the test's loop waits until
    `ended` is done (a turn of the loop, sleep(0), is taken as usual); the list returned holds
    their lengths."""
    real, paused = asyncio.sleep, []

    async def held(seconds, result=None):
        if seconds <= 0:
            return await real(0, result)
        paused.append(seconds)
        await asyncio.shield(ended)
        return result

    substitute_sleep(monkeypatch, held)
    return paused


@pytest.fixture
def requests_read(monkeypatch) -> list:
    """The message ids of the requests the gateway reads, but its clock requests, in order."""
    read, hand = [], lanes.Lanes.hand

    async def handing(self, fields):
        if fields and fields[0] != str(lanes.CLOCK_REQUEST):
            read.append(fields[0])
        await hand(self, fields)

    monkeypatch.setattr(lanes.Lanes, "hand", handing)
    return read


async def waiting_on_no_request(gateway, ib, read: list) -> None:
    """Returns once a settling of the client (`settle`: its requests answered and the answers
    read) passes with no new request read: what the client runs then waits on something other
    than an answer of the gateway."""

    async def quiet():
        while True:
            before = len(read)
            await settle(gateway, ib)
            if len(read) == before:
                return

    await asyncio.wait_for(quiet(), WAIT)


@pytest.fixture
async def host(sim_gateway, data_dir):
    host = await asyncio.wait_for(
        VUZADevovidEdi.gateway(*sim_gateway.address, clientId=3, dataDir=data_dir), WAIT
    )
    assert host._broker.client.MaxRequests > 0  # the library's pacing on
    yield host
    host.exiting = True
    host.ib.disconnect()


@pytest.mark.parametrize(
    "symbol, work",
    [
        ("MSFT", "buy MSFT 2 LMT"),  # a midpoint: both sides
        ("NVDA", "buy NVDA 2 LMT 150"),  # a typed limit, valued by the ask it may open at
        ("AMD", "gate"),  # the order gate's own quote of a contract the table lacks
    ],
)
async def test_what_waits_for_a_quote_goes_on_at_its_arrival(
    host, sim_gateway, requests_read, monkeypatch, symbol, work
):
    model = sim_gateway.model
    (contract,) = await host.ib.qualifyContractsAsync(Stock(symbol, "SMART", "USD"))
    model.setQuote(contract, ask=math.nan)  # offered by no one yet
    ended = asyncio.get_running_loop().create_future()
    try:
        paused = hold_pauses(monkeypatch, ended)
        if work == "gate":
            running = asyncio.ensure_future(host.ib.ready(contract))
        else:
            running = asyncio.ensure_future(host.runop(*work.split(" ", 1)))
        # the quote, its bid alone, has come, and what runs now waits on the rest
        await waiting_on_no_request(sim_gateway, host.ib, requests_read)
        assert not running.done()
        price = model.market.underlyings[contract.conId].price
        model.setQuote(contract, ask=round(price + 0.05, 2))  # the ask comes
        try:
            answer = await asyncio.wait_for(asyncio.shield(running), WAIT)
        except TimeoutError:
            raise AssertionError(f"it did not go on; it paused for {paused} s") from None
        if work == "gate":
            assert answer is None  # ready: the account learned, nothing refused
            pricing = host.ib._quotes.pricing  # its own quote of the contract, two-sided
            assert any(entry.ticker.ask > 0 for entry in pricing.values())
        else:
            assert answer.get("orderId"), answer
            trade = model.orderOf(3, answer["orderId"])
            assert trade is not None and trade.order.totalQuantity == 2
    finally:
        ended.set_result(None)
