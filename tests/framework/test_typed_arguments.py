"""Every command's declared arguments, each driven with the forms a typed number takes by accident
or by habit of another program: digits of other scripts, grouping that is no thousands, hex, an
exponent, the words for infinity and not-a-number, a signed zero, a value past a long, a blank
inside the word, a trailing point. Each line runs through the terminal's line runner on the
simulated host, and each form is refused naming the word, with nothing sent to the broker, unless
the argument's own reading takes it (the exceptions below, each with its reason). A word that
reads an argument by hand (the interpreter's int() takes "٧" as 7 and "1_00" as 100) fails here.

`ARGUMENTS` names, for every word of the command set, the lines that reach each argument its
command declares: a line with "{}" where the form goes (inside quotes, so that a blank stays in
the word), "{order}" for a working order's id. An argument of free text (a name, a phrase, an
alias's line) is declared with no line: any text is its value."""

from __future__ import annotations

import asyncio
import io

import pytest
from loguru import logger

pytest.importorskip("velkor.cmds.ralvonet")

FORMS = {
    "arabic-indic": "\u0667",
    "extended arabic-indic": "\u06f7",
    "devanagari": "\u096d",
    "full-width": "\uff17",
    "grouped by two": "1_00",
    "hex": "0x10",
    "exponent": "1e3",
    "nan": "nan",
    "inf": "inf",
    "signed zero": "-0",
    "2**63": str(2**63),
    "leading blank": " 8",
    "trailing point": "8.",
}

# A decimal (a quantity, a price, an amount, a width) reads "8." as 8 and "-0" as zero, which its
# command then judges as it judges 0; 2**63 is a number too, which the command's bounds judge.
DECIMAL = {"8.", "-0", str(2**63)}
# What an order change reads beside them: the words for infinity and not-a-number, and an
# exponent, which the order checks then judge.
CHANGE = DECIMAL | {"1e3", "inf", "nan"}

