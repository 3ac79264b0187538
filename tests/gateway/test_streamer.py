"""The gateway's streamer: live updates through the client set, held-back quotes per key,
formula results, and the snapshot a new client receives."""

import asyncio
import copy
import inspect
import json
import math
import sys
import time

import pytest
from support.loops import VirtualTimeLoop

from velkor.frisolet import Bar, BarAggregator
from velkor.gateway.streamer import DataStreamer


class Manager:
    """A client set that records what it was asked to send, with the loop's time."""

    def __init__(self, clients=1, send_seconds=0.0):
        self._connections = {object() for _ in range(clients)}
        self.send_seconds = send_seconds
        self.sent = []  # (loop time when the send began, message as it was then)
        self.finished = []  # loop time when each send ended

    async def broadcast_json(self, msg):
        msg["ts"] = int(time.time() * 1000)
        loop = asyncio.get_running_loop()
        self.sent.append((loop.time(), copy.deepcopy(msg)))
        if self.send_seconds:
            await asyncio.sleep(self.send_seconds)
        self.finished.append(loop.time())

    def messages(self, kind=None):
        return [m for _, m in self.sent if kind is None or m["type"] == kind]


class Entry:
    """A quote entry: its key fields and a state that `to_dict` reads when called."""

    def __init__(self, name="SPY", symbol="SPY", **fields):
        if name is not None:
            self.name = name
        if symbol is not None:
            self.symbol = symbol
        self.state = 0
        self.__dict__.update(fields)

    def to_dict(self):
        return {"symbol": getattr(self, "name", getattr(self, "symbol", "?")), "state": self.state}


class Untouchable:
    """Fails on any attribute read: proves an object was not read."""

    def __getattr__(self, name):
        raise AssertionError(f"read {name}")


def on_virtual_time(main):
    with asyncio.Runner(loop_factory=VirtualTimeLoop) as runner:
        return runner.run(main(runner.get_loop()))


def test_class_shape():
    manager = Manager()
    streamer = DataStreamer(manager)
    assert DataStreamer.__bases__ == (object,)
    assert DataStreamer.__doc__ == "WebSocket broadcast utility for account and quote data."
    assert (DataStreamer.QUOTE_THROTTLE_SEC, DataStreamer.QUOTE_MAX_HOLD_SEC) == (0.05, 0.25)
    assert (
        streamer.manager is manager
        and streamer._quote_timers == {}
        and streamer.formula_results == {}
    )
    for name in (
        "broadcast_quote",
        "_delayed_broadcast",
        "broadcast_account_field",
        "broadcast_pnl",
        "broadcast_pnlsingle",
        "broadcast_connection_status",
        "compute_formulas_for_ticker",
        "on_bar_complete_handler",
        "on_tick_close_change_handler",
        "broadcast_formula_update",
        "send_snapshot",
    ):
        assert inspect.iscoroutinefunction(getattr(streamer, name)), name
    assert not inspect.iscoroutinefunction(streamer.get_formula_value)


# ---- live updates --------------------------------------------------------------------------


async def test_no_client_means_no_work():
    manager = Manager(clients=0)
    streamer = DataStreamer(manager)
    pending = asyncio.get_running_loop().create_future()
    streamer._quote_timers["SPY"] = pending
    await streamer.broadcast_quote(Untouchable())
    await streamer.broadcast_account_field("NetLiquidation", 1.0)
    await streamer.broadcast_pnl({"DailyPnL": 1.0})
    await streamer.broadcast_pnlsingle(7, {})
    await streamer.broadcast_connection_status(Untouchable())
    await asyncio.sleep(0.06)
    assert (
        manager.sent == []
        and streamer._quote_timers == {"SPY": pending}
        and not pending.cancelled()
    )


