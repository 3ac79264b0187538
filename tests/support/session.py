"""`session`: runs tests/session/session.txt, a day at the terminal, through the piped terminal on
the simulated broker, and checks what it answered and left.

`run_session(Launch(python, cwd, data_dir, env))` starts `python -m velkor.cli` (so it runs
whichever package that interpreter imports), types the session's lines with a web client attached to the
gateway from the line "# -- the gateway" on, and answers the finished run and the messages the
client received. `check_session` asserts that no answer is an error and that positions, files
and schedules are what the lines imply. `service_environment` starts the outside services' local
fakes and answers the environment that points the terminal at them."""

from __future__ import annotations

import contextlib
import dataclasses
import datetime
import json
import math
import os
import re
import subprocess
import threading
import time
from xml.sax.saxutils import escape
from pathlib import Path

import pytest

from support.bounds import WAIT, wait
from support.http import LocalService
from support.sim import MARKET_TIME, SEED
from support.tradier import FakeTradier, chain
from support.yahoo import fake_yahoo
from support.yahoo_research import daily_bars, sample_research

SESSION = Path(__file__).parents[1] / "session" / "session.txt"
PROMPT = "velkor> "


# Fixed clocks the session is run at: the day it was written (behind the machine's clock) and
# one years ahead of it. Its answers must not depend on which.
CLOCKS = {
    "past": MARKET_TIME,
    "future": datetime.datetime(2031, 3, 11, 10, 30, tzinfo=MARKET_TIME.tzinfo),
}


def market_at(clock: datetime.datetime):
    """The simulated market as the terminal lists it at `clock`."""
    from velkor.sim.broker import SimClock
    from velkor.sim.market import SimMarket

    return SimMarket(SEED, SimClock(clock, frozen=True))


def analysed_expiry(clock: datetime.datetime) -> datetime.date:
    """The SPY expiration the session's option analytics look at: the first weekly one after
    the clock's day."""
    from velkor.sim.market import weeklyExpiries

    return weeklyExpiries(clock.date() + datetime.timedelta(days=1), 1)[0]


def clock_words(clock: datetime.datetime) -> dict[str, str]:
    """The session's words that name days or contracts of its clock: "{{expiry}}" (MM-DD of the
    analysed expiration) and "{{quarter}}" (the front quarter's code of the index futures, H6)."""
    front = min(
        market_at(clock).futuresOf("ES"), key=lambda u: u.contract.lastTradeDateOrContractMonth
    )
    return {
        "{{expiry}}": f"{analysed_expiry(clock):%m-%d}",
        "{{quarter}}": front.contract.localSymbol[len("ES") :],
    }


def session_lines(clock: datetime.datetime = MARKET_TIME) -> list[str]:
    lines = SESSION.read_text(encoding="utf-8").splitlines()
    words = clock_words(clock)
    for placeholder, value in words.items():
        lines = [line.replace(placeholder, value) for line in lines]
    return lines


def typed_words() -> set[str]:
    return {
        line.split()[0] for line in session_lines() if line.strip() and not line.startswith("#")
    }


def answers(transcript: str) -> list[tuple[str, str]]:
    """(line typed, its answer) for each command line of an echoed transcript."""
    blocks = re.split(rf"^{re.escape(PROMPT)}", transcript, flags=re.M)[1:]
    pairs = []
    for block in blocks:
        line, _, answer = block.partition("\n")
        if line.strip() and not line.startswith("#"):
            pairs.append((line, answer.rstrip("\n")))
    return pairs


def option_chain_service(clock: datetime.datetime = MARKET_TIME) -> FakeTradier:
    """The option-chain service, answering the SPY expiration the session analyses with open
    interest on every listed strike."""
    expiry = analysed_expiry(clock)
    strikes = market_at(clock).ladders["SPY"][f"{expiry:%Y%m%d}"]
    records = [
        {
            "strike": k,
            "option_type": kind,
            "open_interest": 500 + (int(k) * 37 + (7 if kind == "put" else 0)) % 4000,
        }
        for k in strikes
        for kind in ("call", "put")
    ]
    fake = FakeTradier()
    fake.chains[("SPY", expiry.isoformat())] = chain(*records, expiration=expiry.isoformat())
    return fake


