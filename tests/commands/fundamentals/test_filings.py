"""The `filings` command: listing a company's filings and describing one, against the local
EDGAR of `support.edgar`, and the conversions of the listing on hand-made tables."""

import datetime
import types

import pandas as pd
import pytest

from support import bounds
from support import edgar as E
from velkor.cmds.fundamentals import filing as filing_module
from velkor.cmds.fundamentals.filing import IOpSecFiling

USAGE = "Symbol is required. Usage: filings <symbol> [type]"


@pytest.fixture
def op(fake_host):
    return IOpSecFiling(fake_host)


def test_registration_and_help(op):
    assert IOpSecFiling.__command_names__ == ["filings"]
    assert IOpSecFiling.__command_category__ == "Fundamentals"
    assert IOpSecFiling.requires_gateway is False
    assert filing_module.__doc__.startswith("Command: filings\n\nCategory: Fundamentals")
    assert IOpSecFiling.__doc__.startswith("SEC EDGAR filing listing.")
    assert [(a.name, a.default) for a in op.argmap()] == [
        ("symbol", ""),
        ("type_arg", ""),
        ("accession", ""),
    ]


def some_filings():
    return [
        E.filing(
            "8-K",
            "2025-01-15",
            filed="2025-01-16",
            extra=[E.document("EX-99.1", "ex991.htm", "<html>results</html>", "PRESS RELEASE")],
        ),
        E.filing(
            "10-Q",
            "2024-09-30",
            filed="2024-10-30",
            rows=E.income_rows(["2024-09-30 (Q3)"], revenue=[1e9]),
            size=98765,
        ),
        E.filing(
            "10-K",
            "2024-06-30",
            filed="2024-08-01",
            rows=E.income_rows(["2024-06-30 (FY)"], revenue=[4e9]),
        ),
        E.filing("10-Q/A", "2024-03-31", filed="2024-05-30"),
    ]


async def test_list_every_form(offline_sim_host, edgar_site, logs):
    filings = some_filings()
    edgar_site.add(E.company("GOOGL", tickers=["GOOGL", "GOOG"], filings=filings))
    result = await offline_sim_host.runop("filings", "goog")
    assert list(result) == ["symbol", "count", "filings"]
    assert result["symbol"] == "GOOGL" and result["count"] == 4
    assert [f["accession_number"] for f in result["filings"]] == [f.accession for f in filings]
    assert result["filings"][1] == {
        "form": "10-Q",
        "filing_date": "2024-10-30",
        "period_of_report": "2024-09-30",
        "accession_number": filings[1].accession,
        "is_xbrl": True,
        "is_inline_xbrl": True,
        "size": 98765,
        "primary_document": "10-q-20240930.htm",
    }
    assert result["filings"][0]["is_xbrl"] is False
    assert logs.messages("ERROR") == []


# The package's form filter takes a form's amendments along.
@pytest.mark.parametrize(
    "word, forms", [("10-q", ["10-Q", "10-Q/A"]), ("10-K", ["10-K"]), ("annual", [])]
)
async def test_list_one_form(offline_sim_host, edgar_site, word, forms):
    edgar_site.add(E.company("MSFT", filings=some_filings()))
    result = await offline_sim_host.runop("filings", f"MSFT {word} ignored-accession")
    assert [f["form"] for f in result["filings"]] == forms and result["count"] == len(forms)


async def test_list_keeps_thirty(offline_sim_host, edgar_site):
    filings = [
        E.filing("8-K", f"2024-{m:02d}-{d:02d}", filed=f"2024-{m:02d}-{d:02d}")
        for m in range(12, 0, -1)
        for d in (20, 10, 1)
    ]
    edgar_site.add(E.company("MSFT", filings=filings))
    result = await offline_sim_host.runop("filings", "MSFT")
    assert result["count"] == 30
    assert [f["accession_number"] for f in result["filings"]] == [f.accession for f in filings[:30]]


async def test_detail(offline_sim_host, edgar_site):
    filings = some_filings()
    edgar_site.add(E.company("MSFT", filings=filings))
    result = await offline_sim_host.runop("filings", f"msft Detail {filings[0].accession}")
    assert list(result) == [
        "symbol",
        "company",
        "cik",
        "form",
        "filing_date",
        "period_of_report",
        "accession_number",
        "is_xbrl",
        "url",
        "exhibits",
    ]
    assert result["symbol"] == "MSFT" and result["company"] == "MSFT CORP"
    assert result["cik"] == 789019 and result["form"] == "8-K"
    assert (result["filing_date"], result["period_of_report"]) == ("2025-01-16", "2025-01-15")
    assert result["accession_number"] == filings[0].accession
    assert result["url"].startswith(edgar_site.url + "/Archives/edgar/data/789019/")
    assert {"number": "", "description": "PRESS RELEASE"} in result["exhibits"]


@pytest.mark.parametrize("accession", ["0000000000-00-000000", ""])
async def test_detail_not_found(offline_sim_host, edgar_site, accession):
    edgar_site.add(E.company("MSFT", filings=some_filings()))
    assert await offline_sim_host.runop("filings", f"MSFT DETAIL {accession}") == {
        "error": "Filing not found: " + accession
    }


def test_detail_without_accession_asks_nothing(op):
    company = types.SimpleNamespace(get_filings=lambda **kw: pytest.fail("queried"))
    assert op._get_detail(company, "") == {"error": "Filing not found: "}


