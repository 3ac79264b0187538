"""generateFuturesMapping and buildTickDetail over recorded-shape pages served on 127.0.0.1."""

import decimal
import sys
from decimal import Decimal

import pytest
import requests

from velkor import morvatch
from velkor.morvatch import FutureDetail, FutureSymbol, buildTickDetail, generateFuturesMapping
from support import bounds

BROKER_PATH = "/en/index.php"
TERMS_PATH = "/education/products/contract-terms/"
PRODUCT_HEADINGS = (
    "Exchange",
    "Underlying",
    "Product description",
    "Trading Class",
    "Currency",
    "Has Options",
)
TERMS_HEADINGS = ("Symbol", "Name", "Exchange", "Size", "Months", "Tick")


def table(headings, rows):
    head = "".join(f"<th>{h}</th>" for h in headings)
    body = "".join("<tr>" + "".join(f"<td>{c}</td>" for c in row) + "</tr>" for row in rows)
    return f"<table><thead><tr>{head}</tr></thead><tbody>{body}</tbody></table>"


def page(*tables):
    return (
        "<html><head><title>Futures</title></head><body><h1>Listing</h1>"
        + "".join(tables)
        + "</body></html>"
    )


@pytest.fixture
def broker_site(site, monkeypatch):
    monkeypatch.setattr(morvatch, "BROKER_SITE", site.address + "/")
    return site


@pytest.fixture
def terms_site(site, monkeypatch):
    monkeypatch.setattr(morvatch, "CONTRACT_TERMS_PAGE", site.address + TERMS_PATH)
    return site


def weekly(n, name="CBOE VOLATILITY INDEX", exchange="CFE", currency="USD"):
    return FutureSymbol(
        "VIX", exchange, f"{name} EXPIRATION WEEK {n}", f"VX{n:02d}", currency, False
    )


def test_product_listing(broker_site):
    broker_site.page(
        BROKER_PATH,
        page(
            # The listing's shape: more columns than are read, links and entities in cells.
            table(
                PRODUCT_HEADINGS + ("Intraday Initial",),
                [
                    (
                        "CBOT",
                        '<a href="/contract?c=ZB">ZB</a>',
                        "US TREASURY BOND",
                        "ZB",
                        "USD",
                        "Yes",
                        "4,400",
                    ),
                    ("CBOT", "AC", "ETHANOL&nbsp;-CME", "EH", "USD", "No", "1,100"),
                    ("NYSE", "XX", "NOT A FUTURE", "VX", "USD", "No", "0"),
                    ("cme", "ES", "LOWER CASE CODE", "ES", "USD", "No", "0"),
                    ("CME", "ES", "E-MINI S&amp;P 500", "ES", "USD", "", "15,000"),
                    ("CME", "ES", "A LATER ES ROW", "ES", "EUR", "No", "15,000"),
                    ("CME", "0010", "TEXT AS WRITTEN", "1,000", "USD", "no", "1"),
                ],
            ),
            # Another exchange's table in the same shape, with an unusual first heading.
            table(
                ("Market",) + PRODUCT_HEADINGS[1:],
                [
                    ("GLOBEX", "6E", "EUROPEAN MONETARY UNION EURO", "6E", "USD", "Yes"),
                    ("QBALGOIUS", "QB", "ALGO", "QB", "USD", "N/A"),
                    ("SEHK", "HSI", "HANG SENG", "HSI", "HKD", "Yes"),
                ],
            ),
        ),
    )
    result = generateFuturesMapping()
    assert broker_site.requests == [BROKER_PATH + "?f=26662"]
    assert result == {
        "ZB": FutureSymbol("ZB", "CBOT", "US TREASURY BOND", "ZB", "USD", True),
        "AC": FutureSymbol(
            "AC", "CBOT", "ETHANOL\xa0-CME", "EH", "USD", False
        ),  # as the page writes it
        "ES": FutureSymbol("ES", "CME", "E-MINI S&P 500", "ES", "USD", True),
        "0010": FutureSymbol("0010", "CME", "TEXT AS WRITTEN", "1,000", "USD", True),
        "6E": FutureSymbol("6E", "GLOBEX", "EUROPEAN MONETARY UNION EURO", "6E", "USD", True),
        "QB": FutureSymbol("QB", "QBALGOIUS", "ALGO", "QB", "USD", True),
    }
    assert list(result) == ["ZB", "AC", "ES", "0010", "6E", "QB"]


def test_vix_rows_build_the_weekly_classes_in_place(broker_site):
    broker_site.page(
        BROKER_PATH,
        page(
            table(
                PRODUCT_HEADINGS,
                [
                    ("CFE", "VIX", "CBOE VOLATILITY INDEX", "VX", "USD", "Yes"),
                    ("CFE", "VXM", "MINI CBOE VOLATILITY INDEX FUTURES", "VXM", "USD", "No"),
                    ("CFE", "VXL", "LOWER CASE CLASS", "vx", "USD", "No"),
                    ("NYSE", "VXN", "SKIPPED EXCHANGE", "VX", "USD", "No"),
                ],
            )
        ),
    )
    result = generateFuturesMapping()
    assert list(result) == ["VIX"] + [f"VX{n:02d}" for n in range(1, 53)] + ["VXM", "VXL"]
    assert result["VIX"].hasOptions is True
    assert [result[f"VX{n:02d}"] for n in range(1, 53)] == [weekly(n) for n in range(1, 53)]


