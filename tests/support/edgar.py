"""`edgar_site`: a local stand-in for SEC EDGAR on 127.0.0.1, and builders of its companies and filings.

edgartools reads its addresses once, when `edgar` is first imported: `configure()` (called when
this module loads, as a plugin of tests/conftest.py) points EDGAR_BASE_URL and EDGAR_DATA_URL at one server for the whole
session, gives the package a temporary EDGAR_LOCAL_DATA_DIR (its HTTP cache keeps archive files
for ever, so every fixture filing has an accession number of its own: `accession()` hands out
fresh ones) and lifts its rate limit. The fixture `edgar_site` empties the site, sets
VELKOR_EDGAR_EMAIL and hands out the site; a test then adds companies:

    site.add(company("MSFT", filings=[
        quarterly("10-Q", "2024-09-30", filed="2024-10-30", rows=[
            row("Revenue", "us-gaap:Revenues", {"2024-09-30 (Q3)": 65.5e9}),
            segment("Cloud", "us-gaap:Revenues", {"2024-09-30 (Q3)": 30e9}),
        ]),
    ], facts=facts_quarters(...)))

What is served, each refused with 403 unless the User-Agent holds an e-mail address (SEC's rule):

- /files/company_tickers.json: every company added so far (the package asks it for a ticker
  that its bundled list lacks);
- /submissions/CIK##########.json: the company's filings, newest first as given;
- /api/xbrl/companyfacts/CIK##########.json: the company's facts (404 when it has none; bytes
  given as `facts` are served as they are);
- /Archives/edgar/data/<cik>/<accession without dashes>/<accession>.txt: the filing's full
  submission text: its main document, any exhibits, and for an XBRL filing the instance, schema,
  presentation and label documents of its income statement;
- anything else: 404.

Column names follow the package's own naming of statement periods: an end date and "(Qn)" for
about 90 days, "(YTD)" for 175 to 285 days, "(FY)" beyond 350. `period()` turns a column name
used in a fixture ("2024-09-30 (Q3)", "2024-09-30 (YTD)", "2024-12-31 (FY)") into its start and
end dates, so fixtures are written in the names the command reads. Quarters count from a fiscal
year that ends in December unless a company says otherwise (`fiscal_year_end="0630"`).

`site.requests` records (path, User-Agent) of every request; `site.refused` counts refusals.
The next commands extend this module with their own forms: `document()` adds any further
document to a filing, and `Filing.extra` keeps them."""

from __future__ import annotations

import atexit
import calendar
import datetime
import itertools
import json
import os
import re
import shutil
import tempfile
from dataclasses import dataclass, field
from xml.sax.saxutils import escape

import pytest

from support.http import LocalService

EMAIL = "tests@velkor.example"
IDENTITY = "Velkor " + EMAIL

_serial = itertools.count(1)


def accession(cik: int = 1) -> str:
    """A fresh accession number: the package caches archive files by accession for ever."""
    return f"{cik % 10**10:010d}-26-{next(_serial):06d}"


# ---------------------------------------------------------------- periods


def _date(text: str) -> datetime.date:
    return datetime.date.fromisoformat(text)


def _months_back(end: datetime.date, months: int) -> datetime.date:
    """The day after the month-end `months` months before `end`."""
    month = end.month - months
    year = end.year + (month - 1) // 12
    month = (month - 1) % 12 + 1
    last = calendar.monthrange(year, month)[1]
    return datetime.date(year, month, last) + datetime.timedelta(days=1)


def period(column: str) -> tuple[str, str]:
    """Start and end date of a fixture column name: "2024-09-30 (Q3)", "(YTD)" (nine months
    unless the end is a half year: six), "(FY)" or "(H1)" (six months)."""
    end = _date(column[:10])
    if "(FY)" in column:
        months = 12
    elif "(YTD)" in column:
        months = 9 if "(Q" not in column and end.month in (9, 3) else 6
    elif "(H1)" in column:
        months = 6
    else:
        months = 3
    return _months_back(end, months).isoformat(), end.isoformat()


# ---------------------------------------------------------------- statement rows


