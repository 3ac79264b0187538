import asyncio
import sys
import textwrap
import threading

import pandas as pd
import pytest
from loguru import logger

import _vkframe_caller_test as cpp_caller
from halvix.frame import printFrame
from support import bounds

OPTIONS = ("display.max_rows", "display.max_columns", "display.width", "display.max_colwidth")


@pytest.fixture(autouse=True)
def frame_level():
    # What the host does at start-up (the runtime may have done it already).
    try:
        logger.level("FRAME")
    except ValueError:
        logger.level("FRAME", no=25)


@pytest.fixture
def columns(monkeypatch):
    monkeypatch.setenv("COLUMNS", "60")
    return 60


def rendered(df, width=60):
    with pd.option_context(
        "display.max_rows",
        None,
        "display.max_columns",
        None,
        "display.width",
        width,
        "display.max_colwidth",
        None,
    ):
        return "\n" + str(df)


def frame(rows):
    return pd.DataFrame(
        {"symbol": [f"S{i}" for i in range(rows)], "price": [i + 0.5 for i in range(rows)]}
    )


def in_worker(df, caption="", headers=None, level="FRAME"):
    """printFrame as a C++ command on the event loop prints a large table."""
    asyncio.run(cpp_caller.print_in_worker(df, caption, headers, level))


SHOW = pytest.mark.parametrize("show", [printFrame, in_worker], ids=["on the loop", "in a worker"])


def line_of(marker, path=__file__):
    return next(
        i for i, s in enumerate(open(path).read().splitlines(), 1) if s.rstrip().endswith(marker)
    )


def test_row_count_and_table_name_the_python_caller(columns, logs):
    df = frame(12)
    printFrame(df, "Positions")  # PY CALL SITE
    printFrame(df)
    assert logs.messages() == [
        "Positions :: Row count: 12",
        rendered(df),
        "Row count: 12",
        rendered(df),
    ]
    assert logs.levels() == ["INFO", "FRAME"] * 2
    place = {(r.name, r.function, r.line) for r in logs[:2]}
    assert place == {
        (__name__, "test_row_count_and_table_name_the_python_caller", line_of("# PY CALL SITE"))
    }


@pytest.mark.parametrize(
    "rows, headers, chunks",
    [
        (25, 10, [(0, 10), (10, 20), (20, 25)]),
        (25, 10.7, [(0, 10), (10, 20), (20, 25)]),  # cut to an integer
        (25, None, [(0, 25)]),
        (25, 0, [(0, 25)]),
        (5, 50, [(0, 5)]),
        (25, -3, []),
        (0, None, [(0, 0)]),  # pandas' own text of an empty table
        (0, 10, []),
    ],
)
@SHOW
def test_chunks_repeat_the_headers(columns, logs, rows, headers, chunks, show):
    df = frame(rows)
    show(df, headers=headers)
    assert logs.messages() == [f"Row count: {rows}"] + [rendered(df.iloc[a:b]) for a, b in chunks]
    for text in logs.messages()[1:] if rows else []:
        assert text.splitlines()[1].split() == ["symbol", "price"]


def test_level_braces_and_wrapping_at_the_terminal_width(columns, logs):
    before = [pd.get_option(o) for o in OPTIONS]
    wide = pd.DataFrame({f"column_{i}": ["{template} " + "x" * 10] for i in range(12)})
    printFrame(wide, "wide {0}", level="INFO")
    assert [pd.get_option(o) for o in OPTIONS] == before
    assert logs.messages() == ["wide {0} :: Row count: 1", rendered(wide)]
    table = logs[1]
    assert table.level == "INFO"
    assert "{template}" in table.message
    assert all(len(line) <= 60 for line in table.message.splitlines())
    assert table.message.count("column_0 ") == 1 and len(table.message.splitlines()) > 4


@pytest.mark.parametrize(
    "kwargs, name",
    [
        ({"caption": None}, "caption"),
        ({"caption": 3}, "caption"),
        ({"headers": "10"}, "headers"),
        ({"level": 25}, "level"),
    ],
)
def test_bad_arguments_are_refused_before_logging(logs, kwargs, name):
    with pytest.raises(TypeError, match=name):
        printFrame(frame(3), **kwargs)
    assert logs == []


def test_frame_without_shape_fails_to_the_caller_and_restores_options(logs):
    before = [pd.get_option(o) for o in OPTIONS]
    with pytest.raises(AttributeError):
        printFrame(["not", "a", "frame"])
    assert logs == []
    assert [pd.get_option(o) for o in OPTIONS] == before


