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


class Meddler:
    """A key whose comparison empties a dict (one of all the same hash, so that every look-up
    compares): the entry being read is then freed unless the reader holds it."""

    def __init__(self, name, empties=None):
        self.name, self.empties = name, empties

    def __hash__(self):
        return 7

    def __eq__(self, other):
        if self.empties is not None:
            self.empties.pop().clear()
        return False


def test_a_key_that_empties_a_dict_while_it_is_read_is_answered_whole():
    before = {Meddler("a"): object()}
    after = {Meddler("b", [before]): object()}
    left, came, replaced = tableChanges(before, after)
    assert ([k.name for k in left], [k.name for k in came], replaced) == (["a"], ["b"], [])
