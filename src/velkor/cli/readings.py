"""What the terminal reads in an answer besides what it draws: a failure that the answer holds
without saying it with a top-level "error", the line said for a command whose answer is its
file or its log, and an outside service the command could not reach.

The commands' answers stay what they are (other commands and the API layer rely on them); only
the terminal's lines change. The rules are by command class, so that a command's every word (`fin`,
`yf`) reads alike:

- `financial`: a report whose data is the report's own error ("count" 0) has failed;
- `chain`: an underlying whose strikes came back empty has no chain to show (a fetch that failed,
  or a symbol the broker does not list), or no expiration of the one asked for;
- `range`: the line says how many option symbols its file holds, and one that holds none failed;
- `balance`, `cash`: the log already shows the answer (the selected values, the projections
  table), so it is not drawn again;
- `fast`: it answers a bare yes once its orders went out, also when the order-entry command
  refused some of them (each named on an error line, "[SPY] Not sent: ..."): a line whose last
  words are such a refusal has failed, with them;
- a line that did none of what it named has failed, its answer kept as the command's own: `add`,
  `juntrel`, `welkmoor` that added nothing, `rm` that removed no row, `info`, `qualify` and
  `details` that found no contract, `mubrelt` that cancelled no task, `bivorant` and `prasquin`
  that found no saved record, `plonter` that matched nothing,
  `prequalify` of a symbol with no expiration, `oskaret` and `lumbrix` of an id no predicate has,
  `sorvenna` given no predicate, `expand` of a word that is no command (its log says which);
- a line whose outside source was out of reach has failed though its command answered as if all
  was well: `fin` with no data while the service could not be reached, `calendar` whose releases
  could not be read, `say` whose phrase the speech service could not take.

And whatever the command: a warning of the form "<service> unreachable: <cause>" (the commands'
own words for an outside service that gave no answer, also after what failed), SEC EDGAR's
"could not be reached", or a service's key not set ("TRADIER_KEY is not set"), is said again
under the answer's error, as the service that could not be reached or was not asked.

A line that failed in a part fails too, whatever its command (`parts`): an answer, or the map it
holds under "result", with names under "failed" (`add MSFT ZZZZ`: "ZZZZ found no contract", or
the cause the host noted for the name, `LineMark.causes`: a market-data line refused); maps of
an answer's lists that hold an "error" (`details AAPL ZZZZ`); each line an `expand` ran, read as
that line's own answer would be (its error map, its own failed names); and what an alias ran,
read as its command's answer. The answer stays as the command gave it, every failed part said on
an "error:" line of its own, and the line counts as failed while what its other parts made stays.
A warning that the line did nothing it says (`say` with no speech service, `fast` whose plan holds
no contract) is said under the answer and counts the same way; `crandiv`, whose predicate no
engine in this terminal runs, says so under its answer.
"""

from __future__ import annotations

import itertools
import re
from collections.abc import Callable
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

from ib_async import Bag
from velkor.helpers import boundSetting

# The words the commands log when an outside service gave no answer: "market-data service
# unreachable: curl: (6) Could not resolve host: ...", also after what failed ("[tradier] Option
# chain request for SPY 2026-01-16 failed: option-chain service unreachable: ..."), and the
# filings commands' "SEC EDGAR could not be reached: [Errno 111] Connection refused".
_UNREACHABLE = re.compile(
    r"(?:^|: )(?P<service>[\w.-][\w .-]*service) unreachable: (?P<cause>.+)$", re.S
)
_NOT_REACHED = re.compile(r"^(?P<service>SEC EDGAR) could not be reached: (?P<cause>.+)$", re.S)
# A service a command could not ask, its key unset: "[tradier] TRADIER_KEY is not set: ...".
_NO_KEY = re.compile(r"(?:^|\] )(?P<key>TRADIER_KEY) is not set\b")
_KEYED_SERVICES = {"TRADIER_KEY": "option-chain service"}
# `range`'s last words: "[SPY :: 5.0] Saved strikes to: strikes-SPY.txt".
_SAVED_STRIKES = re.compile(r"Saved strikes to: (?P<file>\S+)$")

