import asyncio
import os
import signal
import subprocess
import sys

import pytest

from halvix.orbelline import orbelline, shutdown_exception_handler
from support.bounds import Lines, run, wait

PROGRAM = os.path.join(os.path.dirname(__file__), "orbelline_prog.py")
LOOPS = ["default", "asyncio"]  # the default provider is uvloop, installed with the project


class Program:
    """orbelline_prog.py in a subprocess, read line by line."""

    def __init__(self, scenario, loop):
        self.proc = subprocess.Popen(
            [sys.executable, "-u", PROGRAM, scenario, loop],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        self.out, self.err = Lines(self.proc.stdout), Lines(self.proc.stderr)
        self.lines = self.out.seen

    def read_until(self, wanted):
        self.out.until(wanted)

    def interrupt(self):
        self.proc.send_signal(signal.SIGINT)

    def finish(self):
        status = wait(self.proc)
        self.out.rest()
        return status, "\n".join(self.err.rest())


@pytest.mark.parametrize("loop", LOOPS)
def test_ctrl_c_cancels_and_awaits_every_task(loop):
    program = Program("running", loop)
    for name in ["started a", "started b", "started slow", "started failing"]:
        program.read_until(name)
    program.interrupt()
    status, err = program.finish()
    lines = program.lines[4:]
    assert status == 0, err
    assert lines[:2] == ["Caught exit request. Canceling tasks...", "Not done..."]
    assert lines[-1] == "Done!"
    # Every task saw its cancellation; the failing one did not cut the wait short.
    assert sorted(lines[2:-1]) == ["cancelled a", "cancelled b", "slow finished"]
    assert "CancelledError" not in err and "cleanup failed" not in err


@pytest.mark.parametrize("loop", LOOPS)
def test_second_ctrl_c_exits_with_status_1_after_closing(loop):
    program = Program("stubborn", loop)
    program.read_until("started stubborn")
    program.interrupt()
    program.read_until("stubborn ignores")
    program.interrupt()
    status, _ = program.finish()
    assert status == 1
    assert program.lines == [
        "started stubborn",
        "Caught exit request. Canceling tasks...",
        "Not done...",
        "stubborn ignores",
        "Done!",
    ]


@pytest.mark.parametrize("loop", LOOPS)
def test_ctrl_c_that_does_not_interrupt_the_loops_wait_is_handled_at_once(loop):
    """The signal reaches another thread while the loop sleeps in its selector, as one that
    comes just before the selector's wait begins: on asyncio's loop it was handled only once
    the wait ended (an hour, for these tasks), and a second Ctrl-C was missed so on a busy
    machine."""
    program = Program("beside", loop)
    program.read_until("started a")
    status, err = program.finish()
    assert status == 0, err
    assert program.lines == [
        "started a",
        "Caught exit request. Canceling tasks...",
        "Not done...",
        "cancelled a",
        "Done!",
    ]


@pytest.mark.parametrize("loop", LOOPS)
def test_ctrl_c_after_every_task_finished(loop):
    program = Program("finished", loop)
    program.read_until("finished")
    program.interrupt()
    status, err = program.finish()
    assert status == 0, err
    # No wait is needed, and an async generator left open is still finalised.
    assert program.lines == [
        "finished",
        "Caught exit request. Canceling tasks...",
        "generator finalised",
        "Done!",
    ]


@pytest.mark.parametrize("loop, kind", [("default", "uvloop"), ("asyncio", "asyncio")])
def test_loop_stopped_by_its_own_code_goes_straight_to_closing(loop, kind):
    program = Program("stopped", loop)
    status, err = program.finish()
    assert status == 0, err
    # The pending task is neither cancelled nor awaited.
    assert program.lines == [f"loop {kind}", "started left pending", "Done!"]


def test_error_escaping_the_loop_passes_after_closing(capsys):
    async def leave():
        raise SystemExit(3)

    with pytest.raises(SystemExit) as exit_info:
        orbelline([leave()], None)
    assert exit_info.value.code == 3
    assert capsys.readouterr().out == "Done!\n"


def test_provider_factory_or_install(capsys):
    seen = []

    class InstallOnly:
        @staticmethod
        def install():
            seen.append("install")

    class WithFactory:
        @staticmethod
        def new_event_loop():
            seen.append("factory")
            return asyncio.SelectorEventLoop()

    async def stop():
        seen.append(type(asyncio.get_running_loop()).__name__)
        asyncio.get_running_loop().stop()

    orbelline(stop(), InstallOnly)
    orbelline(stop(), WithFactory)
    orbelline(stop(), 0)  # any false value: asyncio's own loop
    selector = "_UnixSelectorEventLoop"
    assert seen == ["install", selector, "factory", selector, selector]
    assert capsys.readouterr().out == "Done!\n" * 3


def test_a_failing_finalisation_still_takes_the_wakeup_off_the_loop_and_closes_it(capsys):
    """Finalising the async generators raises: the signal wake-up's reader still leaves the
    loop before its socket closes (a reader on a closed socket fails or spins the loop's next
    poll), the previous wake-up is set again, the loop closes, and the error passes."""

    class FailingLoop(asyncio.SelectorEventLoop):
        def add_reader(self, fd, callback, *args):
            self.wakeup = fd  # the last reader added: the wake-up's, after the tasks started
            return super().add_reader(fd, callback, *args)

        async def shutdown_asyncgens(self):
            raise RuntimeError("finalising failed")

        def close(self):
            self.watched_at_close = {key.fd for key in self._selector.get_map().values()}
            super().close()

    class Provider:
        @staticmethod
        def new_event_loop():
            Provider.loop = FailingLoop()
            return Provider.loop

    async def stop():
        asyncio.get_running_loop().stop()

    previous = signal.set_wakeup_fd(-1)
    try:
        with pytest.raises(RuntimeError, match="finalising failed"):
            orbelline(stop(), Provider)
        loop = Provider.loop
        assert loop.is_closed()
        assert loop.wakeup not in loop.watched_at_close
        assert signal.set_wakeup_fd(-1) == -1
    finally:
        signal.set_wakeup_fd(previous)
    assert capsys.readouterr().out == ""


def test_an_unloadable_uvloop_leaves_no_default(tmp_path):
    (tmp_path / "uvloop.py").write_text("raise RuntimeError('broken install')\n")
    script = (
        "import asyncio\n"
        "from halvix.orbelline import orbelline\n"
        "async def stop():\n"
        "    print(type(asyncio.get_running_loop()).__module__)\n"
        "    asyncio.get_running_loop().stop()\n"
        "orbelline(stop())\n"
    )
    env = dict(
        os.environ, PYTHONPATH=os.pathsep.join([str(tmp_path), os.environ.get("PYTHONPATH", "")])
    )
    out = run(
        [sys.executable, "-c", script], env=env, capture_output=True, text=True, check=True
    ).stdout
    assert out.splitlines() == ["asyncio.unix_events", "Done!"]


def test_exception_handler_drops_only_cancellations():
    reported = []

    class Loop:
        def default_exception_handler(self, context):
            reported.append(context)

    shutdown_exception_handler(Loop(), {"message": "x", "exception": asyncio.CancelledError()})
    error = {"message": "y", "exception": ValueError("bad")}
    plain = {"message": "no exception"}
    shutdown_exception_handler(Loop(), error)
    shutdown_exception_handler(Loop(), plain)
    assert reported == [error, plain]