# word -> argument -> lines. An argument with no line is free text.
ARGUMENTS: dict[str, dict[str, list[str]]] = {
    # automation
    "auto": {
        "action": ['auto "{}" builtin:algo_flipper.dsl x'],
        "templateName": [],
        "name": [],
        "properties": [],
    },
    "gostrina": {"everything": ['gostrina "{}"']},
    "sorvenna": {"name": [], "predicate": []},
    "oskaret": {"pids": ['oskaret "{}"']},
    "lumbrix": {"ids": ['lumbrix "{}"']},
    "crandiv": {"predicate": []},
    "ostravel": {"name": [], "datetime": ['ostravel y{n} "{}" "say hi"'], "cmd": []},
    "drommel": {"name": []},
    "hapsterk": {},
    "mubrelt": {"ids": []},
    "zeddomar": {},
    # fundamentals
    "pelvantry": {"symbols": []},
    "calendar": {
        "mode": [],
        "symbol": [],
        "from_": ['calendar trading NYSE "{}" 2026-12-31'],
        "to_": ['calendar trading NYSE 2026-12-01 "{}"'],
    },
    "consensus": {"symbol": []},
    "earnings": {"symbol": []},
    "filings": {"symbol": [], "type_arg": [], "accession": []},
    "financial": {"symbol": [], "reportType": []},
    "fin": {"symbol": [], "reportType": []},
    "yf": {"symbol": [], "reportType": []},
    "tembrisk": {"symbol": [], "kind": [], "periods_str": ['tembrisk AAPL IS "p{}"']},
    "orvastel": {"symbol": [], "kind": [], "periods_str": ['orvastel AAPL IS "p{}"']},
    "fundamental": {"symbol": [], "report_type": []},
    "fund": {"symbol": [], "report_type": []},
    "varniquet": {"symbol": [], "count_str": ['varniquet AAPL "{}"']},
    "investors": {
        "symbol_or_cik": ['investors "{}"'],
        "action": [],
        "limit_val": ['investors 0001067983 top "{}"'],
    },
    "news": {"symbol": [], "count_str": ['news AAPL "{}"']},
    "operating": {"symbol": [], "periods_str": ['operating AAPL "p{}"']},
    "sec": {
        "symbol": [],
        "year_input": ['sec MSFT "{}" q1'],
        "quarter_input": ['sec MSFT 2025 "q{}"'],
        "periods_input": ['sec MSFT "p{}"'],
    },
    # indicators
    "advice": {"symbols": []},
    "dunmarrow": {"symbol": [], "period_str": []},  # a period of its menu, else the first
    "dex": {"symbol": [], "expiration": ['dex SPY "{}"'], "method": []},
    "dge": {"args": ['dge AAPL "{}"']},
    "gex": {"symbol": [], "expiration": ['gex SPY "{}"'], "method": []},
    "drestavine": {"args": ['drestavine AAPL "{}"']},
    "reporter": {"symbols": []},
    "straddle": {"symbol": [], "widths": ['straddle SPY "{}"', 'straddle SPY v c "{}" 10']},
    # market data
    "add": {"symbols": ['add "{}"']},
    "align": {
        "symbol": ['align ":{}"'],
        "points": ['align AAPL "{}"'],
        "width": ['align AAPL 10 "{}"'],
        "tradingClass": [],
    },
    "chain": {"args": []},  # an expiration of none of its forms filters nothing
    "depth": {"sym": ['depth ":{}"'], "count": ['depth SPY "{}"']},
    "info": {"symbols": ['info ":{}"']},
    "kline": {"sym": ['kline ":{}"'], "size": ['kline SPY "{}m"'], "count": ['kline SPY 1d "{}"']},
    "bexilt": {"orderIds": ['bexilt "{}"']},
    "prequalify": {
        "symbol": [],
        "days": ['prequalify AAPL "{}"'],
        "verbose": [],
        "overwrite": [],
        "tradingClass": [],
    },
    "quote": {"symbols": ['quote ":{}"']},
    "range": {"symbol": ['range ":{}" 5'], "width": ['range SPY "{}"'], "rename": []},
    "remove": {"symbols": ['remove ":{}"']},
    "rm": {"symbols": ['rm ":{}"', 'rm "{}"']},
    # orders
    "buy": {
        "words": ['buy AAPL "{}" LMT 100', 'buy AAPL 1 LMT "{}"', 'buy ":{}" 1 LMT 100'],
    },
    "cancel": {"orderids": ['cancel "{}"', 'cancel ":{}"']},
    "evict": {
        "sym": ['evict ":{}"'],
        "qty": ['evict AAPL "{}"'],
        "delta": ['evict AAPL -1 "{}"'],
        "algo": ['evict AAPL -1 0 LMT "{}"'],
    },
    "fast": {
        "symbol": [],
        "direction": [],  # the word's first letter, c or p
        "amount": ['fast SPY c "{}" 0 0 0 0 preview'],
        "gaps": ['fast SPY c 1000 "{}" 0 0 0 preview'],
        "atm": ['fast SPY c 1000 0 "{}" 0 0 preview'],
        "expirationAway": ['fast SPY c 1000 0 0 "{}" 0 preview'],
        "percentageRun": ['fast SPY c 1000 0 0 0 "{}" preview'],
        "preview": [],
    },
    "modify": {
        "tokens": [
            'modify "{}" @ 90',
            'modify {order} @ "{}"',
            'modify {order} - "{}"',
            'modify {order} "{}"',
        ],
    },
    "scale": {"cmd": ['scale AAPL "{}" LMT @ 90', 'scale AAPL 1 LMT @ "{}"']},
    # portfolio
    "balance": {"fields": []},
    "cash": {},
    "executions": {"symbols": []},
    "orders": {"symbols": []},
    "positions": {"symbols": []},
    "report": {"symbols": ['report AAPL "{}"']},
    # utilities
    "alias": {"cmd": [], "args": []},
    "clear": {"what": ['clear "{}"'], "extra": []},
    "quentaro": {
        "symbol": ['quentaro ":{}"'],
        "back": ['quentaro AAPL "{}"'],
        "interval": [],  # a bar size the broker judges (its refusal is said with its cause)
    },
    "details": {"symbols": []},
    "expand": {"parts": []},
    "math": {"parts": []},
    "meta": {"mode": ['meta "{}"']},
    "paper": {
        "symbol": ['paper ":{}" 1'],
        "qty": ['paper AAPL "{}"'],
        "price": ['paper AAPL 1 "{}"'],
    },
    "qualify": {"symbols": ['qualify ":{}"']},
    "reconnect": {"shutdown": []},
    "say": {"what": []},
    "set": {"key": [], "val": []},
    "simulate": {"category": [], "params": []},
    # watchlist
    "alert": {
        "symbol": ['alert ":{}" on bar'],
        "mode": [],  # any word but a switch-off word switches on
        "data": ['alert AAPL on bar "{}"'],
    },
    "vinquol": {"style": ['vinquol "{}"']},
    "prasquin": {"otherClientId": ['prasquin "{}"']},
    "juntrel": {"group": [], "symbols": []},
    "pashvor": {"group": []},
    "cranswel": {"groups": []},
    "ambrell": {"groups": []},
    "bivorant": {"otherClientId": ['bivorant "{}"']},
    "plonter": {"group": [], "symbols": []},
    "fennigar": {"group": []},
    "welkmoor": {"group": [], "symbols": []},
    "tolvenix": {},
}