# Commands whose log shows what they answer, by class.
ANSWERED_IN_LOG = frozenset({"IOpBalance", "IOpCash"})
# Commands that keep the quotes they add on the way even when the line fails (the rows it added
# are listed under the answer), and the lines made of other lines, each of which answers for its
# own: what any other line made is taken back when it fails (`velkor.cli.host.line_marks`).
KEEPS_WHAT_IT_MADE = frozenset(
    {
        "IOpQuotesAlign",
        "IOpStraddleQuote",
        "IOpOrderFast",
        "IOpPositionEvict",
        "IOpAdviceMode",
        "IOpAlias",
        "IOpExpand",
    }
)


def keepsWhatItMade(command: str | None) -> bool:
    """Whether a failed line of the command of class `command` keeps what it made; a word that
    is no command (an alias's name) runs other lines, which answer for their own."""
    return command is None or command in KEEPS_WHAT_IT_MADE


@dataclass
class Reading:
    """What the terminal says of one answer beyond drawing it."""

    failure: str | None = None  # the line failed, for this reason (the answer has no "error")
    summary: str | None = None  # the line said in place of "done: ..." for an empty answer
    drawn: bool = True  # whether the answer is drawn (else the log showed it)
    notes: list[str] = field(default_factory=list)  # lines said under the answer
    parts: list[str] = field(default_factory=list)  # parts of the line that failed, each said
    warnings: list[str] = field(default_factory=list)  # the line did not do what it says

    @property
    def failed(self) -> bool:
        """Whether the line failed, wholly or in a part, by what its answer holds."""
        return self.failure is not None or bool(self.parts) or bool(self.warnings)

    @property
    def failedInPart(self) -> bool:
        """Whether the line failed only in parts (what its other parts made stays)."""
        return self.failure is None and self.failed


@dataclass
class Line:
    """What a reading may look up besides the answer: the class of a command word (for the lines
    an `expand` or an alias ran), the host, and the causes the host noted for the names the line
    could not serve (`LineMark.causes`: name -> why)."""

    classOf: Callable[[str], str | None] = lambda word: None
    host: Any = None
    causes: dict[str, str] = field(default_factory=dict)


def unreachable(message: str) -> str | None:
    """The service and cause of a logged "<service> unreachable: <cause>" (or "SEC EDGAR could
    not be reached: <cause>"), as the terminal says it."""
    message = " ".join(message.split())
    found = _UNREACHABLE.search(message)
    if found is not None:
        return f"the {found['service']} could not be reached: {found['cause']}"
    found = _NOT_REACHED.match(message)
    if found is not None:
        return f"{found['service']} could not be reached: {found['cause']}"
    found = _NO_KEY.search(message)
    if found is not None:
        key = found["key"]
        return f"the {_KEYED_SERVICES[key]} was not asked: {key} is not set"
    return None


def read(command: str | None, text: str, result, said, line: Line | None = None) -> Reading:
    """The reading of `result`, answered by the command of class `command` (its name) to the
    argument text `text`; `said` is the line's `CommandLog`, `line` what else it may look up."""
    line = line or Line()
    reading = Reading(drawn=command not in ANSWERED_IN_LOG)
    rule = _RULES.get(command or "")
    if rule is not None:
        rule(reading, text, result, said, line)
    warn = _WARNINGS.get(command or "")
    if warn is not None and not _failedAnswer(result):
        warn(reading, text, result, line)
    if reading.failure is None and not _failedAnswer(result):
        _failedParts(reading, command, text, result, said, line)
    told = [reading.failure or "", *reading.parts]
    if _failedAnswer(result):
        told += [str(result["error"]), str(result.get("details", ""))]
    if any(lostConnection(each) for each in told) and LOST not in reading.notes:
        reading.notes.append(LOST)  # beside the library's words, whatever the command kept of them
    if reading.failure is not None or reading.parts or _failedAnswer(result):
        _rowsMissing(reading, text, told, line)
    reading.notes.extend(said.outages)
    return reading


# The client library's words for a request the dropped connection ended ("Socket disconnect")
# or one made while it was down ("Not connected"), at the end of what a command says.
_DROPPED = re.compile(r"(?:^|: )(?:Socket disconnect|Not connected)$")
LOST = "the connection to the gateway was lost"


