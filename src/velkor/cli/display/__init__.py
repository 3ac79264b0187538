"""How the terminal shows a command's answer.

Readable (the default): a map as aligned key/value lines, a list of records or a data frame as a
table, numbers in plain form, dates in ISO form, values never set as "unset" and values not yet
arrived (NaN) as "n/a". Raw (`--raw`): the exact Python form of the answer, for scripts that parse
it. An answer is made of plain blocks (`drawing`), laid out directly as rich lays them out, or by
rich when they need wrapping beyond plain words; colour only at a terminal, never with NO_COLOR,
and a stream that is not a terminal gets plain text, free of escape codes.

One concern a module: `numbers` (a number's plain form), `spelling` (Python's spelling of times,
zones and objects as a person reads them, and control characters made visible), `shapes` (what
shape a value has: a record, a table, a list, a scalar), `values` (one value as text), `tables`
and `layout` (an answer made into blocks), `drawn` (the blocks drawn at a width), `streams` (what
the stream written to is), `exact` (the exact Python form, `--raw`), `words` (what the terminal adds to some
commands' tables) and `orders` (the orders a line placed). The package holds its two bounds, read
at each use as every setting is.
"""

# The width of a stream that is not a terminal: lines as long as their content.
UNBOUNDED = 100_000

# Answers with more values than this are drawn off the event loop.
LARGE_ANSWER = 2000
