"""`tradier`: a local stand-in for Tradier's option-chain service on 127.0.0.1.

The fixture points VELKOR_TRADIER_URL at it and sets TRADIER_KEY. `tradier.chains[(symbol,
expiration)]` is the JSON answer for that query (a dict, or any JSON value); an unknown query is
answered {"options": null}, as the service answers an expiration it does not list. `tradier.raw`
(bytes) and `tradier.status` replace the next answers; `tradier.requests` records (path, query,
headers) of each request."""

from __future__ import annotations

import json
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qsl, urlsplit

import pytest

TOKEN = "test-token"


def chain(*records: dict, expiration: str = "2026-04-17") -> dict:
    """A chain answer in the service's shape from option records (strike, option_type, open_interest)."""
    return {"options": {"option": [dict({"expiration_date": expiration}, **r) for r in records]}}


class FakeTradier:
    def __init__(self):
        self.chains: dict = {}
        self.requests: list = []
        self.raw: bytes | None = None
        self.status = 200
        fake = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                parts = urlsplit(self.path)
                query = dict(parse_qsl(parts.query))
                fake.requests.append((parts.path, parts.query, dict(self.headers)))
                body = fake.raw
                if body is None:
                    answer = fake.chains.get(
                        (query.get("symbol"), query.get("expiration")), {"options": None}
                    )
                    body = json.dumps(answer).encode()
                self.send_response(fake.status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        # A short poll keeps shutdown() (each test's teardown) from waiting half a second.
        self.thread = threading.Thread(target=self.server.serve_forever, args=(0.01,), daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def tradier(monkeypatch):
    fake = FakeTradier()
    monkeypatch.setenv("VELKOR_TRADIER_URL", fake.url)
    monkeypatch.setenv("TRADIER_KEY", TOKEN)
    yield fake
    fake.close()
