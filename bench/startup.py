"""Start-up and memory of the command set, and the terminal's first answer.

Start-up: importing the whole command set and building `OP_MAP` (importing `velkor.cmds.ralvonet`
does both), against importing the outside packages that the command modules are meant to load
when they load (`LOADED_WITH_THE_MODULES`), alone: the set may cost at most 1.2x of them. Every
other package is loaded by the command that uses it, on first use; an outside package that the
set loads beyond those (and beyond what they load themselves) is listed, as an eager import to
remove. Fresh interpreters, the two cases in alternate rounds, best round of each.

Each command module: its own import cost and, beside it, the outside packages it loads first,
with theirs, read from the interpreter's own import timing (`-X importtime`) in fresh
interpreters that load the host first and then the command set, as the terminal does (a package
already loaded, by the host or an earlier module, costs a later one nothing); best of the rounds.
Then the totals: the command modules' own cost, their packages', and the host's own imports.

Start to first answer: the terminal on a pseudo-terminal, as a user starts it (its simulated
gateway, a new data directory, then one holding a saved watchlist of 20 quotes), the seconds from
its start to the prompt and to the answer of a line typed the moment the prompt shows (`alias`,
which needs no broker; and, with the saved watchlist, `positions`, which waits for the connect
and the restored quotes: the first broker answer, shown beside them with no target),
beside a bare prompt (prompt_toolkit's, in a fresh interpreter) and the floor of what that line
needs (a fresh interpreter loading the host and the command set as the terminal loads it, the
garbage collector held off meanwhile, then showing the same prompt), in the same rounds; the
floor of a plain load, the collector running, is shown beside it. The start goes on behind the
prompt; the typed line waits for what it needs, and what it waits for beyond the floor is the
host's own share (target: at most HOST_SHARE_TARGET, 0.15 s): each round's answer less that
round's floor (rounds taken minutes apart on a busy machine differ by more than the share), beside
the same of the CPU the process had used by then (all its threads; its gateway's process apart),
which a busy machine stretches far less than the wall clock.
The answer less the prompt is shown against no target of its own: most of it is the floor, the
outside packages the command modules load as they load, which stay.

First command: the terminal on a pseudo-terminal, as a user starts it: the time from typing the
first command (a few seconds after the prompt showed, as a user types) to its answer, against
the same for the second. The command set loads while the prompt waits, so the first may be at
most 0.1 s slower (before, it carried the whole load, seconds).

Memory: resident memory of the terminal's host, over the wire to the simulated gateway in a
process of its own, with 100 live quotes and its command set loaded (`Dispatch` made, as the
terminal makes it), against the same host with the same quotes and no command module loaded
(and, to tell the command modules' own share, that host with their dependencies imported). Each
case runs in its own fresh process.
    .venv/bin/python bench/startup.py [runs]
"""

import ast
import statistics
import sys
import tempfile
import time

from harness import arguments, bounded
from harness.terminal import PtyTerminal, gateway_process

COMMAND_SET = "import velkor.cmds.ralvonet; assert velkor.cmds.ralvonet.OP_MAP"
START_UP_TARGET = 1.2
# What a person at the prompt cannot tell apart: the first answer at most this much slower.
FIRST_COMMAND_TARGET = 0.1
# The bare prompt the terminal's start is set beside: prompt_toolkit's, in a fresh interpreter.
BARE_PROMPT = "from prompt_toolkit import PromptSession; PromptSession().prompt('velkor> ')"
# The floor of the first answer: what the line needs (the host, the command set) loaded in a
# fresh interpreter, then the same prompt; as the terminal loads them, the collector held off from
# the host on until the prompt is made (what is built lasts as long as the terminal), and, beside
# it, a plain load with the collector running.
FLOOR = (
    "import gc, velkor.cli.__main__; gc.disable(); import velkor.cmds.ralvonet; "
    "from prompt_toolkit import PromptSession; prompt = PromptSession(); gc.freeze(); gc.enable(); "
    "prompt.prompt('velkor> ')"
)
PLAIN_FLOOR = "import velkor.cli.__main__, velkor.cmds.ralvonet; " + BARE_PROMPT
# What the first line may wait beyond that floor: start-up work it does not need.
HOST_SHARE_TARGET = 0.15
# The interpreter's import timing of the terminal's own order: the host, then the command set.
IMPORT_ORDER = "import velkor.cli.__main__; import velkor.cmds.ralvonet"
OURS = ("velkor", "halvix", "mortiva")
# The watchlist a returning user's terminal restores at its start: ten stocks and ten options.
STOCKS = "SPY QQQ AAPL MSFT NVDA AMZN TSLA IWM AMD META"

