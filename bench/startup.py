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
round's floor. The cases run one after the other in each round, in the opposite order every
other round, and every process with the numerical library's threads held to one (`HELD`, the
same for all: unheld, numpy starts one per core at its import, whose spinning swings the floor by
hundreds of ms from one process to the next). The figure is the median of the rounds' paired
differences, with the median's confidence interval from the order statistics alone, and its
verdict is told by that interval (met when all of it is within the target, NOT MET when none
of it is, else not resolved). The wall-clock difference is shown, but the verdict is the same
difference with the CPU of the work both sides do taken out of each (the interpreter's start and
the host's import, then the command set's import; each process notes that CPU itself when
VELKOR_START_MARKS names a file, `velkor.cli.startup.mark`): the swing of that work's own CPU
from one process to the next (5-10% of 3 s on a shared machine) is most of the wall figure's
noise and none of the host's share. That holds only while the work costs both sides the same:
its CPU, terminal less floor, is shown beside it, and when its interval leaves out 0 the verdict
is told by the wall clock alone. The processes' marks also tell where the
time goes (the load's start, its end, its wall less its CPU, the other threads' CPU beside it).
A round that overruns its bound is said, and left out of the pairs.

First command: the terminal on a pseudo-terminal, as a user starts it: the time from typing the
first command (a few seconds after the prompt showed, as a user types) to its answer, against
the same for the second. The command set loads while the prompt waits, so the first may be at
most 0.1 s slower (before, it carried the whole load, seconds).

