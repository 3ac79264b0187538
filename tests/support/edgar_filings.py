"""Stand-ins for what edgartools hands the SEC filings commands: a company with its filing
lists and facts, filings with XBRL statements, 13F reports and Form 4 forms. Each records the
calls made on it, so tests can check what was asked and what was never asked."""

import calendar
import datetime
from dataclasses import dataclass
from types import SimpleNamespace
from xml.sax.saxutils import escape

import pandas as pd
import pytest


class Filings(list):
    """A filing list: its first entry is the latest."""

    @property
    def empty(self):
        return len(self) == 0


class Statement:
    def __init__(self, frame=None, items=None):
        self.frame = frame
        self.items = items or []

    def to_dataframe(self):
        return self.frame

    def iter_with_values(self):
        return iter(self.items)


class Statements:
    """XBRL `statements`: accessors by name answering a Statement, None, or raising."""

    def __init__(self, answers, calls):
        self._answers = answers
        self._calls = calls

    def __getattr__(self, name):
        def accessor(**kwargs):
            self._calls.append((name, kwargs))
            answer = self._answers.get(name)
            if isinstance(answer, Exception):
                raise answer
            return answer

        return accessor


class Xbrl:
    def __init__(self, answers):
        self.calls = []
        self.statements = Statements(answers, self.calls)


class Filing:
    def __init__(self, xbrl=None, form=None, name=""):
        self._xbrl = xbrl
        self._form = form
        self.name = name
        self.opened = 0

    def xbrl(self):
        return self._xbrl

    def obj(self):
        self.opened += 1
        if isinstance(self._form, Exception):
            raise self._form
        return self._form


class Facts:
    """Company facts: accessors answering by (name, annual)."""

    def __init__(self, answers):
        self.answers = answers
        self.calls = []

    def _answer(self, name, periods, annual):
        self.calls.append((name, periods, annual))
        answer = self.answers.get((name, annual))
        if isinstance(answer, Exception):
            raise answer
        return answer

    def income_statement(self, periods, annual):
        return self._answer("income_statement", periods, annual)

    def balance_sheet(self, periods, annual):
        return self._answer("balance_sheet", periods, annual)

    def cash_flow_statement(self, periods, annual):
        return self._answer("cash_flow_statement", periods, annual)


class Company:
    def __init__(self, filings=None, facts=None, cik=320193, name="Apple Inc."):
        self.filings = filings or {}
        self.facts = facts
        self.cik = cik
        self.name = name
        self.queries = []

    def get_filings(self, form, trigger_full_load):
        self.queries.append((form, trigger_full_load))
        answer = self.filings.get(form, [])
        if isinstance(answer, Exception):
            raise answer
        return Filings(answer)

    def get_facts(self):
        return self.facts


class Edgar:
    """What the commands ask of the `edgar` module: identity and company look-ups."""

    def __init__(self, companies):
        self.companies = companies
        self.lookups = []
        self.identities = []

    def set_identity(self, text):
        self.identities.append(text)

    def Company(self, key):
        self.lookups.append(key)
        company = self.companies.get(key)
        if company is None:
            raise ValueError(f"no company {key}")
        return company


def item(concept, values):
    """A multi-period statement item."""
    return SimpleNamespace(concept=concept, values=values)


def statement_frame(rows, periods):
    """A detailed statement frame: rows are (concept, label, level, {period: value})."""
    records = []
    for concept, label, level, values in rows:
        record = {"concept": concept, "label": label, "level": level}
        record.update({period: values.get(period, float("nan")) for period in periods})
        records.append(record)
    return pd.DataFrame(records, columns=["concept", "label", "level", *periods])


class ThirteenF:
    """A 13F report as the command reads it."""

    def __init__(
        self,
        holdings,
        total_value=None,
        total_holdings=None,
        manager="",
        period="2025-09-30",
        comparison=None,
        previous=None,
    ):
        self.holdings = holdings
        self.total_value = total_value
        self.total_holdings = total_holdings
        self.management_company_name = manager
        self.report_period = period
        self._comparison = comparison
        self.previous_holding_report = previous

    def compare_holdings(self):
        if self._comparison is None:
            return None
        return SimpleNamespace(data=self._comparison)


