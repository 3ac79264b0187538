"""
The speech service's client: `ChirpaClient.say` speaks a phrase, `sound` plays a sound.
"""

import dataclasses

import httpx

import velkor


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

    say: velkor.coroutine_function = ...

    sound: velkor.coroutine_function = ...

    __slots__: tuple = ...
