"""`news`: article records from the local Yahoo Finance, the count rules and the answer forms."""

import pytest

from support.yahoo_research import article, news, ticker_with
from velkor.cmds.fundamentals import news as mod
from velkor.cmds.fundamentals.news import IOpNews

ENVELOPE = {"symbol": "AAPL", "source": "yfinance", "as_of": "2026-01-06"}


@pytest.fixture
def seven(yahoo):
    news(yahoo, [article(n) for n in range(7)])
    return yahoo


@pytest.mark.parametrize(
    ("count", "returned"),
    [("", 7), ("5", 5), ("007", 7), ("50", 7), ("-3", 7), ("2.5", 7), ("five", 7), ("1", 1)],
)
async def test_count_rules(sim_host, seven, count, returned):
    answer = await sim_host.runop("news", f"aapl {count}")
    assert answer == {**ENVELOPE, "count": 7, "returned": returned, "articles": answer["articles"]}
    assert [a["id"] for a in answer["articles"]] == [f"id-{n}" for n in range(returned)]


async def test_no_articles_left(sim_host, seven, yahoo):
    empty = {**ENVELOPE, "count": 0, "articles": []}
    assert await sim_host.runop("news", "AAPL 0") == empty
    news(yahoo, [])
    assert await sim_host.runop("news", "AAPL") == empty


async def test_article_records(sim_host, yahoo):
    news(
        yahoo,
        [
            article(1, summary="Short", description="Long"),
            article(2, summary="", description="Described", provider=None, link=False),
            {
                **article(3),
                "contentAttributes": {**article(3)["contentAttributes"], "provider": {"url": "x"}},
            },
            {"__typename": "AssetError", "id": "gone"},  # yfinance drops what Yahoo cannot serve
        ],
    )
    answer = await sim_host.runop("news", "AAPL")
    first, second, third = answer["articles"]
    assert first == {
        "id": "id-1",
        "title": "Story 1",
        "summary": "Short",
        "provider": "Reuters",
        "published": "2026-01-02T12:00:00Z",
        "type": None,
        "link": "https://finance.yahoo.com/news/story-1.html",
        "related_tickers": None,
    }
    assert (second["summary"], second["provider"], second["link"]) == ("Described", None, None)
    assert third["provider"] is None and answer["count"] == 3


@pytest.mark.parametrize(
    ("item", "record"),
    [
        ({"id": "a"}, {"id": "a", "summary": ""}),
        ({"id": "b", "content": None}, {"id": "b", "summary": ""}),
        (
            {
                "id": "c",
                "content": {
                    "provider": "Dow Jones",
                    "clickThroughUrl": "https://x/y",
                    "type": "STORY",
                    "relatedTickers": ["AAPL"],
                    "summary": None,
                    "description": None,
                },
            },
            {
                "id": "c",
                "summary": "",
                "provider": "Dow Jones",
                "link": "https://x/y",
                "type": "STORY",
                "related_tickers": ["AAPL"],
            },
        ),
        (
            {"id": "d", "content": {"provider": 7, "clickThroughUrl": 0}},
            {"id": "d", "summary": "", "provider": "7"},
        ),
        (
            {
                "content": {
                    "provider": {},
                    "clickThroughUrl": {"href": "https://x"},
                    "title": "T",
                    "pubDate": "today",
                }
            },
            {"id": None, "summary": "", "title": "T", "published": "today"},
        ),
    ],
)
async def test_item_shapes(sim_host, yahoo, monkeypatch, item, record):
    ticker_with(monkeypatch, news=[item])
    answer = await sim_host.runop("news", "AAPL")
    blank = dict.fromkeys(
        ["id", "title", "summary", "provider", "published", "type", "link", "related_tickers"]
    )
    assert answer["articles"] == [{**blank, **record}]


async def test_an_item_that_is_no_map_is_left_out(sim_host, yahoo, monkeypatch):
    ticker_with(monkeypatch, news=["junk", None, {"id": "kept"}])
    answer = await sim_host.runop("news", "AAPL 5")
    assert [a["id"] for a in answer["articles"]] == ["kept"] and answer["count"] == 1


@pytest.mark.parametrize(
    "value, answer",
    [
        (None, {**ENVELOPE, "count": 0, "articles": []}),
        # The news read is the whole request: its failure is the answer, never "no news".
        (RuntimeError("rate limited"), {"error": "market-data service failed: rate limited"}),
        (ConnectionError("no route"), {"error": "market-data service unreachable: no route"}),
    ],
)
async def test_failed_or_empty_read(sim_host, yahoo, monkeypatch, logs, value, answer):
    ticker_with(monkeypatch, news=value)
    assert await sim_host.runop("news", "AAPL 3") == answer
    warned = [f"[news] yfinance news failed: {value}"] if value is not None else []
    assert logs.messages("WARNING") == warned


@pytest.mark.parametrize(
    ("args", "answer"),
    [
        ("", {"error": "Symbol is required. Usage: news <symbol>"}),
        ('"  "', {"error": "Symbol is required. Usage: news <symbol>"}),
        ("AAPL/../v1", {"error": "Invalid symbol: AAPL/../V1"}),
    ],
)
async def test_refusals_fetch_nothing(sim_host, yahoo, args, answer):
    assert await sim_host.runop("news", args) == answer
    assert yahoo.requests == []


@pytest.mark.parametrize(
    ("raw", "limit"),
    [
        ("5", 5),
        ("007", 7),
        ("0", 0),
        ("", None),
        ("+5", None),
        (" 5", None),
        ("²", None),
        ("1e3", None),
    ],
)
def test_parse_count(raw, limit):
    assert IOpNews._parse_count(raw) == limit


@pytest.mark.parametrize(
    "call", [lambda: IOpNews._parse_count(5), lambda: mod._fetch_yfinance(None)]
)
def test_text_only(call):
    with pytest.raises(TypeError):
        call()


async def test_the_service_answers_the_ticker_and_count_asked_for(sim_host, yahoo):
    """Each ticker has its own articles; the library asks for ten and pages on when told more."""
    news(yahoo, [article(n) for n in range(15)], "AAPL")
    news(yahoo, [{**article(n), "title": f"Microsoft {n}"} for n in range(2)], "MSFT")
    apple = await sim_host.runop("news", "AAPL")
    assert (apple["count"], apple["returned"]) == (10, 10)
    assert [a["id"] for a in apple["articles"]] == [f"id-{n}" for n in range(10)]
    microsoft = await sim_host.runop("news", "MSFT")
    assert [a["title"] for a in microsoft["articles"]] == ["Microsoft 0", "Microsoft 1"]
    assert (await sim_host.runop("news", "NVDA"))["count"] == 0
    asked = [r.json()["variables"] for r in yahoo.requests if r.host.startswith("nexus")]
    assert [v["listInput"]["queryVariables"]["tickerSymbol"] for v in asked] == [
        ["AAPL"],
        ["MSFT"],
        ["NVDA"],
    ]
    assert {v["mlRecsFirst"] for v in asked} == {10}