class Form4:
    def __init__(self, frame):
        self.frame = frame

    def to_dataframe(self):
        if isinstance(self.frame, Exception):
            raise self.frame
        return self.frame


@pytest.fixture
def sec(monkeypatch):
    """The `edgar` module's look-ups answered from `sec.companies`; the identity setting set."""
    import edgar

    fake = Edgar({})
    monkeypatch.setenv("VELKOR_EDGAR_EMAIL", "desk@example.com")
    monkeypatch.setattr(edgar, "Company", fake.Company)
    monkeypatch.setattr(edgar, "set_identity", fake.set_identity)
    return fake


# ---- filings served by the local SEC EDGAR (support.edgar) ----------------------------------
#
# What the site's own builder lacks for these commands: an XBRL filing with income statement,
# balance sheet and cash-flow roles, 13F-HR reports (cover page and information table) and
# Form 4 ownership documents. The filings are the site's own `Filing` records; a primary
# document of our own (13F, Form 4) is carried in `primary_text` and put in place of the
# site's placeholder by the `filings_site` fixture.

_GAAP = "https://xbrl.fasb.org/us-gaap/2024/elts/us-gaap-2024.xsd#us-gaap_"
_PARENT_CHILD = 'xlink:arcrole="http://www.xbrl.org/2003/arcrole/parent-child"'
_LINKBASE = (
    '<link:linkbase xmlns:link="http://www.xbrl.org/2003/linkbase" '
    'xmlns:xlink="http://www.w3.org/1999/xlink">'
)

# kind -> (role name, title, root abstract, period type)
_ROLES = {
    "income": (
        "CONSOLIDATEDSTATEMENTSOFINCOME",
        "CONSOLIDATED STATEMENTS OF INCOME",
        "IncomeStatementAbstract",
        "duration",
    ),
    "balance": (
        "CONSOLIDATEDBALANCESHEETS",
        "CONSOLIDATED BALANCE SHEETS",
        "StatementOfFinancialPositionAbstract",
        "instant",
    ),
    "cash_flow": (
        "CONSOLIDATEDSTATEMENTSOFCASHFLOWS",
        "CONSOLIDATED STATEMENTS OF CASH FLOWS",
        "StatementOfCashFlowsAbstract",
        "duration",
    ),
}


@dataclass
class Line:
    """One line of a statement: under the statement's heading at depth 0, deeper under the
    line above it; values by period end date."""

    label: str
    concept: str  # "us-gaap:Name"
    values: dict
    depth: int = 0
    per_share: bool = False


def line(label, concept, values, depth=0, per_share=False):
    return Line(label, concept, dict(values), depth, per_share)


def _quarter_start(end):
    day = datetime.date.fromisoformat(end)
    month = day.month - 3
    year = day.year + (month - 1) // 12
    month = (month - 1) % 12 + 1
    return (
        datetime.date(year, month, calendar.monthrange(year, month)[1]) + datetime.timedelta(days=1)
    ).isoformat()


