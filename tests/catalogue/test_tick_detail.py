"""The futures tick-detail table FUTS_TICK_DETAIL: its 150 stored rows, exact ticks and the
value-per-tick rule."""

import dataclasses
import re
from collections import Counter
from decimal import Decimal

import pytest

from velkor.morvatch import FUTS_EXCHANGE, FUTS_TICK_DETAIL, FutureDetail

KEYS_BY_EXCHANGE = {
    "CME": "6A 6L 6B PJY 6C E7 J7 6E RP RY RF SIR 6J KRW 6M M6A MCD MSF M6E M6B MIR 6N 6R 6Z SEK 6S SR1 SR3 BTC "
    "ETH MBT NQ RTY ES EMD MNQ M2K MES MET NKD NIY GF HE LE PRK BLK CB CSC DA DK DY LBR NF",
    "CBOT": "ZN N1U ZT ZQ ZB Z3N ZF F1U 10Y MTN MWN TN UB AW ZLT ZCT ZST ZMT ZWT ZC KE XC XB XW ZO ZR ZL ZS ZM ZW "
    "RE YM MYM",
    "NYMEX": "BZ GCL CLT QM GHO HOT GNG QG NGT MCL MNG HH GRB RBT MHG GPA GPL",
    "EUREX": "CONF FBTP FOAT FGBM FGBL FGBX FGBS FBTS FDAX FSTX FESX FDXS FSXE FDXM FTDX FVS",
    "ICEUS": "DX-M MFS MME CC-M CC-M-S KC-M KC-M-S CT-M-S CT-M OJ-M-S OJ-M SB-M SB-M-S",
    "COMEX": "GHG MGC GGC SIL QC QO QI GSI",
    "SMFE": "S10Y S2Y S30Y",
    "CFE": "VX VXM VXT",
    "Coinbase Derivatives": "BIT ET",
    "MGE": "MWE",
    "ICEUSRP": "FNG",
}

TICKS = {
    "1E-7": "KRW",
    "5E-7": "6J",
    "0.000001": "J7",
    "0.000005": "6R",
    "0.00001": "6M SEK",
    "0.000025": "6Z",
    "0.00005": "6A 6L 6C 6E RP 6N 6S",
    "0.0001": "6B E7 RF M6A MCD MSF M6E M6B GHO GRB ZLT ZL CT-M-S CT-M SB-M SB-M-S",
    "0.00025": "CB DY NF",
    "0.0005": "GHG MHG KC-M KC-M-S OJ-M-S OJ-M",
    "0.001": "GNG MNG HH 10Y BLK CSC",
    "0.00125": "XC XB XW",
    "0.002": "QC",
    "0.0025": "ZQ SR1 SR3 ZCT ZST ZWT ZC KE MWE ZO ZS ZW",
    "0.00390625": "ZT Z3N",
    "0.005": "DX-M QG FGBS ZR SIL GSI",
    "0.0078125": "ZF F1U",
    "0.01": "PJY RY SIR MIR BZ GCL MCL CONF FBTP FOAT FGBM FGBL FBTS S10Y S2Y S30Y AW VXT DA DK",
    "0.0125": "QI",
    "0.015625": "ZN N1U MTN TN",
    "0.02": "FGBX",
    "0.025": "QM GF HE LE PRK",
    "0.03125": "ZB MWN UB",
    "0.05": "VX VXM FVS",
    "0.1": "ZMT ZM RE RTY EMD M2K MFS MME MGC GGC GPL",
    "0.2": "FNG",
    "0.25": "NQ ES MNQ MES QO",
    "0.5": "ETH MET ET FTDX GPA LBR",
    "1": "CLT HOT NGT RBT FDAX FSTX YM FESX FDXS MYM FSXE FDXM CC-M CC-M-S",
    "5": "BTC MBT BIT NKD NIY",
}

