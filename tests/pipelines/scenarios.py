"""Pipelines run as programs: `python scenarios.py NAME OUT [ARGS...]`, in a temporary working
directory (importing halvix.brelline takes over the process's logging and writes its log file
there). Each scenario writes what the test checks into the directory OUT."""

import asyncio
import ctypes
import json
import os
import signal
import sys
from pathlib import Path

import orjson

# A shell that starts the suite in the background (`cmd &`, nohup) hands its children SIGINT
# ignored, and the interpreter then leaves it so; the tests stop these programs with Ctrl-C.
signal.signal(signal.SIGINT, signal.default_int_handler)

OUT = Path(sys.argv[2]) if len(sys.argv) > 2 else Path(".")


def note_pid(p) -> None:
    with open(OUT / "pids", "a") as f:
        f.write(f"{os.getpid()}\n")


def emit(name: str, value) -> None:
    partial = OUT / f".{name}.partial"
    partial.write_text(json.dumps(value))
    os.replace(partial, OUT / name)  # the test sees the whole file or none


def three_layers(name, produce, process, forward, processors=1, **startups) -> None:
    """Runs a pipeline of a producer (a start-up hook), processors and a forwarder; `startups`
    may give the processors' (`process_startup`) and the forwarder's (`forward_startup`) hooks,
    note_pid by default."""
    from halvix.brelline import Brelline, Runner

    Brelline(
        name,
        [
            Runner(startup=produce),
            Runner(
                target=process,
                howMany=processors,
                startup=startups.get("process_startup", note_pid),
            ),
            Runner(target=forward, startup=startups.get("forward_startup", note_pid)),
        ],
    ).start()


# ---- three stages: producer, processors, forwarder -------------------------------------------

COUNT = int(os.environ.get("PIPELINE_COUNT", "3000"))


async def produce(p) -> None:
    note_pid(p)
    workers = len(p.outbound)
    for seq in range(COUNT):
        await p.outbound[seq % workers].asyncSendAlways({"seq": seq, "text": "x" * (seq % 97)})


def process(p, msg) -> None:
    msg["by"] = p.id
    p.outbound[0].sendAlways(msg)


async def forward(p, payload: bytes) -> None:
    msg = orjson.loads(payload)
    got = p.state["got"]
    got.append([msg["by"], msg["seq"], len(msg["text"])])
    if len(got) == COUNT:
        emit("received", got)


def three_stages() -> None:
    three_layers("three", produce, process, forward, processors=3)


# ---- a TCP endpoint feeding the pipeline -----------------------------------------------------


async def from_client(p, cxn) -> None:
    seq = 0
    while True:
        try:
            msg = await cxn.readObj()
        except asyncio.IncompleteReadError:
            return
        await p.outbound[seq % len(p.outbound)].asyncSendWithFilter(msg)
        seq += 1


async def count_forward(p, msg) -> None:
    got = p.state["got"]
    got.append([msg["n"], msg["by"]])
    if len(got) == COUNT:
        emit("received", got)


def tag(p, msg) -> None:
    msg["by"] = p.id
    p.outbound[0].sendWithFilter(msg)


def tcp_endpoint() -> None:
    from halvix.brelline import Brelline, NetworkMode, NetworkRunner, PythonCxn, Runner

    port = int(sys.argv[3])
    entry = PythonCxn(
        host="127.0.0.1",
        port=port,
        mode=NetworkMode.Listen,
        auth="pipeline-key",
        forwardFromClient=from_client,
        startup=note_pid,
    )
    Brelline(
        "tcp",
        [
            NetworkRunner(networks=[entry]),
            Runner(target=tag, howMany=2, startup=note_pid, filter=lambda msg: msg["n"] % 5 != 0),
            Runner(target=count_forward, startup=note_pid),
        ],
    ).start()


# ---- two listening endpoints sharing one key -------------------------------------------------


async def relay_orders(p, cxn) -> None:
    while True:
        try:
            msg = await cxn.readObj()
        except asyncio.IncompleteReadError:
            return
        await p.outbound[0].asyncSendAlways({"order": msg["order"], "via": p.id})


async def record_order(p, msg) -> None:
    p.state["orders"].append(msg["order"])
    emit("orders", p.state["orders"])


async def order_from_a_sibling(p) -> None:
    """A worker of the same pipeline connects to one of its endpoints, as a stage may."""
    from halvix.tellvane import ClientTCP

    note_pid(p)
    client = ClientTCP(host="127.0.0.1", port=int(sys.argv[3]), authKey=b"pipeline-key")
    while True:
        try:
            await client.connect()
            break
        except ConnectionRefusedError:  # the endpoint is still starting
            await asyncio.sleep(0.05)
    await client.writeObj({"order": "from a sibling"})


