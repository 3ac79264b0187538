"""The `tembrisk` command: the concept tables, metric values and extraction, the periods
argument, the single- and multi-period fetches, and whole lines on the host (edgartools'
look-ups answered by stand-ins)."""

import math
import re

import pandas as pd
import pytest

from support.edgar import IDENTITY
from support.edgar_filings import (  # noqa: F401
    Company,
    Facts,
    Filing,
    Statement,
    Xbrl,
    filings_site,
    item,
    sec,
    statement_frame,
    statements_company,
)
from velkor.cmds.fundamentals import tembrisk
from velkor.cmds.fundamentals.tembrisk import IOpTembrisk, _build_metric, _extract, _strip_prefix

MILLION = ("Revenue", "USD million")
PER_SHARE = ("EPS (Basic)", "USD/share")


def test_tables_are_plain_python_values():
    assert tembrisk._KPI_MAP == {
        "IS": tembrisk._KPI_IS,
        "BS": tembrisk._KPI_BS,
        "CF": tembrisk._KPI_CF,
    }
    assert (
        tembrisk._KPI_IS["Revenues"]
        == tembrisk._KPI_IS["RevenueFromContractWithCustomerExcludingAssessedTax"]
    )
    assert tembrisk._KPI_CF["PaymentsToAcquireProductiveAssets"] == (
        "Capital Expenditure",
        "USD million",
    )
    assert tembrisk._KPI_IS["EarningsPerShareDiluted"] == ("EPS (Diluted)", "USD/share")
    assert [len(t) for t in tembrisk._KPI_MAP.values()] == [7, 6, 6]
    assert tembrisk._STMT_METHOD == {
        "IS": "income_statement",
        "BS": "balance_sheet",
        "CF": "cash_flow_statement",
    }
    assert isinstance(tembrisk._PERIOD_COL_RE, re.Pattern)
    assert (tembrisk.KIND_IS, tembrisk.KIND_BS, tembrisk.KIND_CF) == ("IS", "BS", "CF")


@pytest.mark.parametrize(
    "name, found",
    [
        ("2024-09-28 (Q4)", True),
        ("Revenue 2024-09-28", True),
        ("FY 2024", False),
        ("2024-9-28", False),
    ],
)
def test_period_pattern_searches_anywhere(name, found):
    assert (tembrisk._PERIOD_COL_RE.search(name) is not None) is found


@pytest.mark.parametrize(
    "raw, stripped",
    [
        ("us-gaap_Revenues", "Revenues"),
        ("us-gaap:Revenues", "Revenues"),
        ("Xus-gaap_Rev", "XRev"),
        ("aapl_Revenues", "aapl_Revenues"),
        ("", ""),
    ],
)
def test_strip_prefix(raw, stripped):
    assert _strip_prefix(raw) == stripped


@pytest.mark.parametrize(
    "raw, stored",
    [
        (1_234_567, 1.235),
        (62_500, 0.062),
        (187_500, 0.188),
        (500, 0.001),
        (" 2500000 ", 2.5),
        (-3_000_000.0, -3.0),
        (float("inf"), math.inf),
    ],
)
def test_amounts_in_millions_rounded_on_the_exact_value(raw, stored):
    assert _build_metric("Revenues", MILLION, {"p": raw}, ["p"]) == {
        "values": {"p": stored},
        "unit": "USD million",
    }


@pytest.mark.parametrize("raw", [None, "abc", float("nan"), "nan", object()])
def test_unusable_values_are_skipped(raw):
    assert _build_metric("Revenues", MILLION, {"a": raw, "b": 1e6}, ["a", "b"]) == {
        "values": {"b": 1.0},
        "unit": "USD million",
    }
    assert _build_metric("Revenues", MILLION, {"a": raw}, ["a", "missing"]) == {}


