"""The product library's and the command kit's helpers: one definition each, with the rule each
caller states."""

import asyncio
import decimal
import inspect
import math
import random
import socket
import sys
import threading
import time
from types import SimpleNamespace

import pytest
from ib_async import Future, FuturesOption, Option, Stock, Ticker

import _vkcmd_support_test as support
import velkor.helpers
from support import bounds


@pytest.mark.parametrize(
    "value, as_double, to_double",
    [
        (1.5, 1.5, 1.5),
        (2, 2.0, 2.0),
        (True, 1.0, 1.0),
        (decimal.Decimal("0.1"), 0.1, 0.1),
        ("1.5", TypeError, 1.5),
        (" 1e3 ", TypeError, 1000.0),
        ("nope", TypeError, ValueError),
        (None, TypeError, TypeError),
        (10**400, OverflowError, OverflowError),
    ],
)
def test_number_conversions(value, as_double, to_double):
    """as_double takes numbers only (a record's float field); to_double is float()."""
    for convert, expected in ((support.as_double, as_double), (support.to_double, to_double)):
        if isinstance(expected, type):
            with pytest.raises(expected):
                convert(value)
        else:
            assert convert(value) == expected


@pytest.mark.parametrize(
    "value, expected",
    [(None, math.nan), ("2.5", 2.5), (3, 3.0), (math.inf, math.inf)],
)
def test_float_or_nan_reads_none_as_not_arrived(value, expected):
    result = support.float_or_nan(value)
    assert result == expected or (math.isnan(expected) and math.isnan(result))
    with pytest.raises(ValueError):
        support.float_or_nan("n/a")


@pytest.mark.parametrize(
    "value, expected",
    [
        ("4.25", 4.25),
        ("", None),
        ("x", None),
        (None, None),
        (10**400, None),
        (object(), None),
        (7, 7.0),
    ],
)
def test_try_double_answers_nothing_where_float_refuses(value, expected):
    assert support.try_double(value) == expected


def test_try_double_passes_other_failures_on():
    class Broken:
        def __float__(self):
            raise KeyError("inside")

    with pytest.raises(KeyError):
        support.try_double(Broken())


@pytest.mark.parametrize(
    "text, expected",
    [
        (b"", False),
        (b"0", True),
        (b"20260106", True),
        (b"2026-01", False),
        (b" 1", False),
        (b"+1", False),
        ("١٢".encode(), False),
    ],
)
def test_all_digits_needs_one_ascii_digit_or_more(text, expected):
    assert support.all_digits(text) is expected


def test_round_half_even_answers_as_the_interpreters_round():
    # Ties on the exact binary value (0.125, 2.675 lies below its half), negatives to -0.0,
    # the extremes, non-finite values, then a spread of ordinary figures.
    edges = [0.125, 0.375, 2.675, 1.0005, -0.00001, -0.5, 5e-324, 1.7976931348623157e308, 1e22, 0.0]
    rng = random.Random(7)
    spread = [rng.uniform(-1e4, 1e4) for _ in range(3000)] + [
        rng.lognormvariate(0, 8) for _ in range(3000)
    ]
    for x in edges + spread:
        for places in (0, 1, 2, 4, 8, 17):
            got, want = support.round_half_even(x, places), round(x, places)
            assert got == want and math.copysign(1, got) == math.copysign(1, want), (x, places)
    assert math.isnan(support.round_half_even(math.nan, 4))
    assert support.round_half_even(-math.inf, 2) == -math.inf


