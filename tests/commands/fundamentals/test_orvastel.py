"""The `orvastel` command: the periods argument, the line items of a statement frame, the
single-filing and multi-period hierarchies, and whole lines on the host (edgartools' look-ups
answered by stand-ins)."""

import math

import pandas as pd
import pytest

from support.edgar import IDENTITY
from support.edgar_filings import (
    Company,
    Facts,
    Filing,
    Statement,
    Xbrl,
    filings_site,
    sec,
    statements_company,
)  # noqa: F401
from velkor.cmds.fundamentals import orvastel
from velkor.cmds.fundamentals.orvastel import IOpOrvastel

NOTE = "Multi-period CF not available via Facts API; use single-period mode"


def test_tables():
    assert (orvastel.KIND_IS, orvastel.KIND_BS, orvastel.KIND_CF, orvastel.KIND_ALL) == (
        "IS",
        "BS",
        "CF",
        "ALL",
    )
    assert list(orvastel.STATEMENT_METHODS.items()) == [
        ("IS", ("income_statement", "Income Statement")),
        ("BS", ("balance_sheet", "Balance Sheet")),
        ("CF", ("cash_flow_statement", "Cash Flow Statement")),
    ]
    assert isinstance(orvastel.METADATA_COLS, set) and len(orvastel.METADATA_COLS) == 16
    assert {
        "parent_abstract_concept",
        "dimension_member_label",
        "standard_concept",
    } <= orvastel.METADATA_COLS
    assert orvastel.FACTS_METADATA_COLS == {
        "label",
        "depth",
        "is_abstract",
        "is_total",
        "section",
        "confidence",
    }


@pytest.mark.parametrize(
    "raw, periods",
    [
        ("", 8),
        ("p1", 1),
        ("P1", 1),
        (" p1 ", 1),
        ("p01", 1),
        ("p+1", 1),
        ("all", None),
        ("ALL", None),
        ("p0", None),
        ("p00", 0),
        ("p4", 4),
        ("p-2", -2),
        ("p", 8),
        ("px", 8),
        ("p4q", 8),
        ("4", 8),
        ("q4", 8),
    ],
)
def test_parse_periods(raw, periods):
    assert IOpOrvastel._parse_periods(raw) == periods
    assert IOpOrvastel._is_single_period(periods) is (periods == 1)


@pytest.fixture
def command(fake_host):
    return IOpOrvastel(fake_host)


def test_extract_lines(command):
    frame = pd.DataFrame(
        {
            "label": [
                "  Revenue ",
                "",
                "nan",
                "Cost",
                "Words",
                "Half",
                "Text level",
                "No level",
                "Mixed",
            ],
            "level": [0, 1, 1, 1, 1, 1.5, "two", None, 2.0],
            "Q1": [100.0, 1.0, 1.0, math.nan, "abc", 1.0, 1.0, 1.0, "12.5"],
            "Q2": [math.inf, 1.0, 1.0, math.nan, 7, 1.0, 1.0, 1.0, math.nan],
        }
    )
    assert command._extract_lines(frame, ["Q1", "Q2", "absent"]) == [
        {"level": 0, "label": "  Revenue ", "values": {"Q1": 100.0, "Q2": math.inf}},
        {"level": 1, "label": "Words", "values": {"Q2": 7.0}},
        {"level": 2, "label": "Mixed", "values": {"Q1": 12.5}},
    ]
    assert command._extract_lines(frame, ["Q2"])[0]["values"] == {"Q2": math.inf}
    with pytest.raises(TypeError):
        command._extract_lines(frame, ("Q1",))


def test_depth_wins_over_level_and_columns_may_be_missing(command):
    frame = pd.DataFrame({"label": ["A"], "level": [5], "depth": [1], 2024: [3]})
    assert command._extract_lines(frame, [2024]) == [
        {"level": 1, "label": "A", "values": {"2024": 3.0}}
    ]
    assert command._extract_lines(frame.drop(columns=["level", "depth"]), [2024]) == []
    assert command._extract_lines(frame.drop(columns=["label"]), [2024]) == []


def detailed(periods=("2025-06-28", "2024-06-29")):
    return pd.DataFrame(
        {
            "concept": ["us-gaap_Revenues", "us-gaap_CostOfRevenue"],
            "label": ["Revenue", "Cost"],
            "level": [0, 1],
            "abstract": [False, False],
            **{p: [90e9 + i, 50e9 + i] for i, p in enumerate(periods)},
        }
    )


def xbrl_company(answers, forms=("10-Q",)):
    filing = Filing(Xbrl(answers))
    return Company({form: [filing] for form in forms}), filing


