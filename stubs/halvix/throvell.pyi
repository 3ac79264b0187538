"""Throvell: an asynchronous sliding-window rate limiter."""

from collections.abc import Coroutine
import dataclasses


@dataclasses.dataclass
class Throvell:
    """
    Sliding-window rate limiter: at most `rate` events within any `bucket_seconds`.
    Await `guard()` before each event; it answers whether the caller had to sleep.
    """

    rate: int = ...
    bucket_seconds: int = ...
    updated: float = ...

    def __post_init__(self) -> None: ...

    def guard(self) -> Coroutine:
        """Wait until the window has room, record the event; True if it slept."""