@pytest.mark.parametrize(
    "text, commas, expected",
    [
        (b"10", False, 10.0),
        (b"-100.0", False, -100.0),
        (b"+2.5", False, 2.5),
        (b".5", False, 0.5),
        (b"10_000", False, 10000.0),
        (b"1_000_000.25", False, 1000000.25),
        (b"10,000", True, 10000.0),
        (b"-1,234,567.5", True, -1234567.5),
        (b"10,000", False, None),  # commas only where the form allows them
        (b"1,5", True, None),  # a decimal comma is no thousands group
        (b"236,2", True, None),
        (b"1,,0", True, None),
        (b"1,0000", True, None),
        (b",100", True, None),
        (b"1_0000", False, None),
        (b"1_00", False, None),
        (b"1,000_000", True, None),  # one kind of grouping per number
        (b"1.000_5", False, None),
        (b"1.2.3", False, None),
        (b"1e3", False, None),
        (b"inf", False, None),
        (b"nan", False, None),
        (b" 1", False, None),
        (b"", False, None),
        (b"-", False, None),
        (b".", False, None),
        (b"9" * 400, False, None),  # beyond a double
    ],
)
def test_parse_decimal_reads_what_a_trader_types_and_nothing_else(text, commas, expected):
    assert support.parse_decimal(text, commas) == expected


@pytest.mark.parametrize(
    "text, expected",
    [
        (b"0", 0),
        (b"-2", -2),
        (b"10_000", 10000),
        (b"1.5", None),
        (b"two", None),
        (b"99999999999999999999", None),  # beyond a long: refused, never cut
        (b"-9223372036854775808", -(2**63)),
    ],
)
def test_parse_whole(text, expected):
    assert support.parse_whole(text) == expected


@pytest.mark.parametrize(
    "text, expected",
    [
        (b"2.5e1", 25.0),
        (b"+1E-3", 0.001),
        (b"5.e1", 50.0),
        (b"-.5e+1", -5.0),
        (b"1e", None),
        (b"e3", None),
        (b"1e+", None),
        (b"1e999", None),  # beyond a double
        (b"1_000", None),  # a width groups no thousands
        (b"1_000e1", None),
    ],
)
def test_a_form_with_an_exponent_and_no_grouping(text, expected):
    assert support.parse_decimal(text, grouped=False, exponent=True) == expected


@pytest.mark.parametrize(
    "text, expected",
    [
        (b"0590", 590),
        (b"26", 26),
        (b"", None),
        (b"+1", None),
        (b"1 ", None),
        (b"\xd9\xa3", None),  # another script's digit
        (b"99999999999999999999", None),  # beyond an unsigned long
    ],
)
def test_digits_value_reads_fixed_width_fields(text, expected):
    assert support.digits_value(text) == expected


@pytest.mark.parametrize(
    "value, number, count",
    [
        (2, 2.0, 2),
        (0.25, 0.25, TypeError),  # a count is whole
        ("1.5", 1.5, TypeError),
        (-3, -3.0, 0),  # no count below nothing
        (10**30, 1e30, 2**63 - 1),
        (None, TypeError, TypeError),
        ("many", TypeError, TypeError),
    ],
)
def test_module_settings_are_read_at_use_and_refused_by_name(monkeypatch, value, number, count):
    module = SimpleNamespace(WAIT=value)
    monkeypatch.setitem(sys.modules, "settings_under_test", module)
    for read, expected in ((support.number_setting, number), (support.count_setting, count)):
        if expected is TypeError:
            with pytest.raises(TypeError, match=r"^setting settings_under_test\.WAIT must be "):
                read("WAIT", "settings_under_test")
        else:
            assert read("WAIT", "settings_under_test") == expected
    module.WAIT = 7  # a change holds from the next read
    assert support.count_setting("WAIT", "settings_under_test") == 7


@pytest.mark.parametrize(
    "reader, value, said",
    [("number", "many", "a number, not 'many'"), ("count", 0.25, "an int, not 0.25")],
)
def test_a_refused_module_setting_is_the_core_readers_refusal(monkeypatch, reader, value, said):
    """The same TypeError and text in Python, and in C++ the refusal that a caller answering a
    bad setting apart from other failures (a server's 500) catches by its type."""
    monkeypatch.setitem(sys.modules, "settings_under_test", SimpleNamespace(WAIT=value))
    expected = f"setting settings_under_test.WAIT must be {said}"
    with pytest.raises(TypeError) as raised:
        getattr(support, f"{reader}_setting")("WAIT", "settings_under_test")
    assert (type(raised.value), str(raised.value)) == (TypeError, expected)
    caught = support.caught_setting_refusal(reader, "WAIT", "settings_under_test")
    assert (type(caught), str(caught)) == (TypeError, expected)
    monkeypatch.setitem(sys.modules, "settings_under_test", SimpleNamespace(WAIT=2))
    assert support.caught_setting_refusal(reader, "WAIT", "settings_under_test") is None


