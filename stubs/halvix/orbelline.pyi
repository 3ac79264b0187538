"""
Run a program's coroutines on one event loop with an orderly Ctrl-C shutdown.
"""



def orbelline(main: object | None, customloop: object | None = ...) -> None:
    """
    Launch `main` (a coroutine, or an iterable of coroutines) as tasks and run the loop until
    it is stopped or Ctrl-C; the first Ctrl-C cancels and awaits every task, a second exits
    with status 1. `customloop` provides the loop: its own `new_event_loop()` when it has
    one (uvloop, the default when installed), otherwise `install()` and then asyncio's
    loop; None keeps asyncio's own loop.
    """

def shutdown() -> None:
    """
    Cancel every unfinished task of the current loop and run the loop until all have ended.
    """

def shutdown_exception_handler(loop: object | None, context: object | None) -> None:
    """
    Loop exception handler for shutdown: cancellations are quiet, anything else is reported.
    """
