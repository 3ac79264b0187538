"""What a failed line made is taken back, and only that: a row that work an earlier line left
running enters while a later line runs stays when the later line fails, and a line cut short by
Ctrl-C keeps what it had entered."""

import asyncio
import io
from types import SimpleNamespace

from velkor.cli.__main__ import Terminal


class Lines:
    """Two words standing where the host's `Dispatch` goes: "leaves" answers at once and leaves a
    task that adds AAPL once told to; "fails" tells it, waits for AAPL, adds MSFT and a predicate,
    then answers an error; "cut" adds MSFT and is cancelled."""

    def __init__(self, host):
        words = {word: type(f"IOp{word.title()}", (), {}) for word in ("leaves", "fails", "cut")}
        self.d = SimpleNamespace(fullOps=set(words), totalOps=words)
        self.host = host
        self.go = asyncio.Event()
        self.left: asyncio.Task | None = None

    def knows(self, word) -> bool:
        """Whether `word` names one of these (the dispatcher's question)."""
        return word in self.d.fullOps or word in self.d.totalOps

    async def runop(self, cmd, args="", state=None):
        if cmd == "leaves":

            async def later():
                await self.go.wait()
                await self.host.addQuotes(["AAPL"])

            self.left = asyncio.create_task(later())
            return {"started": True}
        await self.host.addQuotes(["MSFT"])
        if cmd == "cut":
            asyncio.current_task().cancel()
            await asyncio.sleep(0)
        self.go.set()
        await self.left
        self.host.crandivRuntime.parse("MSFT last > 1: say hi")
        return {"error": "refused"}


async def test_a_failed_line_takes_back_only_what_it_made(sim_host):
    lines = sim_host._dispatch = Lines(sim_host)
    out = io.StringIO()
    terminal = Terminal(sim_host, out=out, raw=True)
    await terminal.runLine("leaves")
    await terminal.runLine("fails")
    assert terminal.failures == 1
    assert list(sim_host.quoteState) == ["AAPL"]  # the earlier line's; MSFT taken back
    assert sim_host.crandivRuntime.report()[0] == {}
    assert lines.left.done()


async def test_a_line_cut_short_keeps_what_it_entered(sim_host):
    sim_host._dispatch = Lines(sim_host)
    terminal = Terminal(sim_host, out=io.StringIO(), raw=True)
    await terminal.runCancellable("cut")  # as at the prompt: the line runs as a task of its own
    assert terminal.failures == 1
    assert list(sim_host.quoteState) == ["MSFT"]
