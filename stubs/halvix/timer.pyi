"""
Timer: log how long a block of work took, with lap lines every N steps.
"""



class Timer:
    """
    Timing context: `with Timer("Load", every=1000) as t: ... t.step()` logs a lap
    line every `every` steps and the block's total duration at its end.
    """

    def __init__(self, name: object | None = '', every: object | None = 9223372036854775807) -> None: ...

    def __enter__(self) -> Timer: ...

    def __exit__(self, *args) -> None:
        """Write the closing lines; never suppresses."""

    def step(self) -> None:
        """Count one step; every `every` steps, write a lap line."""

    def log(self, extra: object | None = None) -> None:
        """
        Write the lap line for the time since the last one, with `extra` as suffix.
        """

    @property
    def name(self) -> object: ...

    @name.setter
    def name(self, arg: object, /) -> None: ...

    @property
    def every(self) -> object: ...

    @every.setter
    def every(self, arg: object, /) -> None: ...

    @property
    def count(self) -> object: ...

    @count.setter
    def count(self, arg: object, /) -> None: ...

    @property
    def start(self) -> float: ...

    @start.setter
    def start(self, arg: float, /) -> None: ...

    @property
    def start_global(self) -> float: ...

    @start_global.setter
    def start_global(self, arg: float, /) -> None: ...

    @property
    def end(self) -> float: ...

    @end.setter
    def end(self, arg: float, /) -> None: ...

    @property
    def interval(self) -> float: ...

    @interval.setter
    def interval(self, arg: float, /) -> None: ...