def lostConnection(message: str) -> str | None:
    """What a message that ends in the client library's words for a dropped connection means."""
    return LOST if _DROPPED.search(" ".join(message.split())) else None


def _rowsMissing(reading: Reading, text: str, told: list[str], line: Line) -> None:
    """A failed line that names a row the quote table lacks ("evict :99") says so beside its
    answer, with the rows the table has, unless its answer says it already."""
    if line.host is None:
        return
    refs = [ref for ref in line.host.missingRows(text) if re.fullmatch(r":-?\d+", ref)]
    unsaid = [ref for ref in refs if not any(f"no row {ref} " in each for each in told)]
    if unsaid:
        reading.notes.append(line.host.noRow(", ".join(unsaid)))


def _failedAnswer(result) -> bool:
    return isinstance(result, dict) and "error" in result


# What a name under "failed" did not get, by command, when the host noted no cause of its own.
_NOT_DONE = {
    "IOpMubrelt": "names no running task",
}


def _failedParts(reading: Reading, command, text: str, result, said, line: Line) -> None:
    """The parts of an answer that failed, for every command (see the module's text)."""
    if command == "IOpExpand" and isinstance(result, list):
        _expandedParts(reading, text, result, line)
        return
    if isinstance(result, dict) and result.get("action") == "execute" and "result" in result:
        word, _, args = str(result.get("command", "")).strip().partition(" ")
        inner = read(line.classOf(word), args.strip(), result["result"], said, line)
        reading.parts.extend(([inner.failure] if inner.failure else []) + inner.parts)
        reading.warnings.extend(inner.warnings)
        return
    answer = result.get("result") if isinstance(result, dict) else None
    answer = answer if isinstance(answer, dict) else result
    if isinstance(answer, dict):
        missed = answer.get("failed")
        if isinstance(missed, list):
            why = _NOT_DONE.get(command or "", "found no contract")
            for name in missed:
                reading.parts.append(line.causes.get(str(name).upper()) or f"{name} {why}")
        lists = [value for value in answer.values() if isinstance(value, list)]
    else:
        lists = [result] if isinstance(result, list) else []
    for entries in lists:
        for entry in entries:
            if isinstance(entry, dict) and entry.get("error"):
                named = next((entry[k] for k in _NAMING if entry.get(k)), None)
                error = " ".join(str(entry["error"]).split())
                reading.parts.append(f"{named}: {error}" if named else error)


# The keys that name what a map of a list stands for.
_NAMING = ("symbol", "localSymbol", "name", "orderId")


@dataclass
class _Quiet:
    """What a line that said nothing logged (a line an `expand` ran: its words are in the
    expansion's log, all lines together), read as a line's log is read."""

    errors: list[str] = field(default_factory=list)
    outages: list[str] = field(default_factory=list)
    last: str | None = None
    lastIsError: bool = False


def _quiet() -> _Quiet:
    return _Quiet()


def expandedLines(text: str) -> list[tuple[str, str]] | None:
    """The (command word, argument text) of each line an `expand` of `text` ran, in the order of
    its answer; None past what it runs (its bound refused the request)."""
    from halvix.dispatch import split_words
    from halvix.expand import expand_string_curly_braces, expansion_size

    parts = list(split_words(text))
    count = 1
    for word in parts:
        count *= expansion_size(word)[0]
        if count > boundSetting("velkor.cmds.utilities.expand", "MAX_COMBINATIONS"):
            return None
    if not parts:
        return []
    alternatives = [list(expand_string_curly_braces(word)) for word in parts]
    return [(chosen[0], " ".join(chosen[1:])) for chosen in itertools.product(*alternatives)]


def _expandedParts(reading: Reading, text: str, result: list, line: Line) -> None:
    """Each line an `expand` ran read as its own answer: a part that failed is said with the line
    that failed."""
    lines = expandedLines(text)
    if lines is None or len(lines) != len(result):
        lines = [("", "")] * len(result)
    for (word, args), answer in zip(lines, result):
        inner = read(line.classOf(word) if word else None, args, answer, _quiet(), line)
        named = f"{word} {args}".strip()
        failures = ([inner.failure] if inner.failure else []) + inner.parts
        if _failedAnswer(answer):
            failures.insert(0, " ".join(str(answer["error"]).split()))
        reading.parts.extend(f"{named}: {why}" if named else why for why in failures)
        reading.warnings.extend(f"{named}: {why}" if named else why for why in inner.warnings)