@dataclasses.dataclass(frozen=True)
class Launch:
    """How a terminal of the session starts: `python -m velkor.cli` of that interpreter (so it runs
    whichever package it imports) in `cwd`, keeping its files in `data_dir`, with environment
    `env`, its clock at `clock` and `args` more of its options (such as `--ibkr HOST:PORT`)."""

    python: str
    cwd: Path
    data_dir: Path
    env: dict[str, str]
    clock: datetime.datetime = MARKET_TIME
    args: tuple = ()

    def command(self) -> list[str]:
        return [
            self.python,
            "-m",
            "velkor.cli",
            *self.args,
            "--echo",
            "--clock",
            self.clock.isoformat(),
            "--seed",
            str(SEED),
            "--data-dir",
            str(self.data_dir),
            "--gateway-port",
            "0",
        ]


class Terminal:
    """The terminal as a subprocess fed line by line through its standard input, echoing each line
    before its answer. The lines before a placeholder or a gateway step are synchronised on."""

    def __init__(self, launch: Launch):
        self.process = subprocess.Popen(
            launch.command(),
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            env=launch.env,
            cwd=launch.cwd,
            bufsize=1,
        )
        self.out: list[str] = []
        self.err: list[str] = []
        self.changed = threading.Condition()
        self.readers = [
            threading.Thread(target=self._read, args=(stream, into), daemon=True)
            for stream, into in ((self.process.stdout, self.out), (self.process.stderr, self.err))
        ]
        for reader in self.readers:
            reader.start()
        self.syncs = 0

    def _read(self, stream, into: list[str]) -> None:
        for line in stream:
            with self.changed:
                into.append(line)
                self.changed.notify_all()

    def wait_for(self, found) -> str:
        """Waits until `found()` answers something other than None (or the terminal ended)."""
        deadline = time.monotonic() + WAIT
        with self.changed:
            while (value := found()) is None:
                assert self.process.poll() is None or any(r.is_alive() for r in self.readers), (
                    "the terminal ended early:\n" + "".join(self.err[-50:])
                )
                assert time.monotonic() < deadline, f"no answer within {WAIT} s:\n" + "".join(
                    self.out[-20:] + self.err[-20:]
                )
                self.changed.wait(1.0)
        return value

    def type(self, line: str) -> None:
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()

    def settle(self) -> str:
        """Waits until every line typed so far has answered; the transcript so far."""
        self.syncs += 1
        mark = f"{PROMPT}# settled {self.syncs}\n"
        self.type(mark[len(PROMPT) :].rstrip("\n"))
        return self.wait_for(lambda: text if mark in (text := "".join(self.out)) else None)

    def gateway_url(self) -> str:
        pattern = re.compile(r"Gateway for web clients at (ws://\S+)")
        return self.wait_for(
            lambda: next((m.group(1) for m in map(pattern.search, self.err) if m), None)
        )

    def finish(self) -> subprocess.CompletedProcess:
        self.process.stdin.close()
        code = wait(self.process)
        for reader in self.readers:
            reader.join(WAIT)
        return subprocess.CompletedProcess(
            self.process.args, code, "".join(self.out), "".join(self.err)
        )


def last_answer_of(transcript: str, word: str) -> str:
    return [answer for line, answer in answers(transcript) if line.split()[0] == word][-1]


# Placeholders of the session, filled from an earlier answer: the id of a background task (eight
# hexadecimal digits in the task table), the id of the order placed last.
PLACEHOLDERS = {
    "{{task}}": lambda transcript: re.search(
        r"\b([0-9a-f]{8})$", last_answer_of(transcript, "zeddomar"), re.M
    )[1],
    "{{order}}": lambda transcript: re.search(
        r"^orderId\s+(\d+)$", last_answer_of(transcript, "buy"), re.M
    )[1],
}


