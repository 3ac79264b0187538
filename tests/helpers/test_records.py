"""Stored records that hold broker contracts: packed natively (velkor.helpers.packRecord) and
kept in the host's store beside what it held before, each read back as it went in."""

import math
import pickle
import sqlite3

import diskcache
import pytest
from ib_async import Bag, ComboLeg, Contract, DeltaNeutralContract, Future, Option, Stock

from velkor.cli.host.session import PACKED_MODE, openCache
from velkor.helpers import RecordPacker, packRecord, unpackRecord


def option(strike: float, conId: int) -> Option:
    made = Option("SPY", "20260116", strike, "C", "SMART", conId=conId, multiplier="100")
    made.currency, made.localSymbol, made.tradingClass = "USD", f"SPY   260116C{conId:08d}", "SPY"
    return made


def odd_contract() -> Contract:
    """A contract that no class default describes: a field of another type, one added by hand,
    a NaN and a signed zero, a delta-neutral part."""
    made = Future("ES", "202603", "CME", conId=-7)
    made.strike = -0.0
    made.secId = math.nan
    made.note = ("kept", b"\x00\xff", None, True, 2**62)
    made.deltaNeutralContract = DeltaNeutralContract(conId=9, delta=0.5, price=math.inf)
    return made


def spread() -> Bag:
    return Bag(
        symbol="SPY",
        exchange="SMART",
        currency="USD",
        comboLegs=[ComboLeg(1, 1, "BUY", "SMART"), ComboLeg(2, 2, "SELL", "SMART")],
    )


def same(a, b) -> bool:
    """Equal as the pickler keeps values: the same types all the way down, dicts (an object's
    attributes too) in the same order, NaN as NaN."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return (a == b and math.copysign(1, a) == math.copysign(1, b)) or (a != a and b != b)
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if hasattr(a, "__dict__"):
        return same(vars(a), vars(b))
    return a == b


RECORDS = {
    "a snapshot": {
        "contracts": [Stock("AAPL", "SMART", "USD", conId=265598), spread(), option(590, 3)]
    },
    "a quote group": [option(590.5, 11), option(600, 12), Contract(conId=13)],
    "every kind of value": {"contracts": [odd_contract()], "saved": ["x", 1.5, {"ü": "é"}]},
}


@pytest.mark.parametrize("record", RECORDS.values(), ids=RECORDS)
def test_a_record_of_contracts_reads_back_as_the_pickler_keeps_it(record):
    packed = packRecord(record)
    assert packed is not None
    assert same(unpackRecord(packed), record)
    assert same(unpackRecord(packed), pickle.loads(pickle.dumps(record)))


@pytest.mark.parametrize(
    "value",
    [
        {"colors": {"toolbar": "dark"}},  # no contract: the store pickles it as before
        [595.0, 600.0],
        [option(590, 3), 2**64],  # an int past 64 bits
        [option(590, 3), "\ud800"],  # a text with no UTF-8 form
        [option(590, 3), {1: "a key that is no text"}],
        [option(590, 3), {"a", "set"}],
        [option(590, 3), ComboLeg(1, 1, "BUY", "SMART").__class__],  # a class, not a record
    ],
    ids=["no contract", "strikes", "big int", "surrogate", "int key", "set", "class"],
)
def test_what_it_cannot_pack_is_left_to_the_pickler(value):
    assert packRecord(value) is None


def test_a_self_containing_list_is_not_packed():
    looped = [option(590, 3)]
    looped.append(looped)
    assert packRecord(looped) is None


def test_a_packed_form_cut_short_or_altered_is_refused():
    packed = packRecord(RECORDS["every kind of value"])
    for end in range(len(packed)):
        with pytest.raises(ValueError, match="A stored record cannot be read"):
            unpackRecord(packed[:end])
    with pytest.raises(ValueError, match="bytes follow its end"):
        unpackRecord(packed + b"\0")
    foreign = packed.replace(b"ib_async.contract", b"ib_async.contrbct")
    with pytest.raises(ValueError, match="a class it cannot hold: ib_async.contrbct"):
        unpackRecord(foreign)  # never imports what a stored record names
    with pytest.raises(ValueError, match="a class it cannot hold"):
        unpackRecord(packed.replace(b"Future", b"Futurf"))
    for at in range(len(packed)):  # any byte altered: a value or ValueError, never a crash
        altered = bytearray(packed)
        altered[at] ^= 0xFF
        try:
            unpackRecord(bytes(altered))
        except ValueError:
            pass


def test_the_store_keeps_records_saved_before_and_packs_the_new(tmp_path):
    """A data directory that an earlier terminal filled (every value pickled) reads the same in
    the host's store, and what the host writes now comes back equal, a snapshot packed."""
    folder = tmp_path / "cache"
    earlier = diskcache.Cache(str(folder))
    saved = {
        ("quotes", "client-1"): {"contracts": [option(590, 3), option(600, 4)] * 2000},
        ("quotes", "tech"): [Stock("AAPL", "SMART", "USD", conId=265598)],
        ("colors", "client-1"): {"toolbar": "dark"},
        ("strikes", "SPY"): [590.0, 595.0],
    }
    for key, value in saved.items():
        earlier.set(key, value)
    earlier.close()
    store = openCache(folder)
    for key, value in saved.items():
        assert same(store.get(key), value)
    snapshot = {"contracts": [option(500 + k / 2, 100 + k) for k in range(5000)] + [spread()]}
    store.set(("quotes", "client-1"), snapshot)
    store.set(("quotes", "small"), {"contracts": [option(590, 3)]})
    store.close()
    store = openCache(folder)
    assert same(store.get(("quotes", "client-1")), snapshot)
    assert [c.conId for c in store.get(("quotes", "client-1"))["contracts"]][:2] == [100, 101]
    assert same(store.get(("quotes", "small")), {"contracts": [option(590, 3)]})
    rows = sqlite3.connect(folder / "cache.db").execute("SELECT key, mode FROM Cache")
    modes = {pickle.loads(key): mode for key, mode in rows}
    assert modes[("quotes", "client-1")] == PACKED_MODE
    assert modes[("colors", "client-1")] != PACKED_MODE


