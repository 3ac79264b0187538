"""
Helpers shared by the commands and the terminal: symbols, quote keys, prices and the time zone.
"""

from collections.abc import Coroutine
import dataclasses


USE_TZ: str = 'US/Eastern'

def brokerAnswer(ib: object, trade: object, seconds: float) -> Coroutine:
    """
    The broker's answer to the order `trade` has just sent, waited for `seconds` at most:
    True once it works or filled, an (error code, reason) tuple when it was refused (the
    code None for an order ended without an error), None when nothing came in time. Await it
    right after sending the order, before anything else awaits, so no answer slips by.
    """

def changeAnswer(ib: object, trade: object, changed: object, seconds: float) -> Coroutine:
    """
    The broker's answer to the change `changed` (an order sent with the id of the working
    order behind `trade`): True once it reports the order carrying it, an (error code,
    reason) tuple when it refused it, None when nothing came in time or the session was
    lost. Await it right after sending the change, as brokerAnswer.
    """

def quotesArrived(ib: object, ready: object, seconds: float) -> Coroutine:
    """
    Waits, `seconds` at most, until `ready()` is true: judged now, then as each run of the
    broker client's quote updates is read (`ib.pendingTickersEvent`), never on a timer of its
    own. True when it held, False when the time ran out.
    """

def brokerRefusal(answer: object) -> str | None:
    """
    The refusal in an answer of brokerAnswer or changeAnswer as a trader reads it ("error 201:
    reason"); None when the broker took the order or said nothing.
    """

def leavesOrderWorking(code: int) -> bool:
    """
    Whether the broker's error `code` about an order leaves it working (a notice, the order held
    until the open, shares to locate for a short sale), never the refusal of what was asked.
    """

def filledWords(trade: object) -> str | None:
    """
    What the order behind `trade` has filled, as a trader reads it ("2 of 2 at 169.99": filled,
    of its whole quantity, at the average fill price); None while none of it has filled.
    """

def tradeOf(client: object, clientId: int, orderId: int) -> object | None:
    """
    The trade the broker client `client` keeps of order `orderId` of client `clientId` (working
    or ended), or None: looked up by the key the client library keeps it under, never a walk
    of every trade of the session.
    """

def convert_time(seconds: object | None) -> str:
    """
    A bar length in seconds as the broker words bar sizes: 300 -> '5 mins', 86400 -> '1 day'.
    """

@dataclasses.dataclass
class LevelLevels:
    """
    One watched price level: its label, the lookback (a number and its text) and the price.
    """

    levelType: object
    lookback: object
    lookbackName: object
    level: object

    def __str__(self) -> str: ...


def tableChanges(before: dict, after: dict) -> tuple[list, list, list]:
    """
    (left, came, replaced): the keys of `before` that `after` lacks, the keys of `after` that
    `before` lacks, and the keys of both whose values are other objects (by identity).
    Costs a pass over both in order where they agree, a look-up per key where they part.
    """

def optionExpirations(text: str, year: object | None = None) -> tuple:
    """
    (key expiration, Tradier expiration) of an expiration argument: OCC symbol, YYYY-MM-DD, YYMMDD or MM-DD (in `year`, by default the current year in US/Eastern); other text unchanged.
    """

def spotPrice(state: object, symbol: object) -> object:
    """
    The quoted price of `symbol`: last, else bid, else ask (NaN and zero skipped); 0 without a price, 0.0 without a quote.
    """

def modelGreek(state: object, key: object, greek: str) -> object:
    """
    A model Greek of the option quoted under `key`, or None when not known.
    """

def foldOpenInterest(oi: object) -> tuple:
    """
    (call totals by strike, put totals by strike, strikes ascending, (strike, side) pairs whose count has not arrived) of an open-interest map; a count not arrived (None, NaN) is left out.
    """

def optionKey(symbol: object, expiration: object, right: object, strike: object) -> str:
    """
    The OCC quote key: symbol, YYMMDD, C or P, strike x 1000 in eight digits.
    """

def largestFirst(rows: object, key: str, limit: int = 20) -> list:
    """
    The rows by |row[key]|, largest first, ties in their order; at most `limit`.
    """

FUTS_EXCHANGE: dict = ...

@dataclasses.dataclass
class LevelBreacher:
    """
    Price levels watched on the bars of one length (seconds); alerts only while enabled.
    """

    duration: object
    levels: object = ...
    enabled: object = ...

    def __str__(self) -> str: ...