def run_session(launch: Launch) -> tuple[subprocess.CompletedProcess, list]:
    """Runs the session in a terminal started as `launch` says; answers the terminal's run and
    the messages a web client received."""
    terminal = Terminal(launch)
    client = None
    try:
        for line in session_lines(launch.clock):
            for placeholder, value in PLACEHOLDERS.items():
                if placeholder in line:
                    line = line.replace(placeholder, value(terminal.settle()))
            if line.startswith("# -- the gateway"):
                terminal.settle()
                client = WebClient(terminal.gateway_url())
            terminal.type(line)
    finally:
        done = terminal.finish()
    return done, client.finish() if client else []


class WebClient:
    """A web client of the gateway, reading in its own thread until the terminal closes it."""

    def __init__(self, url: str):
        from websockets.sync.client import connect

        self.connection = connect(url, compression=None)
        self.messages: list = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self) -> None:
        from websockets.exceptions import ConnectionClosed

        try:
            for text in self.connection:
                self.messages.append(json.loads(text))
        except ConnectionClosed:
            pass

    def finish(self) -> list:
        self.reader.join(WAIT)
        assert not self.reader.is_alive(), f"the gateway did not close its client within {WAIT} s"
        return self.messages


# The last two splits of each company the session looks up, as the live service's full history
# reports them: its actions frame then has both a dividends and a splits column.
SPLITS = {
    "AAPL": {"2014-06-09": (7, 1), "2020-08-31": (4, 1)},
    "MSFT": {"1999-03-29": (2, 1), "2003-02-18": (2, 1)},
}


def market_data_service(clock: datetime.datetime = MARKET_TIME):
    """Yahoo Finance's stand-in with the companies the session looks up: the research sample's
    statements, earnings and news, five years of daily bars ending yesterday, the earlier
    trading days on which the companies split their shares, and the earnings calendar of the
    days after the terminal's clock."""
    fake = fake_yahoo()
    fake.reset()
    for days, (symbol, name, when) in enumerate(
        (
            ("AAPL", "Apple Inc.", "T20:30:00.000Z"),
            ("MSFT", "Microsoft Corporation", "T11:00:00.000Z"),
        ),
        start=1,
    ):
        day = clock.date() + datetime.timedelta(days=days)
        fake.earnings_calendar(
            {
                "ticker": symbol,
                "companyshortname": name,
                "startdatetime": f"{day}{when}",
                "epsestimate": 2.0,
            }
        )
    for symbol, price in (("AAPL", 230.0), ("MSFT", 420.0)):
        sample_research(fake, symbol)
        yesterday = datetime.date.today() - datetime.timedelta(days=1)
        first = yesterday - datetime.timedelta(days=5 * 365)
        bars = daily_bars(
            first.isoformat(),
            yesterday.isoformat(),
            lambda day, price=price, first=first: round(
                price * (1 + 0.1 * math.sin((day - first).days / 13)), 2
            ),
        )
        split_days = [(day, price, price, price, price, 1_000_000) for day in SPLITS[symbol]]
        fake.chart(
            symbol,
            bars=split_days + bars,
            dividends={bars[-30][0]: 0.25},
            splits=SPLITS[symbol],
        )
    return fake