def _statement_documents(ticker, cik, name, form, report_date, statements):
    from support.edgar import document

    prefix = ticker.lower().replace("-", "").replace(".", "")
    stamp = report_date.replace("-", "")

    def role(kind):
        return f"http://{prefix}.example/role/{_ROLES[kind][0]}"

    contexts, facts, ids = [], [], {}

    def context(end, kind):
        key = (end, _ROLES[kind][3])
        if key not in ids:
            ids[key] = f"c{len(ids) + 1}"
            span = (
                f"<xbrli:instant>{end}</xbrli:instant>"
                if key[1] == "instant"
                else f"<xbrli:startDate>{_quarter_start(end)}</xbrli:startDate><xbrli:endDate>{end}</xbrli:endDate>"
            )
            contexts.append(
                f'<xbrli:context id="{ids[key]}"><xbrli:entity><xbrli:identifier scheme="http://www.sec.gov/CIK">'
                f"{cik:010d}</xbrli:identifier></xbrli:entity><xbrli:period>{span}</xbrli:period></xbrli:context>"
            )
        return ids[key]

    main = context(report_date, "income")
    for kind, lines in statements.items():
        for item in lines:
            unit, decimals = ("usdPerShare", "2") if item.per_share else ("usd", "-6")
            for end, value in item.values.items():
                facts.append(
                    f'<{item.concept} contextRef="{context(end, kind)}" unitRef="{unit}" '
                    f'decimals="{decimals}">{value}</{item.concept}>'
                )
    focus = "FY" if form in ("10-K", "20-F") else "Q3"
    dei = [
        f'<dei:DocumentType contextRef="{main}">{form}</dei:DocumentType>',
        f'<dei:DocumentPeriodEndDate contextRef="{main}">{report_date}</dei:DocumentPeriodEndDate>',
        f'<dei:DocumentFiscalYearFocus contextRef="{main}">{report_date[:4]}</dei:DocumentFiscalYearFocus>',
        f'<dei:DocumentFiscalPeriodFocus contextRef="{main}">{focus}</dei:DocumentFiscalPeriodFocus>',
        f'<dei:CurrentFiscalYearEndDate contextRef="{main}">--12-31</dei:CurrentFiscalYearEndDate>',
        f'<dei:EntityCentralIndexKey contextRef="{main}">{cik:010d}</dei:EntityCentralIndexKey>',
        f'<dei:EntityRegistrantName contextRef="{main}">{escape(name)}</dei:EntityRegistrantName>',
        f'<dei:TradingSymbol contextRef="{main}">{ticker}</dei:TradingSymbol>',
    ]
    instance = (
        '<?xml version="1.0" encoding="utf-8"?>\n'
        '<xbrli:xbrl xmlns:xbrli="http://www.xbrl.org/2003/instance" xmlns:link="http://www.xbrl.org/2003/linkbase" '
        'xmlns:xlink="http://www.w3.org/1999/xlink" xmlns:iso4217="http://www.xbrl.org/2003/iso4217" '
        'xmlns:us-gaap="http://fasb.org/us-gaap/2024" xmlns:dei="http://xbrl.sec.gov/dei/2024">\n'
        f'<link:schemaRef xlink:type="simple" xlink:href="{prefix}-{stamp}.xsd"/>\n'
        + "\n".join(contexts)
        + '\n<xbrli:unit id="usd"><xbrli:measure>iso4217:USD</xbrli:measure></xbrli:unit>\n'
        '<xbrli:unit id="usdPerShare"><xbrli:divide><xbrli:unitNumerator><xbrli:measure>iso4217:USD</xbrli:measure>'
        "</xbrli:unitNumerator><xbrli:unitDenominator><xbrli:measure>xbrli:shares</xbrli:measure>"
        "</xbrli:unitDenominator></xbrli:divide></xbrli:unit>\n"
        + "\n".join(dei + facts)
        + "\n</xbrli:xbrl>\n"
    )
    role_types = "\n".join(
        f'<link:roleType roleURI="{role(kind)}" id="{_ROLES[kind][0]}"><link:definition>000000{n} - Statement - '
        f"{_ROLES[kind][1]}</link:definition><link:usedOn>link:presentationLink</link:usedOn></link:roleType>"
        for n, kind in enumerate(statements, 1)
    )
    schema = (
        '<?xml version="1.0" encoding="utf-8"?>\n'
        '<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema" xmlns:xbrli="http://www.xbrl.org/2003/instance" '
        'xmlns:link="http://www.xbrl.org/2003/linkbase" xmlns:xlink="http://www.w3.org/1999/xlink" '
        f'targetNamespace="http://{prefix}.example/20240101" elementFormDefault="qualified">\n'
        f"<xs:annotation><xs:appinfo>\n{role_types}\n</xs:appinfo></xs:annotation>\n</xs:schema>\n"
    )
    links, labels, labelled = [], [], set()

    def label_of(concept, text):
        if concept in labelled:
            return
        labelled.add(concept)
        name = "lab_" + concept.replace(":", "_")
        labels.append(
            f'<link:loc xlink:type="locator" xlink:href="{_GAAP}{concept.split(":")[1]}" '
            f'xlink:label="{name}_loc"/>'
        )
        labels.append(
            f'<link:label xlink:type="resource" xlink:label="{name}" '
            f'xlink:role="http://www.xbrl.org/2003/role/label" xml:lang="en-US">{escape(text)}</link:label>'
        )
        labels.append(
            '<link:labelArc xlink:type="arc" xlink:arcrole="http://www.xbrl.org/2003/arcrole/concept-label" '
            f'xlink:from="{name}_loc" xlink:to="{name}"/>'
        )

    for kind, lines in statements.items():
        root = _ROLES[kind][2]
        label_of("us-gaap:" + root, _ROLES[kind][1].title())
        locs = [
            f'<link:loc xlink:type="locator" xlink:href="{_GAAP}{root}" xlink:label="loc_{root}"/>'
        ]
        arcs, parents = [], {0: f"loc_{root}"}
        for order, item in enumerate(lines, 1):
            loc = "loc_" + item.concept.replace(":", "_")
            locs.append(
                f'<link:loc xlink:type="locator" xlink:href="{_GAAP}{item.concept.split(":")[1]}" '
                f'xlink:label="{loc}"/>'
            )
            arcs.append(
                f'<link:presentationArc xlink:type="arc" {_PARENT_CHILD} xlink:from="{parents[item.depth]}" '
                f'xlink:to="{loc}" order="{order}"/>'
            )
            parents[item.depth + 1] = loc
            label_of(item.concept, item.label)
        links.append(
            f'<link:roleRef roleURI="{role(kind)}" xlink:type="simple" xlink:href="{prefix}-{stamp}.xsd#{_ROLES[kind][0]}"/>\n'
            f'<link:presentationLink xlink:type="extended" xlink:role="{role(kind)}">\n'
            + "\n".join(locs + arcs)
            + "\n</link:presentationLink>"
        )
    presentation = (
        '<?xml version="1.0" encoding="utf-8"?>\n'
        + _LINKBASE
        + "\n"
        + "\n".join(links)
        + "\n</link:linkbase>\n"
    )
    label_base = (
        '<?xml version="1.0" encoding="utf-8"?>\n'
        + _LINKBASE
        + '\n<link:labelLink xlink:type="extended" xlink:role="http://www.xbrl.org/2003/role/link">\n'
        + "\n".join(labels)
        + "\n</link:labelLink>\n</link:linkbase>\n"
    )
    return [
        document("EX-101.SCH", f"{prefix}-{stamp}.xsd", schema, "XBRL TAXONOMY EXTENSION SCHEMA"),
        document(
            "EX-101.LAB",
            f"{prefix}-{stamp}_lab.xml",
            label_base,
            "XBRL TAXONOMY EXTENSION LABEL LINKBASE",
        ),
        document(
            "EX-101.PRE",
            f"{prefix}-{stamp}_pre.xml",
            presentation,
            "XBRL TAXONOMY EXTENSION PRESENTATION LINKBASE",
        ),
        document("XML", f"{prefix}-{stamp}_htm.xml", instance, "IDEA: XBRL DOCUMENT"),
    ]


