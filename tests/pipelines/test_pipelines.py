"""halvix.brelline end to end: every pipeline runs as its own program (tests/pipelines/
scenarios.py) in a temporary working directory, with real forked workers, real OS pipes and,
for network endpoints, halvix.tellvane on loopback. Every program and every worker it forked
is gone when a test ends."""

from __future__ import annotations

import asyncio
import json
import os
import signal
import struct
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

from support.bounds import WAIT, free_port

SCENARIOS = Path(__file__).with_name("scenarios.py")
LIVENESS = WAIT  # only a guard against a hung pipeline, never a speed check


class Programs:
    def __init__(self, tmp_path: Path):
        self.dir = tmp_path
        self.running: list[subprocess.Popen] = []

    def launch(
        self, scenario: str, *args: str, count: int | None = None, text: int | None = None
    ) -> subprocess.Popen:
        env = dict(os.environ)
        if count is not None:
            env["PIPELINE_COUNT"] = str(count)
        if text is not None:
            env["PIPELINE_TEXT"] = str(text)
        program = subprocess.Popen(
            [sys.executable, str(SCENARIOS), scenario, str(self.dir), *args],
            cwd=self.dir,
            env=env,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
        )
        self.running.append(program)
        return program

    def run(self, scenario: str) -> dict:
        program = self.launch(scenario)
        _, err = program.communicate(timeout=LIVENESS)
        assert program.returncode == 0, err.decode()
        return json.loads((self.dir / scenario).read_text())

    def wait_for(self, name: str, program: subprocess.Popen):
        deadline = time.monotonic() + LIVENESS
        path = self.dir / name
        while not path.exists():
            assert program.poll() is None, program.stderr.read().decode()
            assert time.monotonic() < deadline, f"pipeline hung waiting for {name}"
            time.sleep(0.05)
        return json.loads(path.read_text())

    def pids(self) -> list[int]:
        path = self.dir / "pids"
        return [int(line) for line in path.read_text().split()] if path.exists() else []

    def log(self) -> str:
        return "".join(p.read_text() for p in sorted(self.dir.glob("generation-*.log")))

    def assert_workers_gone(self):
        deadline = time.monotonic() + LIVENESS
        for pid in self.pids():
            while alive(pid):
                assert time.monotonic() < deadline, f"worker {pid} outlived its supervisor"
                time.sleep(0.02)

    def stop_all(self):
        for program in self.running:
            if program.poll() is None:
                program.kill()
            program.communicate(timeout=LIVENESS)
        for pid in self.pids():
            if alive(pid):
                os.kill(pid, signal.SIGKILL)


