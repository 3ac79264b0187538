"""The futures product table FUTS_EXCHANGE: its stored rows, the weekly VIX and event-contract
rows, the trading-class aliases (one shared record each) and the clash check."""

import dataclasses
import re
import sys

import pytest

from velkor import morvatch
from velkor.morvatch import FUTS_EXCHANGE, FutureSymbol, addTradingClassToTopLevel
from support import bounds

# The stored rows by exchange, in table order: "KEY" (class equals the key) or "KEY=CLASS";
# "VX01..VX52" stands for the weekly rows. Currency: the exchange's, or the exception listed;
# options: listed for the keys named (or for every key but those named).
EVERY = object()
PRODUCTS = [
    (
        "CBOT",
        "USD",
        {},
        ("only", "KE UB YM ZB ZC ZF ZL ZM ZN ZO ZQ ZR ZS ZT ZW"),
        [
            "10Y",
            "2YY",
            "30Y",
            "5YY",
            "AIGCI=AW",
            "DHB",
            "AC=EH",
            "HYB",
            "IQB",
            "KE",
            "MTN",
            "MWN",
            "MYM",
            "MZC",
            "MZL",
            "MZM",
            "MZS",
            "MZW",
            "DJUSRE=RX",
            "TN",
            "TWE",
            "UB",
            "YC=XC",
            "YK=XK",
            "YW=XW",
            "YIA",
            "YIC",
            "YID",
            "YIT",
            "YIW",
            "YM",
            "Z3N",
            "ZB",
            "ZC",
            "ZF",
            "ZL",
            "ZM",
            "ZN",
            "ZO",
            "ZQ",
            "ZR",
            "ZS",
            "ZT",
            "ZW",
        ],
    ),
    (
        "CFE",
        "USD",
        {},
        ("only", "IBXXIBIG VIX"),
        ["IBXXIBHY=IBHY", "IBXXIBIG=IBIG", "VIX=VX", "VX01..VX52", "VXM"],
    ),
    (
        "CME",
        "USD",
        {
            "CAD": "ACDX ECD",
            "JPY": "AJY CJY NIY MNI PJY RY SJY",
            "EUR": "BTCEURRR ECK EHF EPZ ESTR ETHEURRR RME",
            "CNH": "CNH MNH",
            "AUD": "EAD",
            "CHF": "PSF RF",
            "GBP": "RP SONIA",
        },
        (
            "only",
            "AUD GBP CAD EUR JPY BRE MXP NZD RUR_* CHF BRR CZK DA EHF EMD EPZ ES ETHUSDRR GF HE HUF ILS KRW "
            "LE MBT MES MET MNQ NQ PLN RMB RME RTY RY SOFR3",
        ),
        [
            "AUD=6A",
            "GBP=6B",
            "CAD=6C",
            "EUR=6E",
            "JPY=6J",
            "BRE=6L",
            "MXP=6M",
            "NZD=6N",
            "RUR *=6R",
            "CHF=6S",
            "ZAR=6Z",
            "ACDX=ACD",
            "AJY",
            "BFF",
            "BQX=BIO",
            "BOS",
            "BRR=BTC",
            "BTCEURRR=BTE",
            "CB",
            "CHI",
            "CLP=CHP",
            "CJY",
            "CNH",
            "CSC",
            "CUS",
            "CZK",
            "DA=DC",
            "DEN",
            "DY",
            "E7",
            "EAD",
            "ECD",
            "ECK",
            "EHF",
            "EMD",
            "NIY=ENY",
            "EPZ",
            "ES",
            "SPXESUP=ESG",
            "ESTR=ESR",
            "ETHEURRR=ETE",
            "ETHUSDRR=ETH",
            "GSCI=GD",
            "GDK",
            "GF",
            "NF=GNF",
            "HE",
            "HUF",
            "IBAA=IBV",
            "ILS",
            "J7",
            "KRW",
            "LAV",
            "LAX",
            "LBR",
            "LE",
            "M2K",
            "M6A",
            "M6B",
            "M6E",
            "MBT",
            "MCD",
            "MES",
            "MET",
            "MIA",
            "MIR",
            "MNH",
            "MNI",
            "MNK",
            "MNQ",
            "MSF",
            "NKD",
            "NOK",
            "NQ",
            "NYM",
            "PJY",
            "PLN",
            "PSF",
            "RF",
            "RMB",
            "RME",
            "RP",
            "RS1",
            "RSG",
            "RSV",
            "RTY",
            "RY",
            "SPXDIVAN=SDA",
            "SDG",
            "SEK",
            "SFR",
            "SGX=SG",
            "SIR",
            "SJY",
            "SMC",
            "SONIA=SON",
            "SOFR1=SR1",
            "SOFR3=SR3",
            "SVX=SU",
            "TBF3",
            "WDC",
            "IXB=XAB",
            "IXE=XAE",
            "SIXM=XAF",
            "IXI=XAI",
            "SIXT=XAK",
            "IXR=XAP",
            "SIXRE=XAR",
            "IXU=XAU",
            "IXV=XAV",
            "IXY=XAY",
            "XAZ",
        ],
    ),
    (
        "COMEX",
        "USD",
        {"CNH": "SGC"},
        ("only", "GC HG MGC SI"),
        [
            "1OZ",
            "ALI",
            "GC",
            "HG",
            "HRC",
            "MGC",
            "MHG",
            "QC",
            "QI",
            "QO",
            "SGC",
            "SGUF=SGU",
            "SI",
            "UX",
        ],
    ),
    ("ENDEX", "EUR", {}, ("only", "TFM"), ["ECF", "TFM"]),
    (
        "EUREX",
        "EUR",
        {
            "CHF": "CONF SLI SMIDP SMI SMIM",
            "KRW": "KS200.EU KWY.EU K200M.EU",
            "USD": "DJUBS M1CN M1MS M1EF M1IN MXJPUS M1TW M1WO MXWO",
        },
        (
            "except",
            "CONF FBON BTS DJUBS KWY.EU SD3ED DDXDIVPT DBEA DJESL DJ200L DJESM M1CN M1MS M1EF MXEU M7EU "
            "M1IN MXJPUS K200M.EU M1TW MBWO M1WO MXWO OAT DJESS DJ200S SXXPESGX SMIDP MDAX ST3 SX86P DJES",
        ),
        [
            "CONF",
            "KS200.EU=FBK2",
            "FBON",
            "BTP=FBTP",
            "BTS=FBTS",
            "DJUBS=FCCO",
            "KWY.EU=FCUW",
            "SD3ED=FD3D",
            "DAX=FDAX",
            "DDAX=FDIV",
            "DDXDIVPT=FDVD",
            "DBEA=FEBD",
            "DJSD=FEDV",
            "ESA=FESA",
            "SX7E=FESB",
            "SX4E=FESC",
            "ESE=FESE",
            "ESF=FESF",
            "SXNE=FESG",
            "SXDE=FESH",
            "ESI=FESI",
            "ESM=FESM",
            "SXOE=FESN",
            "SX3E=FESO",
            "SXRE=FESR",
            "SXPE=FESS",
            "SXKE=FEST",
            "ESU=FESU",
            "SXTE=FESV",
            "ESTX50=FESX",
            "SX8E=FESY",
            "SXQE=FESZ",
            "EU3=FEU3",
            "DESX5=FEXD",
            "OMXH25=FFOX",
            "GBL=FGBL",
            "GBM=FGBM",
            "GBS=FGBS",
            "GBX=FGBX",
            "DJESL=FLCE",
            "DJ200L=FLCP",
            "DJESM=FMCE",
            "M1CN=FMCH",
            "DJ200=FMCP",
            "M1MS=FMEA",
            "M1EF=FMEM",
            "MXEU=FMEP",
            "M7EU=FMEU",
            "M1IN=FMIN",
            "MXJPUS=FMJP",
            "K200M.EU=FMK2",
            "M1TW=FMTW",
            "MBWO=FMWN",
            "M1WO=FMWO",
            "MXWO=FMWP",
            "OAT=FOAT",
            "DJESS=FSCE",
            "DJ200S=FSCP",
            "SXXPESGX=FSEG",
            "SLI=FSLI",
            "SMIDP=FSMD",
            "SMI=FSMI",
            "SMIM=FSMM",
            "MDAX=FSMX",
            "ST3=FST3",
            "SXAP=FSTA",
            "SX7P=FSTB",
            "SX4P=FSTC",
            "SXEP=FSTE",
            "SXFP=FSTF",
            "SXNP=FSTG",
            "SXDP=FSTH",
            "SXIP=FSTI",
            "SX86P=FSTL",
            "SXMP=FSTM",
            "SXOP=FSTN",
            "SX3P=FSTO",
            "SXRP=FSTR",
            "SXPP=FSTS",
            "SXKP=FSTT",
            "SX6P=FSTU",
            "SXTP=FSTV",
            "STX=FSTX",
            "SX8P=FSTY",
            "SXQP=FSTZ",
            "TDX=FTDX",
            "V2TX=FVS",
            "DJES=FXXE",
            "DJ600=FXXP",
        ],
    ),
    (
        "ICEUS",
        "JPY",
        {"USD": "EO MP", "GBP": "GB", "CHF": "RZ SS"},
        ("only", ""),
        ["EJ=KEJ", "EO=KEO", "GB=KGB", "RZ=KRZ", "ZY=KZY", "MP", "SS", "SY"],
    ),
    (
        "NYBOT",
        "USD",
        {"CAD": "RS"},
        ("except", "LRC30APR NYFANG RS SF"),
        ["LRC30APR=30C", "CC", "CT", "DX", "NYFANG=FNG", "KC", "OJ", "RS", "SB", "SF"],
    ),
    (
        "NYMEX",
        "USD",
        {},
        ("only", "BZ CL HO MCL NG RB"),
        [
            "BB",
            "BZ",
            "CL",
            "HH",
            "HHW",
            "HO",
            "HP",
            "MCL",
            "MHO",
            "MHNG=MNG",
            "MRB",
            "NG",
            "PA",
            "PL",
            "QG",
            "QM",
            "RB",
            "TT",
        ],
    ),
    (
        "NYSELIFFE",
        "USD",
        {},
        ("only", ""),
        ["M1MSA=ASN", "M1EU=EU9", "M1JP=JPP", "MXEA=MFS", "MXEF=MME", "MXUS=MUN"],
    ),
]
EXCHANGE_SIZES = {
    "CBOT": 44,
    "CFE": 56,
    "CME": 112,
    "COMEX": 14,
    "ENDEX": 2,
    "EUREX": 89,
    "ICEUS": 8,
    "NYBOT": 10,
    "NYMEX": 18,
    "NYSELIFFE": 6,
}
EVENT_CONTRACTS = [
    "ECBTC",
    "ECCL",
    "ECNG",
    "ECES",
    "ECNQ",
    "ECRTY",
    "ECYM",
    "EC6E",
    "ECGC",
    "ECSI",
    "ECHG",
]


