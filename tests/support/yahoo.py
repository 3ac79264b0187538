"""`yahoo`: a local stand-in for Yahoo Finance, reached as the commands reach the real one.

yfinance (over curl_cffi) talks HTTPS to *.yahoo.com. The stand-in is an HTTPS-intercepting proxy
on 127.0.0.1: it answers CONNECT, then speaks TLS (ALPN http/1.1) with a certificate for
yahoo.com, *.yahoo.com, *.finance.yahoo.com and *.media.yahoo.com issued by a throwaway test CA.
Importing this module (the root conftest loads it first) writes a CA bundle holding the machine's
CAs and the test CA and points SSL_CERT_FILE, CURL_CA_BUNDLE and REQUESTS_CA_BUNDLE at it, so it
is trusted by yfinance's session and by every subprocess; yfinance's caches go to a temporary
directory. One proxy serves the whole test session.

The `yahoo` fixture clears every registered answer and yfinance's response cache, sets
HTTPS_PROXY to the proxy (the commands hand it to `yfinance.config.network.proxy`) and yields the
fake. Answers are registered per symbol or per path:

- `yahoo.summary(symbol, assetProfile={...}, recommendationTrend={...}, ...)`: quoteSummary
  modules (`/v10/finance/quoteSummary/<SYM>` answers the requested modules it holds; a symbol
  without modules is answered 404 "Quote not found").
- `yahoo.quote(symbol, **fields)`: the `/v7/finance/quote` record (default: no result).
- `yahoo.timeseries(symbol, {"annualTotalRevenue": {"2024-09-30": 391e9, ...}, ...})`: the
  fundamentals-timeseries series (statements and valuation measures); only requested types answer.
- `yahoo.chart(symbol, bars=[("2024-01-02", open, high, low, close, volume), ...],
  dividends={"2024-02-09": 0.24}, splits={"2020-08-31": (4, 1)}, timezone="America/New_York")`:
  `/v8/finance/chart/<SYM>` (the time-zone look-up and the price history with its events, each
  on a day that has a bar). As the live service, it answers the period asked for: `period1` to
  `period2`, or a `range` counted back from the last bar held.
- `yahoo.earnings_page(symbol, [("October 31, 2024 at 4 PM EDT", estimate, reported, surprise), ...])`:
  the earnings-calendar page (`finance.yahoo.com/calendar/earnings?symbol=`); None prints "-".
- `yahoo.earnings_calendar({"ticker": "AAPL", "startdatetime": "2026-07-01T20:00:00.000Z", ...}, ...)`:
  events of the market-wide calendar (`/v1/finance/visualization`, POST), answered by the
  request's query (its date bounds and other conditions), sort, size and offset, in the
  columns it asks for.
- `yahoo.route(path, answer, method="GET", host=None)`: any other path (news, visualization, ...).
  An answer is a dict or list (sent as JSON), a str (HTML), bytes, an `(status, body)` pair, or a
  callable taking the `Request` and returning one of those. A route wins over the built-ins.
- `yahoo.requests`: every `Request(method, host, path, query, body, headers)` seen, in order;
  `yahoo.paths()` lists their paths. Anything unknown is answered 404 with Yahoo's error shape.

Run `python tests/support/yahoo.py` for a stand-in with a sample AAPL (info, statements,
recommendations, estimates, ownership, actions, earnings dates) to use from `scripts/terminal`:
it prints the environment to export and serves until interrupted.
"""

from __future__ import annotations

import atexit
import datetime as _dt
import html
import json
import os
import shutil
import socketserver
import ssl
import tempfile
import threading
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler
from urllib.parse import parse_qsl, urlsplit

import pytest
import trustme

NAMES = ("yahoo.com", "*.yahoo.com", "*.finance.yahoo.com", "*.media.yahoo.com")
CRUMB = "Fake.Crumb.1"
_SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"