def test_a_second_vix_row_rebuilds_the_weeks_even_when_not_stored(broker_site):
    broker_site.page(
        BROKER_PATH,
        page(
            table(
                PRODUCT_HEADINGS,
                [
                    ("CFE", "VIX", "CBOE VOLATILITY INDEX", "VX", "USD", "Yes"),
                    ("CBOT", "ZN", "10 YEAR US TREASURY NOTE", "ZN", "USD", "Yes"),
                    ("CME", "VIX", "SECOND LISTING", "VX", "EUR", "Yes"),
                ],
            )
        ),
    )
    result = generateFuturesMapping()
    assert list(result) == ["VIX"] + [f"VX{n:02d}" for n in range(1, 53)] + ["ZN"]
    assert result["VIX"].name == "CBOE VOLATILITY INDEX"
    assert result["VX01"] == weekly(1, "SECOND LISTING", "CME", "EUR")
    assert result["VX52"] == weekly(52, "SECOND LISTING", "CME", "EUR")


@pytest.mark.parametrize(
    "tables, error",
    [
        # Headings are read before the exchange filter: a table of skipped rows still fails.
        ([table(PRODUCT_HEADINGS[:5], [("NYSE", "XX", "NAME", "XX", "USD")])], KeyError),
        (
            [
                table(
                    (
                        "Exchange",
                        "Underlying",
                        "Product Description",
                        "Trading Class",
                        "Currency",
                        "Has Options",
                    ),
                    [("CME", "ES", "E-MINI", "ES", "USD", "Yes")],
                )
            ],
            KeyError,
        ),
        ([], ValueError),  # no table on the page
    ],
)
def test_product_listing_failures_reach_the_caller(broker_site, tables, error):
    broker_site.page(BROKER_PATH, page(*tables))
    with pytest.raises(error):
        generateFuturesMapping()


def test_fetch_failures_reach_the_caller(broker_site, monkeypatch):
    with pytest.raises(requests.HTTPError):
        generateFuturesMapping()  # no page at the path: 404
    with bounds.refusing_port() as closed:
        monkeypatch.setattr(morvatch, "BROKER_SITE", f"http://127.0.0.1:{closed}")
        with pytest.raises(requests.ConnectionError):
            generateFuturesMapping()


def test_generators_leave_the_tables_alone(broker_site, terms_site):
    products, ticks = dict(morvatch.FUTS_EXCHANGE), dict(morvatch.FUTS_TICK_DETAIL)
    broker_site.page(
        BROKER_PATH, page(table(PRODUCT_HEADINGS, [("CME", "ES", "CHANGED", "ES", "EUR", "No")]))
    )
    broker_site.page(
        TERMS_PATH,
        page(
            table(("Overview",), [("x",)]),
            table(TERMS_HEADINGS, [("ES", "Changed", "CME", "1", "H", "1 $1")]),
        ),
    )
    assert generateFuturesMapping()["ES"] is not morvatch.FUTS_EXCHANGE["ES"]
    assert buildTickDetail()["ES"] is not morvatch.FUTS_TICK_DETAIL["ES"]
    assert morvatch.FUTS_EXCHANGE == products and morvatch.FUTS_TICK_DETAIL == ticks
    assert all(morvatch.FUTS_EXCHANGE[k] is v for k, v in products.items())


OVERVIEW = table(
    ("Symbol", "Name", "Exchange", "Size", "Months", "Tick"),
    [("XX", "Overview row", "CME", "1", "H", "1 $1")],
)


def detail(
    symbol,
    tick,
    decimals,
    value,
    name="Product",
    exchange="CME",
    size="50 X Index Value",
    months="HMUZ",
):
    return FutureDetail(
        symbol=symbol,
        exchange=exchange,
        name=name,
        size=size,
        months=months,
        tick=Decimal(tick),
        decimals=decimals,
        valuePerTick=value,
    )


