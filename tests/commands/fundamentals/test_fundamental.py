"""The `fundamental` command (also `fund`): the broker's report text handed back unchanged, the
report-type check before any request, and every failure as a map with "count" 0."""

import asyncio

import pytest
import velkor.helpers as helpers
from ib_async import Stock

from velkor.cmds.fundamentals import fundamental as mod
from velkor.cmds.fundamentals.fundamental import IOpFundamental


class Reports:
    """A broker client whose report request records its arguments and answers `outcome`."""

    def __init__(self, outcome):
        self.outcome, self.asked = outcome, []

    async def reqFundamentalDataAsync(self, *args):
        self.asked.append(args)
        if isinstance(self.outcome, BaseException):
            raise self.outcome
        if self.outcome is asyncio.Event:
            await asyncio.Event().wait()
        return self.outcome


def said(logs, level):
    return [r.message for r in logs if r.name.endswith("fundamental") and r.level == level]


@pytest.mark.parametrize(
    ("line", "report"),
    [
        ("fundamental AAPL", "ReportSnapshot"),
        ("fund AAPL RESC", "RESC"),
        ("fund MSFT ReportsFinSummary", "ReportsFinSummary"),
    ],
)
async def test_report_from_the_broker(sim_host, broker, logs, line, report):
    word, args = line.split(" ", 1)
    symbol = args.split()[0]
    answer = await sim_host.runop(word, args)
    [contract] = await sim_host.qualify(Stock(symbol, "SMART", "USD"))
    expected = await broker.reqFundamentalDataAsync(contract, report)
    assert answer == {"symbol": symbol, "report_type": report, "data": expected, "count": 1}
    assert f"<{report} " in expected
    assert said(logs, "INFO") == [
        f"[{symbol}] Requesting fundamental data: {report}",
        f"[{symbol}] Received {len(expected)} bytes of fundamental data",
    ]


@pytest.mark.parametrize(
    ("symbol", "report", "answer", "logged"),
    [
        (
            "AAPL",
            "resc",
            {
                "error": "Invalid report type: resc",
                "valid_types": mod.VALID_REPORT_TYPES,
                "count": 0,
            },
            "Invalid report type: resc. Valid types: " + str(mod.VALID_REPORT_TYPES),
        ),
        ("", "nonsense", {"error": "No symbol provided", "count": 0}, "No symbol provided"),
        (  # the host answers the contract the broker does not know as asked, without an id
            "ZZZZQ",
            "RESC",
            {"error": "Contract has no conId", "count": 0},
            "Contract has no conId: Stock(symbol='ZZZZQ', exchange='SMART', currency='USD')",
        ),
    ],
)
async def test_refusals_ask_nothing(sim_host, logs, symbol, report, answer, logged):
    command = IOpFundamental(sim_host)
    command.ib = reports = Reports("never")
    command.symbol, command.report_type = symbol, report
    assert await command.run() == answer
    assert said(logs, "ERROR") == [logged] and reports.asked == []


def test_report_types(sim_host):
    assert mod.VALID_REPORT_TYPES == [
        "ReportsFinSummary",
        "ReportsOwnership",
        "ReportSnapshot",
        "ReportsFinStatements",
        "RESC",
        "CalendarReport",
    ]
    assert mod.FUNDAMENTAL_REPORT_TYPES.__args__ == tuple(mod.VALID_REPORT_TYPES)
    [symbol, report] = IOpFundamental(sim_host).argmap()
    assert (symbol.name, report.name, report.default) == (
        "symbol",
        "report_type?",
        "ReportSnapshot",
    )
    assert report.desc == "Report type (" + "/".join(mod.VALID_REPORT_TYPES) + ")"
    assert IOpFundamental.__doc__.startswith("Fetch fundamental data for a stock from IBKR.")


async def test_symbol_reaches_the_host_as_typed(sim_host, monkeypatch):
    seen = []
    original = helpers.contractForName
    monkeypatch.setattr(
        helpers, "contractForName", lambda text: seen.append(text) or original(text)
    )
    command = IOpFundamental(sim_host)
    command.symbol, command.report_type = "aapl", "RESC"
    answer = await command.run()
    assert seen == ["aapl"] and answer["symbol"] == "aapl" and answer["count"] == 1


async def test_contract_without_id(sim_host, monkeypatch, logs):
    async def qualify(*contracts):
        return [Stock("AAPL", "SMART", "USD")]

    monkeypatch.setattr(sim_host, "qualify", qualify)
    command = IOpFundamental(sim_host)
    command.ib = reports = Reports("never")
    command.symbol, command.report_type = "AAPL", "RESC"
    assert await command.run() == {"error": "Contract has no conId", "count": 0}
    assert reports.asked == [] and said(logs, "ERROR")[0].startswith(
        "Contract has no conId: Stock("
    )


@pytest.mark.parametrize(
    ("outcome", "answer", "logged"),
    [
        (
            RuntimeError("farm down"),
            {"error": "farm down", "symbol": "AAPL", "report_type": "RESC", "count": 0},
            ("ERROR", "Error fetching fundamental data: farm down"),
        ),
        (
            "",
            {"symbol": "AAPL", "report_type": "RESC", "data": "", "count": 1},
            ("INFO", "[AAPL] Received 0 bytes of fundamental data"),
        ),
        (
            None,
            {"symbol": "AAPL", "report_type": "RESC", "data": None, "count": 1},
            ("INFO", "[AAPL] Received 0 bytes of fundamental data"),
        ),
    ],
)
async def test_request_outcomes(sim_host, logs, outcome, answer, logged):
    command = IOpFundamental(sim_host)
    command.ib = reports = Reports(outcome)
    command.symbol, command.report_type = "AAPL", "RESC"
    assert await command.run() == answer
    [(contract, report)] = reports.asked
    assert contract.conId and contract.symbol == "AAPL" and report == "RESC"
    assert said(logs, logged[0])[-1] == logged[1]


async def test_cancellation_passes_through(sim_host, each_loop):
    command = IOpFundamental(sim_host)
    command.ib = reports = Reports(asyncio.Event)
    command.symbol, command.report_type = "AAPL", "RESC"
    task = asyncio.ensure_future(command.run())
    while not reports.asked:
        await asyncio.sleep(0)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


async def test_needs_a_gateway(offline_sim_host):
    with pytest.raises(
        ConnectionError, match="Command 'IOpFundamental' requires a live market data gateway"
    ):
        await offline_sim_host.runop("fund", "AAPL")


def test_from_the_terminal(run_terminal):
    done = run_terminal("fund AAPL", "fundamental AAPL resc")
    assert "<ReportSnapshot" in done.stdout and "'count': 1" in done.stdout
    assert "Invalid report type: resc" in done.stdout