def gateway_stand_in():
    from eventkit import Event

    return SimpleNamespace(errorEvent=Event("errorEvent"))


async def test_broker_answer_reads_the_brokers_events(broker):
    from ib_async import LimitOrder, Order, Stock

    (aapl,) = await broker.qualifyContractsAsync(Stock("AAPL", "SMART", "USD"))
    listening = len(broker.errorEvent)
    taken = broker.placeOrder(aapl, LimitOrder("BUY", 1, 1.0))
    assert await support.broker_answer(broker, taken, 5.0) == (True, None)
    off_tick = broker.placeOrder(aapl, LimitOrder("BUY", 1, 1.001))
    text = "The price does not conform to the minimum price variation for this contract."
    assert await support.broker_answer(broker, off_tick, 5.0) == ((110, text), f"error 110: {text}")
    changed = broker.placeOrder(aapl, Order(**{**taken.order.__dict__, "lmtPrice": 1.5}))
    assert await support.broker_answer(broker, changed, 5.0) == (True, None)
    refused = broker.placeOrder(aapl, Order(**{**taken.order.__dict__, "totalQuantity": 0}))
    answer, said = await support.broker_answer(broker, refused, 5.0)
    assert answer[0] == 201 and said.startswith("error 201: Order modify rejected")
    held = broker.placeOrder(aapl, Order(action="HOLD", totalQuantity=1, orderType="MKT"))
    answer, said = await support.broker_answer(broker, held, 5.0)  # inactive without an error
    assert answer[0] is None and said == "Order rejected: needs BUY or SELL and a positive quantity"
    # the listeners are gone once the answer is in
    assert len(broker.errorEvent) == listening and len(taken.statusEvent) == 0


async def test_broker_answer_is_none_when_the_broker_says_nothing_of_note():
    from ib_async import LimitOrder, Trade

    ib = gateway_stand_in()
    trade = Trade(order=LimitOrder("BUY", 1, 1.0, orderId=7))
    waiting = asyncio.ensure_future(support.broker_answer(ib, trade, 0.05))
    await asyncio.sleep(0)
    ib.errorEvent.emit(7, 399, "held until the open", None)  # the order still works
    ib.errorEvent.emit(8, 201, "another order's refusal", None)
    assert await waiting == (None, None)


async def test_broker_answer_takes_an_orders_error_without_a_contract():
    # A gateway's error about an order reaches the client library's event with no contract.
    from ib_async import LimitOrder, Trade

    ib = gateway_stand_in()
    trade = Trade(order=LimitOrder("BUY", 1, 1.0, orderId=7))
    waiting = asyncio.ensure_future(support.broker_answer(ib, trade, 5.0))
    await asyncio.sleep(0)
    ib.errorEvent.emit(7, 201, "Order rejected - reason: margin", None)
    assert await waiting == (
        (201, "Order rejected - reason: margin"),
        "error 201: Order rejected - reason: margin",
    )


