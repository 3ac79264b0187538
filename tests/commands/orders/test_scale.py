"""The `scale` command: the order text handed to the host's parser, the checks before the
contract lookup, and the scale-in automation started as a background task."""

from decimal import Decimal

import pytest

from velkor.cmds.orders.scale import IOpScaleOrder


@pytest.fixture
def started(sim_host, monkeypatch):
    tasks = []
    monkeypatch.setattr(
        sim_host, "task_create", lambda title, coro: tasks.append((title, coro)) or coro.close()
    )
    return tasks


@pytest.mark.parametrize(
    "words, text",
    [
        (["AAPL", "100", "MKT"], "AAPL 100 MKT"),
        (["AAPL", "a b", "x\ty", "it's"], "AAPL 'a b' x\ty it's"),
        ([], ""),
    ],
)
async def test_order_text(sim_host, monkeypatch, words, text):
    seen = []

    def parse(t):
        seen.append(t)
        raise ValueError("stop")

    monkeypatch.setattr(sim_host.requestlang, "parse", parse)
    cmd = IOpScaleOrder(sim_host)
    cmd.cmd = words
    with pytest.raises(ValueError):
        await cmd.run()
    assert seen == [text]


def test_scale_from_the_terminal(run_terminal):
    done = run_terminal("scale AAPL 1,5 AF", "scale AAPL 2.5 AF", "scale AAPL 10 AF")
    out = done.stdout + done.stderr
    assert "error: scale failed: Not a quantity or dollar amount: '1,5'" in out  # never 15
    assert "error: scale failed: Quantity must be a whole number: '2.5'" in out
    assert "[AAPL 10 AF] Requesting: AAPL 10 algo=AF" in out


async def test_starts_the_automation(sim_host, started, logs, monkeypatch):
    calls = []
    real = sim_host.positionActiveLifecycleDoctrine
    monkeypatch.setattr(
        sim_host, "positionActiveLifecycleDoctrine", lambda *a: calls.append(a) or real(*a)
    )
    assert await sim_host.runop("scale", "aapl 100 MKT") is None
    ((title, _),) = started
    assert title == "[AAPL] Scale-In Automation"
    ((contract, request, low, high),) = calls
    assert contract.symbol == "AAPL" and request.qty == 100 and (low, high) == (0.25, 0.25)
    assert type(low) is float
    assert logs.messages("INFO")[0].startswith("[aapl 100 MKT] Requesting: ")


async def test_tick_bounds(sim_host, started, monkeypatch):
    await sim_host.runop("scale", "AAPL 10 ticklow=0.5 tickhigh=3.0")
    assert len(started) == 1
    parse = sim_host.requestlang.parse

    def whole(text):
        request = parse(text)
        request.config["ticklow"] = 1
        return request

    monkeypatch.setattr(sim_host.requestlang, "parse", whole)
    with pytest.raises(AssertionError):
        await sim_host.runop("scale", "AAPL 10")
    request = parse("AAPL 10")
    request.config["ticklow"] = Decimal("0.5")
    monkeypatch.setattr(sim_host.requestlang, "parse", lambda text: request)
    await sim_host.runop("scale", "AAPL 10")
    assert len(started) == 2


@pytest.mark.parametrize("words", ["AAPL 0", "AAPL 10 MKT"])
async def test_checks_and_missing_contract(sim_host, started, logs, monkeypatch, words):
    if words == "AAPL 0":
        with pytest.raises(AssertionError):
            await sim_host.runop("scale", words)
        return
    monkeypatch.setattr(sim_host, "positionalQuoteRepopulate", lambda sym: _none(sym))
    assert await sim_host.runop("scale", words) == {"error": "Contract not found"}
    assert logs.messages("ERROR") == ["Contract not found for: "] and started == []


async def _none(sym):
    return "", None


async def test_the_automation_sends_prices_on_the_tick(sim_host, broker, quoted, logs):
    # A quarter of a tick above the bid is no price a gateway takes: it rounds to the bid.
    (nvda,) = await quoted("NVDA")
    broker.setQuote(nvda.contract, bid=137.12, ask=137.14, last=137.12)
    await broker.settle()
    request = sim_host.requestlang.parse("NVDA 20 MKT")
    trade = await sim_host.positionActiveLifecycleDoctrine(nvda.contract, request, 0.25, 0)
    await broker.settle()
    assert trade.order.lmtPrice == 137.12 and trade.orderStatus.status == "Submitted"
    assert not logs.messages("ERROR")
