"""`tradier`: a local stand-in for Tradier's option-chain service on 127.0.0.1.

The fixture points VELKOR_TRADIER_URL at it and sets TRADIER_KEY. `tradier.chains[(symbol,
expiration)]` is the JSON answer for that query (a dict, or any JSON value); an unknown query is
answered {"options": null}, as the service answers an expiration it does not list. `tradier.raw`
(bytes) and `tradier.status` replace the next answers; `tradier.requests` records (path, query,
headers) of each request."""

from __future__ import annotations

import json
from urllib.parse import urlsplit

import pytest

from support.http import LocalService

TOKEN = "test-token"


def chain(*records: dict, expiration: str = "2026-04-17") -> dict:
    """A chain answer in the service's shape from option records (strike, option_type, open_interest)."""
    return {"options": {"option": [dict({"expiration_date": expiration}, **r) for r in records]}}


class FakeTradier:
    def __init__(self):
        self.chains: dict = {}
        self.raw: bytes | None = None
        self.status = 200
        self.service = LocalService(self.answer)
        self.url = self.service.url

    def answer(self, request) -> tuple[int, bytes, str]:
        body = self.raw
        if body is None:
            query = request.query
            found = self.chains.get(
                (query.get("symbol"), query.get("expiration")), {"options": None}
            )
            body = json.dumps(found).encode()
        return self.status, body, "application/json"

    @property
    def requests(self) -> list:
        return [(r.path, urlsplit(r.target).query, r.headers) for r in self.service.requests]

    def close(self):
        self.service.close()


@pytest.fixture
def tradier(monkeypatch):
    fake = FakeTradier()
    monkeypatch.setenv("VELKOR_TRADIER_URL", fake.url)
    monkeypatch.setenv("TRADIER_KEY", TOKEN)
    yield fake
    fake.close()
