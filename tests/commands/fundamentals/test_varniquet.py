"""The `varniquet` command: the count rules, cell conversions, and the walk over Form 4
filings (edgartools' look-ups and form type answered by stand-ins)."""

import math

import pandas as pd
import pytest

from support.edgar import IDENTITY
from support.edgar_filings import Company, Filing, Form4, filings_site, ownership_filing, sec  # noqa: F401
from velkor.cmds.fundamentals.varniquet import IOpVarniquet


@pytest.fixture
def command(fake_host):
    return IOpVarniquet(fake_host)


@pytest.mark.parametrize(
    "raw, limit",
    [
        ("", 20),
        ("abc", 20),
        ("-5", 20),
        ("+5", 20),
        ("5.0", 20),
        (" 5", 20),
        ("\u00b2", 20),
        ("007", 7),
        ("200", 200),
        ("500", 200),
        ("9" * 25, 200),
        ("0", 0),
        ("\u0665", 20),  # digits of other scripts are no count
    ],
)
def test_parse_count(command, raw, limit):
    assert command._parse_count(raw) == limit


@pytest.mark.parametrize(
    "val, kind, converted",
    [
        (None, str, ""),
        (None, int, 0),
        (None, float, 0.0),
        (math.nan, str, "nan"),
        (math.nan, int, 0),
        (1500.0, int, 1500),
        (12.7, int, 12),
        ("1,500", int, 0),
        ("42", int, 42),
        ("1.5", float, 1.5),
        ("x", float, 0.0),
        (7, str, "7"),
    ],
)
def test_safe(val, kind, converted):
    result = IOpVarniquet._safe(val, kind)
    assert result == converted and type(result) is kind


def test_safe_lets_an_infinite_integer_fail():
    assert math.isnan(IOpVarniquet._safe(math.nan, float))
    with pytest.raises(OverflowError):
        IOpVarniquet._safe(math.inf, int)


def trades(n, start=0, **columns):
    table = {
        "Transaction Type": ["Sale"] * n,
        "Code": ["S"] * n,
        "Shares": [100.0 + start + i for i in range(n)],
        "Price": [10.5] * n,
        "Value": [1050.0] * n,
        "Date": [pd.Timestamp("2025-11-03 15:30")] * n,
        "Insider": ["COOK TIMOTHY D"] * n,
        "Position": ["CEO"] * n,
        "Remaining Shares": [5e5] * n,
    }
    table.update(columns)
    return pd.DataFrame(table)


@pytest.fixture
def forms(sec, monkeypatch):
    """Form 4 filings of AAPL; `forms.filings` is their list, newest first."""
    import edgar.ownership.ownershipforms as ownership

    monkeypatch.setattr(ownership, "Form4", Form4)
    company = Company({"4": []})
    sec.companies["AAPL"] = company
    return company.filings


def add(forms, *bodies):
    for body in bodies:
        form = (
            body
            if body is None or isinstance(body, Exception) or not isinstance(body, pd.DataFrame)
            else Form4(body)
        )
        forms["4"].append(Filing(form=form))


async def test_trade_maps(sim_host, forms):
    add(forms, trades(1, Price=[math.nan], Shares=["1,500"], Insider=[None]))
    result = await sim_host.runop("varniquet", " aapl ")
    assert result["symbol"] == "AAPL" and result["count"] == 1
    trade = result["trades"][0]
    assert list(trade) == [
        "transaction_type",
        "code",
        "shares",
        "price",
        "value",
        "date",
        "insider",
        "position",
        "remaining_shares",
    ]
    assert math.isnan(trade.pop("price"))
    assert trade == {
        "transaction_type": "Sale",
        "code": "S",
        "shares": 0,
        "value": 1050.0,
        "date": "2025-11-03",
        "insider": "",
        "position": "CEO",
        "remaining_shares": 500000,
    }


async def test_missing_columns(sim_host, forms):
    add(forms, trades(1).drop(columns=["Price", "Date", "Insider"]))
    trade = (await sim_host.runop("varniquet", "AAPL"))["trades"][0]
    assert (trade["price"], trade["date"], trade["insider"]) == (0.0, "", "")


