"""Raising Python exceptions from C++, and the loguru bridge."""

import pytest

import _vkruntime_test as rt


class CustomError(Exception):
    pass


@pytest.mark.parametrize("exc_type", [ValueError, KeyError, CustomError, RuntimeError])
def test_raise_any_type_with_its_text(exc_type):
    with pytest.raises(exc_type) as info:
        rt.raise_type(exc_type, "the text")
    assert info.value.args == ("the text",)


def test_raise_from_sets_the_cause():
    cause = KeyError("inner")
    with pytest.raises(ValueError, match="outer") as info:
        rt.raise_with_cause(ValueError, "outer", cause)
    assert info.value.__cause__ is cause
    assert info.value.__suppress_context__


def test_raise_while_handling_sets_the_context():
    def failing():
        raise KeyError("first")

    with pytest.raises(RuntimeError, match="second") as info:
        rt.raise_while_handling(RuntimeError, "second", failing)
    assert isinstance(info.value.__context__, KeyError)
    assert info.value.__cause__ is None


class Text(str):
    pass


@pytest.mark.parametrize(
    "value, kind, refused",
    [
        ("abc", str, None),
        (b"abc", bytes, None),
        (Text("abc"), str, "must be str, not Text"),
        (bytearray(b"abc"), bytes, "must be bytes, not bytearray"),
        (None, str, "must be str, not NoneType"),
        (True, int, "must be int, not bool"),
    ],
)
def test_expect_exact_refuses_subclasses_and_others_by_name(value, kind, refused):
    if refused is None:
        assert rt.expect_exact(value, kind) is value
    else:
        with pytest.raises(TypeError, match=rf"^probe\(\) argument 'value' {refused}$"):
            rt.expect_exact(value, kind)


def test_log_templates_are_formatted_by_loguru_and_name_the_cpp_site(logs):
    rt.log_info("ignored", "left", 42)
    rt.log_info("alone")
    first, second = logs
    assert first.message == "left and 42"
    assert second.message == "plain alone"
    assert first.level == "INFO"
    assert first.name == "_vkruntime_test"
    assert first.function == "log_info"
    assert first.file.name == "runtime_test.cpp"
    assert isinstance(first.line, int) and first.line != second.line


def test_frame_level_and_exception_logging(logs):
    rt.log_frame("a table")
    rt.log_exception(lambda: 1 / 0)
    frame, error = logs
    assert (frame.level, frame.levelno, frame.message) == ("FRAME", 25, "a table")
    assert error.level == "ERROR" and error.message == "[probe] failed"
    assert error.exception.type is ZeroDivisionError
    assert error.exception.traceback is not None