# (line, form) -> why the line takes the form: the argument's own reading.
TAKEN: dict[tuple[str, str], str] = {
    **{
        (line, form): "a decimal"
        for line in [
            'buy AAPL "{}" LMT 100',
            'buy AAPL 1 LMT "{}"',
            'evict AAPL "{}"',
            'evict AAPL -1 "{}"',
            'evict AAPL -1 0 LMT "{}"',
            'scale AAPL "{}" LMT @ 90',
            'scale AAPL 1 LMT @ "{}"',
            'align AAPL "{}"',
            'align AAPL 10 "{}"',
            'range SPY "{}"',
            'paper AAPL "{}"',
            'paper AAPL 1 "{}"',
            'straddle SPY "{}"',
            'straddle SPY v c "{}" 10',
        ]
        for form in DECIMAL
    },
    **{
        (line, form): "an order change's number"
        for line in [
            'modify {order} @ "{}"',
            'modify {order} - "{}"',
            'modify {order} "{}"',
        ]
        for form in CHANGE
    },
    # an amount to spend and a share of the run: an exponent, infinity and not-a-number, which
    # the plan then judges
    **{
        (line, form): "an amount"
        for line in [
            'fast SPY c "{}" 0 0 0 0 preview',
            'fast SPY c 1000 0 0 0 "{}" preview',
        ]
        for form in CHANGE
    },
    # a width's exponent, as the other widths take it
    **{
        (line, "1e3"): "a width"
        for line in [
            'align AAPL "{}"',
            'align AAPL 10 "{}"',
            'straddle SPY "{}"',
            'straddle SPY v c "{}" 10',
            'range SPY "{}"',
            'evict AAPL "{}"',
            'evict AAPL -1 "{}"',
        ]
    },
    # the last word read as the stop where it is a number, a filter word where it is none
    **{('report AAPL "{}"', form): "a stop or a filter word" for form in FORMS.values()},
    # a word that is no count is the reader's default (its outside service then answers): the
    # readers themselves are held below
    **{
        (line, form): "the default count"
        for line in [
            'tembrisk AAPL IS "p{}"',
            'orvastel AAPL IS "p{}"',
            'operating AAPL "p{}"',
            'varniquet AAPL "{}"',
            'investors 0001067983 top "{}"',
            'news AAPL "{}"',
            'sec MSFT "{}" q1',
            'sec MSFT 2025 "q{}"',
            'sec MSFT "p{}"',
        ]
        for form in FORMS.values()
    },
    # the free-form date reader's own: " 8" and "8." are the 8th
    **{('ostravel y{n} "{}" "say hi"', form): "a date" for form in (" 8", "8.")},
    # a bar length that names no level set is passed over
    ('alert AAPL on bar "{}"', str(2**63)): "no such bar length",
    # a window of days past the calendar reaches every expiration
    ('prequalify AAPL "{}"', str(2**63)): "past the calendar",
    # a count of strikes past any chain is past the chain
    **{
        (line, str(2**63)): "past the chain"
        for line in [
            'fast SPY c 1000 "{}" 0 0 0 preview',
            'fast SPY c 1000 0 "{}" 0 0 preview',
            'fast SPY c 1000 0 0 "{}" 0 preview',
        ]
    },
    # a paper trade is kept under the text as typed, unpriced where it names no quote
    **{('paper ":{}" 1', form): "the text as typed" for form in FORMS.values()},
}


