"""The expression calculator: the grammar's reading rules, the decimal functions, the lookups
of the host's quotes and account, and hostile input."""

import dataclasses
import decimal
import inspect
import math
import re
from decimal import Decimal
from types import SimpleNamespace

import lark
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import velkor.calc
from velkor.calc import Calculator, CalculatorTransformer, grammar


def seen(logs):
    return [(r.level, r.message) for r in logs]


def quote(symbol="X", bid=None, ask=None, last=None, close=None, bidSize=None, askSize=None):
    return SimpleNamespace(
        bid=bid,
        ask=ask,
        last=last,
        close=close,
        bidSize=bidSize,
        askSize=askSize,
        contract=SimpleNamespace(localSymbol=symbol),
    )


def host(rows=(), quotes=None, account=None):
    return SimpleNamespace(
        quotesPositional=[(q.contract.localSymbol, q) for q in rows],
        quoteState=quotes or {},
        accountStatus=account or {},
        dim=31,
        diy=365,
    )


@pytest.fixture
def calc():
    return Calculator(host()).calc


def exact(value):
    """A decimal as its sign, digits and exponent, so 1.2E+3 and 1200 differ."""
    return value.as_tuple() if isinstance(value, Decimal) else value


@pytest.mark.parametrize(
    "text, value",
    [
        # numbers, exactly as written
        ("42", "42"),
        ("-5", "-5"),
        ("+.5", "0.5"),
        ("1_000_000", "1000000"),
        ("1e3", "1E+3"),
        ("1_0.0_1", "10.01"),
        ("3.", "3"),
        ("1.5E-3", "0.0015"),
        ("_.5", "0.5"),
        ("1.23456789012345", "1.23456789012345"),
        ("(+ 1.23456789012345 0)", "1.234567890"),
        # reading rules
        ("(+ 1 2 3)", "6"),
        ("(+1 2)", "3"),
        ("( + 1 2 )", "3"),
        ("(+ -1 2)", "1"),
        ("(abs-5)", "5"),
        ("(GAINS 3 6)", "100"),
        ("(Og 5 1.25 2.5)", "625.00"),
        # the functions
        ("(+ 0.1 0.2)", "0.3"),
        ("(- 10 1 2)", "7"),
        ("(- 5)", "-5"),
        ("(* 2 3 4)", "24"),
        ("(/ 10 4 2)", "1.25"),
        ("(/ 1 3)", "0.3333333333"),
        ("(/ 0 5)", "0"),
        ("(/ 1.23456789012)", "1.23456789012"),
        ("(+ 1.23456789012)", "1.234567890"),
        ("(* 1.23456789012)", "1.234567890"),
        ("(- 1.23456789012)", "-1.234567890"),
        ("(r 2.5)", "2"),
        ("(r 3.5)", "4"),
        ("(r -2.5)", "-2"),
        ("(r 3.14159 2)", "3.14"),
        ("(r 2.76 1.9)", "2.8"),
        ("(r 1234 -2)", "1.2E+3"),
        ("(r 2.5 0 7)", "2"),
        ("(r 123456.789 4)", "123456.7890"),
        ("(abs -3.5)", "3.5"),
        ("(abs -3.5 7)", "3.5"),
        ("(gains 3 6)", "100"),
        ("(gains 6 3)", "-50.0"),
        ("(grow 20000 6 20)", "64142.70944"),
        ("(grow 20000 6)", "21200.00"),
        ("(grow 100 6 0)", "100"),
        ("(grow 100 10 0.5)", "104.8808848"),
        ("(grow 100 10 -1)", "90.90909091"),
        ("(grow 100 -100 -1)", "Infinity"),
        ("(o 5 1.25)", "625.00"),
        ("(o 5 1.25 50)", "312.50"),
        ("(o 5 1.25 0)", "0.00"),
        ("(og 5 1.25 2.5)", "625.00"),
        ("(og 5 1.25 2.5 10)", "62.50"),
        ("(ac 10 3.33 4 2.22)", "3.012857143"),
        ("(ac 1 2 3 4 5 6)", "4.888888889"),
        ("(ac 10 3.33 4)", "2.378571429"),
        ("(ac 10)", "0"),
    ],
)
def test_values(calc, text, value):
    assert exact(calc(text)) == exact(Decimal(value))