@dataclass
class Row:
    label: str
    concept: str  # prefix:Name, e.g. "us-gaap:Revenues"
    values: dict  # column name -> number
    member: str | None = None  # segment member label; a dimensional row when set
    axis: str = "us-gaap:StatementBusinessSegmentsAxis"
    per_share: bool = False


def row(label: str, concept: str, values: dict, *, per_share: bool = False) -> Row:
    """A line of the income statement."""
    return Row(label, concept, dict(values), per_share=per_share)


def segment(
    member: str, concept: str, values: dict, *, axis: str = "us-gaap:StatementBusinessSegmentsAxis"
) -> Row:
    """A breakdown of the line `concept` by the segment `member` on `axis`."""
    return Row(member, concept, dict(values), member=member, axis=axis)


def income_rows(columns, *, revenue, segments=None, operating=None, net=None, eps=None) -> list:
    """A plain income statement over `columns` (newest first): total revenue, its segments
    ({name: values}), operating income, net income and diluted earnings per share."""

    def by_column(values):
        return dict(zip(columns, values))

    rows = [row("Total revenue", "us-gaap:Revenues", by_column(revenue))]
    rows += [
        segment(name, "us-gaap:Revenues", by_column(values))
        for name, values in (segments or {}).items()
    ]
    if operating is not None:
        rows.append(row("Operating income", "us-gaap:OperatingIncomeLoss", by_column(operating)))
    if net is not None:
        rows.append(row("Net income", "us-gaap:NetIncomeLoss", by_column(net)))
    if eps is not None:
        rows.append(
            row("Diluted", "us-gaap:EarningsPerShareDiluted", by_column(eps), per_share=True)
        )
    return rows


@dataclass
class Document:
    type: str
    filename: str
    text: str
    description: str = ""


def document(type: str, filename: str, text: str, description: str = "") -> Document:
    """Any further document of a filing (an exhibit, another form's XML)."""
    return Document(type, filename, text, description)


@dataclass
class Filing:
    form: str
    accession: str
    filed: str
    report_date: str
    rows: list = field(default_factory=list)
    xbrl: bool = True
    inline: bool = True
    primary: str = ""
    size: int = 0
    extra: list = field(default_factory=list)
    fiscal_year: int | None = None
    fiscal_period: str | None = None


def filing(
    form: str,
    report_date: str,
    *,
    filed: str,
    rows: list | None = None,
    xbrl: bool | None = None,
    accession_number: str | None = None,
    primary: str | None = None,
    size: int = 12345,
    extra: list | None = None,
    fiscal_year: int | None = None,
    fiscal_period: str | None = None,
) -> Filing:
    """A filing of any form; an XBRL one when it has statement rows (or `xbrl` says so)."""
    rows = list(rows or [])
    has_xbrl = bool(rows) if xbrl is None else xbrl
    return Filing(
        form=form,
        accession=accession_number or accession(),
        filed=filed,
        report_date=report_date,
        rows=rows,
        xbrl=has_xbrl,
        inline=has_xbrl,
        primary=primary or f"{form.lower().replace('/', '')}-{report_date.replace('-', '')}.htm",
        size=size,
        extra=list(extra or []),
        fiscal_year=fiscal_year,
        fiscal_period=fiscal_period,
    )


# ---------------------------------------------------------------- companies and facts


@dataclass
class Company:
    ticker: str
    cik: int
    name: str
    filings: list
    facts: list | bytes | None
    fiscal_year_end: str
    tickers: list


def company(
    ticker: str,
    *,
    cik: int | None = None,
    name: str | None = None,
    filings: list | None = None,
    facts: list | bytes | None = None,
    fiscal_year_end: str = "1231",
    tickers: list | None = None,
) -> Company:
    """A company known to the site: its filings newest first, its company facts (or none)."""
    if cik is None:
        cik = bundled_cik(ticker) or 9_000_000 + sum(ord(c) for c in ticker)
    return Company(
        ticker=ticker.upper(),
        cik=cik,
        name=name or f"{ticker.upper()} CORP",
        filings=list(filings or []),
        facts=facts,
        fiscal_year_end=fiscal_year_end,
        tickers=list(tickers) if tickers is not None else [ticker.upper()],
    )


