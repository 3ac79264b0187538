"""
The text of an address, fetched at most once a day (or per refresh window) and kept on disk.
"""

from collections.abc import Coroutine
import dataclasses


MAX_REFRESH_MINUTES: int = 527040

@dataclasses.dataclass
class FetchCache:
    """
    Body text of `url`, fetched through `session` at most once per US/Eastern day, or per window of `refreshMinutes`, and kept in `cacheDir`.
    """

    session: object
    url: object
    filename: object
    refreshMinutes: object = ...
    headers: object = ...
    params: object = ...
    filepath: object = ...
    cacheDir: object = ...

    def __post_init__(self) -> None: ...

    def get(self) -> Coroutine:
        """
        The body text: from today's file when there is one, else fetched and kept.
        """
