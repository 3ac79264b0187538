"""The `sec` command: its words, the metrics and their comparisons, segments, fourth quarters,
the choice of filing and the runs of quarters, against the local EDGAR of `support.edgar`."""

import math
import types

import pandas as pd
import pytest

from support import edgar as E
from velkor.cmds.fundamentals import sec as sec_module
from velkor.cmds.fundamentals.sec import IOpSec

USAGE = "Symbol is required. Usage: sec <symbol> [year] [quarter] [periods]"


@pytest.fixture
def op(fake_host):
    return IOpSec(fake_host)


def test_registration_and_help():
    assert IOpSec.__command_names__ == ["sec"]
    assert IOpSec.__command_category__ == "Fundamentals"
    assert IOpSec.requires_gateway is False
    assert sec_module.__doc__.startswith("Command: sec\n\nCategory: Fundamentals")
    assert "use the `filings` command" in sec_module.__doc__
    assert IOpSec.__doc__.startswith("SEC EDGAR financial data from SEC XBRL filings.")


def test_argmap(op):
    assert [(a.name, a.default) for a in op.argmap()] == [
        ("symbol", ""),
        ("year_input", ""),
        ("quarter_input", ""),
        ("periods_input", ""),
    ]


# ---- words ----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "text, year",
    [
        ("", None),
        ("2025", 2025),
        ("1900", 1900),
        ("2100", 2100),
        ("1850", None),
        ("3000", None),
        ("25", None),
        ("q1", None),
        ("Q2024", None),
        ("2025q1", None),
        ("all", None),
        ("+2024", 2024),
        ("p8", None),
    ],
)
def test_parse_year(op, text, year):
    assert op._parse_year(text) == year


@pytest.mark.parametrize(
    "text, quarters",
    [
        ("", []),
        ("q1", [1]),
        ("Q3", [3]),
        ("q1q2", [1, 2]),
        ("q12", [1, 2]),
        ("q11", [1, 1]),
        ("q5", []),
        ("all", []),
        ("p4", [4]),
        ("2024", [2, 2, 4]),
    ],
)
def test_parse_quarter(op, text, quarters):
    assert op._parse_quarter(text) == quarters


@pytest.mark.parametrize(
    "text, periods",
    [
        ("", 1),
        ("all", None),
        ("ALL", None),
        ("p0", None),
        ("P0", None),
        ("p00", 0),
        ("p8", 8),
        ("P12", 12),
        ("8", 8),
        ("p-2", -2),
        ("p", 4),
        ("px", 4),
        ("x", 4),
    ],
)
def test_parse_periods(op, text, periods):
    assert op._parse_periods(text) == periods


@pytest.mark.parametrize(
    "words, parsed",
    [
        (
            ["PLTR", "2024", "q3", "p4"],
            {"symbol": "PLTR", "year": 2024, "quarters": [3], "periods": 4},
        ),
        ([], {"symbol": "", "year": None, "quarters": [], "periods": 8}),
        (
            ["q2", "msft", "3", "q1", "all", "1850", "02024"],
            {"symbol": "MSFT", "year": 2024, "quarters": [1, 2, 3], "periods": None},
        ),
        (["BRK.B", "7", "-3", "2.5"], {"symbol": "", "year": None, "quarters": [], "periods": 8}),
    ],
)
def test_parse_args(op, words, parsed):
    assert op._parse_args(words) == parsed


@pytest.fixture
def requests(monkeypatch):
    """The request values `run` hands to `_earnings`."""
    seen = []

    async def earnings(self, symbol, year, quarters, periods):
        seen.append((symbol, year, quarters, periods))
        return {"symbol": symbol}

    monkeypatch.setattr(IOpSec, "_earnings", earnings)
    return seen


@pytest.mark.parametrize(
    "line, year, quarters, periods",
    [
        ("msft", None, [], 1),
        ("MSFT 2025 q1", 2025, [1], 1),
        ("MSFT p8", None, [], 8),
        ("MSFT P8", None, [], 8),
        ("MSFT q3 q1", None, [1, 3], 1),
        ("MSFT Q1 2024", None, [1, 2, 4], 1),
        ("MSFT 2025 q11", 2025, [1, 1], 1),
        ("MSFT q9 q11", None, [1, 1], 1),
        ("MSFT 2025 q5", 2025, [], 1),
        ("MSFT 1850", None, [], 1),
        ("MSFT 2025q1", None, [], 1),
        ("MSFT all", None, [], 1),
        ("MSFT 2025 p8", 2025, [], 1),
        ("MSFT 2025 p4", 2025, [4], 1),
        ("MSFT 2025 q1 all", 2025, [1], None),
        ("MSFT 2025 q1 p00", 2025, [1], 0),
        ("MSFT 2025 q1 px", 2025, [1], 4),
        ("MSFT p4 q1 p8", None, [1], 4),
    ],
)
async def test_run_reads_the_words(offline_sim_host, requests, line, year, quarters, periods):
    assert await offline_sim_host.runop("sec", line) == {"symbol": "MSFT"}
    assert requests == [("MSFT", year, quarters, periods)]


