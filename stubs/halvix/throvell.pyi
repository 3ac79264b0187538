"""Throvell: an asynchronous sliding-window rate limiter."""

import dataclasses

import velkor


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

    guard: velkor.coroutine_function = ...
