"""C++ coroutine functions against the same bodies written in Python, under asyncio and uvloop:
calling and awaiting an empty-bodied one (it returns None), one that returns its argument, and
ones whose body awaits once: a finished future, a Python coroutine that returns at once, one
that suspends to the loop once (asyncio.sleep(0) made by the caller), and `asyncio.sleep(0)`
itself (`co_await vk::sleep(0)` in C++). Both sides run in alternate rounds (best round of
each) and must answer the same values. Printed as calls per second and the ratio ours / Python
(above 1: ours is faster) with its target: at least 1, and for the empty body (nothing to win
there) within 1.5x. Awaiting a coroutine that waits also runs, in the same rounds, a bare C
awaitable around it (it sends into the coroutine from C, nothing more): at every turn of the loop
Python resumes the awaited coroutine inside its own running frame, while native code must enter
the interpreter anew for it, so that floor's ratio to Python bounds what any native coroutine
can reach there.
    .venv/bin/python bench/runtime_coroutines.py [calls]
"""

import asyncio
import time

from harness import arguments

import uvloop

from _vkbench_peers import await_one, empty, identity, passthrough, sleep_zero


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

# The last element: the floor beside the two sides, when there is one.
CASES = [
    ("empty body", empty, py_empty, lambda: 1, None),
    ("return the argument", identity, py_identity, lambda: 1, None),
    ("await a finished future", await_one, py_await_one, done_future, None),
    ("await a Python coroutine", await_one, py_await_one, py_trivial, None),
    (
        "await a coroutine that waits",
        await_one,
        py_await_one,
        lambda: asyncio.sleep(0),
        passthrough,
    ),
    ("await asyncio.sleep(0)", sleep_zero, py_sleep_zero, lambda: 0, None),
]


async def run_all(calls, rounds=5):
    rows = []
    for label, ours, peer, make_arg, floor in CASES:
        # Best of several alternating rounds, so every side sees the same machine state.
        sides = [ours, peer] + ([floor] if floor else [])
        best = [0.0] * len(sides)
        for _ in range(rounds):
            answers = []
            for i, side in enumerate(sides):
                rate, answer = await measure(side, make_arg, calls)
                best[i] = max(best[i], rate)
                answers.append(answer)
            assert all(answer == answers[0] for answer in answers), (label, answers)
        rows.append((label, *best[:2], best[2] if floor else None))
    return rows


def main():
    calls = arguments.only(__doc__, "calls", 200_000, "calls a case and round")
    missed = []
    for loop_name, runner in (("asyncio", asyncio.run), ("uvloop", uvloop.run)):
        for label, ours, peer, floor in runner(run_all(calls)):
            target = TARGETS.get(label, 1.0)
            verdict = "met" if ours / peer >= target else "NOT MET"
            print(
                f"{loop_name:<8} {label:<28} C++ {ours:12,.0f}/s   Python {peer:12,.0f}/s"
                f"   x{ours / peer:.2f}   target >= {target:.2f}: {verdict}"
            )
            if floor:
                print(
                    f"{'':<8} {'  floor: a bare C awaitable':<28}     {floor:12,.0f}/s"
                    f"   x{floor / peer:.2f} of Python; C++ at x{ours / floor:.2f} of the floor"
                )
            if verdict != "met":
                bound = f"; the floor is x{floor / peer:.2f} of Python" if floor else ""
                missed.append(f"NOT MET: {loop_name} {label} at x{ours / peer:.2f}{bound}")
    for line in missed:
        print(line)


if __name__ == "__main__":
    main()
