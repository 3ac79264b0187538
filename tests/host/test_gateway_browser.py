"""A real browser on the gateway: headless chromium opens a page served from 127.0.0.1 that
connects to the endpoint, JSON.parses every message and posts what it parsed back."""

import asyncio
import json
import math
import os
import shutil
import signal
import tempfile
from datetime import datetime

import pytest

from velkor.cli.gateway import GatewayEndpoint
from support import bounds

PAGE = """<!doctype html><meta charset="utf-8"><script>
const seen = {parsed: [], failed: []};
const post = (path, body) => fetch(path, {method: "POST", body: body});
const ws = new WebSocket("ws://127.0.0.1:%(port)d/ws");
ws.onopen = () => post("/open", "");
ws.onmessage = (event) => {
  try { seen.parsed.push(JSON.parse(event.data)); } catch (e) { seen.failed.push(String(e)); }
  if (seen.parsed.length + seen.failed.length === %(expected)d) post("/report", JSON.stringify(seen));
};
</script>"""


class PageServer:
    """Serves the page and takes the page's posts (path -> body)."""

    def __init__(self):
        self.page = ""
        self.posts = {}
        self.posted = asyncio.Event()

    async def start(self):
        self.server = await asyncio.start_server(self.answer, "127.0.0.1", 0)
        return self.server.sockets[0].getsockname()[1]

    async def answer(self, reader, writer):
        try:
            head = await reader.readuntil(b"\r\n\r\n")
        except (asyncio.IncompleteReadError, ConnectionError):  # the browser's spare connections
            writer.close()
            return
        method, path = head.split(b" ", 2)[:2]
        length = next(
            (
                int(line.split(b":", 1)[1])
                for line in head.split(b"\r\n")
                if line.lower().startswith(b"content-length:")
            ),
            0,
        )
        body = await reader.readexactly(length)
        if method == b"POST":
            self.posts[path.decode()] = body.decode()
            self.posted.set()
            writer.write(b"HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n")
        else:
            page = self.page.encode()
            writer.write(
                b"HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\n"
                b"Content-Length: %d\r\n\r\n%s" % (len(page), page)
            )
        await writer.drain()
        writer.close()

    async def until_posted(self, path, browser):
        """Waits for the page's post to `path`; None when the browser ended first."""
        ended = asyncio.ensure_future(browser.wait())
        try:
            while path not in self.posts:
                self.posted.clear()
                waiter = asyncio.ensure_future(self.posted.wait())
                done, _ = await asyncio.wait(
                    {waiter, ended}, timeout=bounds.WAIT, return_when=asyncio.FIRST_COMPLETED
                )
                waiter.cancel()
                assert done, f"the browser posted nothing to {path} within {bounds.WAIT} s"
                if ended.done() and path not in self.posts:
                    return None
            return self.posts[path]
        finally:
            ended.cancel()


MESSAGES = [
    {
        "type": "quote_update",
        "data": {"symbol": "SPY", "bid": math.nan, "ask": math.inf, "last": -math.inf},
    },
    {
        "type": "account_update",
        "data": {"NetLiquidation": 100000.0, "when": datetime(2026, 1, 6, 10, 30)},
    },
    {
        "type": "note",
        "data": {
            "text": 'caf\u00e9 \U0001f680 "q" \\ \n',
            "nested": [[1, 2.5, None, True]],
            "big": 2**53 - 1,
        },
    },
    {"type": "bulk", "data": {"rows": ["r" * 100] * 1000}},
]


def finite(value):
    if isinstance(value, float) and not math.isfinite(value):
        return None
    if isinstance(value, dict):
        return {k: finite(v) for k, v in value.items()}
    if isinstance(value, list):
        return [finite(v) for v in value]
    return value


def outside_program_environment() -> dict:
    """This environment without the sanitizer run's preloaded runtimes (scripts/sanitize): they
    are for our modules, and a browser started under them never gets to its page."""
    hidden = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONMALLOC")
    return {name: value for name, value in os.environ.items() if name not in hidden}


@pytest.fixture
def chromium():
    path = shutil.which("chromium") or shutil.which("chromium-browser")
    if path is None:
        pytest.skip(
            "chromium is not installed (VELKOR_SYSTEM_PACKAGES=1 scripts/setup installs it, as root with apt)"
        )
    return path


async def test_a_browser_parses_every_message(chromium, tmp_path, monkeypatch):
    pages = PageServer()
    page_port = await pages.start()
    monkeypatch.setenv("VELKOR_GATEWAY_ORIGINS", f"http://127.0.0.1:{page_port}")

    class Streamer:
        async def send_snapshot(self, ws, zimo):
            await ws.send_text(json.dumps({"type": "snapshot", "ts": 1, "data": {}}))

    gateway = GatewayEndpoint(None, streamer=Streamer())
    _, port = await gateway.start("127.0.0.1", 0)
    pages.page = PAGE % {"port": port, "expected": 1 + len(MESSAGES)}
    log = open(tmp_path / "chromium.log", "wb")
    # The browser keeps its profile's lock (a socket) in a folder of its own in the temporary
    # directory and removes it only when it ends by itself: killed here, it would leave it. Its
    # temporary directory is one of the test's, short (a socket's path is at most 107 bytes).
    scratch = tempfile.mkdtemp(prefix="vk-browser-")
    browser = await asyncio.create_subprocess_exec(
        chromium,
        "--headless",
        "--no-sandbox",
        "--disable-gpu",
        "--no-first-run",
        f"--user-data-dir={tmp_path / 'profile'}",
        f"http://127.0.0.1:{page_port}/",
        stdout=asyncio.subprocess.DEVNULL,
        stderr=log,
        start_new_session=True,
        env={**outside_program_environment(), "TMPDIR": scratch},
    )
    try:
        if await pages.until_posted("/open", browser) is None:
            errors = (tmp_path / "chromium.log").read_text(errors="replace").strip().splitlines()
            pytest.skip(
                f"chromium could not be started: exit {browser.returncode}: {errors[-1] if errors else ''}"
            )
        sent = []
        for msg in MESSAGES:
            await gateway.manager.broadcast_json(msg)
            sent.append(msg)
        seen = json.loads(await pages.until_posted("/report", browser))
        assert seen["failed"] == []
        expected = [{"type": "snapshot", "ts": 1, "data": {}}]
        expected += [json.loads(json.dumps(finite(msg), default=str)) for msg in sent]
        assert seen["parsed"] == expected
        assert seen["parsed"][1]["data"]["bid"] is None
    finally:
        try:
            os.killpg(browser.pid, signal.SIGKILL)  # the browser and every process it started
        except ProcessLookupError:
            pass
        await browser.wait()
        shutil.rmtree(scratch)
        log.close()
        await gateway.stop()
        pages.server.close()
