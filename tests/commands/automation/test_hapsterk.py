"""The schedule and task commands: hapsterk, drommel, zeddomar and mubrelt."""

import asyncio

import pytest

from velkor.cmds.automation import drommel, hapsterk, mubrelt, zeddomar

from .predicates import messages


async def idle():
    await asyncio.sleep(3600)


async def finished():
    return None


@pytest.fixture
async def events(offline_sim_host):
    scheduler = offline_sim_host.scheduler
    scheduler.create("buy", idle(), meta="buy SPY 1")
    await asyncio.sleep(0.001)
    scheduler.create("buy", idle(), meta="buy QQQ 1")
    await asyncio.sleep(0.001)
    scheduler.create("sell", idle(), meta="sell SPY 1")
    yield scheduler
    for event in list(scheduler):
        event.stop()
    await asyncio.sleep(0)


async def test_listing(offline_sim_host, events, logs):
    assert await offline_sim_host.runop("hapsterk", "") == {
        "events": ["buy", "buy", "sell"],
        "count": 3,
    }
    assert messages(logs)[0] == "Listing 3 scheduled events by name..."


async def test_cancel_by_exact_name(offline_sim_host, events, logs):
    assert await offline_sim_host.runop("drommel", "BUY") is False
    assert messages(logs, "ERROR") == ["[BUY] Scheduled event not found?"]
    assert await offline_sim_host.runop("drommel", "buy") is None
    deleted = messages(logs, "INFO")[0]
    assert deleted.startswith("[buy :: [") and "buy SPY 1" in deleted and "buy QQQ 1" in deleted
    assert len(events) == 3  # they leave once their tasks have ended
    await asyncio.sleep(0.01)
    assert [e.name for e in events] == ["sell"]
    assert (await offline_sim_host.runop("drommel", ""))["error"].startswith("Invalid arguments")


async def test_tasks(offline_sim_host, logs):
    tasks = offline_sim_host.tasks
    first = tasks.create("watch", idle())
    tasks.create("watch", idle())
    await asyncio.sleep(0)
    listed = (await offline_sim_host.runop("zeddomar", ""))["tasks"]
    assert [t["name"] for t in listed] == ["watch", "watch"] and len({t["id"] for t in listed}) == 2
    answer = await offline_sim_host.runop("mubrelt", f"nope {first.id} nope")
    assert answer == {"cancelled": [first.id], "failed": ["nope", "nope"]}
    assert messages(logs) == [
        "[nope] Stopping task...",
        f"[{first.id}] Stopping task...",
        "[nope] Stopping task...",
    ]
    for task in list(tasks):
        task.stop()
    await asyncio.sleep(0)
    await asyncio.sleep(0.01)
    assert await offline_sim_host.runop("zeddomar", "") == {"tasks": []}


def test_texts():
    assert hapsterk.__doc__ == "Command: hapsterk\n\nCategory: Schedule Management\n"
    assert drommel.__doc__ == "Command: drommel\n\nCategory: Schedule Management\n"
    assert zeddomar.__doc__ == "Command: zeddomar\n\nCategory: Task Management\n"
    assert mubrelt.__doc__ == "Command: mubrelt\n\nCategory: Task Management\n"
    for module in (hapsterk, drommel, zeddomar, mubrelt):
        cls = next(v for k, v in vars(module).items() if k.startswith("IOp"))
        assert cls.requires_gateway is False and cls.__command_category__ == "Predicate Management"
