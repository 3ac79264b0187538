"""
The speech service's client: `ChirpaClient.say` speaks a phrase, `sound` plays a sound.
"""

from collections.abc import Coroutine
import dataclasses
from typing import Any

import httpx


httpxtimeout: httpx.Timeout = ...

@dataclasses.dataclass
class ChirpaClient:
    """
    The speech service's client: `say` speaks a phrase and `sound` plays a named sound.

    `url` is the service's base address (default: VELKOR_CHIRPA_URL when the record is
    made); every request goes through the record's own `client`. A failure is logged,
    never raised: for `say`, at most once per phrase every `error_throttle_seconds`.
    """

    url: object = ...
    client: object = ...
    errorHistory: object = ...
    error_throttle_seconds: object = ...

    def say(self, voice: str = 'Alex', say: str = 'Hello World', speed: int = 250, **kwargs) -> Coroutine[Any, Any, None]:
        """
        Speaks `say` in `voice` at `speed`; further named arguments join the query.
        """

    def sound(self, sound: str = 'blip') -> Coroutine[Any, Any, None]:
        """Plays the named sound."""

    __slots__: tuple = ...
