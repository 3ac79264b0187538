"""The `investors` command: cell conversions, the portfolio and the quarter-over-quarter
changes of a 13F report, CIK resolution, and whole lines on the host (edgartools' look-ups and
report type answered by stand-ins)."""

import math
from decimal import Decimal
from types import SimpleNamespace

import pandas as pd
import pytest

from support.edgar import IDENTITY
from support.edgar_filings import Company, Filing, ThirteenF, filings_site, sec, thirteenf_filing  # noqa: F401
from velkor.cmds.fundamentals.investors import IOpInvestors


@pytest.mark.parametrize(
    "val, text, integer, number",
    [
        (None, "", 0, 0.0),
        ("1500", "1500", 1500, 1500.0),
        (" 42 ", " 42 ", 42, 42.0),
        ("1,500", "1,500", 0, 0.0),
        ("15.5", "15.5", 0, 15.5),
        ("", "", 0, 0.0),
        (1500.9, "1500.9", 1500, 1500.9),
        (-3.9, "-3.9", -3, -3.9),
        (5.0, "5.0", 5, 5.0),
        ("abc", "abc", 0, 0.0),
        (object, "<class 'object'>", 0, 0.0),
    ],
)
def test_safe_conversions(val, text, integer, number):
    assert IOpInvestors._safe_str(val) == text
    assert IOpInvestors._safe_int(val) == integer and type(IOpInvestors._safe_int(val)) is int
    assert IOpInvestors._safe_float(val) == number


def test_not_a_number_and_infinity():
    assert IOpInvestors._safe_str(math.nan) == "nan"
    assert IOpInvestors._safe_int(math.nan) == 0
    assert math.isnan(IOpInvestors._safe_float(math.nan))
    assert IOpInvestors._safe_float("inf") == math.inf
    with pytest.raises(OverflowError):
        IOpInvestors._safe_int(math.inf)


@pytest.mark.parametrize(
    "val, limit",
    [
        ("5", 5),
        ("0", 0),
        ("007", 7),
        ("", 20),
        ("abc", 20),
        ("-5", 20),
        ("+5", 20),
        (" 5", 20),
        ("5.0", 20),
        ("\u00b2", 20),
        ("1" * 30, int("1" * 30)),
    ],
)
def test_parse_limit(val, limit):
    assert IOpInvestors._parse_limit(val) == limit


def test_parse_limit_wants_text():
    with pytest.raises(TypeError):
        IOpInvestors._parse_limit(None)


def holdings(n):
    return pd.DataFrame(
        {
            "Issuer": [f"ISSUER {i}" for i in range(n)],
            "Ticker": [f"T{i}" for i in range(n)],
            "Cusip": [f"C{i}" for i in range(n)],
            "Value": [float(n - i) for i in range(n)],
            "SharesPrnAmount": [10.0 * i for i in range(n)],
        }
    )


@pytest.fixture
def command(fake_host):
    return IOpInvestors(fake_host)


MANAGER = SimpleNamespace(cik=1067983)


@pytest.mark.parametrize("limit, count", [(5, 5), (0, 40), (100, 40), (-5, 40), (5.9, 5)])
def test_portfolio_keeps_the_tables_first_rows(command, limit, count):
    report = ThirteenF(holdings(40), total_value=820, total_holdings=41, manager="Filed Name")
    result = command._format_portfolio(MANAGER, None, report, limit)
    assert list(result) == [
        "manager",
        "cik",
        "report_period",
        "total_holdings",
        "total_value",
        "count",
        "holdings",
    ]
    assert (result["manager"], result["cik"], result["report_period"]) == (
        "Filed Name",
        "1067983",
        "2025-09-30",
    )
    assert (result["total_holdings"], result["total_value"], result["count"]) == (41, 820, count)
    assert [h["ticker"] for h in result["holdings"]] == [f"T{i}" for i in range(count)]
    assert result["holdings"][0] == {
        "issuer": "ISSUER 0",
        "ticker": "T0",
        "cusip": "C0",
        "value": 40,
        "shares": 0.0,
        "pct_portfolio": 4.88,
        "put_call": "",
    }