def find_nearest(values: object, target: object) -> int:
    """
    The index of the element nearest the target (the first of two equally near), -1 when empty.
    """

def as_duration(seconds: object) -> str:
    """An age in seconds as a short text such as "1h 2m 3s"."""

def typedNumber(text: str, *, whole: bool = False, grouped: bool = True, exponent: bool = False, special: bool = False, count: bool = False) -> float | int:
    """
    A number typed as the commands read one (digits with at most one point, thousands
    grouped by "_"): the float, or ValueError naming the text. With whole=True, a whole
    number (no point) as an int. grouped=False refuses the grouping ("1_99"), exponent=True
    takes an exponent ("1.5e2"), special=True the words for infinity and not-a-number.
    count=True reads a row, an id or a count: ASCII digits alone ("-0", "+1", "1_000"
    refused), as an int.
    The host reads every typed number through it.
    """

def optionSymbol(root: object | None, expiration: object | None, right: object | None, strike: object | None, tradingClass: object | None = '') -> str:
    """
    The option symbol of one contract: root, expiration as YYMMDD, right, the strike in thousandths as eight digits (more when needed), and "-" + tradingClass when one is given.
    """

def parseContractOptionFields(contract: object, target: object) -> None:
    """
    Writes an option's right ("PC"), expiry ("date", YYYY-MM-DD) and strike ("strike") into `target`; other contracts write nothing.
    """

def limitDirection(side: object | None) -> object:
    """
    The rounding of a limit price of `side` to the trader's side of the tick: ROUND.DOWN to buy,
    ROUND.UP to sell, ROUND.NEAR for no side.
    """

def quoteMid(orders: object, contract: object) -> float | None:
    """
    The midpoint (or the market price) of `contract`'s quote in the host's order part `orders`,
    added up in decimal; None without a price.
    """

def roundForSide(orders: object, contract: object, price: object | None, action: object | None) -> float | None:
    """
    `price` on the instrument's ticks, on the trader's side for an order to `action`; None while
    its tick rules are not in memory (their fetch is started) or do not cover its exchange.
    """

def closePrice(orders: object, contract: object, position: object | None, mark: object | None = None) -> float | None:
    """
    The price a closing order for the position would go at (the quote's midpoint, else the mark,
    on the trader's side of the tick); None without a price or tick rules.
    """

def closePrices(orders: object, contracts: list, positions: list, marks: list, keys: list[str] | None = None) -> list[float | None]:
    """
    closePrice of each position at once (`keys`: the contracts' quote keys, when known), the order
    part read once for all of them.
    """

def priceDigits(details: object | None) -> int:
    """
    The price digits shown for a contract whose kept contract details are `details` (None: none
    kept): those of its minimum tick, at least two.
    """

def spreadPrice(orders: object, contracts: list, qty: object) -> dict:
    """
    The midpoint value of a spread of `contracts` from each leg's held direction, with its legs and
    `qty`; its mid None while a leg has no price.
    """

@dataclasses.dataclass
class Question:
    """
    One question for the host's qask: its text, the entries to pick from (None: typed), and whether several may be ticked.
    """

    name: object
    choices: object = ...
    multiple: object = ...


def Q(text: object, choices: object | None = None) -> object:
    """
    A question answered by typing, or by picking one of `choices`; answered under `text`.
    """

def CB(text: object, choices: object) -> object:
    """
    A checkbox over `choices`, answered under `text` with the list of the ticked values.
    """

def tradeOrderCmp(trade: object) -> object:
    """
    Sort key of an open trade: its contract's local symbol (or symbol), then its limit price.
    """

def packRecord(value: object) -> bytes | None:
    """
    The packed form of a record that holds the broker library's contracts (their lists and
    maps included), or None for a value it does not pack (one without contracts, or with
    anything beside plain values and those records): the caller pickles that as before.
    """

def unpackRecord(packed: bytes) -> object:
    """
    The record a packed form holds, rebuilt as the pickler rebuilds it. A form cut short
    or altered is refused with ValueError.
    """