def test_per_share_values_and_key_forms():
    record = _build_metric("EarningsPerShareBasic", PER_SHARE, {1: 6, "b": 1.23456789}, [1, "b"])
    assert record == {"values": {"1": 6.0, "b": 1.23456789}, "unit": "USD/share"}
    assert type(record["values"]["1"]) is float
    assert list(record) == ["values", "unit"]
    assert _build_metric("Revenues", MILLION, {"p": 1}, []) == {}


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda: _strip_prefix(None), TypeError),
        (lambda: _build_metric(1, MILLION, {}, []), TypeError),
        (lambda: _build_metric("x", ["a", "b"], {}, []), TypeError),
        (lambda: _build_metric("x", MILLION, [], []), TypeError),
        (lambda: _build_metric("x", MILLION, {}, ()), TypeError),
        (lambda: _build_metric("x", ("a",), {}, []), ValueError),
        (lambda: _extract([], 3, []), TypeError),
        (lambda: _extract([], "IS", "p"), TypeError),
        (lambda: _extract([], "XX", []), KeyError),
        (lambda: _extract([item(5, {"p": 1})], "IS", ["p"]), TypeError),
        (lambda: _extract([item("Revenues", [1])], "IS", ["p"]), TypeError),
        (lambda: _extract(5, "IS", ["p"]), TypeError),
    ],
)
def test_wrong_arguments_are_refused(call, error):
    with pytest.raises(error):
        call()


P = "2025-06-28"


def test_frame_extraction_follows_the_rows():
    frame = statement_frame(
        [
            ("us-gaap_NetIncomeLoss", "Net income", 0, {P: 20e6}),
            ("us-gaap_Revenues", "Revenue", 0, {}),  # first: decides, though empty
            ("us-gaap:Revenues", "Revenue again", 0, {P: 9e6}),  # same concept: ignored
            ("us-gaap_GrossProfit", "gross", 0, {P: 5e6}),
            ("us-gaap_grossprofit", "case differs", 0, {P: 1e6}),
            ("aapl_Revenues", "extension", 0, {P: 1e6}),
            ("us-gaap_Assets", "balance concept", 0, {P: 1e6}),
        ],
        [P],
    )
    assert _extract(frame, "IS", [P]) == {
        "Net Income": {"values": {P: 20.0}, "unit": "USD million"},
        "Revenue": {},
        "Gross Profit": {"values": {P: 5.0}, "unit": "USD million"},
    }


@pytest.mark.parametrize(
    "second, revenue",
    [
        ({P: 7e6}, {"values": {P: 7.0}, "unit": "USD million"}),  # a later filled record replaces
        ({}, {"values": {P: 3.0}, "unit": "USD million"}),  # an empty one never does
    ],
)
def test_two_concepts_under_one_label(second, revenue):
    frame = statement_frame(
        [
            ("us-gaap_Revenues", "Revenue", 0, {P: 3e6}),
            ("us-gaap_NetIncomeLoss", "Net income", 0, {P: 1e6}),
            ("us-gaap_RevenueFromContractWithCustomerExcludingAssessedTax", "Revenue", 0, second),
        ],
        [P],
    )
    metrics = _extract(frame, "IS", [P])
    assert list(metrics) == ["Revenue", "Net Income"]
    assert metrics["Revenue"] == revenue


def test_breakdown_rows_and_missing_columns():
    frame = pd.DataFrame(
        {
            "concept": ["us-gaap_Revenues", "us-gaap_Revenues", None],
            "is_breakdown": [True, False, False],
            P: [1e6, 2e6, 3e6],
        }
    )
    assert _extract(frame, "IS", [P, "absent"]) == {
        "Revenue": {"values": {P: 2.0}, "unit": "USD million"}
    }
    assert _extract(frame.drop(columns=["is_breakdown"]), "IS", [P]) == {
        "Revenue": {"values": {P: 1.0}, "unit": "USD million"}
    }
    assert _extract(frame.drop(columns=["concept"]), "IS", [P]) == {}


def test_item_extraction():
    items = [
        item(None, {"a": 1e6}),
        item("us-gaap_Liabilities", None),
        item("us-gaap_Assets", {"a": 4e6, "b": "5000000", "formatted_a": "4M"}),
        item("us-gaap_Assets", {"a": 1}),
        item("us-gaap:Goodwill", {}),
    ]
    assert _extract(items, "BS", ["a", "b"]) == {
        "Total Liabilities": {},
        "Total Assets": {"values": {"a": 4.0, "b": 5.0}, "unit": "USD million"},
        "Goodwill": {},
    }
    assert _extract(iter(items), "IS", ["a"]) == {}


