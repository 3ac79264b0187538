"""A program run by test_orbelline in a subprocess: `python orbelline_prog.py <scenario> <loop>`.

It prints what its tasks see, one line each, so the test can interrupt it at the right
moment and check the order of events."""

import asyncio
import signal
import sys
import threading
import time

from halvix.orbelline import orbelline

# A shell that starts the suite in the background (`cmd &`, nohup) hands its children SIGINT
# ignored, and the interpreter then leaves it so; Ctrl-C is what this program is tested with.
signal.signal(signal.SIGINT, signal.default_int_handler)


def say(text):
    print(text, flush=True)


def announce(text):
    """Says `text` from a loop callback, after the calling task has suspended: a Ctrl-C the
    test sends on reading it then lands in the loop, never inside the task's own code."""
    asyncio.get_running_loop().call_soon(say, text)


async def worker(name):
    announce(f"started {name}")
    try:
        await asyncio.sleep(3600)
    except asyncio.CancelledError:
        say(f"cancelled {name}")
        raise


async def slow_to_stop():
    announce("started slow")
    try:
        await asyncio.sleep(3600)
    except asyncio.CancelledError:
        for _ in range(5):  # cleanup that takes several loop turns
            await asyncio.sleep(0)
        say("slow finished")
        raise


async def fails_on_cancel():
    announce("started failing")
    try:
        await asyncio.sleep(3600)
    except asyncio.CancelledError:
        raise ValueError("cleanup failed") from None


async def stubborn():
    announce("started stubborn")
    while True:
        try:
            await asyncio.sleep(3600)
        except asyncio.CancelledError:
            say("stubborn ignores")


async def interrupted_beside_the_loop():
    """Ctrl-C that reaches another thread of the program while the loop sleeps in its selector:
    the signal does not interrupt the selector's wait, as one coming just before it begins."""

    def interrupt():
        time.sleep(0.5)  # the loop is asleep by then
        signal.pthread_kill(threading.get_ident(), signal.SIGINT)

    threading.Thread(target=interrupt).start()


open_generators = []


async def ticker():
    try:
        yield 1
        yield 2
    finally:
        say("generator finalised")


async def finish_at_once():
    gen = ticker()
    open_generators.append(gen)  # left open: the loop's closing must finalise it
    await gen.__anext__()
    # Said from the loop once this task is over: its end frees the task, and a Ctrl-C landing
    # in the weak-set callback that runs then would be swallowed as unraisable.
    announce("finished")


async def stop_the_loop():
    say(f"loop {type(asyncio.get_running_loop()).__module__.split('.')[0]}")
    asyncio.get_running_loop().stop()


def main():
    scenario, loop = sys.argv[1], sys.argv[2]
    programs = {
        "running": lambda: [worker("a"), worker("b"), slow_to_stop(), fails_on_cancel()],
        "stubborn": lambda: (c for c in [stubborn()]),
        "beside": lambda: [worker("a"), interrupted_beside_the_loop()],
        "finished": finish_at_once,
        "stopped": lambda: [stop_the_loop(), worker("left pending")],
    }
    if loop == "default":
        orbelline(programs[scenario]())
    else:
        orbelline(programs[scenario](), None)


main()
