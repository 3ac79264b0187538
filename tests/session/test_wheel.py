"""The wheel: `pip install .` into a new virtual environment, then the day at the terminal against
the installed package, run from outside the checkout."""

import fcntl
import hashlib
import os
import re
import shutil
import sys
import sysconfig
from pathlib import Path

import pytest

pytest.importorskip("velkor.cmds.ralvonet")

from support.bounds import run  # noqa: E402
from support.session import Launch, check_session, run_session, service_environment  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
# Kept between runs, in the checkout's build tree: the environment is made again only when the
# pinned set or the interpreter changes; the wheel is built once for each state of what it is
# built from (WHEELS/<key>) and installed into the environment when it holds another.
VENV = ROOT / "build" / "wheel-venv"
WHEELS = ROOT / "build" / "wheels"
# What a wheel is built from: the project's metadata and build files and the package's sources.
BUILT_FROM = ("pyproject.toml", "CMakeLists.txt", "README.md", "cmake", "src", "stubs")
# What the checkout holds there that no build reads: the interpreter's caches, built modules.
NOT_SOURCES = ("__pycache__", ".pyc", ".so", ".egg-info")
# The development environment's link to the checkout's sources (scripts/setup writes it).
DEVELOPMENT_LINK = "velkor-dev.pth"
# A build that finds nothing in the compiler cache (a new clone on two cores) takes minutes.
BUILD_WAIT = 3600

pytestmark = pytest.mark.timeout(BUILD_WAIT)


def outside_checkout(env: dict[str, str]) -> dict[str, str]:
    """The environment without anything that would point the interpreter at the checkout."""
    return {k: v for k, v in env.items() if k not in ("PYTHONPATH", "PYTHONHOME", "VIRTUAL_ENV")}


def environment_for_the_pinned_set() -> Path:
    """VENV holding the pinned dependencies, made anew when the lock or the interpreter changed:
    a new environment given the packages of the development one, which scripts/setup installed
    from the same lock (linked, not installed again: pip took a minute of CPU over them, on
    every new clone), all but the link that puts the checkout on its path."""
    pinned = hashlib.sha256((ROOT / "requirements.lock").read_bytes())
    pinned.update(f"{sys.version} {sys.base_prefix}".encode())
    stamp = VENV / "velkor-pinned-set"
    python = VENV / "bin" / "python"
    if not (stamp.exists() and python.exists() and stamp.read_text() == pinned.hexdigest()):
        shutil.rmtree(VENV, ignore_errors=True)
        run([sys.executable, "-m", "venv", "--without-pip", str(VENV)], check=True)
        site = Path(sysconfig.get_paths(vars={"base": str(VENV), "platbase": str(VENV)})["purelib"])
        shutil.rmtree(site)
        shutil.copytree(
            sysconfig.get_paths()["purelib"],
            site,
            symlinks=True,
            ignore=lambda folder, names: [
                name for name in names if name.startswith(DEVELOPMENT_LINK)
            ],
            copy_function=linked_or_copied,
        )
        stamp.write_text(pinned.hexdigest())
    return python


def linked_or_copied(source: str, target: str) -> None:
    try:
        os.link(source, target)
    except OSError:  # another file system
        shutil.copy2(source, target)


def sources_key() -> str:
    """A digest of what the wheel is built from: every source file's path and bytes, and the
    build's tools (the development environment's pinned set, the interpreter, the compiler)."""
    digest = hashlib.sha256((ROOT / "requirements.lock").read_bytes())
    compiler = run(["c++", "--version"], capture_output=True, check=True).stdout
    digest.update(f"{sys.version} {sys.executable}".encode() + compiler)
    for name in ("CC", "CXX", "CFLAGS", "CXXFLAGS", "LDFLAGS", "CMAKE_ARGS"):
        digest.update(f"{name}={os.environ.get(name, '')}\0".encode())
    for path in sorted(sources()):
        digest.update(str(path.relative_to(ROOT)).encode() + b"\0")
        digest.update(hashlib.sha256(path.read_bytes()).digest())
    return digest.hexdigest()[:32]


def sources() -> list[Path]:
    found = []
    for top in map(ROOT.joinpath, BUILT_FROM):
        if top.is_file():
            found.append(top)
            continue
        for folder, dirs, files in os.walk(top):
            dirs[:] = [d for d in dirs if not d.endswith(NOT_SOURCES)]
            found += [Path(folder, f) for f in files if not f.endswith(NOT_SOURCES)]
    return found


