"""The suite's longest tests start first, and no worker is left with a run of tests to finish alone.

A parallel run (`-n`) schedules by work stealing (`--dist worksteal`, set in pyproject.toml):
each worker is handed a run of consecutive tests, and a worker that runs out takes half of the
tests still waiting at the busiest one. Load scheduling handed out runs that could not be taken
back, and the suite ended with one worker working through a run of slow tests alone (70 s of a
4.5 min run).

The tests marked `long` (a whole session at the terminal, the installed wheel's day, a table of
orders) would then all land in the first worker's run, one after another. Here every worker's
collection puts them first, and the head of the collection is dealt out, one test a worker at a
time, DEALT_ROUNDS times round, before the runs: each long test starts at once or after another
long one, and none is in a run that can be stolen (stealing takes from the end of a run)."""

import pytest


def pytest_configure(config):
    config.addinivalue_line(
        "markers",
        "long: one of the suite's longest tests (ten seconds and more; its name or docstring says "
        "why): started first, on a worker of its own, in a parallel run",
    )


def pytest_collection_modifyitems(items):
    items.sort(key=lambda item: item.get_closest_marker("long") is None)  # stable: order kept


# How many times round the workers the head of the collection is dealt.
DEALT_ROUNDS = 3


@pytest.hookimpl(optionalhook=True)
def pytest_xdist_make_scheduler(config, log):
    if config.getoption("dist") != "worksteal":
        return None
    from xdist.scheduler import WorkStealingScheduling

    class LongestFirst(WorkStealingScheduling):
        """Work stealing whose first send deals the head of the collection (where the long tests
        stand) one test a worker at a time, then gives each worker an equal run of the rest."""

        def __init__(self, config, log=None):
            super().__init__(config, log)
            self.dealt = False

        def check_schedule(self):
            if not self.dealt and self.collection is not None and self.pending:
                self.dealt = True
                nodes = [node for node in self.nodes if not node.shutting_down]
                for _ in range(DEALT_ROUNDS):
                    for node in nodes:
                        self._send_tests(node, 1)
                for n, node in enumerate(nodes):
                    self._send_tests(node, len(self.pending) // (len(nodes) - n))
            super().check_schedule()

    return LongestFirst(config, log)
