"""Text between Python and C++: every str goes through the runtime's helpers and comes back
as it went in (NULs, lone surrogates, any plane), as Python would pass it through."""

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from loguru import logger

import _vkruntime_test as rt

# Every code point, the lone surrogates included.
ANY_TEXT = st.text(st.characters(exclude_categories=()))

HOSTILE = [
    "ab\x00cd",
    "\x00",
    "a\ud800",
    "\udcff",
    "\ud83d\ude00",  # a surrogate pair as two code points stays two code points
    "\ud800\x00\udfff",
    "caf\xe9 \U0001f600",
]


@pytest.mark.parametrize("text", HOSTILE)
def test_hostile_text_passes_through(text):
    assert rt.text_round_trip(text) == text
    assert rt.text_formatted(text, 5) == f"<{text}|5>"
    with pytest.raises(ValueError) as info:
        rt.text_raised(ValueError, text)
    assert info.value.args == (f"[{text}]",)


def test_logged_text_arrives_whole():
    records = []
    sink = logger.add(lambda message: records.append(message.record["message"]), level=0)
    try:
        rt.text_logged("x\x00y\ud800")
    finally:
        logger.remove(sink)
    assert records == ["said x\x00y\ud800"]


def test_bytes_that_are_no_utf8_fail_as_the_interpreter_fails():
    with pytest.raises(UnicodeDecodeError) as info:
        rt.text_from_bytes(b"ok \xff")
    assert info.value.start == 3
    assert rt.text_from_bytes(b"a\x00b") == "a\x00b"


@settings(max_examples=300, deadline=None)
@given(ANY_TEXT, ANY_TEXT)
def test_any_text_round_trips(first, second):
    assert rt.text_round_trip(first) == first
    assert rt.text_formatted(first, second) == f"<{first}|{second}>"