@pytest.mark.parametrize(
    ("call", "kind", "data"),
    [
        (
            lambda s: s.broadcast_account_field("NetLiquidation", 5),
            "account_update",
            {"NetLiquidation": 5.0},
        ),
        (lambda s: s.broadcast_account_field("X", True), "account_update", {"X": 1.0}),
        (lambda s: s.broadcast_pnl({}), "account_update", {}),
        (
            lambda s: s.broadcast_pnl({"DailyPnL": 1.5, "x": None}),
            "account_update",
            {"DailyPnL": 1.5, "x": None},
        ),
        (
            lambda s: s.broadcast_pnlsingle(7, {"conId": 9, "dailyPnL": 2.0}),
            "pnlsingle_update",
            {"conId": 9, "dailyPnL": 2.0},
        ),
        (
            lambda s: s.broadcast_pnlsingle(7.9, {"dailyPnL": 2.0}),
            "pnlsingle_update",
            {"conId": 7, "dailyPnL": 2.0},
        ),
        (
            lambda s: s.broadcast_connection_status(
                type("Host", (), {"connected": True, "accountId": None})()
            ),
            "connection_status",
            {"ib_connected": True, "account_id": None},
        ),
    ],
)
async def test_one_message_per_update(call, kind, data):
    manager = Manager()
    await call(DataStreamer(manager))
    ((_, msg),) = manager.sent
    assert list(msg) == ["type", "data", "ts"] and msg["type"] == kind
    assert msg["data"] == data and list(msg["data"]) == list(data)
    assert [type(v) for v in msg["data"].values()] == [type(v) for v in data.values()]


async def test_pnl_map_is_sent_itself():
    manager = Manager()
    seen = []

    async def keep(msg):
        seen.append(msg["data"])

    manager.broadcast_json = keep
    pnl = {"DailyPnL": 1.0}
    await DataStreamer(manager).broadcast_pnl(pnl)
    assert seen[0] is pnl and pnl == {"DailyPnL": 1.0}


class Failing:
    async def broadcast_json(self, msg):
        raise RuntimeError("socket gone")


@pytest.mark.parametrize(
    ("call", "text"),
    [
        (lambda s: s.broadcast_account_field("A", 1.0), "broadcast_account_field failed"),
        (lambda s: s.broadcast_pnl({}), "broadcast_pnl failed"),
        (lambda s: s.broadcast_pnlsingle(1, {}), "broadcast_pnlsingle failed"),
        (lambda s: s.broadcast_connection_status(object()), "broadcast_connection_status failed"),
    ],
)
async def test_failures_are_logged_not_raised(call, text, logs):
    manager = Failing()
    manager._connections = {1}
    assert await call(DataStreamer(manager)) is None
    assert [(r.level, r.message) for r in logs] == [("ERROR", text)] and logs[
        0
    ].exception is not None


async def test_host_without_account_id_is_logged(logs):
    manager = Manager()
    host = type("Host", (), {"connected": False})()
    await DataStreamer(manager).broadcast_connection_status(host)
    assert manager.sent == [] and logs.messages("ERROR") == ["broadcast_connection_status failed"]


@pytest.mark.parametrize(
    ("call", "text"),
    [
        (lambda s: s.broadcast_account_field(5, 1.0), "argument 'tag' must be str, not int"),
        (
            lambda s: s.broadcast_account_field("A", "1.0"),
            "argument 'value' must be a number, not str",
        ),
        (
            lambda s: s.broadcast_account_field("A", None),
            "argument 'value' must be a number, not NoneType",
        ),
        (lambda s: s.broadcast_pnl([1]), "argument 'pnl' must be dict, not list"),
        (lambda s: s.broadcast_pnlsingle("7", {}), "argument 'conId' must be a number, not str"),
        (lambda s: s.broadcast_pnlsingle(7, None), "argument 'pnl' must be dict, not NoneType"),
        (
            lambda s: s.compute_formulas_for_ticker(Entry(), "60"),
            "argument 'period' must be a number, not str",
        ),
        (
            lambda s: s.on_bar_complete_handler(Entry(), None),
            "argument 'period' must be a number, not NoneType",
        ),
        (
            lambda s: s.on_tick_close_change_handler(Entry(), "x"),
            "argument 'new_close' must be a number, not str",
        ),
        (lambda s: s.broadcast_formula_update(1), "argument 'symbol' must be str, not int"),
        (
            lambda s: s.get_formula_value("SPY", None),
            "argument 'formula_name' must be str, not NoneType",
        ),
    ],
)
def test_wrong_arguments_fail_at_the_call(call, text):
    # Refused when called, before any coroutine exists: nothing runs, nothing is sent.
    manager = Manager()
    with pytest.raises(TypeError, match=text):
        call(DataStreamer(manager))
    assert manager.sent == []