@contextlib.contextmanager
def filings_service():
    """SEC EDGAR's stand-in with the filers the session reads: MSFT (statements in its 10-Q, company
    facts, an insider's Form 4 reports) and a fund manager's two 13F reports."""
    from support import edgar
    from support.edgar_filings import ownership_filing, statements_company, thirteenf_filing

    site = edgar.configure()
    site.clear()
    edgar.forget()
    with pytest.MonkeyPatch.context() as patch:
        # Filings that carry a primary document of their own (13F, Form 4) serve it in place of
        # the site's placeholder page.
        plain = edgar.submission_text

        def submission_text(company, filing):
            text = plain(company, filing)
            primary = getattr(filing, "primary_text", None)
            placeholder = (
                f"<html><body><p>{escape(company.name)} {escape(filing.form)}</p></body></html>"
            )
            return text if primary is None else text.replace(placeholder, primary, 1)

        patch.setattr(edgar, "submission_text", submission_text)
        msft = statements_company(site, "MSFT", forms=("10-Q",))
        msft.filings += [
            ownership_filing(
                msft.cik,
                "MSFT",
                filed="2025-11-05",
                trades=[("2025-11-03", "S", 1500, 510.25, "D", 300_000)],
            ),
            ownership_filing(
                msft.cik,
                "MSFT",
                filed="2025-10-02",
                owner="ROE RICHARD",
                title="Director",
                trades=[("2025-10-01", "P", 100, 480.5, "A", 1_100)],
            ),
        ]
        manager = 1067983
        site.add(
            edgar.company(
                "BRK-B",
                cik=manager,
                name="BERKSHIRE HATHAWAY INC",
                filings=[
                    thirteenf_filing(
                        manager,
                        "2025-09-30",
                        filed="2025-11-14",
                        holdings=[
                            ("APPLE INC", "037833100", 59_550_000, 238_200, None),
                            ("AMERICAN EXPRESS CO", "025816109", 45_483_000, 151_610, None),
                        ],
                    ),
                    thirteenf_filing(
                        manager,
                        "2025-06-30",
                        filed="2025-08-14",
                        holdings=[("APPLE INC", "037833100", 56_000_000, 280_000, None)],
                    ),
                ],
            )
        )
        yield {"VELKOR_EDGAR_EMAIL": edgar.EMAIL}
    site.clear()


@contextlib.contextmanager
def service_environment(tmp_path: Path, clock: datetime.datetime = MARKET_TIME):
    """The environment of a terminal at `clock` whose outside services are local fakes (and whose
    home directory is `tmp_path`/home). Yahoo's stand-in is a proxy, as the market-data commands
    reach it; the other stand-ins (the option-chain and speech services, the filings) are
    addressed directly, past it (NO_PROXY)."""
    tradier = option_chain_service(clock)
    yahoo = market_data_service(clock)
    speech = LocalService(lambda request: (200, b"", None))  # takes every phrase
    with filings_service() as edgar:
        env = dict(
            os.environ,
            NO_COLOR="1",
            HOME=str(tmp_path / "home"),
            VELKOR_TRADIER_URL=tradier.url,
            TRADIER_KEY="test-token",
            VELKOR_CHIRPA_URL=speech.url,
            HTTPS_PROXY=yahoo.url,
            NO_PROXY="127.0.0.1,localhost",
            **edgar,
        )
        try:
            yield env
        finally:
            tradier.close()
            speech.close()
            yahoo.reset()


def failed_answer(answer: str) -> bool:
    """Whether an answer as the terminal shows it reports a failure: an "error: ..." line, or an
    "error" entry anywhere in a map."""
    return re.search(r"^error: |^\s*error(\s\s|$)", answer, re.M) is not None


def row(answer: str, key: str) -> list[str]:
    """The cells of the line of `key` in an answer shown as key/value lines or a turned table."""
    return next(line.split()[1:] for line in answer.splitlines() if line.split()[:1] == [key])


