"""Work the gateway does off its event loop: answers that take long to compute (histories of
thousands of bars) run in one worker thread, so that the loop serves every other client
meanwhile. One thread keeps the loop's share of the interpreter large: the worker's requests
queue behind each other, never in front of another client's quote or order."""

from __future__ import annotations

import asyncio
import concurrent.futures
import contextvars
import threading

# Seconds the interpreter lets one thread run while another waits for it, in the gateway's own
# process (`python -m velkor.sim.gateway`); the interpreter's default is 5 ms.
SWITCH_INTERVAL = 0.001

_local = threading.local()


class Worker:
    """A single worker thread for a gateway's long answers."""

    def __init__(self):
        self._pool = concurrent.futures.ThreadPoolExecutor(1, thread_name_prefix="simgateway")

    async def run(self, fn, /, *args):
        """`fn(*args)` in the worker, in the caller's context (the request being answered)."""
        loop = asyncio.get_running_loop()
        context = contextvars.copy_context()
        return await loop.run_in_executor(self._pool, context.run, fn, *args)

    def close(self) -> None:
        self._pool.shutdown(wait=False, cancel_futures=True)


def complete(coroutine):
    """The result of one of the model's coroutines, run to its end on the worker's own loop."""
    loop = getattr(_local, "loop", None)
    if loop is None:
        loop = _local.loop = asyncio.new_event_loop()
    return loop.run_until_complete(coroutine)