# ---- held-back quotes ----------------------------------------------------------------------


def test_burst_leaves_as_one_message_with_its_last_state(logs):
    async def main(loop):
        manager = Manager()
        streamer = DataStreamer(manager)
        entry = Entry()
        start = loop.time()
        for state in range(3):
            entry.state = state
            await streamer.broadcast_quote(entry)
            await asyncio.sleep(0.01)
        entry.state = "at send"
        await asyncio.sleep(0.1)
        return start, manager, streamer

    start, manager, streamer = on_virtual_time(main)
    ((at, msg),) = manager.sent
    assert at == pytest.approx(start + 0.02 + 0.05)
    assert msg["type"] == "quote_update" and msg["data"] == {"symbol": "SPY", "state": "at send"}
    assert streamer._quote_timers == {} and streamer._quote_bursts == {} and list(logs) == []


def test_busy_key_is_sent_at_least_every_hold_limit():
    # Calls every 0.01 s for a second: the wait still restarts within a burst, but no change
    # waits more than 0.25 s for the message that carries it.
    async def main(loop):
        manager = Manager()
        streamer = DataStreamer(manager)
        entry = Entry()
        calls = []
        for tick in range(100):
            entry.state = tick
            calls.append(loop.time())
            await streamer.broadcast_quote(entry)
            await asyncio.sleep(0.01)
        await asyncio.sleep(0.3)
        return calls, manager

    calls, manager = on_virtual_time(main)
    sends = [(at, msg["data"]["state"]) for at, msg in manager.sent]
    assert 4 <= len(sends) <= 6 and sends[-1][1] == 99
    for tick, called in enumerate(calls):
        carried = next(at for at, state in sends if state >= tick)
        assert carried - called <= 0.25 + 1e-9, tick


def test_hold_limit_is_read_at_each_call():
    async def main(loop):
        manager = Manager()
        streamer = DataStreamer(manager)
        streamer.QUOTE_MAX_HOLD_SEC = 0.03
        start = loop.time()
        for _ in range(10):
            await streamer.broadcast_quote(Entry())
            await asyncio.sleep(0.01)
        return start, [at for at, _ in manager.sent]

    start, times = on_virtual_time(main)
    assert times[0] == pytest.approx(start + 0.03)


def test_send_under_way_is_never_cancelled():
    # Each send takes 0.1 s; a change arriving meanwhile waits its own 0.05 s and follows.
    async def main(loop):
        manager = Manager(send_seconds=0.1)
        streamer = DataStreamer(manager)
        entry = Entry()
        await streamer.broadcast_quote(entry)
        await asyncio.sleep(0.07)  # the first send is under way
        entry.state = 1
        await streamer.broadcast_quote(entry)
        successor = streamer._quote_timers["SPY"]
        await asyncio.sleep(0.09)  # the first send has ended; the second is under way
        still_there = streamer._quote_timers.get("SPY") is successor
        await asyncio.sleep(0.3)
        return manager, still_there, streamer

    manager, still_there, streamer = on_virtual_time(main)
    assert [m["data"]["state"] for m in manager.messages()] == [0, 1]
    assert len(manager.finished) == 2 and still_there and streamer._quote_timers == {}
    assert manager.sent[1][0] == pytest.approx(manager.sent[0][0] + 0.07)