# The fundamentals' count and period readers: (word, reader, what goes before the form, a word it
# reads). The quarter reader picks each digit 1 to 4 out of its word, grouping marks or not.
OTHER_DIGITS = ["\u0667", "\u06f7", "\u096d", "\uff17", "\u0661\u0662"]
READERS = [
    ("varniquet", "_parse_count", "", "7"),
    ("news", "_parse_count", "", "7"),
    ("investors", "_parse_limit", "", "7"),
    ("tembrisk", "_parse_periods", "p", "p7"),
    ("orvastel", "_parse_periods", "p", "p7"),
    ("sec", "_parse_year", "", "2025"),
    ("sec", "_parse_quarter", "q", "q2"),
    ("sec", "_parse_periods", "p", "p7"),
]


@pytest.mark.parametrize("word, reader, before, readable", READERS)
def test_a_count_of_other_digits_is_no_count(word, reader, before, readable):
    """Digits of other scripts and grouping that is no thousands read as a word that is no number
    at all (the reader's default), never as the number int() makes of them."""
    import velkor.cmds

    cls = next(ws[word] for ws in velkor.cmds.OP_MAP.values() if word in ws)
    method = getattr(cls, reader)
    try:
        method("")
        read = method
    except TypeError:  # a method of the command, not a static one
        read = getattr(cls.__new__(cls), reader)
    unread = read(before + "x")
    odd = OTHER_DIGITS + ([] if reader == "_parse_quarter" else ["1_00", "0x10"])
    assert {form: read(before + form) for form in odd} == dict.fromkeys(odd, unread)
    assert read(readable) != unread


def declared() -> dict[str, list[str]]:
    """Every word of the command set -> the fields its command declares, in order."""
    import velkor.cmds

    out = {}
    for words in velkor.cmds.OP_MAP.values():
        for word, cls in words.items():
            out[word] = [arg.field for arg in cls.__new__(cls).argmap()]
    return out


def test_the_walk_names_every_declared_argument_of_every_word():
    expected = {word: fields for word, fields in declared().items()}
    assert {word: list(arguments) for word, arguments in ARGUMENTS.items()} == expected


def test_no_argument_is_converted_by_the_interpreters_own_readers():
    """int() and float() take "٧" and "1_00": a declaration converts through its kind."""
    import velkor.cmds

    found = [
        f"{word} {arg.field}: {arg.convert.__name__}"
        for words in velkor.cmds.OP_MAP.values()
        for word, cls in words.items()
        for arg in cls.__new__(cls).argmap()
        if arg.convert in (int, float)
    ]
    assert found == []


def lines():
    for word, arguments in ARGUMENTS.items():
        for field, templates in arguments.items():
            for template in templates:
                yield word, field, template


def book(broker):
    """The orders as the gateway holds them: what a line may not change."""
    return sorted(
        (
            t.order.orderId,
            t.orderStatus.status,
            t.order.lmtPrice,
            t.order.auxPrice,
            t.order.totalQuantity,
        )
        for t in broker.trades()
    )