# key: exchange, name, size, months, tick, decimals, value per tick
WHOLE_ROWS = {
    "6A": ("CME", "Aussie Dollar", "100000 AUD", "FGHJKMNQUVXZ", "0.00005", 5, "$5"),
    "PJY": ("CME", "British Pound/Japanese Yen", "125000 GBP", "HMUZ", "0.01", 2, "¥1250"),
    "RP": ("CME", "Euro/British Pound", "125000 EUR", "FGHJKMNQUVXZ", "0.00005", 5, "£6.25"),
    "RF": ("CME", "Euro/Swiss Franc", "125000 EUR", "HMUZ", "0.0001", 4, "CHF12.5"),
    "6J": ("CME", "Japanese Yen", "12500000 JPY", "FGHJKMNQUVXZ", "5E-7", 7, "$6.25"),
    "DX-M": ("ICEUS", "US Dollar Index", "1000 x Index Value", "HMUZ", "0.005", 3, "$5"),
    "GCL": ("NYMEX", "Crude Oil", "1000 barrels", "FGHJKMNQUVXZ", "0.01", 2, "$10"),
    "ZN": ("CBOT", "10 Yr US T-Note", "100000 USD", "HMUZ", "0.015625", 6, "$1562.5"),
    "ZT": ("CBOT", "2 Yr US T-Note", "20000 USD", "HMUZ", "0.00390625", 8, "$78.125"),
    "ZQ": (
        "CBOT",
        "30 Day Fed Fund",
        "4167 x Contract IMM Index",
        "FGHJKMNQUVXZ",
        "0.0025",
        4,
        "$10.4175",
    ),
    "ZB": ("CBOT", "30 Yr US T-Bonds", "10000 USD", "HMUZ", "0.03125", 5, "$312.5"),
    "ZF": ("CBOT", "5 Yr T-Note", "10000 USD", "HMUZ", "0.0078125", 7, "$78.125"),
    "CONF": ("EUREX", "CONF Fut", "10000 CHF", "HMUZ", "0.01", 2, "€100"),
    "FOAT": ("EUREX", "EURO OAT FUTURE 8,5- 10,5 YEAR", "100000 EUR", "HMUZ", "0.01", 2, "€1000"),
    "FGBX": ("EUREX", "Euro-Buxl", "100000 EUR", "HMUZ", "0.02", 2, "€2000"),
    "10Y": (
        "CBOT",
        "Micro 10-Year Yield",
        "1000 x current price",
        "FGHJKMNQUVXZ",
        "0.001",
        3,
        "$1",
    ),
    "UB": ("CBOT", "Ultra T-Bond", "100000 USD", "HMUZ", "0.03125", 5, "$3125"),
    "VX": (
        "CFE",
        "CBOE Volatility Index (VIX)",
        "1000 X Index Value",
        "FGHJKMNQUVXZ",
        "0.05",
        2,
        "$50",
    ),
    "BTC": ("CME", "CME Bitcoin Futures", "5 Bitcoin", "FGHJKMNQUVXZ", "5", 0, "$25"),
    "MET": ("CME", "Micro Ether", "1 (0.10 Ether)", "FGHJKMNQUVXZ", "0.5", 1, "$0.5"),
    "BIT": (
        "Coinbase Derivatives",
        "Nano Bitcoin",
        "0.01 Bitcoin",
        "FGHJKMNQUVXZ",
        "5",
        0,
        "$0.05",
    ),
    "NIY": ("CME", "Nikkei 225/Yen", "500 X Index Value", "FGHJKMNQUVXZ", "5", 0, "¥2500"),
    "QI": ("COMEX", "miNY Silver", "2500 ounces", "FHKNUZ", "0.0125", 4, "$31.25"),
    "OJ-M": ("ICEUS", "Frozen OJ", "15000 15K lbs", "FHKNUX", "0.0005", 4, "$7.5"),
    "LBR": ("CME", "Lumber Futures", "27500 board feet", "FHKNUX", "0.5", 1, "$13750"),
    "CLT": ("NYMEX", "Crude Oil TAS", "10 (1 Futures contract)", "FGHJKMNQUVXZ", "1", 0, "$10"),
    "HOT": ("NYMEX", "Heating Oil TAS", "4 (1 Futures contract)", "FGHJKMNQUVXZ", "1", 0, "$4"),
    "NGT": (
        "NYMEX",
        "HH Natural Gas TAS",
        "10 (1 Futures contract)",
        "FGHJKMNQUVXZ",
        "1",
        0,
        "$10",
    ),
    "RBT": ("NYMEX", "RBOB Gasoline TAS", "4 (1 Futures contract)", "FGHJKMNQUVXZ", "1", 0, "$4"),
    "ZLT": ("CBOT", "CBOT Bean Oil TAS", "60000 pounds", "FHKNQUVZ", "0.0001", 4, "$6"),
    "ZCT": ("CBOT", "CBOT Corn TAS", "5000 bushels", "HKNUZ", "0.0025", 4, "$12.5"),
    "ZST": ("CBOT", "CBOT Soybean TAS", "5000 bushels", "FHKNQUX", "0.0025", 4, "$12.5"),
    "ZMT": ("CBOT", "CBOT Soymeal TAS", "100 short tons", "FHKNQUVZ", "0.1", 1, "$10"),
    "ZWT": ("CBOT", "CBOT Wheat TAS", "5000 bushels", "HKNUZ", "0.0025", 4, "$12.5"),
    "VXT": (
        "CFE",
        "Volatility Index TAS",
        "1000 (1 Futures contract)",
        "FGHJKMNQUVXZ",
        "0.01",
        2,
        "$10",
    ),
    "CC-M-S": ("ICEUS", "Cocoa TAS", "10 (1 Futures contract)", "HKNUZ", "1", 0, "$10"),
    "KC-M-S": (
        "ICEUS",
        'Coffee "C" TAS',
        "37500 (1 Futures contract)",
        "HKNUZ",
        "0.0005",
        4,
        "$18.75",
    ),
    "CT-M-S": (
        "ICEUS",
        "Cotton No. 2 TAS",
        "50000 (1 Futures contract)",
        "HKNVZ",
        "0.0001",
        4,
        "$5",
    ),
    "OJ-M-S": ("ICEUS", "FCOJ-A TAS", "15000 (1 Futures contract)", "FHKNUX", "0.0005", 4, "$7.5"),
    "SB-M-S": (
        "ICEUS",
        "Sugar No. 11 TAS",
        "112000 (1 Futures contract)",
        "HKNV",
        "0.0001",
        4,
        "$11.2",
    ),
}

