"""The account a gateway keeps in its data directory, so that it outlives a restart.

With a data directory (`--data-dir`), the gateway reads the account there as it starts
(`ACCOUNT_FILE`: its cash, holdings, working orders, the day's executions, the order ids handed
out and the moment they are of; `velkor.sim.broker.keeping`) and writes it again after each
market step, each order, change or cancel, and as it stops: written whole to a file beside it,
flushed to the disk, then put in its place at once (`os.replace`), so that a gateway stopped at any
moment leaves the last account whole. `--fresh` starts a new account, the one kept set aside.

It reads the file as every file read at start is read (a regular file, at most `MAX_ACCOUNT_BYTES`,
its JSON at most `MAX_ACCOUNT_DEPTH` deep): a larger file, a FIFO or a device, one that does not
read as an account of this market, or one it cannot read is set aside (renamed, with the moment, beside it) with a warning in
the log, and the gateway starts a new account. The market resumes at the moment the account is of
when the clock would start earlier, so that a restart does not replay what the account has seen.
"""

from __future__ import annotations

import json
import os
from datetime import datetime
from pathlib import Path

from loguru import logger

from ...sessions import DamagedFile, FileTooLarge, jsonOf, readStartFile
from ..broker.keeping import RecordError

ACCOUNT_FILE = "simulated-account.json"
MAX_ACCOUNT_BYTES = 64 << 20
# The deepest nesting of its JSON (a record of orders, their contracts and legs).
MAX_ACCOUNT_DEPTH = 32


class KeptAccount:
    """The account file of one data directory."""

    def __init__(self, directory: Path | str):
        self.directory = Path(directory)
        self.path = self.directory / ACCOUNT_FILE

    def read(self) -> dict | None:
        """The record kept, or None when there is none or it was set aside."""
        try:
            data = readStartFile(self.path, MAX_ACCOUNT_BYTES)
            record = None if data is None else jsonOf(data, MAX_ACCOUNT_DEPTH)
        except FileTooLarge as large:
            size = f"{large.size:,}"
            self.setAside(f"it is {size} bytes, over MAX_ACCOUNT_BYTES ({MAX_ACCOUNT_BYTES:,})")
            return None
        except DamagedFile as damage:
            self.setAside(f"it does not read as an account ({damage})")
            return None
        if data is None:
            return None
        if not isinstance(record, dict):
            self.setAside("it does not read as an account")
            return None
        return record

    def restore(self, model) -> bool:
        """Puts `model` back in the account kept; true when it was."""
        record = self.read()
        if record is None:
            return False
        try:
            model.checkRecord(record)
            moment = datetime.fromisoformat(record["moment"])
        except RecordError as error:
            self.setAside(str(error))
            return False
        except (KeyError, TypeError, ValueError):
            self.setAside("its moment does not read")
            return False
        if moment > model.clock.now():
            model.clock.set(moment)
        try:
            model.restoreAccount(record)
        except RecordError as error:
            self.setAside(str(error))
            return False
        logger.info(
            "[simgateway] the account kept in {} is back: {} holdings, {} working orders (of {})",
            self.path,
            len(record["holdings"]),
            len(record["orders"]),
            record["moment"],
        )
        return True

    def setAside(self, why: str) -> None:
        stamp = datetime.now().strftime("%Y%m%dT%H%M%S")
        aside = self.path.with_name(f"{self.path.name}.set-aside-{stamp}")
        try:
            os.replace(self.path, aside)
        except OSError as error:
            logger.warning(
                "[simgateway] the account kept in {} ({}) cannot be set aside: {}",
                self.path,
                why,
                error,
            )
            return
        logger.warning(
            "[simgateway] the account kept in {} is set aside as {}: {}; a new account starts",
            self.path,
            aside.name,
            why,
        )

    def write(self, model) -> None:
        """Writes the account whole beside the file, then puts it in the file's place."""
        data = json.dumps(model.accountRecord(), separators=(",", ":")).encode()
        self.directory.mkdir(parents=True, exist_ok=True)
        part = self.path.with_name(f"{self.path.name}.part")
        with part.open("wb") as out:
            out.write(data)
            out.flush()
            os.fsync(out.fileno())
        os.replace(part, self.path)
