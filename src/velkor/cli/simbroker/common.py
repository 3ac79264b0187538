"""What several areas of the simulated broker share: the position record and small helpers."""

from __future__ import annotations

from ib_async import Contract


class _Holding:
    """One position: signed quantity, average cost per unit (multiplier included), realized P&L."""

    def __init__(self, contract: Contract):
        self.contract = contract
        self.position = 0.0
        self.avgCost = 0.0
        self.realized = 0.0


def _isSet(value) -> bool:
    return value is not None and value == value and abs(value) < 1e300


def _multiplier(contract: Contract) -> float:
    try:
        return float(contract.multiplier or 1)
    except ValueError:
        return 1.0


def _runNow(coro):
    """Runs one of the broker's coroutines, which never suspend, to its answer."""
    try:
        coro.send(None)
    except StopIteration as done:
        return done.value
    raise RuntimeError("simulated broker call suspended")


class _Answered:
    """An awaitable that is answered already (the in-process face answers at once)."""

    def __init__(self, value=None):
        self.value = value

    def __await__(self):
        return self.value
        yield  # a generator, so that `await` takes it