def state(pid: int) -> str | None:
    """The process's state letter (R, S, T, Z, ...); None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except FileNotFoundError:
        return None


def alive(pid: int) -> bool:
    return state(pid) not in ("Z", None)


@pytest.fixture
def programs(tmp_path):
    made = Programs(tmp_path)
    yield made
    made.stop_all()


def assert_ordered_per_worker(received, worker_of_seq):
    by_worker: dict[str, list[int]] = {}
    for worker, seq in received:
        assert worker == worker_of_seq(seq)
        by_worker.setdefault(worker, []).append(seq)
    for seqs in by_worker.values():
        assert seqs == sorted(seqs)


def test_three_stages_deliver_every_message_once_in_order(programs):
    count = 3000
    program = programs.launch("three_stages", count=count)
    received = programs.wait_for("received", program)

    assert sorted(seq for _, seq, _ in received) == list(range(count))
    assert all(length == seq % 97 for _, seq, length in received)
    assert_ordered_per_worker([(w, s) for w, s, _ in received], lambda seq: f"1.{seq % 3}")

    program.send_signal(signal.SIGINT)
    _, err = program.communicate(timeout=LIVENESS)
    assert program.returncode == 253  # Ctrl-C while supervising
    programs.assert_workers_gone()
    assert len(programs.pids()) == 5

    log = programs.log()
    launching = [
        line.split("Process(id='")[1][:3] for line in log.splitlines() if "Launching with:" in line
    ]
    assert launching == ["2.0", "1.2", "1.1", "1.0", "0.0"]
    assert "NetworkMode.Worker:1.2" in log and "Starting..." in log
    assert "Starting..." not in err.decode()  # the log file is the only sink


def test_tcp_endpoint_feeds_the_pipeline(programs):
    from halvix.tellvane import ClientTCP

    port, sent = free_port(), 1250
    program = programs.launch("tcp_endpoint", str(port), count=1000)

    async def feed():
        deadline = time.monotonic() + LIVENESS
        client = ClientTCP(host="127.0.0.1", port=port, authKey=b"pipeline-key")
        while True:
            try:
                await client.connect()
                break
            except ConnectionRefusedError:
                assert time.monotonic() < deadline and program.poll() is None
                await asyncio.sleep(0.05)
        for n in range(sent):
            await client.writeObj({"n": n})
        client.cxn.writer.close()
        await client.cxn.writer.wait_closed()

    asyncio.run(feed())
    received = programs.wait_for("received", program)
    # The processors' filter keeps what is not a multiple of 5; the endpoint deals in turn.
    assert sorted(n for n, _ in received) == [n for n in range(sent) if n % 5]
    assert_ordered_per_worker([(w, n) for n, w in received], lambda n: f"1.{n % 2}")

    program.terminate()
    program.communicate(timeout=LIVENESS)
    assert program.returncode == -signal.SIGTERM
    programs.assert_workers_gone()


@pytest.mark.parametrize("how", ["stage fails", "stage fails while others log", "worker killed"])
def test_supervisor_ends_the_program_when_any_worker_dies(programs, how):
    """While others log: workers the supervisor ends in the middle of a log call must not leave
    the program waiting at exit on the log queue they share."""
    if how == "stage fails":
        program = programs.launch("failing_stage")
    elif how == "stage fails while others log":
        program = programs.launch("failing_among_loggers")
    else:
        program = started_idle(programs)
        os.kill(programs.pids()[-1], signal.SIGTERM)  # any worker, not the one first in line
    program.communicate(timeout=LIVENESS)
    assert program.returncode == 255
    programs.assert_workers_gone()
    log = programs.log()
    assert ", shutting down program" in log
    if how == "stage fails":
        assert "huh what?" in log and "RuntimeError: no database" in log and "exitcode=1" in log
    elif how == "stage fails while others log":
        assert "RuntimeError: failed while its neighbours log" in log and "exitcode=1" in log
    else:
        assert "exitcode=-SIGTERM" in log


def test_a_supervisor_slow_to_wake_names_the_worker_that_died_first(programs):
    """The first stage's worker is killed while the supervisor is held (as a busy machine's
    scheduler holds it), and the next stage's workers end on their closed inbound pipes before
    it wakes: the killed one is said, not only a worker its end ended."""
    program = started_idle(programs)
    deadline = time.monotonic() + LIVENESS
    # The workers log through a queue the supervisor reads: it is held once the three are
    # started and it has said so, so that no worker waits on it meanwhile.
    while programs.log().count("Starting...") < 3 or "Worker:0.0' pid" not in programs.log():
        assert time.monotonic() < deadline, "the workers did not all start"
        time.sleep(0.02)
    (first,) = [
        pid for pid in programs.pids() if b":0.0]" in Path(f"/proc/{pid}/cmdline").read_bytes()
    ]
    os.kill(program.pid, signal.SIGSTOP)
    try:
        while state(program.pid) != "T":  # stopped, not about to stop as it wakes
            assert time.monotonic() < deadline, "the supervisor did not stop"
            time.sleep(0.02)
        os.kill(first, signal.SIGTERM)
        while any(alive(pid) for pid in programs.pids()):
            assert time.monotonic() < deadline, "the next stage outlived the first"
            time.sleep(0.02)
    finally:
        os.kill(program.pid, signal.SIGCONT)
    program.communicate(timeout=LIVENESS)
    assert program.returncode == 255
    log = programs.log()
    assert "exitcode=-SIGTERM" in log and "exitcode=1" in log, log


def started_idle(programs) -> subprocess.Popen:
    """The idle pipeline (a first stage of one worker, a next one of two), each worker started."""
    program = programs.launch("idle")
    deadline = time.monotonic() + LIVENESS
    while len(programs.pids()) < 3:
        assert time.monotonic() < deadline and program.poll() is None
        time.sleep(0.05)
    return program


def test_a_slow_next_stage_slows_a_worker_using_the_plain_send(programs):
    """The forwarder takes a millisecond a message; the processor forwards with the plain send,
    which returns at once: past MAX_QUEUED_BYTES (1 MiB here) the processor waits instead of
    holding what the forwarder has not taken, and the producer waits behind it."""
    program = programs.launch("slow_next_stage", count=1500)
    received = programs.wait_for("received", program)
    assert received == list(range(1500))  # every message, in order
    seen = json.loads((programs.dir / "processor").read_text())
    message = 20000 + 100
    assert seen["queued"] <= (1 << 20) + message  # 30 MB went through
    assert seen["tasks"] < (1 << 20) // message + 10  # write tasks hold what is queued, no more


@pytest.mark.parametrize("text, count", [(200, 40000), (20000, 4000)])
def test_a_next_stage_taking_nothing_holds_the_processors_memory_at_the_bound(
    programs, text, count
):
    """Two processors forward messages with the plain send to a stage that takes nothing for a
    second. What they hold meanwhile is bounded by MAX_QUEUED_BYTES (4 MiB here) as memory, not
    as payload bytes: a queued 230-byte frame costs several times its size, and a queued large
    frame must not hold the value it was encoded from as well. Memory is the resident
    high-water mark; under the address sanitizer, what its allocator holds for the processor's
    allocations, apart from its own quarantine and redzones (hundreds of MiB of them)."""
    program = programs.launch("late_next_stage", count=count, text=text)
    assert programs.wait_for("received", program) == list(range(count))
    for worker in ("1.0", "1.1"):
        memory = programs.wait_for(f"memory-{worker}", program)
        grown_mib = (memory["peak"] - memory["start"]) / 1024
        assert grown_mib < 1.5 * 4, f"processor {worker} grew by {grown_mib:.1f} MiB"


@pytest.mark.parametrize("send", ["plain", "awaited"])
def test_a_next_stage_that_has_gone_ends_the_writer_and_the_program(programs, send):
    """The forwarder ends with status 0 while the processors still send to it: their writes fail,
    they end with a failure status, and the supervisor ends the program."""
    program = programs.launch("gone_next_stage", send, count=0)
    _, err = program.communicate(timeout=LIVENESS)
    assert program.returncode == 255
    programs.assert_workers_gone()
    log = programs.log()
    assert "The next stage has gone (BrokenPipeError" in log and "exitcode=1" in log
    assert log.count("The next stage has gone") <= 3  # once per writer, not once per queued write
    assert "Task was destroyed" not in err.decode()  # what was pending ended with its worker


RACE_RUNS = int(os.environ.get("VELKOR_PIPELINE_RACE_RUNS", "8"))


@pytest.mark.long
def test_a_next_stage_leaving_with_status_0_ends_the_pipeline_every_time(tmp_path):
    """The race: a forwarder slower than the two processors feeding it with plain sends ends
    with status 0 after a second. Whatever the moment, the processors' writes find it gone, the
    processors end and so does the program; no worker is left running. Long (about 14 s): the
    race is run RACE_RUNS times (8), each a program of its own whose forwarder leaves after a
    second."""
    for run in range(RACE_RUNS):
        programs = Programs(tmp_path / str(run))
        programs.dir.mkdir()
        try:
            program = programs.launch("next_stage_leaves", count=0, text=200)
            program.communicate(timeout=LIVENESS)
            assert program.returncode == 255, f"run {run}"
            programs.assert_workers_gone()
            assert "The next stage has gone (BrokenPipeError" in programs.log(), f"run {run}"
        finally:
            programs.stop_all()


@pytest.mark.parametrize("forward", ["decoded", "raw"])
def test_a_previous_stage_that_has_gone_is_said_as_such(programs, forward):
    """The producer sends its messages and ends with status 0: the next stage takes every one,
    then says that the previous stage has gone and ends, never handing the end of the pipe to
    the forward function as a value, nor failing on it with a traceback."""
    program = programs.launch("previous_stage_leaves", forward, count=500)
    program.communicate(timeout=LIVENESS)
    assert program.returncode == 255
    programs.assert_workers_gone()
    assert json.loads((programs.dir / "received").read_text()) == 500
    assert not (programs.dir / "empty").exists()
    log = programs.log()
    assert log.count("The previous stage has gone (an inbound pipe ended): this worker ends") == 1
    assert "huh what?" not in log and "Traceback" not in log


def test_a_challenge_relayed_between_two_workers_is_refused(programs):
    """Two endpoints of one pipeline, each a forked worker, hold the same key. A peer without it
    takes the challenge endpoint 1 sends and presents it as its own to endpoint 2, to hand the
    answer back to endpoint 1: endpoint 2 must not sign it, and no order reaches the next stage."""
    import halvix.tellvane as tv

    ports = free_port(), free_port()
    program = programs.launch("two_listeners", *map(str, ports))
    assert "from a sibling" in programs.wait_for("orders", program)  # one worker to another

    async def send_order(port, order, key=b"pipeline-key"):
        client = tv.ClientTCP(host="127.0.0.1", port=port, authKey=key)
        async with asyncio.timeout(LIVENESS):
            while True:
                try:
                    await client.connect()
                    break
                except ConnectionRefusedError:  # the sibling reached endpoint 1; 2 may still start
                    await asyncio.sleep(0.05)
        await client.writeObj({"order": order})

    async def relay_attack():
        r1, w1 = await asyncio.open_connection("127.0.0.1", ports[0])
        w1.write(tv.CHALLENGE + os.urandom(128))
        await r1.readexactly(64)  # an answer to anyone's challenge
        w1.write(tv.WELCOME)
        theirs = await r1.readexactly(139)  # endpoint 1's challenge
        r2, w2 = await asyncio.open_connection("127.0.0.1", ports[1])
        w2.write(theirs)  # ... presented to endpoint 2 as a peer's own
        relayed = await asyncio.wait_for(r2.read(64), LIVENESS)
        w1.write(relayed.ljust(64, b"\0"))  # and endpoint 2's answer handed back to endpoint 1
        verdict = await asyncio.wait_for(r1.read(9), LIVENESS)
        w1.write(struct.pack("<I", 21) + b'{"order":"BUY 1000"}')
        await w1.drain()
        w1.close(), w2.close()
        return relayed, verdict

    async def main():
        await send_order(ports[1], "endpoint 2 serves")
        outcome = await relay_attack()
        await send_order(ports[0], "after")
        return outcome

    relayed, verdict = asyncio.run(main())
    deadline = time.monotonic() + LIVENESS
    while "after" not in programs.wait_for("orders", program):
        assert time.monotonic() < deadline, "the order sent after the attack never arrived"
        time.sleep(0.05)
    assert relayed == b"" and verdict in (tv.FAILURE, b"")  # refused unanswered, and so failed
    assert "BUY 1000" not in programs.wait_for("orders", program)
    assert "challenge refused: it is one of ours coming back" in programs.log()


def test_records_and_logging_takeover(programs):
    facts = programs.run("records")
    assert facts["fields"]["NetworkCxn"] == [
        "host",
        "port",
        "path",
        "proto",
        "mode",
        "auth",
        "pipes",
        "filter",
        "forwardFromClient",
        "forwardFromInternal",
        "startup",
        "cxn",
    ]
    assert facts["fields"]["WebSocketCxn"][-1] == "uri"
    assert facts["fields"]["NetworkRunner"] == [
        "target",
        "howMany",
        "filter",
        "startup",
        "readPipes",
        "pipesByWorker",
        "pipesByTarget",
        "networks",
    ]
    assert facts["fields"]["Process"][0] == "id" and facts["fields"]["Process"][-1] == "state"
    assert facts["fields"]["Brelline"] == ["name", "topology", "processMap"]
    assert facts["enums"] == [
        ["WebSocket", 1],
        ["Python", 2],
        ["PythonWebSocket", 3],
        ["Hash", 1],
        ["Broadcast", 2],
    ]
    assert facts["mode"] == ["NetworkMode.Worker", "NetworkMode.Listen", True]
    assert facts["protos"] == ["Server.Python", "Server.WebSocket", None]
    assert facts["repr_hides_key"] and facts["equal"] and facts["network_runner_first"]
    assert facts["process"] == [-1, [], True]
    assert facts["runner"] == [1, True, 0, 3]
    log = programs.log()
    assert "| INFO     |" in log and "visible info" in log and "hidden debug" not in log


def test_layout(programs):
    facts = programs.run("layout")
    assert facts["ids"] == ["0.0", "1.0", "1.1", "1.2", "2.0"]
    assert set(facts["modes"]) == {"NetworkMode.Worker"}
    assert facts["shapes"] == [[0, 3], [1, 1], [1, 1], [1, 1], [3, 0]]
    assert (
        facts["producer_writes_processors"]
        and facts["processor_writes_forwarder"]
        and facts["two_views"]
    )
    assert facts["filters"] == [True, True, True]
    kind, message = facts["worker_mode"]
    assert kind == "Exception" and message.startswith("Unexpected mode + proto? Got: NetworkCxn(")
    assert "secret-key" not in message
    assert facts["no_networks"] == ["AssertionError", "Your NetworkRunner has no networks!"]
    assert facts["zero_workers"][0] == "IndexError"  # raised out of the constructor, after logging
    assert facts["descriptor_zero"][0] == "ValueError"
    assert facts["endpoints"] == ["ServerTCP", "ClientUnix", "ServerWebSocket", "ClientWebSocket"]
    assert facts["starts_callable"] == [True] * 4
    assert facts["endpoint_pipes"] == [2, 4, True]
    log = programs.log()
    assert log.count("Stop breaking things!") == 2  # the worker-mode and zero-worker layouts
    assert "Creating 3 workers!" in log and "Populating inbound outbound: " in log


def test_send_operations(programs):
    facts = programs.run("sends")
    # Filtered sends drop what the filter answers false for; awaited sends go first, tasks after.
    assert facts["frames"] == [1, "ok", [2], 1, "ok", [2], 0, [1, 2], "B", "A", {"v": 2}]
    assert facts["text_refused"] == "writeWithHeader() argument 'data' must be bytes, not str"
    assert facts["no_loop"] == "RuntimeError"