def statements_filing(
    ticker, cik, form, report_date, *, filed, income=(), balance=(), cash_flow=(), name=None
):
    """A 10-Q, 10-K or 20-F whose XBRL holds the statements given (lists of `line`)."""
    from support.edgar import filing

    statements = {
        kind: list(lines)
        for kind, lines in (("income", income), ("balance", balance), ("cash_flow", cash_flow))
        if lines
    }
    documents = _statement_documents(
        ticker, cik, name or f"{ticker.upper()} CORP", form, report_date, statements
    )
    return filing(form, report_date, filed=filed, xbrl=False, extra=documents)


def thirteenf_filing(cik, period, *, filed, holdings, manager="BERKSHIRE HATHAWAY INC"):
    """A 13F-HR for the quarter ending `period`: holdings are (issuer, cusip, value, shares, put/call)."""
    from support.edgar import document, filing

    table = "".join(
        f"<infoTable><nameOfIssuer>{escape(issuer)}</nameOfIssuer><titleOfClass>COM</titleOfClass>"
        f"<cusip>{cusip}</cusip><value>{value}</value><shrsOrPrnAmt><sshPrnamt>{shares}</sshPrnamt>"
        f"<sshPrnamtType>SH</sshPrnamtType></shrsOrPrnAmt>{f'<putCall>{put_call}</putCall>' if put_call else ''}"
        "<investmentDiscretion>SOLE</investmentDiscretion><votingAuthority><Sole>0</Sole><Shared>0</Shared>"
        "<None>0</None></votingAuthority></infoTable>\n"
        for issuer, cusip, value, shares, put_call in holdings
    )
    information = (
        '<?xml version="1.0" encoding="UTF-8"?>\n<informationTable '
        f'xmlns="http://www.sec.gov/edgar/document/thirteenf/informationtable">\n{table}</informationTable>\n'
    )
    made = filing(
        "13F-HR",
        period,
        filed=filed,
        primary="primary_doc.xml",
        extra=[document("INFORMATION TABLE", "infotable.xml", information, "INFORMATION TABLE")],
    )
    day = f"{period[5:7]}-{period[8:10]}-{period[:4]}"
    made.primary_text = f"""<?xml version="1.0" encoding="UTF-8"?>
<edgarSubmission xmlns="http://www.sec.gov/edgar/thirteenffiler" xmlns:com="http://www.sec.gov/edgar/common">
<headerData><submissionType>13F-HR</submissionType><filerInfo><liveTestFlag>LIVE</liveTestFlag>
<filer><credentials><cik>{cik:010d}</cik><ccc>XXXXXXXX</ccc></credentials></filer>
<periodOfReport>{day}</periodOfReport></filerInfo></headerData>
<formData><coverPage><reportCalendarOrQuarter>{day}</reportCalendarOrQuarter><isAmendment>false</isAmendment>
<filingManager><name>{escape(manager)}</name><address><com:street1>1 MAIN ST</com:street1><com:city>OMAHA</com:city>
<com:stateOrCountry>NE</com:stateOrCountry><com:zipCode>68131</com:zipCode></address></filingManager>
<reportType>13F HOLDINGS REPORT</reportType><form13FFileNumber>028-00001</form13FFileNumber>
<provideInfoForInstruction5>N</provideInfoForInstruction5></coverPage>
<signatureBlock><name>A SIGNER</name><title>OFFICER</title><phone>000-000-0000</phone><signature>/s/ A SIGNER</signature>
<city>OMAHA</city><stateOrCountry>NE</stateOrCountry><signatureDate>{day}</signatureDate></signatureBlock>
<summaryPage><otherIncludedManagersCount>0</otherIncludedManagersCount><tableEntryTotal>{len(holdings)}</tableEntryTotal>
<tableValueTotal>{sum(h[2] for h in holdings)}</tableValueTotal><isConfidentialOmitted>false</isConfidentialOmitted>
</summaryPage></formData></edgarSubmission>
"""
    return made