def bundled_cik(ticker: str) -> int | None:
    """The CIK edgartools' own ticker list holds for `ticker` (it looks there before asking SEC)."""
    from edgar.reference.tickers import get_company_cik_lookup

    cik = get_company_cik_lookup().get(ticker.upper())
    return int(cik) if cik is not None else None


def fact(
    concept: str, label: str, entries: list, *, unit: str = "USD", taxonomy: str = "us-gaap"
) -> dict:
    """One concept of the company facts: entries from `fact_entry`."""
    return {
        "taxonomy": taxonomy,
        "concept": concept,
        "label": label,
        "unit": unit,
        "entries": entries,
    }


def fact_entry(
    column: str,
    value: float,
    *,
    fy: int,
    fp: str,
    form: str = "10-Q",
    filed: str | None = None,
    accn: str | None = None,
) -> dict:
    start, end = period(column)
    entry = {
        "start": start,
        "end": end,
        "val": value,
        "accn": accn or accession(),
        "fy": fy,
        "fp": fp,
        "form": form,
    }
    entry["filed"] = filed or (_date(end) + datetime.timedelta(days=30)).isoformat()
    return entry


def facts(*concepts: dict) -> list:
    return list(concepts)


# ---------------------------------------------------------------- documents


_NS = {
    "us-gaap": "http://fasb.org/us-gaap/2024",
    "dei": "http://xbrl.sec.gov/dei/2024",
}


def _prefix_ns(prefix: str, company: Company) -> str:
    return _NS.get(prefix, f"http://{company.ticker.lower()}.example/20240101")


def _local(concept: str) -> tuple[str, str]:
    prefix, _, name = concept.partition(":")
    return prefix, name


def _member_name(member: str) -> str:
    return re.sub(r"[^A-Za-z0-9]", "", member.title()) + "Member"


def _columns(f: Filing) -> list:
    seen: dict = {}
    for r in f.rows:
        for c in r.values:
            seen.setdefault(c, None)
    return list(seen)