@pytest.mark.parametrize(
    "text", ["(/ 5 0)", "(/ 0 0)", "(/ 10 2 0)", "(+ 1 (/ 1 0))", "(/ 1 -0.0)"]
)
def test_a_zero_divisor_gives_nan(calc, text):
    assert calc(text).is_qnan()


@pytest.mark.parametrize(
    "text, error",
    [
        ("(add 1 2)", lark.exceptions.UnexpectedInput),
        ("(+)", lark.exceptions.UnexpectedInput),
        ("1 2", lark.exceptions.UnexpectedInput),
        ("", lark.exceptions.UnexpectedInput),
        ("(+ 1 2", lark.exceptions.UnexpectedInput),
        ("(+ 1 2))", lark.exceptions.UnexpectedInput),
        ("(+ - 5)", lark.exceptions.UnexpectedInput),
        ("(+ 1 \x00)", lark.exceptions.UnexpectedInput),
        ("(+ _ 1)", decimal.InvalidOperation),
        ("1e_", decimal.InvalidOperation),
        ("-_", decimal.InvalidOperation),
        ("(r 123456.789 5)", decimal.InvalidOperation),
        ("(gains 0 5)", decimal.DivisionByZero),
        ("(gains 0 0)", decimal.InvalidOperation),
        ("(grow 100 -200 0.5)", decimal.InvalidOperation),
        ("(grow 100 -100 0)", decimal.InvalidOperation),
        ("(ac 0 5)", decimal.InvalidOperation),
        ("(ac 5 1 -5 2)", decimal.DivisionByZero),
        ("(grow 2 100 1e9)", decimal.Overflow),
        ("(gains 1)", ValueError),
        ("(gains 1 2 3)", ValueError),
        ("(grow 5)", ValueError),
        ("(o 5)", ValueError),
        ("(og 5 1.25)", ValueError),
    ],
)
def test_failures(calc, text, error):
    with pytest.raises(error):
        calc(text)


@pytest.mark.parametrize(
    "text, error, message",
    [
        # int() of the places once built a million-digit integer first (47 s on the loop)
        ("(r 1 1e999999)", decimal.InvalidOperation, "Cannot round 1 to 1E+999999 places"),
        ("(r 1 -1e999999)", decimal.InvalidOperation, "Cannot round 1 to -1E+999999 places"),
        ("(r 1 99999999999999999999)", decimal.InvalidOperation, "to 99999999999999999999 places"),
        ("(r 123456.789 5)", decimal.InvalidOperation, "Cannot round 123456.789 to 5 places"),
        # one operand rounds to a whole number; its failure once read a second operand past the list
        ("(r 1e30)", decimal.InvalidOperation, "Cannot round 1E+30 to 0 places"),
        ("(r 1e999999)", decimal.InvalidOperation, "Cannot round 1E+999999 to 0 places"),
        ("(r -99999999999.5)", decimal.InvalidOperation, "Cannot round -99999999999.5 to 0 places"),
        ("(grow 1 1 1e999999)", decimal.Overflow, "Overflow in power(1.01, 1E+999999)"),
        ("(gains 0 5)", decimal.DivisionByZero, "Division by zero in divide(5, 0)"),
        ("(+ _ 1)", decimal.InvalidOperation, "Not a number: '_'"),
        (":" + "9" * 5000, IndexError, "No quote row has a 5000-digit number"),
        ("1" * 10_001, ValueError, "Expression too long: 10001 characters; the limit is 10000"),
    ],
)
def test_hostile_sizes_fail_at_once_naming_the_cause(calc, text, error, message):
    with pytest.raises(error, match=re.escape(message)):
        calc(text)