# The outside packages the command modules load when they are loaded: the broker library and the
# frame library (bound by the position, order and table commands), the logger, the SEC filings
# library (the KPI summary's module), the market-data and exchange-calendar packages (bound by
# the calendar's module) and the HTTP client (the speech client's module-level time-outs).
LOADED_WITH_THE_MODULES = [
    "ib_async",
    "pandas",
    "loguru",
    "edgar",
    "yfinance",
    "pandas_market_calendars",
    "httpx",
]
PEER = "import " + ", ".join(LOADED_WITH_THE_MODULES)

# The outside top-level packages an import statement leaves loaded.
LIST_PACKAGES = """
import sys
exec(sys.argv[1])
ours = {"velkor", "halvix", "mortiva", "cython_runtime"}
print(" ".join(sorted(n for n in {m.split(".")[0] for m in sys.modules}
                      if n not in ours and n not in sys.stdlib_module_names and not n.startswith("_"))))
"""

QUOTES = 100
MEMORY_CLOCK = "2026-01-06T10:30"  # the gateway's clock of the memory cases

# The terminal's host with 100 live quotes (options of the simulated chains), over the wire to
# the gateway at sys.argv[3]; with "commands" the command set is loaded and its Dispatch made,
# with "deps" only the packages the commands stand on are imported. Prints the resident set size
# in KiB.
HOST_WITH_QUOTES = """
import asyncio, gc, sys, tempfile
from loguru import logger
from velkor.cli import VUZADevovidEdi

async def main(mode, deps, address):
    logger.remove()
    host, port = address.split(":")
    host = await VUZADevovidEdi.gateway(host, int(port), clientId=1, dataDir=tempfile.mkdtemp())
    started = await host.addQuotes(sys.argv[4].split())
    assert sum(1 for c in started if c) == {quotes}, started
    if mode == "deps":
        exec(deps)
    if mode == "commands":
        assert host.dispatch is not None
        assert "velkor.cmds.ralvonet" in sys.modules
    else:
        assert not any(name.startswith("velkor.cmds") for name in sys.modules)
    await asyncio.sleep(1.0)  # the quotes' first answers read
    gc.collect()
    with open("/proc/self/status") as status:
        print(next(line.split()[1] for line in status if line.startswith("VmRSS:")))
    host.exiting = True
    host.ib.disconnect()

asyncio.run(main(*sys.argv[1:4]))
""".replace("{quotes}", str(QUOTES))


def quoted_options() -> list[str]:
    """QUOTES options of the simulated chains, around the middle strikes of five underlyings."""
    from datetime import datetime

    from velkor.sim.broker import SimClock
    from velkor.sim.market import EASTERN, SimMarket

    market = SimMarket(7, SimClock(datetime.fromisoformat(MEMORY_CLOCK).replace(tzinfo=EASTERN)))
    symbols = []
    for root in ("SPY", "QQQ", "AAPL", "MSFT", "NVDA"):
        expiries, strikes, _ = market.chains[root]
        middle = len(strikes) // 2
        for strike in strikes[middle - 5 : middle + 5]:
            for right in "CP":
                symbols.append(f"{root}{expiries[0][2:]}{right}{int(round(strike * 1000)):08d}")
    return symbols[:QUOTES]


def timed(code: str) -> float:
    start = time.perf_counter()
    bounded.run([sys.executable, "-c", code], f"a fresh interpreter running {code!r}")
    return time.perf_counter() - start


def packages(code: str) -> set[str]:
    found = bounded.run(
        [sys.executable, "-c", LIST_PACKAGES, code],
        f"listing the packages {code!r} loads",
        capture_output=True,
        text=True,
    )
    return set(found.stdout.split())


def dependencies() -> str:
    """An import statement of every outside package the command set leaves loaded."""
    return "import " + ", ".join(sorted(packages(COMMAND_SET)))


def first_and_second_command(pause: float = 4.0) -> tuple[float, float]:
    """Seconds from typing `alias` to its answer at a new terminal on a pseudo-terminal, for
    the first command (typed `pause` seconds after the prompt showed) and for the second."""
    with PtyTerminal("--tick", "0") as terminal:
        terminal.until(b"velkor>")
        time.sleep(pause)
        answers = []
        for _ in range(2):
            typed = terminal.elapsed()
            terminal.type("alias")
            answers.append(terminal.until(rb"action +list") - typed)  # alias's last line
            terminal.until(b"velkor>")
        terminal.quit()
        return answers[0], answers[1]