async def test_run_logs_the_request_and_refuses_a_missing_symbol(offline_sim_host, requests, logs):
    assert await offline_sim_host.runop("sec", "") == {"error": USAGE}
    assert requests == [] and logs.messages("INFO") == []
    await offline_sim_host.runop("sec", "msft")
    assert logs.messages("INFO") == ["[sec] earnings MSFT year=None quarters=[] periods=1"]


# ---- metrics --------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "value, parsed",
    [
        (None, None),
        (float("nan"), None),
        (42, 42.0),
        (True, 1.0),
        ("1,234", 1234.0),
        ("1,234.5", 1234.5),
        ("  12%  ", 12.0),
        ("-3.5", -3.5),
        ("1e3", 1000.0),
        ("(123)", None),
        ("-", None),
        ("N/A", None),
        ("nan", None),
        ("", None),
        ("   ", None),
        ("n/a", None),
        ("1_000", None),
        ("inf", math.inf),
    ],
)
def test_safe_parse(op, value, parsed):
    result = op._safe_parse(value)
    assert result == parsed and (parsed is None or type(result) is float)


def test_safe_parse_reads_other_spellings_of_nan(op):
    assert math.isnan(op._safe_parse("NaN"))


def table(rows, columns=("2024-09-30 (Q3)", "2024-06-30 (Q2)")):
    """A statement table: rows of (label, concept, values...)."""
    return pd.DataFrame([dict(label=r[0], concept=r[1], **dict(zip(columns, r[2:]))) for r in rows])


COLS = ["2024-09-30 (Q3)", "2024-06-30 (Q2)"]


def test_extract_metrics(op):
    df = table(
        [
            ("Cost of revenue", "us-gaap_CostOfRevenue", 500e6, 400e6),
            ("Total revenue", "us-gaap_Revenues", 1_500_000_000, 1e9),
            ("Operating income", "us-gaap_OperatingIncomeLoss", None, "n/a"),
            ("Income from operations", "x", 375e6, 0),
            ("Net income,\nbasic", "x", 300e6, 200e6),
            ("basic", "us-gaap_EarningsPerShareBasic", 1.25, 1.0),
        ]
    )
    metrics = op._extract_metrics(df, COLS)
    assert list(metrics) == ["Revenue", "Operating Income", "Net Income", "EPS", "Operating Margin"]
    # The first matching row with a value wins, even a cost line mentioning revenue.
    assert metrics["Revenue"] == {"values": {COLS[0]: 500.0, COLS[1]: 400.0}}
    assert metrics["Operating Income"] == {"values": {COLS[0]: 375.0, COLS[1]: 0.0}}
    assert metrics["Net Income"]["values"] == {COLS[0]: 300.0, COLS[1]: 200.0}
    assert metrics["EPS"]["values"] == {COLS[0]: 1.25, COLS[1]: 1.0}
    assert metrics["Operating Margin"] == {
        "values": {COLS[0]: 0.75, COLS[1]: 0.0},
        "is_ratio": True,
    }


@pytest.mark.parametrize(
    "df, cols",
    [(None, COLS), (pd.DataFrame(), COLS), (table([("Revenue", "x", 1, 2)]), COLS[:1])],
)
def test_extract_metrics_answers_empty(op, df, cols):
    assert op._extract_metrics(df, cols) == {}


def test_extract_metrics_margin_needs_revenue_and_an_index_label(op):
    df = pd.DataFrame(
        {COLS[0]: [0.0, 50e6], COLS[1]: [None, 10e6]}, index=["Net Sales", "Operating Income"]
    )
    metrics = op._extract_metrics(df, COLS)
    assert list(metrics) == ["Revenue", "Operating Income"]


def test_comparisons_over_eight_quarters(op):
    cols = [f"c{i}" for i in range(8)]
    values = {c: 100.0 + 10 * (7 - i) for i, c in enumerate(cols)}
    metrics = {
        "Revenue": {"values": dict(values)},
        "Operating Margin": {"values": {"c0": 0.25, "c1": 0.5}, "is_ratio": True},
        "Net Income": {"values": {"c0": -50.0, "c1": -100.0, "c2": 0.0}},
        "EPS": {"values": {"c0": 0.0, "c1": 100.0}},
        "Lonely": {"values": {"c0": 1.0}},
    }
    out = op._calculate_comparisons(metrics, cols)
    assert out is metrics
    revenue = out["Revenue"]
    assert list(revenue) == ["values", "yoy", "qoq"]
    assert revenue["qoq"]["c0"] == {
        "value": (170 - 160) / 160,
        "prior_period": "c1",
        "current": 170.0,
        "prior": 160.0,
    }
    assert revenue["yoy"]["c0"]["prior_period"] == "c4"
    assert list(revenue["yoy"]) == ["c0", "c1", "c2", "c3"] and list(revenue["qoq"]) == cols[:7]
    assert out["Operating Margin"]["qoq"]["c0"]["value"] == -0.25
    assert out["Net Income"]["qoq"] == {
        "c0": {"value": -0.5, "prior_period": "c1", "current": -50.0, "prior": -100.0}
    }
    assert out["EPS"]["qoq"]["c0"]["value"] == -1.0
    assert out["Lonely"] == {"values": {"c0": 1.0}}
    assert op._calculate_comparisons({"x": {"values": {"a": 1.0}}}, ["a"]) == {
        "x": {"values": {"a": 1.0}}
    }


