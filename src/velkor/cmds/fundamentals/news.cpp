// The `news` command: a stock's news articles from Yahoo Finance, optionally only the first N.
//
// The fetch (`_fetch_yfinance`) runs on a worker thread; a failing news read is logged and
// the command answers with the failure ("market-data service unreachable: ..."), never as a
// stock without news. Each item becomes a flat record of eight keys. An item
// whose content is null or not a map reads as an item without content, and an item that is
// not a map is left out, so one malformed item never costs the whole answer.
#include <velkor/cmds/kit/kit.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr const char* kModuleDoc = R"(Command: news

Category: Fundamentals

Usage:
    news <symbol> [count]

Examples:
    news AAPL
    news AAPL 5
)";

constexpr const char* kHelp = R"(News articles for a stock via yfinance.

    Usage:
        news <symbol> [count]

    Parameters:
        symbol: Stock symbol (e.g., AAPL, MSFT, NVDA)
        count: Max articles to return (default: all)

    Returns:
        articles  List of articles (title, summary, provider, published, link)
        count     Number of articles

    Data source: Yahoo Finance through yfinance (no IBKR gateway needed).

    Examples:
        news AAPL
        news AAPL 5
)";

// ---- articles ------------------------------------------------------------------------------

nb::object get(nb::handle map, const char* key) {
    return map.attr("get")(key);
}

// A map's entry under `key` when the value is a map, else the value's text when it is not
// empty, else None.
nb::object text_or_entry(nb::handle content, const char* field, const char* key) {
    const nb::object value = get(content, field);
    if (nb::isinstance<nb::dict>(value)) return get(value, key);
    return vk::truthy(value) ? nb::object(product::text_of(value)) : nb::none();
}

nb::dict article(nb::handle item) {
    nb::object content = get(item, "content");
    if (!nb::isinstance<nb::dict>(content)) content = nb::dict();
    nb::object summary = get(content, "summary");
    if (!vk::truthy(summary)) summary = get(content, "description");
    if (!vk::truthy(summary)) summary = nb::str("");
    nb::dict record;
    record["id"] = get(item, "id");
    record["title"] = get(content, "title");
    record["summary"] = summary;
    record["provider"] = text_or_entry(content, "provider", "displayName");
    record["published"] = get(content, "pubDate");
    record["type"] = get(content, "type");
    record["link"] = text_or_entry(content, "clickThroughUrl", "url");
    record["related_tickers"] = get(content, "relatedTickers");
    return record;
}

nb::dict fetch_yfinance(nb::handle symbol) {
    vk::expect(symbol, vk::builtin("str"), "_fetch_yfinance", "symbol");
    const nb::object ticker = cmd::market_data::make_ticker(symbol);
    nb::object items = nb::list();
    cmd::market_data::Fetch fetch;
    fetch.part("[news] yfinance news failed: {}", [&] {
        const nb::object news = ticker.attr("news");
        if (vk::truthy(news)) items = news;
    });
    nb::list articles;
    for (nb::handle item : items)
        if (nb::isinstance<nb::dict>(item)) articles.append(article(item));
    nb::dict fetched = product::answer({{"articles", articles}, {"count", nb::len(articles)}});
    // The news read is the whole request: when it failed, "no articles" would be a failure
    // told as success.
    if (const auto failure = fetch.failure()) product::add_error(fetched, vk::pystr(*failure));
    return fetched;
}

// ---- command -------------------------------------------------------------------------------

// The wanted number of articles: a text of ASCII digits only, else None (no limit).
nb::object parse_count(nb::handle raw) {
    vk::expect(raw, vk::builtin("str"), "_parse_count", "raw");
    if (!vk::truthy(raw.attr("isascii")()) || !vk::truthy(raw.attr("isdigit")())) return nb::none();
    return vk::builtin("int")(raw);
}

vk::Coro run(nb::object self) {
    const nb::object typed = self.attr("symbol");
    const nb::object symbol = vk::truthy(typed) ? typed.attr("upper")().attr("strip")() : nb::str("");
    if (!vk::truthy(symbol)) co_return product::error_answer("Symbol is required. Usage: news <symbol>");
    if (!cmd::market_data::is_valid_symbol(symbol)) co_return cmd::market_data::invalid_symbol_answer(symbol);
    const nb::object limit = self.attr("_parse_count")(self.attr("count_str"));
    const nb::object fetched =
        co_await vk::import("asyncio").attr("to_thread")(vk::module_global("_fetch_yfinance"), symbol);
    if (vk::contains(fetched, nb::str("error"))) co_return product::error_answer(fetched["error"]);
    const nb::object all = fetched.attr("get")("articles", nb::list());
    const nb::object kept = limit.is_none() ? all : all[nb::slice(nb::none(), limit, nb::none())];
    const nb::object as_of = product::local_now(self.attr("state")).attr("strftime")("%Y-%m-%d");
    if (nb::len(kept) == 0)
        co_return product::answer({{"symbol", symbol},
                                   {"source", "yfinance"},
                                   {"as_of", as_of},
                                   {"count", 0},
                                   {"articles", nb::list()}});
    co_return product::answer({{"symbol", symbol},
                               {"source", "yfinance"},
                               {"as_of", as_of},
                               {"count", nb::len(all)},
                               {"returned", nb::len(kept)},
                               {"articles", kept}});
}

}  // namespace

VK_MODULE(news, m) {
    m.doc() = kModuleDoc;
    m.attr("datetime") = vk::import("datetime").attr("datetime");
    m.def("_fetch_yfinance", &fetch_yfinance, "symbol"_a.none(),
          "The news articles of `symbol`: {\"articles\": [...], \"count\": n}.");
    cmd::Command(m, "IOpNews", {"news"})
        .doc(kHelp)
        .arg("symbol", {.desc = "Stock symbol (e.g., AAPL, MSFT, NVDA)", .fallback = nb::str("")})
        .arg("count_str",
             {.desc = "Max articles (default all)", .shown_as = "count", .fallback = nb::str("")})
        .staticmethod("_parse_count", &parse_count, "raw"_a.none(),
                      "The article limit typed as digits, or None for no limit.")
        .run(&run);
}