def watchlist() -> str:
    """STOCKS and the ten SPY options of the nearest expiration around the middle strike."""
    from velkor.sim.broker import SimClock
    from velkor.sim.market import SimMarket

    expiry, strikes = next(iter(SimMarket(7, SimClock(None)).ladders["SPY"].items()))
    middle = len(strikes) // 2
    options = [
        f"SPY{expiry[2:]}{right}{round(strike * 1000):08d}"
        for strike in strikes[middle - 2 : middle + 3]
        for right in "CP"
    ]
    return " ".join([STOCKS, *options])


def saved_watchlist() -> str:
    """A data directory whose client snapshot holds the watchlist (saved by a piped terminal)."""
    folder = tempfile.mkdtemp()
    symbols = watchlist()
    done = bounded.run(
        [sys.executable, "-m", "velkor.cli", "--data-dir", folder, "--raw"],
        "the piped terminal saving the watchlist",
        input=f"add {symbols}\n",
        text=True,
        capture_output=True,
    )
    added = ast.literal_eval(done.stdout)
    assert len(added["added"]) == len(symbols.split()) and not added["failed"], added
    return folder


# The first line typed, and the end of its answer: a line that needs no broker, and one that does
# (which waits for the whole start: the connect and the restored quotes).
ALIAS = ("alias", rb"action +list")
POSITIONS = ("positions", rb"No current positions found")


def start_to_prompt_and_answer(*args: str, line=ALIAS) -> tuple[float, float, float]:
    """Seconds from the terminal's start to its prompt, and to the answer of `line` (`alias`)
    typed the moment the prompt shows, and the CPU seconds its process had used by then."""
    typed, answered = line
    with PtyTerminal(*args) as terminal:
        prompt = terminal.until(b"velkor>")
        terminal.type(typed)
        answer = terminal.until(answered)
        cpu = terminal.cpu()
        terminal.quit()
        return prompt, answer, cpu


def prompt_of(code: str) -> tuple[float, float]:
    """Seconds from the start of `code` to its prompt, and the CPU seconds it had used by then."""
    with PtyTerminal(program=("-c", code)) as bare:
        return bare.until(b"velkor>"), bare.cpu()


def start_rounds(runs: int) -> None:
    saved = saved_watchlist()
    cases = {
        "bare prompt (peer)": lambda: prompt_of(BARE_PROMPT),
        "floor: host and command set": lambda: prompt_of(FLOOR),
        "floor of a plain load": lambda: prompt_of(PLAIN_FLOOR),
        "terminal, new data directory": lambda: start_to_prompt_and_answer(
            "--data-dir", tempfile.mkdtemp()
        ),
        "terminal, saved watchlist": lambda: start_to_prompt_and_answer("--data-dir", saved),
        "first broker line, saved": lambda: start_to_prompt_and_answer(
            "--data-dir", saved, line=POSITIONS
        ),
    }
    seen: dict[str, list] = {name: [] for name in cases}
    for _ in range(runs):  # the cases in alternate rounds
        for name, case in cases.items():
            seen[name].append(case())
    bare = statistics.median(p for p, _ in seen["bare prompt (peer)"])
    floors = seen["floor: host and command set"]
    floor = statistics.median(p for p, _ in floors)
    plain = statistics.median(p for p, _ in seen["floor of a plain load"])
    print(
        f"start to first answer at a pseudo-terminal ({runs} alternate rounds, medians; the host's"
        f" share: the median of each round's answer less that round's floor, and the same of the"
        f" CPU its process had used by then)"
    )
    print(
        f"  {'':30} {'prompt':>9} {'answer':>9} {'answer - prompt':>16} {'prompt / bare':>14}"
        f" {'host share':>11} {'cpu':>9} {'host cpu':>9}"
    )
    print(f"  {'bare prompt (peer)':30} {bare * 1000:7.0f} ms")
    print(
        f"  {'floor: host and command set':30} {floor * 1000:7.0f} ms {'':49}"
        f" {statistics.median(c for _, c in floors) * 1000:6.0f} ms"
        f"   (the earliest `alias` can be answered: loaded as the terminal loads them)"
    )
    print(
        f"  {'floor of a plain load':30} {plain * 1000:7.0f} ms"
        f"   (the collector running: x{plain / floor:.2f} of the floor)"
    )
    for name in list(cases)[3:]:
        rounds = seen[name]
        prompt = statistics.median(p for p, _, _ in rounds)
        answer = statistics.median(a for _, a, _ in rounds)
        cpu = statistics.median(c for _, _, c in rounds)
        share = statistics.median(a - f for (_, a, _), (f, _) in zip(rounds, floors))
        cpuShare = statistics.median(c - fc for (_, _, c), (_, fc) in zip(rounds, floors))
        shared = "met" if share <= HOST_SHARE_TARGET else "NOT MET"
        targets = (
            f"   target: host share <= {HOST_SHARE_TARGET:g} s: {shared}"
            if name in ("terminal, new data directory", "terminal, saved watchlist")
            else "   (`positions` typed at once: it waits for the connect and the restored quotes)"
        )
        print(
            f"  {name:30} {prompt * 1000:7.0f} ms {answer * 1000:7.0f} ms "
            f"{(answer - prompt) * 1000:13.0f} ms {prompt / bare:13.2f}x {share * 1000:8.0f} ms"
            f" {cpu * 1000:6.0f} ms {cpuShare * 1000:6.0f} ms{targets}"
        )


