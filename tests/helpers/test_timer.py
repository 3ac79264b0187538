import time

import pytest

from halvix.timer import Timer


@pytest.fixture
def counter(monkeypatch):
    """time.perf_counter advancing by `tick` seconds at each reading."""

    class Counter:
        now = 100.0
        tick = 1.0

        def __call__(self):
            self.now += self.tick
            return self.now

    c = Counter()
    monkeypatch.setattr(time, "perf_counter", c)
    return c


@pytest.mark.parametrize("args, prefix", [((), ""), (("",), ""), (("Load",), "[Load] ")])
def test_block_without_steps_writes_only_the_total(counter, logs, args, prefix):
    with Timer(*args) as t:
        pass
    assert t.name == prefix
    assert logs.messages("INFO") == [f"{prefix}Duration: 1.0000"]


def test_lap_lines_every_n_steps_then_total(counter, logs):
    with Timer("Load", every=5) as timer:
        for _ in range(12):
            timer.step()
    # Steps read no clock; entry reads once, each lap twice (its end, the next start), the
    # total once more: seven readings one second apart from entry to exit.
    assert logs.messages("INFO") == [
        "[Load] Duration (5): 1.0000",
        "[Load] Duration (10): 1.0000",
        "[Load] Duration (12): 1.0000",
        "[Load] Duration: 7.0000",
    ]
    assert (timer.count, timer.every) == (12, 5)


def test_count_multiple_of_every_still_writes_a_lap_at_exit(counter, logs):
    with Timer(every=5) as timer:
        for _ in range(10):
            timer.step()
    assert [m.split(":")[0] for m in logs.messages("INFO")] == [
        "Duration (5)",
        "Duration (10)",
        "Duration (10)",
        "Duration",
    ]


def test_default_every_counts_silently_until_exit(counter, logs):
    with Timer("x") as timer:
        for _ in range(3):
            timer.step()
    assert timer.every == 2**63 - 1
    assert logs.messages("INFO") == ["[x] Duration (3): 1.0000", "[x] Duration: 3.0000"]


def test_number_formats(counter, logs):
    counter.tick = 1234.56789
    timer = Timer(every=12000)
    with timer:
        for _ in range(12000):
            timer.step()
    assert logs.messages("INFO")[0] == "Duration (12,000): 1,234.5679"
    logs.clear()
    counter.tick = 0.5
    timer.start = counter.now
    for extra in [1500, 2.5, "abc", None, 0, 0.0, "", True]:
        timer.log(extra)
    assert logs.messages("INFO") == [
        "Duration (1,500): 0.5000",
        "Duration (2.5000): 0.5000",
        "Duration (abc): 0.5000",
        "Duration: 0.5000",
        "Duration: 0.5000",
        "Duration: 0.5000",
        "Duration: 0.5000",
        "Duration (1): 0.5000",
    ]


def test_log_before_any_step_writes_nothing_but_measures(counter, logs):
    with Timer() as timer:
        start = timer.start
        timer.log(5)
        assert (timer.start, timer.interval) == (start, 1.0)
    assert logs.messages("INFO") == ["Duration: 2.0000"]


def test_block_error_passes_after_the_closing_lines(counter, logs):
    with pytest.raises(KeyError):
        with Timer("fail") as timer:
            timer.step()
            raise KeyError("boom")
    assert logs.messages("INFO") == ["[fail] Duration (1): 1.0000", "[fail] Duration: 3.0000"]


def test_second_use_continues_the_count(counter, logs):
    timer = Timer(every=3)
    for _ in range(2):
        with timer:
            timer.step()
            timer.step()
    assert timer.count == 4
    assert [m.split(":")[0] for m in logs.messages("INFO")] == [
        "Duration (2)",
        "Duration",
        "Duration (3)",
        "Duration (4)",
        "Duration",
    ]


def test_failures(counter):
    zero = Timer(every=0)
    with pytest.raises(ZeroDivisionError):
        zero.step()
    assert zero.count == 1
    unused = Timer(every=1)
    for fails in (unused.log, lambda: unused.__exit__(None, None, None), unused.step):
        with pytest.raises(AttributeError, match="start"):
            fails()
    with pytest.raises(TypeError, match="name"):
        Timer(5)
    with pytest.raises(TypeError, match="every"):
        Timer("x", "5")
    assert Timer(every=2.9).every == 2


def lap_then_total():
    with Timer(every=1) as timer:
        timer.step()  # LAP


def test_lines_name_the_callers_two_levels_up(counter, logs):
    lap_then_total()  # TOTAL
    source = open(__file__).read().splitlines()
    lap_line = next(i for i, s in enumerate(source, 1) if s.strip() == "timer.step()  # LAP")
    total_line = next(
        i for i, s in enumerate(source, 1) if s.strip() == "lap_then_total()  # TOTAL"
    )
    places = [(r.function, r.line) for r in logs]
    # The lap through step names the code that called step; the exit's lap names the with
    # block; the total, written by the exit itself, two levels up: the block's caller.
    assert places[0] == ("lap_then_total", lap_line)
    assert places[1][0] == "lap_then_total"
    assert places[2] == ("test_lines_name_the_callers_two_levels_up", total_line)
