"""The host's parts, one concern each; `velkor.cli.VUZADevovidEdi` combines them."""

from .account import Account
from .clock import Clock
from .contracts import Contracts
from .orders import Orders
from .quote_table import QuoteTable
from .session import Session

__all__ = ["Account", "Clock", "Contracts", "Orders", "QuoteTable", "Session"]