@pytest.mark.parametrize(
    "raw, periods",
    [
        ("", None),
        ("   ", None),
        ("all", None),
        (" ALL ", None),
        ("P0", None),
        ("p", None),
        ("pq", None),
        ("4", None),
        ("p4", 4),
        (" P4 ", 4),
        ("p1", 1),
        ("p00", 0),
        ("p-1", -1),
        ("p 8", 8),
        ("p+2", 2),
    ],
)
def test_parse_periods(raw, periods):
    assert IOpTembrisk._parse_periods(raw) == periods


# ---- fetching ---------------------------------------------------------------------------


def quarterly_frame(columns=("2025-06-28 (Q3)", "2024-06-29 (Q3)")):
    return statement_frame(
        [
            ("us-gaap_Revenues", "Revenue", 0, {columns[0]: 94_930e6, columns[-1]: 85_777e6}),
            ("us-gaap_EarningsPerShareBasic", "EPS", 1, {columns[0]: 1.57}),
        ],
        list(columns),
    )


def filing_with(frame, method="income_statement"):
    return Filing(Xbrl({method: Statement(frame)}))


@pytest.fixture
def command(fake_host):
    return IOpTembrisk(fake_host)


def test_single_period_reads_the_left_most_date_column(command):
    company = Company({"10-Q": [filing_with(quarterly_frame())]})
    result = command._fetch_single_period(company, "IS", "income_statement")
    assert result == {
        "period": "2025-06-28",
        "metrics": {
            "Revenue": {"values": {"2025-06-28 (Q3)": 94930.0}, "unit": "USD million"},
            "EPS (Basic)": {"values": {"2025-06-28 (Q3)": 1.57}, "unit": "USD/share"},
        },
    }
    assert company.queries == [("10-Q", False)]


@pytest.mark.parametrize(
    "column, label", [("2025-06-28(Q3)", "2025-06-28(Q3)"), ("2025-06-28", "2025-06-28")]
)
def test_period_label_cut_only_at_blank_parenthesis(command, column, label):
    company = Company({"10-Q": [filing_with(quarterly_frame((column,)))]})
    assert command._fetch_single_period(company, "IS", "income_statement")["period"] == label


@pytest.mark.parametrize(
    "company, kind, error",
    [
        (Company({}), "IS", "No filing found for IS"),
        (Company({"10-K": [Filing(Xbrl({}))]}), "CF", "No filing found for CF"),
        (Company({"10-K": [Filing(None)]}), "BS", "No XBRL data for BS"),
        (Company({"10-Q": [Filing(Xbrl({}))]}), "IS", "IS not available in latest filing"),
        (Company({"10-Q": [filing_with(pd.DataFrame())]}), "IS", "IS data empty"),
        (Company({"10-Q": [filing_with(None)]}), "IS", "IS data empty"),
        (
            Company({"10-Q": [filing_with(pd.DataFrame({"concept": ["x"], "FY 2024": [1]}))]}),
            "IS",
            "No period columns found",
        ),
    ],
)
def test_single_period_failures(command, company, kind, error):
    method = tembrisk._STMT_METHOD[kind]
    assert command._fetch_single_period(company, kind, method) == {"error": error}


def test_annual_report_when_no_quarterly_one(command):
    company = Company(
        {"10-K": [filing_with(quarterly_frame(("2024-09-28 (FY)",)), "balance_sheet")]}
    )
    assert command._fetch_single_period(company, "BS", "balance_sheet")["period"] == "2024-09-28"
    assert company.queries == [("10-Q", False), ("10-K", False)]


def test_a_failure_inside_a_fetch_is_logged_and_answered(command, logs):
    company = Company({"10-Q": [Filing(Xbrl({"income_statement": RuntimeError("parse broke")}))]})
    assert command._fetch_single_period(company, "IS", "income_statement") == {
        "error": "parse broke"
    }
    frame = pd.DataFrame({"concept": ["x"], 7: [1]})
    assert (
        "expected string"
        in command._fetch_single_period(
            Company({"10-Q": [filing_with(frame)]}), "IS", "income_statement"
        )["error"]
    )
    assert logs.messages("ERROR")[0] == "[tembrisk] Error in single period IS: parse broke"


KEYS = {f"2025-0{m}-30": m * 1e6 for m in range(1, 6)}


def facts_company(items, method="income_statement"):
    return Company(facts=Facts({(method, False): Statement(items=items)}))