def _names(text):
    return {name.replace("_", " ") for name in text.split()}  # "RUR_*" is the key "RUR *"


def expected_rows():
    """(key, symbol, exchange, tradingClass, currency, hasOptions) of every stored row, in order."""
    rows = []
    for exchange, currency, exceptions, (rule, listed), keys in PRODUCTS:
        currency_of = {key: code for code, named in exceptions.items() for key in _names(named)}
        has_options = (
            (lambda k, listed=listed: k in _names(listed))
            if rule == "only"
            else (lambda k, listed=listed: k not in _names(listed))
        )
        for entry in keys:
            if entry == "VX01..VX52":
                rows += [
                    (f"VX{n:02d}", "VIX", exchange, f"VX{n:02d}", "USD", False)
                    for n in range(1, 53)
                ]
                continue
            key, _, trading_class = entry.partition("=")
            rows.append(
                (
                    key,
                    key,
                    exchange,
                    trading_class or key,
                    currency_of.get(key, currency),
                    has_options(key),
                )
            )
    return rows


def row_of(key, record):
    return (
        key,
        record.symbol,
        record.exchange,
        record.tradingClass,
        record.currency,
        record.hasOptions,
    )


def test_stored_rows_come_first_in_table_order():
    expected = expected_rows()
    assert len(expected) == 359
    entries = list(FUTS_EXCHANGE.items())
    assert [row_of(key, record) for key, record in entries[:359]] == expected
    counts = {}
    for _, _, exchange, *_ in expected:
        counts[exchange] = counts.get(exchange, 0) + 1
    assert counts == EXCHANGE_SIZES