def _instance(c: Company, f: Filing, prefix: str) -> str:
    columns = _columns(f)
    contexts, facts_xml = [], []
    ctx_ids: dict = {}

    def context(column: str, r: Row | None) -> str:
        key = (column, None if r is None or r.member is None else (r.axis, r.member))
        if key in ctx_ids:
            return ctx_ids[key]
        cid = f"c{len(ctx_ids) + 1}"
        ctx_ids[key] = cid
        start, end = period(column)
        seg = ""
        if key[1] is not None:
            axis, member = key[1]
            seg = (
                f'<xbrli:segment><xbrldi:explicitMember dimension="{axis}">'
                f"{prefix}:{_member_name(member)}</xbrldi:explicitMember></xbrli:segment>"
            )
        contexts.append(
            f'<xbrli:context id="{cid}"><xbrli:entity><xbrli:identifier scheme="http://www.sec.gov/CIK">'
            f"{c.cik:010d}</xbrli:identifier>{seg}</xbrli:entity><xbrli:period><xbrli:startDate>{start}"
            f"</xbrli:startDate><xbrli:endDate>{end}</xbrli:endDate></xbrli:period></xbrli:context>"
        )
        return cid

    main = context(columns[0], None) if columns else context(f"{f.report_date} (Q1)", None)
    fy = f.fiscal_year or int(f.report_date[:4])
    fp = f.fiscal_period or ("FY" if f.form.startswith(("10-K", "20-F")) else "Q1")
    month = int(c.fiscal_year_end[:2])
    day = c.fiscal_year_end[2:]
    dei = [
        f'<dei:DocumentType contextRef="{main}">{escape(f.form)}</dei:DocumentType>',
        f'<dei:DocumentPeriodEndDate contextRef="{main}">{f.report_date}</dei:DocumentPeriodEndDate>',
        f'<dei:DocumentFiscalYearFocus contextRef="{main}">{fy}</dei:DocumentFiscalYearFocus>',
        f'<dei:DocumentFiscalPeriodFocus contextRef="{main}">{fp}</dei:DocumentFiscalPeriodFocus>',
        f'<dei:CurrentFiscalYearEndDate contextRef="{main}">--{month:02d}-{day}</dei:CurrentFiscalYearEndDate>',
        f'<dei:EntityCentralIndexKey contextRef="{main}">{c.cik:010d}</dei:EntityCentralIndexKey>',
        f'<dei:EntityRegistrantName contextRef="{main}">{escape(c.name)}</dei:EntityRegistrantName>',
        f'<dei:TradingSymbol contextRef="{main}">{c.ticker}</dei:TradingSymbol>',
    ]
    for r in f.rows:
        unit = "usdPerShare" if r.per_share else "usd"
        decimals = "2" if r.per_share else "-6"
        for column, value in r.values.items():
            if value is None:
                continue
            facts_xml.append(
                f'<{r.concept} contextRef="{context(column, r)}" unitRef="{unit}" decimals="{decimals}">{value:.0f}</{r.concept}>'
                if not r.per_share
                else f'<{r.concept} contextRef="{context(column, r)}" unitRef="{unit}" decimals="{decimals}">{value}</{r.concept}>'
            )
    namespaces = " ".join(f'xmlns:{p}="{u}"' for p, u in _NS.items())
    return (
        '<?xml version="1.0" encoding="utf-8"?>\n'
        '<xbrli:xbrl xmlns:xbrli="http://www.xbrl.org/2003/instance" xmlns:link="http://www.xbrl.org/2003/linkbase" '
        'xmlns:xlink="http://www.w3.org/1999/xlink" xmlns:xbrldi="http://xbrl.org/2006/xbrldi" '
        'xmlns:iso4217="http://www.xbrl.org/2003/iso4217" '
        f'{namespaces} xmlns:{prefix}="{_prefix_ns(prefix, c)}">\n'
        f'<link:schemaRef xlink:type="simple" xlink:href="{prefix}-{f.report_date.replace("-", "")}.xsd"/>\n'
        + "\n".join(contexts)
        + '\n<xbrli:unit id="usd"><xbrli:measure>iso4217:USD</xbrli:measure></xbrli:unit>\n'
        '<xbrli:unit id="usdPerShare"><xbrli:divide><xbrli:unitNumerator><xbrli:measure>iso4217:USD</xbrli:measure>'
        "</xbrli:unitNumerator><xbrli:unitDenominator><xbrli:measure>xbrli:shares</xbrli:measure>"
        "</xbrli:unitDenominator></xbrli:divide></xbrli:unit>\n"
        + "\n".join(dei + facts_xml)
        + "\n</xbrli:xbrl>\n"
    )


_ROLE = "IncomeStatement"


def _role_uri(c: Company) -> str:
    return f"http://{c.ticker.lower()}.example/role/CONSOLIDATEDSTATEMENTSOFINCOME"


def _schema(c: Company, f: Filing, prefix: str) -> str:
    members = sorted({_member_name(r.member) for r in f.rows if r.member})
    own = sorted({_local(r.concept)[1] for r in f.rows if _local(r.concept)[0] == prefix})
    elements = [
        f'<xs:element id="{prefix}_{m}" name="{m}" abstract="true" nillable="true" '
        'substitutionGroup="xbrli:item" type="dtr-types:domainItemType" xbrli:periodType="duration"/>'
        for m in members
    ] + [
        f'<xs:element id="{prefix}_{n}" name="{n}" nillable="true" substitutionGroup="xbrli:item" '
        'type="xbrli:monetaryItemType" xbrli:periodType="duration" xbrli:balance="credit"/>'
        for n in own
    ]
    return (
        '<?xml version="1.0" encoding="utf-8"?>\n'
        '<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema" xmlns:xbrli="http://www.xbrl.org/2003/instance" '
        'xmlns:link="http://www.xbrl.org/2003/linkbase" xmlns:xlink="http://www.w3.org/1999/xlink" '
        'xmlns:dtr-types="http://www.xbrl.org/dtr/type/2022-03-31" '
        f'targetNamespace="{_prefix_ns(prefix, c)}" elementFormDefault="qualified">\n'
        "<xs:annotation><xs:appinfo>\n"
        f'<link:roleType roleURI="{_role_uri(c)}" id="{_ROLE}">'
        "<link:definition>0000003 - Statement - CONSOLIDATED STATEMENTS OF INCOME</link:definition>"
        "<link:usedOn>link:presentationLink</link:usedOn></link:roleType>\n"
        "</xs:appinfo></xs:annotation>\n" + "\n".join(elements) + "\n</xs:schema>\n"
    )


