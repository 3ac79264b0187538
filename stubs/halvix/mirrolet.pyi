"""
Named background tasks on the event loop (Mirrolet), their schedules (BGSchedule) and a registry (Mirrolets).

CLOCK: the clock of every schedule, called with a zone and answering the current time in it (default: datetime.datetime.now, wall time).

SLEEP: the sleep of that clock, called with seconds on it and awaited, for the wait before the first pass and the pauses (default: None, wall seconds).
"""

from collections.abc import Iterator
import dataclasses


CLOCK = now

SLEEP: None = None

@dataclasses.dataclass
class BGSchedule:
    """
    When a background task runs: from `start` (default: its creation, moved by `delay` days), `runtimes` passes with `pause` seconds after each, none from `stop` on; `started`, `stopped` and `runcount` record the passes. Times are in `tz` (UTC by default).
    """

    start: object = ...
    stop: object = ...
    delay: object = ...
    runtimes: object = ...
    pause: object = ...
    created: object = dataclasses.field(init=False)
    started: object = ...
    stopped: object = ...
    runcount: object = ...
    tz: object = ...

    def now(self) -> object:
        """The current time in the schedule's zone."""

    def __post_init__(self) -> None: ...

    __slots__: tuple = ...


@dataclasses.dataclass
class Mirrolet:
    """
    A named background task: `coroutine` (an async function run once per pass, or one awaitable) runs on the event loop as its `schedule` says. Building the record starts it; awaiting it awaits the task; dropping it stops the task.
    """

    name: object
    coroutine: object
    id: object = ...
    schedule: object = ...
    task: object = dataclasses.field(init=False)
    final: object = ...
    meta: object = ...

    def __post_init__(self) -> None: ...

    @property
    def created(self) -> object: ...

    @property
    def started(self) -> object: ...

    @property
    def stopped(self) -> object: ...

    def add_done_callback(self, cb: object) -> None:
        """
        Adds `cb` to `final`: it is called with the record when the event loop reports the task as done.
        """

    def task_done(self, task: object) -> None:
        """The task's done callback: runs every callable of `final`."""

    def stop(self) -> bool:
        """
        Requests the task's cancellation; true when requested now, false when it has ended or never began.
        """

    def __await__(self) -> object: ...

    def __del__(self) -> None: ...

    def report(self) -> None:
        """Logs the task, its schedule, its passes and their durations."""

    __slots__: tuple = ...


@dataclasses.dataclass
class Mirrolets:
    """
    A registry of background tasks: `create` builds a Mirrolet and keeps it until its task has ended; `final` (no arguments) is called as each leaves.
    """

    name: object
    tasks: object = ...
    final: object = ...

    def create(self, *args, **kwargs) -> object:
        """Builds and registers a Mirrolet from the arguments of its constructor."""

    def stop(self, task: object) -> object:
        """Requests the task's cancellation (Mirrolet.stop)."""

    def stopId(self, taskId: object) -> bool:
        """
        Stops the earliest task whose `id` (a text) or identity number (an integer) is `taskId`.
        """

    def cleanup(self, task: object) -> None:
        """Calls `final`, then takes the ended task out."""

    def __len__(self) -> int: ...

    def __iter__(self) -> Iterator: ...

    def __contains__(self, arg: object, /) -> bool: ...

    def cancel(self, name: object) -> set:
        """Requests the stop of every task named `name`; answers the set of them."""

    def report(self) -> None:
        """Reports every task, earliest first."""

    __slots__: tuple = ('name', 'tasks', 'final')


@dataclasses.dataclass
class MirroletsAvailable:
    """
    Task request names and the function or coroutine function behind each. A running task's coroutine cannot be saved, so schedules that outlive a restart would keep a request's name and arguments and rebuild the task from this table.
    """

    requestTarget: object = ...

    __slots__: tuple = ('requestTarget')
