"""The terminal's log set up: its one sink on standard error and the form of its lines, and the
outside libraries' own records routed into it (`LibraryLog`, `RequestWarnings`)."""

from __future__ import annotations

import logging
import re
import sys

from loguru import logger

from . import terminal_log
from .display import streams
from .device import isatty
from .host.cancels import heldRefusal


LOG_LINE = "<green>{time:HH:mm:ss}</green> | <level>{level: <8}</level> | {message}\n"


def logFormat(debug: bool):
    """The terminal's log line; tracebacks only with --debug: a typo must not answer with the
    interpreter's internals."""
    return (lambda record: LOG_LINE + "{exception}") if debug else (lambda record: LOG_LINE)


class LibraryLog(logging.Handler):
    """The outside libraries' own log records (the market-data and filings clients) in the
    terminal's log, in its form and named by their library, instead of bare lines on standard
    error."""

    def emit(self, record: logging.LogRecord) -> None:
        try:
            level = logger.level(record.levelname).name
        except ValueError:
            level = record.levelno
        library = record.name.partition(".")[0]
        logger.opt(depth=6).log(level, "[{}] {}", library, record.getMessage())


class RequestWarnings(logging.Filter):
    """The broker client logs what a gateway warns of a request (321: refused as invalid, such
    as a bar size no history has; 10167: delayed data in place of live) as information, which
    the terminal's log leaves out: a refusal then read as "no data". Those records go through
    as warnings; the client's other information (each order status, position and fill it reads,
    and the data farms' connection notices, 2100 to 2199) stays out, and so do its error line
    for the refusal of a cancel the host follows, which the host says in its own words
    (`heldRefusal`), and its dump of a trade it ends on an error (the error's line says why)."""

    _WARNING = re.compile(r"^Warning (\d+), reqId -?\d+:")
    _ERROR = re.compile(r"^Error \d+, reqId (\d+):")
    _ENDED = "Canceled order: "

    def filter(self, record: logging.LogRecord) -> bool:
        if record.levelno >= logging.WARNING:
            message = str(record.msg)
            # the whole trade dumped as the client ends an order on an error: the error's own
            # line, just before, says why (and the command that sent it says so in its words)
            if message.startswith(self._ENDED):
                return False
            # the refusal of a cancel the host follows: the host says it in its own words
            refused = self._ERROR.match(message)
            return refused is None or not heldRefusal(int(refused[1]))
        found = self._WARNING.match(str(record.msg))
        if found is None or 2100 <= int(found[1]) < 2200:
            return False
        record.levelno, record.levelname = logging.WARNING, "WARNING"
        return True


REQUEST_WARNINGS = RequestWarnings()


def setupLogging(debug: bool = False) -> None:
    """Log lines on standard error through the session's one sink (stamped by the host's clock,
    wrapped at the terminal's width), with the table level FRAME registered (by the command
    library's `setupLogger`)."""
    logger.remove()
    sink = terminal_log.sessionLog(
        terminal_log.stderr,  # the stream of the moment: the prompt may patch it
        debug=debug,
        color=streams.colorWanted(sys.stderr),
    )
    if isatty(sys.stderr):
        sink.width = lambda: streams.terminalWidth(sys.__stderr__)
        sink.height = lambda: streams.terminalHeight(sys.__stderr__)
    routeLibraryLogs()
    from halvix.frame import setupLogger

    setupLogger()


def routeLibraryLogs() -> None:
    """The outside libraries' log records go to the session's log (`LibraryLog`), the broker
    client's warnings of requests among them, never as bare lines on standard error (a host in
    another program, such as a bench, gets the same)."""
    logging.basicConfig(handlers=[LibraryLog()], level=logging.WARNING, force=True)
    wrapper = logging.getLogger("ib_async.wrapper")
    wrapper.setLevel(logging.INFO)  # its warnings of requests come at this level
    if REQUEST_WARNINGS not in wrapper.filters:
        wrapper.addFilter(REQUEST_WARNINGS)