@pytest.fixture(scope="module")
def installed() -> Path:
    """A virtual environment holding the pinned dependencies and the package as pip builds and
    installs it from the checkout. The wheel of the sources as they stand is built once and kept
    in the build tree under their key; the workers of a parallel run (and runs side by side in
    one checkout) take turns through a lock on the build tree, and one that finds that wheel
    installed already uses it as it stands."""
    VENV.parent.mkdir(parents=True, exist_ok=True)
    with open(VENV.parent / "wheel.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        key = sources_key()
        env = outside_checkout(dict(os.environ, CCACHE_BASEDIR=str(ROOT), **release_compiler()))
        python = environment_for_the_pinned_set()
        stamp = VENV / "velkor-installed-wheel"
        if not (stamp.exists() and stamp.read_text() == key):
            stamp.unlink(missing_ok=True)
            install(python, wheel_of(key, env), env)
            stamp.write_text(key)
        fcntl.flock(lock, fcntl.LOCK_SH)  # nobody installs again while these tests use it
        yield python


def release_compiler() -> dict[str, str]:
    """CXX as the development build found it, unless the environment names one: CMake alone picks
    g++ where that build picked c++, and the compiler cache, which keys on the compiler's name,
    then served none of the wheel's compiles from that build (a new clone's wheel took 197 s)."""
    if "CXX" in os.environ:
        return {}
    cache = ROOT / "build" / "release" / "CMakeCache.txt"
    found = (
        re.search(r"^CMAKE_CXX_COMPILER:FILEPATH=(.+)$", cache.read_text(), re.M)
        if cache.exists()
        else None
    )
    return {"CXX": found.group(1)} if found else {}


def wheel_of(key: str, env: dict[str, str]) -> Path:
    """The wheel built from the sources of `key`: kept from an earlier build, or built now (the
    wheels of other keys are dropped: the sources have moved on)."""
    kept = WHEELS / key
    wheels = list(kept.glob("velkor-*.whl"))
    if len(wheels) == 1:
        return wheels[0]
    shutil.rmtree(WHEELS, ignore_errors=True)
    building = WHEELS / f"{key}.building"
    # Built by the development environment's own build tools (pinned alike; no isolated
    # environment, whose paths change with every build): the compile lines then equal those of
    # scripts/setup's release build, and the compiler cache serves this build from it.
    run(
        [sys.executable, "-m", "pip", "wheel", "--quiet", "--disable-pip-version-check"]
        + ["--no-build-isolation", "--no-deps", "--wheel-dir", str(building), str(ROOT)],
        check=True,
        env=env,
        cwd=ROOT,
        timeout=BUILD_WAIT,
    )
    (wheel,) = building.glob("velkor-*.whl")
    building.rename(kept)  # whole or not at all: an interrupted build leaves no wheel behind
    return kept / wheel.name


def install(python: Path, wheel: Path, env: dict[str, str]) -> None:
    pip = [str(python), "-m", "pip", "install", "--quiet", "--disable-pip-version-check"]
    run(pip + ["--no-deps", "--force-reinstall", str(wheel)], check=True, env=env)


def test_the_installed_package_is_the_wheels(installed, tmp_path):
    probe = "import velkor.cmds.ralvonet, halvix.dispatch; print(velkor.cmds.ralvonet.__file__, halvix.dispatch.__file__)"
    found = run(
        [str(installed), "-c", probe],
        capture_output=True,
        text=True,
        check=True,
        cwd=tmp_path,
        env=outside_checkout(dict(os.environ)),
    )
    site = run(
        [str(installed), "-c", "import sysconfig; print(sysconfig.get_paths()['platlib'])"],
        capture_output=True,
        text=True,
        check=True,
    ).stdout.strip()
    for module in found.stdout.split():
        assert module.startswith(site), module
    assert not (Path(site) / DEVELOPMENT_LINK).exists()


@pytest.mark.long
def test_the_session_runs_on_the_installed_package(installed, tmp_path):
    """Long (about 25 s, and the wheel's build as well the first time after the sources change): the
    day of test_session.py, every command word, at a terminal run from the installed package."""
    with service_environment(tmp_path) as env:
        done, messages = run_session(
            Launch(str(installed), tmp_path, tmp_path / "data", outside_checkout(env))
        )
    check_session(done, messages, tmp_path / "data", Path(env["HOME"]))
