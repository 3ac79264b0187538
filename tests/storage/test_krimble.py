import asyncio
import datetime as dt
import inspect
import re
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


@pytest.mark.parametrize(
    "fields, error, said",
    [
        ({"filename": "../escape"}, ValueError, "'../escape' is no plain file name"),
        ({"filename": "/tmp/absolute"}, ValueError, "no plain file name"),
        ({"filename": "sub/k"}, ValueError, "no plain file name"),
        ({"filename": ".."}, ValueError, "no plain file name"),
        ({"filename": ""}, ValueError, "no plain file name"),
        ({"filename": "k\0tail"}, ValueError, "no plain file name"),
        ({"filename": 7}, TypeError, "'filename' must be str"),
        ({"refreshMinutes": float("nan")}, ValueError, "MAX_REFRESH_MINUTES), not nan"),
        ({"refreshMinutes": float("inf")}, ValueError, "not inf"),
        ({"refreshMinutes": 1e-300}, ValueError, "not 1e-300"),
        ({"refreshMinutes": 10**30}, ValueError, "from 0 to 527040"),
        ({"refreshMinutes": -20}, ValueError, "not -20"),
        ({"refreshMinutes": 2.5}, ValueError, "not 2.5"),
        ({"refreshMinutes": "x"}, TypeError, "'refreshMinutes' must be int or None, not str"),
        ({"refreshMinutes": True}, TypeError, "must be int or None, not bool"),
    ],
)
def test_fields_that_would_steer_a_path_or_switch_the_window_off_are_refused(
    tmp_path, clock, fields, error, said
):
    given = {"filename": "k", "cacheDir": tmp_path / "c"} | fields
    with pytest.raises(error, match=re.escape(said)):
        FetchCache(FakeSession(), "u", **given)
    # Set after construction, the same field is refused by the next get(), before any fetch.
    session = FakeSession()
    cache = FetchCache(session, "u", "k", cacheDir=tmp_path / "c")
    for name, value in fields.items():
        setattr(cache, name, value)
    with pytest.raises(error, match=re.escape(said)):
        fetch(cache)
    assert session.calls == [] and cache.filepath is None
    assert sorted(p.name for p in tmp_path.rglob("*")) == ["c"]


def test_whole_windows_up_to_the_bound_are_taken(tmp_path, clock, monkeypatch):
    import halvix.krimble as krimble

    for minutes in (1, 20.0, krimble.MAX_REFRESH_MINUTES):
        assert fetch(FetchCache(FakeSession(), "u", "k", refreshMinutes=minutes)) == "body"
    monkeypatch.setattr(krimble, "MAX_REFRESH_MINUTES", 10)
    with pytest.raises(ValueError, match="from 0 to 10"):
        FetchCache(FakeSession(), "u", "k", refreshMinutes=20)


def test_a_write_removes_the_temporaries_killed_writers_left_and_keeps_a_live_ones(tmp_path, clock):
    import fcntl

    folder = tmp_path / ".cache"
    folder.mkdir()
    abandoned = [folder / f".k-2025-01-31.{tag}.part" for tag in ("abcd1234", "zz99zz99")]
    for path in abandoned:
        path.write_text("half a body")
    live = folder / ".k-2025-01-31.live0000.part"
    others = [folder / ".k-2025-01-30.abcd1234.part", folder / ".kk-2025-01-31.abcd1234.part"]
    for path in (live, *others):
        path.write_text("x")
    with open(live) as held:
        fcntl.flock(held, fcntl.LOCK_EX)  # as a writer at work holds its temporary
        assert fetch(FetchCache(FakeSession(), "u", "k")) == "body"
        assert not any(path.exists() for path in abandoned)
        assert live.exists() and all(path.exists() for path in others)
    assert (folder / "k-2025-01-31").read_text() == "body"


WRITER = """
import asyncio, os, sys
from loguru import logger
from halvix.krimble import FetchCache

logger.remove()

class Response:
    def __init__(self, body):
        self.body = body
    async def text(self):
        return self.body

class Session:
    async def get(self, url, headers=None, params=None):
        return Response(url)

me = sys.argv[1]
for n in range(int(sys.argv[2])):
    cache = FetchCache(Session(), f"{me}-{n}", "k", cacheDir=sys.argv[3])
    with __import__("contextlib").suppress(FileNotFoundError):
        os.remove(os.path.join(sys.argv[3], sys.argv[4]))
    try:  # a miss, or a hit on what another process has just written
        asyncio.run(cache.get())
    except FileNotFoundError as error:  # a hit whose file this test removed meanwhile
        if error.filename2 is not None or error.filename.endswith(".part"):
            raise
"""


def test_writers_of_one_name_in_several_processes_never_remove_each_others_temporaries(tmp_path):
    """Each miss cleans the name's temporaries while the other processes write theirs: a
    cleaner that took a live writer's temporary for an abandoned one fails that writer."""
    import datetime as dt
    import subprocess
    import zoneinfo

    from support.bounds import finish

    day = dt.datetime.now(zoneinfo.ZoneInfo("US/Eastern")).strftime("%Y-%m-%d")
    if dt.datetime.now(zoneinfo.ZoneInfo("US/Eastern")).strftime("%H:%M") >= "23:59":
        pytest.skip("the Eastern date turns over during the run")
    writers = [
        subprocess.Popen(
            [sys.executable, "-c", WRITER, str(n), "150", str(tmp_path), f"k-{day}"],
            stderr=subprocess.PIPE,
        )
        for n in range(3)
    ]
    said = [finish(writer)[1] for writer in writers]
    assert [w.returncode for w in writers] == [0, 0, 0], said
    assert [p.name for p in tmp_path.iterdir()] == [f"k-{day}"]