@pytest.mark.parametrize(
    ("entries", "sent"),
    [
        # keyed by name before symbol; neither shares "?", and the later one wins
        (
            [Entry("A", "X"), Entry("B", "X")],
            [{"symbol": "A", "state": 0}, {"symbol": "B", "state": 0}],
        ),
        ([Entry(None, "X"), Entry(None, "X")], [{"symbol": "X", "state": 0}]),
        ([Entry(None, None, tag=1), Entry(None, None, tag=2)], [{"symbol": "?", "state": 0}]),
    ],
)
def test_keys_are_independent(entries, sent):
    async def main(loop):
        manager = Manager()
        streamer = DataStreamer(manager)
        for entry in entries:
            await streamer.broadcast_quote(entry)
        keys = sorted(streamer._quote_timers)
        await asyncio.sleep(0.1)
        return manager, keys

    manager, keys = on_virtual_time(main)
    assert sorted(m["data"]["symbol"] for m in manager.messages()) == sorted(
        s["symbol"] for s in sent
    )
    assert len(keys) == len(sent)


def test_a_name_of_none_counts_as_no_name():
    async def main(loop):
        streamer = DataStreamer(Manager())
        for symbol in ("A", "B", None):
            entry = Entry(None, None)
            entry.name, entry.symbol = None, symbol  # present, and None
            await streamer.broadcast_quote(entry)
        return sorted(streamer._quote_timers)

    assert on_virtual_time(main) == ["?", "A", "B"]


def test_shared_key_sends_the_later_entry():
    async def main(loop):
        manager = Manager()
        streamer = DataStreamer(manager)
        first, second = Entry(None, None), Entry(None, None)
        second.state = "second"
        await streamer.broadcast_quote(first)
        await asyncio.sleep(0.01)
        await streamer.broadcast_quote(second)
        await asyncio.sleep(0.1)
        return manager

    assert [m["data"] for m in on_virtual_time(main).messages()] == [
        {"symbol": "?", "state": "second"}
    ]


def test_failing_to_dict_is_logged_and_the_key_freed(logs):
    class Broken(Entry):
        def to_dict(self):
            raise ValueError("no ticker")

    async def main(loop):
        manager = Manager()
        streamer = DataStreamer(manager)
        await streamer.broadcast_quote(Broken())
        await asyncio.sleep(0.1)
        return manager, streamer

    manager, streamer = on_virtual_time(main)
    assert manager.sent == [] and streamer._quote_timers == {} and streamer._quote_bursts == {}
    assert logs.messages("ERROR") == ["_delayed_broadcast failed"] and "no ticker" in str(
        logs[0].exception
    )


def test_last_client_leaving_during_the_wait():
    async def main(loop):
        manager = Manager()
        streamer = DataStreamer(manager)
        await streamer.broadcast_quote(Entry())
        manager._connections.clear()
        await asyncio.sleep(0.1)
        return manager

    # The streamer tests the set only when called; the manager decides what reaches nobody.
    assert len(on_virtual_time(main).sent) == 1


def test_pending_sends_end_quietly_when_the_loop_closes(logs):
    async def main(loop):
        streamer = DataStreamer(Manager())
        await streamer.broadcast_quote(Entry())
        await asyncio.sleep(0)
        return streamer

    streamer = on_virtual_time(main)
    assert streamer._quote_timers == {} and list(logs) == []


# ---- formulas ------------------------------------------------------------------------------


class Registry:
    def __init__(self, **formulas):
        self.formulas = formulas

    def list(self):
        return list(self.formulas)

    def get(self, name):
        return self.formulas.get(name)


@pytest.fixture
def registry(monkeypatch):
    import velkor.formulas

    fake = Registry()
    monkeypatch.setattr(velkor.formulas, "registry", fake)
    return fake


def aggregator(closes, period=60):
    """One price per window: every close but the last is a finished bar."""
    agg = BarAggregator(period, max_history=500)
    for i, close in enumerate(closes):
        agg.update(close, i * period)
    return agg


