"""The `add` command: live quotes for typed symbols, the added/failed answer, the snapshot run."""

import pytest
from ib_async import Stock
from support.dispatched import dispatched  # noqa: F401

from velkor.cmds.market_data.add import IOpQuotesAdd


async def test_adds_quotes_and_stores_the_snapshot(sim_host, dispatched):
    answer = await sim_host.runop("add", "aapl msft")
    assert answer == {"added": ["AAPL", "MSFT"], "failed": []}
    assert list(sim_host.quoteState) == ["AAPL", "MSFT"]
    assert dispatched == [("add", "aapl msft"), ("tolvenix", "")]


async def test_symbols_the_host_cannot_add_are_failed_in_typed_order(sim_host, dispatched):
    answer = await sim_host.runop("add", "zzzz1 aapl qqqq9 ZZZZ1 Aapl")
    assert answer == {
        "added": ["AAPL", "AAPL"],
        "failed": ["ZZZZ1", "QQQQ9"],
    }  # one name per contract
    assert dispatched[-1] == ("tolvenix", "")


@pytest.mark.parametrize(
    "host_answer, added, failed, snapshot",
    [
        (None, [], ["AAPL", "MSFT"], False),
        ([], [], ["AAPL", "MSFT"], False),
        (
            [None, None],
            [],
            ["AAPL", "MSFT"],
            True,
        ),  # an answer with only empty entries still counts
        ([Stock("AAPL", "SMART", "USD", localSymbol="AAPL"), None], ["AAPL"], ["MSFT"], True),
    ],
)
async def test_what_the_host_gives_back(
    sim_host, dispatched, monkeypatch, host_answer, added, failed, snapshot
):
    seen = []

    async def addQuotes(symbols):
        seen.append(symbols)
        return host_answer

    monkeypatch.setattr(sim_host, "addQuotes", addQuotes)
    assert await sim_host.runop("add", "aapl MSFT") == {"added": added, "failed": failed}
    assert seen == [["aapl", "MSFT"]]  # the expanded list, unchanged, in one call
    assert (("tolvenix", "") in dispatched) is snapshot


async def test_only_the_first_word_of_a_display_name_counts(sim_host, monkeypatch):
    import velkor.helpers

    async def addQuotes(symbols):
        return [Stock("AAPL", "SMART", "USD"), Stock("MSFT", "SMART", "USD")]

    names = {"AAPL": "AAPL  extra words", "MSFT": "MSFT.X"}
    monkeypatch.setattr(sim_host, "addQuotes", addQuotes)
    monkeypatch.setattr(velkor.helpers, "nameForContract", lambda c: names[c.symbol])
    answer = await sim_host.runop("add", "aapl msft")
    assert answer == {"added": ["AAPL  extra words", "MSFT.X"], "failed": ["MSFT"]}


async def test_words_are_expanded_before_the_host_sees_them(sim_host, monkeypatch):
    seen = []

    async def addQuotes(symbols):
        seen.append(symbols)
        return None

    monkeypatch.setattr(sim_host, "addQuotes", addQuotes)
    assert await sim_host.runop("add", "") == {"added": [], "failed": []}
    await sim_host.runop("add", '"  SPY " {AAPL,MSFT}')
    assert seen == [[], ["SPY", "AAPL", "MSFT"]]


def test_help_text():
    doc = IOpQuotesAdd.__doc__
    assert doc.startswith(
        "Add live quotes to the display for real-time monitoring.\n\n    Usage:\n        add <symbol...>\n"
    )
    assert (
        '        add "bto 1 AAPL260716C00155000 sto 2 AAPL260716C00160000"\n    '
        == doc[doc.index('        add "bto') :]
    )
