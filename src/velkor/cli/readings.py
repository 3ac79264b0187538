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
"""

from __future__ import annotations

import re
from dataclasses import dataclass, field
from pathlib import Path

from ib_async import Bag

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


def read(command: str | None, text: str, result, said) -> Reading:
    """The reading of `result`, answered by the command of class `command` (its name) to the
    argument text `text`; `said` is the line's `CommandLog`."""
    reading = Reading(drawn=command not in ANSWERED_IN_LOG)
    rule = _RULES.get(command)
    if rule is not None:
        rule(reading, text, result, said)
    reading.notes.extend(said.outages)
    return reading


def _financial(reading: Reading, text: str, result, said) -> None:
    if not isinstance(result, dict) or "error" in result:
        return
    data = result.get("data")
    what = " ".join(str(result.get(key, "")) for key in ("symbol", "report_type")).strip()
    if isinstance(data, dict) and "error" in data and not result.get("count"):
        reading.failure = f"{what}: {' '.join(str(data['error']).split())}"
    elif not result.get("count") and said.outages:  # empty because the service was out of reach
        reading.failure = f"{what}: no data came"


def _chain(reading: Reading, text: str, result, said) -> None:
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


def _range(reading: Reading, text: str, result, said) -> None:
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


def _fast(reading: Reading, text: str, result, said) -> None:
    if result is True and said.lastIsError:
        reading.failure = said.last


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

    def rule(reading: Reading, text: str, result, said) -> None:
        answer = _answerMap(result)
        if answer is None or answer.get(done) or not isinstance(answer.get(done), list):
            return
        failed = answer.get("failed") or []
        named = ", ".join(str(f) for f in failed) if failed else _named(text)
        reading.failure = why.format(named=named, first=(text.split() or [""])[0])

    return rule


def _removed(reading: Reading, text: str, result, said) -> None:
    answer = _answerMap(result)
    if answer is None or answer.get("removed") or not text.split():
        return
    reading.failure = f"no row removed: {_named(text)} names no row of the quote table"


def _info(reading: Reading, text: str, result, said) -> None:
    answer = _answerMap(result)
    if answer is not None and not answer.get("contracts") and text.split():
        reading.failure = f"no contract found for {_named(text)}"


def _qualify(reading: Reading, text: str, result, said) -> None:
    if not isinstance(result, list):
        return
    missing = [
        str(getattr(c, "localSymbol", "") or getattr(c, "symbol", "") or c)
        for c in result
        if c is not None and not getattr(c, "conId", 0) and not isinstance(c, Bag)
    ]
    if missing:
        reading.failure = f"no contract found for {', '.join(missing)} (the broker knows none)"


def _stored(what: str):
    """A rule for a command that answers a bare no when the client's record it loads is missing."""

    def rule(reading: Reading, text: str, result, said) -> None:
        if result is False:
            client = f"client {_named(text)}" if text.split() else "this client"
            reading.failure = f"no saved {what} of {client} to load"

    return rule


def _details(reading: Reading, text: str, result, said) -> None:
    answer = _answerMap(result)
    entries = answer.get("details") if answer is not None else None
    if (
        isinstance(entries, list)
        and entries
        and all(isinstance(e, dict) and e.get("error") for e in entries)
    ):
        reading.failure = "; ".join(f"{e.get('symbol')}: {e['error']}" for e in entries)


def _spoken(reading: Reading, text: str, result, said) -> None:
    if said.outages and not (isinstance(result, dict) and "error" in result):
        reading.failure = f"{text.strip()!r} was not spoken"


def _predicatesFound(reading: Reading, text: str, result, said) -> None:
    found = re.search(r"^\[(-?\d+)\] Found \(NOT ACTIVE\): None$", said.last or "")
    if result is None and found is not None:
        reading.failure = f"no predicate has the id {found[1]}"


def _predicatesDeleted(reading: Reading, text: str, result, said) -> None:
    found = re.search(r"^\[(-?\d+)\] predicate not found; nothing deleted$", said.last or "")
    if result is None and found is not None:
        reading.failure = f"no predicate has the id {found[1]}; nothing deleted"


def _predicateGroup(reading: Reading, text: str, result, said) -> None:
    words = text.split()
    if result is None and len(words) == 1 and words[0] != ":load":
        reading.failure = f"the group {words[0]} names no predicate"


def _prequalified(reading: Reading, text: str, result, said) -> None:
    found = re.search(
        r"^\[(?P<symbol>[^\]]+)\] Qualifying contracts for dates between .+: \[\]$", said.last or ""
    )
    if result is None and found is not None:
        reading.failure = f"{found['symbol']} lists no option expiration to qualify"


def _groupPruned(reading: Reading, text: str, result, said) -> None:
    words = text.split()
    if result is None and said.last == "No matching symbols found?" and words:
        if len(words) == 1:
            reading.failure = f"nothing removed: no symbol named to take out of {words[0]}"
        else:
            reading.failure = (
                f"nothing removed: {', '.join(words[1:])} matched no quote of {words[0]}"
            )


def _expanded(reading: Reading, text: str, result, said) -> None:
    # each line of a word that is no command holds nothing; the command's log says which
    unknown = [
        e for e in said.errors if e.endswith("names no command and no alias: its lines run nothing")
    ]
    if isinstance(result, list) and unknown:
        reading.failure = unknown[0]


def _calendar(reading: Reading, text: str, result, said) -> None:
    # a level of releases that could not be read leaves the calendar unknown, not quiet
    found = re.search(r"economic releases of (\w+) impact unavailable: (.+)$", said.last or "")
    if isinstance(result, dict) and result.get("economicCalendar") == [] and found is not None:
        reading.failure = (
            f"the economic releases of {found[1]} impact could not be read: {found[2]}"
        )


_RULES = {
    "IOpCalendar": _calendar,
    "IOpExpand": _expanded,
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
    "IOpInfo": _info,
    "IOpQualify": _qualify,
    "IOpQuoteLoadSnapshot": _stored("quotes"),
    "IOpPrasquin": _stored("toolbar colours"),
    "IOpDetails": _details,
    "IOpOrderFast": _fast,
    "IOpFinancial": _financial,
    "IOpOptionChain": _chain,
    "IOpOptionChainRange": _range,
}