@pytest.mark.parametrize(
    "curr, prev, change", [(110, 100, 0.1), (5, 0, None), (None, 100, None), (1, None, None)]
)
def test_calculate_yoy(op, curr, prev, change):
    assert op._calculate_yoy(curr, prev) == change


# ---- segments -------------------------------------------------------------------------------

AXIS = "us-gaap:StatementBusinessSegmentsAxis"


def segment_table(rows, columns=COLS):
    return pd.DataFrame(
        [
            dict(label=r[0], concept=r[1], dimension_axis=r[2], **dict(zip(columns, r[3:])))
            for r in rows
        ]
    )


def test_extract_segments_grouped(op):
    df = segment_table(
        [
            ("Total", "us-gaap_Revenues", None, 9e9, 8e9),
            ("Cloud", "us-gaap_Revenues", AXIS, 2_500_000_000, None),
            ("Cloud", "us-gaap_CostOfRevenue", AXIS, 1e9, 1e9),
            ("Empty", "us-gaap_Revenues", AXIS, None, "-"),
            ("Empty", "us-gaap_Revenues", AXIS, 5e6, 5e6),
            ("Hardware", "us-gaap_CostOfRevenueAndRevenue", "srt:ProductOrServiceAxis", 1, 2),
            ("Services", "us-gaap_OperatingExpenses", "x:ConsolidationItemsAxis", 3e6, 4e6),
            ("Shipping COST", "x_Other", AXIS, 5e6, 6e6),
            ("Other", "x_Other", AXIS, 7e6, 8e6),
            ("lower", "x_Revenues", "x:businesssegmentsAxis", 1e6, 1e6),
            ("", "us-gaap_Revenues", AXIS, 1e6, 1e6),
        ]
    )
    assert op._extract_segments(df, COLS) == {
        "revenue": {
            "Cloud": {"values": {COLS[0]: 2500.0}},
            "Hardware": {"values": {COLS[0]: 1e-6, COLS[1]: 2e-6}},
        },
        "operating_income": {"Services": {"values": {COLS[0]: 3.0, COLS[1]: 4.0}}},
        "cost": {"Shipping COST": {"values": {COLS[0]: 5.0, COLS[1]: 6.0}}},
        "other": {"Other": {"values": {COLS[0]: 7.0, COLS[1]: 8.0}}},
    }
    assert op._extract_segments(df, COLS, "") == op._extract_segments(df, COLS)


def test_extract_segments_flat(op):
    df = segment_table(
        [
            ("Cloud", "x_Other", AXIS, 1e6, 1e6),
            ("Cloud", "us-gaap_Revenues", AXIS, 2e6, 1e6),
            ("Devices", "us-gaap_Revenues", AXIS, None, 1e6),
            ("Devices", "us-gaap_Revenues", AXIS, 9e6, 1e6),
            ("Ops", "us-gaap_OperatingIncomeLoss", AXIS, 4e6, 1e6),
        ]
    )
    assert op._extract_segments(df, [], COLS[0]) == {"Cloud": 2.0, "Ops": 4.0}


@pytest.mark.parametrize(
    "df",
    [
        segment_table([("Cloud", "us-gaap_Revenues", None, 1e6, 1e6)]),
        table([("Cloud", "us-gaap_Revenues", 1e6, 1)]),
    ],
)
def test_extract_segments_without_segment_rows(op, df):
    assert op._extract_segments(df, COLS) == {} and op._extract_segments(df, [], COLS[0]) == {}


# ---- filing quarter -------------------------------------------------------------------------


def filing_with_columns(*columns):
    statement = types.SimpleNamespace(
        to_dataframe=lambda: pd.DataFrame(columns=["label", *columns])
    )
    statements = types.SimpleNamespace(income_statement=lambda view: statement)
    return types.SimpleNamespace(xbrl=lambda: types.SimpleNamespace(statements=statements))


@pytest.mark.parametrize(
    "columns, quarter",
    [
        (["2024-09-30 (Q3)", "2024-06-30 (Q2)"], 3),
        (["2024-09-30 (Q3) YTD"], 3),
        (["2024-12-31 (FY)"], 4),
        (["2024-12-31 (FY"], 4),
        (["2024 (FY) (Q2)"], 4),
        (["2024-09-30 (Q12)"], 12),
        (["2024-09-30 (Qx)", "2024-06-30 (Q2)"], None),
        (["(Q1) and (Q2)"], 2),
        (["2024-09-30 (YTD)"], None),
        ([], None),
    ],
)
def test_filing_period_quarter(op, columns, quarter):
    assert op._get_filing_period_quarter(filing_with_columns(*columns)) == quarter