@pytest.mark.parametrize(
    "text, message",
    [
        ("1+1", "Syntax error at column 2: found '+1'; expected the end of the expression"),
        ("1 2", "Syntax error at column 3: found '2'; expected the end of the expression"),
        (
            "(+ 1",
            'Syntax error at column 5: the expression ends there; expected a number, a name, "(", '
            '")" or ":"',
        ),
        ("(", "Syntax error at column 2: the expression ends there; expected an operator"),
        (" ", 'Syntax error: the expression is empty; expected a number, a name, "(" or ":"'),
        ("(add 1 2)", "Syntax error at column 2: found 'add'; expected an operator"),
        ("(+)", 'Syntax error at column 3: found \')\'; expected a number, a name, "(" or ":"'),
        (
            "(+ 1 $)",
            'Syntax error at column 6: found \'$\'; expected a number, a name, "(", ")" or ":"',
        ),
        ("(r :)", "Syntax error at column 5: found ')'; expected a name or a row number"),
    ],
)
def test_a_syntax_error_names_the_column_and_what_stands_there(calc, text, message):
    """lark's own words were "Unexpected token Token('SIGNED_NUMBER', '+1') ... * $END"."""
    with pytest.raises(velkor.calc.ExpressionSyntaxError) as failed:
        calc(text)
    assert str(failed.value) == message
    # still lark's error for a caller that catches it, with lark's own as the cause
    assert isinstance(failed.value, lark.exceptions.UnexpectedInput)
    assert isinstance(failed.value.__cause__, lark.exceptions.UnexpectedInput)
    assert failed.value.column == failed.value.__cause__.column


@pytest.mark.parametrize(
    "text, error, message",
    [
        ("(r nan)", TypeError, "No value to round: a lookup in the expression found nothing"),
        ("(r NOSUCHSYM)", TypeError, "No value to round: a lookup in the expression found nothing"),
        (
            "(r 7 nan)",
            TypeError,
            "No value for the places of r: a lookup in the expression found nothing",
        ),
        ("(r 7 (/ 1 0))", ValueError, "r cannot round to NaN places: the places must be a number"),
        (
            "(r 7 (grow 100 -100 -1))",
            OverflowError,
            "r cannot round to Infinity places: the places must be finite",
        ),
        (":2", IndexError, "No quote row :2: the quote table has rows :0 to :1"),
        (":99999", IndexError, "No quote row :99999: the quote table has rows :0 to :1"),
        (":1__0", ValueError, "Not a row number: :1__0"),
        (":1", TypeError, "No price in quote row :1 (EMPTY): no bid and ask, last or close yet"),
        ("(grow 5)", ValueError, "grow takes at least 2 operands (base, percent), not 1"),
        ("(gains 1 2 3)", ValueError, "gains takes exactly 2 operands (start, end), not 3"),
        ("(o 5)", ValueError, "o takes at least 2 operands (quantity, price), not 1"),
        (
            "(og 5 1)",
            ValueError,
            "og takes at least 3 operands (quantity, entry price, exit price), not 2",
        ),
    ],
)
def test_a_failure_says_in_words_why(logs, text, error, message):
    """These answered "'NoneType' object has no attribute 'quantize'", an int() type error and
    "list index out of range"."""
    calc = Calculator(host([quote("FULL", last=1.0), quote("EMPTY")])).calc
    with pytest.raises(error) as failed:
        calc(text)
    assert str(failed.value).startswith(message)


def test_a_row_reference_on_an_empty_quote_table(calc):
    with pytest.raises(IndexError, match="^No quote row :0: the quote table is empty$"):
        calc(":0")


def test_huge_places_keep_decimal_results(calc, monkeypatch):
    assert calc("(r (/ 1 0) 1e999999)").is_nan()  # a NaN rounds to NaN at any exponent
    assert exact(calc("(r 0 1000008)")) == exact(Decimal("0E-1000008"))
    assert exact(calc("(r 0 -999999)")) == exact(Decimal("0E+999999"))
    monkeypatch.setattr(velkor.calc, "MAX_EXPRESSION_LENGTH", 5)
    assert calc("(+ 1)") == 1
    with pytest.raises(ValueError, match="the limit is 5"):
        calc("(+ 11)")


def test_the_callers_decimal_context_is_left_alone(calc):
    before = decimal.getcontext().prec
    with decimal.localcontext(decimal.Context(prec=3)) as narrow:
        assert exact(calc("(/ 1 3)")) == exact(Decimal("0.3333333333"))
        assert narrow.prec == 3
    assert decimal.getcontext().prec == before == 28
    assert Decimal(1) / Decimal(3) == Decimal("0.3333333333333333333333333333")


