"""The `fast` command: strikes near the money, the spending plan, orders through `buy`, the
preview, and the refusals that end a run before any order (bounded loops, no wrap-around)."""

import asyncio

import pytest

from velkor.cmds.orders import fast as fast_module
from velkor import ordergate


async def test_plan_is_bought(sim_host, broker, logs):
    assert await sim_host.runop("fast", "spy c 2000 0 0 0 0") is True
    await broker.settle()
    (trade,) = broker.trades()
    plan = next(m for m in logs.messages("INFO") if "Buying plan for" in m)
    assert f"Buying plan for {int(trade.order.totalQuantity)} contracts" in plan
    assert trade.contract.right == "C" and trade.orderStatus.status == "Filled"
    cost = trade.order.lmtPrice * 100
    assert trade.order.totalQuantity * cost < 2000 <= (trade.order.totalQuantity + 1) * cost + cost


async def test_spx_is_bought_under_the_class_its_options_are_listed_in(
    sim_host, broker, logs, monkeypatch
):
    """SPX's options are filed under their SPXW key: a plan built on SPX names finds their
    quotes and buys them, as `fast SPXW` does."""
    from ib_async.client import Client

    monkeypatch.setattr(sim_host._broker.client, "MaxRequests", Client.MaxRequests)  # paced
    assert await sim_host.runop("fast", "SPX p 20000 0 0 0 0.002") is True
    await broker.settle()
    plan = next(m for m in logs.messages("INFO") if "Buying plan for" in m)
    bought = {
        t.contract.localSymbol.replace(" ", ""): t.order.totalQuantity for t in broker.trades()
    }
    assert len(bought) > 1 and plan.endswith(
        " ".join(f"{name.replace('SPXW', 'SPX')}={q:g}" for name, q in bought.items())
    )
    assert all(t.contract.tradingClass == "SPXW" for t in broker.trades())
    assert all(t.orderStatus.status == "Filled" for t in broker.trades())


async def test_an_order_buy_refuses_is_named(sim_host, broker, logs, monkeypatch):
    monkeypatch.setattr(ordergate, "BUY_MAX_VALUE", 10)
    assert await sim_host.runop("fast", "spy c 2000 0 0 0 0") is True
    assert broker.trades() == []
    (refused,) = logs.messages("ERROR")
    assert refused.startswith("[SPY] Not sent: [SPY") and "(setting BUY_MAX_VALUE)" in refused


async def test_preview_sends_nothing(sim_host, broker, logs):
    got = await sim_host.runop("fast", "SPY puts 3000 1 0 0 0.01 x y")
    assert got == {"error": "Preview only \u2014 no orders placed"}
    assert broker.trades() == []
    assert any(
        m.startswith("[PREVIEW] [SPY :: P] Ordering $3,000.00 of 1 apart")
        for m in logs.messages("INFO")
    )


@pytest.mark.parametrize(
    "words, message",
    [
        ("SPY c 2000 -1 0 0 0.01", "A gap of -1 gives no step"),
        ("SPY c 2000 0 500 0 0", "outside the chain"),  # never counted from the other end
        ("SPY c 2000 0 -500 0 0", "outside the chain"),
        ("SPY c 2000 0 500 0 0.05", "outside the chain"),
        ("SPY c 2000 0 0 -1 0", "No expiration"),
        ("SPY c inf 0 0 0 0", "Not a dollar amount"),
        # counts of any size: as far outside as they ask, never a crash
        ("SPY c 2000 0 99999999999999999999 0 0", "outside the chain"),
        ("SPY c 2000 0 -99999999999999999999 0 0", "outside the chain"),
        ("SPY c 2000 0 0 -99999999999999999999 0", "No expiration"),
        ("SPY c 2000 0 0 99999999999999999999 0 preview", "Preview only"),  # the last expiry
    ],
)
async def test_refusals_place_nothing(sim_host, broker, words, message):
    got = await sim_host.runop("fast", words)
    assert message in got["error"] and broker.trades() == []


@pytest.mark.parametrize(
    "bid, ask, message",
    [
        (float("nan"), 1.0, "No two-sided quote"),  # bounded wait, then nothing is sent
        (0.0, 0.0, "No usable price"),  # a zero cost would never end the plan
    ],
)
async def test_option_quote_refusals(sim_host, broker, followed, monkeypatch, bid, ask, message):
    from ib_async import Stock

    (spy,) = await sim_host.qualify(Stock("SPY", "SMART", "USD"))
    broker.setQuote(spy, bid=584.9, ask=585.1, last=585.0)
    expiries, strikes, _ = broker.market.chains["SPY"]
    expiry = min(e for e in expiries if e >= "20260106")
    option = broker.market.option("SPY", expiry, "C", 585.0)
    broker.setQuote(option, bid=bid, ask=ask)
    # what comes is in before the short wait, which then times only what never does
    await followed(option, "ask")
    monkeypatch.setattr(fast_module, "FAST_QUOTE_WAIT", 0.1)
    got = await sim_host.runop("fast", "SPY c 500 0 0 0 0")
    assert message in got["error"] and broker.trades() == []


async def test_an_endless_plan_is_refused_and_a_long_one_cancelled(
    sim_host, broker, monkeypatch, logs
):
    # A hundred billion dollars on one strike: the plan once spun for ever, deaf to Ctrl-C.
    line = "SPY calls 99999999999 1 0 0 1"
    monkeypatch.setattr(fast_module, "FAST_MAX_PLAN_PASSES", 40)
    error = (await sim_host.runop("fast", line))["error"]
    assert error.startswith(
        "Spending plan stopped after 40 passes (FAST_MAX_PLAN_PASSES) with $99,"
    )
    assert error.endswith(" left to plan; no orders placed")

    monkeypatch.setattr(fast_module, "FAST_MAX_PLAN_PASSES", 100_000)
    run = asyncio.ensure_future(sim_host.runop("fast", line))
    for _ in range(10_000):  # the plan lets the loop run between its passes
        if sum("Remaining" in m for m in logs.messages("INFO")) > 43:
            break
        await asyncio.sleep(0)
    run.cancel()  # what Ctrl-C does to the running command
    assert await run == {"error": "Fast order cancelled by user"}
    assert logs.messages("ERROR")[-1] == (
        "[FAST Order] Request termination received. Abandoning! No orders were placed."
    )
    assert broker.trades() == []


@pytest.mark.parametrize(
    "words", ["SPY buy 1 0 0 0 0", "SPY c 1 1.5 0 0 0", "SPY c 1 0 0 0 -0.1", "SPY c 1 0 0 0"]
)
async def test_argument_refusals(sim_host, words):
    assert (await sim_host.runop("fast", words))[
        "error"
    ] == "Invalid arguments for 'fast'. See help for usage."


def test_fast_from_the_terminal(run_terminal):
    done = run_terminal("fast SPY c 2000 0 0 0 0 preview")
    assert "Preview only" in done.stdout + done.stderr