@pytest.mark.parametrize(
    "multiplier, when_empty, when_unreadable, expected",
    [
        ("", 1.0, None, 1.0),
        ("", 100.0, None, 100.0),
        (None, 100.0, None, 100.0),
        ("50", 1.0, None, 50.0),
        ("0.1", 100.0, None, 0.1),
        (" 100 ", 1.0, None, 100.0),
        ("abc", 1.0, None, ValueError),
        ("abc", 1.0, 1.0, 1.0),
        ("-5", 1.0, 1.0, 1.0),
        ("0", 1.0, 1.0, 1.0),
        ("inf", 1.0, 1.0, 1.0),
        ("nan", 1.0, 1.0, 1.0),
        ("1000", 1.0, 1.0, 1000.0),
    ],
)
def test_multiplier_rules(multiplier, when_empty, when_unreadable, expected):
    contract = SimpleNamespace(multiplier=multiplier)
    if isinstance(expected, type):
        with pytest.raises(expected):
            support.multiplier_of(contract, when_empty, when_unreadable)
    else:
        assert support.multiplier_of(contract, when_empty, when_unreadable) == expected


@pytest.mark.parametrize(
    "word, options, expected",
    [
        ("", {}, "empty"),
        ("all", {}, None),
        (" P0 ", {}, None),
        ("p8", {}, 8),
        ("P 12", {}, 12),
        ("p", {}, "unread"),
        ("pX", {}, "unread"),
        ("8", {}, "unread"),
        ("8", {"bare_number": True}, 8),
        ("all", {"every": False}, "unread"),
        ("p0", {"every": False}, 0),
        (" p4", {"strip": False}, "unread"),
        ("p 4", {"digits_only": True}, "unread"),
        ("p-2", {"digits_only": True}, -2),
        ("p1_0", {}, "unread"),  # a count is never grouped, nor of another script's digits
        ("p\u0664", {}, "unread"),
        ("p1_0", {"digits_only": True}, "unread"),
    ],
)
def test_parse_periods_rules(word, options, expected):
    assert support.parse_periods(word, "empty", "unread", **options) == expected


def test_text_helpers(monkeypatch):
    assert support.upper("straße spx") == "STRASSE SPX"
    assert support.upper_ascii("spx ä".encode()) == "SPX ä".encode()
    import prettyprinter

    monkeypatch.setattr(prettyprinter, "pformat", lambda value: f"<{value!r}>")
    assert support.pformat([1]) == "<[1]>"


async def test_a_large_layout_is_made_off_the_loop(monkeypatch):
    import threading

    import prettyprinter

    threads = []
    monkeypatch.setattr(
        prettyprinter,
        "pformat",
        lambda value: threads.append(threading.get_ident()) or f"<{value!r}>",
    )
    assert await support.pformat_in_worker({"SPX": [1.0]}) == "<{'SPX': [1.0]}>"
    assert threads and threads[0] != threading.get_ident()


def test_long_work_counts_its_slices():
    # Five 10 ms slices of work: the loop is handed back at the first ask past each, never
    # sooner (however long the machine takes the thread away meanwhile).
    assert support.pace_answers(5, bounds.WAIT) == (5, 0, 0)


async def test_lines_gathered_in_turns_give_the_loop_turns_between_their_steps():
    """Twenty lines of 3 ms steps, all woken at once by one answer they wait for, as the closes
    of an eviction wait for the gateway's list of working orders."""
    turns = 0

    async def ticking():
        nonlocal turns
        while True:
            turns += 1
            await asyncio.sleep(0)

    def busy():  # a step that holds the loop 3 ms
        ends = time.perf_counter() + 0.003
        while time.perf_counter() < ends:
            pass

    async def run(k: int, seen: list, answer: asyncio.Future):
        seen.append(turns)  # the loop's turns so far, as this step runs
        busy()
        await answer
        seen.append(turns)
        busy()
        return k

    ticker = asyncio.ensure_future(ticking())
    seen = {0.01: [], 1.0: []}
    try:
        for turn, steps in seen.items():
            answer = asyncio.get_running_loop().create_future()
            runs = [run(k, steps, answer) for k in range(20)]
            gathering = asyncio.ensure_future(support.gather_in_turns(runs, turn))
            await bounds.within(_until(lambda steps=steps: len(steps) == 20), "the first steps")
            assert runs == []  # taken
            answer.set_result(None)
            assert await bounds.within(gathering, "the lines") == list(range(20))
    finally:
        ticker.cancel()
    # 60 ms of steps before the answer and 60 ms after it: the loop had turns among them in slices
    # of 10 ms, fewer in one of a second
    for phase in (slice(0, 20), slice(20, 40)):
        assert len(set(seen[0.01][phase])) >= 3 > len(set(seen[1.0][phase])), seen