@pytest.mark.parametrize(
    "values, total, pcts",
    [
        ([1, 2], 3, [33.33, 66.67]),
        ([1, 2], Decimal(3), [33.33, 66.67]),  # the package's own total is a Decimal
        ([1, 3], 800, [0.12, 0.38]),  # exact ties go to the even digit
        ([1, 2], None, [0, 0]),
        ([1, 2], 0, [0, 0]),
    ],
)
def test_percentages_of_the_reports_total(command, values, total, pcts):
    table = pd.DataFrame(
        {"Value": values, "SharesPrnAmount": ["abc", math.nan], "Issuer": [math.nan, "B"]}
    )
    result = command._format_portfolio(MANAGER, "Given", ThirteenF(table, total_value=total), 0)
    assert [h["pct_portfolio"] for h in result["holdings"]] == pcts
    assert all(type(h["pct_portfolio"]) is (float if total else int) for h in result["holdings"])
    assert result["total_value"] == (total or 0) and result["manager"] == "Given"
    assert result["holdings"][0]["issuer"] == "nan" and result["holdings"][0]["shares"] == 0.0
    assert math.isnan(result["holdings"][1]["shares"])


def test_portfolio_edges(command):
    report = ThirteenF(pd.DataFrame(), total_value=5)
    assert command._format_portfolio(MANAGER, None, report) == {
        "error": "No holdings data in 13F filing"
    }
    nan_total = command._format_portfolio(
        MANAGER, "", ThirteenF(holdings(2), total_value=math.nan, period=None)
    )
    assert all(math.isnan(h["pct_portfolio"]) for h in nan_total["holdings"])
    assert (nan_total["manager"], nan_total["report_period"], nan_total["total_holdings"]) == (
        "",
        "",
        0,
    )
    with pytest.raises(TypeError, match="company_name"):
        command._format_portfolio(MANAGER, 5, report)
    with pytest.raises(TypeError, match="limit"):
        command._format_portfolio(MANAGER, None, report, "5")
    with pytest.raises(OverflowError):
        command._format_portfolio(
            MANAGER, None, ThirteenF(pd.DataFrame({"Value": [math.inf]}), total_value=1)
        )


def comparison(statuses, **extra):
    n = len(statuses)
    return pd.DataFrame(
        {
            "Status": statuses,
            "Issuer": [f"I{i}" for i in range(n)],
            "Value": [100 + i for i in range(n)],
            "Shares": [10.0] * n,
            "PrevValue": ["90"] * n,
            "PrevShares": [9.0] * n,
            "ShareChange": [1.0] * n,
            "ShareChangePct": [0.125] * n,
            "ValueChange": [10.5] * n,
            "ValueChangePct": [11.1111] * n,
            **extra,
        }
    )


def test_changes_grouped_in_the_order_of_first_rows(command):
    report = ThirteenF(
        holdings(1),
        manager="Filed",
        comparison=comparison(["DECREASED", "increased", "Decreased"]),
        previous=SimpleNamespace(period="2025-06-30"),
    )
    result = command._format_changes(MANAGER, None, report)
    assert list(result) == [
        "manager",
        "cik",
        "report_period",
        "reduced",
        "increased",
        "previous_period",
    ]
    assert result["reduced"]["count"] == 2
    assert [r["issuer"] for r in result["reduced"]["items"]] == ["I0", "I2"]
    assert result["increased"]["items"][0] == {
        "issuer": "I1",
        "ticker": "",
        "cusip": "",
        "value": 101,
        "shares": 10.0,
        "prev_value": 90,
        "prev_shares": 9.0,
        "share_change": 1.0,
        "share_change_pct": 0.12,
        "value_change": 10,
        "value_change_pct": 11.11,
    }
    assert result["previous_period"] == "2025-06-30"


