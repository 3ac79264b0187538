"""The command support layer's helpers: one definition each, with the rule each caller states."""

import asyncio
import decimal
import math
import random
import socket
import sys
from types import SimpleNamespace

import pytest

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
        ("p1_0", {}, 10),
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


async def test_long_work_counts_its_slices_and_gives_the_loop_a_turn():
    # 50 ms of work is five 10 ms slices at most (fewer when the machine took the thread away).
    assert 1 <= support.pace_slices(0.05) <= 5
    turns = []
    other = asyncio.get_running_loop().call_soon(turns.append, "turn")
    await support.loop_turn()
    assert turns == ["turn"] and other.cancelled() is False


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