def test_contract_terms_page(terms_site):
    terms_site.page(
        TERMS_PATH,
        page(
            OVERVIEW,
            table(
                TERMS_HEADINGS,
                [
                    ("ES", "E-Mini S&amp;P 500", "CME", "50 X Index Value", "HMUZ", "0.25 $12.50"),
                    ("FGBL", "Euro-Bund", "EUREX", "100000 EUR", "HMUZ", "0.01 €1000"),
                    ("ES", "Later row", "CME", "50 X Index Value", "HMUZ", "0.25 $12.5"),
                ],
            ),
            table(
                ("Months", "Tick", "Size", "Exchange", "Name", "Symbol"),
                [
                    ("FGHJKMNQUVXZ", "5E-7    $6.25", "12500000 JPY", "CME", "Japanese Yen", "6J"),
                    ("HMUZ", "0.0001", "1000 x Index Value", "ICEUS", "US Dollar Index", "DX-M"),
                ],
            ),
        ),
        content_type="text/html",
    )  # no charset: the page's own text decides
    result = buildTickDetail()
    assert terms_site.requests == [TERMS_PATH]
    assert list(result) == ["ES", "FGBL", "6J", "DX-M"]
    assert result["ES"] == detail("ES", "0.25", 2, "$12.5", name="Later row")
    assert result["FGBL"] == detail(
        "FGBL", "0.01", 2, "€1000", name="Euro-Bund", exchange="EUREX", size="100000 EUR"
    )
    assert result["6J"] == detail(
        "6J", "5E-7", 7, "$6.25", name="Japanese Yen", size="12500000 JPY", months="FGHJKMNQUVXZ"
    )
    assert result["DX-M"] == detail(
        "DX-M",
        "0.0001",
        4,
        "0.0001",
        name="US Dollar Index",
        exchange="ICEUS",
        size="1000 x Index Value",
    )
    assert str(result["6J"].tick) == "5E-7" and type(result["6J"].decimals) is int


@pytest.mark.parametrize(
    "cell, tick, decimals, value",
    [
        ("0.0001 $6.25", "0.0001", 4, "$6.25"),
        ("0.010 = $10", "0.010", 3, "$10"),
        ("1 $5", "1", 0, "$5"),
        ("1.5E-3 x", "1.5E-3", 4, "x"),
        ("1E+1 €10", "1E+1", -1, "€10"),
        ("0.00390625 $78.125", "0.00390625", 8, "$78.125"),
    ],
)
def test_tick_cells(terms_site, cell, tick, decimals, value):
    terms_site.page(
        TERMS_PATH, page(OVERVIEW, table(TERMS_HEADINGS, [("T", "Product", "CME", "1", "H", cell)]))
    )
    record = buildTickDetail()["T"]
    assert (str(record.tick), record.tick.as_tuple(), record.decimals, record.valuePerTick) == (
        str(Decimal(tick)),
        Decimal(tick).as_tuple(),
        decimals,
        value,
    )


@pytest.mark.parametrize(
    "tables, error",
    [
        (
            [table(TERMS_HEADINGS, [("T", "P", "CME", "1", "H", "1/32 $31.25")])],
            decimal.InvalidOperation,
        ),
        ([table(TERMS_HEADINGS, [("T", "P", "CME", "1", "H", "")])], ValueError),
        ([table(TERMS_HEADINGS, [("T", "P", "CME", "1", "H", "NaN $1")])], ValueError),
        ([table(TERMS_HEADINGS[:5], [("T", "P", "CME", "1", "H")])], KeyError),
    ],
)
def test_contract_terms_failures_reach_the_caller(terms_site, tables, error):
    terms_site.page(TERMS_PATH, page(OVERVIEW, *tables))
    with pytest.raises(error):
        buildTickDetail()


def test_only_the_first_table_gives_nothing(terms_site):
    terms_site.page(TERMS_PATH, page(OVERVIEW))
    assert buildTickDetail() == {}


def test_site_addresses_are_read_at_call_time(site, monkeypatch):
    for unset in ("", None):
        monkeypatch.setattr(morvatch, "CONTRACT_TERMS_PAGE", unset)
        with pytest.raises(ValueError, match="CONTRACT_TERMS_PAGE is not set"):
            buildTickDetail()
    assert site.requests == []
    site.page(TERMS_PATH, page(OVERVIEW))
    monkeypatch.setattr(morvatch, "CONTRACT_TERMS_PAGE", site.address + TERMS_PATH)
    assert buildTickDetail() == {} and site.requests == [TERMS_PATH]


def test_site_settings_give_the_defaults(monkeypatch):
    program = (
        "from velkor import morvatch as m; print(repr(m.BROKER_SITE), repr(m.CONTRACT_TERMS_PAGE))"
    )
    monkeypatch.setenv("VELKOR_BROKER_SITE_URL", "http://127.0.0.1:1")
    monkeypatch.setenv("VELKOR_CONTRACT_TERMS_URL", "http://127.0.0.1:2")
    done = bounds.run([sys.executable, "-c", program], capture_output=True, text=True, check=True)
    assert done.stdout == "'http://127.0.0.1:1' 'http://127.0.0.1:2'\n"
    monkeypatch.delenv("VELKOR_BROKER_SITE_URL")
    monkeypatch.delenv("VELKOR_CONTRACT_TERMS_URL")
    done = bounds.run([sys.executable, "-c", program], capture_output=True, text=True, check=True)
    assert done.stdout == "'https://www.interactivebrokers.com' ''\n"
