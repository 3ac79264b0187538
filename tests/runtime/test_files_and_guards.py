"""The runtime's atomic file writer, scope guards, cached and call-time look-ups, class coroutines."""

import asyncio
import fcntl
import inspect
import os
import stat
import sys
from pathlib import Path

import pytest

import _vkruntime_kit_test as kit

# ---- write_file_atomically -------------------------------------------------------------------


@pytest.mark.parametrize("as_path", [str, Path, os.fsencode])
def test_unique_temporary_replaces_the_file(tmp_path, as_path):
    target = tmp_path / "data.json"
    target.write_text("old")
    kit.write(as_path(target), "new é".encode())
    assert target.read_text(encoding="utf-8") == "new é"
    assert os.listdir(tmp_path) == ["data.json"]
    umask = os.umask(0)
    os.umask(umask)
    assert stat.S_IMODE(target.stat().st_mode) == 0o666 & ~umask


def test_relative_target_in_the_current_directory(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    kit.write("plain", b"x")
    assert os.listdir(".") == ["plain"] and Path("plain").read_bytes() == b"x"


def test_named_temporary(tmp_path):
    target, temporary = tmp_path / "a.json", tmp_path / "a.tmp"
    temporary.write_text("leftover")
    kit.write(target, b"{}", temporary)
    assert target.read_text() == "{}" and not temporary.exists()


def test_failures_name_the_file_and_leave_the_target(tmp_path):
    target = tmp_path / "a.json"
    target.write_text("keep")
    with pytest.raises(FileNotFoundError) as missing:
        kit.write(tmp_path / "no" / "a.json", b"x")
    assert missing.value.filename.startswith(str(tmp_path / "no" / ".a.json."))
    (tmp_path / "a.tmp").mkdir()
    with pytest.raises(IsADirectoryError) as directory:
        kit.write(target, b"x", tmp_path / "a.tmp")
    assert directory.value.filename == str(tmp_path / "a.tmp")
    # The rename fails (a directory stands at the target): the temporary is removed.
    (tmp_path / "d").mkdir()
    (tmp_path / "d" / "inner").write_text("")
    with pytest.raises(OSError) as renamed:
        kit.write(tmp_path / "d", b"x")
    assert renamed.value.filename.startswith(str(tmp_path / ".d."))
    assert renamed.value.filename2 == str(tmp_path / "d")
    assert sorted(os.listdir(tmp_path)) == ["a.json", "a.tmp", "d"]
    assert target.read_text() == "keep"


def test_file_lock_excludes_other_holders_until_released(tmp_path):
    lock = tmp_path / "data.lock"

    def try_lock():
        with open(lock, "rb") as other:  # another open file: another holder, as another process is
            try:
                fcntl.flock(other, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                return "busy"
            return "free"

    assert kit.locked(lock, try_lock) == "busy"
    assert try_lock() == "free"
    with pytest.raises(ValueError):  # released when the work fails too
        kit.locked(lock, lambda: int("x"))
    assert try_lock() == "free"
    assert os.listdir(tmp_path) == [
        "data.lock"
    ]  # the lock file stays: removing it would split holders
    with pytest.raises(NotADirectoryError) as failed:
        kit.locked(lock / "inside", lambda: None)
    assert failed.value.filename == str(lock / "inside")


# ---- guards --------------------------------------------------------------------------------------


class Locks:
    """A per-key lock as the caches have it: lock(key) waits while the key is held."""

    def __init__(self):
        self.held, self.events = set(), {}

    async def lock(self, key):
        while key in self.held:
            await self.events[key].wait()
        self.held.add(key)
        self.events[key] = asyncio.Event()

    def unlock(self, key):
        self.held.discard(key)
        self.events.pop(key).set()


async def test_key_lock_is_released_however_the_work_ends():
    locks = Locks()
    assert await kit.hold(locks, "k", asyncio.sleep(0, "done")) == "done" and not locks.held

    async def fail():
        raise KeyError("inner")

    with pytest.raises(KeyError, match="inner"):
        await kit.hold(locks, "k", fail())
    assert not locks.held

    blocked = asyncio.get_running_loop().create_future()
    task = asyncio.ensure_future(kit.hold(locks, "k", blocked))
    await asyncio.sleep(0)
    assert locks.held == {"k"}
    waiter = asyncio.ensure_future(kit.hold(locks, "k", asyncio.sleep(0, "second")))
    await asyncio.sleep(0)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert await waiter == "second" and not locks.held


def test_at_exit_keeps_the_error_and_reports_its_own_failure(monkeypatch):
    calls = []
    kit.guarded(lambda: calls.append("clean"))
    with pytest.raises(ValueError, match="work"):
        kit.guarded(lambda: calls.append("clean"), ValueError("work"))
    assert calls == ["clean", "clean"]

    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    with pytest.raises(ValueError, match="work"):
        kit.guarded(lambda: 1 / 0, ValueError("work"))
    assert [type(u.exc_value) for u in unraisable] == [ZeroDivisionError]


# ---- look-ups, logging, class coroutines ----------------------------------------------------------


def test_cached_look_up_is_found_once_and_globals_are_read_at_call_time(monkeypatch):
    import json

    first = kit.cached_dumps()
    monkeypatch.setattr(json, "dumps", lambda *a: "replaced")
    assert kit.cached_dumps() is first is not json.dumps
    assert kit.setting() == 1
    monkeypatch.setattr(kit, "SETTING", 2)
    assert kit.setting() == 2


def test_exception_object_logged_with_its_traceback(logs):
    try:
        raise LookupError("gone")
    except LookupError as caught:
        error = caught
    kit.log_exception(error)
    [record] = logs
    assert (record.level, record.message, record.exception.value) == (
        "ERROR",
        "[kit] failed",
        error,
    )
    assert record.exception.traceback is error.__traceback__


async def test_class_coroutine():
    assert (
        inspect.iscoroutinefunction(kit.Made.create)
        and kit.Made.create.__qualname__ == "Made.create"
    )
    made = await kit.Made.create(5)
    assert isinstance(made, kit.Made) and made.value == 5
    assert (await made.create(6)).value == 6