def _financial(reading: Reading, text: str, result, said, line: Line) -> None:
    if not isinstance(result, dict) or "error" in result:
        return
    data = result.get("data")
    what = " ".join(str(result.get(key, "")) for key in ("symbol", "report_type")).strip()
    if isinstance(data, dict) and "error" in data and not result.get("count"):
        reading.failure = f"{what}: {' '.join(str(data['error']).split())}"
    elif not result.get("count") and said.outages:  # empty because the service was out of reach
        reading.failure = f"{what}: no data came"


def _chain(reading: Reading, text: str, result, said, line: Line) -> None:
    if not isinstance(result, dict) or "error" in result or not result:
        return
    empty = [symbol for symbol, strikes in result.items() if not strikes]
    if len(empty) != len(result):
        return
    words = [w for w in text.split() if w.upper() not in ("PREVIEW", "REFRESH")]
    symbols = ", ".join(str(symbol) for symbol in empty)
    if len(words) > 1:
        reading.failure = f"{symbols} lists no expiration {words[1]}"
    else:
        reading.failure = f"the option chain of {symbols} could not be fetched (no strikes)"


def _range(reading: Reading, text: str, result, said, line: Line) -> None:
    if result is not None:
        return
    found = _SAVED_STRIKES.search(said.last or "")
    if found is None:
        return
    name = found["file"]
    try:
        written = sum(1 for line in (Path.cwd() / name).read_text().splitlines() if line.strip())
    except OSError as error:
        reading.failure = f"{name} could not be read back: {error.strerror or error}"
        return
    if written == 0:
        reading.failure = f"no strike lies within the width: {name} now holds no option symbol"
    else:
        noun = "option symbol" if written == 1 else "option symbols"
        reading.summary = f"{written:,} {noun} written to {name}"


def _fast(reading: Reading, text: str, result, said, line: Line) -> None:
    if result is True and said.lastIsError:
        reading.failure = said.last
    elif result is True and said.last == "Placed results: []":  # a plan of no contract
        reading.warnings.append("nothing was placed: the buying plan holds no contract")


def _named(text: str) -> str:
    """The words of a line's argument text, as it named them."""
    return ", ".join(text.split()) or "nothing"


def _answerMap(result) -> dict | None:
    """A map answer, or the map it holds under "result"."""
    if not isinstance(result, dict) or "error" in result:
        return None
    inner = result.get("result")
    return inner if isinstance(inner, dict) else result


def _noneOf(done: str, why: str):
    """A rule for a command that answers what it did under `done` and what it could not under
    "failed": a line that did none of it has failed, for `why` (said of the words it named)."""

    def rule(reading: Reading, text: str, result, said, line: Line) -> None:
        answer = _answerMap(result)
        if answer is None or answer.get(done) or not isinstance(answer.get(done), list):
            return
        failed = answer.get("failed") or []
        causes = [line.causes.get(str(f).upper(), "") for f in failed]
        first = (text.split() or [""])[0]
        if failed and all(causes):  # the host said why: that, not the usual cause
            reading.failure = why.split(":")[0].format(first=first) + ": " + "; ".join(causes)
            return
        named = ", ".join(str(f) for f in failed) if failed else _named(text)
        reading.failure = why.format(named=named, first=first)

    return rule


def _removed(reading: Reading, text: str, result, said, line: Line) -> None:
    answer = _answerMap(result)
    if answer is None or answer.get("removed") or not text.split():
        return
    reading.failure = f"no row removed: {_named(text)} names no row of the quote table"


def _info(reading: Reading, text: str, result, said, line: Line) -> None:
    answer = _answerMap(result)
    if answer is None or not text.split():
        return
    if not answer.get("contracts"):
        reading.failure = f"no contract found for {_named(text)}"
    else:  # the names it found no contract for are missing from the answer: the host says which
        reading.parts.extend(line.causes.values())


