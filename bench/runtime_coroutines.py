"""C++ coroutine functions against the same bodies written in Python, under asyncio and uvloop:
calling and awaiting an empty-bodied one (it returns None), one that returns its argument, and
ones whose body awaits once: a finished future, a Python coroutine that returns at once, one
that suspends to the loop once (asyncio.sleep(0) made by the caller), and `asyncio.sleep(0)`
itself (`co_await vk::sleep(0)` in C++). Both sides run in alternate rounds (best round of
each) and must answer the same values. Printed as calls per second and the ratio ours / Python
(above 1: ours is faster) with its target: at least 1, and for the empty body (nothing to win
there) within 1.5x.
    .venv/bin/python bench/runtime_coroutines.py [calls]
"""

import asyncio
import time

from harness import arguments

import uvloop

from _vkbench_peers import await_one, empty, identity, sleep_zero


async def py_empty(value):
    pass


async def py_identity(value):
    return value


async def py_await_one(awaitable):
    return await awaitable


async def py_trivial():
    return 1


async def py_sleep_zero(seconds):
    return await asyncio.sleep(seconds)


async def measure(fn, make_arg, calls):
    args = [make_arg() for _ in range(calls)]
    if not isinstance(args[0], (int, asyncio.Future)):
        calls = max(1, calls // 10)  # awaitables made ahead are not free; fewer of them
        for extra in args[calls:]:
            extra.close()
        args = args[:calls]
    start = time.perf_counter()
    for arg in args:
        result = await fn(arg)
    return calls / (time.perf_counter() - start), result


def done_future():
    fut = asyncio.get_running_loop().create_future()
    fut.set_result(1)
    return fut


TARGETS = {"empty body": 1 / 1.5}

CASES = [
    ("empty body", empty, py_empty, lambda: 1),
    ("return the argument", identity, py_identity, lambda: 1),
    ("await a finished future", await_one, py_await_one, done_future),
    ("await a Python coroutine", await_one, py_await_one, py_trivial),
    ("await a coroutine that waits", await_one, py_await_one, lambda: asyncio.sleep(0)),
    ("await asyncio.sleep(0)", sleep_zero, py_sleep_zero, lambda: 0),
]


async def run_all(calls, rounds=5):
    rows = []
    for label, ours, peer, make_arg in CASES:
        # Best of several alternating rounds, so both sides see the same machine state.
        best_ours = best_peer = 0.0
        for _ in range(rounds):
            rate, mine = await measure(ours, make_arg, calls)
            best_ours = max(best_ours, rate)
            rate, theirs = await measure(peer, make_arg, calls)
            best_peer = max(best_peer, rate)
            assert mine == theirs, (label, mine, theirs)
        rows.append((label, best_ours, best_peer))
    return rows


def main():
    calls = arguments.only(__doc__, "calls", 200_000, "calls a case and round")
    for loop_name, runner in (("asyncio", asyncio.run), ("uvloop", uvloop.run)):
        for label, ours, peer in runner(run_all(calls)):
            target = TARGETS.get(label, 1.0)
            verdict = "met" if ours / peer >= target else "NOT MET"
            print(
                f"{loop_name:<8} {label:<28} C++ {ours:12,.0f}/s   Python {peer:12,.0f}/s"
                f"   x{ours / peer:.2f}   target >= {target:.2f}: {verdict}"
            )


if __name__ == "__main__":
    main()