def two_listeners() -> None:
    from halvix.brelline import Brelline, NetworkMode, NetworkRunner, PythonCxn, Runner

    endpoints = [
        PythonCxn(
            host="127.0.0.1",
            port=int(port),
            mode=NetworkMode.Listen,
            auth="pipeline-key",
            forwardFromClient=relay_orders,
            startup=note_pid,
        )
        for port in sys.argv[3:5]
    ]
    Brelline(
        "two",
        [
            NetworkRunner(networks=endpoints),
            Runner(target=record_order, startup=order_from_a_sibling),
        ],
    ).start()


# ---- failures --------------------------------------------------------------------------------


def broken_startup(p) -> None:
    note_pid(p)
    raise RuntimeError("no database")


def failing_stage() -> None:
    three_layers("failing", note_pid, process, forward, process_startup=broken_startup)


def log_without_pause(p) -> None:
    from loguru import logger

    note_pid(p)
    while True:
        logger.info("busy {}", "x" * 2000)


def fail_once_others_log(p) -> None:
    import time

    note_pid(p)
    while sum(f.stat().st_size for f in Path(".").glob("generation-*.log")) < 1 << 20:
        time.sleep(0.01)  # this worker has nothing else to do meanwhile
    raise RuntimeError("failed while its neighbours log")


def failing_among_loggers() -> None:
    from halvix.brelline import Brelline, Runner

    Brelline(
        "loggers",
        [
            Runner(startup=log_without_pause, howMany=3),
            Runner(target=process, startup=fail_once_others_log),
        ],
    ).start()


def idle() -> None:
    from halvix.brelline import Brelline, Runner

    Brelline(
        "idle", [Runner(startup=note_pid), Runner(target=process, howMany=2, startup=note_pid)]
    ).start()


# ---- a neighbouring stage that is slow, or gone ----------------------------------------------

TEXT = int(os.environ.get("PIPELINE_TEXT", "20000"))  # characters per message


async def produce_bulky(p) -> None:
    note_pid(p)
    seq, workers = 0, len(p.outbound)
    while COUNT == 0 or seq < COUNT:  # 0: until the pipeline ends
        await p.outbound[seq % workers].asyncSendAlways({"seq": seq, "text": "x" * TEXT})
        seq += 1


def pass_on_plain(p, msg) -> None:
    """Forwards with the plain send, noting the most its process ever held meanwhile."""
    p.outbound[0].sendAlways(msg)
    seen = p.state.setdefault("seen", {"queued": 0, "tasks": 0})
    seen["queued"] = max(seen["queued"], p.outbound[0].pipe.queued())
    seen["tasks"] = max(seen["tasks"], len(asyncio.all_tasks()))
    if msg["seq"] == COUNT - 1:
        emit("processor", seen)


def pass_on(p, msg) -> None:
    p.outbound[0].sendAlways(msg)


async def pass_on_awaited(p, msg) -> None:
    await p.outbound[0].asyncSendAlways(msg)


def memory_kib(field: str) -> int:
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(field + ":"))


# Under the address sanitizer (scripts/sanitize) the resident memory is mostly the sanitizer's
# own: freed blocks held back in its quarantine (up to 256 MiB), the redzones around each block,
# its shadow of the heap. What the process's allocations hold is then its allocator's count, of
# every allocation the interpreter makes (the run sets PYTHONMALLOC=malloc).
try:
    SANITIZER_ALLOCATED = ctypes.CDLL(None).__sanitizer_get_current_allocated_bytes
    SANITIZER_ALLOCATED.restype = ctypes.c_size_t
except AttributeError:
    SANITIZER_ALLOCATED = None


def held_kib() -> int:
    """KiB the process holds now: its resident memory, or under the sanitizer its allocations."""
    if SANITIZER_ALLOCATED is None:
        return memory_kib("VmRSS")
    return SANITIZER_ALLOCATED() // 1024


def note_memory(p) -> None:
    note_pid(p)
    p.state["start"] = p.state["peak"] = held_kib()