def _loc_href(concept: str, prefix: str, c: Company, f: Filing) -> str:
    p, name = _local(concept)
    if p == "us-gaap":
        return f"https://xbrl.fasb.org/us-gaap/2024/elts/us-gaap-2024.xsd#us-gaap_{name}"
    return f"{prefix}-{f.report_date.replace('-', '')}.xsd#{p}_{name}"


def _presentation(c: Company, f: Filing, prefix: str) -> str:
    """The statement's tree: an abstract heading, then each line in row order; segment rows
    are reached through their axis and member, as filers lay them out."""
    locs, arcs = [], []
    seen = set()

    def loc(label: str, href: str):
        if label not in seen:
            seen.add(label)
            locs.append(
                f'<link:loc xlink:type="locator" xlink:href="{href}" xlink:label="{label}"/>'
            )

    root = "loc_IncomeStatementAbstract"
    loc(
        root,
        "https://xbrl.fasb.org/us-gaap/2024/elts/us-gaap-2024.xsd#us-gaap_IncomeStatementAbstract",
    )
    table = "loc_StatementTable"
    loc(table, "https://xbrl.fasb.org/us-gaap/2024/elts/us-gaap-2024.xsd#us-gaap_StatementTable")
    arcs.append(
        f'<link:presentationArc xlink:type="arc" xlink:arcrole="http://www.xbrl.org/2003/arcrole/parent-child" '
        f'xlink:from="{root}" xlink:to="{table}" order="1"/>'
    )
    axes = sorted({r.axis for r in f.rows if r.member})
    order = itertools.count(1)
    for axis in axes:
        a_label = "loc_" + axis.replace(":", "_")
        loc(a_label, _loc_href(axis, prefix, c, f))
        arcs.append(
            f'<link:presentationArc xlink:type="arc" xlink:arcrole="http://www.xbrl.org/2003/arcrole/parent-child" '
            f'xlink:from="{table}" xlink:to="{a_label}" order="{next(order)}"/>'
        )
        domain = "loc_SegmentsDomain"
        loc(domain, "https://xbrl.fasb.org/srt/2024/elts/srt-2024.xsd#srt_SegmentsDomain")
        arcs.append(
            f'<link:presentationArc xlink:type="arc" xlink:arcrole="http://www.xbrl.org/2003/arcrole/parent-child" '
            f'xlink:from="{a_label}" xlink:to="{domain}" order="1"/>'
        )
        for r in f.rows:
            if r.member and r.axis == axis:
                m_label = "loc_" + _member_name(r.member)
                if m_label not in seen:
                    loc(
                        m_label,
                        f"{prefix}-{f.report_date.replace('-', '')}.xsd#{prefix}_{_member_name(r.member)}",
                    )
                    arcs.append(
                        f'<link:presentationArc xlink:type="arc" xlink:arcrole="http://www.xbrl.org/2003/arcrole/parent-child" '
                        f'xlink:from="{domain}" xlink:to="{m_label}" order="{next(order)}"/>'
                    )
    items = "loc_LineItems"
    loc(
        items, "https://xbrl.fasb.org/us-gaap/2024/elts/us-gaap-2024.xsd#us-gaap_StatementLineItems"
    )
    arcs.append(
        f'<link:presentationArc xlink:type="arc" xlink:arcrole="http://www.xbrl.org/2003/arcrole/parent-child" '
        f'xlink:from="{table}" xlink:to="{items}" order="{next(order)}"/>'
    )
    for r in f.rows:
        label = "loc_" + r.concept.replace(":", "_")
        if label in seen:
            continue
        loc(label, _loc_href(r.concept, prefix, c, f))
        pref = ' preferredLabel="http://www.xbrl.org/2003/role/terseLabel"'
        arcs.append(
            f'<link:presentationArc xlink:type="arc" xlink:arcrole="http://www.xbrl.org/2003/arcrole/parent-child" '
            f'xlink:from="{items}" xlink:to="{label}" order="{next(order)}"{pref}/>'
        )
    return (
        '<?xml version="1.0" encoding="utf-8"?>\n'
        '<link:linkbase xmlns:link="http://www.xbrl.org/2003/linkbase" xmlns:xlink="http://www.w3.org/1999/xlink">\n'
        f'<link:roleRef roleURI="{_role_uri(c)}" xlink:type="simple" xlink:href="{prefix}-{f.report_date.replace("-", "")}.xsd#{_ROLE}"/>\n'
        f'<link:presentationLink xlink:type="extended" xlink:role="{_role_uri(c)}">\n'
        + "\n".join(locs + arcs)
        + "\n</link:presentationLink>\n</link:linkbase>\n"
    )