class RecordPacker:
    """
    packRecord for a record rewritten whole again and again (a client's quote snapshot after
    each line): each contract it packed is kept packed with what it read, and copied while
    it reads the same (a contract changed in any field, in place or not, is packed anew).
    It holds the contracts of the last value it packed until the next.
    """

    def __init__(self) -> None: ...

    def pack(self, value: object) -> bytes | None:
        """
        The packed form of `value`, as packRecord gives it, or None for a value it does not pack.
        """

def plainRecords(rows: object) -> bool:
    """
    Whether `rows` is a list or tuple of non-empty dicts whose values are all plain scalars (str,
    int, float, bool, None, Decimal, by their exact kinds).
    """

MARKET_DATA_REACH_TIMEOUT: float = 5.0

EDGAR_REACH_TIMEOUT: float = 5.0

def boundSetting(module: str, name: str, *, least: int = 0, most: int | None = None, none: bool = False) -> int | None:
    """
    The count or size `module`.`name` holds now: an int (not a bool) from `least` to `most`
    (default 2**40), or None where `none` allows it (no bound). Any other value is refused,
    naming the setting: TypeError for another kind, ValueError out of the range.
    """

def secondsSetting(module: str, name: str, *, least: float = 0.0, most: float | None = None, none: bool = False) -> float | None:
    """
    The wait `module`.`name` holds now, in seconds: a finite int or float from `least` to
    `most` (default 1e7), or None where `none` allows it; refused as boundSetting refuses.
    """

def amountSetting(module: str, name: str, *, least: float = 0.0, most: float | None = None, none: bool = False) -> float | None:
    """
    The amount `module`.`name` holds now (a rate, money): a finite int or float from `least`
    to `most` (default 2**53), or None where `none` allows it; refused as boundSetting refuses.
    """

def contractForName(text: object | None) -> object:
    """
    An unqualified contract for a symbol text (stock, index, "/ROOT" future, OCC option), or None when the text names no instrument.
    """

def lookupKey(contract: object) -> str:
    """The quote key under which the quote table files a contract."""

def nameForContract(contract: object) -> str:
    """
    The display name of a contract; its first word names the instrument as it is typed.
    """

def optionClass(underlying: str) -> str:
    """
    The class the host files an underlying's options by (SPX -> SPXW); any other symbol as it is.
    """

def underlyingOfClass(optionClass: str) -> str:
    """
    The underlying an option class belongs to (SPXW -> SPX); any other text as it is.
    """

def filedOptionName(name: str) -> str:
    """
    An option name in OCC form under the class the host files it by (SPX261221C05450000 -> SPXW261221C05450000); any other text as it is.
    """

def tickFieldsForContract(contract: object) -> str:
    """
    The generic tick list (comma-separated tick type numbers) to request with a contract's market data.
    """

def fetch_chain_oi_from_tradier(symbol: object, expiration: object) -> Coroutine:
    """Fetch option chain OI from Tradier API."""

def optionRecords(answer: object) -> list:
    """
    The option records of a chain answer ("options"."option"): a list of maps; a single map is a list of one, anything else none.
    """

def optionChainFromTradier(symbol: object, expiration: object) -> Coroutine:
    """
    The option chain answer of `symbol` at `expiration` (YYYY-MM-DD); None without TRADIER_KEY, said in a warning. A failed request reaches the caller.
    """

def getOptionChainOIFromTradier(symbol: object, expiration: object) -> Coroutine:
    """
    Open interest of `symbol`'s options expiring on `expiration` (YYYY-MM-DD) as a map (strike, side) -> open interest; None when no chain could be fetched.
    """

class Turns:
    """
    The turns of the event loop that the lines of one command share (InTurns): a
    turn's steps take at most a slice of `seconds` (and one step at least).
    """

    def __init__(self, seconds: float) -> None: ...

    def spent(self) -> bool:
        """
        Whether a step waits for the loop's next turn (this turn's slice is taken).
        """

class InTurns:
    """
    An awaitable of the line `run` (an awaitable) whose every step, once the turn's
    slice is taken, waits for the loop's next turn (`turns`, a Turns).
    """

    def __init__(self, run: object, turns: object) -> None: ...

    def __await__(self) -> object: ...

    def __iter__(self) -> object: ...

    def __next__(self) -> object: ...

    def send(self, value: object | None) -> object: ...

    def throw(self, *args) -> object: ...

    def close(self) -> None: ...

def isset(value: object | None) -> bool:
    """
    False for a value the broker library leaves unset (None, NaN, its unset markers), true otherwise.
    """