def test_filing_period_quarter_without_xbrl(op):
    assert op._get_filing_period_quarter(types.SimpleNamespace(xbrl=lambda: None)) is None


# ---- fourth-quarter segments ----------------------------------------------------------------


@pytest.fixture
def lookups(monkeypatch):
    """Flat segment maps by (form, quarter) for `_calculate_q4_segments`; annual reports read as Q4."""
    maps: dict = {}
    calls = []

    def segments_for(self, company, form, year, quarter):
        calls.append((form, year, quarter))
        return dict(maps.get((form, quarter), {}))

    monkeypatch.setattr(IOpSec, "_get_xbrl_segments_for_filing", segments_for)
    monkeypatch.setattr(IOpSec, "_get_filing_period_quarter", lambda self, f: f)
    maps["calls"] = calls
    return maps


class Reports:
    def __init__(self, quarters=(4,), fail=False):
        self.quarters, self.fail = list(quarters), fail

    def get_filings(self, form, amendments):
        assert (form, amendments) == ("10-K", False)
        if self.fail:
            raise RuntimeError("listing failed")
        return self.quarters


def test_q4_segments_derive_and_group(op, lookups):
    lookups[("10-Q", 1)] = {
        "Cloud": 20.0,
        "Cost of revenue": 10.0,
        "Operating expenses": 40.0,
        "Gone": 5.0,
    }
    lookups[("10-Q", 2)] = {
        "Cloud": 30.0,
        "Cost of revenue": 10.0,
        "Operating expenses": 40.0,
        "Zero": 0.0,
    }
    lookups[("10-Q", 3)] = {
        "Cloud": 25.0,
        "Cost of revenue": 10.0,
        "Operating expenses": 30.0,
        "Gone": -5.0,
    }
    lookups[("10-K", 4)] = {
        "Operating expenses": 100.0,
        "Cloud": 100.0,
        "Cost of revenue": 30.0,
        "Operating cost": 1.0,
        "COST OF SALES": 1.0,
        "Gone": 7.0,
        "Zero": 1.0,
        "Tiny": 10.12345,
    }
    lookups[("10-Q", 1)]["Tiny"] = 0.0000001
    assert op._calculate_q4_segments(Reports([2, 4]), 2024) == {
        "revenue": {"Cloud": {"values": {"Q4": 25.0}}, "Tiny": {"values": {"Q4": 10.123}}},
        "cost": {"Cost of revenue": {"values": {"Q4": 0.0}}},
        "operating_income": {"Operating expenses": {"values": {"Q4": -10.0}}},
    }
    assert lookups["calls"] == [
        ("10-Q", 2024, 1),
        ("10-Q", 2024, 2),
        ("10-Q", 2024, 3),
        ("10-K", 2024, 4),
    ]


def test_q4_segments_need_all_three_quarters(op, lookups):
    lookups[("10-Q", 1)] = {"Cloud": 20.0}
    lookups[("10-Q", 3)] = {"Cloud": 25.0}
    lookups[("10-K", 4)] = {"Cloud": 100.0}
    assert op._calculate_q4_segments(Reports(), 2024) == {}


@pytest.mark.parametrize("reports", [Reports([1, 2, None]), Reports([])])
def test_q4_segments_need_an_annual_report(op, lookups, reports):
    for q in (1, 2, 3):
        lookups[("10-Q", q)] = {"Cloud": 1.0}
    lookups[("10-K", 4)] = {"Cloud": 100.0}
    assert op._calculate_q4_segments(reports, 2024) == {}


def test_q4_segments_listing_failure_warns(op, lookups, logs):
    for q in (1, 2, 3):
        lookups[("10-Q", q)] = {"Cloud": 1.0}
    assert op._calculate_q4_segments(Reports(fail=True), 2024) == {}
    assert logs.messages("WARNING") == ["[sec] Failed to get FY segments: listing failed"]


def test_q4_segments_want_an_integer_year(op):
    with pytest.raises(TypeError):
        op._calculate_q4_segments(Reports(), None)


# ---- one filing -----------------------------------------------------------------------------


def xbrl_of(df):
    statement = None if df is None else types.SimpleNamespace(to_dataframe=lambda: df)
    return types.SimpleNamespace(
        statements=types.SimpleNamespace(income_statement=lambda view: statement)
    )


