"""The `paper` command: a simulated trade at the typed price or the live midpoint."""

import math

import pytest

from velkor.cmds.utilities.paper import IOpPaper


class Entry:
    def __init__(self):
        self.calls = []

    def log(self, qty, price):
        self.calls.append(("log", qty, price))

    def report(self, mark):
        self.calls.append(("report", mark))
        return {"mark": mark}


class Log(dict):
    def __missing__(self, symbol):
        return self.setdefault(symbol, Entry())


@pytest.fixture
def quoted_host(sim_host, monkeypatch):
    monkeypatch.setattr(sim_host, "paperLog", Log())
    return sim_host


def set_quote(host, monkeypatch, bid, ask):
    monkeypatch.setattr(host, "currentQuote", lambda key, show=True: (bid, ask))


@pytest.mark.parametrize(
    "line, quote, calls",
    [
        ("AAPL 100", (10, 11), [("log", 100.0, 10.5), ("report", 10.5)]),
        ("AAPL 100 150.00", (10, 11), [("log", 100.0, 150.0), ("report", 10.5)]),
        ("AAPL 100 150 160", (10, 11), [("log", 100.0, 150.0), ("report", 10.5)]),
        ("AAPL 100 0", (10, 11), [("log", 100.0, 10.5), ("report", 10.5)]),
        ("AAPL -0", (10, 11), [("report", 10.5)]),
        ("AAPL -50", (10, 11), [("log", -50.0, 10.5), ("report", 10.5)]),
        ("AAPL 1", (None, 11), [("log", 1.0, None), ("report", None)]),
        ("AAPL 1", (0, 11), [("log", 1.0, None), ("report", None)]),
        ("AAPL 1", (math.nan, 11), [("log", 1.0, None), ("report", None)]),  # NaN: not arrived
        ("AAPL 1", (-2, 1), [("log", 1.0, -0.5), ("report", -0.5)]),  # a negative side is a price
    ],
)
async def test_prices(quoted_host, monkeypatch, logs, line, quote, calls):
    host = quoted_host
    set_quote(host, monkeypatch, *quote)
    assert await host.runop("paper", line) is None
    assert host.paperLog["AAPL"].calls == calls
    assert [r.message for r in logs if r.name.endswith("paper")][-1].startswith(
        "[AAPL] Profit Report: {"
    )


async def test_the_entry_is_named_as_typed(quoted_host, monkeypatch):
    host = quoted_host
    set_quote(host, monkeypatch, 1, 3)
    await host.runop("paper", "aapl 1")
    await host.runop("paper", "NOSUCHSYMBOLX 1 5")
    assert host.paperLog["aapl"].calls == [("log", 1.0, 2.0), ("report", 2.0)]
    assert host.paperLog["NOSUCHSYMBOLX"].calls == [("log", 1.0, 5.0), ("report", None)]
    assert "AAPL" not in host.paperLog


async def test_on_the_simulated_host(sim_host, logs):
    await sim_host.runop("add", "AAPL")
    assert await sim_host.runop("paper", "AAPL 10") is None
    assert sim_host.paperLog["AAPL"].position == 10.0
    with pytest.raises(ConnectionError):
        sim_host.ib.disconnect()
        await sim_host.runop("paper", "AAPL 10")
    assert IOpPaper.__doc__.startswith(
        "Run a paper trading simulation for buying/selling instruments."
    )


@pytest.mark.parametrize(
    "added, symbol, opened, closed, realized",
    [
        ((), "/MES", "1 5000", "-1 5010", 50.0),  # a future's points are worth its multiplier, 5
        # a spread typed as `buy` takes it is worth its legs' multiplier, 100
        (
            ("SPY260320C00585000",),
            '"SPY260320C00585000 -SPY260320C00590000"',
            "1 2.5",
            "-1 3",
            50.0,
        ),
        # ... its first leg not quoted (nothing but the spread typed), in either form
        ((), '"SPY260320C00585000 -SPY260320C00590000"', "1 2.5", "-1 3", 50.0),
        ((), '"BUY 1 SPY260320C00585000 SELL 1 SPY260320C00590000"', "1 2.5", "-1 3", 50.0),
    ],
)
async def test_a_paper_trade_counts_the_instruments_multiplier(
    sim_host, added, symbol, opened, closed, realized
):
    for leg in added:
        await sim_host.runop("add", leg)
    await sim_host.runop("paper", f"{symbol} {opened}")
    await sim_host.runop("paper", f"{symbol} {closed}")
    (entry,) = sim_host.paperLog.values()
    assert entry.report(None)["realized"] == pytest.approx(realized)


@pytest.mark.parametrize(
    "words, refusal",
    [
        ("nan 1", "cannot read 'nan' as qty: Not a number: 'nan'"),
        ("1 inf", "cannot read ['inf'] as price: Not a number: 'inf'"),
        ("\u0663 1", "cannot read '\u0663' as qty: Not a number: '\u0663'"),
        ("1_00 1", "cannot read '1_00' as qty: Not a number: '1_00'"),
        (
            "100_000_000 100_000_000",
            "A paper trade of 1e+08 at 100000000.0 with the multiplier 1 moves 1e+16, beyond "
            "PAPER_MAX_VALUE (1e+15) of velkor.cli.services",
        ),
    ],
)
async def test_the_paper_log_refuses_what_it_cannot_book(sim_host, logs, words, refusal):
    """A word that is no quantity or price is refused as it is read (buy's forms); a trade the log
    cannot book, by the log."""
    await sim_host.runop("add", "AAPL")
    try:
        await sim_host.runop("paper", f"AAPL {words}")
    except ValueError as refused:
        said = str(refused)
    else:
        said = " ".join(logs.messages())
    assert refusal in said
    report = sim_host.paperLog["AAPL"].report(100.0)
    assert (report["trades"], report["position"], report["total"]) == (0, 0, 0.0)
