"""The exact Python form of an answer, for scripts that parse it (`--raw`)."""

from __future__ import annotations

import functools
import warnings

from loguru import logger


@functools.cache
def _showNumpyScalarsAsNumbers() -> None:
    """Answers built from pandas frames hold numpy scalars: shown as the numbers they are, not as
    "numpy.float64(np.float64(...))"."""
    try:
        import numpy
    except ImportError:
        return
    from prettyprinter import pretty_call, register_pretty
    from prettyprinter.prettyprinter import pretty_python_value

    @register_pretty(numpy.generic)
    def _numpyScalar(value, ctx):
        plain = value.item()
        return (
            pretty_call(ctx, type(value), plain)
            if isinstance(plain, numpy.generic)
            else pretty_python_value(plain, ctx)
        )


def warmUp(raw: bool = False) -> None:
    """Loads what the first answer is shown with, ahead of it: the layout of tables, or with
    `raw` the printer of exact Python forms (`raw`; some 20 ms of imports that no other
    answer needs)."""
    if raw:
        _showNumpyScalarsAsNumbers()
        import prettyprinter  # noqa: F401
    import rich.console  # noqa: F401
    import rich.table  # noqa: F401


def raw(result) -> str:
    """The answer laid out as Python source. A result the layout cannot take (nested too deeply,
    a broken `__repr__`) is shown as its `repr`, with a warning."""
    if isinstance(result, dict) and set(result) == {"error"}:
        return f"error: {result['error']}"
    from prettyprinter import pformat

    _showNumpyScalarsAsNumbers()
    try:
        with warnings.catch_warnings():  # its own fall-back warnings carry whole tracebacks
            warnings.simplefilter("ignore")
            return pformat(result)
    except Exception as error:
        logger.warning("The result could not be laid out ({}); shown as it is", error)
    return _repr(result)


def _repr(value) -> str:
    try:
        return repr(value)
    except Exception as error:
        return f"<a {type(value).__name__} that cannot be shown: {error}>"
