"""Brace expansion of command words."""



MAX_EXPANSIONS: int = 1000000

MAX_EXPANDED_LENGTH: int = 10000000

MAX_DEPTH: int = 100

def expand_string_curly_braces(word: object | None) -> list:
    """
    The strings a word stands for: each {a,b,...} group is replaced by each of its items in turn.

    A word without braces gives itself; several groups combine (the left one varies slowest);
    groups nest; empty items stay. ValueError for unbalanced braces, nesting deeper than
    MAX_DEPTH, or more than MAX_EXPANSIONS strings or MAX_EXPANDED_LENGTH characters in all
    (refused before any string is made).
    """

def expansion_size(word: object | None) -> tuple:
    """
    (count, length): how many strings a word stands for and their total length, counted
    without making them; each at most sys.maxsize. ValueError as for
    expand_string_curly_braces for unbalanced or too deeply nested braces.
    """