Memory: resident memory of the terminal's host, over the wire to the simulated gateway in a
process of its own, with 100 live quotes and its command set loaded (`Dispatch` made, as the
terminal makes it), against the same host with the same quotes and no command module loaded
(and, to tell the command modules' own share, that host with their dependencies imported). Each
case runs in fresh processes, the best of `runs` of them (at most MEMORY_BEST_OF, 3).
    .venv/bin/python bench/startup.py [runs]
"""

import ast
import math
import os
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
    "import gc, velkor.cli.__main__; from velkor.cli.startup import mark; mark('host'); "
    "gc.disable(); mark('import'); import velkor.cmds.ralvonet; mark('imported'); "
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

# The floor, the terminal and the bare prompt run with the same environment beside the bench's
# own: the numerical library's threads held to one in each. Unheld, numpy's import starts one per
# core, which spin for a while at its end; on a machine whose cores are shared they take turns
# from the import itself, by hundreds of ms from one process to the next, in the floor as in the
# terminal. Neither needs them for what is measured.
HELD = {"OPENBLAS_NUM_THREADS": "1"}
MARKS = "VELKOR_START_MARKS"  # the file the processes note their steps in


class Round:
    """One process of a round: seconds from its start to its prompt and to its answer (the
    prompt's, for a floor), the CPU its process had used by then, and its own marks
    (`velkor.cli.startup.mark`): name -> (monotonic clock, CPU of the thread that marked, CPU of
    the process); `start`, when it was started, on the same clock."""

    def __init__(self, start: float, prompt: float, answer: float, cpu: float, marks: dict):
        self.start, self.prompt, self.answer, self.cpu = start, prompt, answer, cpu
        self.marks = marks

    def host_cpu(self) -> float:
        """The interpreter's start and the host's import: the main thread's CPU at "host"."""
        return self.marks["host"][1]

    def import_cpu(self) -> float:
        """The command set's import: the CPU of the thread that loads it."""
        return self.marks["imported"][1] - self.marks["import"][1]

    def same_work_cpu(self) -> float:
        """The CPU of the work the floor does too: the host's import, the command set's."""
        return self.host_cpu() + self.import_cpu()

    def step(self, first: str, then: str) -> float:
        return self.marks[then][0] - self.marks[first][0]

    def import_stretch(self) -> float:
        """The command set's import, its wall time less its thread's CPU."""
        return self.step("import", "imported") - self.import_cpu()

    def beside_import(self) -> float:
        """The CPU of the process's other threads while the command set was imported."""
        whole = self.marks["imported"][2] - self.marks["import"][2]
        return whole - self.import_cpu()


def marked(run) -> Round:
    """Runs `run(env)` with a marks file of its own in its environment; its Round."""
    with tempfile.NamedTemporaryFile("r", suffix=".marks") as marks:
        start, prompt, answer, cpu = run({**HELD, MARKS: marks.name})
        noted = {}
        for line in marks.read().splitlines():
            name, *values = line.split()
            noted.setdefault(name, tuple(map(float, values)))  # the first of each
    return Round(start, prompt, answer, cpu, noted)


def start_to_prompt_and_answer(*args: str, line=ALIAS):
    """A terminal started with `args`, and `line` (`alias`) typed the moment its prompt shows."""
    typed, answered = line

    def run(env):
        with PtyTerminal(*args, env=env) as terminal:
            prompt = terminal.until(b"velkor>")
            terminal.type(typed)
            answer = terminal.until(answered)
            cpu = terminal.cpu()
            terminal.quit()
            return terminal.start, prompt, answer, cpu

    return lambda: marked(run)


def prompt_of(code: str):
    """`code` in a fresh interpreter: its prompt (a floor's answer)."""

    def run(env):
        with PtyTerminal(program=("-c", code), env=env) as bare:
            prompt = bare.until(b"velkor>")
            return bare.start, prompt, prompt, bare.cpu()

    return lambda: marked(run)


def median_interval(values: list[float], coverage: float = 0.95) -> tuple[float, float, float]:
    """The median's confidence interval from the order statistics alone (no assumption on the
    values' distribution): the k-th smallest to the k-th largest, for the largest k whose
    coverage is at least `coverage`; with too few values, the extremes and their coverage."""
    ordered, n = sorted(values), len(values)
    chance = [math.comb(n, i) / 2**n for i in range(n + 1)]
    k, held = 1, 1 - 2 * chance[0]
    for wider in range(2, n // 2 + 1):
        kept = 1 - 2 * sum(chance[:wider])
        if kept < coverage:
            break
        k, held = wider, kept
    return ordered[k - 1], ordered[n - k], held


# Below this coverage the median's interval tells nothing: fewer pairs than this give no verdict.
LEAST_COVERAGE = 0.9


def verdict(values: list[float], target: float) -> str:
    """Whether the median of `values` is at most `target`, told by its interval: met when all
    of it is, NOT MET when none of it is, else not resolved."""
    low, high, held = median_interval(values)
    if held < LEAST_COVERAGE:
        return f"not resolved: {len(values)} pairs are too few for a {LEAST_COVERAGE:.0%} interval"
    if high <= target:
        return "met"
    if low > target:
        return "NOT MET"
    return "not resolved: its interval holds the target (more rounds)"


def ms(seconds: float) -> str:
    return f"{seconds * 1000:.0f} ms"


def with_interval(values: list[float]) -> str:
    low, high, _ = median_interval(values)
    return f"{statistics.median(values) * 1000:5.0f} [{low * 1000:.0f}, {high * 1000:.0f}] ms"


def load() -> str:
    return "load average {:.2f} {:.2f} {:.2f}".format(*os.getloadavg())


FLOOR_CASE = "floor: host and command set"
TARGETED = ("terminal, new data directory", "terminal, saved watchlist")
FIRST_BROKER_LINE = "first broker line, saved"


def start_rounds(runs: int) -> None:
    saved = saved_watchlist()
    cases = {
        "bare prompt (peer)": prompt_of(BARE_PROMPT),
        FLOOR_CASE: prompt_of(FLOOR),
        "floor of a plain load": prompt_of(PLAIN_FLOOR),
        TARGETED[0]: start_to_prompt_and_answer("--data-dir", tempfile.mkdtemp()),
        TARGETED[1]: start_to_prompt_and_answer("--data-dir", saved),
        FIRST_BROKER_LINE: start_to_prompt_and_answer("--data-dir", saved, line=POSITIONS),
    }
    began = load()
    seen: list[dict[str, Round]] = []
    overran = []
    for number in range(runs):
        # The cases one after the other, in the opposite order every other round: what drifts
        # over a round (the machine's load) falls on neither side of the pairs.
        order = list(cases) if number % 2 == 0 else list(reversed(cases))
        this = {}
        for name in order:
            try:
                this[name] = cases[name]()
            except bounded.Overran as error:  # said, and its round's pairs left without it
                overran.append(f"round {number + 1}, {name}: {error}")
        seen.append(this)
    held = " ".join(f"{name}={value}" for name, value in HELD.items())
    print(
        f"start to first answer at a pseudo-terminal ({runs} rounds, the cases in turn, in the"
        f" opposite order every other round; every process with {held}; {began} at the start,"
        f" {load()} at the end; medians)"
    )
    for said in overran:
        print(f"  overran, left out: {said}")

    def rounds(name: str) -> list[Round]:
        return [r[name] for r in seen if name in r]

    def pairs(name: str) -> list[tuple[Round, Round]]:
        return [(r[name], r[FLOOR_CASE]) for r in seen if name in r and FLOOR_CASE in r]

    def median(values) -> str:
        return f"{statistics.median(values) * 1000:7.0f} ms"

    print(
        f"  {'':30} {'prompt':>10} {'answer':>10} {'answer - prompt':>16} {'prompt / bare':>14}"
        f" {'cpu':>10}"
    )
    bare = statistics.median(r.prompt for r in rounds("bare prompt (peer)"))
    floors = rounds(FLOOR_CASE)
    floor = statistics.median(r.prompt for r in floors)
    plain = statistics.median(r.prompt for r in rounds("floor of a plain load"))
    print(f"  {'bare prompt (peer)':30} {median([bare])}")
    print(
        f"  {FLOOR_CASE:30} {median([floor])} {'':43} {median(r.cpu for r in floors)}"
        f"   (the earliest `alias` can be answered: loaded as the terminal loads them)"
    )
    print(
        f"  {'floor of a plain load':30} {median([plain])}"
        f"   (the collector running: x{plain / floor:.2f} of the floor)"
    )
    for name in (*TARGETED, FIRST_BROKER_LINE):
        these = rounds(name)
        prompt = statistics.median(r.prompt for r in these)
        answer = statistics.median(r.answer for r in these)
        print(
            f"  {name:30} {median([prompt])} {median([answer])} {median([answer - prompt]):>16}"
            f" {prompt / bare:13.2f}x {median(r.cpu for r in these)}"
        )

    print(
        "host share: each round's answer less that round's floor; medians of the pairs, in brackets"
        f" the median's {median_interval(list(range(len(pairs(TARGETED[0])) or 1)))[2]:.0%} interval"
        " from the order statistics"
    )
    print(
        f"  {'':30} {'pairs':>5}   {'wall':<22} {"the same work's CPU taken out":<32}"
        f" {"the same work's CPU, terminal less floor":<42} {'CPU alone'}"
    )
    shares = {}
    for name in (*TARGETED, FIRST_BROKER_LINE):
        paired = pairs(name)
        wall = [t.answer - f.answer for t, f in paired]
        same = [t.same_work_cpu() - f.same_work_cpu() for t, f in paired]
        net = [w - s for w, s in zip(wall, same)]
        # The process's CPU up to the answer beyond the same work: what the host itself runs
        # more than the floor does, free of every wait (so a floor of the share, not the share).
        cpu = [(t.cpu - t.same_work_cpu()) - (f.cpu - f.same_work_cpu()) for t, f in paired]
        shares[name] = (wall, net, same)
        print(
            f"  {name:30} {len(paired):5}   {with_interval(wall):<22} {with_interval(net):<32}"
            f" {with_interval(same):<42} {with_interval(cpu)}"
        )
    print(
        "  (the same work: the interpreter's start and the host's import, on the main thread of"
        " both, and the command set's import, on the floor's main thread and in the terminal's"
        " loading thread; each side's CPU of it read by the process itself. Taken out, what is"
        " left of each side is what it does beside that work and its waits: the round-to-round"
        " swing of the work's own CPU, the figure's largest noise, drops out. CPU alone: the"
        " process's CPU up to the answer beyond the same work, terminal less floor: the host's"
        " own work, none of the waits; the share cannot be much below it)"
    )
    print(
        "where the time goes, by the processes' own marks (medians; seconds from the process's"
        " start on the bench's clock, the same monotonic clock):"
    )
    print(
        f"  {'':30} {'host imported':>14} {'load starts':>12} {'load ends':>10} {'its CPU':>8}"
        f" {'wall - CPU':>11} {'beside it':>10} {'answered':>9}"
    )
    for name in (FLOOR_CASE, *TARGETED, FIRST_BROKER_LINE):
        these = rounds(name)

        def at(step):
            return statistics.median(r.marks[step][0] - r.start for r in these) * 1000

        answered = statistics.median(r.answer for r in these) * 1000
        print(
            f"  {name:30} {at('host'):14.0f} {at('import'):12.0f} {at('imported'):10.0f}"
            f" {statistics.median(r.import_cpu() for r in these) * 1000:8.0f}"
            f" {statistics.median(r.import_stretch() for r in these) * 1000:11.0f}"
            f" {statistics.median(r.beside_import() for r in these) * 1000:10.0f}"
            f" {answered:9.0f}"
        )
    print(
        "  (beside it: the CPU of the process's other threads while the command set loaded;"
        " answered: the answer seen, the floor's prompt)"
    )
    for name in TARGETED:
        wall, net, same = shares[name]
        low, high, _ = median_interval(same)
        if low > 0 or high < 0:
            # The work both do did not cost both the same: taking it out would hide (or add) a
            # share of the host's, so the wall clock alone tells.
            basis, told = (
                wall,
                "by the wall clock alone: the same work's CPU was not the same in both",
            )
        else:
            basis = net
            told = (
                "by the pairs with the same work's CPU taken out;"
                f" by the wall clock alone: {verdict(wall, HOST_SHARE_TARGET)}"
            )
        print(
            f"  {name}: host share <= {HOST_SHARE_TARGET:g} s: {verdict(basis, HOST_SHARE_TARGET)}"
            f" ({told})"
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


# Rounds of the imports' best-of figures: more tell them no better.
BEST_OF = 5
# Processes of each resident-memory case (each waits for its quotes at the library's pace).
MEMORY_BEST_OF = 3


def main() -> None:
    runs = arguments.only(
        __doc__, "runs", 9, "rounds of each start case (fresh interpreters and terminals)"
    )
    best = min(runs, BEST_OF)
    extra = packages(COMMAND_SET) - packages(PEER)
    peer = ours = float("inf")
    for _ in range(best):
        peer = min(peer, timed(PEER))
        ours = min(ours, timed(COMMAND_SET))
    bare = min(timed("pass") for _ in range(best))
    print(f"start-up (fresh interpreters, {best} alternate rounds, best of each)")
    print(f"  interpreter alone                        {bare * 1000:8.1f} ms")
    print(f"  packages loaded with the modules (peer)  {peer * 1000:8.1f} ms  {PEER}")
    print(f"  the whole command set                    {ours * 1000:8.1f} ms")
    verdict = "met" if ours / peer <= START_UP_TARGET else "NOT MET"
    print(f"  command set / peer x{ours / peer:.2f}   target <= {START_UP_TARGET}: {verdict}")
    print(f"  outside packages loaded beyond the peer's: {', '.join(sorted(extra)) or 'none'}")

    module_costs(best)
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
    memory = min(runs, MEMORY_BEST_OF)
    with gateway_process("--clock", MEMORY_CLOCK) as gateway:
        address = "{}:{}".format(*gateway.address)
        without = min(resident_kib(address, "bare") for _ in range(memory))
        deps_only = min(resident_kib(address, "deps", imports) for _ in range(memory))
        loaded = min(resident_kib(address, "commands") for _ in range(memory))
    print(
        f"resident memory, the terminal's host over the wire with {QUOTES} live quotes"
        f" (best of {memory} processes)"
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
