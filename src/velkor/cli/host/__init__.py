"""The host's parts, one concern each. `velkor.cli.VUZADevovidEdi` holds the contract look-ups,
the quote table, the account and the orders as objects of their own, and takes its clock and its
session settings from `Clock` and `Session`."""

from .account import Account
from .clock import Clock
from .contracts import Contracts
from .orders import Orders
from .quote_table import QuoteTable
from .session import Session

__all__ = ["Account", "Clock", "Contracts", "Orders", "QuoteTable", "Session"]