@pytest.mark.parametrize(
    "periods, shown",
    [
        (2, ["2025-01-30", "2025-02-30"]),
        (99, list(KEYS)),
        (0, []),
        (-1, list(KEYS)[:-1]),
        (-9, []),
    ],
)
def test_multi_period_cuts_the_first_filled_items_keys(command, periods, shown):
    items = [
        item("us-gaap_NetIncomeLoss", None),
        item("us-gaap_Revenues", {"formatted_x": "1", **KEYS}),
    ]
    company = facts_company(items)
    result = command._fetch_multi_period(company, "IS", "income_statement", periods)
    assert result["periods"] == shown
    assert result["metrics"]["Revenue"] == (
        {"values": {k: KEYS[k] / 1e6 for k in shown}, "unit": "USD million"} if shown else {}
    )
    assert company.facts.calls == [("income_statement", 16, False)]


@pytest.mark.parametrize(
    "company, kind, error",
    [
        (Company(facts=None), "CF", "No facts for CF"),
        (facts_company([]), "IS", "IS data empty"),
        (
            facts_company([item("us-gaap_Assets", {"formatted": 1})], "balance_sheet"),
            "BS",
            "No periods",
        ),
        (facts_company([item("us-gaap_Assets", {})], "balance_sheet"), "BS", "No periods"),
    ],
)
def test_multi_period_failures(command, company, kind, error):
    error = error.replace("No periods", "No period columns found")
    assert command._fetch_multi_period(company, kind, tembrisk._STMT_METHOD[kind], 4) == {
        "error": error
    }


def test_multi_period_cash_flow_takes_the_latest_filing(command):
    company = Company(
        {"10-Q": [filing_with(quarterly_frame(), "cash_flow_statement")]}, facts=Facts({})
    )
    result = command._fetch_multi_period(company, "CF", "cash_flow_statement", 4)
    assert result["period"] == "2025-06-28" and "periods" not in result
    assert company.facts.calls == []


def test_fetch_kpis_refuses_wrong_types(command):
    with pytest.raises(TypeError):
        command._fetch_kpis(Company(), "IS", "4")
    with pytest.raises(KeyError):
        command._fetch_kpis(Company(), "ALL", None)


# ---- whole lines ---------------------------------------------------------------------------


def full_company():
    frames = {
        "income_statement": Statement(quarterly_frame()),
        "balance_sheet": RuntimeError("balance sheet broke"),
        "cash_flow_statement": Statement(
            statement_frame(
                [
                    (
                        "us-gaap_PaymentsToAcquireProductiveAssets",
                        "Capex",
                        0,
                        {"2025-06-28": 2_500_000},
                    )
                ],
                ["2025-06-28"],
            )
        ),
    }
    facts = Facts({("income_statement", False): Statement(items=[item("us-gaap_Revenues", KEYS)])})
    return Company({"10-Q": [Filing(Xbrl(frames))]}, facts=facts)


async def test_all_kinds_in_order_each_failing_alone(sim_host, sec, logs):
    sec.companies["AAPL"] = full_company()
    result = await sim_host.runop("tembrisk", " aapl ")
    assert list(result) == ["symbol", "IS", "BS", "CF"]
    assert result["symbol"] == "AAPL"
    assert result["IS"]["metrics"]["Revenue"]["values"] == {"2025-06-28 (Q3)": 94930.0}
    assert result["BS"] == {"error": "balance sheet broke"}
    assert result["CF"] == {
        "period": "2025-06-28",
        "metrics": {"Capital Expenditure": {"values": {"2025-06-28": 2.5}, "unit": "USD million"}},
    }
    assert sec.identities == ["Velkor desk@example.com"] and sec.lookups == ["AAPL"]
    assert logs.messages("ERROR") == ["[tembrisk] Error in single period BS: balance sheet broke"]


async def test_one_kind_with_periods(sim_host, sec):
    sec.companies["AAPL"] = full_company()
    result = await sim_host.runop("tembrisk", "AAPL is p2")
    assert result == {
        "symbol": "AAPL",
        "IS": {
            "periods": ["2025-01-30", "2025-02-30"],
            "metrics": {
                "Revenue": {"values": {"2025-01-30": 1.0, "2025-02-30": 2.0}, "unit": "USD million"}
            },
        },
    }


