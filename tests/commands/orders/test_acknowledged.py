"""A change's acknowledgement reaches the line that sent it however the client library hands the
broker's report on: over the wire, a report that comes while a list of the open orders is asked
for goes to that list, not to the library's event."""

import asyncio

from ib_async import Stock


async def test_a_change_reported_while_the_open_orders_are_listed_is_acknowledged(sim_host, broker):
    (aapl,) = await sim_host.qualify(Stock("AAPL", "SMART", "USD"))
    broker.setQuote(aapl, bid=199.9, ask=200.1, last=200.0)
    placed = await sim_host.runop("buy", "AAPL 10 LMT 150")
    listings = []

    def listAtOnce(trade) -> None:  # asked right after the change leaves, before its report
        listings.append(asyncio.ensure_future(sim_host.ib.reqAllOpenOrdersAsync()))

    sim_host.ib.orderModifyEvent += listAtOnce
    try:
        got = await sim_host.runop("modify", f"{placed['orderId']} @ 151 20")
    finally:
        sim_host.ib.orderModifyEvent -= listAtOnce
    assert listings and [len(await listing) for listing in listings] == [1] * len(listings)
    assert "error" not in got, got
    assert not sim_host.orders.changes.changing  # answered: a later error is no refusal of it
    (trade,) = broker.trades()
    assert (trade.order.totalQuantity, trade.order.lmtPrice) == (20, 151.0)