def test_event_contracts_follow_then_the_aliases_in_row_order():
    keys = list(FUTS_EXCHANGE)
    assert keys[359:370] == EVENT_CONTRACTS
    for symbol in EVENT_CONTRACTS:
        assert FUTS_EXCHANGE[symbol] == FutureSymbol(symbol, "CME", symbol, symbol, "USD", False)
    classes = [
        trading_class for key, _, _, trading_class, _, _ in expected_rows() if trading_class != key
    ]
    assert keys[370:] == classes and len(classes) == 152


def test_counts_and_shared_alias_records():
    assert len(FUTS_EXCHANGE) == 522
    assert len({id(record) for record in FUTS_EXCHANGE.values()}) == 370
    for key in list(FUTS_EXCHANGE)[370:]:
        record = FUTS_EXCHANGE[key]
        assert record.tradingClass == key and record.symbol != key
        assert FUTS_EXCHANGE[record.symbol] is record


def test_weekly_vix_rows_follow_their_product():
    keys = list(FUTS_EXCHANGE)
    start = keys.index("VIX") + 1
    assert keys[start : start + 52] == [f"VX{n:02d}" for n in range(1, 53)]
    assert keys[start + 52] == "VXM"
    for n in (1, 9, 10, 52):
        assert FUTS_EXCHANGE[f"VX{n:02d}"] == FutureSymbol(
            "VIX", "CFE", f"CBOE VOLATILITY INDEX EXPIRATION WEEK {n}", f"VX{n:02d}", "USD", False
        )