@pytest.mark.parametrize(
    "line, error",
    [
        ("", "Symbol is required. Usage: tembrisk <symbol> [kind]"),
        ("AAPL all", "Invalid kind 'ALL'. Use IS, BS, CF, or omit for all."),
        ("AAPL X p4", "Invalid kind 'X'. Use IS, BS, CF, or omit for all."),
        ("MSFT", "Failed to get company MSFT: no company MSFT"),
    ],
)
async def test_argument_and_lookup_errors(sim_host, sec, line, error):
    assert await sim_host.runop("tembrisk", line) == {"error": error}
    assert sec.lookups == (["MSFT"] if "MSFT" in line else [])


async def test_a_blank_symbol_is_reported_before_a_bad_kind(command, sec):
    command.symbol, command.kind, command.periods_str = "   ", "XX", ""
    assert await command.run() == {"error": "Symbol is required. Usage: tembrisk <symbol> [kind]"}
    assert sec.identities == []


async def test_a_kind_whose_fetch_raises(sim_host, sec, monkeypatch, logs):
    sec.companies["AAPL"] = full_company()

    def broken(self, company, kind, periods):
        if kind == "BS":
            raise LookupError("gone")
        return {} if kind == "CF" else {"period": "x", "metrics": {}}

    monkeypatch.setattr(IOpTembrisk, "_fetch_kpis", broken)
    assert await sim_host.runop("tembrisk", "AAPL") == {
        "symbol": "AAPL",
        "IS": {"period": "x", "metrics": {}},
        "BS": {"error": "gone"},
    }
    assert logs.messages("ERROR") == ["[tembrisk] Error fetching BS: gone"]


async def test_without_the_identity_setting_nothing_is_asked(sim_host, sec, monkeypatch):
    monkeypatch.delenv("VELKOR_EDGAR_EMAIL")
    result = await sim_host.runop("tembrisk", "AAPL")
    assert "VELKOR_EDGAR_EMAIL" in result["error"] and list(result) == ["error"]
    assert sec.lookups == [] and sec.identities == []


# ---- against the local SEC EDGAR --------------------------------------------------------------


async def test_figures_from_the_site(sim_host, filings_site):
    statements_company(filings_site)
    result = await sim_host.runop("tembrisk", "acme")
    assert list(result) == ["symbol", "IS", "BS", "CF"]
    assert result["IS"] == {
        "period": "2025-06-30",
        "metrics": {
            "Revenue": {"values": {"2025-06-30 (Q2)": 94930.0}, "unit": "USD million"},
            "EPS (Basic)": {"values": {"2025-06-30 (Q2)": 1.57}, "unit": "USD/share"},
        },
    }
    assert result["BS"]["metrics"] == {
        "Total Assets": {"values": {"2025-06-30": 331495.0}, "unit": "USD million"},
        "Goodwill": {"values": {"2025-06-30": 0.062}, "unit": "USD million"},
    }
    assert result["CF"]["metrics"]["Capital Expenditure"] == {
        "values": {"2025-06-30 (Q2)": 3462.0},
        "unit": "USD million",
    }
    assert filings_site.requests and all(agent == IDENTITY for _, agent in filings_site.requests)


async def test_quarters_from_the_sites_facts(sim_host, filings_site):
    statements_company(filings_site)
    assert await sim_host.runop("tembrisk", "ACME IS p2") == {
        "symbol": "ACME",
        "IS": {
            "periods": ["Q2 2025", "Q1 2025"],
            "metrics": {
                "Revenue": {"values": {"Q2 2025": 1000.0, "Q1 2025": 2000.0}, "unit": "USD million"}
            },
        },
    }


async def test_annual_reports_serve_all_but_the_cash_flow(sim_host, filings_site):
    statements_company(filings_site, forms=("10-K",), facts=False)
    result = await sim_host.runop("tembrisk", "ACME")
    assert (result["IS"]["period"], result["BS"]["period"]) == ("2025-06-30", "2025-06-30")
    assert result["CF"] == {"error": "No filing found for CF"}
    assert await sim_host.runop("tembrisk", "ACME CF p4") == {
        "symbol": "ACME",
        "CF": {"error": "No facts for CF"},
    }