def check_session(
    done: subprocess.CompletedProcess, messages: list, data_dir: Path, home: Path
) -> None:
    transcript = done.stdout
    pairs = answers(transcript)
    failed = [(line, answer[:300]) for line, answer in pairs if failed_answer(answer)]
    assert not failed, failed
    assert done.returncode == 0, done.stderr[-3000:]
    assert len(pairs) == len(
        [line for line in session_lines() if line.strip() and not line.startswith("#")]
    )
    # The web client: its snapshot first (four messages of one moment), then the updates the
    # session's lines caused: the TSLA share bought after it attached.
    snapshot = messages[:4]
    assert {m["type"] for m in snapshot} == {
        "account_snapshot",
        "quote_snapshot",
        "connection_status",
        "pnlsingle_snapshot",
    }, messages[:4]
    assert len({m["ts"] for m in snapshot}) == 1
    assert {"SPY", "AAPL"} <= {
        q["symbol"] for q in next(m for m in snapshot if m["type"] == "quote_snapshot")["data"]
    }
    assert any(
        m["type"] == "pnlsingle_update" and m["data"]["position"] == 1 for m in messages[4:]
    ), messages[4:]

    said = dict(pairs)
    # Positions (one column per position): the filled buys stand, the evicted position is gone.
    final_positions = [answer for line, answer in pairs if line == "positions"][-1]
    held = dict(zip(row(final_positions, "sym"), row(final_positions, "position")))
    assert held["AAPL"] == "10" and "MSFT" not in held, final_positions
    # Orders: the order changed and then cancelled is no longer working.
    assert "QQQ" not in [answer for line, answer in pairs if line == "orders"][-1]
    # Files: the alias file (in the home directory) keeps the alias; the deleted group is gone.
    assert json.loads((home / ".velkor" / "aliases.json").read_text())["nv"] == "quote NVDA"
    assert "    tech\n      symbols  AAPL, MSFT\n" in said["ambrell"]
    assert said["ambrell tech"] == "\n".join(
        ["result", "  groups", "    tech", "      symbols  (none)", "      live     (none)"]
    )
    # The market-wide earnings calendar, read through the market-data library: the days after the
    # terminal's clock.
    announced = re.findall(r"^\s+(AAPL|MSFT)\s", said["calendar earnings"], flags=re.M)
    assert sorted(announced) == ["AAPL", "MSFT"], said["calendar earnings"]
    # The schedule: one event while it stood, none after it was cancelled.
    schedules = [answer for line, answer in pairs if line == "hapsterk"]
    assert row(schedules[0], "count") == ["1"] and row(schedules[-1], "count") == ["0"]


def transcript_markdown(transcript: str) -> str:
    """The echoed run as a readable page: the notes as text, each command and its answer as a block."""
    page = [
        "# A day at the terminal",
        "",
        "The session of `tests/session/session.txt`, run by `python -m support.session` (in `tests/`) against",
        "the simulated broker (seed 7, clock frozen at 2026-01-06 10:30 New York) with the outside",
        "services answered by the test suite's local fakes. Log lines (standard error) are left out.",
        "",
    ]
    block: list[str] = []
    after_note = False

    def close_block():
        if block:
            page.extend(["```", *block, "```", ""])
            block.clear()

    for line in transcript.splitlines():
        if line.startswith(f"{PROMPT}# settled"):
            continue
        if line.startswith(f"{PROMPT}# "):
            close_block()
            note = line[len(PROMPT) + 2 :]
            if note.startswith("-- "):
                page.extend([f"## {note[3:]}", ""])
            elif after_note:  # notes in a row make one paragraph
                page[-1:] = [note, ""]
            else:
                page.extend([note, ""])
            after_note = not note.startswith("-- ")
        else:
            block.append(line)
            after_note = False
    close_block()
    return "\n".join(page)


if __name__ == "__main__":  # in tests/: python -m support.session [docs/session.md]
    import sys
    import tempfile

    target = Path(
        sys.argv[1] if len(sys.argv) > 1 else Path(__file__).parents[2] / "docs" / "session.md"
    )
    with tempfile.TemporaryDirectory() as folder, service_environment(Path(folder)) as env:
        done, _ = run_session(Launch(sys.executable, Path(folder), Path(folder) / "data", env))
    target.write_text(transcript_markdown(done.stdout), encoding="utf-8")
    print(f"{target}: {len(answers(done.stdout))} commands, exit status {done.returncode}")