@pytest.mark.parametrize("line", ["", "   "])
async def test_missing_symbol(offline_sim_host, edgar_site, line):
    assert await offline_sim_host.runop("filings", f'"{line}"') == {"error": USAGE}
    assert edgar_site.requests == []


async def test_unknown_company(offline_sim_host, edgar_site, logs):
    result = await offline_sim_host.runop("filings", "zzzzqq")
    assert result["error"].startswith("Failed to get company ZZZZQQ: ")
    assert logs.messages("ERROR") == ["[filings] " + result["error"]]


async def test_failing_work_answers_its_text(offline_sim_host, edgar_site, monkeypatch, logs):
    edgar_site.add(E.company("MSFT"))

    def broken(self, company, symbol, form_filter):
        raise ValueError("")

    monkeypatch.setattr(IOpSecFiling, "_list_filings", broken)
    assert await offline_sim_host.runop("filings", "MSFT") == {"error": ""}
    assert logs.messages("ERROR") == ["[filings] Error for MSFT: "]


# ---- the listing's conversions --------------------------------------------------------------


class Listing:
    def __init__(self, table, tickers=("ABC",)):
        self.table, self.tickers, self.asked = table, list(tickers), []

    def get_filings(self, **kwargs):
        self.asked.append(kwargs)
        return types.SimpleNamespace(to_pandas=lambda: self.table)


def test_list_conversions(op):
    table = pd.DataFrame(
        {
            "form": ["10-K", float("nan")],
            "filing_date": [datetime.date(2024, 8, 1), "2024-05-30"],
            "reportDate": pd.Series([None, "2024-03-31"], dtype=object),
            "accession_number": ["a-1", "a-2"],
            "isXBRL": [1.0, float("nan")],
            "size": [12345.0, float("nan")],
        }
    )
    company = Listing(table, tickers=())
    result = op._list_filings(company, "ABC", "")
    assert company.asked == [{"trigger_full_load": False}]
    assert result == {
        "symbol": "ABC",
        "count": 2,
        "filings": [
            {
                "form": "10-K",
                "filing_date": "2024-08-01",
                "period_of_report": "",
                "accession_number": "a-1",
                "is_xbrl": True,
                "is_inline_xbrl": False,
                "size": 12345,
                "primary_document": "",
            },
            {
                "form": "nan",
                "filing_date": "2024-05-30",
                "period_of_report": "2024-03-31",
                "accession_number": "a-2",
                "is_xbrl": False,
                "is_inline_xbrl": False,
                "size": 0,
                "primary_document": "",
            },
        ],
    }
    assert type(result["filings"][0]["size"]) is int


def test_list_of_an_empty_table(op):
    company = Listing(pd.DataFrame(), tickers=("XYZ", "XY"))
    assert op._list_filings(company, "ABC", "10-K") == {"symbol": "XYZ", "count": 0, "filings": []}
    assert company.asked == [{"trigger_full_load": False, "form": "10-K"}]


@pytest.mark.parametrize(
    "value, text",
    [
        (None, ""),
        ("x", "x"),
        (12, "12"),
        (1.5, "1.5"),
        (float("nan"), "nan"),
        (datetime.date(2024, 1, 2), "2024-01-02"),
    ],
)
def test_safe_str(op, value, text):
    assert IOpSecFiling._safe_str(value) == text and op._safe_str(value) == text


def test_terminal(edgar_site, run_terminal):
    filings = some_filings()
    edgar_site.add(E.company("MSFT", filings=filings))
    done = run_terminal(
        "filings MSFT 10-K", f"filings MSFT detail {filings[0].accession}", "filings MSFT detail"
    )
    assert (
        "'count': 1" in done.stdout
        and "PRESS RELEASE" in done.stdout
        and "Filing not found: " in done.stdout
    )
    assert done.returncode == 1  # the last line answered an error


@pytest.mark.parametrize(
    "line, answer",
    [
        ("filings MSFT", "Failed to get company MSFT: {}"),
        ("sec MSFT", "Failed to fetch XBRL data: {}"),
        ("sec MSFT p4", "Failed to get company MSFT: {}"),
        ("tembrisk MSFT IS", "Failed to get company MSFT: {}"),
        ("orvastel MSFT ALL", "Failed to get company MSFT: {}"),
        ("varniquet MSFT 5", "Failed to get company MSFT: {}"),
        ("investors 1067983", "Failed to get company for CIK 1067983: {}"),
        ("investors BRK-B", "Could not resolve CIK from: BRK-B"),
    ],
)
async def test_sec_edgar_out_of_reach_is_said_at_once(
    offline_sim_host, edgar_site, monkeypatch, logs, line, answer
):
    """Without a connection to SEC EDGAR the commands answer with their own texts and the
    failure's, after one bounded try, where edgartools would retry for half a minute."""
    import edgar.config

    word, _, text = line.partition(" ")
    refused = "[Errno 111] Connection refused"
    with bounds.refusing_port() as port:
        monkeypatch.setattr(edgar.config, "SEC_BASE_URL", f"http://127.0.0.1:{port}")
        assert await offline_sim_host.runop(word, text) == {"error": answer.format(refused)}
    assert f"SEC EDGAR could not be reached: {refused}" in logs.messages("WARNING")
    assert edgar_site.requests == []