@pytest.mark.parametrize(
    "key, same_as, fields",
    [
        ("VX", "VIX", ("VIX", "CFE", "CBOE VOLATILITY INDEX", "VX", "USD", True)),
        ("6E", "EUR", ("EUR", "CME", "EUROPEAN MONETARY UNION EURO", "6E", "USD", True)),
        ("6R", "RUR *", ("RUR *", "CME", "RUSSIAN RUBLE IN US DOLLARS", "6R", "USD", True)),
        (
            "FBK2",
            "KS200.EU",
            ("KS200.EU", "EUREX", FUTS_EXCHANGE["KS200.EU"].name, "FBK2", "KRW", True),
        ),
        (
            "SR3",
            "SOFR3",
            (
                "SOFR3",
                "CME",
                "SECURED OVERNIGHT FINANCING RATE 3-MONTH AVERAGE OF RATES",
                "SR3",
                "USD",
                True,
            ),
        ),
    ],
)
def test_alias_and_symbol_give_one_record(key, same_as, fields):
    assert FUTS_EXCHANGE[key] is FUTS_EXCHANGE[same_as]
    assert FUTS_EXCHANGE[key] == FutureSymbol(*fields)


@pytest.mark.parametrize(
    "key", ["es", "RUR", "VX1", "VX00", "VX53", " ES", "ES ", "ks200.eu", "CL-M", ""]
)
def test_keys_match_exactly(key):
    assert key not in FUTS_EXCHANGE and FUTS_EXCHANGE.get(key) is None


