"""The Tradier option-chain request and the open-interest map read from it."""

import httpx
import pytest
from support.tradier import TOKEN, chain

from velkor.helpers import fetch_chain_oi_from_tradier, getOptionChainOIFromTradier


async def test_request_shape_and_answer(tradier):
    tradier.chains[("AAPL", "2026-04-17")] = {"options": {"option": []}, "other": 1}
    assert await fetch_chain_oi_from_tradier("AAPL", "2026-04-17") == {
        "options": {"option": []},
        "other": 1,
    }
    [(path, query, headers)] = tradier.requests
    assert path == "/v1/markets/options/chains" and query == "symbol=AAPL&expiration=2026-04-17"
    assert headers["Authorization"] == f"Bearer {TOKEN}" and headers["Accept"] == "application/json"


async def test_user_text_stays_a_query_value(tradier):
    await fetch_chain_oi_from_tradier("A&expiration=x/../y", "2026-04-17")
    [(path, query, _)] = tradier.requests
    assert path == "/v1/markets/options/chains"
    assert query == "symbol=A%26expiration%3Dx%2F..%2Fy&expiration=2026-04-17"


@pytest.mark.parametrize("key", [None, ""])
async def test_no_token_no_request(tradier, monkeypatch, logs, key):
    if key is None:
        monkeypatch.delenv("TRADIER_KEY")
    else:
        monkeypatch.setenv("TRADIER_KEY", key)
    assert await fetch_chain_oi_from_tradier("SPY", "2026-04-17") is None
    assert await getOptionChainOIFromTradier("SPY", "2026-04-17") is None
    assert tradier.requests == [] and "TRADIER_KEY is not set" in logs.messages("WARNING")[0]


@pytest.mark.parametrize(
    "status, raw, outcome",
    [
        (401, b'{"fault": "invalid"}', {"fault": "invalid"}),
        (200, b"null", None),
        (200, b"{}", {}),
        (200, b"[]", TypeError),
        (401, b"Invalid Access Token", ValueError),
    ],
)
async def test_answers_of_any_status_are_decoded(tradier, status, raw, outcome):
    tradier.status, tradier.raw = status, raw
    if isinstance(outcome, type):
        with pytest.raises(outcome):
            await fetch_chain_oi_from_tradier("SPY", "2026-04-17")
        assert await getOptionChainOIFromTradier("SPY", "2026-04-17") is None
    else:
        assert await fetch_chain_oi_from_tradier("SPY", "2026-04-17") == outcome


async def test_open_interest_map(tradier):
    tradier.chains[("SPY", "2026-04-17")] = chain(
        {"strike": 500, "option_type": "call", "open_interest": 10},
        {"strike": 500.0, "option_type": "call", "open_interest": 5},
        {"strike": 500.0, "option_type": "put", "open_interest": None},
        {"strike": 505.5, "option_type": "put", "open_interest": 7},
        {"strike": None, "option_type": "call", "open_interest": 9},
        {"strike": 510.0, "option_type": "", "open_interest": 9},
    )
    assert await getOptionChainOIFromTradier("SPY", "2026-04-17") == {
        (500.0, "call"): 15,
        (500.0, "put"): 0,
        (505.5, "put"): 7,
    }
    tradier.chains[("SPY", "2026-04-24")] = {
        "options": {"option": {"strike": 1.0, "option_type": "put", "open_interest": 2}}
    }
    assert await getOptionChainOIFromTradier("SPY", "2026-04-24") == {(1.0, "put"): 2}
    assert await getOptionChainOIFromTradier("SPY", "2099-01-01") == {}  # "options": null


async def test_unreachable_service_is_a_warning(monkeypatch, logs):
    monkeypatch.setenv("TRADIER_KEY", TOKEN)
    monkeypatch.setenv("VELKOR_TRADIER_URL", "http://127.0.0.1:9")
    with pytest.raises(httpx.ConnectError):
        await fetch_chain_oi_from_tradier("SPY", "2026-04-17")
    assert await getOptionChainOIFromTradier("SPY", "2026-04-17") is None
    [said] = logs.messages("WARNING")
    assert said == (
        "[tradier] Option chain request for SPY 2026-04-17 failed: option-chain service "
        "unreachable: All connection attempts failed"
    )


async def test_a_refusal_is_said_and_an_empty_date_is_not(tradier, logs):
    tradier.status, tradier.raw = 401, b'{"fault": {"faultstring": "Invalid Access Token"}}'
    assert await getOptionChainOIFromTradier("SPY", "2026-04-17") == {}
    assert logs.messages("WARNING") == [
        "[tradier] Option chain request for SPY 2026-04-17 answered without a chain: "
        "{'fault': {'faultstring': 'Invalid Access Token'}}"
    ]
    tradier.status, tradier.raw = 200, b'{"options": null}'
    assert await getOptionChainOIFromTradier("SPY", "2026-04-17") == {}
    assert len(logs.messages("WARNING")) == 1
