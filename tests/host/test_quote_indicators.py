"""The quote entry's live indicators: fed one price per trade print."""

from velkor.frisolet import ATRLive, NineTurn, RSILive


async def test_each_entry_keeps_live_indicators_fed_by_trades(sim_host, broker, quoted):
    (spy,) = await quoted("SPY")
    (atr,), (rsi,), (nine,) = spy.atrs.values(), spy.rsis.values(), spy.nines.values()
    assert (type(atr), type(rsi), type(nine)) == (ATRLive, RSILive, NineTurn)
    assert (list(spy.atrs), list(spy.rsis), list(spy.nines)) == ([20], [14], [9])
    assert (atr.buffer.maxlen, atr.atr.length, rsi.rsi.length) == (55, 20, 14)
    assert (
        nine.updated == 1 and atr.buffer[-1] == spy.last
    )  # the first print, when the entry is made
    for _ in range(30):
        broker.step()
    assert 0 < rsi.current < 100 and atr.current > 0 and nine.updated > 20
    assert list(nine.current) == ["buy_count", "sell_count", "buy_signal", "sell_signal"]
    assert nine.buy_count + nine.sell_count > 0


async def test_a_print_is_fed_once_and_a_same_price_trade_again(sim_host, broker, quoted):
    (spy,) = await quoted("SPY")
    nine = spy.nines[9]
    broker.setQuote(spy.contract, last=500.0, lastSize=100.0)
    fed = nine.updated
    broker.step()  # the same print again (a quote-only update): not a new price
    assert nine.updated == fed and spy.atrs[20].buffer[-1] == 500.0
    broker.setQuote(spy.contract, lastSize=300.0)  # another trade at 500
    assert nine.updated == fed + 1 and nine.prevClose == 500.0