def _qualify(reading: Reading, text: str, result, said, line: Line) -> None:
    if not isinstance(result, list):
        return
    names = _qualifiedNames(text, len(result))
    missing, unknown = [], []
    for index, found in enumerate(result):
        if found is None:  # no contract could be made of the name: no row, or no symbol
            name = names[index] if names else "a name"
            cause = line.causes.get(name.upper())
            if name.startswith(":") and line.host is not None:
                cause = line.host.noRow(name)
            unknown.append(cause or f"{name} is no symbol the terminal knows")
        elif not getattr(found, "conId", 0) and not isinstance(found, Bag):
            missing.append(str(getattr(found, "localSymbol", "") or getattr(found, "symbol", "")))
    if missing:
        unknown.append(f"no contract found for {', '.join(missing)} (the broker knows none)")
    if unknown and len(unknown) == len(result):
        reading.failure = "; ".join(unknown)
    else:
        reading.parts.extend(unknown)


def _qualifiedNames(text: str, count: int) -> list[str] | None:
    """The names `qualify` was given, in the order it answers them (sorted, as it sorts them)."""
    words = text.split()
    if any("{" in word or "*" in word for word in words):
        return None  # expanded: the answer's order is the expansion's
    return sorted(words) if len(words) == count else None


def _stored(what: str):
    """A rule for a command that answers a bare no when the client's record it loads is missing."""

    def rule(reading: Reading, text: str, result, said, line: Line) -> None:
        if result is False:
            # the client id is the first word; the command ignores any after it
            client = f"client {text.split()[0]}" if text.split() else "this client"
            reading.failure = f"no saved {what} of {client} to load"

    return rule


def _details(reading: Reading, text: str, result, said, line: Line) -> None:
    answer = _answerMap(result)
    entries = answer.get("details") if answer is not None else None
    if (
        isinstance(entries, list)
        and entries
        and all(isinstance(e, dict) and e.get("error") for e in entries)
    ):
        reading.failure = "; ".join(f"{e.get('symbol')}: {e['error']}" for e in entries)


def _spoken(reading: Reading, text: str, result, said, line: Line) -> None:
    if said.outages and not (isinstance(result, dict) and "error" in result):
        reading.failure = f"{text.strip()!r} was not spoken"


def _predicatesFound(reading: Reading, text: str, result, said, line: Line) -> None:
    found = re.search(r"^\[(-?\d+)\] Found \(NOT ACTIVE\): None$", said.last or "")
    if result is None and found is not None:
        reading.failure = f"no predicate has the id {found[1]}"


def _predicatesDeleted(reading: Reading, text: str, result, said, line: Line) -> None:
    found = re.search(r"^\[(-?\d+)\] predicate not found; nothing deleted$", said.last or "")
    if result is None and found is not None:
        reading.failure = f"no predicate has the id {found[1]}; nothing deleted"


def _predicateGroup(reading: Reading, text: str, result, said, line: Line) -> None:
    words = text.split()
    if result is None and len(words) == 1 and words[0] != ":load":
        reading.failure = f"the group {words[0]} names no predicate"
    elif result is None and len(words) == 2 and words[0] != ":load" and line.host is not None:
        known = line.host.crandivRuntime.report()[0]
        if words[1].isascii() and words[1].isdigit() and int(words[1]) not in known:
            reading.failure = (
                f"no predicate has the id {words[1]}: the group {words[0]} is not made"
            )


def _prequalified(reading: Reading, text: str, result, said, line: Line) -> None:
    found = re.search(
        r"^\[(?P<symbol>[^\]]+)\] Qualifying contracts for dates between .+: \[\]$", said.last or ""
    )
    if result is None and found is not None:
        reading.failure = f"{found['symbol']} lists no option expiration to qualify"


def _groupPruned(reading: Reading, text: str, result, said, line: Line) -> None:
    words = text.split()
    if result is None and said.last == "No matching symbols found?" and words:
        if len(words) == 1:
            reading.failure = f"nothing removed: no symbol named to take out of {words[0]}"
        else:
            reading.failure = (
                f"nothing removed: {', '.join(words[1:])} matched no quote of {words[0]}"
            )


