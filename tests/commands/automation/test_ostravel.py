"""The `ostravel` command: one command line scheduled in the host's schedule registry."""

import asyncio
from datetime import datetime, timedelta

import pytest
import pytz
from ib_async import Stock

from velkor.cmds.automation.ostravel import IOpScheduleEvent

from .predicates import messages

EASTERN = pytz.timezone("US/Eastern")
MARKET_NOW = "2026-01-06T10:30:00-05:00"  # the simulated host's clock


@pytest.fixture
def ran(offline_sim_host, monkeypatch):
    lines = []

    async def buildAndRun(line):
        lines.append(line)
        if line == "fail":
            raise RuntimeError("it broke")
        if line == "slow":
            await asyncio.sleep(3600)

    monkeypatch.setattr(offline_sim_host, "buildAndRun", buildAndRun)
    return lines


async def schedule(host, name, when, cmd):
    command = IOpScheduleEvent(host)
    command.name, command.datetime, command.cmd = name, when, cmd
    return await command.run()


def soon(seconds):
    return datetime.fromisoformat(MARKET_NOW).astimezone(EASTERN) + timedelta(seconds=seconds)


async def settle(host):
    for _ in range(20):
        await asyncio.sleep(0.01)
        if not len(host.scheduler):
            return


async def test_an_event_runs_once_and_frees_its_name(offline_sim_host, ran, logs):
    assert (
        await schedule(offline_sim_host, "e", soon(-0.5), "say hi") is None
    )  # within the second: at once
    assert [e.name for e in offline_sim_host.scheduler] == ["e"]
    assert await schedule(offline_sim_host, "e", soon(60), "say again") is False
    await settle(offline_sim_host)
    assert ran == ["say hi"] and len(offline_sim_host.scheduler) == 0
    said = messages(logs)
    assert said[0].startswith("[e :: ") and "Scheduling: say hi" in said[0]
    assert said[1].startswith("[e :: say hi] command is scheduled to run in -0.")
    assert "[e :: say again] Can't schedule because name already scheduled!" in said
    assert said[-3:] == [
        "[e :: say hi] RUNNING UR CMD!",
        "[e :: say hi] Completed UR CMD!",
        "[e] Removed scheduled event!",
    ]
    assert (
        await schedule(offline_sim_host, "e", soon(3600), "later") is None
    )  # the name is free again
    await asyncio.sleep(0.01)
    offline_sim_host.scheduler.cancel("e")
    await settle(offline_sim_host)


async def test_past_times_are_refused(offline_sim_host, ran, logs):
    assert await schedule(offline_sim_host, "old", soon(-2), "say hi") is False
    assert messages(logs) == ["You requested to schedule something in the past? Not scheduling."]
    assert len(offline_sim_host.scheduler) == 0


async def test_the_wait_is_reported_in_hours_minutes_and_seconds(offline_sim_host, ran, logs):
    await schedule(offline_sim_host, "far", soon(36 * 3600 + 0.9), "say hi")
    await asyncio.sleep(0.01)
    assert "{'hours': 36, 'minutes': 0, 'seconds': 0}" in messages(logs)[0]
    assert "129,600." in messages(logs)[1] and "2,160.0" in messages(logs)[1]
    offline_sim_host.scheduler.cancel("far")
    await settle(offline_sim_host)
    assert ran == [] and "RUNNING UR CMD!" not in " ".join(messages(logs))


async def test_failures_and_cancellation_end_the_event(offline_sim_host, ran, logs):
    await schedule(offline_sim_host, "bad", soon(0), "fail")
    await schedule(offline_sim_host, "long", soon(0), "slow")
    await asyncio.sleep(0.05)
    offline_sim_host.scheduler.cancel("long")
    await settle(offline_sim_host)
    failed = [r for r in logs if r.message == "[bad :: fail] Scheduled event failed?"]
    assert failed and failed[0].exception is not None
    assert "[long :: slow] Future Scheduled Task Canceled!" in messages(logs, "WARNING")
    assert {"[bad] Removed scheduled event!", "[long] Removed scheduled event!"} <= set(
        messages(logs)
    )
    assert len(offline_sim_host.scheduler) == 0


