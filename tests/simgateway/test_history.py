"""Bars of the simulated market: every size the aggregate of one minute-level path, the same
whichever clock asks, each `whatToShow` with its own fields, refusals as a gateway words them, and
live updates of a history kept up to date."""

import asyncio
from datetime import datetime, timedelta

import pytest
from ib_async import Future, Index, Stock

from velkor.sim.broker import SimBroker, SimClock
from velkor.sim.broker import history
from velkor.sim.market import EASTERN

from support.sim import MARKET_TIME
from support.simgateway import WAIT, settle

SIZES = {
    "2 mins": 120,
    "3 mins": 180,
    "5 mins": 300,
    "10 mins": 600,
    "15 mins": 900,
    "20 mins": 1200,
    "30 mins": 1800,
    "1 hour": 3600,
    "2 hours": 7200,
    "3 hours": 10800,
    "4 hours": 14400,
    "8 hours": 28800,
}


def market(when=MARKET_TIME):
    broker = SimBroker(7, SimClock(when))
    broker.connect()
    return broker


async def qualified(broker, contract):
    (found,) = await broker.qualifyContractsAsync(contract)
    assert found is not None, contract
    return found


def fields(bar):
    return (bar.date, bar.open, bar.high, bar.low, bar.close, bar.volume)


def fold(bars, date=None):
    """One bar over a run of bars, as a chart adds them up."""
    return (
        date if date is not None else bars[0].date,
        bars[0].open,
        max(b.high for b in bars),
        min(b.low for b in bars),
        bars[-1].close,
        sum(b.volume for b in bars),
    )


