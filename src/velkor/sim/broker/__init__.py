"""The simulated broker: the broker client's calls and events over a `SimMarket`.

`SimBroker` offers the methods and events of the ib_async `IB` client that the commands
and the host use, and answers with the client's own record types (contracts, tickers
with model Greeks, trades, fills, portfolio items, P&L, bars, depth levels, contract
details, market rules). Marketable orders fill against the book, level by level (`book`,
`matching`); resting orders fill when a later step or hook makes them marketable. Stop, touched
and trailing orders wait for their trigger (`triggers`), opening and closing orders for their
auction (`auctions`). Orders work in their market's hours and by their time in force
(`timing`), attached orders wait for their parent and one-cancels-all groups end or reduce their
others (`linkage`), options and futures settle at their expiry (`expiry`), and what the
account cannot carry is closed at market (`closing`). Orders and changes are
refused as a gateway refuses them, with its error event: a price off the contract's tick (110),
more initial margin than the available funds, an expired option or future or a good-till date that has
passed (201), a change of another client's order or of a finished one (103, 104), of an order's
side or contract (105). Positions, portfolio items, account values and P&L follow the fills:
average costs carry the commissions (and an exercised option's premium), and the day's P&L
counts today's fills from their price.

Test hooks set exact states: `setQuote`, `setPrice`, `setPosition`, `setAccountValue`,
`addTrade`, `clearOverrides`, `step`, and the clock (`clock.set`, `clock.advance`). `stepping` is
`step` as a generator of small pieces of work, for a server that serves its clients between them.

One module per area, each a mixin that `SimBroker` combines: `broker` (construction,
events, connection, market moves), `contracts`, `market_data` (tickers, option calculations),
`book` (the order book and depth), `history`, `orders` (orders, changes and cancels),
`refusals` (what a gateway refuses of an order, the funds check), `executions` (fills and what
they book), `matching` (working orders against the market), `triggers`, `auctions`, `linkage`,
`timing`, `expiry`, `closing`, `keeping` (the account as a record that outlives the process) and
`account` (values, positions, P&L). A call goes into the module of its
area, answering with the client library's own records as a gateway would, and helpers two areas
need go to `common`. A new call is tested in tests/host/test_simbroker.py, and through the wire
beside the in-process face in tests/simgateway/test_faces.py (a difference is a fault of the
in-process face, mended there).
"""

from __future__ import annotations

from ..market import EASTERN, SimClock, SimMarket
from .account import AccountMixin
from .auctions import AuctionsMixin
from .book import BookMixin
from .broker import BrokerCore
from .closing import ClosingMixin
from .contracts import ContractsMixin
from .expiry import ExpiryMixin
from .history import HistoryMixin
from .keeping import KeepingMixin
from .linkage import LinkageMixin
from .market_data import MarketDataMixin
from .matching import MatchingMixin
from .orders import OrdersMixin
from .refusals import RefusalsMixin
from .executions import ExecutionsMixin
from .timing import TimingMixin
from .triggers import TriggersMixin


class SimBroker(
    ContractsMixin,
    MarketDataMixin,
    BookMixin,
    HistoryMixin,
    OrdersMixin,
    RefusalsMixin,
    ExecutionsMixin,
    MatchingMixin,
    TriggersMixin,
    AuctionsMixin,
    LinkageMixin,
    TimingMixin,
    ExpiryMixin,
    ClosingMixin,
    KeepingMixin,
    AccountMixin,
    BrokerCore,
):
    """A stand-in for `ib_async.IB` answering from a seeded, deterministic market."""


__all__ = ["SimBroker", "SimClock", "SimMarket", "EASTERN"]