async def test_single_period_result(op, logs):
    df = segment_table(
        [
            ("Revenue", "us-gaap_Revenues", None, 200e6, 100e6, 50e6),
            ("Operating income", "us-gaap_OperatingIncomeLoss", None, 50e6, 20e6, 10e6),
            ("Cloud", "us-gaap_Revenues", AXIS, 120e6, 60e6, 30e6),
        ],
        columns=["2024-09-30 (Q3)", "2023-09-30 (Q3)", "2024-09-30 (YTD)"],
    )
    result = await op._earnings_single_period("MSFT", None, xbrl_of(df))
    cols = ["2024-09-30 (Q3)", "2023-09-30 (Q3)", "2024-09-30 (YTD)"]
    assert list(result) == ["symbol", "periods", "consolidated", "segments"]
    assert result["periods"] == cols
    assert result["consolidated"]["Revenue"]["qoq"]["2024-09-30 (Q3)"]["value"] == 1.0
    assert result["consolidated"]["Operating Margin"]["values"] == {
        c: 0.25 if i == 0 else 0.2 for i, c in enumerate(cols)
    }
    assert result["segments"] == {
        "revenue": {"Cloud": {"values": dict(zip(cols, [120.0, 60.0, 30.0]))}}
    }

    given = {}
    again = await op._earnings_single_period(
        "MSFT", None, xbrl_of(df), segments=given, periods_override=["Q4 2024"]
    )
    assert again["segments"] is given and again["periods"] == ["Q4 2024"]
    assert list(again["consolidated"]["Revenue"]["values"]) == cols
    assert (await op._earnings_single_period("MSFT", None, xbrl_of(df), periods_override=[]))[
        "periods"
    ] == cols
    assert logs.messages("ERROR") == []


async def test_single_period_one_column(op):
    df = table([("Revenue", "x", 1e6)], columns=["2024-09-30 (Q3)"])
    result = await op._earnings_single_period("MSFT", None, xbrl_of(df))
    assert (
        result["periods"] == ["2024-09-30 (Q3)"]
        and result["consolidated"] == {}
        and result["segments"] == {}
    )


@pytest.mark.parametrize(
    "df, error",
    [
        (None, "No income statement found for MSFT"),
        (pd.DataFrame(), "Could not convert income statement to DataFrame for MSFT"),
        (
            pd.DataFrame({"label": ["x"], "concept": ["y"], "level": [0]}),
            "No period columns found for MSFT",
        ),
    ],
)
async def test_single_period_errors(op, logs, df, error):
    assert await op._earnings_single_period("MSFT", None, xbrl_of(df)) == {"error": error}
    assert logs.messages("ERROR") == []


async def test_single_period_failure_is_logged(op, logs, monkeypatch):
    def broken(self, df, period_cols, seg_col=None):
        raise ValueError("bad segments")

    monkeypatch.setattr(IOpSec, "_extract_segments", broken)
    df = table([("Revenue", "x", 1e6, 2e6)])
    assert await op._earnings_single_period("MSFT", None, xbrl_of(df)) == {
        "error": "Failed to fetch single period data: bad segments"
    }
    assert logs.messages("ERROR") == ["[sec] Error in single period fetch for MSFT: bad segments"]


@pytest.mark.parametrize(
    "kwargs", [{"symbol": 1}, {"segments": []}, {"periods_override": ("Q4 2024",)}]
)
def test_single_period_checks_its_arguments_at_the_call(op, kwargs):
    args = {"symbol": "MSFT", "filing": None, "xbrl": None, **kwargs}
    with pytest.raises(TypeError):
        op._earnings_single_period(**args)


# ---- against the local EDGAR ----------------------------------------------------------------

Q = {q: f"2024-{m} (Q{q})" for q, m in ((1, "03-31"), (2, "06-30"), (3, "09-30"))}
PRIOR = {q: c.replace("2024", "2023") for q, c in Q.items()}


def quarterly(q, filed, cloud, devices, *, year_columns=True):
    cols = [Q[q], PRIOR[q]] if year_columns else [PRIOR[q]]
    total = [cloud + devices, cloud + devices - 10e9][: len(cols)]
    rows = E.income_rows(
        cols,
        revenue=total,
        segments={
            "Cloud": [cloud, cloud - 5e9][: len(cols)],
            "Devices": [devices, devices - 5e9][: len(cols)],
        },
        operating=[t / 4 for t in total],
        net=[t / 5 for t in total],
        eps=[2.5, 2.0][: len(cols)],
    )
    return E.filing("10-Q", cols[0][:10], filed=filed, rows=rows)


def annual(filed, cloud, devices, year=2024):
    cols = [f"{year}-12-31 (FY)", f"{year - 1}-12-31 (FY)"]
    total = [cloud + devices, cloud + devices - 40e9]
    rows = E.income_rows(
        cols,
        revenue=total,
        segments={"Cloud": [cloud, cloud - 20e9], "Devices": [devices, devices - 20e9]},
        operating=[t / 4 for t in total],
        net=[t / 5 for t in total],
        eps=[10.0, 8.0],
    )
    return E.filing("10-K", cols[0][:10], filed=filed, rows=rows)


