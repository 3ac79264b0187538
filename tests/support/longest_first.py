"""The suite's longest tests start first, each on a worker of its own.

xdist's load scheduling hands each worker a run of consecutive tests. The tests marked `long` (a
whole session at the terminal, the installed wheel's day) would then all land in one worker's run,
one after another, and the suite would end with that worker alone. Here every worker's collection
puts them first, and the first tests are handed out one to each worker before the runs."""

import pytest


def pytest_configure(config):
    config.addinivalue_line(
        "markers",
        "long: one of the suite's longest tests (tens of seconds): started first, on a worker of "
        "its own, in a parallel run",
    )


def pytest_collection_modifyitems(items):
    items.sort(key=lambda item: item.get_closest_marker("long") is None)  # stable: order kept


@pytest.hookimpl(optionalhook=True)
def pytest_xdist_make_scheduler(config, log):
    if config.getoption("dist") != "load":
        return None
    from xdist.scheduler import LoadScheduling

    class LongestFirst(LoadScheduling):
        """Load scheduling whose first send gives each worker one test of its own (the head of
        the collection, where the long tests stand) before its share of the rest."""

        def __init__(self, config, log=None):
            super().__init__(config, log)
            self.heads_sent = False

        def _send_tests(self, node, num):
            if not self.heads_sent:
                self.heads_sent = True
                for each in self.nodes:
                    super()._send_tests(each, 1)
            super()._send_tests(node, num)

    return LongestFirst(config, log)