def resident_kib(address: str, mode: str, deps: str = "") -> int:
    done = bounded.run(
        [sys.executable, "-c", HOST_WITH_QUOTES, mode, deps, address, " ".join(quoted_options())],
        f"the host with {QUOTES} quotes ({mode})",
        capture_output=True,
        text=True,
    )
    return int(done.stdout.split()[-1])


# ---- each command module's own import cost ---------------------------------------------------


class Imported:
    """One line of `-X importtime`: a module, its own and its whole microseconds, and the
    modules first imported while it loaded."""

    def __init__(self, name: str, own: int, whole: int, inner: list):
        self.name, self.own, self.whole, self.inner = name, own, whole, inner

    @property
    def outside(self) -> bool:
        return self.name.partition(".")[0] not in OURS


def import_tree(stderr: str) -> list[Imported]:
    """The top-level imports of an `-X importtime` run, each with what it imported inside."""
    pending: dict[int, list[Imported]] = {}
    for line in stderr.splitlines():
        if not line.startswith("import time:") or "self [us]" in line:
            continue
        own, whole, name = line[len("import time:") :].split("|")
        depth = (len(name) - len(name.lstrip())) // 2
        node = Imported(name.strip(), int(own), int(whole), pending.pop(depth + 1, []))
        pending.setdefault(depth, []).append(node)
    return pending.get(0, [])


def split_cost(node: Imported) -> tuple[float, dict[str, float]]:
    """A module's own microseconds (its project modules' included) and the outside packages it
    loaded first, by top-level name."""
    own, outside = float(node.own), {}
    for inner in node.inner:
        if inner.outside:
            top = inner.name.partition(".")[0]
            outside[top] = outside.get(top, 0.0) + inner.whole
        else:
            more, theirs = split_cost(inner)
            own += more
            for top, cost in theirs.items():
                outside[top] = outside.get(top, 0.0) + cost
    return own, outside


def command_modules() -> list[str]:
    """The command set's modules in load order (src/velkor/cmds/command_set.txt)."""
    from pathlib import Path

    table = Path(__file__).resolve().parents[1] / "src" / "velkor" / "cmds" / "command_set.txt"
    names = []
    for line in table.read_text().splitlines():
        if line.strip() and not line.startswith("#"):
            category, _, modules = line.partition(":")
            names += [f"velkor.cmds.{category.strip()}.{m}" for m in modules.split()]
    return names


