"""The reporter command: one repeating background task per symbol, logging the quote and the VIX."""

import asyncio
import math
from types import SimpleNamespace

import pytest

from velkor.cmds.indicators.reporter import IOpMarketReporter


def entry(local_symbol="AAPL", last=187.5, bid=187.49, ask=187.51, age=12.5):
    """A quote entry with exact fields (and what the host's table upkeep reads of one)."""
    return SimpleNamespace(
        contract=SimpleNamespace(localSymbol=local_symbol, conId=0),
        bags=set(),
        legs=[],
        last=last,
        bid=bid,
        ask=ask,
        age=age,
    )


@pytest.fixture
def started(sim_host, monkeypatch):
    """The (name, coroutine function, schedule) of every task the command hands to the host."""
    calls = []

    def task_create(name, work, **kw):
        calls.append((name, work, kw["schedule"]))
        return f"<task {len(calls)}>"

    monkeypatch.setattr(sim_host, "task_create", task_create)
    return calls


@pytest.fixture
def vix(sim_host):
    """A VIX quote entry with an exact `last`, standing where the host files I:VIX."""

    async def place(last):
        key, _ = await sim_host.positionalQuoteRepopulate("I:VIX")
        sim_host.quoteState[key] = entry("VIX", last=last)

    return place


@pytest.mark.parametrize(
    "vix_last, line",
    [
        (14.99, "[AAPL] VIX: 14.99 -> VIX LOW - SUGGEST DIRECTIONAL LONG"),
        (15, "[AAPL] VIX: 15.00 -> VIX MODERATE"),
        (18.4, "[AAPL] VIX: 18.40 -> VIX MODERATE"),
        (25, "[AAPL] VIX: 25.00 -> VIX MODERATE"),
        (25.01, "[AAPL] VIX: 25.01 -> VIX HIGH - SUGGEST VOLATILITY STRADDLES"),
        (math.nan, "[AAPL] VIX: nan -> VIX MODERATE"),
    ],
)
async def test_report_lines(sim_host, started, vix, logs, vix_last, line):
    await vix(vix_last)
    await sim_host.positionalQuoteRepopulate("AAPL")
    sim_host.quoteState["AAPL"] = entry()
    assert await sim_host.runop("reporter", "AAPL") is None
    ((name, work, schedule),) = started
    assert name == "market direction reporter for AAPL"
    assert (schedule.delay, schedule.runtimes, schedule.pause, schedule.stop) == (0, 1000, 90, None)
    assert asyncio.iscoroutinefunction(work)
    await work()
    sim_host.quoteState["AAPL"].last = 188.0  # each run reads the entry afresh
    await work()
    assert logs.messages("INFO")[-4:] == [
        "[AAPL] REPORT: last=187.5, bid=187.49, ask=187.51, age=12.5s",
        line,
        "[AAPL] REPORT: last=188.0, bid=187.49, ask=187.51, age=12.5s",
        line,
    ]


async def test_words_in_order_with_unknown_and_repeated(sim_host, started, vix, logs):
    await vix(20.0)
    assert await sim_host.runop("reporter", "AAPL ZZZZQ /es AAPL") is None
    assert [name for name, _, _ in started] == [
        "market direction reporter for " + w for w in ("AAPL", "/es", "AAPL")
    ]
    assert logs.messages("ERROR") == ["[ZZZZQ] Not found?"]
    assert [m for m in logs.messages("INFO") if "Created recurring" in m] == [
        "[AAPL] Created recurring reporting task: <task 1>",
        "[/es] Created recurring reporting task: <task 2>",
        "[AAPL] Created recurring reporting task: <task 3>",
    ]
    await started[1][1]()  # the future's lines carry its local symbol, not the word
    assert logs.messages("INFO")[-2].startswith("[ESH6] REPORT: last=")


@pytest.mark.parametrize(
    "quote, vix_last, expected",
    [
        (None, 20.0, ["[REPORT ERROR] 'NoneType' object has no attribute 'age'"]),
        (
            entry(),
            "high",
            [
                "[AAPL] REPORT: last=187.5, bid=187.49, ask=187.51, age=12.5s",
                "[REPORT ERROR] '<' not supported between instances of 'str' and 'int'",
            ],
        ),
    ],
)
async def test_a_failing_report_logs_one_error_and_the_task_goes_on(
    sim_host, started, vix, logs, monkeypatch, quote, vix_last, expected
):
    await vix(vix_last)
    real = sim_host.positionalQuoteRepopulate

    async def resolve(text):  # AAPL resolves, its quote then stands as `quote` (or not at all)
        found = await real(text)
        if text == "AAPL":
            sim_host.quoteState.pop("AAPL")
            if quote is not None:
                sim_host.quoteState["AAPL"] = quote
        return found

    monkeypatch.setattr(sim_host, "positionalQuoteRepopulate", resolve)
    await sim_host.runop("reporter", "AAPL")
    ((_, work, _),) = started
    logs.clear()
    await work()
    await work()
    assert logs.messages() == expected * 2


@pytest.mark.parametrize("words", ["", "AAPL"])
async def test_without_a_vix_quote_nothing_starts(sim_host, started, monkeypatch, logs, words):
    real = sim_host.positionalQuoteRepopulate

    async def no_vix(text):
        return (None, None) if text == "I:VIX" else await real(text)

    monkeypatch.setattr(sim_host, "positionalQuoteRepopulate", no_vix)
    answer = await sim_host.runop("reporter", words)
    assert answer == {"error": "Could not get a VIX quote (I:VIX) for market direction reports"}
    assert started == [] and "[AAPL] Not found?" not in logs.messages("ERROR")


async def test_a_word_found_without_a_contract_is_skipped(
    sim_host, started, vix, monkeypatch, logs
):
    await vix(20.0)
    real = sim_host.positionalQuoteRepopulate

    async def odd(text):
        return ("MSFT", None) if text == "MSFT" else await real(text)

    monkeypatch.setattr(sim_host, "positionalQuoteRepopulate", odd)
    await sim_host.runop("reporter", "MSFT AAPL")
    assert logs.messages("ERROR") == ["[MSFT] Not found?"]
    assert [name for name, _, _ in started] == ["market direction reporter for AAPL"]


async def test_runs_as_a_background_task(sim_host, logs):
    await sim_host.runop("reporter", "AAPL")
    for _ in range(5):
        await asyncio.sleep(0)
    names = [task.name for task in sim_host.tasks]
    assert names == ["market direction reporter for AAPL"]
    assert any(m.startswith("[AAPL] REPORT: last=") for m in logs.messages("INFO"))
    assert any(m.startswith("[AAPL] VIX: ") for m in logs.messages("INFO"))


def test_help_and_arguments(sim_host):
    assert IOpMarketReporter.__doc__.startswith(
        "Generate periodic market strength report using internal data.\n\n"
    )
    assert IOpMarketReporter.__doc__.endswith(
        "        # Report on multiple indices\n        reporter /ES /NQ /RTY"
    )
    (arg,) = IOpMarketReporter(sim_host).argmap()
    assert (arg.name, arg.desc) == (
        "*symbols",
        "Enable periodic directional state reporting for specific symbols",
    )
    assert IOpMarketReporter.requires_gateway is False


def test_from_the_terminal(run_terminal):
    done = run_terminal("reporter AAPL")
    assert "Created recurring reporting task" in done.stdout + done.stderr
    assert "Traceback" not in done.stdout + done.stderr
