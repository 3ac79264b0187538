"""Symbol text <-> contract in velkor.helpers: contractForName, lookupKey, nameForContract, and
the one rule of the classes an index's options are filed by (optionClass, underlyingOfClass,
filedOptionName)."""

import pytest
from ib_async import (
    Bag,
    ComboLeg,
    ContFuture,
    Contract,
    Future,
    FuturesOption,
    Index,
    Option,
    Stock,
)

from velkor.helpers import (
    contractForName,
    filedOptionName,
    lookupKey,
    nameForContract,
    optionClass,
    underlyingOfClass,
)


@pytest.mark.parametrize(
    "text, contract",
    [
        ("aapl", Stock("AAPL", "SMART", "USD")),
        ("  BRK.B ", Stock("BRK.B", "SMART", "USD")),
        ("SPX", Index("SPX", "CBOE", "USD")),
        ("i:ndx", Index("NDX", "NASDAQ", "USD")),
        ("I:TICK", Index("TICK", "CBOE", "USD")),
        ("/ES", ContFuture("ES", "CME", currency="USD")),
        ("/esh6", Future("ES", exchange="CME", localSymbol="ESH6", currency="USD")),
        ("/ZZH6", ContFuture("ZZH6", "CME", currency="USD")),  # not a root the terminal knows
        (
            "SPY260116C00590000",
            Option("SPY", "20260116", 590.0, "C", "SMART", currency="USD", tradingClass="SPY"),
        ),
        (
            "spy 260116p00590500",
            Option("SPY", "20260116", 590.5, "P", "SMART", currency="USD", tradingClass="SPY"),
        ),
        (
            "SPXW260116C06000000",
            Option("SPX", "20260116", 6000.0, "C", "SMART", currency="USD", tradingClass="SPXW"),
        ),
        (
            "/es260116p05900000-ew3",
            FuturesOption("ES", "20260116", 5900.0, "P", "CME", currency="USD", tradingClass="EW3"),
        ),
        (
            "xyz250117p00187500-xyzw",
            Option("XYZ", "20250117", 187.5, "P", "SMART", currency="USD", tradingClass="XYZW"),
        ),
    ],
)
def test_contract_for_name(text, contract):
    found = contractForName(text)
    assert type(found) is type(contract) and found == contract


@pytest.mark.parametrize(
    "text",
    ["", "   ", "/", "1ABC", "AB$C", "ABCDEFGHIJK", "SPY260116X00590000", "SPY260116C00590000-"],
)
def test_texts_that_name_no_instrument(text):
    assert contractForName(text) is None


def test_contract_for_name_wants_text():
    with pytest.raises(
        TypeError, match=r"contractForName\(\) argument 'text' must be str, not int"
    ):
        contractForName(5)


def bag(*legs):
    return Bag(symbol="SPY", comboLegs=[ComboLeg(conId=c, ratio=r, action=a) for c, r, a in legs])


@pytest.mark.parametrize(
    "contract, key",
    [
        (Stock("AAPL", "SMART", "USD"), "AAPL"),
        (Stock("BRK B", "SMART", "USD", localSymbol="BRK B"), "BRK.B"),
        (Index("SPX", "CBOE", "USD"), "SPX"),
        (Option("SPY", "20260116", 590.5, "C", "SMART", tradingClass="SPY"), "SPY260116C00590500"),
        (Option("SPX", "20260116", 6000, "P", "SMART", tradingClass="SPXW"), "SPXW260116P06000000"),
        (Option("SPX", "20260116", 6000, "P", "SMART", tradingClass="SPX"), "SPX260116P06000000"),
        (
            Option("SPY", "20260116", 0.0005, "C", "SMART"),
            "SPY260116C00000000",
        ),  # halves to even, as round()
        (Future("ES", "202603", "CME", localSymbol="ESH6"), "/ESH6"),
        (ContFuture("ES", "CME"), "/ES"),
        (bag((11, 1, "BUY"), (22, 2, "SELL")), "BAG B1:11 S2:22"),
        (
            Contract(secType="BAG", comboLegs=[ComboLeg(conId=5, ratio=1, action="SELL")]),
            "BAG S1:5",
        ),
    ],
)
def test_lookup_key_and_name(contract, key):
    assert lookupKey(contract) == key
    assert nameForContract(contract) == key


def test_names_round_trip_through_contracts():
    # The key of a contract made from a typed symbol is what the user types again.
    for text in ["AAPL", "SPY260116C00590000", "SPXW260116P06000000", "/ESH6", "SPX"]:
        assert lookupKey(contractForName(text)) == text


@pytest.mark.parametrize(
    "text, option_class, underlying, filed",
    [
        ("SPX", "SPXW", "SPX", "SPX"),
        ("SPXW", "SPXW", "SPX", "SPXW"),
        ("AAPL", "AAPL", "AAPL", "AAPL"),
        ("SPX261221C05450000", None, None, "SPXW261221C05450000"),
        ("SPX   261221P05450000", None, None, "SPXW261221P05450000"),  # blanks after the root
        ("SPXW261221C05450000", None, None, "SPXW261221C05450000"),
        ("SPY261221C00590000", None, None, "SPY261221C00590000"),
        ("SPX26122", None, None, "SPX26122"),  # no option name
        ("SPXL", "SPXL", "SPXL", "SPXL"),  # another symbol on the same letters
        ("\udcff", "\udcff", "\udcff", "\udcff"),  # a byte that was no UTF-8, as it came
    ],
)
def test_the_class_an_index_option_is_filed_by(text, option_class, underlying, filed):
    if option_class is not None:
        assert (optionClass(text), underlyingOfClass(text)) == (option_class, underlying)
    assert filedOptionName(text) == filed
    # The rule the contracts and keys follow: a name typed on either root is one contract.
    if filed != text or text.startswith("SPXW2"):
        named = contractForName(filed)
        assert named.symbol == "SPX" and lookupKey(named) == filed.replace(" ", "")
