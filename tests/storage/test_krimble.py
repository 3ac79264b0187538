import asyncio
import datetime as dt
import inspect
import sys

import pytest

from halvix.krimble import FetchCache

# 16:13:20 UTC on 31 January 2025 (11:13:20 in US/Eastern).
MORNING = dt.datetime(2025, 1, 31, 16, 13, 20, tzinfo=dt.UTC).timestamp()


class Response:
    def __init__(self, body, status=200):
        self.body = body
        self.status_code = status
        self.is_success = 200 <= status < 300

    async def text(self):
        await asyncio.sleep(0)
        return self.body


class FakeSession:
    """A local stand-in for the caller's HTTP client: records calls, answers from a table."""

    def __init__(self, body="body", status=200, fail=None):
        self.body, self.status, self.fail = body, status, fail
        self.calls = []

    async def get(self, url, headers=None, params=None):
        self.calls.append((url, headers, params))
        await asyncio.sleep(0)
        if self.fail:
            raise self.fail
        return Response(self.body, self.status)


@pytest.fixture(autouse=True)
def in_tmp(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.fixture
def clock(monkeypatch):
    now = [MORNING]
    monkeypatch.setattr("time.time", lambda: now[0])
    return now


def fetch(cache):
    return asyncio.run(cache.get())


@pytest.mark.parametrize(
    "moment, minutes, name",
    [
        (MORNING, None, "prices-2025-01-31"),
        (MORNING, 20, f"prices-2025-01-31-{int(MORNING / 1200)}"),
        (
            dt.datetime(2025, 2, 1, 3, 0, tzinfo=dt.UTC).timestamp(),
            None,
            "prices-2025-01-31",
        ),
    ],
)
def test_file_names(tmp_path, clock, moment, minutes, name):
    clock[0] = moment
    cache = FetchCache(FakeSession(), "http://127.0.0.1/p", "prices", refreshMinutes=minutes)
    fetch(cache)
    assert cache.filepath == tmp_path.joinpath(".cache", name).relative_to(tmp_path)
    assert (tmp_path / ".cache" / name).read_text() == "body"


def test_a_window_across_eastern_midnight_fetches_anew(clock):
    eastern = dt.timezone(dt.timedelta(hours=-5))
    session = FakeSession()
    cache = FetchCache(session, "u", "k", refreshMinutes=7)
    clock[0] = dt.datetime(2025, 1, 31, 23, 59, tzinfo=eastern).timestamp()
    fetch(cache)
    before = cache.filepath
    clock[0] = dt.datetime(2025, 2, 1, 0, 1, tzinfo=eastern).timestamp()
    fetch(cache)
    assert before.name.split("-")[-1] == cache.filepath.name.split("-")[-1]
    assert "2025-01-31" in before.name and "2025-02-01" in cache.filepath.name
    assert len(session.calls) == 2


def test_miss_then_hit(clock, logs):
    session = FakeSession(body="a\r\nb {x}")
    cache = FetchCache(
        session,
        "http://127.0.0.1/{q}",
        "k",
        headers={"Authorization": "secret"},
        params={"q": "1"},
        filepath="ignored",
    )
    assert inspect.iscoroutinefunction(FetchCache.get)
    assert fetch(cache) == "a\r\nb {x}"
    assert session.calls == [("http://127.0.0.1/{q}", {"Authorization": "secret"}, {"q": "1"})]
    assert str(cache.filepath) == ".cache/k-2025-01-31"
    assert fetch(cache) == "a\nb {x}"  # from the file, with universal newlines
    assert len(session.calls) == 1
    path = ".cache/k-2025-01-31"
    infos = logs.messages("INFO")
    assert infos == [
        f"Fetching k from http://127.0.0.1/{{q}} into {path}",
        f"Returning previously cached path for k at {path}",
    ]
    traces = logs.messages("TRACE")
    assert traces[0].startswith(f"Using cache path: {path} FetchCache(session=")
    assert "secret" not in "".join(traces) and "'q'" not in "".join(traces)
    assert "secret" not in repr(cache)


def test_empty_file_is_a_hit(tmp_path, clock):
    (tmp_path / ".cache").mkdir()
    (tmp_path / ".cache" / "k-2025-01-31").write_text("")
    session = FakeSession()
    assert fetch(FetchCache(session, "u", "k")) == "" and session.calls == []


def test_error_status_is_returned_but_not_kept(tmp_path, clock, logs):
    session = FakeSession(body="not found", status=404)
    cache = FetchCache(session, "u", "k")
    assert fetch(cache) == "not found"
    assert not cache.filepath.exists()
    session.status, session.body = 200, "good"
    assert fetch(cache) == "good" and fetch(cache) == "good"
    assert len(session.calls) == 2
    assert any("404" in m for m in logs.messages("WARNING"))


def test_failures_leave_no_file(tmp_path, clock):
    cache = FetchCache(FakeSession(fail=ConnectionError("down")), "u", "k")
    with pytest.raises(ConnectionError):
        fetch(cache)
    assert cache.filepath is not None and not cache.filepath.exists()

    with pytest.raises(ZeroDivisionError):
        fetch(FetchCache(FakeSession(), "u", "z", refreshMinutes=0))

    # A body the locale cannot write: no file, no temporary left behind.
    if sys.getfilesystemencoding().lower() == "utf-8":
        broken = FetchCache(FakeSession(body="bad \ud800"), "u", "b")
        with pytest.raises(UnicodeEncodeError):
            fetch(broken)
        assert list((tmp_path / ".cache").iterdir()) == []


def test_cache_directory(tmp_path):
    FetchCache(FakeSession(), "u", "k", cacheDir=tmp_path / "a" / "b")
    assert (tmp_path / "a" / "b").is_dir()
    FetchCache(FakeSession(), "u", "k", cacheDir=tmp_path / "a" / "b")
    (tmp_path / "file").write_text("x")
    with pytest.raises(FileExistsError):
        FetchCache(FakeSession(), "u", "k", cacheDir=tmp_path / "file")