def counting(seen):
    def formula(bars):
        seen.append(bars)
        return {"value": len(bars), "last": bars[-1].close}

    return formula


async def test_run_stores_every_result_and_pushes_once(registry):
    seen = []

    def broken(bars):
        raise ZeroDivisionError("too short")

    registry.formulas = {
        "COUNT": counting(seen),
        "BROKEN": broken,
        "GONE": None,
        "AFTER": counting(seen),
    }
    manager = Manager()
    streamer = DataStreamer(manager)
    streamer.formula_results["SPY"] = {"GONE": {"value": 1.0}}
    entry = Entry(bars={60: aggregator([1.0, 2.0, 3.0])})
    await streamer.compute_formulas_for_ticker(entry)

    assert seen[0] is seen[1] and [b.close for b in seen[0]] == [1.0, 2.0, 3.0]
    results = streamer.formula_results["SPY"]
    assert results == {
        "GONE": {"value": 1.0},
        "COUNT": {"value": 3, "last": 3.0},
        "BROKEN": {"value": None, "error": "too short"},
        "AFTER": {"value": 3, "last": 3.0},
    }
    ((_, msg),) = manager.sent
    assert list(msg) == ["type", "data", "ts"] and msg["type"] == "formula_update"
    assert list(msg["data"]) == ["symbol", "results", "ts"] and msg["data"]["symbol"] == "SPY"
    assert msg["data"]["results"] == results
    assert isinstance(msg["data"]["ts"], int) and isinstance(msg["ts"], int)
    assert abs(msg["data"]["ts"] - time.time() * 1000) < 60_000


@pytest.mark.parametrize(
    ("bars", "period", "count"),
    [
        ({}, 60, None),
        ({60: BarAggregator(60)}, 60, None),
        ({300: aggregator([1.0])}, 60, None),
        ({60: aggregator([1.0])}, 60, 1),  # only the developing bar
        (
            {60: aggregator([float(i) for i in range(600)])},
            60,
            501,
        ),  # a full history and the developing bar
    ],
)
async def test_bars_handed_to_the_formulas(registry, bars, period, count):
    seen = []
    registry.formulas = {"COUNT": counting(seen)}
    manager = Manager()
    streamer = DataStreamer(manager)
    await streamer.compute_formulas_for_ticker(Entry(bars=bars), period)
    if count is None:
        assert seen == [] and manager.sent == [] and streamer.formula_results == {}
    else:
        assert len(seen[0]) == count and len(manager.sent) == 1
        agg = bars[period]
        assert seen[0][-1] is (agg.current if agg.current is not None else agg.history[-1])


async def test_handlers_pick_their_period(registry):
    registry.formulas = {"LAST": lambda bars: {"value": bars[-1].close}}
    streamer = DataStreamer(Manager())
    entry = Entry(bars={60: aggregator([1.0, 2.0]), 300: aggregator([7.0], period=300)})
    await streamer.on_tick_close_change_handler(entry, 99)
    assert streamer.get_formula_value("spy", "last") == 2.0
    await streamer.on_bar_complete_handler(entry, 300.7)
    assert streamer.get_formula_value("SPY", "LAST") == 7.0


async def test_empty_registry_pushes_earlier_results_again(registry):
    manager = Manager()
    streamer = DataStreamer(manager)
    entry = Entry(bars={60: aggregator([1.0])})
    await streamer.compute_formulas_for_ticker(entry)
    assert manager.sent == []
    streamer.formula_results["SPY"] = {"OLD": {"value": 1}}
    await streamer.compute_formulas_for_ticker(entry)
    assert manager.messages()[0]["data"]["results"] == {"OLD": {"value": 1}}


async def test_non_text_key_fails_after_storing(registry):
    registry.formulas = {"ONE": lambda bars: {"value": 1}}
    streamer = DataStreamer(Manager())
    with pytest.raises(TypeError):
        await streamer.compute_formulas_for_ticker(Entry(name=5, bars={60: aggregator([1.0])}))
    assert streamer.formula_results == {5: {"ONE": {"value": 1}}}