def _expanded(reading: Reading, text: str, result, said, line: Line) -> None:
    # each line of a word that is no command holds nothing; the command's log says which
    unknown = [
        e for e in said.errors if e.endswith("names no command and no alias: its lines run nothing")
    ]
    if isinstance(result, list) and unknown:
        reading.failure = unknown[0]


def _calendar(reading: Reading, text: str, result, said, line: Line) -> None:
    # a level of releases that could not be read leaves the calendar unknown, not quiet
    found = re.search(r"economic releases of (\w+) impact unavailable: (.+)$", said.last or "")
    if isinstance(result, dict) and result.get("economicCalendar") == [] and found is not None:
        reading.failure = (
            f"the economic releases of {found[1]} impact could not be read: {found[2]}"
        )


def _needs(usage: str):
    """A rule for a command whose usage needs an argument, which answers an empty success
    without one."""

    def rule(reading: Reading, text: str, result, said, line: Line) -> None:
        if not text.split() and not _failedAnswer(result):
            reading.failure = f"nothing to do: the usage is {usage}"

    return rule


def _both(*rules):
    def rule(reading: Reading, text: str, result, said, line: Line) -> None:
        for each in rules:
            each(reading, text, result, said, line)
            if reading.failure is not None:
                return

    return rule


# Warnings of a line that answered as done while it did nothing it says (each counts it failed),
# and notes of what a line did that will not work here.
def _unspoken(reading: Reading, text: str, result, line: Line) -> None:
    if line.host is not None and not hasattr(line.host.speak, "url") and not reading.failed:
        reading.warnings.append(
            "no speech service is configured (VELKOR_CHIRPA_URL is not set): "
            f"{text.strip()!r} was written to the log, not spoken"
        )


def _neverFires(reading: Reading, text: str, result, line: Line) -> None:
    # said beside the line, which did what it says (the predicate is stored): no failure
    runtime = getattr(line.host, "crandivRuntime", None)
    if runtime is not None and not getattr(runtime, "evaluates", True) and not reading.failed:
        reading.notes.append(
            "no predicate engine runs in this terminal: the predicate is stored, and will never "
            "fire here"
        )


_WARNINGS = {
    "IOpSay": _unspoken,
    "IOpPredicateCreate": _neverFires,
}


def _changeRefused(reading: Reading, text: str, result, said, line: Line) -> None:
    # the answer says only that the change failed: the host's reason goes beside it
    if _failedAnswer(result) and str(result["error"]).startswith("Failed to modify order"):
        for logged in reversed(said.errors):
            if re.search(r"Change of order \d+ not sent: ", logged):
                reading.notes.append(logged)
                return


_RULES = {
    "IOpCalendar": _calendar,
    "IOpExpand": _both(_needs("expand <command> [parts...]"), _expanded),
    "IOpQuoteRemove": _groupPruned,
    "IOpPreQualify": _prequalified,
    "IOpPredicateList": _predicatesFound,
    "IOpPredicateDelete": _predicatesDeleted,
    "IOpPredicateGroup": _predicateGroup,
    "IOpSay": _spoken,
    "IOpQuotesAdd": _noneOf("added", "no quote added: {named} found no contract"),
    "IOpQuoteAppend": _noneOf("added", "nothing added to group {first}: {named} found no contract"),
    "IOpQuoteSave": _noneOf("added", "nothing saved to group {first}: {named} found no contract"),
    "IOpMubrelt": _noneOf("cancelled", "no task cancelled: {named} names no running task"),
    "IOpQuotesRemove": _removed,
    "IOpInfo": _both(_needs("info <symbol...>"), _info),
    "IOpQualify": _qualify,
    "IOpQuoteLoadSnapshot": _stored("quotes"),
    "IOpPrasquin": _stored("toolbar colours"),
    "IOpDetails": _both(_needs("details <symbol...>"), _details),
    "IOpOrderFast": _fast,
    "IOpOrderModify": _changeRefused,
    "IOpFinancial": _financial,
    "IOpOptionChain": _chain,
    "IOpOptionChainRange": _range,
}
