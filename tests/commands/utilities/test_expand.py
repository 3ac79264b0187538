"""The `expand` command: every combination of a line's alternatives, run at once."""

import asyncio
from dataclasses import dataclass, field

import pytest

from halvix.dispatch import DArg
from velkor.cmds import base
from velkor.cmds.utilities import expand as expand_module
from velkor.cmds.utilities.expand import IOpExpand


@dataclass
class IOpEcho(base.IOp):
    """Answers its words after a pause given by the first word (tenths of a second)."""

    words: list = field(default_factory=list, init=False)
    finished = []

    def argmap(self):
        return [DArg("*words")]

    async def run(self):
        await asyncio.sleep(
            float(self.words[0]) / 10 if self.words and self.words[0].isdigit() else 0
        )
        IOpEcho.finished.append(" ".join(self.words))
        return {"words": self.words}


@dataclass
class IOpBoom(base.IOp):
    """Fails after a moment, whatever its words."""

    words: list = field(default_factory=list, init=False)

    def argmap(self):
        return [DArg("*words")]

    async def run(self):
        await asyncio.sleep(0.01)
        raise RuntimeError("boom")


@dataclass
class IOpRefuse(base.IOp):
    """Answers an error map, whatever its words."""

    words: list = field(default_factory=list, init=False)

    def argmap(self):
        return [DArg("*words")]

    async def run(self):
        return {"error": "refused"}


@pytest.fixture(autouse=True)
def expand_ops(op_map):
    IOpEcho.finished.clear()
    op_map["Test"].update(
        {"echo": IOpEcho, "echo2": IOpEcho, "echo3": IOpEcho, "boom": IOpBoom, "refuse": IOpRefuse}
    )
    op_map["Utilities"]["expand"] = IOpExpand
    return op_map


def messages(logs):
    return [r.message for r in logs if r.name == "velkor.cmds.utilities.expand"]


async def test_odometer_order_and_results_in_that_order(run, expand_ops, logs):
    answer = await run("expand echo {3,1} {a,b} {x,y}")
    lines = ["3 a x", "3 a y", "3 b x", "3 b y", "1 a x", "1 a y", "1 b x", "1 b y"]
    assert answer == [{"words": line.split()} for line in lines]
    assert IOpEcho.finished[:4] == [
        "1 a x",
        "1 a y",
        "1 b x",
        "1 b y",
    ]  # the short runs ended first
    assert messages(logs) == [
        "Expanding request into commands: echo {3,1} {a,b} {x,y}",
        "Running commands (8): " + repr(["echo " + line for line in lines]),
    ]


@pytest.mark.parametrize(
    "line, expected, logged",
    [
        ("expand echo", [{"words": []}], "Running commands (1): ['echo ']"),
        ("expand echo a  b", [{"words": ["a", "b"]}], "Running commands (1): ['echo a b']"),
        (
            "expand {echo,echo2,echo3} z",
            [{"words": ["z"]}] * 3,
            "Running commands (3): ['echo z', 'echo2 z', 'echo3 z']",
        ),
        ("expand echo {a,a}", [{"words": ["a"]}] * 2, "Running commands (2): ['echo a', 'echo a']"),
        (
            "expand refuse {1,2}",
            [{"error": "refused"}] * 2,
            "Running commands (2): ['refuse 1', 'refuse 2']",
        ),
        (
            "expand nosuchword {1,2}",
            [None, None],
            "Running commands (2): ['nosuchword 1', 'nosuchword 2']",
        ),
    ],
)
async def test_lines(run, expand_ops, logs, line, expected, logged):
    assert await run(line) == expected
    assert messages(logs)[-1] == logged


async def test_an_empty_request_runs_nothing(run, expand_ops):
    assert await run("expand") == []


async def test_a_failing_run_answers_an_error_and_the_others_complete(run, expand_ops, logs):
    answer = await run("expand {boom,echo} 2")
    assert answer == {"error": "Exception in multi-command execution: boom"}
    failure = [r for r in logs if r.level == "ERROR"]
    assert [r.message for r in failure] == ["Exception in multi-command execution?"]
    assert failure[0].exception is not None
    await asyncio.sleep(0.3)
    assert IOpEcho.finished == ["2"]


async def test_an_expansion_error_starts_nothing(run, expand_ops):
    with pytest.raises(ValueError, match="Unbalanced"):
        await run("expand echo {a,b")
    assert IOpEcho.finished == []


async def test_combinations_are_bounded(run, expand_ops, monkeypatch, logs):
    assert await run(
        "expand echo {1,2,3,4,5,6,7,8,9,0}{1,2,3,4,5,6,7,8,9,0} {a,b,c,d,e,f,g,h,i,j} {p,q}"
    ) == {"error": "Too many combinations: the limit is 1000 commands per request"}
    assert IOpEcho.finished == []
    monkeypatch.setattr(expand_module, "MAX_COMBINATIONS", 3)
    assert (await run("expand echo {a,b,c,d}"))["error"].endswith(
        "the limit is 3 commands per request"
    )
    assert len(await run("expand echo {a,b,c}")) == 3


async def test_sizes_are_refused_before_any_line_is_made(run, expand_ops, monkeypatch):
    import halvix.expand

    made = []
    real = halvix.expand.expand_string_curly_braces
    monkeypatch.setattr(
        halvix.expand, "expand_string_curly_braces", lambda word: made.append(word) or real(word)
    )
    # 524,288 lines of a thousand letters each: counted, never built.
    assert await run("expand echo " + "{a,b}" * 19 + "x" * 1000) == {
        "error": "Too many combinations: the limit is 1000 commands per request"
    }
    # 512 lines, but five megabytes of them.
    assert await run("expand echo " + "{a,b}" * 9 + "x" * 10_000) == {
        "error": "Too much text: the commands would hold 5127168 characters; "
        "the limit is 1000000 per request"
    }
    assert made == [] and IOpEcho.finished == []
    monkeypatch.setattr(expand_module, "MAX_TEXT_LENGTH", 20)  # "echo a b c" and "echo b b c"
    assert await run("expand echo {a,b} b c") == [{"words": [w, "b", "c"]} for w in "ab"]
    assert (
        "would hold 21 characters; the limit is 20"
        in (await run("expand echo {a,bb} b c"))["error"]
    )


async def test_refused_without_the_gateway(run, expand_ops, fake_host):
    fake_host.connected = False
    with pytest.raises(ConnectionError, match="'IOpExpand' requires a live market data gateway"):
        await run("expand echo a")


def test_shape(fake_host):
    assert IOpExpand.__command_names__ == ["expand"] and IOpExpand.requires_gateway is True
    assert expand_module.__doc__ == "Command: expand\n\nCategory: Utilities\n"
    assert (
        IOpExpand.__doc__.splitlines()[0]
        == "Schedule multiple commands to run based on expansion of all inputs."
    )
    assert "        expand buy {NVDA,AMD} {$5_000,$9_000} {AF,LIM}" in IOpExpand.__doc__
    [arg] = IOpExpand(fake_host).argmap()
    assert (
        arg.name == "*parts"
        and arg.desc == "Command to expand then execute all combinations thereof"
    )


def test_from_the_terminal(run_terminal):
    done = run_terminal("expand alias {a,b}")
    out = done.stdout + done.stderr
    assert "Running commands (2): ['alias a', 'alias b']" in out and "Alias 'b' not found" in out