@pytest.mark.parametrize(
    "statuses, previous, keys",
    [
        (["NEW", "", "UNCHANGED"], None, ["unchanged"]),
        (["SOLD"], SimpleNamespace(), ["unchanged", "previous_period"]),
    ],
)
def test_other_statuses_join_unchanged(command, statuses, previous, keys):
    report = ThirteenF(holdings(1), comparison=comparison(statuses), previous=previous)
    result = command._format_changes(MANAGER, None, report)
    assert list(result)[3:] == keys
    assert result["unchanged"]["count"] == len(statuses)
    assert result.get("previous_period", "") == ""


def test_changes_edges(command):
    table = (
        comparison(["INCREASED"])
        .drop(columns=["Status", "ShareChangePct"])
        .assign(ValueChangePct=[math.nan])
    )
    record = command._format_changes(MANAGER, None, ThirteenF(holdings(1), comparison=table))[
        "unchanged"
    ]["items"][0]
    assert record["share_change_pct"] == 0.0 and math.isnan(record["value_change_pct"])
    assert command._format_changes(MANAGER, None, ThirteenF(holdings(1))) == {
        "error": "Previous quarter holdings unavailable for comparison"
    }
    assert command._format_changes(
        MANAGER, None, ThirteenF(holdings(1), comparison=pd.DataFrame())
    ) == {"error": "No comparison data available"}


# ---- resolution and whole lines -------------------------------------------------------------


@pytest.mark.parametrize(
    "raw, pair, lookups",
    [
        ("0001067983", ("1067983", None), []),
        ("1067983", ("1067983", None), []),
        ("0000", ("0000", None), []),
        (" brk-b ", ("1067983", "BERKSHIRE HATHAWAY INC"), ["BRK-B"]),
        ("NONAME", ("42", ""), ["NONAME"]),
        ("nope", (None, None), ["NOPE"]),
        ("  ", (None, None), []),
    ],
)
def test_resolve_cik(command, sec, raw, pair, lookups):
    sec.companies["BRK-B"] = Company(cik=1067983, name="BERKSHIRE HATHAWAY INC")
    sec.companies["NONAME"] = Company(cik=42, name=None)
    assert command._resolve_cik(raw) == pair
    assert sec.lookups == lookups


@pytest.fixture
def berkshire(sec, monkeypatch):
    import edgar

    report = ThirteenF(
        holdings(30),
        total_value=465,
        total_holdings=30,
        manager="Filed",
        comparison=comparison(["INCREASED"]),
    )
    filing = Filing(name="13F-HR 2025Q3")
    company = Company({"13F-HR": [filing, Filing(name="older")]}, cik=1067983, name="Berkshire")
    sec.companies["BRK-B"] = company
    sec.companies[1067983] = company
    made = []

    def thirteenf(first):
        made.append(first)
        return report

    monkeypatch.setattr(edgar, "ThirteenF", thirteenf)
    return SimpleNamespace(company=company, made=made, filing=filing)


@pytest.mark.parametrize(
    "line, manager, count",
    [
        ("brk-b", "Berkshire", 30),
        ("0001067983 TOP", "Filed", 20),
        ("BRK-B top 5", "Berkshire", 5),
        ("BRK-B top 0", "Berkshire", 30),
        ("BRK-B other 5", "Berkshire", 30),
    ],
)
async def test_portfolio_lines(sim_host, sec, berkshire, line, manager, count):
    result = await sim_host.runop("investors", line)
    assert (result["manager"], result["cik"], result["count"]) == (manager, "1067983", count)
    assert berkshire.made == [berkshire.filing]
    assert berkshire.company.queries == [("13F-HR", False)]
    assert sec.lookups[-1] == 1067983
    assert sec.identities == ["Velkor desk@example.com"]


async def test_changes_line(sim_host, sec, berkshire):
    result = await sim_host.runop("investors", "BRK-B Changes 7")
    assert list(result) == ["manager", "cik", "report_period", "increased"]


