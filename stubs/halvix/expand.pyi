"""Brace expansion of command words."""



def expand_string_curly_braces(word: object | None) -> list:
    """
    The strings a word stands for: each {a,b,...} group is replaced by each of its items in turn.

    A word without braces gives itself; several groups combine (the left one varies slowest);
    groups nest; empty items stay; unbalanced braces raise ValueError.
    """
