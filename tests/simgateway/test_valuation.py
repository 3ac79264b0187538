"""Options valued together (a market step's one pass over an account's options) are valued to
the last digit the wire sends as one at a time: every figure of every option of whole chains, in
the market's sessions and outside them, on an expiry day and past its close."""

from datetime import datetime

import pytest
from ib_async import Ticker

from velkor.sim.broker import SimBroker, SimClock
from velkor.sim.market import EASTERN

from support.sim import SEED

FIELDS = "bid ask last close step iv price delta gamma vega theta S T".split()


def chains(market) -> list:
    """Every strike of the first expiries of options of each kind of rule and underlying: an
    ETF's (penny ticks), an index's (wide ticks, intrinsic at expiry), a stock's (two bands),
    futures options (their future's ticks)."""
    found = []
    for symbol in ("SPY", "SPX", "AAPL", "TSLA"):
        expiries = market.chainOf(symbol)[0]
        for expiry in expiries[:2] + expiries[-1:]:
            for strike in market.strikesOf(symbol, expiry):
                found += [market.option(symbol, expiry, right, strike) for right in "CP"]
    for root in ("ES", "CL"):
        for expiry, (_, _, strikes) in list(market.futuresChains[root].items())[:2]:
            for strike in strikes:
                found += [market.futuresOption(root, expiry, right, strike) for right in "CP"]
    return found


MOMENTS = pytest.mark.parametrize(
    "moment",
    [
        datetime(2026, 1, 6, 10, 30),  # the options' regular session
        datetime(2026, 1, 6, 18, 45),  # closed: they stand at the close (the futures' trade on)
        datetime(2026, 1, 9, 15, 59, 30),  # half a minute before the weeklies expire
        datetime(2026, 1, 9, 16, 30),  # the weeklies expired: their intrinsic value
    ],
    ids=["open", "closed", "expiring", "expired"],
)


@MOMENTS
def test_options_valued_together_are_valued_as_one_at_a_time(moment):
    model = SimBroker(SEED, SimClock(moment.replace(tzinfo=EASTERN), frozen=True))
    m = model.market
    options = chains(m)
    assert len(options) > 3000
    together = model._priceOptions(options)  # a model that valued none yet: all in one pass
    for option, priced in zip(options, together, strict=True):
        und = m.optionUnderlying(option)
        inputs = model._optionInputs(option, und, m.isOpen(option), m.pricingYears(option))
        alone = model._priceOption(option, und, inputs)
        assert list(map(repr, priced)) == list(map(repr, alone)), (
            option.localSymbol,
            [f"{name}: {a!r} != {b!r}" for name, a, b in zip(FIELDS, priced, alone) if a != b],
        )


def test_an_options_mark_from_its_valuation_is_its_tickers_market_price():
    """An account's mark of an option (its valuation alone) is the market price of the quote a
    client is shown, close included, for options whose last is inside and outside the spread."""
    model = SimBroker(SEED, SimClock(datetime(2026, 1, 6, 10, 30, tzinfo=EASTERN), frozen=True))
    options = chains(model.market)[::7]
    for option, priced in zip(options, model._priceOptions(options)):
        ticker = Ticker(contract=option)
        model._fill(ticker, sides=False)
        assert model._optionMarks(option, priced) == (ticker.marketPrice(), ticker.close)


@MOMENTS
def test_quotes_made_together_carry_the_greeks_at_their_sides_made_one_at_a_time(moment):
    """The Greeks at the bid and at the ask of quotes made together (a step's live quotes: an
    implied volatility each, searched for all at once) are those of each quote made alone, to
    the last digit, where a side's price has a volatility and where it has none (a bid of 0, a
    price beyond the search's reach: the model's Greeks, no volatility)."""
    clock = SimClock(moment.replace(tzinfo=EASTERN), frozen=True)
    together, alone = SimBroker(SEED, clock), SimBroker(SEED, clock)
    options = chains(together.market)
    together._quoteOptions(options)
    missed = set()
    for option, same in zip(options, chains(alone.market), strict=True):
        made = together._optionQuotes[option.conId][1]
        own = alone._optionQuote(same)
        for name in ("bidGreeks", "askGreeks"):
            assert repr(made[name]) == repr(own[name]), (option.localSymbol, name)
            missed.add(own[name].impliedVol is None)
    assert missed == {True, False}  # both kinds of side were met