async def test_single_filing_all_kinds(command, logs):
    company, filing = xbrl_company(
        {
            "income_statement": Statement(detailed()),
            "balance_sheet": RuntimeError("bad balance sheet"),
            "cash_flow_statement": Statement(detailed()[["label", "level", "concept"]]),
        },
        forms=("10-K", "10-Q"),
    )
    result = await command._fetch_xbrl(company, "AAPL", "ALL")
    assert list(result) == ["symbol", "IS", "BS", "CF"]
    assert result["IS"] == {
        "statement": "Income Statement",
        "period": "2025-06-28",
        "line_count": 2,
        "lines": [
            {"level": 0, "label": "Revenue", "values": {"2025-06-28": 90e9}},
            {"level": 1, "label": "Cost", "values": {"2025-06-28": 50e9}},
        ],
    }
    assert result["BS"] == {"error": "bad balance sheet"}
    assert result["CF"] == {
        "statement": "Cash Flow Statement",
        "period": "",
        "line_count": 0,
        "lines": [],
    }
    assert company.queries == [("10-Q", False)]
    assert [call[1] for call in filing.xbrl().calls] == [{"view": "detailed"}] * 3
    assert logs.messages("ERROR") == ["[orvastel] Error fetching BS: bad balance sheet"]


@pytest.mark.parametrize(
    "answers, kind, entry",
    [
        ({}, "BS", {"error": "Balance Sheet not available"}),
        (
            {"cash_flow_statement": Statement(pd.DataFrame())},
            "CF",
            {"error": "Cash Flow Statement data empty"},
        ),
        ({"income_statement": Statement(None)}, "IS", {"error": "Income Statement data empty"}),
    ],
)
async def test_single_filing_statement_errors(command, answers, kind, entry):
    company, _ = xbrl_company(answers, forms=("20-F",))
    assert await command._fetch_xbrl(company, "ASML", kind) == {"symbol": "ASML", kind: entry}
    assert company.queries == [("10-Q", False), ("10-K", False), ("20-F", False)]


async def test_single_filing_without_filing_or_xbrl(command):
    assert await command._fetch_xbrl(Company(), "AAPL", "IS") == {"error": "No filing found"}
    assert await command._fetch_xbrl(Company({"10-K": [Filing(None)]}), "AAPL", "IS") == {
        "error": "No XBRL data"
    }


def facts_frame(columns=16):
    periods = [f"Q{i}" for i in range(columns)]
    return pd.DataFrame(
        {
            "label": ["Revenue", "Net income"],
            "depth": [0, 1],
            "is_total": [False, True],
            **{p: [float(i), math.nan if i % 2 else 1.0] for i, p in enumerate(periods)},
        }
    ), periods


@pytest.mark.parametrize(
    "periods, count", [(None, 16), (0, 16), (8, 8), (20, 16), (-2, 14), (-20, 0)]
)
async def test_multi_period_columns(command, periods, count):
    frame, names = facts_frame()
    facts = Facts({("income_statement", False): Statement(frame)})
    result = await command._fetch_facts(Company(facts=facts), "AAPL", "IS", periods)
    record = result["IS"]
    assert record["statement"] == "Income Statement" and record["periods"] == names[:count]
    assert record["line_count"] == len(record["lines"]) == (2 if count else 0)
    if count:
        assert record["lines"][1]["values"] == {p: 1.0 for p in names[:count:2]}
    assert facts.calls == [("income_statement", 16, False)]


async def test_multi_period_all_kinds_with_annual_fallback(command, logs):
    frame, names = facts_frame(3)
    facts = Facts(
        {
            ("income_statement", False): Statement(pd.DataFrame()),
            ("income_statement", True): Statement(frame),
            ("balance_sheet", False): Statement(frame[["label", "depth"]]),
            ("cash_flow_statement", False): Statement(frame),
        }
    )
    result = await command._fetch_facts(Company(facts=facts), "AAPL", "ALL", 8)
    assert list(result) == ["symbol", "IS", "BS", "CF"]
    assert result["IS"]["periods"] == names
    assert result["BS"] == {"error": "No period columns"}
    assert result["CF"] == {"statement": "Cash Flow Statement", "note": NOTE}
    assert facts.calls == [
        ("income_statement", 16, False),
        ("income_statement", 16, True),
        ("balance_sheet", 16, False),
        ("cash_flow_statement", 16, False),
    ]


@pytest.mark.parametrize(
    "answers, entry",
    [
        ({}, {"error": "Cash Flow Statement not available"}),
        (
            {("cash_flow_statement", True): Statement(pd.DataFrame())},
            {"error": "Cash Flow Statement data empty"},
        ),
        ({("cash_flow_statement", False): ValueError("facts broke")}, {"error": "facts broke"}),
    ],
)
async def test_multi_period_cash_flow_errors(command, answers, entry):
    result = await command._fetch_facts(Company(facts=Facts(answers)), "AAPL", "CF", None)
    assert result == {"symbol": "AAPL", "CF": entry}


