"""Stand-ins for what edgartools hands the SEC filings commands: a company with its filing
lists and facts, filings with XBRL statements, 13F reports and Form 4 forms. Each records the
calls made on it, so tests can check what was asked and what was never asked."""

from types import SimpleNamespace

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

    def __init__(self, holdings, total_value=None, total_holdings=None, manager="", period="2025-09-30",
                 comparison=None, previous=None):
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