def _trust_test_ca() -> tuple[trustme.CA, str]:
    """The test CA, and a bundle trusting it beside the machine's CAs, set before yfinance is used."""
    ca = trustme.CA()
    folder = tempfile.mkdtemp(prefix="fake-yahoo-")
    atexit.register(shutil.rmtree, folder, True)
    bundle = os.path.join(folder, "ca-bundle.pem")
    system = os.environ.get("SSL_CERT_FILE") or _SYSTEM_BUNDLE
    with open(bundle, "wb") as out:
        if os.path.exists(system):
            with open(system, "rb") as src:
                out.write(src.read().rstrip(b"\n") + b"\n")
        out.write(ca.cert_pem.bytes())
    for name in ("SSL_CERT_FILE", "CURL_CA_BUNDLE", "REQUESTS_CA_BUNDLE"):
        os.environ[name] = bundle
    cache = os.path.join(folder, "yfinance-cache")
    os.makedirs(cache)
    import yfinance

    yfinance.set_tz_cache_location(cache)
    return ca, bundle


CA, BUNDLE = _trust_test_ca()


@dataclass
class Request:
    method: str
    host: str
    path: str
    query: dict
    body: bytes = b""
    headers: dict = field(default_factory=dict)

    def json(self):
        return json.loads(self.body or b"null")


def _epoch(day: str, hour: int = 0) -> int:
    return int(_dt.datetime.fromisoformat(day).replace(hour=hour, tzinfo=_dt.UTC).timestamp())


# Days each `range` of the chart request reaches back from the last bar held ("ytd" and "max"
# are worked out apart). The stand-in counts from its last bar rather than from today, so that
# fixed test data answers the same on any day.
_RANGE_DAYS = {"1d": 1, "5d": 7, "1mo": 31, "3mo": 92, "6mo": 183, "1y": 366, "2y": 731}
_RANGE_DAYS |= {"5y": 1827, "10y": 3653}


def _in_period(bars: list, query: dict) -> list:
    """The bars of the period a chart request asks for: `period1`/`period2` (epoch seconds, what
    yfinance sends for "max" and for dates) or `range` (5y, 3mo, ...), as the live service cuts
    them; an event outside the period is left out with its bar."""
    if not bars:
        return bars
    if "period1" in query:
        first = int(float(query["period1"]))
        last = int(float(query.get("period2") or 2**62))
        return [b for b in bars if first <= _epoch(b[0], 14) <= last]
    span = query.get("range", "max")
    newest = _dt.date.fromisoformat(bars[-1][0])
    if span == "ytd":
        start = newest.replace(month=1, day=1)
    elif span in _RANGE_DAYS:
        start = newest - _dt.timedelta(days=_RANGE_DAYS[span])
    else:
        return bars
    return [b for b in bars if _dt.date.fromisoformat(b[0]) > start]


