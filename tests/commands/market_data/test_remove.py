"""The `remove` / `rm` command: by key, symbol, row reference and pattern."""

import pytest
from support.dispatched import dispatched  # noqa: F401


@pytest.fixture
async def table(sim_host, quoted):
    await quoted("SPY", "AAPL", "MSFT", "QQQ")
    return sim_host.quoteState


def spy_option(broker):
    expiries, strikes, _ = broker.market.chains["SPY"]
    return f"SPY{expiries[0][2:]}C{round(strikes[len(strikes) // 2] * 1000):08d}"


async def test_exact_keys_in_any_case(sim_host, table, dispatched, logs):
    answer = await sim_host.runop("rm", "aapl MSFT")
    assert answer == {"result": {"removed": ["AAPL", "MSFT"], "failed": []}}
    assert list(table) == ["SPY", "QQQ"]
    assert logs.messages("INFO")[-2:] == ["[AAPL] Removed", "[MSFT] Removed"]
    assert dispatched[-1] == ("tolvenix", "")


async def test_a_pattern_removes_every_matching_key_as_stored(
    sim_host, broker, table, logs, monkeypatch
):
    option = spy_option(broker)
    await sim_host.runop("add", option)
    table["spy.lower"] = table.pop("QQQ")  # a key stored in lower case is reached by a pattern only
    resolved = []
    monkeypatch.setattr(sim_host, "positionalQuoteRepopulate", lambda *a: resolved.append(a))
    answer = await sim_host.runop("rm", "spy* xyz?")
    assert answer["result"]["removed"] == ["SPY", option, "spy.lower"]  # in table order
    assert list(table) == ["AAPL", "MSFT"]
    assert [m for m in logs.messages("INFO") if "glob" in m] == [
        f"[{k}] Removed (glob)" for k in ("SPY", option, "spy.lower")
    ]
    assert resolved == []  # patterns never go to the host's resolvers


@pytest.mark.parametrize(
    "pattern, removed",
    [
        ("[AM]*", ["AAPL", "MSFT"]),
        ("[!AM]*", ["SPY", "QQQ"]),
        ("?PY", ["SPY"]),
        ("[]", []),
        ("*P*", ["SPY", "AAPL"]),
    ],
)
async def test_wildcard_rules(sim_host, table, pattern, removed):
    answer = await sim_host.runop("rm", pattern)
    assert answer["result"]["removed"] == removed


async def test_row_references_are_handled_last_from_the_highest_row(sim_host, table, monkeypatch):
    order = []
    monkeypatch.setattr(
        sim_host, "quoteResolve", lambda text: (order.append(text), (None, None))[1]
    )

    async def resolve(text):
        order.append(text)
        return None, None

    monkeypatch.setattr(sim_host, "positionalQuoteRepopulate", resolve)
    await sim_host.runop("rm", ":3 zz :10 :02 yy :1 :2 :+4")
    assert order == ["ZZ", "YY", ":10", ":+4", ":3", ":02", ":2", ":1"]


@pytest.mark.parametrize("words", [":", ":x AAPL", "AAPL :1:"])
async def test_a_malformed_row_reference_stops_before_anything_is_removed(
    sim_host, table, dispatched, words
):
    with pytest.raises(ValueError):
        await sim_host.runop("rm", words)
    assert len(table) == 4 and ("tolvenix", "") not in dispatched


async def test_rows_and_host_resolution(sim_host, table):
    # Row 0 is the first row of the displayed list; ids and symbols go to the host.
    first = sim_host.quotesPositional[0][0]
    qqq_id = table["QQQ"].contract.conId
    answer = await sim_host.runop("rm", f":0 {qqq_id} nope")
    assert answer["result"]["removed"] == ["QQQ", first]
    assert "QQQ" not in table and first not in table


@pytest.mark.parametrize(
    "words, removed",
    [
        (":0 :0", ["SPY"]),  # not also AAPL, which moved up into :0
        ("AAPL :1", ["AAPL"]),  # :1 was AAPL when the line began
        (":1 :0 :1 :0", ["AAPL", "SPY"]),
    ],
)
async def test_a_row_named_twice_is_removed_once(sim_host, table, logs, words, removed):
    # Table: SPY, AAPL, MSFT, QQQ. Rows are those shown when the line began.
    answer = await sim_host.runop("rm", words)
    assert answer["result"]["removed"] == removed
    assert not logs.messages("ERROR")  # a row gone already is no row: nothing to unsubscribe
    left = [key for key in ("SPY", "AAPL", "MSFT", "QQQ") if key not in removed]
    assert list(table) == left
    # The next line is shown the table as it stands now.
    answer = await sim_host.runop("rm", ":0")
    assert answer["result"]["removed"] == left[:1]


async def test_a_refused_cancellation_is_logged_and_the_quote_still_removed(
    sim_host, broker, table, logs, monkeypatch
):
    monkeypatch.setattr(sim_host.ib, "cancelMktData", lambda contract: False)
    answer = await sim_host.runop("rm", "AAPL")
    assert answer["result"]["removed"] == ["AAPL"] and "AAPL" not in sim_host.quoteState
    brief = [(r.level, r.message) for r in logs if r.name.startswith("velkor.cmds")]
    assert brief[0][0] == "ERROR" and brief[0][1].startswith("Failed to unsubscribe for: Stock(")
    assert brief[1:] == [("INFO", "[AAPL] Removed")]


async def test_nothing_to_remove_still_reconciles_and_stores(
    sim_host, table, dispatched, monkeypatch
):
    calls = []
    monkeypatch.setattr(sim_host, "complyITickersSharedState", lambda: calls.append(1))
    assert await sim_host.runop("remove", "") == {"result": {"removed": [], "failed": []}}
    assert calls == [1] and dispatched == [("remove", ""), ("tolvenix", "")]
