"""What changed between two dicts (velkor.helpers.tableChanges): the quote table beside what
its indexes last saw."""

import pytest

from velkor.helpers import tableChanges

A, B, C, D = object(), object(), object(), object()
BEFORE = {"a": A, "b": B, "c": C}


@pytest.mark.parametrize(
    ("after", "changes"),
    [
        ({"a": A, "b": B, "c": C}, ([], [], [])),
        ({"a": A, "c": C}, (["b"], [], [])),
        ({}, (["a", "b", "c"], [], [])),
        ({"a": A, "b": B, "c": C, "d": D}, ([], ["d"], [])),
        ({"a": A, "b": D, "c": C}, ([], [], ["b"])),
        ({"b": B, "d": D, "a": A}, (["c"], ["d"], [])),  # the orders part
        ({"c": D, "a": A, "d": D}, (["b"], ["d"], ["c"])),
    ],
    ids=["same", "one left", "all left", "one came", "replaced", "reordered", "all three"],
)
def test_what_left_came_and_was_replaced(after, changes):
    assert tableChanges(BEFORE, after) == changes