class FakeYahoo:
    def __init__(self):
        self.requests: list[Request] = []
        self.reset()
        leaf = CA.issue_cert(*NAMES)
        self.context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        leaf.configure_cert(self.context)
        self.context.set_alpn_protocols(["http/1.1"])
        self.server = _ProxyServer(("127.0.0.1", 0), _handler_for(self))
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(
            target=self.server.serve_forever, daemon=True, name="fake-yahoo"
        )
        self.thread.start()

    # ----- registration -------------------------------------------------------------------------

    def reset(self):
        self.requests.clear()
        self.routes: dict = {}
        self.summaries: dict = {}
        self.quotes: dict = {}
        self.series: dict = {}
        self.charts: dict = {}
        self.earnings: dict = {}
        self.calendar_events: list = []

    def route(self, path: str, answer, method: str = "GET", host: str | None = None):
        self.routes[(method, host, path)] = answer

    def summary(self, symbol: str, **modules):
        self.summaries.setdefault(symbol, {}).update(modules)

    def quote(self, symbol: str, **fields):
        self.quotes.setdefault(symbol, {"symbol": symbol}).update(fields)

    def timeseries(self, symbol: str, series: dict):
        self.series.setdefault(symbol, {}).update(series)

    def chart(self, symbol: str, bars=(), dividends=None, splits=None, timezone="America/New_York"):
        self.charts[symbol] = {
            "bars": list(bars),
            "dividends": dict(dividends or {}),
            "splits": dict(splits or {}),
            "timezone": timezone,
        }

    def earnings_page(self, symbol: str, rows):
        self.earnings[symbol] = list(rows)

    def earnings_calendar(self, *events: dict):
        self.calendar_events.extend(
            {"region": "us", "eventtype": "ERA", **event} for event in events
        )

    def paths(self) -> list[str]:
        return [r.path for r in self.requests]

    # ----- answers ------------------------------------------------------------------------------

    def answer(self, request: Request):
        for key in (
            (request.method, request.host, request.path),
            (request.method, None, request.path),
        ):
            if key in self.routes:
                found = self.routes[key]
                return found(request) if callable(found) else found
        path = request.path
        if request.host == "fc.yahoo.com":
            return "<html>fc</html>"
        if path == "/v1/test/getcrumb":
            return (200, CRUMB.encode())
        if path.startswith("/v10/finance/quoteSummary/"):
            return self._summary(path.rsplit("/", 1)[1], request.query.get("modules", ""))
        if path == "/v7/finance/quote":
            symbols = request.query.get("symbols", "").split(",")
            found = [self.quotes[s] for s in symbols if s in self.quotes]
            return {"quoteResponse": {"result": found, "error": None}}
        if path.startswith("/ws/fundamentals-timeseries/v1/finance/timeseries/"):
            return self._timeseries(path.rsplit("/", 1)[1], request.query.get("type", ""))
        if path.startswith("/v8/finance/chart/"):
            return self._chart(path.rsplit("/", 1)[1], request.query)
        if path == "/v1/finance/visualization" and request.method == "POST":
            return _visualization(self.calendar_events, request.json())
        if request.host == "finance.yahoo.com" and path == "/calendar/earnings":
            return self._earnings_page(request.query.get("symbol", ""))
        return _not_found(f"No answer for {request.method} {path}")

    def _summary(self, symbol: str, modules: str):
        held = self.summaries.get(symbol)
        if not held:
            return _not_found(f"Quote not found for symbol: {symbol}", "quoteSummary")
        result = {m: held[m] for m in modules.split(",") if m in held}
        return {"quoteSummary": {"result": [result], "error": None}}

    def _timeseries(self, symbol: str, types: str):
        held = self.series.get(symbol, {})
        result = []
        for name in types.split(","):
            if name not in held:
                continue
            points = sorted(held[name].items())
            result.append(
                {
                    "meta": {"symbol": [symbol], "type": [name]},
                    "timestamp": [_epoch(day) for day, _ in points],
                    name: [
                        {
                            "asOfDate": day,
                            "periodType": "12M",
                            "currencyCode": "USD",
                            "reportedValue": {"raw": value, "fmt": str(value)},
                        }
                        for day, value in points
                    ],
                }
            )
        if not result:
            result = [{"meta": {"symbol": [symbol], "type": []}}]
        return {"timeseries": {"result": result, "error": None}}

    def _chart(self, symbol: str, query: dict):
        held = self.charts.get(symbol)
        if held is None:
            return _not_found("No data found, symbol may be delisted", "chart")
        every = [_epoch(b[0], 14) for b in held["bars"]]
        bars = _in_period(held["bars"], query)
        stamps = [_epoch(b[0], 14) for b in bars]
        meta = {
            "currency": "USD",
            "symbol": symbol,
            "exchangeName": "NMS",
            "fullExchangeName": "NasdaqGS",
            "instrumentType": "EQUITY",
            "firstTradeDate": every[0] if every else 345479400,
            "regularMarketTime": every[-1] if every else 1735851600,
            "hasPrePostMarketData": True,
            "gmtoffset": -18000,
            "timezone": "EST",
            "exchangeTimezoneName": held["timezone"],
            "regularMarketPrice": held["bars"][-1][4] if held["bars"] else 100.0,
            "priceHint": 2,
            "dataGranularity": query.get("interval", "1d"),
            "range": query.get("range", ""),
            "validRanges": ["1d", "5d", "1mo", "3mo", "6mo", "1y", "2y", "5y", "10y", "ytd", "max"],
        }
        result = {"meta": meta}
        if query.get("range") != "1d" or bars:
            result["timestamp"] = stamps
            quote = {
                k: [b[i] for b in bars]
                for i, k in enumerate(("open", "high", "low", "close", "volume"), 1)
            }
            result["indicators"] = {
                "quote": [quote],
                "adjclose": [{"adjclose": [b[4] for b in bars]}],
            }
            # As the service does, only the events of the period asked for.
            days = {b[0] for b in bars}
            dividends = {d: a for d, a in held["dividends"].items() if d in days}
            splits = {d: ratio for d, ratio in held["splits"].items() if d in days}
            events = {}
            if dividends:
                events["dividends"] = {
                    str(_epoch(d, 14)): {"amount": a, "date": _epoch(d, 14)}
                    for d, a in dividends.items()
                }
            if splits:
                events["splits"] = {
                    str(_epoch(d, 14)): {
                        "date": _epoch(d, 14),
                        "numerator": n,
                        "denominator": m,
                        "splitRatio": f"{n}:{m}",
                    }
                    for d, (n, m) in splits.items()
                }
            if events:
                result["events"] = events
        return {"chart": {"result": [result], "error": None}}

    def _earnings_page(self, symbol: str) -> str:
        def cell(value):
            return "-" if value is None else html.escape(str(value))

        rows = "".join(
            f"<tr><td>{html.escape(symbol)}</td><td>Company</td><td>{cell(when)}</td><td>{cell(est)}</td>"
            f"<td>{cell(rep)}</td><td>{cell(sur)}</td></tr>"
            for when, est, rep, sur in self.earnings.get(symbol, [])
        )
        if not rows:
            return "<html><body><p>No results</p></body></html>"
        return (
            "<html><body><table><thead><tr><th>Symbol</th><th>Company</th><th>Earnings Date</th>"
            "<th>EPS Estimate</th><th>Reported EPS</th><th>Surprise (%)</th></tr></thead>"
            f"<tbody>{rows}</tbody></table></body></html>"
        )

    def close(self):
        self.server.shutdown()
        self.server.server_close()