def test_nesting_is_bounded_only_by_the_length_setting(calc, monkeypatch):
    monkeypatch.setattr(velkor.calc, "MAX_EXPRESSION_LENGTH", 1_000_000)
    depth = 20_000
    assert calc("(+ 1 " * depth + "0" + ")" * depth) == depth
    assert calc("(+" + " 1" * 50_000 + ")") == 50_000


def test_values_are_computed_as_the_text_is_read(logs):
    calc = Calculator(host(quotes={"AAPL": quote(last=2.0)})).calc
    with pytest.raises(lark.exceptions.UnexpectedInput):
        calc("(+ aapl 1")
    assert seen(logs) == [("INFO", "[AAPL] Using value: 2.000000")]


def test_shapes():
    assert issubclass(CalculatorTransformer, lark.Transformer)
    assert [f.name for f in dataclasses.fields(CalculatorTransformer)] == ["state"]
    assert list(CalculatorTransformer.symbol_to_func.items()) == [
        ("+", "add"),
        ("-", "sub"),
        ("*", "mul"),
        ("/", "div"),
        ("gains", "gains"),
        ("o", "optgains"),
        ("og", "optgainsdiff"),
        ("r", "round"),
        ("abs", "abs"),
        ("grow", "grow"),
        ("ac", "averagecost"),
    ]
    methods = [
        n
        for n in vars(CalculatorTransformer)
        if callable(vars(CalculatorTransformer)[n]) and not n.startswith("_")
    ]
    assert methods == [
        "abs",
        "round",
        "averagecost",
        "positionlookup",
        "portfoliovaluelookup",
        "stringlookup",
        "number",
        "operation",
        "add",
        "sub",
        "mul",
        "div",
        "optgains",
        "optgainsdiff",
        "gains",
        "grow",
    ]
    params = {
        n: list(inspect.signature(getattr(CalculatorTransformer, n)).parameters)[1] for n in methods
    }
    assert (
        params["add"] == params["div"] == "numbers"
        and params["grow"] == params["gains"] == params["optgainsdiff"] == "args"
    )
    assert params["round"] == params["averagecost"] == "value" and params["abs"] == "v"
    assert CalculatorTransformer.averagecost.__doc__.endswith(
        "Calculate average cost across multiple purchases.\n\nFormat is: (ac [size price]+)"
    )
    assert CalculatorTransformer.grow.__doc__.endswith("(grow base percent duration)")
    assert [f.name for f in dataclasses.fields(Calculator)] == ["state", "parser"]
    calculator = Calculator(host())
    assert isinstance(calculator.parser, lark.Lark) and calculator.parser.options.parser == "lalr"
    with pytest.raises(AttributeError):
        calculator.other = 1  # a fixed set of fields
    assert 'DIGIT: "0".."9" | "_"' in grammar and grammar.startswith("start: expr")


# ---- lookups -------------------------------------------------------------------------------


def test_positional_lookup(logs):
    rows = [quote(f"R{i}", last=float(i)) for i in range(11)]
    rows[2] = quote("MID", bid=1.10, ask=1.20, last=9.0)
    rows[3] = quote("LAST", ask=1.0, last=7.5, close=1.0)
    rows[4] = quote("CLOSE", ask=1.0, close=3.25)
    rows[5] = quote("NAN", bid=math.nan, ask=1.0)
    state = host(rows)
    calc = Calculator(state).calc
    assert calc(":2") == Decimal(1.15) != Decimal("1.15")  # the double's exact value
    assert calc(": 3") == Decimal("7.5") and calc(":4") == Decimal("3.25") and calc(":5").is_nan()
    assert calc(":1_0") == 10 and calc(":007") == 7
    assert seen(logs) == [
        ("INFO", "[:2 -> MID] Using value: 1.150000"),
        ("INFO", "[:3 -> LAST] Using value: 7.500000"),
        ("INFO", "[:4 -> CLOSE] Using value: 3.250000"),
        ("INFO", "[:5 -> NAN] Using value: nan"),
        ("INFO", "[:10 -> R10] Using value: 10.000000"),
        ("INFO", "[:7 -> R7] Using value: 7.000000"),
    ]
    logs.clear()
    for text, error in [(":1__0", ValueError), (":1_", ValueError), (":11", IndexError)]:
        with pytest.raises(error):
            calc(text)
    state.quotesPositional[0] = ("NONE", quote("NONE"))
    with pytest.raises(TypeError):
        calc(":0")
    assert seen(logs) == []


