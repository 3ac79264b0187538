"""The terminal's collector policy over a long session of placing and cancelling orders: what
outlives a full pass is frozen out of the next ones, and the process holds no more than a plain
collector's run of the same lines does, once a review has freed the cycles that died frozen."""

import gc

import pytest

from support.simgateway import wire_host
from velkor.cli import startup

LINES = [("buy", "AAPL 1 LMT 100"), ("positions", ""), ("cancel", "AAPL*"), ("add", "MSFT")]
LINES += [("rm", "MSFT")]


async def run(host, cycles: int) -> None:
    for _ in range(cycles):
        for word, text in LINES:
            await host.runop(word, text)


def held() -> int:
    """The objects the collector knows of, frozen or not."""
    return gc.get_freeze_count() + len(gc.get_objects())


@pytest.mark.long
async def test_a_long_run_of_orders_holds_what_a_plain_collector_holds(clock, data_dir):
    """Long (about 20 s): the same lines, run with the collector as it comes and then under the
    terminal's policy; the objects each run leaves (every order the client keeps) match."""
    async with wire_host(clock, data_dir) as host:
        await run(host, 10)
        gc.collect()
        before = held()
        await run(host, 150)
        gc.collect()
        plain = held() - before
        gc.freeze()  # as the start ends
        policy = startup.freezeSurvivors()
        try:
            before = held()
            full = []
            gc.callbacks.append(lambda phase, info: full.append(info["generation"] == 2))
            await run(host, 150)
            gc.callbacks.pop()
            assert sum(full) >= 2  # full passes came, each freezing what outlived it
            gc.collect()
            frozenly = held() - before
            policy.review()
            reviewed = held() - before
        finally:
            policy.stop()
            gc.unfreeze()
    # what the orders leave is the client's (every trade it was told of): well above the slack
    assert plain > 10_000
    assert abs(frozenly - plain) < plain * 0.1
    assert abs(reviewed - plain) < plain * 0.1 and reviewed <= frozenly
