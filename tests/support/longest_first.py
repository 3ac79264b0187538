"""The suite's longest tests start first, and no worker is left with a run of tests to finish alone.

A parallel run (`-n`) schedules by work stealing (`--dist worksteal`, set in pyproject.toml):
each worker is handed a run of consecutive tests, and a worker that runs out takes half of the
tests still waiting at the busiest one. Load scheduling handed out runs that could not be taken
back, and the suite ended with one worker working through a run of slow tests alone (70 s of a
4.5 min run).

The tests marked `long` (a whole session at the terminal, the installed wheel's day, a table of
orders, a bench run whole) would then all land in the first worker's run, one after another.
Here every worker's collection puts them first, the longest (`seconds`) first, and all of them
are dealt out, one test a worker at a time, before the runs of the rest: each long test starts at
once or after other long ones, and none is in a run that can be stolen (stealing takes from the
end of a run). A worker's collection tells the scheduler, in the run's controller, how many long
tests lead it through a file the controller names (`LONG_COUNT_FILE`): the controller sees the
tests' names only, not their marks."""

import os
import tempfile
from pathlib import Path

import pytest

# The seconds a long test is taken to run when its mark does not say.
LONG_SECONDS = 10
# The environment variable naming the file where the workers write how many long tests lead
# their collection (the same for all of them: the scheduler checks the collections are equal).
LONG_COUNT_FILE = "VELKOR_TEST_LONG_COUNT_FILE"
# Rounds of single tests dealt when no worker said how many are long (a run of one worker).
DEALT_ROUNDS = 3


def pytest_configure(config):
    config.addinivalue_line(
        "markers",
        "long(seconds=10): one of the suite's longest tests (ten seconds and more, about `seconds` "
        "on a busy machine; its name or docstring says why): started first, the longest first, "
        "each on a worker by itself, in a parallel run",
    )
    if not hasattr(config, "workerinput"):
        # The controller (or a run without workers): the workers it starts inherit the name.
        folder = tempfile.mkdtemp(prefix="vk-long-")
        os.environ[LONG_COUNT_FILE] = str(Path(folder) / "count")
        config._velkorLongCountFolder = folder


def pytest_unconfigure(config):
    folder = getattr(config, "_velkorLongCountFolder", None)
    if folder is not None:
        Path(os.environ.pop(LONG_COUNT_FILE)).unlink(missing_ok=True)
        os.rmdir(folder)


def seconds_of(item) -> float | None:
    """About how long a `long` test runs (None: not a long test)."""
    mark = item.get_closest_marker("long")
    return None if mark is None else float(mark.kwargs.get("seconds", LONG_SECONDS))


def pytest_collection_modifyitems(config, items):
    long = {id(item): seconds for item in items if (seconds := seconds_of(item)) is not None}
    items.sort(key=lambda item: -long.get(id(item), -1))  # stable: the rest keep their order
    if hasattr(config, "workerinput") and LONG_COUNT_FILE in os.environ:
        told = Path(os.environ[LONG_COUNT_FILE])
        mine = told.with_name(f"{told.name}.{config.workerinput['workerid']}")
        mine.write_text(str(len(long)))
        mine.replace(told)  # whole or not at all, whichever worker writes last


def long_tests_told() -> int | None:
    """How many long tests lead the collection, as the workers told (None: not told)."""
    try:
        return int(Path(os.environ[LONG_COUNT_FILE]).read_text())
    except (KeyError, OSError, ValueError):
        return None


@pytest.hookimpl(optionalhook=True)
def pytest_xdist_make_scheduler(config, log):
    if config.getoption("dist") != "worksteal":
        return None
    from xdist.scheduler import WorkStealingScheduling

    class LongestFirst(WorkStealingScheduling):
        """Work stealing whose first send deals the long tests at the head of the collection one
        test a worker at a time, then gives each worker an equal run of the rest."""

        def __init__(self, config, log=None):
            super().__init__(config, log)
            self.dealt = False

        def check_schedule(self):
            if not self.dealt and self.collection is not None and self.pending:
                self.dealt = True
                nodes = [node for node in self.nodes if not node.shutting_down]
                told = long_tests_told()
                dealt = told if told is not None else DEALT_ROUNDS * len(nodes)
                for index in range(min(dealt, len(self.pending))):
                    self._send_tests(nodes[index % len(nodes)], 1)
                for n, node in enumerate(nodes):
                    self._send_tests(node, len(self.pending) // (len(nodes) - n))
            super().check_schedule()

    return LongestFirst(config, log)