@pytest.fixture
def quick(monkeypatch, tmp_path):
    """No outside service answers (each is at a port that refuses), and a command's waits last a
    loop turn each: a refusal comes before either, and a line that takes its form is done soon."""
    import yfinance

    from support import bounds
    from support.loops import substitute_sleep

    class Offline:
        def __init__(self, *args, **kwargs):
            raise ConnectionError("no outside service in tests")

    monkeypatch.setattr(yfinance, "Ticker", Offline)
    real = asyncio.sleep

    async def sleep(seconds, result=None):
        return await real(0, result)

    substitute_sleep(monkeypatch, sleep)
    monkeypatch.chdir(tmp_path)
    with bounds.refusing_port() as port:
        refused = f"http://127.0.0.1:{port}"
        for name in (
            "HTTPS_PROXY",
            "https_proxy",
            "EDGAR_BASE_URL",
            "EDGAR_DATA_URL",
            "VELKOR_TRADIER_URL",
            "VELKOR_CHIRPA_URL",
            "VELKOR_NASDAQ_URL",
            "VELKOR_BROKER_SITE_URL",
            "VELKOR_CONTRACT_TERMS_URL",
        ):
            monkeypatch.setenv(name, refused)
        monkeypatch.setenv("VELKOR_EDGAR_EMAIL", "desk@example.com")
        import edgar.config

        for name in ("SEC_BASE_URL", "SEC_DATA_URL", "SEC_ARCHIVE_URL", "SEC_XBRL_URL"):
            monkeypatch.setattr(edgar.config, name, refused)
        for name in ("TRADIER_KEY", "NO_PROXY", "no_proxy"):
            monkeypatch.delenv(name, raising=False)
        yield


async def test_every_declared_argument_refuses_what_it_does_not_read(
    sim_host, broker, quick, monkeypatch
):
    from ib_async import LimitOrder, Stock

    from velkor.cli.__main__ import Terminal
    from velkor.cli.log_setup import logFormat

    monkeypatch.setattr(sim_host, "task_create", lambda title, coro: coro.close())  # scale's
    (aapl,) = await sim_host.qualify(Stock("AAPL", "SMART", "USD"))
    broker.setQuote(aapl, bid=99.9, ask=100.1, last=100.0)
    broker.setPosition(aapl, 500, 90.0)
    # working orders under the ids a misread form names: 7, 8, 16, 100 and 1000
    for orderId in (7, 8, 16, 100, 1000, 2000):
        broker.addTrade(aapl, LimitOrder("BUY", 1, 50.0, orderId=orderId))
    await broker.settle()
    order = 2000
    await sim_host.runop("add", "AAPL SPY")

    shown = io.StringIO()
    terminal = Terminal(sim_host, out=shown)
    sink = logger.add(shown.write, level="INFO", format=logFormat(debug=False))
    wrong, driven = [], 0
    try:
        for _word, field, template in lines():
            for name, form in FORMS.items():
                if (template, form) in TAKEN:
                    continue
                line = template.replace("{order}", str(order)).replace("{n}", str(driven))
                line = line.replace("{}", form)
                before, held, start = terminal.failures, book(broker), shown.tell()
                raised = None
                try:
                    await terminal.runLine(line)
                except Exception as error:  # the terminal itself fell over
                    raised = f"raised {type(error).__name__}: {error}"
                await broker.settle()
                said = shown.getvalue()[start:]
                driven += 1
                why = [raised] if raised else []
                if raised:
                    pass
                elif terminal.failures == before:
                    why.append("taken")
                elif form.strip().lower() not in said.lower():  # straddle's "NAN"
                    why.append("refused without naming it")
                if book(broker) != held:
                    why.append("the broker's book changed")
                if why:
                    wrong.append(
                        f"{line!r} ({field}, {name}): {', '.join(why)}\n    "
                        + "\n    ".join(said.strip().splitlines()[-3:])
                    )
    finally:
        logger.remove(sink)
    print(f"{driven} lines driven")
    assert not wrong, f"{len(wrong)} of {driven}:\n" + "\n".join(wrong)