@pytest.mark.parametrize(
    "text", ["2030-01-02 09:30+00:00", "not a time at all", "2030-01-02 09:30 UTC"]
)
async def test_times_that_are_not_wall_clock_are_refused(offline_sim_host, text):
    answer = await offline_sim_host.runop("ostravel", f'x "{text}" "say hi"')
    assert answer == {"error": "Invalid arguments for 'ostravel'. See help for usage."}
    assert len(offline_sim_host.scheduler) == 0


async def test_through_the_dispatcher(offline_sim_host, ran):
    assert (
        await offline_sim_host.runop("ostravel", 'later "2099-04-15 16:00" "evict SPXW* -1 0"')
        is None
    )
    [event] = offline_sim_host.scheduler
    assert event.meta == "evict SPXW* -1 0" and event.schedule.start == EASTERN.localize(
        datetime(2099, 4, 15, 16)
    )
    await asyncio.sleep(0.01)
    offline_sim_host.scheduler.cancel("later")
    await settle(offline_sim_host)
    assert IOpScheduleEvent.__doc__.startswith(
        "Schedule a command to execute at a specific date+time."
    )


@pytest.mark.parametrize(
    "text, days, hour, minute",
    [("tomorrow 9:30", 1, 9, 30), ("Tomorrow 16:05", 1, 16, 5), ("tomorrow", 1, 0, 0)],
)
async def test_the_helps_relative_days_name_a_day_in_new_york(
    offline_sim_host, ran, text, days, hour, minute
):
    from datetime import timedelta

    today = datetime.fromisoformat(MARKET_NOW).date()
    await offline_sim_host.runop("ostravel", f'rel "{text}" "say hi"')
    [event] = offline_sim_host.scheduler
    when = event.schedule.start
    assert (when.date(), when.hour, when.minute) == (today + timedelta(days=days), hour, minute)
    assert (
        when.utcoffset() == EASTERN.localize(datetime(when.year, when.month, when.day)).utcoffset()
    )
    offline_sim_host.scheduler.cancel("rel")
    await settle(offline_sim_host)


async def test_an_event_cancelled_before_its_first_step_is_discarded_unrun(
    offline_sim_host, ran, recwarn
):
    import gc

    await schedule(offline_sim_host, "quick", soon(60), "say hi")
    offline_sim_host.scheduler.cancel("quick")  # before the loop has run the entry's task once
    await settle(offline_sim_host)
    gc.collect()
    assert ran == [] and not [w for w in recwarn if "never awaited" in str(w.message)]


@pytest.mark.parametrize(
    "zone",
    ["PST", "EST", "CET", "ET", "UTC", "GMT", "Z", "+02:00", "-0500"],
)
async def test_a_time_that_names_a_zone_is_refused(offline_sim_host, zone):
    """Only a wall-clock time is taken, as Eastern: "16:00 PST" must not run at 16:00 Eastern."""
    separator = "" if zone[0] in "Z+-" else " "
    answer = await offline_sim_host.runop(
        "ostravel", f'x "2099-04-15 16:00{separator}{zone}" "say hi"'
    )
    assert answer == {"error": "Invalid arguments for 'ostravel'. See help for usage."}
    assert len(offline_sim_host.scheduler) == 0


@pytest.mark.parametrize(
    "text, when",
    [
        ("Dec 31 23:59", "2026-12-31 23:59"),
        ("23:59", "2026-12-31 23:59"),
        ("tomorrow 9:30", "2027-01-01 09:30"),
    ],
)
async def test_missing_date_parts_are_new_yorks(
    offline_sim_host, clock, monkeypatch, ran, text, when
):
    """At 22:00 on New Year's Eve in New York the machine's own calendar (UTC) is a day on."""
    import time

    monkeypatch.setenv("TZ", "UTC")
    time.tzset()
    clock.set(EASTERN.localize(datetime(2026, 12, 31, 22, 0)))
    try:
        assert await offline_sim_host.runop("ostravel", f'e "{text}" "say hi"') is None
    finally:
        monkeypatch.undo()
        time.tzset()
    [event] = offline_sim_host.scheduler
    assert event.schedule.start == EASTERN.localize(datetime.fromisoformat(when))
    offline_sim_host.scheduler.cancel("e")
    await settle(offline_sim_host)


