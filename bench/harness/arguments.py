"""The benches' one argument parser: `--help` shows what a bench measures (its heading), its
arguments and their defaults; a bad argument ends it with one line naming the cause, exit status 2.

    parser = arguments.parser(__doc__)
    parser.add_argument("scale", nargs="?", type=arguments.scale, default=1.0, help="factor on the work")
    parser.add_argument("--uvloop", action="store_true", help="run on uvloop")
    args = parser.parse_args()

    runs = arguments.only(__doc__, "runs", 5, "rounds of each case")   # a bench's one argument
    sizes = arguments.sizes(__doc__, (10, 100), "quotes held, a case each")   # SIZE...

Every argument is given a help text; its default is added to it. The types below say what they
accept in the error, so that `bench/startup.py x` reads "argument runs: 'x' is not a whole number
of at least 1", never a ValueError from deep in the bench.
"""

from __future__ import annotations

import argparse
import math
import os
import sys
from collections.abc import Callable

from harness import bounded


class _Formatter(argparse.RawDescriptionHelpFormatter):
    """The heading as written (its lines kept), and each argument's default beside its help."""

    def _get_help_string(self, action: argparse.Action) -> str:
        text = action.help or ""
        default = action.default
        if text == argparse.SUPPRESS or default in (None, False, argparse.SUPPRESS):
            return text
        if isinstance(default, (list, tuple)):
            default = " ".join(map(str, default))
        return f"{text} (default: {str(default).replace('%', '%%')})"


class Parser(argparse.ArgumentParser):
    def error(self, message: str):
        self.exit(2, f"{self.prog}: {message} (--help lists the arguments)\n")


def heading(doc: str | None) -> str:
    """The first paragraph of a bench's docstring, up to a usage line (`--help` prints its own)."""
    lines = []
    for line in (doc or "").strip().split("\n\n")[0].splitlines():
        if line.lstrip().startswith((".venv/bin/python", "scripts/bench")):
            break
        lines.append(line)
    return "\n".join(lines).rstrip()


def parser(doc: str | None) -> Parser:
    """The parser of the bench whose docstring is `doc`, named as it is run (`bench/NAME.py`)."""
    name = os.path.basename(sys.argv[0]) or "bench"
    return Parser(
        prog=f"bench/{name}",
        description=heading(doc),
        epilog=(
            f"Every process the bench starts, and every wait on one, is bounded by BENCH_WAIT"
            f" ({bounded.WAIT:g} s)."
        ),
        formatter_class=_Formatter,
        allow_abbrev=False,
    )


def only(doc: str | None, name: str, default, help: str, kind: Callable | None = None):
    """The value of a bench's one argument, optional and positional (a count by default)."""
    bench = parser(doc)
    bench.add_argument(name, nargs="?", type=kind or count, default=default, help=help)
    return getattr(bench.parse_args(), name)


def sizes(doc: str | None, default, help: str, kind: Callable | None = None) -> list[int]:
    """A bench's sizes, each a case (`bench/quote_steps.py 10 1000`); `default` when none."""
    bench = parser(doc)
    bench.add_argument("sizes", nargs="*", type=kind or count, default=list(default), help=help)
    return bench.parse_args().sizes


def earlier_build(bench: Parser, what: str) -> None:
    """`--before CHECKOUT [--rounds N]`: an earlier build run beside this one, in alternate rounds."""
    bench.add_argument(
        "--before",
        type=checkout,
        metavar="CHECKOUT",
        help=f"an earlier checkout whose {what} to run beside this one's, each in a process of its own",
    )
    bench.add_argument(
        "--rounds", type=count, default=5, help="with --before: rounds, the builds alternating"
    )


def at_least(least: int) -> Callable[[str], int]:
    """A whole number of at least `least`."""

    def whole(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            value = None
        if value is None or value < least:
            raise argparse.ArgumentTypeError(f"{text!r} is not a whole number of at least {least}")
        return value

    return whole


count = at_least(1)
"""A whole number of at least 1: rounds, runs, calls, sizes."""


def scale(text: str) -> float:
    """A factor above 0 on the work a bench does."""
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not (math.isfinite(value) and value > 0):
        raise argparse.ArgumentTypeError(f"{text!r} is not a number above 0")
    return value


def counts(text: str) -> list[int]:
    """Whole numbers of at least 1, separated by commas (`10,100,1000`)."""
    try:
        return [count(part) for part in text.split(",")]
    except argparse.ArgumentTypeError:
        raise argparse.ArgumentTypeError(
            f"{text!r} is not whole numbers of at least 1 separated by commas"
        ) from None


def checkout(text: str) -> str:
    """A checkout set up with its own `.venv` (an earlier build to compare with)."""
    if not os.access(os.path.join(text, ".venv", "bin", "python"), os.X_OK):
        raise argparse.ArgumentTypeError(
            f"{text!r} is not a checkout with its .venv (run scripts/setup there first)"
        )
    return text