def test_same_name_separate_records():
    assert FUTS_EXCHANGE["E7"] is not FUTS_EXCHANGE["M6E"]
    assert FUTS_EXCHANGE["E7"].name == FUTS_EXCHANGE["M6E"].name == FUTS_EXCHANGE["EUR"].name
    australian = [FUTS_EXCHANGE[k] for k in ("AUD", "ACDX", "AJY", "M6A")]
    assert {(r.exchange, r.name) for r in australian} == {("CME", "AUSTRALIAN DOLLAR")}
    assert [(r.currency, r.tradingClass, r.hasOptions) for r in australian] == [
        ("USD", "6A", True),
        ("CAD", "ACD", False),
        ("JPY", "AJY", False),
        ("USD", "M6A", False),
    ]


NAMES = {
    "VIX": "CBOE VOLATILITY INDEX",
    "VXM": "MINI CBOE VOLATILITY INDEX FUTURES",
    "ES": "E-MINI S&P 500",
    "MES": "MICRO E-MINI S&P 500 STOCK PRICE INDEX",
    "NQ": "E-MINI NASDAQ 100",
    "YM": "E-MINI DOW JONES INDUSTRIAL AVERAGE",
    "RTY": "E-MINI RUSSELL 2000 INDEX",
    "ZB": "US TREASURY BOND",
    "ZN": "10 YEAR US TREASURY NOTE",
    "SOFR3": "SECURED OVERNIGHT FINANCING RATE 3-MONTH AVERAGE OF RATES",
    "GBL": "EURO BUND (10 YEAR BOND)",
    "DAX": "DAX 40 INDEX (DEUTSCHE AKTIEN XCHANGE 40)",
    "ESTX50": "EURO STOXX50",
    "V2TX": "VSTOXX VOLATILITY INDEX",
    "CL": "LIGHT SWEET CRUDE OIL",
    "NG": "HENRY HUB NATURAL GAS",
    "GC": "GOLD",
    "SI": "SILVER INDEX",
    "ZC": "CORN FUTURES",
    "AUD": "AUSTRALIAN DOLLAR",
    "ACDX": "AUSTRALIAN DOLLAR",
    "AJY": "AUSTRALIAN DOLLAR",
    "M6A": "AUSTRALIAN DOLLAR",
    "EUR": "EUROPEAN MONETARY UNION EURO",
    "E7": "EUROPEAN MONETARY UNION EURO",
    "RY": "EUROPEAN MONETARY UNION EURO",
    "CNH": "UNITED STATES DOLLAR",
    "AC": "ETHANOL -CME",
    "KE": "HARD RED WINTER WHEAT -KCBOT-",
    "SF": "SUGAR #16 112000 LBS",
    "SIXT": "TECHNOLOGY SELECT SECTOR INDEX -",
    "SVX": "SCHNEIDER ELECTRIC SE",
    "SLI": "SWISS LEADER INDEX (PREIS_INDEX)",
    "M1JP": "THE MSCI JAPAN NTR",
    "MBWO": "MSCI WORLD NET EUR INDEX 1",
    "IBXXIBHY": "IBOXX ISHARES $ HIGH YIELD CORPORATE BOND INDEX TR",
    "LRC30APR": "ICE U.S. CONFORMING 30-YR FIXED MORTGAGE RATE LOCK WEIGHTED APR",
    "SGUF": "SHANGHAI GOLD EXCHANGE GOLD BENCHMARK PM PRICE INDEX - USD FUTURES",
    "RUR *": "RUSSIAN RUBLE IN US DOLLARS",
    "KC": 'COFFEE "C"',
    "OJ": 'FC ORANGE JUICE "A"',
}


def test_product_names():
    assert {key: FUTS_EXCHANGE[key].name for key in NAMES} == NAMES
    for record in FUTS_EXCHANGE.values():
        assert all(getattr(record, f.name) != "" for f in dataclasses.fields(record))
        if not record.name.startswith("CBOE VOLATILITY INDEX EXPIRATION WEEK"):
            assert len(record.name) <= 66 and record.name == record.name.upper(), record
            assert re.fullmatch(r'[A-Z0-9 .()/&$#+_"-]+', record.name), record