def ownership_filing(
    issuer_cik, ticker, *, filed, trades, owner="DOE JANE", title="Chief Executive Officer"
):
    """A Form 4: trades are (date, code, shares, price, "A" or "D", shares owned after)."""
    from support.edgar import filing

    rows = "".join(
        "<nonDerivativeTransaction><securityTitle><value>Common Stock</value></securityTitle>"
        f"<transactionDate><value>{day}</value></transactionDate><transactionCoding>"
        f"<transactionFormType>4</transactionFormType><transactionCode>{code}</transactionCode>"
        "<equitySwapInvolved>0</equitySwapInvolved></transactionCoding><transactionAmounts>"
        f"<transactionShares><value>{shares}</value></transactionShares>"
        f"<transactionPricePerShare><value>{price}</value></transactionPricePerShare>"
        f"<transactionAcquiredDisposedCode><value>{side}</value></transactionAcquiredDisposedCode>"
        "</transactionAmounts><postTransactionAmounts><sharesOwnedFollowingTransaction>"
        f"<value>{after}</value></sharesOwnedFollowingTransaction></postTransactionAmounts><ownershipNature>"
        "<directOrIndirectOwnership><value>D</value></directOrIndirectOwnership></ownershipNature>"
        "</nonDerivativeTransaction>\n"
        for day, code, shares, price, side, after in trades
    )
    first = trades[0][0] if trades else filed
    made = filing("4", first, filed=filed, primary="form4.xml")
    made.primary_text = f"""<?xml version="1.0"?>
<ownershipDocument><schemaVersion>X0508</schemaVersion><documentType>4</documentType>
<periodOfReport>{first}</periodOfReport><notSubjectToSection16>0</notSubjectToSection16>
<issuer><issuerCik>{issuer_cik:010d}</issuerCik><issuerName>{ticker.upper()} CORP</issuerName>
<issuerTradingSymbol>{ticker.upper()}</issuerTradingSymbol></issuer>
<reportingOwner><reportingOwnerId><rptOwnerCik>0001214156</rptOwnerCik><rptOwnerName>{escape(owner)}</rptOwnerName>
</reportingOwnerId><reportingOwnerAddress><rptOwnerStreet1>1 MAIN ST</rptOwnerStreet1><rptOwnerCity>SPRINGFIELD</rptOwnerCity>
<rptOwnerState>WA</rptOwnerState><rptOwnerZipCode>98000</rptOwnerZipCode></reportingOwnerAddress>
<reportingOwnerRelationship><isDirector>0</isDirector><isOfficer>1</isOfficer><isTenPercentOwner>0</isTenPercentOwner>
<isOther>0</isOther><officerTitle>{escape(title)}</officerTitle></reportingOwnerRelationship></reportingOwner>
<nonDerivativeTable>
{rows}</nonDerivativeTable>
<ownerSignature><signatureName>/s/ agent</signatureName><signatureDate>{first}</signatureDate></ownerSignature>
</ownershipDocument>
"""
    return made


