"""Sums over a list that changes a place at a time, to the very bits Python's own sum gives.

Python's `sum` of floats is compensated (Neumaier's improvement of Kahan's summation): a running
total `f` that is a plain addition one value after the other, and beside it the rounding errors
`c` of those additions, added to `f` at the end. A list of a holding's share per place, summed
after each fill, walked every value of the account for a change at one place; `RunningSum`
keeps the state after each place, so that a change at place k adds up again from k alone (a new
holding, at the end, adds one value), and answers both the compensated sum (`total`, `sum`'s) and
the plain one (`added`, a loop's `+=` from 0.0). A long stretch is added up again in numpy, whose
cumulative sums add one value after the other as the loop does.
"""

from __future__ import annotations

import math

import numpy

# Places added up again one at a time below this many, in numpy from it.
_IN_NUMPY = 48


class RunningSum:
    """A list of floats (`append`, `[place] = value`) and its sums."""

    __slots__ = ("_values", "_running", "_errors", "_valid")

    def __init__(self):
        self._values: list[float] = []
        # after each place: the running total, and the sum of the additions' rounding errors
        self._running: list[float] = []
        self._errors: list[float] = []
        self._valid = 0  # the states of places before this one are up to date

    def __len__(self) -> int:
        return len(self._values)

    def append(self, value: float) -> None:
        self._values.append(value)

    def __setitem__(self, place: int, value: float) -> None:
        self._values[place] = value
        if place < self._valid:
            self._valid = place

    def total(self) -> float:
        """`sum(values)`: 0 (an int, as `sum` of nothing) when there are none."""
        if not self._values:
            return 0
        running, errors = self._state()
        return running + errors if errors and math.isfinite(errors) else running

    def added(self) -> float:
        """The values added one after the other from 0.0."""
        if not self._values:
            return 0.0
        return self._state()[0]

    def _state(self) -> tuple[float, float]:
        start, count = self._valid, len(self._values)
        if start < count:
            del self._running[start:], self._errors[start:]
            if count - start < _IN_NUMPY:
                self._addFrom(start)
            else:
                self._addFromInNumpy(start)
            self._valid = count
        return self._running[-1], self._errors[-1]

    def _addFrom(self, start: int) -> None:
        running, errors = self._running, self._errors
        f, c = (running[-1], errors[-1]) if start else (0.0, 0.0)
        for x in self._values[start:]:
            t = f + x
            if abs(f) >= abs(x):
                c += (f - t) + x
            else:
                c += (x - t) + f
            f = t
            running.append(f)
            errors.append(c)

    def _addFromInNumpy(self, start: int) -> None:
        f, c = (self._running[-1], self._errors[-1]) if start else (0.0, 0.0)
        x = numpy.array(self._values[start:], dtype=numpy.float64)
        with numpy.errstate(all="ignore"):  # an infinite value makes nan errors, as in `sum`
            totals = numpy.cumsum(numpy.concatenate(((f,), x)))
            before, after = totals[:-1], totals[1:]
            errors = numpy.where(
                numpy.abs(before) >= numpy.abs(x), (before - after) + x, (x - after) + before
            )
            sums = numpy.cumsum(numpy.concatenate(((c,), errors)))
        self._running += after.tolist()
        self._errors += sums[1:].tolist()