async def test_cancellation_inside_a_formula_ends_the_run(registry):
    def cancel(bars):
        raise asyncio.CancelledError

    registry.formulas = {"ONE": lambda bars: {"value": 1}, "STOP": cancel}
    manager = Manager()
    streamer = DataStreamer(manager)
    with pytest.raises(asyncio.CancelledError):
        await streamer.compute_formulas_for_ticker(Entry(bars={60: aggregator([1.0])}))
    assert streamer.formula_results == {"SPY": {"ONE": {"value": 1}}} and manager.sent == []


@pytest.mark.parametrize(
    ("stored", "answer"),
    [
        ({"SMA_20": {"value": 3}}, 3.0),
        ({"SMA_20": {"value": 2.5, "extra": 1}}, 2.5),
        ({"SMA_20": {"value": None, "error": "x"}}, None),
        ({"SMA_20": {}}, None),
        ({"OTHER": {"value": 1.0}}, None),
        ({"sma_20": {"value": 1.0}}, None),  # stored under a lower-case name: never found
    ],
)
def test_formula_value_lookup(stored, answer):
    streamer = DataStreamer(Manager())
    streamer.formula_results["SPY"] = stored
    value = streamer.get_formula_value("spy", "sma_20")
    assert value == answer and type(value) is type(answer)


def test_formula_value_that_is_no_number():
    streamer = DataStreamer(Manager())
    streamer.formula_results["SPY"] = {"X": {"value": "high"}}
    with pytest.raises(TypeError):
        streamer.get_formula_value("SPY", "X")
    assert streamer.get_formula_value("QQQ", "X") is None


async def test_built_in_formulas_over_live_bars():
    import velkor.formulas.indicators  # noqa: F401  (registers the built-in formulas)
    from velkor.formulas import registry

    streamer = DataStreamer(Manager())
    entry = Entry(bars={60: aggregator([100.0 + i for i in range(30)])})
    await streamer.compute_formulas_for_ticker(entry)
    bars = list(entry.bars[60].history) + [entry.bars[60].current]
    expected = registry.get("SMA_20")(bars)["value"]
    assert (
        expected == pytest.approx(119.5) and streamer.get_formula_value("SPY", "SMA_20") == expected
    )


# ---- snapshot ------------------------------------------------------------------------------


class Socket:
    def __init__(self, fail_at=None):
        self.texts = []
        self.fail_at = fail_at

    async def send_text(self, text):
        if self.fail_at == len(self.texts):
            raise ConnectionError("client gone")
        self.texts.append(text)

    def messages(self):
        return [json.loads(t) for t in self.texts]


class Obj:
    def __init__(self, **fields):
        self.__dict__.update(fields)


def quote(con_id, sec_type="STK", multiplier="", local="", symbol="X", greeks=None, key=None):
    contract = Obj(
        conId=con_id, secType=sec_type, multiplier=multiplier, localSymbol=local, symbol=symbol
    )
    ticker = Obj(contract=contract, modelGreeks=greeks)
    return Obj(ticker=ticker, to_dict=lambda: {"symbol": key or symbol})


def greeks(delta=0.0, gamma=0.0, theta=0.0, vega=0.0, **more):
    return Obj(delta=delta, gamma=gamma, theta=theta, vega=vega, **more)


def pnl(position, value, daily=0.0, unrealized=0.0, realized=0.0):
    return Obj(
        position=position,
        value=value,
        dailyPnL=daily,
        unrealizedPnL=unrealized,
        realizedPnL=realized,
    )


def host(quotes=(), positions=None, account=None, connected=True, account_id="DU1"):
    return Obj(
        accountStatus={} if account is None else account,
        quoteState={i: q for i, q in enumerate(quotes)},
        connected=connected,
        accountId=account_id,
        pnlSingle=positions or {},
    )


async def snapshot_of(state):
    ws = Socket()
    assert await DataStreamer(Untouchable()).send_snapshot(ws, state) is None
    return ws