def year_of_reports(*, q2=True, annual_filed="2025-02-01"):
    """A calendar-year company's 2024: three quarterly reports and the annual report."""
    filings = [
        quarterly(3, "2024-10-30", 50e9, 50e9),
        quarterly(1, "2024-04-30", 40e9, 45e9),
    ]
    if q2:
        filings.insert(1, quarterly(2, "2024-07-30", 45e9, 48e9))
    filings.insert(
        0 if annual_filed > "2024-10-30" else len(filings), annual(annual_filed, 200e9, 190e9)
    )
    return filings


async def test_latest_third_quarter_pairs_with_a_later_annual_report(
    offline_sim_host, edgar_site, logs
):
    edgar_site.add(E.company("MSFT", filings=year_of_reports()))
    result = await offline_sim_host.runop("sec", "MSFT")
    assert result["periods"] == ["Q4 2024"]
    assert list(result["consolidated"]["Revenue"]["values"]) == [
        "2024-12-31 (FY)",
        "2023-12-31 (FY)",
    ]
    assert result["consolidated"]["Revenue"]["values"]["2024-12-31 (FY)"] == 390_000.0
    assert result["segments"] == {
        "revenue": {
            "Cloud": {"values": {"Q4": 200_000.0 - 135_000.0}},
            "Devices": {"values": {"Q4": 190_000.0 - 143_000.0}},
        }
    }
    assert logs.messages("INFO")[:2] == [
        "[sec] earnings MSFT year=None quarters=[] periods=1",
        "[sec] Fetching earnings for MSFT year=None quarters=[] periods=1",
    ]
    assert {agent for _, agent in edgar_site.requests} == {E.IDENTITY}


async def test_latest_third_quarter_pairs_with_an_older_annual_report(offline_sim_host, edgar_site):
    """The annual report of the year before, filed before the third-quarter report, is still
    the one paired with it: the answer is that annual report's fourth quarter."""
    filings = year_of_reports(annual_filed="2025-02-01")[1:] + [
        annual("2024-02-01", 150e9, 140e9, 2023)
    ]
    edgar_site.add(E.company("MSFT", filings=filings))
    result = await offline_sim_host.runop("sec", "MSFT")
    assert result["periods"] == ["Q4 2023"]
    assert list(result["consolidated"]["Revenue"]["values"]) == [
        "2023-12-31 (FY)",
        "2022-12-31 (FY)",
    ]


@pytest.mark.parametrize(
    "filings", [pytest.param(year_of_reports(q2=False), id="second-quarter-missing")]
)
async def test_third_quarter_answers_by_itself(offline_sim_host, edgar_site, filings):
    edgar_site.add(E.company("MSFT", filings=filings))
    result = await offline_sim_host.runop("sec", "MSFT")
    assert result["periods"] == [Q[3], PRIOR[3]]
    assert result["segments"]["revenue"]["Cloud"]["values"] == {Q[3]: 50_000.0, PRIOR[3]: 45_000.0}


async def test_latest_second_quarter(offline_sim_host, edgar_site):
    edgar_site.add(
        E.company(
            "MSFT",
            filings=[quarterly(2, "2024-07-30", 45e9, 48e9), annual("2024-02-01", 1e9, 1e9, 2023)],
        )
    )
    result = await offline_sim_host.runop("sec", "MSFT 2023")
    assert result["periods"] == [Q[2], PRIOR[2]]
    assert result["consolidated"]["EPS"]["values"] == {Q[2]: 2.5, PRIOR[2]: 2.0}


@pytest.mark.parametrize(
    "line, periods",
    [
        ("MSFT 2024 q2", [Q[2], PRIOR[2]]),
        ("MSFT 2023 q1", [Q[1], PRIOR[1]]),  # the 2023 column of the 2024 report: the newest match
        ("MSFT 2024 q4", ["Q4 2024"]),
        ("MSFT 2024 q14", ["Q4 2024"]),
        ("MSFT 2025 q2", [Q[3], PRIOR[3]]),  # no match: the latest report answers
        ("MSFT q2", [Q[3], PRIOR[3]]),
    ],
)
async def test_asked_quarter_and_year(offline_sim_host, edgar_site, line, periods):
    edgar_site.add(
        E.company(
            "MSFT",
            filings=year_of_reports(annual_filed="2024-02-01")
            + [annual("2025-02-01", 200e9, 190e9)],
        )
    )
    result = await offline_sim_host.runop("sec", line)
    assert result["periods"] == periods


async def test_annual_reports_only(offline_sim_host, edgar_site):
    # No quarterly reports: no fourth quarter can be derived, so the annual report answers.
    edgar_site.add(E.company("MSFT", filings=[annual("2025-02-01", 200e9, 190e9)]))
    result = await offline_sim_host.runop("sec", "MSFT")
    assert result["periods"] == ["2024-12-31 (FY)", "2023-12-31 (FY)"]
    assert result["segments"]["revenue"]["Cloud"]["values"]["2024-12-31 (FY)"] == 200_000.0