def test_unknown_level_logs_got_excepts_and_returns(logs):
    assert printFrame(frame(2), "q", level="NO SUCH LEVEL") is None
    assert logs.messages() == ["q :: Row count: 2", "Got excepts?"]
    failure = logs[1]
    assert (failure.level, failure.name, failure.function) == (
        "ERROR",
        "halvix.frame",
        "printFrame",
    )
    assert failure.exception.type is ValueError


@SHOW
def test_chunks_before_a_failure_stay_logged(columns, logs, show):
    class Flaky(pd.DataFrame):
        @property
        def _constructor(self):
            return Flaky

        def __str__(self):
            if self.index[0] >= 4:
                raise RuntimeError("render failed")
            return super().__str__()

    df = Flaky(frame(10))
    show(df, headers=2)
    assert len(logs.messages("FRAME")) == 2
    assert logs.messages()[-1] == "Got excepts?"
    assert logs[-1].exception.type is RuntimeError


def test_cpp_caller_is_named_through_the_runtime(columns, logs):
    source = "tests/helpers/frame_caller.cpp"
    df = frame(3)
    cpp_caller.print_from_cpp(df, "cpp", 2)
    asyncio.run(cpp_caller.print_in_coroutine(df))
    places = [(r.name, r.function, r.line, r.level) for r in logs]
    site = line_of("// CALL SITE", source)
    async_site = line_of("// COROUTINE CALL SITE", source)
    assert places == [
        ("_vkframe_caller_test", "print_from_cpp", site, "INFO"),
        ("_vkframe_caller_test", "print_from_cpp", site, "FRAME"),
        ("_vkframe_caller_test", "print_from_cpp", site, "FRAME"),
        ("_vkframe_caller_test", "print_in_coroutine", async_site, "INFO"),
        ("_vkframe_caller_test", "print_in_coroutine", async_site, "INFO"),
    ]
    assert logs.messages()[0] == "cpp :: Row count: 3"


def test_a_table_rendered_in_a_worker_leaves_the_loop_its_turns(columns, logs):
    before = [pd.get_option(o) for o in OPTIONS]
    released = threading.Event()

    class Slow(pd.DataFrame):
        def __str__(self):
            # Rendered on the loop's own thread, this would wait for a turn that never comes.
            assert released.wait(bounds.WAIT), "the loop had no turn while the table rendered"
            return super().__str__()

    async def print_while_the_loop_runs():
        printing = asyncio.ensure_future(cpp_caller.print_in_worker(Slow(frame(3)), "slow"))
        while not printing.done():
            await asyncio.sleep(0)
            released.set()
        await printing

    asyncio.run(print_while_the_loop_runs())
    assert logs.messages() == ["slow :: Row count: 3", rendered(frame(3))]
    site = line_of("// WORKER CALL SITE", "tests/helpers/frame_caller.cpp")
    assert {(r.name, r.function, r.line) for r in logs} == {
        ("_vkframe_caller_test", "print_in_worker", site)
    }
    assert [pd.get_option(o) for o in OPTIONS] == before


def test_setup_logger_registers_frame_once_per_process():
    script = textwrap.dedent(
        """
        import sys
        from loguru import logger
        from halvix.frame import setupLogger, printFrame
        setupLogger()
        assert logger.level("FRAME").no == 25
        try:
            setupLogger()
        except ValueError as e:
            print("second:", e)
        """
    )
    out = bounds.run(
        [sys.executable, "-c", script], capture_output=True, text=True, check=True
    ).stdout
    assert out.startswith("second: Level 'FRAME' already exists")


# Cells of each kind a table of positions holds: text (money, grouped digits, wide and escaped
# characters, nothing), floats of every shape (negative zero, a tiny one, a huge one, infinity,
# NaN), whole numbers and None.
CELLS = ["OPT", "1,234.56", "", "é€", "a\tb\nc", 3.14159, -2.5, -0.0, 1e-7, 1e22, 600.0]
CELLS += [float("inf"), float("nan"), 0.1 + 0.2, 7, -12, None]


@pytest.mark.parametrize("rows", [0, 1, 40])
@pytest.mark.parametrize("width", [30, 80, 250])
def test_a_table_of_cells_is_laid_out_as_pandas_lays_out_the_same_objects(rows, width):
    from halvix.frame import tableText

    names = ["type", "sym", "a much longer name", "x", *(f"c{i}" for i in range(8))]
    cells = [
        [CELLS[(r * 7 + c * 3) % len(CELLS)] for c in range(len(names))] for r in range(rows + 1)
    ]
    labels = [*range(rows), "Total"]
    frame = pd.DataFrame(
        cells,
        columns=names,
        index=pd.Index(labels, dtype=object),
        dtype=object,
    )
    assert "\n" + tableText(names, labels, cells, width) == rendered(frame, width)