async def test_the_terminals_clock_decides_past_and_wait(offline_sim_host, clock, ran, logs):
    """A clock years from the machine's: a minute ahead on it is accepted and waited for by it."""
    clock.set(EASTERN.localize(datetime(2026, 3, 9, 10, 30)))
    assert await offline_sim_host.runop("ostravel", 't1 "2026-03-09 10:31" "say hi"') is None
    assert "command is scheduled to run in 60.00 seconds (1.00 minutes)!" in messages(logs)[1]
    await asyncio.sleep(0.05)
    assert ran == [] and [e.name for e in offline_sim_host.scheduler] == ["t1"]
    assert await offline_sim_host.runop("ostravel", 't2 "2026-03-09 10:29" "say hi"') is False
    offline_sim_host.scheduler.cancel("t1")
    await settle(offline_sim_host)


# A scheduled line's refusal, said between the scheduler's lines: through the terminal's own host
# over the wire, read from the gateway's side.
@pytest.fixture
def over_the_wire() -> bool:
    return True


async def run_scheduled(host, line):
    assert await host.runop("ostravel", f'e "2026-01-06 10:30:00" "{line}"') is None
    for _ in range(200):  # at most 10 s
        if not len(host.scheduler):
            return
        await asyncio.sleep(0.05)
    raise AssertionError(f"the scheduled line {line!r} did not end")


@pytest.mark.parametrize(
    "line, said",
    [
        (
            "buy AAPL 20000 AF",
            "[buy AAPL 20000 AF] Refused: [AAPL] 20,000 exceeds the largest quantity of 10,000 "
            "(setting BUY_MAX_QUANTITY); no order sent",
        ),
        ("buy AAPL 1 LMT nan", "[buy AAPL 1 LMT nan] Refused: Not a price: nan"),
        ("evict AAPL 1_99", "[evict AAPL 1_99] Refused: Invalid arguments for 'evict'."),
        ("nosuchcmd", "[nosuchcmd] Unknown command: nosuchcmd is no command and no alias"),
        (
            "expand buy AAPL {1_99,20000} AF",
            "[buy AAPL 1_99 AF] Refused: Not a quantity or dollar amount: 1_99",
        ),
    ],
)
async def test_a_scheduled_line_says_why_it_was_refused(sim_host, broker, logs, line, said):
    (aapl,) = await sim_host.qualify(Stock("AAPL", "SMART", "USD"))
    broker.setQuote(aapl, bid=236.2, ask=236.3, last=236.25)
    broker.setPosition(aapl, 500, 200.0)
    await broker.settle()
    await run_scheduled(sim_host, line)
    await broker.settle()
    assert broker.trades() == []
    ran = [
        (r.level, r.message)
        for r in logs
        if r.level == "ERROR" or "UR CMD!" in r.message or "Removed scheduled" in r.message
    ]
    assert ran[0] == ("INFO", f"[e :: {line}] RUNNING UR CMD!")
    assert ran[-2:] == [
        ("INFO", f"[e :: {line}] Completed UR CMD!"),
        ("INFO", "[e] Removed scheduled event!"),
    ]
    refusals = [message for level, message in ran[1:-2]]
    assert refusals and all(level == "ERROR" for level, _ in ran[1:-2])
    assert any(message.startswith(said) for message in refusals), refusals


async def test_a_line_of_an_unknown_word_is_scheduled_with_a_warning(offline_sim_host, logs):
    assert (
        await offline_sim_host.runop("ostravel", 'later "2099-04-15 16:00" "nosuchcmd 1"') is None
    )
    assert [e.meta for e in offline_sim_host.scheduler] == ["nosuchcmd 1"]  # an alias may come
    scheduled = [m for m in messages(logs) if "Scheduled via" in m]
    assert scheduled and messages(logs, "WARNING") == [
        "[later :: nosuchcmd 1] nosuchcmd is no command or alias now: the line will fail when it "
        "runs unless an alias of that name is made first"
    ]
    await asyncio.sleep(0.01)
    offline_sim_host.scheduler.cancel("later")
    await settle(offline_sim_host)