async def _until(condition) -> None:
    while not condition():
        await asyncio.sleep(0)


async def test_lines_gathered_in_turns_end_with_the_gather():
    started, cancelled = [], []

    async def run(k: int):
        started.append(k)
        try:
            await asyncio.sleep(60)
        except asyncio.CancelledError:
            cancelled.append(k)
            raise

    runs = [run(k) for k in range(6)]
    lines = list(runs)
    # a slice of nothing: one step a turn
    gathering = asyncio.ensure_future(support.gather_in_turns(runs, 0.0))
    await bounds.within(_until(lambda: len(started) >= 3), "the first lines")
    gathering.cancel()
    with pytest.raises(asyncio.CancelledError):
        await gathering
    await asyncio.sleep(0)
    # each started line is cancelled; those not started are closed, never awaited
    assert 3 <= len(started) < 6 and sorted(cancelled) == started == list(range(len(started)))
    states = [inspect.getcoroutinestate(c) for c in lines]
    assert states == ["CORO_CLOSED"] * 6


@pytest.mark.parametrize(
    "value, none_allowed, message",
    [
        (None, False, "_parse_periods() argument 'raw' must be str, not NoneType"),
        (4, True, "_parse_periods() argument 'raw' must be str or None, not int"),
        (b"p4", False, "_parse_periods() argument 'raw' must be str, not bytes"),
    ],
)
def test_expect_text_refuses_as_the_interpreter(value, none_allowed, message):
    with pytest.raises(TypeError) as caught:
        support.expect_text(value, none_allowed)
    assert str(caught.value) == message
    support.expect_text("p4", none_allowed)
    support.expect_text(None, True)


def test_helpers_face_calls_the_module_function_of_the_moment(monkeypatch):
    monkeypatch.setattr(velkor.helpers, "lookupKey", lambda contract: f"key:{contract}")
    monkeypatch.setattr(velkor.helpers, "isset", lambda value: value == "yes")
    assert support.lookup_key("SPY") == "key:SPY"
    assert support.isset("yes") is True and support.isset(None) is False


def test_helpers_face_names_a_missing_helper(monkeypatch):
    support.require_helpers()
    monkeypatch.delattr(velkor.helpers, "nameForContract")
    with pytest.raises(ImportError, match="velkor.helpers has no 'nameForContract'"):
        support.require_helpers()


def test_is_cancellation():
    def cancelled():
        raise asyncio.CancelledError

    class Subclass(asyncio.CancelledError):
        pass

    def sub():
        raise Subclass

    def other():
        raise KeyboardInterrupt

    assert support.is_cancellation(cancelled) and support.is_cancellation(sub)
    assert not support.is_cancellation(other)


@pytest.mark.parametrize(
    "contract, fields, expected",
    [
        (Stock("AAPL"), {"openInterest": 5.0, "callOpenInterest": 7.0}, 5.0),
        (Future("ES"), {"openInterest": math.nan}, math.nan),  # not arrived
        (
            Option("SPY", "20260116", 590, "C"),
            {"callOpenInterest": 7.0, "putOpenInterest": 9.0},
            7.0,
        ),
        (
            Option("SPY", "20260116", 590, "P"),
            {"callOpenInterest": 7.0, "putOpenInterest": 9.0},
            9.0,
        ),
        (FuturesOption("ES", "20260116", 5900, "P"), {"putOpenInterest": 3.0}, 3.0),
        (Option("SPY", "20260116", 590, "C"), {"openInterest": 4.0, "callOpenInterest": 7.0}, 4.0),
        (Option("SPY", "20260116", 590, ""), {"callOpenInterest": 7.0}, math.nan),
    ],
)
def test_open_interest_of_an_option_is_its_sides(contract, fields, expected):
    ticker = Ticker(contract=contract)
    for name, value in fields.items():
        setattr(ticker, name, value)
    got = support.open_interest(ticker)
    assert got == expected or (math.isnan(got) and math.isnan(expected))


