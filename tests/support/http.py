"""`LocalService`: an outside web service's stand-in on 127.0.0.1, in a thread of its own.

    service = LocalService(lambda request: (200, b'{"ok": true}', "application/json"))
    ... point the code's VELKOR_<SERVICE>_URL (or module setting) at service.url ...
    service.requests   # every Request it was asked, in order
    service.close()

`answer(request)` gives the status, the body (bytes) and its content type (None: no header). Each
service of the tests (the option chains, SEC EDGAR, the IPO calendar, a web site, an object store)
is one `answer` over this; only the market-data service's HTTPS-intercepting proxy is its own.
"""

from __future__ import annotations

import threading
from collections.abc import Callable
from dataclasses import dataclass
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qsl, urlsplit


@dataclass
class Request:
    target: str  # the path and query as sent
    path: str
    query: dict
    headers: dict


Answer = tuple[int, bytes, "str | None"]


class LocalService:
    def __init__(self, answer: Callable[[Request], Answer]):
        self.requests: list[Request] = []
        service = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                parts = urlsplit(self.path)
                request = Request(
                    self.path, parts.path, dict(parse_qsl(parts.query)), dict(self.headers)
                )
                service.requests.append(request)
                status, body, kind = answer(request)
                self.send_response(status)
                if kind is not None:
                    self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        # A short poll keeps close() (each test's teardown) from waiting half a second.
        self.thread = threading.Thread(target=self.server.serve_forever, args=(0.01,), daemon=True)
        self.thread.start()

    @property
    def port(self) -> int:
        return self.server.server_address[1]

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    def close(self) -> None:
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(timeout=5)