@pytest.fixture
def filings_site(edgar_site, monkeypatch):
    """The local SEC EDGAR, serving our own primary documents where a filing carries one."""
    from support import edgar as site_module

    site_text = site_module.submission_text

    def submission_text(company, filing):
        text = site_text(company, filing)
        primary = getattr(filing, "primary_text", None)
        if primary is None:
            return text
        placeholder = (
            f"<html><body><p>{escape(company.name)} {escape(filing.form)}</p></body></html>"
        )
        return text.replace(placeholder, primary, 1)

    monkeypatch.setattr(site_module, "submission_text", submission_text)
    return edgar_site


def statements_company(site, ticker="ACME", *, forms=("10-Q",), facts=True):
    """A company on the site whose filings (one per form, period ending 2025-06-30) carry an
    income statement, a balance sheet and a cash-flow statement, and whose company facts hold
    three quarters (newest first) of revenue (1, 2 and 3 billion), assets (10, 20 and 30 billion)
    and operating cash flow."""
    from support.edgar import company, fact, fact_entry

    q2 = "2025-06-30"
    made = company(ticker)
    made.filings = [
        statements_filing(
            ticker,
            made.cik,
            form,
            q2,
            filed="2025-07-30",
            income=[
                line(
                    "Revenue",
                    "us-gaap:Revenues",
                    {q2: 94_930_000_000, "2024-06-30": 85_777_000_000},
                ),
                line("Basic", "us-gaap:EarningsPerShareBasic", {q2: 1.57}, depth=1, per_share=True),
            ],
            balance=[
                line(
                    "Total assets",
                    "us-gaap:Assets",
                    {q2: 331_495_000_000, "2024-12-31": 344_085_000_000},
                ),
                line("Goodwill", "us-gaap:Goodwill", {q2: 62_500}, depth=1),
            ],
            cash_flow=[
                line(
                    "Operating",
                    "us-gaap:NetCashProvidedByUsedInOperatingActivities",
                    {q2: 27_867_000_000},
                ),
                line(
                    "Capex",
                    "us-gaap:PaymentsToAcquirePropertyPlantAndEquipment",
                    {q2: 3_462_000_000},
                    depth=1,
                ),
            ],
        )
        for form in forms
    ]
    if facts:
        columns = ["2025-06-30 (Q2)", "2025-03-31 (Q1)", "2024-12-31 (Q4)"]

        def entries(scale, instant=False):
            made = [
                fact_entry(c, scale * (i + 1), fy=int(c[:4]), fp=c[-3:-1])
                for i, c in enumerate(columns)
            ]
            for entry in made if instant else []:
                del entry["start"]
            return made

        made.facts = [
            fact("Revenues", "Revenues", entries(1e9)),
            fact("Assets", "Assets", entries(1e10, instant=True)),
            fact("NetCashProvidedByUsedInOperatingActivities", "Operating cash flow", entries(1e8)),
        ]
    site.add(made)
    return made