def pass_on_noting_memory(p, msg) -> None:
    """Forwards with the plain send; with its last message, notes the most memory it ever took
    (the resident high-water mark; under the sanitizer, the most its allocations held after a
    send, the moment what is queued grows)."""
    p.outbound[0].sendAlways(msg)
    if SANITIZER_ALLOCATED is not None:
        p.state["peak"] = max(p.state["peak"], held_kib())
    if msg["seq"] >= COUNT - 2:  # the last message of each of two processors
        peak = memory_kib("VmHWM") if SANITIZER_ALLOCATED is None else p.state["peak"]
        emit(f"memory-{p.id}", {"start": p.state["start"], "peak": peak})


async def slow_sink(p, msg) -> None:
    await asyncio.sleep(0.001)
    got = p.state["got"]
    got.append(msg["seq"])
    if len(got) == COUNT:
        emit("received", got)


async def late_sink(p, msg) -> None:
    """Takes nothing for a second, then everything at once."""
    got = p.state["got"]
    if not got:
        await asyncio.sleep(1)
    got.append(msg["seq"])
    if len(got) == COUNT:
        emit("received", sorted(got))


async def lagging_sink(p, msg) -> None:
    await asyncio.sleep(0.0005)  # slower than the processors, so that their pipes fill


def leave_after_a_second(p) -> None:
    note_pid(p)
    asyncio.get_running_loop().call_later(1, os._exit, 0)


def gone_sink(p, msg) -> None:
    os._exit(0)  # a stage that ends cleanly, with data still coming its way


def slow_next_stage() -> None:
    import halvix.brelline

    halvix.brelline.MAX_QUEUED_BYTES = 1 << 20
    three_layers("slow", produce_bulky, pass_on_plain, slow_sink)


def late_next_stage() -> None:
    import halvix.brelline

    halvix.brelline.MAX_QUEUED_BYTES = 4 << 20
    three_layers(
        "late", produce_bulky, pass_on_noting_memory, late_sink, 2, process_startup=note_memory
    )


def gone_next_stage() -> None:
    forward = pass_on_plain if sys.argv[3] == "plain" else pass_on_awaited
    three_layers("gone", produce_bulky, forward, gone_sink, 2)


def next_stage_leaves() -> None:
    """A producer, two processors using the plain send, and a forwarder that ends with status 0
    after a second, while the processors' pipes to it are full."""
    three_layers(
        "leaves", produce_bulky, pass_on, lagging_sink, 2, forward_startup=leave_after_a_second
    )


async def produce_and_leave(p) -> None:
    note_pid(p)
    for seq in range(COUNT):
        await p.outbound[0].asyncSendAlways({"seq": seq})
    os._exit(0)


def take(p, msg) -> None:
    got = p.state["got"]
    got.append(msg["seq"])
    emit("received", len(got))


def take_raw(p, payload: bytes) -> None:
    if payload == b"":
        p.state["empty"].append(1)
        emit("empty", len(p.state["empty"]))
    else:
        take(p, orjson.loads(payload))


def previous_stage_leaves() -> None:
    from halvix.brelline import Brelline, Runner

    Brelline(
        "ends",
        [
            Runner(startup=produce_and_leave),
            Runner(target=take_raw if sys.argv[3] == "raw" else take, startup=note_pid),
        ],
    ).start()


# ---- records and layout, in one process ------------------------------------------------------


def records() -> None:
    import dataclasses

    from loguru import logger

    import halvix.brelline as b

    names = lambda cls: [f.name for f in dataclasses.fields(cls)]  # noqa: E731
    logger.info("visible {}", "info")
    logger.debug("hidden debug")
    cxn = b.NetworkCxn(host="h", auth="secret-key")
    emit(
        "records",
        {
            "fields": {
                cls.__name__: names(cls)
                for cls in (
                    b.NetworkCxn,
                    b.WebSocketCxn,
                    b.Pipe,
                    b.Runner,
                    b.Network,
                    b.NetworkRunner,
                    b.Process,
                    b.Brelline,
                )
            },
            "enums": [[m.name, m.value] for e in (b.Server, b.Forward) for m in e],
            "mode": [
                str(b.NetworkMode.Worker),
                f"{b.NetworkMode.Listen}",
                b.NetworkMode.Worker == "Worker",
            ],
            "protos": [str(b.PythonCxn().proto), str(b.WebSocketCxn().proto), b.WebSocketCxn().uri],
            "repr_hides_key": "secret-key" not in repr(cxn) and "auth" not in repr(cxn),
            "equal": b.NetworkCxn(host="h") == b.NetworkCxn(host="h"),
            "process": [
                b.Process().id,
                b.Process().state["missing"],
                b.Process().state is not b.Process().state,
            ],
            "runner": [
                b.Runner().howMany,
                b.Runner(howMany=None).howMany == os.cpu_count(),
                b.Runner(howMany=0).howMany,
                b.Runner(readPipes=[5, 6, 7], howMany=1).howMany,
            ],
            "network_runner_first": b.NetworkRunner(print, networks=[cxn]).target is print,
        },
    )