class Answered(Exception):
    """A failure that carries the service's answer, as curl's and httpx's status errors do."""

    def __init__(self, status, text="refused"):
        super().__init__(text)
        self.response = SimpleNamespace(status_code=status)


def outside_failures():
    import curl_cffi.requests.exceptions as curl
    import httpx
    from yfinance.exceptions import YFRateLimitError

    request = httpx.Request("GET", "https://example.test/x")
    return [
        (
            curl.DNSError(
                "Failed to perform, curl: (6) Could not resolve host: query2.finance.yahoo.com. "
                "See https://curl.se/libcurl/c/libcurl-errors.html first for more details."
            ),
            "unreachable: curl: (6) Could not resolve host: query2.finance.yahoo.com.",
            True,
        ),
        (
            OSError(-2, "Name or service not known"),
            "unreachable: [Errno -2] Name or service not known",
            True,
        ),
        (
            curl.ConnectionError(
                "curl: (7) Could not connect", response=SimpleNamespace(status_code=0)
            ),
            "unreachable: curl: (7) Could not connect",
            True,
        ),
        (TimeoutError(), "unreachable: no answer in time", True),
        (httpx.ConnectTimeout("", request=request), "unreachable: no answer in time", True),
        (Answered(503, "Service\n Unavailable"), "answered HTTP 503: Service Unavailable", True),
        (Answered(429), "answered HTTP 429: refused", True),
        (Answered(404, "Quote not found"), "answered HTTP 404: Quote not found", False),
        (YFRateLimitError(), "refused: Too Many Requests. Rate limited. Try after a while.", True),
        (KeyError("chart"), "failed: 'chart'", False),
    ]


def test_a_failed_request_in_words():
    """An outage is the service's own failure (no answer, or a refusal); a "not found" or an
    answer the command could not use is none. curl's pointer to its manual is left out."""
    for error, words, outage in outside_failures():
        assert support.describe("the service", error) == f"the service {words}", error
        assert support.is_outage(error) is outage, error


def test_unreachable_tries_the_first_hop(monkeypatch):
    with socket.socket() as listening:
        listening.bind(("127.0.0.1", 0))
        listening.listen()
        port = listening.getsockname()[1]
        monkeypatch.delenv("HTTPS_PROXY", raising=False)
        monkeypatch.delenv("https_proxy", raising=False)
        assert support.unreachable(f"https://127.0.0.1:{port}/api", 2.0) is None
        with bounds.refusing_port() as dead:
            refused = support.unreachable(f"https://127.0.0.1:{dead}", 2.0)
        assert isinstance(refused, ConnectionRefusedError)
        # Through the proxy the environment names: the proxy is the first hop.
        monkeypatch.setenv("HTTPS_PROXY", f"http://127.0.0.1:{port}")
        monkeypatch.setenv("NO_PROXY", "localhost")
        assert support.unreachable("https://no-such-host.invalid", 2.0) is None
        monkeypatch.setenv("NO_PROXY", "no-such-host.invalid")
        assert isinstance(support.unreachable("https://no-such-host.invalid", 2.0), OSError)