def _labels(c: Company, f: Filing, prefix: str) -> str:
    entries = []
    done = set()
    for r in f.rows:
        key = r.member and _member_name(r.member) or r.concept
        if key in done:
            continue
        done.add(key)
        if r.member:
            href = (
                f"{prefix}-{f.report_date.replace('-', '')}.xsd#{prefix}_{_member_name(r.member)}"
            )
            name = "lab_" + _member_name(r.member)
        else:
            href = _loc_href(r.concept, prefix, c, f)
            name = "lab_" + r.concept.replace(":", "_")
        entries.append(
            f'<link:loc xlink:type="locator" xlink:href="{href}" xlink:label="{name}_loc"/>'
        )
        for role in ("label", "terseLabel"):
            entries.append(
                f'<link:label xlink:type="resource" xlink:label="{name}" xlink:role="http://www.xbrl.org/2003/role/{role}" '
                f'xml:lang="en-US">{escape(r.label)}</link:label>'
            )
        entries.append(
            f'<link:labelArc xlink:type="arc" xlink:arcrole="http://www.xbrl.org/2003/arcrole/concept-label" '
            f'xlink:from="{name}_loc" xlink:to="{name}"/>'
        )
    return (
        '<?xml version="1.0" encoding="utf-8"?>\n'
        '<link:linkbase xmlns:link="http://www.xbrl.org/2003/linkbase" xmlns:xlink="http://www.w3.org/1999/xlink">\n'
        '<link:labelLink xlink:type="extended" xlink:role="http://www.xbrl.org/2003/role/link">\n'
        + "\n".join(entries)
        + "\n</link:labelLink>\n</link:linkbase>\n"
    )


def submission_text(c: Company, f: Filing) -> str:
    """The full submission text of `f`: SEC header, main document, exhibits, XBRL documents."""
    prefix = c.ticker.lower().replace(".", "").replace("-", "")
    stamp = f.report_date.replace("-", "")
    docs = [
        Document(
            f.form,
            f.primary,
            f"<html><body><p>{escape(c.name)} {escape(f.form)}</p></body></html>",
            f.form,
        )
    ]
    docs += f.extra
    if f.xbrl:
        docs += [
            Document(
                "EX-101.SCH",
                f"{prefix}-{stamp}.xsd",
                _schema(c, f, prefix),
                "XBRL TAXONOMY EXTENSION SCHEMA",
            ),
            Document(
                "EX-101.LAB",
                f"{prefix}-{stamp}_lab.xml",
                _labels(c, f, prefix),
                "XBRL TAXONOMY EXTENSION LABEL LINKBASE",
            ),
            Document(
                "EX-101.PRE",
                f"{prefix}-{stamp}_pre.xml",
                _presentation(c, f, prefix),
                "XBRL TAXONOMY EXTENSION PRESENTATION LINKBASE",
            ),
            Document(
                "XML", f"{prefix}-{stamp}_htm.xml", _instance(c, f, prefix), "IDEA: XBRL DOCUMENT"
            ),
        ]
    filed = f.filed.replace("-", "")
    header = (
        f"<SEC-DOCUMENT>{f.accession}.txt : {filed}\n"
        f"<SEC-HEADER>{f.accession}.hdr.sgml : {filed}\n"
        f"<ACCEPTANCE-DATETIME>{filed}160000\n"
        f"ACCESSION NUMBER:\t\t{f.accession}\n"
        f"CONFORMED SUBMISSION TYPE:\t{f.form}\n"
        f"PUBLIC DOCUMENT COUNT:\t\t{len(docs)}\n"
        f"CONFORMED PERIOD OF REPORT:\t{stamp}\n"
        f"FILED AS OF DATE:\t\t{filed}\n"
        f"DATE AS OF CHANGE:\t\t{filed}\n\n"
        "FILER:\n\n\tCOMPANY DATA:\t\n"
        f"\t\tCOMPANY CONFORMED NAME:\t\t\t{c.name}\n"
        f"\t\tCENTRAL INDEX KEY:\t\t\t{c.cik:010d}\n"
        f"\t\tFISCAL YEAR END:\t\t\t{c.fiscal_year_end}\n\n"
        "\tFILING VALUES:\n"
        f"\t\tFORM TYPE:\t\t{f.form}\n"
        "</SEC-HEADER>\n"
    )
    body = "".join(
        f"<DOCUMENT>\n<TYPE>{d.type}\n<SEQUENCE>{i}\n<FILENAME>{d.filename}\n<DESCRIPTION>{d.description}\n<TEXT>\n"
        + (f"<XBRL>\n{d.text}</XBRL>\n" if d.filename.endswith((".xml", ".xsd")) else d.text + "\n")
        + "</TEXT>\n</DOCUMENT>\n"
        for i, d in enumerate(docs, 1)
    )
    return header + body + "</SEC-DOCUMENT>\n"