# The calendar service's columns: field -> (label, type), as its answers name them.
CALENDAR_COLUMNS = {
    "ticker": ("Symbol", "STRING"),
    "companyshortname": ("Company Name", "STRING"),
    "intradaymarketcap": ("Market Cap (Intraday)", "NUMBER"),
    "eventname": ("Event Name", "STRING"),
    "startdatetime": ("Event Start Date", "DATETIME"),
    "startdatetimetype": ("Event Start Date", "STRING"),
    "epsestimate": ("EPS Estimate", "NUMBER"),
    "epsactual": ("Reported EPS", "NUMBER"),
    "epssurprisepct": ("Surprise (%)", "NUMBER"),
}


def _holds(event: dict, query: dict) -> bool:
    """Whether an event meets a calendar query ({"operator", "operands"}, nested). A date operand
    (YYYY-MM-DD) bounds a date-time field by its day."""
    operator, operands = query["operator"].lower(), query["operands"]
    if operator in ("and", "or"):
        found = (_holds(event, q) for q in operands)
        return all(found) if operator == "and" else any(found)
    field, *values = operands
    value = event.get(field)
    if value is None:
        return False
    if isinstance(values[0], str) and len(values[0]) == 10 and isinstance(value, str):
        value = value[:10]
    compare = {
        "eq": lambda v, w: v == w,
        "gte": lambda v, w: v >= w,
        "lte": lambda v, w: v <= w,
        "gt": lambda v, w: v > w,
        "lt": lambda v, w: v < w,
    }[operator]
    return compare(value, values[0])


