"""Following a method of the broker client without changing what it does.

    follow(ib.client, "sendMsg", counted)   # counted(msg) runs first, then the client's own

The client library offers no event for what a client sends or for every answer it decodes, so
the host hears of them by wrapping the method. The library calls such methods from its own loop
callbacks too, with values a caller never passes (the pacing sends what it held back with
`sendMsg(None)`), and a method may be entered again while it runs; an exception escaping there
is swallowed by the loop and stops the client for good. So the wrapper keeps the method's whole
contract: the observer sees every call first, whatever it is passed, and anything it raises is
logged, never passed on; the method itself is always called, with the same arguments, and its
answer (or its own exception) is the caller's.
"""

from __future__ import annotations

import functools
from collections.abc import Callable

from loguru import logger


def follow(owner: object, name: str, observer: Callable[..., object]) -> None:
    """Makes `owner.name(...)` call `observer(...)` with the same arguments before the method."""
    method = getattr(owner, name)

    @functools.wraps(method)
    def followed(*args, **kwargs):
        try:
            observer(*args, **kwargs)
        except Exception:
            logger.opt(exception=True).error("Following {} failed; the call goes on", name)
        return method(*args, **kwargs)

    setattr(owner, name, followed)