def submissions_json(c: Company) -> dict:
    recent: dict = {
        k: []
        for k in (
            "accessionNumber filingDate reportDate acceptanceDateTime act form fileNumber filmNumber items "
            "size isXBRL isInlineXBRL primaryDocument primaryDocDescription"
        ).split()
    }
    for f in c.filings:
        recent["accessionNumber"].append(f.accession)
        recent["filingDate"].append(f.filed)
        recent["reportDate"].append(f.report_date)
        recent["acceptanceDateTime"].append(f"{f.filed}T16:00:00.000Z")
        recent["act"].append("34")
        recent["form"].append(f.form)
        recent["fileNumber"].append("001-00001")
        recent["filmNumber"].append("241")
        recent["items"].append("")
        recent["size"].append(f.size)
        recent["isXBRL"].append(int(f.xbrl))
        recent["isInlineXBRL"].append(int(f.inline))
        recent["primaryDocument"].append(f.primary)
        recent["primaryDocDescription"].append(f.form)
    address = {
        "street1": "1 MAIN ST",
        "street2": None,
        "city": "SPRINGFIELD",
        "stateOrCountry": "WA",
        "zipCode": "98000",
        "stateOrCountryDescription": "WA",
    }
    return {
        "cik": str(c.cik),
        "entityType": "operating",
        "sic": "7372",
        "sicDescription": "Services-Prepackaged Software",
        "ownerOrg": "",
        "insiderTransactionForOwnerExists": 0,
        "insiderTransactionForIssuerExists": 1,
        "name": c.name,
        "tickers": c.tickers,
        "exchanges": ["Nasdaq"] * len(c.tickers),
        "ein": "000000000",
        "description": "",
        "website": "",
        "investorWebsite": "",
        "category": "Large accelerated filer",
        "fiscalYearEnd": c.fiscal_year_end,
        "stateOfIncorporation": "WA",
        "stateOfIncorporationDescription": "WA",
        "addresses": {"mailing": address, "business": address},
        "phone": "000-000-0000",
        "flags": "",
        "formerNames": [],
        "filings": {"recent": recent, "files": []},
    }


def companyfacts_json(c: Company) -> dict:
    tree: dict = {}
    for concept in c.facts or []:
        units = tree.setdefault(concept["taxonomy"], {}).setdefault(
            concept["concept"],
            {"label": concept["label"], "description": concept["label"], "units": {}},
        )["units"]
        units.setdefault(concept["unit"], []).extend(concept["entries"])
    return {"cik": c.cik, "entityName": c.name, "facts": tree}


# ---------------------------------------------------------------- the site