async def test_multi_period_without_facts(command):
    assert await command._fetch_facts(Company(), "AAPL", "IS", 8) == {
        "error": "No company facts available"
    }


# ---- whole lines ---------------------------------------------------------------------------


@pytest.fixture
def paths(monkeypatch):
    seen = []

    async def fetch_xbrl(self, company, symbol, kind):
        seen.append(("xbrl", symbol, kind))
        return {"symbol": symbol, "path": "xbrl"}

    async def fetch_facts(self, company, symbol, kind, periods):
        seen.append(("facts", symbol, kind, periods))
        return {"error": "from facts"}

    monkeypatch.setattr(IOpOrvastel, "_fetch_xbrl", fetch_xbrl)
    monkeypatch.setattr(IOpOrvastel, "_fetch_facts", fetch_facts)
    return seen


@pytest.mark.parametrize(
    "line, call, answer",
    [
        (" aapl ", ("facts", "AAPL", "IS", 8), {"error": "from facts"}),
        ("AAPL bs p1", ("xbrl", "AAPL", "BS"), {"symbol": "AAPL", "path": "xbrl"}),
        ("AAPL all all", ("facts", "AAPL", "ALL", None), {"error": "from facts"}),
        ("AAPL Cf p00", ("facts", "AAPL", "CF", 0), {"error": "from facts"}),
    ],
)
async def test_run_chooses_the_path(sim_host, sec, paths, line, call, answer):
    sec.companies["AAPL"] = Company()
    assert await sim_host.runop("orvastel", line) == answer
    assert paths == [call]
    assert sec.identities == ["Velkor desk@example.com"]


@pytest.mark.parametrize(
    "line, error",
    [
        ("", "Symbol is required. Usage: orvastel <symbol> [kind]"),
        ("AAPL p4", "Invalid kind 'P4'. Use IS, BS, CF, or ALL."),
        ("MSFT", "Failed to get company MSFT: no company MSFT"),
    ],
)
async def test_run_errors(sim_host, sec, paths, line, error):
    assert await sim_host.runop("orvastel", line) == {"error": error}
    assert paths == []
    assert sec.identities == ["Velkor desk@example.com"]


async def test_whole_line_through_the_fetch(sim_host, sec):
    frame, names = facts_frame(4)
    sec.companies["AAPL"] = Company(facts=Facts({("balance_sheet", False): Statement(frame)}))
    result = await sim_host.runop("orvastel", "AAPL BS p2")
    assert result["BS"]["periods"] == names[:2] and result["BS"]["line_count"] == 2


# ---- against the local SEC EDGAR --------------------------------------------------------------


async def test_single_filing_from_the_site(sim_host, filings_site):
    statements_company(filings_site, forms=("20-F",))
    result = await sim_host.runop("orvastel", "acme all p1")
    assert list(result) == ["symbol", "IS", "BS", "CF"]
    assert result["IS"] == {
        "statement": "Income Statement",
        "period": "2025-06-30 (Q2)",
        "line_count": 2,
        "lines": [
            {"level": 1, "label": "Revenue", "values": {"2025-06-30 (Q2)": 94_930_000_000.0}},
            {
                "level": 2,
                "label": "Earnings Per Share (Basic)",
                "values": {"2025-06-30 (Q2)": 1.57},
            },
        ],
    }
    assert result["BS"]["period"] == "2025-06-30"
    assert [(line["level"], line["values"]) for line in result["BS"]["lines"]] == [
        (1, {"2025-06-30": 331_495_000_000.0}),
        (2, {"2025-06-30": 62_500.0}),
    ]
    assert result["CF"]["line_count"] == 2
    assert filings_site.requests and all(agent == IDENTITY for _, agent in filings_site.requests)


async def test_quarters_from_the_sites_facts(sim_host, filings_site):
    statements_company(filings_site)
    result = await sim_host.runop("orvastel", "ACME IS p2")
    assert result == {
        "symbol": "ACME",
        "IS": {
            "statement": "Income Statement",
            "periods": ["Q2 2025", "Q1 2025"],
            "line_count": 1,
            "lines": [
                {"level": 0, "label": "Total Revenue", "values": {"Q2 2025": 1e9, "Q1 2025": 2e9}}
            ],
        },
    }
    everything = await sim_host.runop("orvastel", "ACME ALL all")
    assert everything["IS"]["periods"] == ["Q2 2025", "Q1 2025", "Q4 2024"]
    assert everything["BS"]["lines"] == [
        {
            "level": 1,
            "label": "Assets",
            "values": {"Q2 2025": 1e10, "Q1 2025": 2e10, "Q4 2024": 3e10},
        }
    ]
    assert everything["CF"] == {"statement": "Cash Flow Statement", "note": NOTE}
