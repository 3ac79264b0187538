"""A local web site on 127.0.0.1 that serves pages set by the test and records each request."""

import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest


class Site:
    def __init__(self, server):
        self._server = server
        self.pages = {}  # path -> (status, content type, body bytes)
        self.requests = []  # request targets (path and query), in order

    @property
    def address(self):
        host, port = self._server.server_address[:2]
        return f"http://{host}:{port}"

    def page(self, path, html, status=200, content_type="text/html; charset=utf-8"):
        self.pages[path] = (status, content_type, html.encode("utf-8"))


@pytest.fixture(scope="module")
def _server():
    class Handler(BaseHTTPRequestHandler):
        def do_GET(self):
            served.requests.append(self.path)
            status, content_type, body = served.pages.get(
                self.path.split("?")[0], (404, "text/plain", b"absent")
            )
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    served = Site(server)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield served
    server.shutdown()
    server.server_close()
    thread.join()


@pytest.fixture
def site(_server):
    _server.pages.clear()
    _server.requests.clear()
    return _server
