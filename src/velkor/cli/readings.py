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
  words are such a refusal has failed, with them.

And whatever the command: a warning of the form "<service> unreachable: <cause>" (the commands'
own words for an outside service that gave no answer, also after what failed), or SEC EDGAR's
"could not be reached", is said again under the answer, as the service that could not be reached.
"""

from __future__ import annotations

import re
from dataclasses import dataclass, field
from pathlib import Path

# The words the commands log when an outside service gave no answer: "market-data service
# unreachable: curl: (6) Could not resolve host: ...", also after what failed ("[tradier] Option
# chain request for SPY 2026-01-16 failed: option-chain service unreachable: ..."), and the
# filings commands' "SEC EDGAR could not be reached: [Errno 111] Connection refused".
_UNREACHABLE = re.compile(
    r"(?:^|: )(?P<service>[\w.-][\w .-]*service) unreachable: (?P<cause>.+)$", re.S
)
_NOT_REACHED = re.compile(r"^(?P<service>SEC EDGAR) could not be reached: (?P<cause>.+)$", re.S)
# `range`'s last words: "[SPY :: 5.0] Saved strikes to: strikes-SPY.txt".
_SAVED_STRIKES = re.compile(r"Saved strikes to: (?P<file>\S+)$")

# Commands whose log shows what they answer, by class.
ANSWERED_IN_LOG = frozenset({"IOpBalance", "IOpCash"})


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
    if isinstance(data, dict) and "error" in data and not result.get("count"):
        what = " ".join(str(result.get(key, "")) for key in ("symbol", "report_type")).strip()
        reading.failure = f"{what}: {' '.join(str(data['error']).split())}"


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


_RULES = {
    "IOpOrderFast": _fast,
    "IOpFinancial": _financial,
    "IOpOptionChain": _chain,
    "IOpOptionChainRange": _range,
}