def test_unreachable_bounds_the_address_look_up(monkeypatch):
    """A resolver that does not answer (no network, a name server out of reach) is waited for
    no longer than the bound: the check says so, and the look-up is left in its own thread."""
    monkeypatch.delenv("HTTPS_PROXY", raising=False)
    monkeypatch.delenv("https_proxy", raising=False)
    released = threading.Event()

    def silent_resolver(host, port, *args):
        released.wait(bounds.WAIT)  # the test ends it; a missing bound fails instead of hanging
        raise socket.gaierror(-3, "Temporary failure in name resolution")

    monkeypatch.setattr(socket, "getaddrinfo", silent_resolver)
    try:
        late = support.unreachable("https://data.example.test/api", 0.05)
    finally:
        released.set()
    assert isinstance(late, TimeoutError) and str(late) == "timed out looking up data.example.test"
    assert (
        support.describe("SEC EDGAR", late)
        == "SEC EDGAR unreachable: timed out looking up data.example.test"
    )


@pytest.mark.parametrize(
    "symbol, valid",
    [
        ("BRK-B", True),
        ("^GSPC", True),
        ("ES=F", True),
        ("v7/finance/quote", False),
        ("A B", False),
        ("ÄÖÜ", False),
        ("", True),
        (None, False),
    ],
)
def test_symbols_that_reach_the_market_data_library(symbol, valid):
    assert support.is_valid_symbol(symbol) is valid


CACHE_RACE = """
import sys, threading, time
import yfinance.cache as caches
import _vkcmd_support_test as support

inside, most, calls = [0], [0], []
lock = threading.Lock()

class Cache:
    def __init__(self, name):
        self.name = name
    def lookup(self, key):
        with lock:
            inside[0] += 1
            most[0] = max(most[0], inside[0])
            calls.append(self.name)
        time.sleep(0.05)
        with lock:
            inside[0] -= 1

for name in ("get_tz_cache", "get_cookie_cache", "get_isin_cache"):
    cache = Cache(name)
    setattr(caches, name, lambda cache=cache: cache)
start = threading.Barrier(8)
def first_use():
    start.wait()
    support.open_library_cache()
threads = [threading.Thread(target=first_use) for _ in range(8)]
for t in threads: t.start()
for t in threads: t.join()
print(most[0], sorted(calls))
"""


