"""Every bench answers `--help` with what it measures and its arguments, and a bad argument with
one line naming it (exit status 2), never a traceback. The benches themselves are not run here."""

import ast
import os
import sys
from pathlib import Path

import pytest
from support import bounds

ROOT = Path(__file__).resolve().parents[2]
BENCHES = sorted((ROOT / "bench").glob("*.py"))


def bench(name: str, *args: str, **env: str):
    return bounds.run(
        [sys.executable, str(ROOT / "bench" / name), *args],
        cwd=ROOT,
        capture_output=True,
        text=True,
        env=os.environ | env,
    )


def assert_refused(done, cause: str) -> None:
    lines = done.stderr.splitlines()
    assert (done.returncode, len(lines)) == (2, 1), done.stderr
    assert "Traceback" not in done.stderr and cause in lines[0], lines[0]
    assert not done.stdout, done.stdout


@pytest.mark.parametrize("path", BENCHES, ids=lambda path: path.stem)
def test_a_bench_says_what_it_measures_and_refuses_an_unknown_argument(path):
    done = bench(path.name, "--help")
    assert done.returncode == 0, done.stderr
    heading = ast.get_docstring(ast.parse(path.read_text(encoding="utf-8"))).splitlines()[0]
    assert done.stdout.startswith(f"usage: bench/{path.name}"), done.stdout
    assert heading in done.stdout and "BENCH_WAIT" in done.stdout, done.stdout

    assert_refused(bench(path.name, "--no-such-argument"), "--no-such-argument")


@pytest.mark.parametrize(
    ("name", "args", "cause"),
    [
        ("startup.py", ["x"], "argument runs: 'x' is not a whole number of at least 1"),
        ("quote_steps.py", ["10", "0"], "argument sizes: '0' is not a whole number of at least 1"),
        ("startup.py", ["3", "4"], "unrecognized arguments: 4"),
        ("gateway_positions.py", ["--sizes", "10,"], "'10,' is not whole numbers of at least 1"),
        ("pipelines_pipe.py", ["nan"], "argument scale: 'nan' is not a number above 0"),
        (
            "proxy_fanout.py",
            ["--before", "/nowhere"],
            "'/nowhere' is not a checkout with its .venv",
        ),
        ("gateway_chains.py", ["--rounds"], "argument --rounds: expected one argument"),
    ],
)
def test_a_bad_value_is_named_in_one_line(name, args, cause):
    assert_refused(bench(name, *args), cause)


def test_a_bad_bound_on_waits_is_named_before_anything_runs():
    done = bench("gateway_chains.py", BENCH_WAIT="10s")
    assert_refused(done, "BENCH_WAIT is '10s', not a number of seconds")


def test_help_shows_each_default():
    done = bench("quote_steps.py", "--help", COLUMNS="200")
    assert "(default: 10 100 1000 10000)" in done.stdout, done.stdout


@pytest.mark.parametrize("name", ["nope", "../tests/conftest"])
def test_the_bench_script_names_a_bench_it_has_not(name):
    """Refused before anything is set up or installed."""
    done = bounds.run([str(ROOT / "scripts" / "bench"), name], capture_output=True, text=True)
    assert_refused(done, f"no bench is named '{name}' (NAME: catalogue_load ")


# Each bench at its smallest size: it must run to its end from this checkout, so that a bench
# broken by a change fails here instead of on the next engineer who needs its figures. Its
# figures are not read (a test asserts no speed); its words are: no traceback, and no round
# that failed where a figure should stand.
SMALLEST = {
    "catalogue_load": ["1"],
    "chain_stall": ["1"],
    "clients_signer": ["200"],
    "connections_framing": ["0.01"],
    "connections_handshake_churn": ["--sockets", "10", "--tries", "3", "--attackers", "1"],
    "formulas": ["60"],
    "gateway_beside": ["--rounds", "1", "--seconds", "1", "--positions", "10", "--histories", "5"],
    "gateway_broadcast": ["0.05", "--repeats", "1"],
    "gateway_chains": ["--clients", "1", "--rounds", "1"],
    "gateway_feed": ["1"],
    "gateway_history_stall": ["--requests", "2"],
    "gateway_listen": ["1"],
    "gateway_ping_flood": ["2"],
    "gateway_positions": ["--sizes", "10", "--rounds", "1"],
    "gateway_streamer": [],
    "halvix_throvell": ["100"],
    "large_account": ["--sizes", "10", "--orders", "20"],
    "helpers_numeric": ["100"],
    "indicators_gamma": ["100"],
    "live_indicators": ["500"],
    "loop_stall": ["--host"],
    "order_beside_history": ["1"],
    "order_line": ["--sizes", "10", "--singles", "1", "--rounds", "1", "--orders", "3"],
    "pipelines_pipe": ["0.01"],
    "proxy_fanout": ["0.01"],
    "quote_removal": ["60"],
    "quote_steps": ["10"],
    "quote_to_order": ["1"],
    "runtime_coroutines": ["100"],
    "startup": ["1"],
    "storage_graventil": ["641", "641", "10", "10"],
    "storage_s4lru": ["1000"],
    "storage_tessilor": ["100"],
    "terminal_line": ["2"],
    "watchlists": ["20"],
}
# Rounds held to one where a bench reads them from its environment (each round is seconds of
# market steps).
SMALLEST_ENVIRONMENT = {
    "quote_removal": {"BENCH_ROUNDS": "1"},
    "quote_steps": {"BENCH_ROUNDS": "1"},
}
# A bench at its smallest size is still a few seconds of several processes; its bound is
# BENCH_WAIT for each wait inside it and this for the whole run.
SMOKE_WAIT = 480


# The runs at the smallest size that take ten seconds and more on a busy machine (about so many:
# each waits for its processes, its pacing or its rounds): started first in a parallel run.
LONG_RUNS = {
    "startup": 70,
    "quote_steps": 35,
    "gateway_broadcast": 15,
    "gateway_beside": 20,
    "quote_removal": 25,
    "proxy_fanout": 20,
    "chain_stall": 15,
    "loop_stall": 15,
    "terminal_line": 15,
    "gateway_history_stall": 10,
}


def test_every_bench_has_its_smallest_size():
    assert sorted(SMALLEST) == [path.stem for path in BENCHES]
    assert set(LONG_RUNS) <= set(SMALLEST)


@pytest.mark.timeout(SMOKE_WAIT + 60)
@pytest.mark.parametrize(
    "name",
    [
        pytest.param(name, marks=[pytest.mark.long(seconds=LONG_RUNS[name])])
        if name in LONG_RUNS
        else name
        for name in sorted(SMALLEST)
    ],
)
def test_a_bench_runs_whole_at_its_smallest_size(name, tmp_path):
    done = bounds.run(
        [sys.executable, str(ROOT / "bench" / f"{name}.py"), *SMALLEST[name]],
        cwd=ROOT,
        capture_output=True,
        text=True,
        env=os.environ
        | {"BENCH_WAIT": "120", "TMPDIR": str(tmp_path)}
        | SMALLEST_ENVIRONMENT.get(name, {}),
        timeout=SMOKE_WAIT,
    )
    said = done.stdout + done.stderr
    assert done.returncode == 0, said[-3000:]
    assert "Traceback" not in said and done.stdout.strip(), said[-3000:]