def _visualization(events: list[dict], body: dict):
    found = [e for e in events if _holds(e, body["query"])]
    field = body.get("sortField")
    found.sort(
        key=lambda e: (e.get(field) is None, e.get(field)), reverse=body.get("sortType") == "DESC"
    )
    offset = int(body.get("offset", 0))
    found = found[offset : offset + int(body.get("size", 100))]
    fields = body["includeFields"]
    columns = [
        {"id": f, "label": CALENDAR_COLUMNS[f][0], "type": CALENDAR_COLUMNS[f][1]} for f in fields
    ]
    rows = [[e.get(f) for f in fields] for e in found]
    document = {"entityIdType": body["entityIdType"], "columns": columns, "rows": rows}
    return {"finance": {"result": [{"documents": [document]}], "error": None}}


def _not_found(text: str, kind: str = "finance"):
    return (404, {kind: {"result": None, "error": {"code": "Not Found", "description": text}}})


class _ProxyServer(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True


def _handler_for(fake: FakeYahoo):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        tunnel_host = ""

        def do_CONNECT(self):
            self.tunnel_host = self.path.rsplit(":", 1)[0]
            self.send_response(200, "Connection established")
            self.end_headers()
            tls = fake.context.wrap_socket(self.connection, server_side=True)
            self.connection = tls
            self.rfile = tls.makefile("rb")
            self.wfile = socketserver._SocketWriter(tls)

        def _serve(self):
            parts = urlsplit(self.path)
            host = (
                parts.hostname or self.tunnel_host or (self.headers.get("Host") or "").split(":")[0]
            )
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else b""
            if not self.tunnel_host and host in ("127.0.0.1", "localhost") and parts.port:
                self._forward(parts, body)  # another local stand-in, reached through the proxy
                return
            request = Request(
                self.command,
                host,
                parts.path or "/",
                dict(parse_qsl(parts.query)),
                body,
                dict(self.headers),
            )
            fake.requests.append(request)
            try:
                answer = fake.answer(request)
            except Exception as exc:  # a broken test answer shows as a server error, not a hang
                answer = (500, {"error": repr(exc)})
            status, payload = answer if isinstance(answer, tuple) else (200, answer)
            kind = "application/json"
            if isinstance(payload, str):
                payload, kind = payload.encode(), "text/html; charset=utf-8"
            elif not isinstance(payload, bytes):
                payload = json.dumps(payload).encode()
            self.send_response(status)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(payload)))
            if host == "fc.yahoo.com":
                self.send_header(
                    "Set-Cookie",
                    "A3=fake-cookie; Expires=Fri, 01 Jan 2100 00:00:00 GMT; "
                    "Path=/; Domain=.yahoo.com; Secure; HttpOnly",
                )
            self.end_headers()
            self.wfile.write(payload)

        def _forward(self, parts, body: bytes):
            """Passes a plain-HTTP request for another stand-in on this machine on, as a forward
            proxy does: a client that sends everything through HTTPS_PROXY reaches it too."""
            import http.client

            upstream = http.client.HTTPConnection(parts.hostname, parts.port, timeout=30)
            target = parts.path + (f"?{parts.query}" if parts.query else "")
            headers = {
                k: v
                for k, v in self.headers.items()
                if k.lower() not in ("proxy-connection", "connection")
            }
            upstream.request(self.command, target, body=body or None, headers=headers)
            reply = upstream.getresponse()
            payload = reply.read()
            upstream.close()
            self.send_response(reply.status)
            for name, value in reply.getheaders():
                if name.lower() not in ("transfer-encoding", "connection", "content-length"):
                    self.send_header(name, value)
            self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            self.wfile.write(payload)

        do_GET = do_POST = _serve

        def log_message(self, *args):
            pass

    return Handler