def test_account_lookup(logs):
    account = {
        "AvailableFunds": 5.0,
        "BuyingPower4": 4.0,
        "EquityWithLoanValue": 1234567.891,
        "SMA": 2,
        "ExcessLiquidity": 9.0,
    }
    calc = Calculator(host(account=account)).calc
    for text, value in [
        (":af", 5),
        (":bp", 4),
        (":BP4", 4),
        (":ewl", Decimal(1234567.891)),
        (":ELV", Decimal(1234567.891)),
        (":EwLv", Decimal(1234567.891)),
        (":SMA", 2),
        (":el", 9),
        (":dim", 31),
        (":DIY", 365),
    ]:
        assert calc(text) == value
    assert ("INFO", "[EWL] Using value: 1,234,567.891000") in seen(logs)
    logs.clear()
    assert calc(":XYZ") is None
    assert seen(logs) == [
        ("ERROR", "[XYZ] Invalid account variable requested! Calculation can't continue!")
    ]
    logs.clear()
    with pytest.raises(KeyError):
        calc(":DPL")
    with pytest.raises(TypeError):  # null in arithmetic
        calc("(+ :xyz 1)")
    assert seen(logs) == [
        ("ERROR", "[XYZ] Invalid account variable requested! Calculation can't continue!")
    ]


def test_symbol_lookup(logs):
    quotes = {
        "MID": quote(bid=1.0, ask=2.0, bidSize=1, askSize=math.nan, last=9.0),
        "NOSIZE": quote(bid=1.0, ask=2.0, bidSize=0, askSize=5, last=9.0),
        "NANLAST": quote(bid=1.0, ask=2.0, last=math.nan, close=4.0),
        "NULLMID": quote(bid=None, ask=2.0, bidSize=1, askSize=1, last=9.0),
        "NULLLAST": quote(bidSize=0, askSize=0),
    }
    calc = Calculator(host(quotes=quotes)).calc
    assert calc("mid") == Decimal("1.5") and calc("NoSize") == 9 and calc("nanlast") == 4
    assert calc("nullmid") is None and calc("missing") is None and calc("NaN") is None
    assert seen(logs) == [
        ("INFO", "[MID] Using value: 1.500000"),
        ("INFO", "[NOSIZE] Using value: 9.000000"),
        ("INFO", "[NANLAST] Using value: 4.000000"),
        ("ERROR", "[NULLMID] No value found! Calculation can't continue."),
        ("ERROR", "[MISSING] No value found! Calculation can't continue."),
        ("ERROR", "[NAN] No value found! Calculation can't continue."),
    ]
    logs.clear()
    with pytest.raises(TypeError):
        calc("nulllast")
    assert seen(logs) == []


def test_on_the_simulated_host(sim_host):
    host = sim_host
    assert host.calc.calc("(+ :BP :bp2)") == Decimal(str(host.accountStatus["BuyingPower"] * 1.5))
    assert host.calc.calc(":dim") == host.dim


# ---- hostile input -------------------------------------------------------------------------

CORPUS = [
    "(" * 5000,
    ")" * 5000,
    "1" * 10_000,
    "1e999999999999999999",
    "(r 1 -999999999999)",
    "(grow 1.0000001 1 99999999)",
    "\x00",
    "(+ 1 \udcff)",
    "(* " + " 9e999999" * 50 + ")",
    ":" * 100,
    "(/ 1 " * 3000 + "1" + ")" * 3000,
]


FUZZED = Calculator(host())


@settings(max_examples=300, deadline=None)
@given(
    st.one_of(
        st.text(max_size=60),
        st.text(alphabet="()+-*/ ._:e0123456789ogrbacsAGIN\x00", max_size=80),
        st.sampled_from(CORPUS),
    )
)
def test_any_text_ends_in_a_value_or_an_exception(text):
    try:
        FUZZED.calc(text)
    except Exception:
        pass


@pytest.mark.parametrize("value", [None, 5, b"(+ 1 2)", ["(+ 1 2)"]])
def test_text_that_is_not_a_string_is_refused(calc, value):
    with pytest.raises(Exception):  # noqa: B017 (the calculator's own error types vary by value)
        calc(value)
