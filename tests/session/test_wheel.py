"""The wheel: `pip install .` into a new virtual environment, then the day at the terminal against
the installed package, run from outside the checkout."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

pytest.importorskip("velkor.cmds.ralvonet")

from support.session import check_session, run_session, service_environment  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
# A fixed place inside the checkout's build tree: the compiler cache, which keys on paths relative
# to the checkout, then serves the next build of the wheel.
VENV = ROOT / "build" / "wheel-venv"


def outside_checkout(env: dict[str, str]) -> dict[str, str]:
    """The environment without anything that would point the interpreter at the checkout."""
    return {k: v for k, v in env.items() if k not in ("PYTHONPATH", "PYTHONHOME", "VIRTUAL_ENV")}


@pytest.fixture(scope="module")
def installed() -> Path:
    """A new virtual environment holding the pinned dependencies and the package built by pip."""
    shutil.rmtree(VENV, ignore_errors=True)
    env = outside_checkout(dict(os.environ, CCACHE_BASEDIR=str(ROOT)))
    subprocess.run([sys.executable, "-m", "venv", str(VENV)], check=True)
    python = VENV / "bin" / "python"
    pip = [str(python), "-m", "pip", "install", "--quiet", "--disable-pip-version-check"]
    subprocess.run(pip + ["-r", str(ROOT / "requirements.lock")], check=True, env=env)
    # The lock holds the build tools, so the build uses this environment's own (no isolated one,
    # whose paths change with every build and defeat the compiler cache).
    subprocess.run(
        pip + ["--no-build-isolation", "--no-deps", str(ROOT)], check=True, env=env, cwd=ROOT
    )
    return python


def test_the_installed_package_is_the_wheels(installed, tmp_path):
    probe = "import velkor.cmds.ralvonet, halvix.dispatch; print(velkor.cmds.ralvonet.__file__, halvix.dispatch.__file__)"
    found = subprocess.run(
        [str(installed), "-c", probe],
        capture_output=True,
        text=True,
        check=True,
        cwd=tmp_path,
        env=outside_checkout(dict(os.environ)),
    )
    site = subprocess.run(
        [str(installed), "-c", "import sysconfig; print(sysconfig.get_paths()['platlib'])"],
        capture_output=True,
        text=True,
        check=True,
    ).stdout.strip()
    for module in found.stdout.split():
        assert module.startswith(site), module
    assert not (Path(site) / "velkor-dev.pth").exists()


def test_the_session_runs_on_the_installed_package(installed, tmp_path):
    with service_environment(tmp_path) as env:
        done, messages = run_session(
            str(installed), tmp_path, tmp_path / "data", outside_checkout(env)
        )
    check_session(done, messages, tmp_path / "data", Path(env["HOME"]))
