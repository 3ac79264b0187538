"""A piped session with every outside service out of reach: each answer, or the log line beside
it, names the service and the cause; none reads as "no data" alone."""

import os
import re
import subprocess
import sys

import pytest

pytest.importorskip("velkor.cmds.ralvonet")

from support import bounds  # noqa: E402
from support.sim import MARKET_TIME, SEED  # noqa: E402

# Each line and what it answers: the command's own text where its description fixes one, or the
# failure itself.
LINES = {
    "consensus AAPL": "error: No consensus data available",
    "earnings AAPL": "error: No earnings data available",
    "operating AAPL p4": "error: No quarterly financial data available",
    "news AAPL 3": "error: market-data service unreachable: ",
    "calendar earnings": "error: market-data service unreachable: ",
    "calendar earnings AAPL": "error: market-data service unreachable: ",
    "calendar ipo": "error: IPO calendar service unreachable: ",
    "pelvantry AAPL MSFT": "error: market-data service unreachable: ",
    "dunmarrow AAPL 3mo": "error: ",
    "fin AAPL info": "  error  Failed to perform, curl: (7) Failed to connect",
    "sec MSFT": "error: Failed to fetch XBRL data: [Errno 111] Connection refused",
    "filings MSFT 10-Q": "error: Failed to get company MSFT: [Errno 111] Connection refused",
    "tembrisk MSFT IS": "error: Failed to get company MSFT: [Errno 111] Connection refused",
    "investors BRK-B": "error: Could not resolve CIK from: BRK-B",
    "dex SPY 01-09": "error: Could not fetch OI data for SPY 2026-01-09 from Tradier",
}
# What says why, in the answer or in a log line beside it.
CAUSE = re.compile(
    r"(market-data service|IPO calendar service|option-chain service) unreachable: \S|"
    r"SEC EDGAR could not be reached: \[Errno 111\]|Failed to connect to \S+ over proxy"
)


def test_with_the_services_down_every_answer_names_its_cause(tmp_path):
    with bounds.refusing_port() as port:
        done = run_with_every_service_at(f"http://127.0.0.1:{port}", tmp_path)
    assert done.returncode == 1  # the lines failed, and the terminal says so
    blocks = re.split(r"^velkor> ", done.stdout, flags=re.M)[1:]
    assert [block.partition("\n")[0] for block in blocks] == list(LINES)
    for block, answer in zip(blocks, LINES.values()):
        assert answer in block, block
        assert CAUSE.search(block), block
        assert "Traceback" not in block, block


def run_with_every_service_at(nowhere, tmp_path):
    env = dict(
        os.environ,
        NO_COLOR="1",
        HOME=str(tmp_path / "home"),
        VELKOR_DATA_DIR=str(tmp_path / "data"),
        HTTPS_PROXY=nowhere,  # the market-data service, reached through its proxy
        NO_PROXY="",
        EDGAR_BASE_URL=nowhere,
        EDGAR_DATA_URL=nowhere,
        VELKOR_EDGAR_EMAIL="analyst@example.com",
        VELKOR_NASDAQ_URL=nowhere,
        TRADIER_KEY="token",
        VELKOR_TRADIER_URL=nowhere,
    )
    return bounds.run(
        [sys.executable, "-m", "velkor.cli", "--echo", "--clock", MARKET_TIME.isoformat()]
        + ["--seed", str(SEED)],
        input="".join(f"{line}\n" for line in LINES),
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,  # the log lines beside the answers, in order
        text=True,
        env=env,
        cwd=tmp_path,
    )