def by_clock(minutes, seconds):
    """Minutes grouped into bars of `seconds` aligned on the local clock, each stamped at its first
    minute."""
    groups = {}
    for bar in minutes:
        since = bar.date.hour * 3600 + bar.date.minute * 60
        groups.setdefault((bar.date.date(), since // seconds), []).append(bar)
    return [fold(group) for group in groups.values()]


@pytest.mark.parametrize(
    "contract, end, rth",
    [
        (Stock("AAPL", "SMART", "USD"), "20260105 23:00:00", True),
        (Stock("AAPL", "SMART", "USD"), "20260105 23:00:00", False),  # 04:00 to 20:00
        (Future("ES", "20260320", "CME"), "20260105 17:00:00", False),  # across midnight
        (Index("SPX", "CBOE"), "20260105 23:00:00", True),
        (Stock("MSFT", "SMART", "USD"), "", True),  # today, up to a minute in progress
    ],
)
async def test_every_bar_size_adds_up_from_the_day_of_minutes(contract, end, rth):
    broker = market(MARKET_TIME + timedelta(seconds=20))
    contract = await qualified(broker, contract)

    async def bars(size):
        return await broker.reqHistoricalDataAsync(contract, end, "1 D", size, "TRADES", rth)

    minutes = await bars("1 min")
    assert len({b.date.date() for b in minutes}) == (2 if contract.secType == "FUT" else 1)
    for size, seconds in SIZES.items():
        assert [fields(b) for b in await bars(size)] == by_clock(minutes, seconds), size
    (day,) = await bars("1 day")
    assert fields(day) == fold(minutes, day.date)
    if not end:  # the day in progress is the live quote's day
        quote = broker.reqMktData(contract)
        assert (quote.open, quote.high, quote.low, quote.last, quote.volume) == (
            day.open,
            day.high,
            day.low,
            day.close,
            day.volume,
        )
        seconds = await broker.reqHistoricalDataAsync(contract, "", "300 S", "5 secs", "TRADES")
        whole = [b for b in seconds if b.date.minute != seconds[0].date.minute]
        recent = [b for b in minutes if b.date >= whole[0].date]
        assert by_clock(whole, 60) == [fields(b) for b in recent] and len(recent) == 5


async def test_weeks_and_months_add_up_from_their_days():
    broker = market()
    aapl = await qualified(broker, Stock("AAPL", "SMART", "USD"))
    days = await broker.reqHistoricalDataAsync(aapl, "", "1 Y", "1 day", "TRADES", True)
    for size, period in (
        ("1 week", lambda d: d.isocalendar()[:2]),
        ("1 month", lambda d: (d.year, d.month)),
    ):
        groups = {}
        for bar in days:
            groups.setdefault(period(bar.date), []).append(bar)
        wanted = [fold(g) for g in groups.values()]
        got = await broker.reqHistoricalDataAsync(aapl, "", "1 Y", size, "TRADES", True)
        # the first period of the year reaches back before it: compare the whole ones
        assert [fields(b) for b in got][-len(wanted) + 1 :] == wanted[1:], size


@pytest.mark.parametrize(
    "duration, size, end",
    [
        ("1 D", "1 min", "20260105 16:00:00"),
        ("2 D", "30 mins", "20260105 20:00:00"),
        ("1 M", "1 day", "20260105 16:00:00"),
        ("1 W", "1 day", "20260106 09:00:00"),
    ],
)
async def test_past_bars_are_the_same_whichever_clock_asks(duration, size, end):
    answers = []
    for when in (
        datetime(2026, 1, 6, 10, 30, tzinfo=EASTERN),
        datetime(2026, 1, 8, 15, 59, 57, tzinfo=EASTERN),  # a Thursday
        datetime(2026, 1, 10, 12, 0, tzinfo=EASTERN),  # a Saturday
    ):
        broker = market(when)
        aapl = await qualified(broker, Stock("AAPL", "SMART", "USD"))
        bars = await broker.reqHistoricalDataAsync(aapl, end, duration, size, "TRADES", True)
        answers.append([tuple(b.__dict__.values()) for b in bars])
    assert answers[0] and answers[0] == answers[1] == answers[2]


async def test_a_bar_that_has_ended_never_changes():
    broker = market(MARKET_TIME + timedelta(seconds=20))
    aapl = await qualified(broker, Stock("AAPL", "SMART", "USD"))

    async def ask(duration, size):
        return await broker.reqHistoricalDataAsync(aapl, "", duration, size, "TRADES", True)

    first = await ask("1 D", "1 min")
    broker.step(15 * 60)  # a quarter of an hour on
    later = await ask("1 D", "1 min")
    assert [fields(b) for b in later[: len(first) - 1]] == [fields(b) for b in first[:-1]]
    # the minute that was in progress has grown, from the same open
    assert later[len(first) - 1].open == first[-1].open
    assert later[len(first) - 1].volume >= first[-1].volume
    # the day's bar is one bar whatever the duration asked
    day = (await ask("1 D", "1 day"))[-1]
    assert fields((await ask("1 W", "1 day"))[-1]) == fields(day)
    # after the close, the regular session's bars stand still while the evening session trades
    broker.clock.set(datetime(2026, 1, 6, 18, 0, tzinfo=EASTERN))
    closed = await ask("1 D", "1 day")
    broker.step(3)
    assert fields((await ask("1 D", "1 day"))[-1]) == fields(closed[-1])


async def test_an_option_charts_the_model_that_prices_it():
    broker = market()
    m = broker.market
    expiry = m.chains["SPY"][0][3]
    call = m.option("SPY", expiry, "C", 600.0)
    bars = await broker.reqHistoricalDataAsync(call, "", "1 D", "5 mins", "TRADES", True)
    quote = broker.reqMktData(call)
    assert bars and bars[-1].close == quote.last
    assert all(b.low <= min(b.open, b.close) <= max(b.open, b.close) <= b.high for b in bars)
    mids = await broker.reqHistoricalDataAsync(call, "", "1 D", "5 mins", "MIDPOINT", True)
    assert [b.close for b in mids] == [b.close for b in bars]
    assert all(b.volume == -1 for b in mids)


async def test_the_bare_client_gets_each_kind_of_bar_or_the_gateway_refusal(sim_gateway, connect):
    ib = await connect()
    aapl, spx = await ib.qualifyContractsAsync(Stock("AAPL", "SMART", "USD"), Index("SPX", "CBOE"))

    async def bars(contract, *args, **kw):
        return await asyncio.wait_for(ib.reqHistoricalDataAsync(contract, *args, **kw), WAIT)

    shown = {
        what: await bars(aapl, "", "1 D", "30 mins", what, True)
        for what in ("TRADES", "ADJUSTED_LAST", "BID", "ASK", "MIDPOINT", "BID_ASK")
    }
    trades = shown["TRADES"]
    # the last bar has just begun (the clock stands at 10:30:00): no trade in it yet
    assert trades and all(b.volume > 0 and b.barCount > 0 for b in trades[:-1])
    assert [fields(b) for b in shown["ADJUSTED_LAST"]] == [fields(b) for b in trades]
    prices = lambda bars: [(b.open, b.high, b.low, b.close) for b in bars]  # noqa: E731
    assert prices(shown["BID"]) == prices(trades)
    assert prices(shown["ASK"]) == [
        tuple(round(p + 0.01, 2) for p in bar) for bar in prices(trades)
    ]
    assert prices(shown["MIDPOINT"]) == [
        tuple(round(p + 0.005, 3) for p in bar) for bar in prices(trades)
    ]
    assert [(b.high, b.low) for b in shown["BID_ASK"]] == [
        (round(b.high + 0.01, 2), b.low) for b in trades
    ]
    for what in ("BID", "ASK", "MIDPOINT", "BID_ASK"):
        assert {(b.volume, b.average, b.barCount) for b in shown[what]} == {(-1, -1, -1)}
    # an hour's bars with useRTH start at the open: the first is the half hour to 10:00
    hours = await bars(aapl, "20260105 16:00:00", "1 D", "1 hour", "TRADES", True)
    assert [b.date.strftime("%H:%M") for b in hours][:3] == ["09:30", "10:00", "11:00"]
    # durations cover what they ask for
    weeks = await bars(aapl, "", "5 Y", "1 week", "TRADES", True)
    months = await bars(aapl, "", "10 Y", "1 month", "TRADES", True)
    assert str(weeks[0].date) <= "2021-01-08" and str(months[0].date) <= "2016-01-04"

    errors = []
    ib.errorEvent += lambda reqId, code, text, contract: errors.append((code, text))
    for args, kw, code, said in (
        (("", "1 D", "7 mins", "TRADES", True), {}, 321, "bar size setting is invalid"),
        (("", "1 D", "1 min", "BOGUS", True), {}, 321, "Invalid what to show"),
        (
            ("20260105 16:00:00", "1 D", "1 min", "TRADES", True),
            {"keepUpToDate": True},
            321,
            "End date not supported with live updates",
        ),
        (("", "1 Y", "1 min", "TRADES", True), {}, 162, "Time length exceed max"),
    ):
        errors.clear()
        assert not await bars(aapl, *args, **kw) and errors, (args, kw)
        assert errors[0][0] == code and said in errors[0][1], errors
    errors.clear()
    assert not await bars(spx, "", "1 D", "5 mins", "MIDPOINT", True)
    assert errors[0][0] == 162 and "No data of type MIDPOINT" in errors[0][1]


async def test_the_limit_on_bars_is_a_setting_read_at_each_request(monkeypatch):
    broker = market()
    aapl = await qualified(broker, Stock("AAPL", "SMART", "USD"))
    monkeypatch.setattr(history, "MAX_BARS", 50)
    errors = []
    broker.errorEvent += lambda reqId, code, text, contract: errors.append(code)
    assert not await broker.reqHistoricalDataAsync(aapl, "", "1 D", "1 min", "TRADES", True)
    assert errors == [162]
    assert len(await broker.reqHistoricalDataAsync(aapl, "", "1 D", "30 mins", "TRADES")) == 3


async def test_a_history_kept_up_to_date_streams_its_last_bar(sim_gateway, connect):
    ib = await connect()
    (aapl,) = await ib.qualifyContractsAsync(Stock("AAPL", "SMART", "USD"))
    bars = await asyncio.wait_for(
        ib.reqHistoricalDataAsync(aapl, "", "1800 S", "1 min", "TRADES", True, keepUpToDate=True),
        WAIT,
    )
    updates = []
    bars.updateEvent += lambda bars, hasNewBar: updates.append(hasNewBar)
    last = bars[-1].date
    sim_gateway.step(20)
    await settle(sim_gateway, ib)
    assert updates and bars[-1].date == last  # the minute in progress, grown
    sim_gateway.step(60)
    await settle(sim_gateway, ib)
    assert True in updates and bars[-1].date == last + timedelta(minutes=1)
    assert bars[-1].close == sim_gateway.model.market.underlying("STK", "AAPL").price
    ib.cancelHistoricalData(bars)
    await settle(sim_gateway, ib)
    seen = len(updates)
    sim_gateway.step(60)
    await settle(sim_gateway, ib)
    assert len(updates) == seen


@pytest.mark.parametrize(
    "duration, size", [("400 Y", "1 week"), ("31 Y", "1 month"), ("8000 D", "1 day")]
)
async def test_a_duration_reaching_back_past_the_limit_is_refused_at_once(
    monkeypatch, duration, size
):
    """Centuries of weekly bars once held the market's worker (and every client) for seconds."""
    broker = market()
    aapl = await qualified(broker, Stock("AAPL", "SMART", "USD"))
    errors = []
    broker.errorEvent += lambda reqId, code, text, contract: errors.append((code, text))
    assert not await broker.reqHistoricalDataAsync(aapl, "", duration, size, "TRADES", True)
    [(code, text)] = errors
    assert code == 162 and text.endswith(f"({duration} reaches back more than 30 years)")
    monkeypatch.setattr(history, "MAX_YEARS", 1)  # read at each request
    errors.clear()
    assert not await broker.reqHistoricalDataAsync(aapl, "", "2 Y", "1 month", "TRADES", True)
    assert [code for code, _ in errors] == [162]


@pytest.mark.parametrize(
    "duration, size, most",
    [  # the minutes of the last two bars (the update starts at the one before the last)
        ("1 D", "1 min", 2),
        ("1800 S", "30 secs", 2),
        ("2 D", "5 mins", 10),
        ("5 D", "1 hour", 120),
        ("1 Y", "1 day", 0),  # a day's bar is made from the day's arrays, no minute drawn
        ("2 Y", "1 week", 0),
    ],
)
def test_a_live_update_is_the_whole_requests_bars_from_its_last_and_draws_only_those(
    monkeypatch, duration, size, most
):
    """An update of a history kept up to date once drew every minute of the days the request
    spans (a year of days for daily bars), 0.4 to 4 ms each at every step: 590 such histories
    held every client of the gateway 0.6 s a step. It is the whole request's bars from its last
    bar on, as they were, and draws only the minutes since that bar (its days' bars from the
    cache of ended days)."""
    from velkor.sim.bars import Series

    broker = market(datetime(2026, 1, 6, 11, 0, tzinfo=EASTERN))
    spy = broker.market.underlying("STK", "SPY").contract
    drawn, days = [], []
    minutes, dayBar = Series.minutes, Series.dayBar
    for _ in range(3):
        for what, rth in (("TRADES", True), ("MIDPOINT", False)):
            asked = dict(durationStr=duration, barSizeSetting=size, whatToShow=what, useRTH=rth)
            whole = broker.historicalBars(spy, keepUpToDate=True, **asked)
            since = whole[-2].date
            since = (
                since.astimezone(EASTERN)
                if isinstance(since, datetime)
                else datetime.combine(since, datetime.min.time(), EASTERN)
            )
            monkeypatch.setattr(
                Series, "minutes", lambda *a: drawn.append(len(out := minutes(*a))) or out
            )
            monkeypatch.setattr(Series, "dayBar", lambda *a: days.append(a[1]) or dayBar(*a))
            update = broker.historicalBars(spy, keepUpToDate=True, since=since, **asked)
            monkeypatch.undo()
            assert update == whole[-2:], (what, rth)
            # the minute in progress besides; the days of the last two weeks at most
            assert sum(drawn) <= most + 1 and len(set(days)) <= 11, (what, rth, drawn, days)
            drawn.clear()
            days.clear()
        broker.step(70)