def layout() -> None:
    import halvix.brelline as b

    pipeline = b.Brelline(
        "layout", [b.Runner(howMany=1), b.Runner(howMany=3, filter=len), b.Runner(howMany=1)]
    )
    pm = pipeline.processMap
    mid, last = pipeline.topology[1], pipeline.topology[2]
    facts = {
        "ids": [p.id for p in pm],
        "modes": [str(p.mode) for p in pm],
        "shapes": [[len(p.inbound), len(p.outbound)] for p in pm],
        "producer_writes_processors": all(
            pm[0].outbound[w] is mid.pipesByTarget[w][0] for w in range(3)
        ),
        "processor_writes_forwarder": all(
            pm[1 + w].outbound[0] is last.pipesByTarget[0][w] for w in range(3)
        ),
        "filters": [pipe.filter is len for pipe in pm[0].outbound],
        "two_views": last.pipesByWorker[1][0] is last.pipesByTarget[0][1],
    }
    for label, build in [
        (
            "worker_mode",
            lambda: b.Brelline(
                "x",
                [
                    b.NetworkRunner(
                        networks=[b.NetworkCxn(mode=b.NetworkMode.Worker, auth="secret-key")]
                    )
                ],
            ),
        ),
        ("no_networks", lambda: b.NetworkRunner(networks=[])),
        ("zero_workers", lambda: b.Brelline("x", [b.Runner(), b.Runner(howMany=0), b.Runner()])),
        ("descriptor_zero", lambda: b.Runner(readPipes=[0]).setup()),
    ]:
        try:
            build()
            facts[label] = None
        except BaseException as e:  # noqa: BLE001
            facts[label] = [type(e).__name__, str(e)]
    # Endpoints are made at layout, nothing is opened; the framed ones start in the stage's form.
    net = b.NetworkRunner(
        networks=[
            b.PythonCxn(host="127.0.0.1", port=1, mode=b.NetworkMode.Listen, auth="k"),
            b.PythonCxn(path="/nonexistent/sock", mode=b.NetworkMode.Connect, auth="k"),
            b.WebSocketCxn(host="127.0.0.1", port=2, mode=b.NetworkMode.Listen),
            b.WebSocketCxn(uri="ws://127.0.0.1:3", mode=b.NetworkMode.Connect),
        ]
    )
    net.setup(2)
    facts["endpoints"] = [type(c.cxn).__name__ for c in net.networks]
    facts["starts_callable"] = [callable(c.start) for c in net.networks]
    facts["endpoint_pipes"] = [
        len(net.pipesByWorker),
        len(net.pipesByWorker[0]),
        net.pipesByWorker[1][0] is net.networks[0].pipes[1],
    ]
    emit("layout", facts)


# ---- send operations, on one event loop ------------------------------------------------------


def sends() -> None:
    import halvix.brelline as b
    from halvix.sultreme import AsyncPIPE

    async def main():
        pipe = b.Pipe(AsyncPIPE(), filter=lambda what: what)
        pipe.pipe.setup(log=False)
        results = {}
        for what in [0, "", [], None, 1, "ok", [2]]:
            await pipe.asyncSendWithFilter(what)
            pipe.sendWithFilter(what)
        await asyncio.sleep(0)
        await pipe.asyncSendAlways(0)
        await pipe.asyncSendJSONStringAlways(b"[1,2]")
        pipe.sendAlways("A")
        await pipe.asyncSendAlways("B")  # queued before A's task runs
        changed = {"v": 1}
        pipe.sendAlways(changed)
        changed["v"] = 2
        await asyncio.sleep(0)
        got = []
        for _ in range(11):
            got.append(await pipe.pipe.readPickle())
        results["frames"] = got
        try:
            await pipe.asyncSendJSONStringAlways("[1]")
        except TypeError as e:
            results["text_refused"] = str(e)
        return results

    results = asyncio.run(main())
    try:
        b.Pipe(AsyncPIPE()).sendAlways(1)
    except RuntimeError as e:
        results["no_loop"] = type(e).__name__
    emit("sends", results)


if __name__ == "__main__":
    globals()[sys.argv[1]]()
