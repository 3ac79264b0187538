"""Pieces of the option-exposure commands: expiration reading, spot price, OI fold, row order."""

import math
from types import SimpleNamespace

import pytest

from velkor.helpers import (
    foldOpenInterest,
    largestFirst,
    modelGreek,
    optionExpirations,
    optionKey,
    spotPrice,
)


@pytest.mark.parametrize(
    "text, key, tradier",
    [
        ("250418", "250418", "2025-04-18"),
        ("4-17", "270417", "2027-04-17"),
        ("04-17", "270417", "2027-04-17"),
        ("SPY250418C00500000", "250418", "2025-04-18"),
        ("2025-04-18", "250418", "2025-04-18"),
        ("2025-4-8", "250408", "2025-04-08"),
        ("20250418", "20250418", "20250418"),
        ("26AUG15", "26AUG15", "26AUG15"),
        ("1-2-3", "1-2-3", "1-2-3"),
        ("SPY 250418C", "SP", "SP"),
    ],
)
def test_expirations(text, key, tradier):
    assert optionExpirations(text, 2027) == (key, tradier)


def test_month_day_defaults_to_the_current_year():
    from whenever import ZonedDateTime

    year = ZonedDateTime.now("US/Eastern").year % 100
    assert optionExpirations("4-17")[0] == f"{year:02d}0417"


def entry(**ticker):
    return SimpleNamespace(ticker=SimpleNamespace(**ticker))


nan = math.nan


@pytest.mark.parametrize(
    "quotes, spot",
    [
        ({}, 0.0),
        ({"SPY": SimpleNamespace(ticker=None)}, 0.0),
        ({"SPY": entry(last=500.0, bid=1, ask=2)}, 500.0),
        ({"SPY": entry(last=nan, bid=499.5, ask=500.5)}, 499.5),
        ({"SPY": entry(last=0.0, bid=nan, ask=501.0)}, 501.0),
        ({"SPY": entry(last=None, bid=0, ask=nan)}, 0),
    ],
)
def test_spot_price(quotes, spot):
    answer = spotPrice(SimpleNamespace(quoteState=quotes), "SPY")
    assert answer == spot and type(answer) is type(spot)


def test_model_greek_missing_forms():
    greeks = SimpleNamespace(delta=0.25, gamma=nan)
    state = SimpleNamespace(
        quoteState={"A": entry(modelGreeks=greeks), "B": entry(modelGreeks=None)}
    )
    assert modelGreek(state, "A", "delta") == 0.25
    assert [
        modelGreek(state, k, g)
        for k, g in [("A", "gamma"), ("A", "vega"), ("B", "delta"), ("C", "delta")]
    ] == [None] * 4


def test_fold_keys_and_order():
    calls, puts, strikes, missing = foldOpenInterest(
        {
            (510.0, "call"): 3,
            (500.0, "put"): 2,
            (500.0, "PUT"): 1,
            (505.0, "call"): 0,
            (500.0, "call"): 4,
            (515.0, "call"): nan,  # not arrived: no figure, but the strike is listed
            (510.0, "put"): None,
        }
    )
    assert (
        calls == {510.0: 3, 505.0: 0, 500.0: 4}
        and puts == {500.0: 3}
        and strikes == [500.0, 505.0, 510.0, 515.0]
        and missing == [(515.0, "call"), (510.0, "put")]
    )
    assert optionKey("SPY", "250418", "C", 500.0) == "SPY250418C00500000"
    assert optionKey("/ES", "250418", "P", 512.5) == "/ES250418P00512500"
    rows = [{"dex": v} for v in (5.0, -7.0, 7.0, 1.0)]
    assert largestFirst(rows, "dex", 3) == [{"dex": -7.0}, {"dex": 7.0}, {"dex": 5.0}]


def test_text_without_utf8_form_passes_unchanged():
    assert optionExpirations("4-\ud800") == ("4-\ud800", "4-\ud800")
