"""The wheel: `pip install .` into a new virtual environment, then the day at the terminal against
the installed package, run from outside the checkout."""

import fcntl
import hashlib
import os
import shutil
import sys
from pathlib import Path

import pytest

pytest.importorskip("velkor.cmds.ralvonet")

from support.bounds import run  # noqa: E402
from support.session import Launch, check_session, run_session, service_environment  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
# Kept between runs, in the checkout's build tree: the environment is made again only when the
# pinned set or the interpreter changes; the package in it is built and installed anew every run.
VENV = ROOT / "build" / "wheel-venv"
# A build that finds nothing in the compiler cache (a new clone on two cores) takes minutes.
BUILD_WAIT = 3600

pytestmark = pytest.mark.timeout(BUILD_WAIT)


def outside_checkout(env: dict[str, str]) -> dict[str, str]:
    """The environment without anything that would point the interpreter at the checkout."""
    return {k: v for k, v in env.items() if k not in ("PYTHONPATH", "PYTHONHOME", "VIRTUAL_ENV")}


def environment_for_the_pinned_set(env: dict[str, str]) -> Path:
    """VENV holding the pinned dependencies, made anew when the lock or the interpreter changed."""
    pinned = hashlib.sha256((ROOT / "requirements.lock").read_bytes())
    pinned.update(f"{sys.version} {sys.base_prefix}".encode())
    stamp = VENV / "velkor-pinned-set"
    python = VENV / "bin" / "python"
    if not (stamp.exists() and python.exists() and stamp.read_text() == pinned.hexdigest()):
        shutil.rmtree(VENV, ignore_errors=True)
        run([sys.executable, "-m", "venv", str(VENV)], check=True, timeout=BUILD_WAIT)
        pip = [str(python), "-m", "pip", "install", "--quiet", "--disable-pip-version-check"]
        lock = ROOT / "requirements.lock"
        run(pip + ["-r", str(lock)], check=True, env=env, timeout=BUILD_WAIT)
        stamp.write_text(pinned.hexdigest())
    return python


@pytest.fixture(scope="module")
def installed(tmp_path_factory, testrun_uid) -> Path:
    """A virtual environment holding the pinned dependencies and the package as pip builds and
    installs it from the checkout, once per test run: the workers of a parallel run (and runs
    side by side in one checkout) take turns through a lock on the build tree, and a worker
    that finds the package installed by its own run uses it as it stands."""
    VENV.parent.mkdir(parents=True, exist_ok=True)
    with open(VENV.parent / "wheel.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        stamp = VENV / "velkor-installed-by-run"
        if not (stamp.exists() and stamp.read_text() == testrun_uid):
            build_and_install(tmp_path_factory.mktemp("wheel"))
            stamp.write_text(testrun_uid)
        fcntl.flock(lock, fcntl.LOCK_SH)  # nobody installs again while these tests use it
        yield VENV / "bin" / "python"


def build_and_install(wheels: Path) -> None:
    env = outside_checkout(dict(os.environ, CCACHE_BASEDIR=str(ROOT)))
    python = environment_for_the_pinned_set(env)
    # Built by the development environment's own build tools (pinned alike; no isolated
    # environment, whose paths change with every build): the compile lines then equal those of
    # scripts/setup's release build, and the compiler cache serves this build from it.
    run(
        [sys.executable, "-m", "pip", "wheel", "--quiet", "--disable-pip-version-check"]
        + ["--no-build-isolation", "--no-deps", "--wheel-dir", str(wheels), str(ROOT)],
        check=True,
        env=env,
        cwd=ROOT,
        timeout=BUILD_WAIT,
    )
    (wheel,) = wheels.glob("velkor-*.whl")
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
    assert not (Path(site) / "velkor-dev.pth").exists()


@pytest.mark.long
def test_the_session_runs_on_the_installed_package(installed, tmp_path):
    with service_environment(tmp_path) as env:
        done, messages = run_session(
            Launch(str(installed), tmp_path, tmp_path / "data", outside_checkout(env))
        )
    check_session(done, messages, tmp_path / "data", Path(env["HOME"]))
