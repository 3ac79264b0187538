"""`cash` (margin projections of available funds and net liquidation) and `balance` (the account
summary, narrowed by name prefixes)."""

import math

import pytest

from velkor.cmds.portfolio.balance import IOpBalance
from velkor.cmds.portfolio.cash import IOpCash


def frame_text(logs):
    return "\n".join(r.message for r in logs if r.level == "FRAME")


async def test_cash_projects_three_multiples_with_buffers(sim_host, logs):
    sim_host.accountStatus.update(AvailableFunds=10000.0, NetLiquidation=25000.0)
    got = await sim_host.runop("cash", "")
    assert got["available_funds"] == 10000.0 and got["net_liquidation"] == 25000.0
    assert got["cash"] == {
        "available_full": 10000.0,
        "available_overnight": 20000.0,
        "available_day": 40000.0,
        "buffer_full": 10000 / 1.1,
        "buffer_overnight": 20000 / 1.1,
        "buffer_day": 40000 / 1.1,
    }
    assert got["net"] == {
        "net_full": 25000.0,
        "net_overnight": 50000.0,
        "net_day": 100000.0,
        "buffer_full": 25000 / 1.1,
        "buffer_overnight": 50000 / 1.1,
        "buffer_day": 100000 / 1.1,
    }
    rows = {
        line.split("  ")[0].strip(): line.split()
        for line in frame_text(logs).splitlines()
        if "$" in line
    }
    assert rows["Avail Full"][-3:] == ["$10,000.00", "$20,000.00", "$40,000.00"]
    assert rows["Avail Buffer"][-3:] == ["$9,090.91", "$18,181.82", "$36,363.64"]
    assert rows["Net Buffer"][-3:] == ["$22,727.27", "$45,454.55", "$90,909.09"]


async def test_cash_odd_values(sim_host, logs):
    # the multiple is formed first, then divided; negatives and NaN pass through as they are
    sim_host.accountStatus.update(AvailableFunds=13.0, NetLiquidation=math.nan)
    got = await sim_host.runop("cash", "")
    assert got["cash"]["buffer_overnight"] == 26 / 1.1
    assert math.isnan(got["net"]["net_day"]) and "$nan" in frame_text(logs)
    sim_host.accountStatus.update(AvailableFunds=-500.0, NetLiquidation=1.0)
    await sim_host.runop("cash", "")
    assert "$-500.00" in frame_text(logs)


async def test_cash_missing_value_raises(sim_host, logs):
    sim_host.accountStatus.pop("NetLiquidation", None)
    sim_host.accountStatus["AvailableFunds"] = 1.0
    with pytest.raises(KeyError, match="NetLiquidation"):
        await IOpCash(sim_host).run()
    assert not frame_text(logs)


@pytest.mark.parametrize(
    "words, shown",
    [
        ("", {"AvailableFunds": 1.0, "BuyingPower": 2.0, "NetLiquidation": 3.0}),
        ("avail", {"AvailableFunds": 1.0}),
        ("BUYING", {"BuyingPower": 2.0}),
        ("funds", {}),
        ("BuyingPower AvailableFunds", {"AvailableFunds": 1.0, "BuyingPower": 2.0}),
        ("avail availablefunds", {"AvailableFunds": 1.0}),
    ],
)
async def test_balance_selects_by_prefix(sim_host, logs, words, shown):
    summary = {"AvailableFunds": 1.0, "BuyingPower": 2.0, "NetLiquidation": 3.0}
    sim_host.summary = summary
    got = await sim_host.runop("balance", words)
    assert got is summary
    (line,) = logs.messages("INFO")[-1:]
    assert eval(line) == shown  # the pretty form of a plain dict reads back as that dict
    assert list(eval(line)) == list(shown)


async def test_balance_empty_summary_and_gateway(sim_host, offline_sim_host, logs):
    sim_host.summary = {}
    assert await sim_host.runop("balance", "") == {}
    assert logs.messages("INFO")[-1] == "{}"
    for cls in (IOpBalance, IOpCash):
        with pytest.raises(ConnectionError, match=cls.__name__):
            cls(offline_sim_host)


def test_balance_from_the_terminal(run_terminal):
    done = run_terminal("balance NetLiq")
    assert "NetLiquidation" in done.stdout + done.stderr
