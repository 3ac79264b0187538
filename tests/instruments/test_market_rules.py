from decimal import Decimal as D

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st


@pytest.fixture
def rule(kabrenta):
    """Options that trade in pennies up to 3.00 and in nickels above."""
    return kabrenta.MarketRuleId(32, (0.0, 3.0), (D("0.01"), D("0.05")), 2)


@pytest.fixture
def ROUND():
    from halvix.numeric import ROUND

    return ROUND


@pytest.mark.parametrize(
    "size, increment",
    [
        (2.99, "0.01"),
        (3, "0.01"),
        (3.0, "0.01"),
        (3.01, "0.05"),
        (D("3.000001"), "0.05"),
        (-3.5, "0.05"),
        (0, "0.01"),
        (-0.5, "0.01"),
        (1e9, "0.05"),
    ],
)
def test_band_lookup_puts_an_edge_into_the_band_below(rule, size, increment):
    got = rule.incrementForSize(size)
    assert got == D(increment) and str(got) == increment


def test_single_band_answers_every_size(kabrenta):
    quarter = kabrenta.MarketRuleId(9, (0.0,), (D("0.25"),), 2)
    assert {quarter.incrementForSize(s) for s in (0, -7, 0.01, 1e6)} == {D("0.25")}


@pytest.mark.parametrize(
    "magnifier, increment, places",
    [(1, "0.05", 2), (10, "0.5", 1), (100, "5", 0), (1000, "5E+1", 0)],
)
def test_magnified_increment_and_its_places(rule, magnifier, increment, places):
    got = rule.incrementForSizeWithMagnifier(3.5, magnifier)
    assert str(got) == increment
    assert rule.decimalsForIncrement(got) == places


def test_magnifier_one_keeps_the_stored_increment_unnormalized(kabrenta):
    dime = kabrenta.MarketRuleId(7, (0.0,), (D("0.10"),), 2)
    assert str(dime.incrementForSizeWithMagnifier(5, 1)) == "0.10"
    assert dime.decimalsForIncrement(D("0.10")) == 2
    assert dime.decimalsForIncrement(D("1E+1")) == 0


@pytest.mark.parametrize("bad", [D("NaN"), D("Infinity"), D("-Infinity")])
def test_places_of_a_non_finite_increment_is_an_assertion(rule, bad):
    with pytest.raises(AssertionError):
        rule.decimalsForIncrement(bad)


def test_round_uses_the_rule_places_without_magnifier_and_the_increment_places_with_it(
    kabrenta, ROUND
):
    # A rule that claims four places shows them on every rounded price without magnifier...
    wide = kabrenta.MarketRuleId(5, (0.0, 3.0), (D("0.01"), D("0.05")), 4)
    assert str(wide.round(3.52)) == "3.5000"
    assert str(wide.round(1.234)) == "1.2300"
    # ...while a magnified rule shows the places of its magnified increment.
    assert str(wide.round(3.52, ROUND.NEAR, 10)) == "3.5"
    assert str(wide.round(352.6, ROUND.NEAR, 100)) == "355"


def test_round_with_negative_places_goes_to_tens(kabrenta):
    tens = kabrenta.MarketRuleId(8, (0.0,), (D("1E+1"),), -1)
    got = tens.round(1234)
    assert got == 1230 and got.as_tuple().exponent == 1


@pytest.mark.parametrize(
    "price, direction, expected",
    [
        (2.97, "NEAR", "2.95"),
        (2.99, "DOWN", "2.95"),
        (2.96, "UP", "3.00"),
        (3.0, "NEAR", "3.0"),
        (3.14, "NEAR", "3.10"),
        (3.15, "NEAR", "3.20"),
        (3.01, "UP", "3.10"),
        (3.19, "DOWN", "3.10"),
        (D("4.2"), "NEAR", "4.2"),
    ],
)
def test_index_option_ticks(kabrenta, ROUND, price, direction, expected):
    spx = kabrenta.MarketRuleId(110, (0.0, 3.0), (D("0.05"), D("0.1")), 2)
    assert str(spx.round(price, getattr(ROUND, direction))) == expected


def test_records_are_dataclasses_with_their_own_memo(kabrenta, rule):
    import dataclasses
    import pickle

    names = [f.name for f in dataclasses.fields(rule)]
    assert names == ["ruleId", "minTick", "increment", "decimals", "memoize"]
    other = kabrenta.MarketRuleId(32, (0.0, 3.0), (D("0.01"), D("0.05")), 2)
    assert other.memoize == {} and other.memoize is not rule.memoize
    back = pickle.loads(pickle.dumps(rule))
    assert back == rule and type(back) is kabrenta.MarketRuleId


@settings(max_examples=400, deadline=None)
@given(
    price=st.one_of(
        st.floats(-1e7, 1e7, allow_nan=False),
        st.integers(-(10**9), 10**9),
        st.decimals(-10000, 10000, places=5, allow_nan=False, allow_infinity=False),
        st.sampled_from([0.0, -0.0, 0.025, -0.025, 229.6 + 1e-13, 0.1 + 0.2, 1e-30, 1e30]),
    ),
    increment=st.sampled_from(["0.01", "0.05", "0.10", "0.25", "5", "1E+1", "0.005", "-0.05"]),
    places=st.sampled_from([0, 1, 2, 3, 4, -1, 8]),
    direction=st.sampled_from(["UP", "DOWN", "NEAR", None]),
)
def test_round_is_exactly_the_decimal_rounding_of_its_band(price, increment, places, direction):
    # The rule rounds in exact arithmetic, not through a Decimal at every step: its answer is the
    # Decimal roundnear makes, exponent and sign of zero included, or its refusal.
    import velkor.kabrenta as kabrenta
    from halvix.numeric import ROUND, roundnear

    way = getattr(ROUND, direction) if direction else None
    band = kabrenta.MarketRuleId(1, (0.0,), (D(increment),), places)
    try:
        expected = roundnear(D(increment), price, way, places)
    except Exception as error:
        with pytest.raises(type(error)):
            band.round(price, way)
        return
    got = band.round(price, way)
    assert type(got) is D and str(got) == str(expected)
    record = kabrenta.IInstrument(
        "OPT", "X", frozenset(), D("0.01"), D("1"), 1, 1, 1, {"SMART": band}
    )
    got = record.roundOn(("SMART",), price, way)
    assert type(got) is float and repr(got) == repr(float(expected))