async def test_empty_host_snapshot(monkeypatch):
    monkeypatch.setattr(time, "time", lambda: 1767713400.1239)
    ws = await snapshot_of(host(connected=False, account_id=None))
    messages = ws.messages()
    assert [m["type"] for m in messages] == [
        "account_snapshot",
        "quote_snapshot",
        "connection_status",
        "pnlsingle_snapshot",
    ]
    assert [m["data"] for m in messages] == [
        {},
        [],
        {"ib_connected": False, "account_id": None},
        {},
    ]
    assert {m["ts"] for m in messages} == {1767713400123}
    assert all(list(m) == ["type", "ts", "data"] for m in messages)
    assert ws.texts[0] == '{"type": "account_snapshot", "ts": 1767713400123, "data": {}}'


async def test_quotes_and_account_are_sent_whole():
    state = host(
        [quote(1, symbol="SPY"), quote(2, symbol="ES")], account={"NetLiquidation": 5.0, "é": "x"}
    )
    ws = await snapshot_of(state)
    account, quotes, connection, positions = ws.messages()
    assert account["data"] == {"NetLiquidation": 5.0, "é": "x"} and "\\u00e9" in ws.texts[0]
    assert quotes["data"] == [{"symbol": "SPY"}, {"symbol": "ES"}]
    assert connection["data"] == {"ib_connected": True, "account_id": "DU1"}


POSITION_CASES = [
    # option: delta 0.5 x 2 x 100, underlying 400
    (
        "option with underlying",
        [quote(1, "OPT", "100", "SPY 260116C00600000", greeks=greeks(0.5, undPrice=400.0))],
        pnl(2, 1000.0),
        {"symbol": "SPY260116C00600000", "delta": 100.0, "dollarValue": 40000.0},
    ),
    (
        "stock, empty multiplier",
        [quote(1, "STK", "", symbol="AAPL")],
        pnl(-10, -1500.0),
        {"symbol": "AAPL", "delta": -10.0, "dollarValue": -1500.0, "gamma": 0.0},
    ),
    (
        "no quote",
        [],
        pnl(3, 1234.5678),
        {"symbol": "1", "delta": 0.0, "dollarValue": 1234.57, "vega": 0.0},
    ),
    (
        "option without model Greeks",
        [quote(1, "OPT", "100", greeks=None)],
        pnl(1, 50.0),
        {"delta": 0.0, "gamma": 0.0, "theta": 0.0, "vega": 0.0, "dollarValue": 0.0},
    ),
    (
        "option, empty multiplier counts 100",
        [quote(1, "FOP", None, greeks=greeks(0.25, 0.01, -0.5, 0.2))],
        pnl(2, 10.0),
        {"delta": 50.0, "gamma": 2.0, "theta": -100.0, "vega": 40.0, "dollarValue": 250.0},
    ),
    (
        "future, empty multiplier counts 1",
        [quote(1, "FUT", "")],
        pnl(2, 10.0),
        {"delta": 0.0, "dollarValue": 0.0},
    ),
    (
        "no position, no underlying",
        [quote(1, "STK")],
        pnl(0, 0.0),
        {"dollarValue": 0.0, "delta": 0.0},
    ),
    (
        "multiplier text that is no number",
        [quote(1, "OPT", "abc", greeks=greeks(0.5))],
        pnl(1, 7.0),
        {"symbol": "1", "delta": 0.0, "dollarValue": 7.0},
    ),
    (
        "later quote of the same contract wins",
        [quote(1, "STK", symbol="A"), quote(1, "STK", "2", symbol="B")],
        pnl(1, 10.0),
        {"symbol": "B", "delta": 2.0, "dollarValue": 20.0},
    ),
    (
        "Greeks rounded as the interpreter rounds",
        [quote(1, "OPT", "1", greeks=greeks(0.12345, undPrice=2.0))],
        pnl(1, 1.0),
        {"delta": 0.1235 if round(0.12345, 4) == 0.1235 else 0.1234, "dollarValue": 0.25},
    ),
    (
        "money rounded from its exact value",
        [],
        pnl(1, 2.675),
        {"dollarValue": 2.67, "marketValue": 2.675},
    ),
    (
        "position as text",
        [quote(1, "STK")],
        pnl("4", "8"),
        {"position": 4.0, "marketValue": 8.0, "delta": 4.0},
    ),
]