# TAS row -> base row: name and size of the base, and whether the tick is the base's own.
TAS_BASES = {
    "ZLT": ("ZL", "Soybean Oil", None),
    "ZCT": ("ZC", "Corn", None),
    "ZST": ("ZS", "Soybeans", None),
    "ZMT": ("ZM", "Soymeal", None),
    "ZWT": ("ZW", "Wheat", None),
    "CC-M-S": ("CC-M", "Cocoa", "10 metric tonnes"),
    "KC-M-S": ("KC-M", "Coffee", "37500 pounds"),
    "CT-M-S": ("CT-M", "Cotton No.2", "50000 pounds"),
    "OJ-M-S": ("OJ-M", "Frozen OJ", "15000 15K lbs"),
    "SB-M-S": ("SB-M", "Sugar No. 11", "112000 pounds"),
}
OWN_TICK_BASES = {
    "GCL": ("Crude Oil", "1000 barrels", "0.01", "$10"),
    "GHO": ("Heating Oil", "42000 gallons", "0.0001", "$4.2"),
    "GNG": ("HH Natural Gas", "10000 mmBtu", "0.001", "$10"),
    "GRB": ("RBOB Gasoline", "42000 gallons", "0.0001", "$4.2"),
}


def test_keys_by_exchange():
    assert len(FUTS_TICK_DETAIL) == 150
    assert all(record.symbol == key for key, record in FUTS_TICK_DETAIL.items())
    by_exchange = {}
    for key, record in FUTS_TICK_DETAIL.items():
        by_exchange.setdefault(record.exchange, []).append(key)
    assert by_exchange == {exchange: keys.split() for exchange, keys in KEYS_BY_EXCHANGE.items()}


def test_ticks_are_exact_decimals_with_their_written_exponent():
    expected = {key: tick for tick, keys in TICKS.items() for key in keys.split()}
    assert len(expected) == 150
    for key, record in FUTS_TICK_DETAIL.items():
        assert type(record.tick) is Decimal and str(record.tick) == expected[key], key
        assert record.tick.as_tuple() == Decimal(expected[key]).as_tuple(), key
        assert record.decimals == -record.tick.as_tuple().exponent, key
    assert FUTS_TICK_DETAIL["ZT"].tick == Decimal(1) / 256
    assert [FUTS_TICK_DETAIL[k].decimals for k in ("KRW", "6J", "ZT", "BTC", "CLT")] == [
        7,
        7,
        8,
        0,
        0,
    ]


@pytest.mark.parametrize("key", WHOLE_ROWS)
def test_whole_rows(key):
    exchange, name, size, months, tick, decimals, value = WHOLE_ROWS[key]
    assert FUTS_TICK_DETAIL[key] == FutureDetail(
        symbol=key,
        exchange=exchange,
        name=name,
        size=size,
        months=months,
        tick=Decimal(tick),
        decimals=decimals,
        valuePerTick=value,
    )


def test_tas_rows_match_their_base_rows():
    def fields(record, *names):
        return tuple(getattr(record, n) for n in names)

    for tas, (base_key, name, base_size) in TAS_BASES.items():
        row, base = FUTS_TICK_DETAIL[tas], FUTS_TICK_DETAIL[base_key]
        assert base.name == name
        same = ("exchange", "months", "tick", "decimals", "valuePerTick")
        assert fields(row, *same) == fields(base, *same), tas
        if base_size is None:
            assert row.size == base.size
        else:
            assert (
                base.size == base_size
                and row.size == base_size.split()[0] + " (1 Futures contract)"
            )
    for key, (name, size, tick, value) in OWN_TICK_BASES.items():
        record = FUTS_TICK_DETAIL[key]
        assert (record.name, record.size, str(record.tick), record.valuePerTick, record.months) == (
            name,
            size,
            tick,
            value,
            "FGHJKMNQUVXZ",
        )
    tas_rows = [key for key, record in FUTS_TICK_DETAIL.items() if record.name.endswith("TAS")]
    assert len(tas_rows) == 15
    assert sum(r.size.endswith(" (1 Futures contract)") for r in FUTS_TICK_DETAIL.values()) == 10