def test_the_market_data_librarys_caches_are_opened_once_by_one_thread():
    """yfinance creates its SQLite caches on their first look-up without a lock; two worker
    threads doing it at once can meet "database is locked". A process of its own: the caches
    are opened once per process."""
    done = bounds.run([sys.executable, "-c", CACHE_RACE], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split(None, 1) == [
        "1",
        "['get_cookie_cache', 'get_isin_cache', 'get_tz_cache']\n",
    ]


def test_now_is_the_hosts_clock_in_the_zone_each_reader_asks(monkeypatch):
    import time
    from datetime import datetime

    from whenever import Instant

    # 22:00 on New Year's Eve in New York is 03:00 on New Year's Day in UTC and noon in Tokyo.
    host = SimpleNamespace(now=Instant.from_utc(2027, 1, 1, 3).to_tz("US/Eastern"))
    assert support.now_eastern(host) is host.now
    for zone, local in (("UTC", datetime(2027, 1, 1, 3)), ("Asia/Tokyo", datetime(2027, 1, 1, 12))):
        monkeypatch.setenv("TZ", zone)
        time.tzset()
        assert support.local_now(host) == local
    monkeypatch.undo()
    time.tzset()
    # A host without a clock of its own is on the machine's.
    before = datetime.now()
    assert before <= support.local_now(SimpleNamespace()) <= datetime.now()
    assert support.now_eastern(SimpleNamespace()).tz_id == "US/Eastern"


def test_rows_sort_as_a_frame_sorts_them():
    import pandas as pd

    nan = float("nan")
    rows = [
        {"date": "2026-01-16", "sym": "SPY", "strike": 600.0},
        {"sym": "AAPL"},  # no date, no strike: after every dated row
        {"date": "2026-01-09", "sym": "SPY", "strike": nan},
        {"date": "2026-01-09", "sym": "SPY", "strike": 590},
        {"date": "2026-01-16", "sym": "QQQ", "strike": 600.0},
        {"date": "2026-01-16", "sym": "SPY", "strike": 600.0},  # equal: kept after the first
        {"date": 20260116, "sym": None, "strike": "600"},  # no text, no number
    ]
    keys = [("date", "text"), ("sym", "text"), ("strike", "number")]
    frame = pd.DataFrame(
        [
            {k: (v if isinstance(v, str) or k == "strike" else None) for k, v in r.items()}
            for r in rows
        ]
    )
    frame["strike"] = pd.to_numeric(frame["strike"], errors="coerce")
    expected = list(
        frame.sort_values([k for k, _ in keys], na_position="last", kind="stable").index
    )
    assert support.rows_sorted(rows, keys) == expected == [3, 2, 4, 0, 5, 1, 6]
    assert support.cells_sorted(rows, keys) == expected  # the same rows held natively


def test_grouped_number_texts_are_the_interpreters():
    # Ties on the exact binary value, signs of zero, the extremes, non-finite values, exponent
    # forms, then a spread of ordinary figures.
    edges = [0.125, 0.375, 2.675, 0.005, -0.005, -0.0, 0.0, 999.995, 1234567.891, -1e21, 1e22]
    edges += [0.5, 2.5, -2.5, 0.00005]
    edges += [5e-324, 1.7976931348623157e308, 1e-5, 12345678901.0, math.nan, math.inf, -math.inf]
    rng = random.Random(11)
    spread = [rng.uniform(-1e7, 1e7) for _ in range(3000)] + [
        rng.lognormvariate(0, 12) for _ in range(3000)
    ]
    for x in edges + spread:
        assert support.money_text(x) == format(x, ",.2f"), x
        assert support.quantity_text(x) == format(x, ",.10g"), x
        for places in (0, 4, 6, 17):  # a count, a price to the decimals it carries
            assert support.fixed_text(x, places) == format(x, f",.{places}f"), (x, places)


def test_a_clients_trades_are_found_by_order_and_by_contract_in_its_own_store():
    """The library client's trades by contract are indexed once and followed as its store grows;
    any other change of the store (a trade replaced or removed, the store replaced as a connection
    is made anew) is indexed again whole. By order: the key it keeps them under."""
    from ib_async import IB, Bag, ComboLeg, LimitOrder, Trade

    ib = IB()

    def place(key, contract):
        trade = Trade(contract, LimitOrder("BUY", 1, 1.0, orderId=key[1], clientId=key[0]))
        ib.wrapper.trades[key] = trade
        return trade

    def on(conId):
        return support.contract_trades(ib, conId)

    aapl, msft = Stock("AAPL", conId=1), Stock("MSFT", conId=2)
    spread = Bag(comboLegs=[ComboLeg(conId=1, ratio=1), ComboLeg(conId=2, ratio=1)])
    a1 = place((1, 1), aapl)
    assert on(1) == [a1] and on(2) == [] and on(3) == []
    m2, b3 = place((1, 2), msft), place((2, 3), spread)  # another client's too
    assert on(1) == [a1, b3] and on(2) == [m2, b3]
    moved = Trade(msft, a1.order)
    ib.wrapper.trades[(1, 1)] = moved  # replaced in place: AAPL's gone, MSFT's first
    assert on(1) == [b3] and on(2) == [moved, m2, b3]
    del ib.wrapper.trades[(1, 2)]
    a4 = place((1, 4), aapl)
    assert on(1) == [b3, a4] and on(2) == [moved, b3]
    ib.wrapper.reset()  # a new store
    assert on(1) == on(2) == []
    a5 = place((1, 5), aapl)
    assert on(1) == [a5]
    assert velkor.helpers.tradeOf(ib, 1, 5) is a5 and velkor.helpers.tradeOf(ib, 2, 5) is None
    # a client that keeps its trades otherwise is walked by the caller
    other = SimpleNamespace(trades=lambda: [a5])
    assert support.contract_trades(other, 1) is None
    assert velkor.helpers.tradeOf(other, 1, 5) is a5 and velkor.helpers.tradeOf(other, 1, 4) is None