@pytest.mark.parametrize(
    ("quotes", "record", "expected"),
    [c[1:] for c in POSITION_CASES],
    ids=[c[0] for c in POSITION_CASES],
)
async def test_position_records(quotes, record, expected):
    ws = await snapshot_of(host(quotes, {1: record}))
    body = ws.messages()[3]["data"]
    assert list(body) == ["1"]
    row = body["1"]
    assert list(row) == [
        "conId",
        "symbol",
        "dailyPnL",
        "unrealizedPnL",
        "realizedPnL",
        "position",
        "marketValue",
        "dollarValue",
        "delta",
        "gamma",
        "theta",
        "vega",
    ]
    assert row["conId"] == 1 and {k: row[k] for k in expected} == expected
    assert all(isinstance(row[k], float) for k in list(row)[2:])


@pytest.mark.parametrize(
    ("figure", "sent"),
    [
        (sys.float_info.max, 0.0),
        (math.inf, 0.0),
        (-math.inf, 0.0),
        (1e300, 1e300),
        (5, 5.0),
        (math.nan, None),
    ],
)
async def test_pnl_figures_are_cleaned(figure, sent):
    ws = await snapshot_of(host([], {1: pnl(1, 1.0, daily=figure, realized=figure)}))
    row = ws.messages()[3]["data"]["1"]
    assert row["dailyPnL"] == sent and row["realizedPnL"] == sent


async def test_non_finite_values_go_out_as_null():
    # NaN Greeks count as present: their totals are NaN, which no browser parses bare.
    state = host(
        [quote(1, "OPT", "100", greeks=greeks(math.nan, undPrice=math.nan))],
        {1: pnl(1, 5.0)},
        account={"Cushion": math.inf, "note": "NaN Infinity -Infinity"},
    )
    ws = await snapshot_of(state)
    for text in ws.texts:
        assert "NaN," not in text and "Infinity}" not in text
    account, _, _, positions = ws.messages()
    assert account["data"] == {"Cushion": None, "note": "NaN Infinity -Infinity"}
    row = positions["data"]["1"]
    assert row["delta"] is None and row["dollarValue"] is None and row["gamma"] == 0.0


@pytest.mark.parametrize(
    ("state", "sent_before", "error"),
    [
        (host(positions={1: pnl(1, 1.0, daily="1.0")}), 3, TypeError),
        (host(positions={1: pnl("x", 1.0)}), 3, ValueError),
        (Obj(**{**host().__dict__, "quoteState": None}), 1, AttributeError),
        (Obj(**{**host().__dict__, "pnlSingle": None}), 3, AttributeError),
        (host(account={(1, 2): 3}), 0, TypeError),
    ],
)
async def test_failures_stop_the_snapshot(state, sent_before, error):
    ws = Socket()
    with pytest.raises(error):
        await DataStreamer(Untouchable()).send_snapshot(ws, state)
    assert len(ws.texts) == sent_before


async def test_failed_send_stops_the_snapshot():
    ws = Socket(fail_at=0)
    with pytest.raises(ConnectionError):
        await DataStreamer(Untouchable()).send_snapshot(ws=ws, zimo=host())
    assert ws.texts == []


async def test_quote_entries_that_fail_are_left_out_silently(logs):
    bad_symbol = quote(2, "STK", symbol=None)
    no_ticker = Obj(to_dict=lambda: {})
    ws = await snapshot_of(host([no_ticker, bad_symbol], {2: pnl(1, 3.0)}))
    assert ws.messages()[3]["data"]["2"]["symbol"] == "2" and list(logs) == []