def _plain(number):
    text = format(number, "f")
    return text.rstrip("0").rstrip(".") if "." in text else text


def test_value_per_tick_is_the_leading_size_times_the_tick():
    signs = Counter()
    for key, record in FUTS_TICK_DETAIL.items():
        sign, amount = re.fullmatch(
            r"(\$|€|¥|£|CHF)(\d+(?:\.\d*[1-9])?)", record.valuePerTick
        ).groups()
        signs[sign] += 1
        assert amount == _plain(Decimal(record.size.split()[0]) * record.tick), key
    assert signs == {"$": 129, "€": 16, "¥": 3, "£": 1, "CHF": 1}
    assert {k for k, r in FUTS_TICK_DETAIL.items() if r.valuePerTick.startswith("€")} == set(
        KEYS_BY_EXCHANGE["EUREX"].split()
    )
    assert [FUTS_TICK_DETAIL[k].valuePerTick for k in ("PJY", "RY", "NIY", "RP", "RF")] == [
        "¥1250",
        "¥1250",
        "¥2500",
        "£6.25",
        "CHF12.5",
    ]


def test_months_and_size_forms():
    months = Counter(record.months for record in FUTS_TICK_DETAIL.values())
    assert months == {
        "FGHJKMNQUVXZ": 60,
        "HMUZ": 55,
        "HKNUZ": 13,
        "FHKNQUVZ": 4,
        "FHKNUX": 4,
        "FHKNQUX": 3,
        "GJMQVZ": 3,
        "GJKMNQVZ": 2,
        "HKNVZ": 2,
        "HKNV": 2,
        "FHJKQUVX": 1,
        "FHKNUZ": 1,
    }
    sizes = {key: record.size for key, record in FUTS_TICK_DETAIL.items()}
    assert sum(s.endswith(" X Index Value") for s in sizes.values()) == 25
    assert {k for k, s in sizes.items() if s.endswith(" x Index Value")} == {"DX-M", "EMD"}
    assert {k for k, s in sizes.items() if s.endswith(" x current price")} == {
        "10Y",
        "S10Y",
        "S2Y",
        "S30Y",
    }
    assert {k: s for k, s in sizes.items() if "Contract IMM Index" in s} == {
        "ZQ": "4167 x Contract IMM Index",
        "SR1": "4167 x Contract IMM Index",
        "SR3": "2500 x Contract IMM Index",
    }
    assert all(re.fullmatch(r"\d+(\.\d+)? \S.*", s) for s in sizes.values())


def test_keys_match_exactly_without_fallback():
    for key in (
        "CL",
        "GC",
        "NG",
        "HO",
        "RB",
        "SI",
        "HG",
        "PA",
        "PL",
        "CC",
        "KC",
        "CT",
        "OJ",
        "SB",
        "DX",
        "cc-m",
        "CC-M ",
        "6j",
        "ZT-M",
    ):
        assert FUTS_TICK_DETAIL.get(key) is None
    assert FUTS_TICK_DETAIL["CC-M"].name == "Cocoa"
    assert len(set(FUTS_TICK_DETAIL) - set(FUTS_EXCHANGE)) == 47


def test_future_detail_is_a_plain_mutable_dataclass():
    assert [f.name for f in dataclasses.fields(FutureDetail)] == [
        "symbol",
        "exchange",
        "name",
        "size",
        "months",
        "tick",
        "decimals",
        "valuePerTick",
    ]
    assert repr(FUTS_TICK_DETAIL["6J"]) == (
        "FutureDetail(symbol='6J', exchange='CME', name='Japanese Yen', size='12500000 JPY', "
        "months='FGHJKMNQUVXZ', tick=Decimal('5E-7'), decimals=7, valuePerTick='$6.25')"
    )
    with pytest.raises(TypeError):
        FutureDetail(
            symbol="X", exchange="CME", name="X", size="1", months="H", tick=Decimal(1), decimals=0
        )
    zt = FUTS_TICK_DETAIL["ZT"]
    assert type(zt) is FutureDetail and list(vars(zt)) == [
        f.name for f in dataclasses.fields(FutureDetail)
    ]
    copy = dataclasses.replace(zt)
    assert copy == FUTS_TICK_DETAIL["ZT"] and copy is not FUTS_TICK_DETAIL["ZT"]
    copy.decimals = 3
    assert copy != FUTS_TICK_DETAIL["ZT"]
    with pytest.raises(TypeError):
        copy < FUTS_TICK_DETAIL["ZT"]  # noqa: B015