@pytest.mark.parametrize(
    "count, sizes, taken, opened",
    [
        ("", [30, 5], [20], [1, 0]),
        ("25", [20, 10, 4], [20, 5], [1, 1, 0]),
        ("0", [3], [], [0]),
        ("500", [120, 120], [120, 80], [1, 1]),
    ],
)
async def test_the_walk_stops_at_the_limit(sim_host, forms, count, sizes, taken, opened):
    add(forms, *[trades(n, start=1000 * i) for i, n in enumerate(sizes)])
    result = await sim_host.runop("varniquet", f"AAPL {count}")
    assert result["count"] == len(result["trades"]) == sum(taken)
    expected = [100.0 + 1000 * i + j for i, n in enumerate(taken) for j in range(n)]
    assert [t["shares"] for t in result["trades"]] == expected
    assert [f.opened for f in forms["4"]] == opened


async def test_skipped_filings_are_no_parse_errors(sim_host, forms, logs):
    add(forms, None, "not a form 4", trades(0), Form4(None), trades(2))
    result = await sim_host.runop("varniquet", "AAPL")
    assert result["count"] == 2
    assert logs.messages("WARNING") == []


@pytest.mark.parametrize("failing, kept, warned", [(5, 3, False), (6, 2, True)])
async def test_the_sixth_failing_filing_ends_the_walk(sim_host, forms, logs, failing, kept, warned):
    bad_date = trades(3, Date=[pd.Timestamp("2025-01-01"), "2025-01-02", "not a date"])
    add(
        forms,
        bad_date,
        *[RuntimeError("unreadable")] * (failing - 2),
        trades(1, Shares=[math.inf]),
        trades(1),
    )
    result = await sim_host.runop("varniquet", "AAPL")
    assert [t["date"] for t in result["trades"]] == ["2025-01-01", "2025-01-02"] + [
        "2025-11-03"
    ] * (kept - 2)
    assert result["count"] == kept
    assert logs.messages("WARNING") == (
        ["[varniquet] Too many parse errors, stopping"] if warned else []
    )


@pytest.mark.parametrize(
    "setup, line, answer",
    [
        (None, "", {"error": "Symbol is required. Usage: varniquet <symbol> [count]"}),
        (None, "MSFT", {"error": "Failed to get company MSFT: no company MSFT"}),
        (
            {"4": RuntimeError("index down")},
            "AAPL",
            {"error": "Failed to get Form 4 filings: index down"},
        ),
        ({}, "AAPL 0", {"symbol": "AAPL", "count": 0, "trades": []}),
        (
            {"4": RuntimeError("index down")},
            "AAPL 0",
            {"error": "Failed to get Form 4 filings: index down"},
        ),
    ],
)
async def test_answers_without_trades(sim_host, sec, setup, line, answer):
    sec.companies["AAPL"] = Company(setup)
    assert await sim_host.runop("varniquet", line) == answer
    assert sec.identities == ["Velkor desk@example.com"]


# ---- against the local SEC EDGAR --------------------------------------------------------------


async def test_trades_from_the_site(sim_host, filings_site):
    from support.edgar import company

    issuer = company("ACME")
    issuer.filings = [
        ownership_filing(
            issuer.cik,
            "ACME",
            filed="2025-11-05",
            trades=[
                ("2025-11-03", "S", 1500, 271.25, "D", 300_000),
                ("2025-11-04", "S", 500, 270.0, "D", 299_500),
            ],
        ),
        ownership_filing(
            issuer.cik,
            "ACME",
            filed="2025-10-02",
            owner="ROE RICHARD",
            title="Director",
            trades=[("2025-10-01", "P", 100, 250.5, "A", 1_100)],
        ),
    ]
    filings_site.add(issuer)
    result = await sim_host.runop("varniquet", "acme 2")
    assert (result["symbol"], result["count"]) == ("ACME", 2)
    assert result["trades"][0] == {
        "transaction_type": "Sale",
        "code": "S",
        "shares": 1500,
        "price": 271.25,
        "value": 406875.0,
        "date": "2025-11-03",
        "insider": "Jane Doe",
        "position": "Chief Executive Officer",
        "remaining_shares": 299500,
    }
    assert [t["shares"] for t in (await sim_host.runop("varniquet", "ACME"))["trades"]] == [
        1500,
        500,
        100,
    ]
    assert filings_site.requests and all(agent == IDENTITY for _, agent in filings_site.requests)