async def test_annual_report_without_a_fiscal_year_column(offline_sim_host, edgar_site, logs):
    rows = E.income_rows(["2024-12-31 (Q4)"], revenue=[100e9])
    edgar_site.add(
        E.company("MSFT", filings=[E.filing("10-K", "2024-12-31", filed="2025-02-01", rows=rows)])
    )
    result = await offline_sim_host.runop("sec", "MSFT")
    assert result["error"].startswith("Failed to fetch XBRL data: ") and "year" in result["error"]
    assert len(logs.messages("ERROR")) == 1


@pytest.mark.parametrize(
    "filings, error",
    [
        ([E.filing("20-F", "2024-12-31", filed="2025-03-01")], "No filings found for MSFT"),
        ([E.filing("10-Q", "2024-09-30", filed="2024-10-30", xbrl=False)], "No XBRL data for MSFT"),
    ],
)
async def test_no_usable_filing(offline_sim_host, edgar_site, logs, filings, error):
    edgar_site.add(E.company("MSFT", filings=filings))
    assert await offline_sim_host.runop("sec", "MSFT") == {"error": error}
    assert logs.messages("ERROR") == []


async def test_unknown_company(offline_sim_host, edgar_site, logs):
    result = await offline_sim_host.runop("sec", "ZZZZQQ")
    assert result["error"].startswith("Failed to fetch XBRL data: ")
    assert [m.split(":")[0] for m in logs.messages("ERROR")] == [
        "[sec] Error in XBRL fetch for ZZZZQQ"
    ]


@pytest.mark.parametrize("word", ["sec", "filings"])
async def test_missing_email_stops_before_any_request(
    offline_sim_host, edgar_site, monkeypatch, word
):
    monkeypatch.setenv("VELKOR_EDGAR_EMAIL", "  ")
    edgar_site.add(E.company("MSFT", filings=year_of_reports()))
    result = await offline_sim_host.runop(word, "MSFT p4")
    assert list(result) == ["error"] and "VELKOR_EDGAR_EMAIL" in result["error"]
    assert edgar_site.requests == []


# ---- runs of quarters -----------------------------------------------------------------------

QUARTERS = [
    ("2025-06-30 (Q2)", 2025, "Q2"),
    ("2025-03-31 (Q1)", 2025, "Q1"),
    ("2024-12-31 (Q4)", 2024, "Q4"),
    ("2024-09-30 (Q3)", 2024, "Q3"),
    ("2024-06-30 (Q2)", 2024, "Q2"),
    ("2024-03-31 (Q1)", 2024, "Q1"),
]
NAMES = ["Q2 2025", "Q1 2025", "Q4 2024", "Q3 2024", "Q2 2024", "Q1 2024"]


def quarter_facts():
    def concept(name, label, base, unit="USD"):
        return E.fact(
            name,
            label,
            [
                E.fact_entry(c, base * (1 + i / 10), fy=fy, fp=fp)
                for i, (c, fy, fp) in enumerate(QUARTERS)
            ],
            unit=unit,
        )

    return [
        concept("Revenues", "Revenues", 100e9),
        concept("NetIncomeLoss", "Net Income (Loss)", 20e9),
    ]


async def test_runs_of_quarters(offline_sim_host, edgar_site):
    edgar_site.add(E.company("MSFT", facts=quarter_facts()))
    result = await offline_sim_host.runop("sec", "MSFT p4")
    assert list(result) == ["symbol", "filter", "periods", "consolidated"]
    assert result["filter"] == {"year": None, "quarters": [], "periods": 4}
    assert result["periods"] == NAMES[:4]
    revenue = result["consolidated"]["Revenue"]
    assert list(revenue["values"]) == NAMES  # every column, not only those shown
    assert revenue["values"]["Q2 2025"] == 100_000.0
    assert revenue["yoy"]["Q2 2025"]["prior_period"] == "Q2 2024"
    assert "Q1 2024" not in revenue["qoq"]


@pytest.mark.parametrize(
    "line, shown",
    [
        ("MSFT 2024 q2 all", ["Q2 2024"]),
        ("MSFT q1 q3 all", ["Q1 2025", "Q3 2024", "Q1 2024"]),
        ("MSFT 2024 q1 p-1", []),
        ("MSFT 2025 q1q2 all", ["Q2 2025", "Q1 2025"]),
        ("MSFT 2025 q1 p0", ["Q1 2025"]),
    ],
)
async def test_runs_of_quarters_filtered(offline_sim_host, edgar_site, line, shown):
    edgar_site.add(E.company("MSFT", facts=quarter_facts()))
    result = await offline_sim_host.runop("sec", line)
    if shown:
        assert result["periods"] == shown
    else:
        assert result == {"error": "No data found for specified filters (year=2024, quarters=[1])"}


