"""
Generic helpers for repetitive actions: a filter for repeated log messages.
"""

import dataclasses
from typing import Union


@dataclasses.dataclass
class MessageRecord:
    """What the duplicate-message filter knows about one key."""

    first_seen: float
    last_reported: float
    last_updated: float
    count: int = ...

    def should_report(self, now: object | None, interval: object | None) -> bool:
        """True when at least `interval` has passed since the last output."""

    def get_summary(self, message: object | None) -> str:
        """
        The summary line for `message` with the count and the time it counts from.
        """

    def reset_counter(self, now: object | None) -> None:
        """Start counting afresh after an output at `now`."""

    def increment(self, now: object | None) -> None:
        """Count one more sighting at `now`."""

    def is_stale(self, now: object | None, expiry_interval: object | None) -> bool:
        """True when the record has been idle for at least `expiry_interval`."""


@dataclasses.dataclass
class DuplicateMessageHandler:
    """
    Holds back repeated log messages: the first sighting goes out unchanged, then at most
    one summary line per `report_interval`; keys idle for `cache_expiry_interval` are forgotten.
    """

    report_interval: float = ...
    cache_expiry_interval: Union[float, None] = ...
    _message_registry: dict = ...

    def __post_init__(self) -> None: ...

    def handle_message(self, message: object | None, key: object | None = None, log_func: object | None = ...) -> bool:
        """
        Pass `message` (or its summary, when due) to `log_func`; True when something went out.
        """

    def clear(self, key: object | None = None) -> None:
        """Forget the record of `key`, or every record when no key is given."""
