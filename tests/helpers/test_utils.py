import time

import pytest

from velkor.utils import DuplicateMessageHandler, MessageRecord

T0 = 1_700_000_000.0


@pytest.fixture
def clock(monkeypatch):
    """The wall clock as seconds counted from T0; set `clock.at`."""

    class Clock:
        at = 0.0

    c = Clock()
    monkeypatch.setattr(time, "time", lambda: T0 + c.at)
    return c


@pytest.fixture
def local_utc(monkeypatch):
    monkeypatch.setenv("TZ", "UTC")
    time.tzset()
    yield
    monkeypatch.undo()
    time.tzset()


def hhmmss(seconds_from_t0):
    return time.strftime("%H:%M:%S", time.localtime(T0 + seconds_from_t0))


def run(handler, clock, times, message="disk full", key=None):
    """Sends `message` at each time; answers (result, logged lines) per call."""
    seen = []
    for at in times:
        clock.at = at
        out = []
        seen.append((handler.handle_message(message, key, out.append), out))
    return seen


def test_records_are_dataclasses_with_defaults():
    handler = DuplicateMessageHandler()
    assert (handler.report_interval, handler.cache_expiry_interval, handler._message_registry) == (
        30.0,
        60.0,
        {},
    )
    assert DuplicateMessageHandler(10).cache_expiry_interval == 20
    assert DuplicateMessageHandler(10, 0).cache_expiry_interval == 0  # given: kept, zero included
    assert (
        DuplicateMessageHandler()._message_registry
        is not DuplicateMessageHandler()._message_registry
    )
    record = MessageRecord(1.0, 2.0, 3.0)
    assert (record.first_seen, record.last_reported, record.last_updated, record.count) == (
        1.0,
        2.0,
        3.0,
        1,
    )
    with pytest.raises(TypeError):
        MessageRecord(1.0, 2.0)


def test_summary_counts_sightings_and_names_the_previous_output(clock, local_utc):
    handler = DuplicateMessageHandler()
    seen = run(handler, clock, [0, 10, 20, 30, 40, 50, 60])
    assert [result for result, _ in seen] == [True, False, False, True, False, False, True]
    assert seen[0][1] == ["disk full"]
    assert seen[3][1] == [f"disk full (repeated 4 times since {hhmmss(0)})"]
    # The second summary counts from the first one, and says so.
    assert seen[6][1] == [f"disk full (repeated 3 times since {hhmmss(30)})"]
    assert [out for _, out in seen[1:3] + seen[4:6]] == [[], [], [], []]
    record = handler._message_registry["disk full"]
    assert (record.first_seen, record.last_reported, record.count) == (T0, T0 + 60, 0)


def summary(count, since):
    return f"disk full (repeated {count} times since {hhmmss(since)})"


@pytest.mark.parametrize(
    "times, last_result, last_line",
    [
        ([0, 60], True, "disk full"),  # idle for exactly the expiry: forgotten, out in full
        ([0, 59.9], True, (2, 0)),
        ([0, 45, 90], True, (1, 45)),  # "times" after 1 as after any count
        ([0, 29.9], False, None),
        ([0, 30], True, (2, 0)),  # at least the interval, not more
    ],
)
def test_report_interval_and_expiry_boundaries(clock, local_utc, times, last_result, last_line):
    seen = run(DuplicateMessageHandler(), clock, times)
    if isinstance(last_line, tuple):
        last_line = summary(*last_line)
    assert seen[-1] == (last_result, [last_line] if last_line else [])


def test_a_hundred_sightings_give_one_summary(clock, local_utc):
    handler = DuplicateMessageHandler()
    seen = run(handler, clock, [0] + [i * 0.29 for i in range(1, 100)] + [30])
    assert [r for r, _ in seen[1:100]] == [False] * 99
    assert seen[-1] == (True, [f"disk full (repeated 101 times since {hhmmss(0)})"])


def test_one_key_shares_a_record_across_texts(clock, local_utc):
    handler = DuplicateMessageHandler()
    out = []
    clock.at = 0
    handler.handle_message("A", "k", out.append)
    clock.at = 40
    handler.handle_message("B", "k", out.append)
    assert out == ["A", f"B (repeated 2 times since {hhmmss(0)})"]
    assert (
        handler.handle_message("A", "", out.append)
        and handler.handle_message("B", "", out.append) is False
    )
    assert handler.handle_message("C", log_func=out.append) is True


def test_sweep_forgets_idle_keys_of_any_message(clock):
    handler = DuplicateMessageHandler()
    run(handler, clock, [0, 10, 20], message="held back")
    clock.at = 80
    handler.handle_message("other", log_func=lambda _: None)
    assert list(handler._message_registry) == ["other"]


@pytest.mark.parametrize("report, expiry", [(0, None), (30, 0)])
def test_zero_expiry_holds_nothing_back(clock, report, expiry):
    seen = run(DuplicateMessageHandler(report, expiry), clock, [0, 1, 2, 3])
    assert seen == [(True, ["disk full"])] * 4


def test_expiry_below_report_interval(clock, local_utc):
    handler = DuplicateMessageHandler(30, 10)
    assert run(handler, clock, [0, 15, 30, 45]) == [(True, ["disk full"])] * 4
    handler.clear()
    seen = run(handler, clock, [100 + 5 * i for i in range(13)])
    lines = [(i * 5, out) for i, (_, out) in enumerate(seen) if out]
    assert lines == [
        (0, ["disk full"]),
        (30, [f"disk full (repeated 7 times since {hhmmss(100)})"]),
        (60, [f"disk full (repeated 6 times since {hhmmss(130)})"]),
    ]


def test_clear_with_and_without_key(clock):
    handler = DuplicateMessageHandler()
    run(handler, clock, [0], key="k")
    run(handler, clock, [0], message="other")
    handler.clear("never seen")
    assert set(handler._message_registry) == {"k", "other"}
    handler.clear("k")
    assert run(handler, clock, [1], key="k") == [(True, ["disk full"])]
    handler.clear()
    assert handler._message_registry == {}


def test_failing_log_function_keeps_the_record_and_the_count(clock, local_utc):
    handler = DuplicateMessageHandler()

    def broken(_):
        raise OSError("log closed")

    clock.at = 0
    with pytest.raises(OSError):
        handler.handle_message("disk full", log_func=broken)
    assert handler._message_registry["disk full"].count == 1  # stored before the failure
    clock.at = 30
    with pytest.raises(OSError):
        handler.handle_message("disk full", log_func=broken)
    # The summary did not go out: the next sighting passes it again, one higher.
    assert run(handler, clock, [31]) == [
        (True, [f"disk full (repeated 3 times since {hhmmss(0)})"])
    ]


def test_default_log_function_prints(clock, capsys):
    DuplicateMessageHandler().handle_message("to stdout")
    assert capsys.readouterr().out == "to stdout\n"


@pytest.mark.parametrize("message, key", [(None, None), (5, None), ("text", 5)])
def test_message_and_key_must_be_text(message, key):
    with pytest.raises(TypeError):
        DuplicateMessageHandler().handle_message(message, key)