_FAKE: FakeYahoo | None = None
_FAKE_LOCK = threading.Lock()


def fake_yahoo() -> FakeYahoo:
    """The session's stand-in, started on first use."""
    global _FAKE
    with _FAKE_LOCK:
        if _FAKE is None:
            _FAKE = FakeYahoo()
            atexit.register(_FAKE.close)
        return _FAKE


def clear_yfinance_caches():
    """Forget responses yfinance keeps for the process, so each test sees its own answers."""
    from yfinance.data import YfData

    YfData.cache_get.cache_clear()


@pytest.fixture
def yahoo(monkeypatch):
    import yfinance

    fake = fake_yahoo()
    fake.reset()
    clear_yfinance_caches()
    monkeypatch.setenv("HTTPS_PROXY", fake.url)
    # The library's proxy is the process's: what an earlier test's fetch set is not this one's.
    monkeypatch.setitem(yfinance.config.network.data, "proxy", None)
    yield fake
    fake.reset()
    clear_yfinance_caches()


def raw(values: dict) -> dict:
    """Numbers as quoteSummary's trend modules give them: {"raw": value, "fmt": text}."""
    return {k: {"raw": v, "fmt": str(v)} for k, v in values.items()}


def sample(fake: FakeYahoo, symbol: str = "AAPL"):
    """A small, plausible company for trying commands by hand."""
    fake.summary(
        symbol,
        assetProfile={
            "sector": "Technology",
            "industry": "Consumer Electronics",
            "country": "United States",
        },
        quoteType={
            "symbol": symbol,
            "quoteType": "EQUITY",
            "longName": "Apple Inc.",
            "shortName": "Apple",
        },
        financialData={
            "currentPrice": 230.1,
            "targetMeanPrice": 245.5,
            "targetHighPrice": 300.0,
            "targetLowPrice": 180.0,
            "targetMedianPrice": 250.0,
            "numberOfAnalystOpinions": 40,
            "recommendationKey": "buy",
        },
        defaultKeyStatistics={"forwardPE": 28.4, "trailingEps": 6.08, "beta": 1.24},
        summaryDetail={"trailingPE": 37.8, "marketCap": 3.5e12, "dividendYield": 0.44},
        recommendationTrend={
            "trend": [
                {"period": "0m", "strongBuy": 12, "buy": 20, "hold": 8, "sell": 1, "strongSell": 0},
                {
                    "period": "-1m",
                    "strongBuy": 11,
                    "buy": 20,
                    "hold": 9,
                    "sell": 1,
                    "strongSell": 0,
                },
                {
                    "period": "-2m",
                    "strongBuy": 10,
                    "buy": 19,
                    "hold": 10,
                    "sell": 2,
                    "strongSell": 0,
                },
                {
                    "period": "-3m",
                    "strongBuy": 9,
                    "buy": 18,
                    "hold": 11,
                    "sell": 2,
                    "strongSell": 1,
                },
            ]
        },
        earningsTrend={
            "trend": [
                {
                    "period": "0q",
                    "endDate": "2024-12-31",
                    "growth": {"raw": 0.1},
                    "earningsEstimate": raw(
                        {
                            "avg": 2.35,
                            "low": 2.2,
                            "high": 2.5,
                            "yearAgoEps": 2.18,
                            "numberOfAnalysts": 30,
                            "growth": 0.08,
                        }
                    ),
                    "revenueEstimate": raw(
                        {
                            "avg": 124e9,
                            "low": 120e9,
                            "high": 128e9,
                            "numberOfAnalysts": 28,
                            "yearAgoRevenue": 119e9,
                            "growth": 0.04,
                        }
                    ),
                    "epsTrend": raw(
                        {
                            "current": 2.35,
                            "7daysAgo": 2.34,
                            "30daysAgo": 2.30,
                            "60daysAgo": 2.28,
                            "90daysAgo": 2.25,
                        }
                    ),
                    "epsRevisions": raw(
                        {
                            "upLast7days": 2,
                            "upLast30days": 5,
                            "downLast7Days": 0,
                            "downLast30days": 1,
                        }
                    ),
                },
                {
                    "period": "0y",
                    "endDate": "2025-09-30",
                    "growth": {"raw": 0.09},
                    "earningsEstimate": raw(
                        {
                            "avg": 7.35,
                            "low": 7.0,
                            "high": 7.7,
                            "yearAgoEps": 6.08,
                            "numberOfAnalysts": 38,
                            "growth": 0.2,
                        }
                    ),
                    "revenueEstimate": raw(
                        {
                            "avg": 410e9,
                            "low": 400e9,
                            "high": 420e9,
                            "numberOfAnalysts": 36,
                            "yearAgoRevenue": 391e9,
                            "growth": 0.05,
                        }
                    ),
                    "epsTrend": raw(
                        {
                            "current": 7.35,
                            "7daysAgo": 7.34,
                            "30daysAgo": 7.3,
                            "60daysAgo": 7.2,
                            "90daysAgo": 7.1,
                        }
                    ),
                    "epsRevisions": raw(
                        {
                            "upLast7days": 3,
                            "upLast30days": 9,
                            "downLast7Days": 0,
                            "downLast30days": 2,
                        }
                    ),
                },
            ]
        },
        majorHoldersBreakdown={
            "insidersPercentHeld": 0.027,
            "institutionsPercentHeld": 0.62,
            "institutionsFloatPercentHeld": 0.63,
            "institutionsCount": 6000,
        },
    )
    fake.quote(symbol, longName="Apple Inc.", regularMarketPrice=230.1, currency="USD")
    fake.timeseries(
        symbol,
        {
            "annualTotalRevenue": {"2023-09-30": 383285000000.0, "2024-09-30": 391035000000.0},
            "annualNetIncome": {"2023-09-30": 96995000000.0, "2024-09-30": 93736000000.0},
            "annualTotalAssets": {"2023-09-30": 352583000000.0, "2024-09-30": 364980000000.0},
            "annualFreeCashFlow": {"2023-09-30": 99584000000.0, "2024-09-30": 108807000000.0},
            "trailingMarketCap": {"2024-12-31": 3.5e12},
            "trailingPeRatio": {"2024-12-31": 37.8},
            "quarterlyMarketCap": {"2024-09-30": 3.4e12, "2024-06-30": 3.2e12},
            "quarterlyPeRatio": {"2024-09-30": 37.1, "2024-06-30": 33.0},
        },
    )
    fake.chart(
        symbol,
        bars=[
            ("2020-08-31", 127.6, 131.0, 126.0, 129.0, 2.2e8),
            ("2024-02-08", 189.0, 190.0, 188.0, 188.3, 4.0e7),
            ("2024-02-09", 188.6, 189.9, 188.0, 188.9, 4.5e7),
        ],
        dividends={"2024-02-09": 0.24},
        splits={"2020-08-31": (4, 1)},
    )
    fake.earnings_page(
        symbol,
        [
            ("January 30, 2025 at 4 PM EST", 2.35, None, None),
            ("October 31, 2024 at 4 PM EDT", 1.6, 1.64, 2.5),
            ("August 1, 2024 at 4 PM EDT", 1.35, 1.4, 3.7),
        ],
    )


def serve_by_hand(fill) -> None:
    """Serves a stand-in filled by `fill(fake)` until interrupted, printing the environment that
    points `scripts/terminal` at it."""
    import time

    stand_in = fake_yahoo()
    fill(stand_in)
    print(f"export HTTPS_PROXY={stand_in.url}")
    for variable in ("SSL_CERT_FILE", "CURL_CA_BUNDLE", "REQUESTS_CA_BUNDLE"):
        print(f"export {variable}={BUNDLE}")
    print("# serving; interrupt to stop", flush=True)
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    serve_by_hand(sample)
