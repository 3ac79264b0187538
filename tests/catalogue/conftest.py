"""A local web site on 127.0.0.1 that serves pages set by the test and records each request."""

import pytest

from support.http import LocalService


class Site:
    def __init__(self):
        self.pages = {}  # path -> (status, content type, body bytes)
        self.service = LocalService(self.answer)

    def answer(self, request):
        status, kind, body = self.pages.get(request.path, (404, "text/plain", b"absent"))
        return status, body, kind

    @property
    def requests(self):
        """Request targets (path and query), in order."""
        return [r.target for r in self.service.requests]

    @property
    def address(self):
        return self.service.url

    def page(self, path, html, status=200, content_type="text/html; charset=utf-8"):
        self.pages[path] = (status, content_type, html.encode("utf-8"))


@pytest.fixture(scope="module")
def _server():
    served = Site()
    yield served
    served.service.close()


@pytest.fixture
def site(_server):
    _server.pages.clear()
    _server.service.requests.clear()
    return _server