class EdgarSite:
    def __init__(self):
        self.companies: dict = {}
        self.refused = 0
        self.service = LocalService(self.serve)
        self.url = self.service.url

    def serve(self, request) -> tuple[int, bytes, str]:
        if not re.search(r"\S+@\S+", request.headers.get("User-Agent", "")):
            self.refused += 1
            return 403, b"Undeclared Automated Tool", "text/plain"
        return self.answer(request.target)

    @property
    def requests(self) -> list:
        """(path, User-Agent) of each request, in order."""
        return [(r.target, r.headers.get("User-Agent", "")) for r in self.service.requests]

    def add(self, *companies: Company) -> Company:
        for c in companies:
            self.companies[c.cik] = c
        return companies[-1]

    def clear(self):
        self.companies.clear()
        self.service.requests.clear()
        self.refused = 0

    def paths(self) -> list:
        return [p for p, _ in self.requests]

    def answer(self, path: str) -> tuple[int, bytes, str]:
        path = path.split("?")[0]
        if path == "/files/company_tickers.json":
            table = {
                str(i): {"cik_str": c.cik, "ticker": c.ticker, "title": c.name}
                for i, c in enumerate(self.companies.values())
            }
            return 200, json.dumps(table).encode(), "application/json"
        if path == "/files/company_tickers_mf.json":
            return (
                200,
                json.dumps(
                    {"fields": ["cik", "seriesId", "classId", "symbol"], "data": []}
                ).encode(),
                "application/json",
            )
        if m := re.fullmatch(r"/submissions/CIK(\d{10})\.json", path):
            c = self.companies.get(int(m[1]))
            if c is not None:
                return 200, json.dumps(submissions_json(c)).encode(), "application/json"
        if m := re.fullmatch(r"/api/xbrl/companyfacts/CIK(\d{10})\.json", path):
            c = self.companies.get(int(m[1]))
            if c is not None and isinstance(c.facts, bytes):
                return 200, c.facts, "application/json"
            if c is not None and c.facts is not None:
                return 200, json.dumps(companyfacts_json(c)).encode(), "application/json"
        if m := re.fullmatch(r"/Archives/edgar/data/(\d+)/(\d{18})/([\d-]+)\.txt", path):
            c = self.companies.get(int(m[1]))
            for f in c.filings if c else []:
                if f.accession == m[3] and f.accession.replace("-", "") == m[2]:
                    return 200, submission_text(c, f).encode(), "text/plain"
        return 404, b"Not Found", "text/plain"

    def close(self):
        self.service.close()


_site: EdgarSite | None = None


def configure() -> EdgarSite:
    """Start the session's site and point edgartools at it; before `edgar` is first imported."""
    global _site
    if _site is None:
        _site = EdgarSite()
        os.environ["EDGAR_BASE_URL"] = _site.url
        os.environ["EDGAR_DATA_URL"] = _site.url
        os.environ["EDGAR_LOCAL_DATA_DIR"] = tempfile.mkdtemp(prefix="velkor-edgar-")
        atexit.register(shutil.rmtree, os.environ["EDGAR_LOCAL_DATA_DIR"], True)
        os.environ["EDGAR_RATE_LIMIT_PER_SEC"] = "1000"
    return _site


def forget():
    """Drop what edgartools keeps between requests: its HTTP cache (submissions are fresh for 30
    seconds, archive files for ever), its once-a-process list of tickers from the site and its
    company facts by CIK."""
    cache = os.path.join(os.environ["EDGAR_LOCAL_DATA_DIR"], "_tcache")
    for entry in os.listdir(cache) if os.path.isdir(cache) else []:
        path = os.path.join(cache, entry)
        shutil.rmtree(path, ignore_errors=True) if os.path.isdir(path) else os.remove(path)
    from edgar.reference import tickers

    tickers._get_live_company_cik_lookup.cache_clear()
    from edgar.entity.entity_facts import clear_company_facts_cache

    clear_company_facts_cache()


@pytest.fixture
def edgar_site(monkeypatch):
    """The fake EDGAR, emptied, with the requester e-mail set."""
    site = configure()
    site.clear()
    forget()
    monkeypatch.setenv("VELKOR_EDGAR_EMAIL", EMAIL)
    yield site
    site.clear()


# Before any test imports edgartools.
configure()