def _relabelled(contract):
    # The text it held is let go and another made at once: without the packer holding what it
    # read, the new text can take the old one's address.
    contract.localSymbol = "".join(["RELABEL", "LED-1"])
    contract.localSymbol = "".join(["RELABEL", "LED-2"])


def _relegged(bag):
    bag.comboLegs[0].ratio = 3


CHANGES = {  # what an option (or the spread) of the record undergoes between two writes
    "a text field set": lambda c: setattr(c, "localSymbol", "SPY   260116C00777000"),
    "the old text's address reused": _relabelled,
    "a price field set": lambda c: setattr(c, "strike", 777.0),
    "the conId set": lambda c: setattr(c, "conId", 777),
    "an attribute added": lambda c: setattr(c, "note", "added"),
    "an attribute removed": lambda c: delattr(c, "tradingClass"),
    "its class changed": lambda c: setattr(c, "__class__", Contract),
    "a delta-neutral part set": lambda c: setattr(
        c, "deltaNeutralContract", DeltaNeutralContract(9)
    ),
}
SPREAD_CHANGES = {
    "a leg changed in place": _relegged,
    "a leg added in place": lambda c: c.comboLegs.append(ComboLeg(9, 1, "BUY", "SMART")),
}


@pytest.mark.parametrize(
    ("change", "of"),
    [(change, "option") for change in CHANGES.values()]
    + [(change, "spread") for change in SPREAD_CHANGES.values()],
    ids=[*CHANGES, *SPREAD_CHANGES],
)
def test_a_packer_writes_a_changed_contract_changed_and_the_others_as_they_were(change, of):
    """A packer copies what it packed before of a contract that did not change; one that did, in
    any field, in place or not, is written as it is now (a stale snapshot is a lost quote)."""
    packer = RecordPacker()
    contracts = [option(500 + k, 100 + k) for k in range(50)] + [spread()]
    record = {"contracts": contracts}
    assert same(unpackRecord(packer.pack(record)), record)
    change(contracts[-1] if of == "spread" else contracts[30])
    del contracts[3]  # a row taken off: the others are found past it
    record = {"contracts": contracts + [contracts[0]]}  # and one twice
    assert same(unpackRecord(packer.pack(record)), record)
    assert same(unpackRecord(packer.pack(record)), record)  # and again, unchanged


def test_the_hosts_store_writes_a_snapshot_that_changed_between_lines(tmp_path):
    store = openCache(tmp_path / "cache")
    contracts = [option(500 + k, 100 + k) for k in range(300)]
    key = ("quotes", "client-1")
    store.set(key, {"contracts": contracts})
    contracts[5].localSymbol, contracts[9].strike = "SPY   260116C00777000", 777.0
    store.set(key, {"contracts": contracts[1:]})
    stored = store.get(key)["contracts"]
    assert same(stored, contracts[1:])
    assert (stored[4].localSymbol, stored[8].strike) == ("SPY   260116C00777000", 777.0)
    store.close()


def _nested(value, depth: int):
    for _ in range(depth):
        value = [value]
    return value


@pytest.mark.parametrize("make", [lambda: option(590, 3), spread], ids=["option", "spread"])
def test_a_packer_packs_a_contract_met_deeper_than_it_kept_it_as_pack_record_does(make):
    """A contract kept from a shallow record and met again near the nesting bound: what it nests
    may pass the bound there, so copying its bytes would write a record the read refuses."""
    contract = make()
    deepest = max(d for d in range(80) if packRecord(_nested(contract, d)) is not None)
    for depth in (deepest - 1, deepest, deepest + 1):
        packer = RecordPacker()
        packer.pack({"contracts": [contract]})
        record = _nested(contract, depth)
        packed = packer.pack(record)
        assert (packed is None) == (packRecord(record) is None), depth
        if packed is not None:
            assert same(unpackRecord(packed), record)
    packer = RecordPacker()  # kept deep, then met shallower: still copied and read back
    packer.pack(_nested(contract, deepest))
    assert same(unpackRecord(packer.pack([contract])), [contract])
