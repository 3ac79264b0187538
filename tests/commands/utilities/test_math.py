"""The `math` command: one expression through the host's calculator, every failure answered."""

from decimal import Decimal

import pytest

from velkor.cmds.utilities.math import IOpCalculator


def seen(logs):
    return [(r.level, r.message) for r in logs if r.name.startswith("velkor.cmds")]


@pytest.mark.parametrize(
    "text, command, result, line",
    [
        ("(+ 1 2)", "(+ 1 2)", Decimal(3), "[(+ 1 2)]: 3.0000"),
        ("(+   1\t 2 )", "(+ 1 2 )", Decimal(3), "[(+ 1 2 )]: 3.0000"),
        (
            "(grow 20000 6 20)",
            "(grow 20000 6 20)",
            Decimal("64142.70944"),
            "[(grow 20000 6 20)]: 64,142.7094",
        ),
        ("(* 1000 1000)", "(* 1000 1000)", Decimal(1000000), "[(* 1000 1000)]: 1,000,000.0000"),
        ("(/ 1 0)", "(/ 1 0)", Decimal("NaN"), "[(/ 1 0)]: NaN"),
    ],
)
async def test_values(sim_host, logs, text, command, result, line):
    answer = await sim_host.runop("math", text)
    assert list(answer) == ["command", "result", "success"]
    assert answer["command"] == command and answer["success"] is True
    assert answer["result"].compare_total(result) == 0
    assert seen(logs) == [("INFO", line)]


async def test_no_expression(sim_host, logs):
    assert await sim_host.runop("math", "") == {"error": "No expression provided", "success": False}
    assert seen(logs) == [("WARNING", "[math] No expression provided!")]


@pytest.mark.parametrize(
    "text, message",
    [
        ("(+ 1 2", "Syntax error at column 7: the expression ends there; expected"),
        ("1+1", "Syntax error at column 2: found '+1'; expected the end of the expression"),
        ("(r nan)", "No value to round: a lookup in the expression found nothing"),
        ("(r NOSUCHSYM)", "No value to round: a lookup in the expression found nothing"),
        ("(r 7 nan)", "No value for the places of r: a lookup in the expression found nothing"),
        (":0", "No quote row :0: the quote table is empty"),
        (":99999", "No quote row :99999: the quote table is empty"),
        ("(gains 0 5)", "Division by zero in divide(5, 0)"),
        ("(r 1 1e999999)", "Cannot round 1 to 1E+999999 places"),
        ("(r 1e30)", "Cannot round 1E+30 to 0 places"),
        (
            "(+ " + "1234567890 " * 950 + ")",
            "Expression too long: 10454 characters; the limit is 10000",
        ),
        ("(+ :xyz 1)", "No value to add: a lookup in the expression found nothing"),
        ("nosuchsymbol", "The expression has no value: a lookup in it found nothing"),
        (":DPLX", "The expression has no value: a lookup in it found nothing"),
    ],
)
async def test_failures_are_answered(sim_host, logs, text, message):
    answer = await sim_host.runop("math", text)
    assert list(answer) == ["command", "error", "success"]
    assert answer["command"] == text and answer["success"] is False and message in answer["error"]
    assert seen(logs)[-1] == ("WARNING", f"[{text}]: calculation error: {answer['error']}!")


async def test_a_host_without_a_calculator(sim_host):
    class Bare:
        connected = True
        ib = cache = None

    command = IOpCalculator(Bare())
    command.parts = ["1"]
    answer = await command.run()
    assert answer["success"] is False and "calc" in answer["error"]


async def test_needs_the_gateway(offline_sim_host):
    with pytest.raises(
        ConnectionError, match="Command 'IOpCalculator' requires a live market data gateway"
    ):
        await offline_sim_host.runop("math", "(+ 1 2)")


def test_shape(sim_host):
    assert IOpCalculator.requires_gateway is True
    assert IOpCalculator.__command_names__ == ["math"]
    assert (
        IOpCalculator.__doc__.splitlines()[0]
        == "Evaluate expressions with live portfolio data and market prices."
    )
    [arg] = IOpCalculator(sim_host).argmap()
    assert arg.name == "*parts" and arg.desc == "Calculator input"


def test_from_the_terminal(run_terminal):
    done = run_terminal("math (o 5 1.25)", "math (+ 1")
    assert "[(o 5 1.25)]: 625.0000" in done.stderr + done.stdout
    assert "calculation error" in done.stderr + done.stdout