def test_future_symbol_is_a_plain_mutable_dataclass():
    assert [f.name for f in dataclasses.fields(FutureSymbol)] == [
        "symbol",
        "exchange",
        "name",
        "tradingClass",
        "currency",
        "hasOptions",
    ]
    with pytest.raises(TypeError):
        FutureSymbol("ES", "CME", "E-MINI S&P 500", "ES", "USD")
    a = FutureSymbol("ES", "CME", "E-MINI S&P 500", "ES", "USD", True)
    assert a == FutureSymbol(
        symbol="ES",
        exchange="CME",
        name="E-MINI S&P 500",
        tradingClass="ES",
        currency="USD",
        hasOptions=True,
    )
    assert a != FutureSymbol("ES", "CME", "E-MINI S&P 500", "ES", "USD", False)
    assert repr(a) == (
        "FutureSymbol(symbol='ES', exchange='CME', name='E-MINI S&P 500', tradingClass='ES', "
        "currency='USD', hasOptions=True)"
    )
    with pytest.raises(TypeError):
        a < a  # noqa: B015
    a.currency = "EUR"
    assert a.currency == "EUR"
    # The table's records are the same as ones the class makes.
    es = FUTS_EXCHANGE["ES"]
    assert type(es) is FutureSymbol and vars(es) == vars(FutureSymbol(**vars(es)))
    assert list(vars(es)) == [f.name for f in dataclasses.fields(FutureSymbol)]


def test_a_change_through_an_alias_shows_through_the_symbol(monkeypatch):
    record = FUTS_EXCHANGE["6E"]
    monkeypatch.setattr(record, "name", "CHANGED")
    assert FUTS_EXCHANGE["EUR"].name == "CHANGED"


def test_calling_again_names_every_trading_class():
    with pytest.raises(AssertionError) as failure:
        addTradingClassToTopLevel()
    prefix = "Trading Class and Futures Symbols have conflicting names: "
    message = str(failure.value)
    assert message.startswith(prefix)
    names = message[len(prefix) :].split(", ")
    assert len(names) == 152 and set(names) == set(list(FUTS_EXCHANGE)[370:])


def test_aliases_of_the_current_table(monkeypatch):
    es = FutureSymbol("ES", "CME", "E-MINI S&P 500", "ES", "USD", True)
    eur = FutureSymbol("EUR", "CME", "EURO", "6E", "USD", True)
    bund = FutureSymbol("GBL", "EUREX", "EURO BUND", "FGBL", "EUR", True)
    monkeypatch.setattr(morvatch, "FUTS_EXCHANGE", {"ES": es, "GBL": bund, "EUR": eur})
    aliases = addTradingClassToTopLevel()
    assert list(aliases) == ["FGBL", "6E"] and aliases["FGBL"] is bund and aliases["6E"] is eur
    assert morvatch.FUTS_EXCHANGE == {"ES": es, "GBL": bund, "EUR": eur}


def test_a_clash_fails_even_without_assertions():
    # An alias that is also a product's key would silently replace that product's record.
    program = (
        "from velkor import morvatch as m\n"
        "S = m.FutureSymbol\n"
        "m.FUTS_EXCHANGE = {'ES': S('ES', 'CME', 'A', 'ES', 'USD', True), 'EMX': S('EMX', 'CME', 'B', 'ES', 'USD', True)}\n"
        "try:\n"
        "    m.addTradingClassToTopLevel()\n"
        "except AssertionError as e:\n"
        "    print(e)\n"
    )
    done = bounds.run(
        [sys.executable, "-O", "-c", program], capture_output=True, text=True, check=True
    )
    assert done.stdout == "Trading Class and Futures Symbols have conflicting names: ES\n"


def test_the_helpers_offer_the_same_table():
    from velkor import helpers

    assert helpers.FUTS_EXCHANGE is FUTS_EXCHANGE