@pytest.mark.parametrize(
    "line, error, lookups",
    [
        ("", "CIK or ticker is required. Usage: investors <cik_or_ticker>", []),
        ("brk-x", "Could not resolve CIK from: brk-x", ["BRK-X"]),
        ("0000", "Failed to get company for CIK 0000: no company 0", [0]),
        ("000123", "No 13F filings found for CIK 123", [123]),
    ],
)
async def test_line_errors(sim_host, sec, line, error, lookups):
    sec.companies[123] = Company()
    assert await sim_host.runop("investors", line) == {"error": error}
    assert sec.lookups == lookups


async def test_load_and_format_failures_are_logged(sim_host, sec, berkshire, monkeypatch, logs):
    import edgar

    def broken(filing):
        raise RuntimeError("bad primary document")

    monkeypatch.setattr(IOpInvestors, "_format_changes", lambda *args: 1 / 0)
    assert await sim_host.runop("investors", "BRK-B changes") == {"error": "division by zero"}
    monkeypatch.setattr(edgar, "ThirteenF", broken)
    assert await sim_host.runop("investors", "BRK-B") == {
        "error": "Failed to load 13F data: bad primary document"
    }
    assert logs.messages("ERROR") == [
        "[investors] Error formatting data: division by zero",
        "[investors] Failed to load 13F for CIK 1067983: bad primary document",
    ]


# ---- against the local SEC EDGAR --------------------------------------------------------------


@pytest.fixture
def manager_site(filings_site):
    from support.edgar import company

    cik = 1067983
    current = [
        ("APPLE INC", "037833100", 59_550_000, 238_200, None),
        ("AMERICAN EXPRESS CO", "025816109", 45_483_000, 151_610, None),
        ("CHEVRON CORP", "166764100", 17_791_500, 118_610, "Call"),
    ]
    previous = [
        ("APPLE INC", "037833100", 56_000_000, 280_000, None),
        ("AMERICAN EXPRESS CO", "025816109", 45_483_000, 151_610, None),
    ]
    filings = [
        thirteenf_filing(cik, "2025-09-30", filed="2025-11-14", holdings=current),
        thirteenf_filing(cik, "2025-06-30", filed="2025-08-14", holdings=previous),
    ]
    filings_site.add(company("BRK-B", cik=cik, name="BERKSHIRE HATHAWAY INC", filings=filings))
    return filings_site


async def test_portfolio_from_the_site(sim_host, manager_site):
    result = await sim_host.runop("investors", "0001067983 top 2")
    assert {k: v for k, v in result.items() if k != "holdings"} == {
        "manager": "BERKSHIRE HATHAWAY INC",
        "cik": "1067983",
        "report_period": "2025-09-30",
        "total_holdings": 3,
        "total_value": 122_824_500,
        "count": 2,
    }
    assert result["holdings"] == [
        {
            "issuer": "APPLE INC",
            "ticker": "AAPL",
            "cusip": "037833100",
            "value": 59_550_000,
            "shares": 238_200.0,
            "pct_portfolio": 48.48,
            "put_call": "",
        },
        {
            "issuer": "AMERICAN EXPRESS CO",
            "ticker": "AXP",
            "cusip": "025816109",
            "value": 45_483_000,
            "shares": 151_610.0,
            "pct_portfolio": 37.03,
            "put_call": "",
        },
    ]
    assert all(type(h["pct_portfolio"]) is float for h in result["holdings"])
    assert manager_site.requests and all(agent == IDENTITY for _, agent in manager_site.requests)


async def test_changes_from_the_site(sim_host, manager_site):
    result = await sim_host.runop("investors", "1067983 changes")
    assert list(result) == [
        "manager",
        "cik",
        "report_period",
        "reduced",
        "unchanged",
        "previous_period",
    ]
    assert result["reduced"]["items"] == [
        {
            "issuer": "APPLE INC",
            "ticker": "AAPL",
            "cusip": "037833100",
            "value": 59_550_000,
            "shares": 238_200.0,
            "prev_value": 56_000_000,
            "prev_shares": 280_000.0,
            "share_change": -41_800.0,
            "share_change_pct": -14.93,
            "value_change": 3_550_000,
            "value_change_pct": 6.34,
        }
    ]
    assert [item["ticker"] for item in result["unchanged"]["items"]] == ["AXP", "CVX"]