@pytest.mark.parametrize(
    "columns, year, quarters, periods, shown",
    [
        (NAMES, None, [], None, NAMES),
        (NAMES, None, None, 4, NAMES[:4]),
        (NAMES, 2024, [], 2, ["Q4 2024", "Q3 2024"]),
        (NAMES, 0, [], 0, NAMES),
        (NAMES, None, [2], -1, ["Q2 2025"]),
        (NAMES, 1999, [], None, []),
    ],
)
def test_extract_display_periods(op, columns, year, quarters, periods, shown):
    assert op._extract_display_periods(columns, year, quarters, periods) == shown


@pytest.mark.parametrize(
    "periods, single", [(1, True), (None, False), (0, False), (2, False), (8, False), (-1, False)]
)
def test_is_single_period(op, periods, single):
    assert op._is_single_period(periods) is single


async def test_runs_of_quarters_errors(offline_sim_host, edgar_site, logs):
    edgar_site.add(E.company("MSFT"), E.company("AAPL", facts=b"{not json"))
    assert await offline_sim_host.runop("sec", "MSFT p8") == {"error": "No facts found for MSFT"}
    unknown = await offline_sim_host.runop("sec", "ZZZZQQ p8")
    assert unknown["error"].startswith("Failed to get company ZZZZQQ: ")
    assert logs.messages("ERROR") == []
    broken = await offline_sim_host.runop("sec", "AAPL p8")
    assert broken["error"].startswith("Failed to fetch multi-period data: ")
    assert [m.split(": ")[0] for m in logs.messages("ERROR")] == [
        "[sec] Error fetching multi-period data for AAPL"
    ]


def test_terminal(edgar_site, run_terminal):
    """Long (about 9 s): a terminal and its simulated gateway start as processes."""
    edgar_site.add(E.company("MSFT", filings=year_of_reports()))
    done = run_terminal("sec MSFT", "sec")
    assert "'Q4 2024'" in done.stdout and USAGE in done.stdout


# ---- segment look-up across filings ---------------------------------------------------------


class Report:
    """A filing whose statement has `columns`; its second read fails when `breaks`."""

    def __init__(self, columns, rows=(), breaks=False):
        self.columns, self.rows, self.breaks, self.reads = list(columns), list(rows), breaks, 0

    def xbrl(self):
        self.reads += 1
        if self.breaks and self.reads > 1:
            raise ConnectionError("boom")
        df = (
            segment_table(self.rows, columns=self.columns)
            if self.rows
            else pd.DataFrame(columns=["label", *self.columns])
        )
        statement = types.SimpleNamespace(to_dataframe=lambda: df)
        return types.SimpleNamespace(
            statements=types.SimpleNamespace(income_statement=lambda view: statement)
        )


class Company:
    def __init__(self, *reports):
        self.reports, self.asked = list(reports), []

    def get_filings(self, **kwargs):
        self.asked.append(kwargs)
        return self.reports

    def __str__(self):
        return "Company(X)"


CLOUD = [("Cloud", "us-gaap_Revenues", AXIS, 1e6, 2e6, 3e6)]


@pytest.mark.parametrize(
    "quarter, reports, found",
    [
        # the year-to-date column is passed over; the next report's plain quarter column answers
        (
            2,
            [
                Report(["2024-06-30 (Q2) YTD", "2024-06-30 (YTD)"], CLOUD[:1]),
                Report(["2024-06-30 (Q2)", "2023-06-30 (Q2)", "x"], CLOUD),
            ],
            {"Cloud": 1.0},
        ),
        (2, [Report(["2023-06-30 (Q2)", "2024-06-30 (Q2)", "x"], CLOUD)], {"Cloud": 2.0}),
        (4, [Report(["2024-12-31 (Q4)", "2024-12-31 (FY)", "x"], CLOUD)], {"Cloud": 2.0}),
        (
            2,
            [Report(["2024-09-30 (Q3)", "2024-06-30 (Q2)", "x"], CLOUD)],
            {},
        ),  # the report is of Q3
        (1, [], {}),
    ],
)
def test_segment_lookup(op, monkeypatch, logs, quarter, reports, found):
    monkeypatch.setenv("VELKOR_EDGAR_EMAIL", E.EMAIL)
    company = Company(*reports)
    assert op._get_xbrl_segments_for_filing(company, "10-Q", 2024, quarter) == found
    assert company.asked == [{"form": "10-Q"}] and logs.messages("WARNING") == []


def test_segment_lookup_failure_ends_it(op, monkeypatch, logs):
    monkeypatch.setenv("VELKOR_EDGAR_EMAIL", E.EMAIL)
    later = Report(["2024-06-30 (Q2)"], CLOUD)
    company = Company(Report(["2024-06-30 (Q2)"], CLOUD, breaks=True), later)
    assert op._get_xbrl_segments_for_filing(company, "10-Q", 2024, 2) == {}
    assert logs.messages("WARNING") == ["[sec] Failed to get Q2 segments for Company(X): boom"]
    assert later.reads == 0