def module_costs(runs: int) -> None:
    best: dict[str, tuple[float, dict[str, float]]] = {}
    host, building = (float("inf"), float("inf")), float("inf")
    for _ in range(runs):
        done = bounded.run(
            [sys.executable, "-X", "importtime", "-c", IMPORT_ORDER],
            "the timed import of the host and the command set",
            capture_output=True,
            text=True,
        )
        found = {}

        def walk(nodes):
            for node in nodes:
                if node.name.startswith("velkor.cmds.") and node.name.count(".") == 3:
                    found[node.name] = split_cost(node)
                elif not node.outside:
                    walk(node.inner)

        roots = import_tree(done.stderr)
        walk(roots)
        for name, (own, outside) in found.items():
            if (
                name not in best
                or own + sum(outside.values()) < sum(best[name][1].values()) + best[name][0]
            ):
                best[name] = (own, outside)
        cli = next(r for r in roots if r.name == "velkor.cli.__main__")
        mine, theirs = split_cost(cli)
        host = min(host, (mine, sum(theirs.values())), key=sum)
        ralvonet = next(r for r in roots if r.name == "velkor.cmds.ralvonet")
        building = min(building, ralvonet.own)
    print(
        f"each command module's import (fresh interpreters, the host loaded first, best of {runs};"
        f" ms): its own cost, and the outside packages it loads first"
    )
    total_own = total_outside = 0.0
    for name in command_modules():
        own, outside = best.get(name, (0.0, {}))
        total_own += own
        total_outside += sum(outside.values())
        packages = ", ".join(
            f"{top} {cost / 1000:.1f}"
            for top, cost in sorted(outside.items(), key=lambda kv: -kv[1])
            if cost >= 50  # microseconds: a stray small module is not worth a column
        )
        print(f"  {name.removeprefix('velkor.cmds.'):<30} {own / 1000:7.2f}   {packages or '-'}")
    print(
        f"  {len(command_modules())} command modules: {total_own / 1000:.1f} ms their own,"
        f" {total_outside / 1000:.1f} ms the outside packages they load first"
    )
    print(f"  velkor.cmds.ralvonet itself (the table, then OP_MAP built): {building / 1000:.1f} ms")
    print(
        f"  the host before them (velkor.cli.__main__): {host[0] / 1000:.1f} ms its own modules,"
        f" {host[1] / 1000:.1f} ms the outside packages it loads (the broker library among them)"
    )


def main() -> None:
    runs = arguments.only(
        __doc__, "runs", 5, "rounds of each case (fresh interpreters and terminals)"
    )
    extra = packages(COMMAND_SET) - packages(PEER)
    peer = ours = float("inf")
    for _ in range(runs):
        peer = min(peer, timed(PEER))
        ours = min(ours, timed(COMMAND_SET))
    bare = min(timed("pass") for _ in range(runs))
    print(f"start-up (fresh interpreters, {runs} alternate rounds, best of each)")
    print(f"  interpreter alone                        {bare * 1000:8.1f} ms")
    print(f"  packages loaded with the modules (peer)  {peer * 1000:8.1f} ms  {PEER}")
    print(f"  the whole command set                    {ours * 1000:8.1f} ms")
    verdict = "met" if ours / peer <= START_UP_TARGET else "NOT MET"
    print(f"  command set / peer x{ours / peer:.2f}   target <= {START_UP_TARGET}: {verdict}")
    print(f"  outside packages loaded beyond the peer's: {', '.join(sorted(extra)) or 'none'}")

    module_costs(runs)
    start_rounds(runs)

    first, second = first_and_second_command()
    print("first command at a new terminal (alias, typed 4 s after the prompt showed)")
    print(f"  first  {first * 1000:8.1f} ms")
    print(f"  second {second * 1000:8.1f} ms")
    verdict = "met" if first - second <= FIRST_COMMAND_TARGET else "NOT MET"
    print(
        f"  first - second {(first - second) * 1000:.1f} ms (x{first / second:.2f})"
        f"   target <= {FIRST_COMMAND_TARGET * 1000:.0f} ms: {verdict}"
    )

    imports = dependencies()
    with gateway_process("--clock", MEMORY_CLOCK) as gateway:
        address = "{}:{}".format(*gateway.address)
        without = min(resident_kib(address, "bare") for _ in range(3))
        deps_only = min(resident_kib(address, "deps", imports) for _ in range(3))
        loaded = min(resident_kib(address, "commands") for _ in range(3))
    print(
        f"resident memory, the terminal's host over the wire with {QUOTES} live quotes"
        f" (best of 3 processes)"
    )
    print(f"  no command module loaded      {without / 1024:8.1f} MiB")
    print(f"  their dependencies imported   {deps_only / 1024:8.1f} MiB")
    print(f"  command set loaded            {loaded / 1024:8.1f} MiB")
    print(
        f"  the command set adds          {(loaded - without) / 1024:8.1f} MiB  (x{loaded / without:.3f})"
    )
    print(
        f"  of which its own modules      {(loaded - deps_only) / 1024:8.1f} MiB  (x{loaded / deps_only:.3f} of the host with its dependencies)"
    )


if __name__ == "__main__":
    main()
