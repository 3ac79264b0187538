"""Sizes no user means, as a paste gone wrong or a stuck key makes them. Every command word must
answer each of them (a result or a clear refusal) without crashing the terminal or holding its
one event loop; tests/host/test_commands.py checks the answers, bench/loop_stall.py measures the
loop's longest stall while they run."""

TWENTY_DIGITS = "99999999999999999999"
HUGE_EXPONENT = "1e999999"


def _after(prefix: str, word: str, count: int = 8) -> str:
    return prefix + " ".join([word] * count)


# The same lines for every word: each kind of size first alone, then where a command reads its
# numbers (after a symbol, or after a symbol and a side).
SIZES = {
    "a 100,000-character word": "x" * 100_000,
    "words of 10,000 characters after a symbol": _after("SPY ", "x" * 10_000, 9),
    "20-digit numbers": _after("", TWENTY_DIGITS),
    "20-digit numbers after a symbol": _after("SPY ", TWENTY_DIGITS),
    "20-digit numbers after a symbol and a side": _after("SPY c ", TWENTY_DIGITS, 7),
    "1e999999": _after("", HUGE_EXPONENT),
    "1e999999 after a symbol": _after("SPY ", HUGE_EXPONENT),
    "-1e999999 after a symbol and a side": _after("SPY c ", "-" + HUGE_EXPONENT, 7),
    "50,000 nested braces": "{" * 50_000,
    "50,000 nested parentheses": "(" * 50_000,
    "50,000 nested brackets": "[" * 50_000,
    "50,000 quotes": '"' * 50_000,
    "a million words": _after("", "SPY", 1_000_000),
    "a million comma-separated items": ",".join(["1"] * 1_000_000),
}

# Lines that reach what the shapes above cannot: a command's own grammar and argument order.
LINES = {
    "expand": [
        "add " + "{" * 50_000,
        "add " + "{a,b}" * 19 + "x" * 1_000,
        "add " + "{a,b}" * 9 + "x" * 10_000,
    ],
    "fast": [
        f"SPY c 1000 {TWENTY_DIGITS} 0 0 0.5 preview",
        f"SPY c 1000 1 {TWENTY_DIGITS} 0 0 preview",
        f"SPY c 1000 1 -{TWENTY_DIGITS} 0 0.5 preview",
        f"SPY c 1000 1 0 {TWENTY_DIGITS} 0 preview",
        f"SPY c {HUGE_EXPONENT} 1 0 0 0 preview",
        f"SPY c 1000 1 0 0 {TWENTY_DIGITS} preview",
    ],
    "math": [
        f"(r 1 {HUGE_EXPONENT})",
        f"(r 1 {TWENTY_DIGITS})",
        f"(grow 1 1 {HUGE_EXPONENT})",
        f"(* {HUGE_EXPONENT} {HUGE_EXPONENT})",
        ":" + "9" * 5_000,
        "(+ " * 50_000 + "1",
        "(+ " + "1 " * 20_000 + ")",
    ],
    "prequalify": [f"SPY {TWENTY_DIGITS}", f"SPY -{TWENTY_DIGITS}"],
}


def lines_for(word: str) -> list[tuple[str, str]]:
    """(what it is, argument text) of every hostile line for `word`."""
    own = [(f"its own line {i + 1}", text) for i, text in enumerate(LINES.get(word, []))]
    return list(SIZES.items()) + own
