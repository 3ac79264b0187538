// The `financial` command (also `fin` and `yf`): one Yahoo Finance report about a company, read
// through yfinance by the reader `YFinanceData`.
//
// The reader is made on the event loop's thread (it applies the proxy rule and makes the ticker,
// which fetches nothing); its report method, which does fetch, runs in a worker thread through
// asyncio.to_thread and holds the interpreter lock whenever it touches Python objects, as any
// bound function does. Report methods never raise: a failure is logged and becomes {"error":
// text} (an empty list for news), which the command hands back under "data" with "count" 0.
// Frames leave as plain maps and lists; nothing is cached, every run reads afresh.
#include <array>
#include <string>
#include <utility>

#include <velkor/cmds/kit/kit.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr const char* kCommandDoc = R"(Get financial data using yfinance.

    Usage:
        financial <symbol> [report_type]

    Parameters:
        symbol      - Stock symbol (e.g., AAPL, MSFT, NVDA)
        report_type - Report type: info (default), statements, actions, estimates,
                      recommendations, ownership, news

    Returns:
        Dictionary with financial data.

    Examples:
        financial AAPL
        financial AAPL info
        financial AAPL statements
    )";

// Each name is joined to "get_" to find the reader's method, so a new type needs a method of that
// name in `make_reader_class`. The module's REPORT_TYPES list and the argument's description are
// both built from this array.
constexpr std::array<const char*, 7> kReportTypes = {
    "info", "statements", "actions", "estimates", "recommendations", "ownership", "news"};

constexpr const char* kDateFormat = "%Y-%m-%d";

bool is_frame(nb::handle value) {
    return nb::isinstance(value, vk::cached<"pandas.DataFrame">());
}

// Present and holding at least one row and one column.
bool has_data(nb::handle frame) {
    // None is tested first because it has no `empty` attribute. Another value without that
    // attribute raises here, which `guarded` turns into the report's failure answer.
    return !frame.is_none() && !vk::truthy(frame.attr("empty"));
}

bool is_missing(nb::handle cell) {
    return vk::truthy(vk::cached<"pandas.isna">()(cell));
}

// The declared result of a report method: a value of another kind is refused.
nb::object declared(nb::object value, nb::handle type, const char* kind) {
    if (!nb::isinstance(value, type)) {
        vk::raise(PyExc_TypeError, "the return value ({}) is not an instance of {}",
                  product::text_of(value.type().attr("__qualname__")), kind);
    }
    return value;
}

// Runs a report's body; an ordinary failure is logged with the reader's symbol and answered by
// `failed(error)`. Interrupts and exit requests pass through.
template <typename Body, typename Failed>
nb::object guarded(nb::handle self, const char* log_template, Body&& body, Failed&& failed) {
    try {
        return std::forward<Body>(body)();
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        vk::log::error(log_template, self.attr("symbol"), e.value());
        return std::forward<Failed>(failed)(e.value());
    }
}

nb::object error_result(nb::handle error) {
    return product::error_answer(product::text_of(error));
}

// ----- converters ------------------------------------------------------------------------------

// {column as date or text: {row as text: cell, None where pandas calls it missing}}.
nb::dict dataframe_to_dict(nb::handle, nb::handle df) {
    const nb::handle timestamp = vk::cached<"pandas.Timestamp">();
    nb::dict result;
    const nb::object index = df.attr("index");
    const nb::object loc = df.attr("loc");
    for (nb::handle column : df.attr("columns")) {
        // Only Timestamp columns have their time of day cut off; other labels, such as the text
        // headings of a valuation table, keep their own text.
        const nb::object key = nb::isinstance(column, timestamp)
                                   ? nb::object(column.attr("strftime")(kDateFormat))
                                   : nb::object(product::text_of(column));
        nb::dict values;
        // Stored before it is filled: the map holds a reference to the same dict, so the cells
        // added below appear in the result.
        result[key] = values;
        for (nb::handle row : index) {
            const nb::object cell = loc[nb::make_tuple(row, column)];
            // NaN, NaT and pandas.NA all leave as None, while the row stays listed under its name.
            values[product::text_of(row)] = is_missing(cell) ? nb::none() : cell;
        }
    }
    return result;
}

// A positive number: not missing, an integer or a floating-point value, above zero.
bool counts_as_action(nb::handle value) {
    // Missing values are ruled out before any comparison. The numpy types are named because numpy
    // integers are not Python ints and numpy's float32 is not a Python float. So 0.24 counts,
    // while 0.0, NaN and the text "0.24" do not; the type test also keeps text from being compared
    // with 0.
    if (!vk::truthy(vk::cached<"pandas.notna">()(value))) return false;
    const bool number = nb::isinstance<nb::int_>(value) || nb::isinstance<nb::float_>(value) ||
                        nb::isinstance(value, vk::cached<"numpy.integer">()) ||
                        nb::isinstance(value, vk::cached<"numpy.floating">());
    return number && (value > nb::int_(0));
}

// Splits one table into two lists, since a row carries a dividend and a split side by side with 0
// where nothing happened. A row of 0.24 and 0.0 adds one dividend entry and no split; a row with
// both adds one to each list. Index order is kept.
nb::dict filter_zero_actions(nb::handle, nb::handle df) {
    const nb::handle timestamp = vk::cached<"pandas.Timestamp">();
    nb::list dividends, splits;
    const nb::object loc = df.attr("loc");
    for (nb::handle label : df.attr("index")) {
        // Passing the label through Timestamp lets a label that is a plain date or a date text be
        // formatted the same way.
        const nb::object date = timestamp(label).attr("strftime")(kDateFormat);
        const nb::object dividend = loc[nb::make_tuple(label, "Dividends")];
        if (counts_as_action(dividend)) {
            dividends.append(product::answer({{"date", date}, {"dividend", vk::builtin("float")(dividend)}}));
        }
        const nb::object split = loc[nb::make_tuple(label, "Stock Splits")];
        if (counts_as_action(split))
            splits.append(product::answer({{"date", date}, {"stockSplit", product::text_of(split)}}));
    }
    // Both keys are present even when their lists are empty. Such a map is still truthy, so `run`
    // counts it as delivered, unlike the empty map `get_actions` gives for an empty table.
    return product::answer({{"dividends", dividends}, {"splits", splits}});
}

nb::list format_recommendations(nb::handle, nb::handle df) {
    const nb::handle to_int = vk::builtin("int");
    nb::list entries;
    for (nb::handle pair : df.attr("iterrows")()) {
        const nb::object row = pair[nb::int_(1)];
        // A column the row lacks counts as 0, and int() turns numpy integers into plain Python
        // ones.
        const auto count = [&](const char* column) { return to_int(row.attr("get")(column, 0)); };
        entries.append(product::answer({{"period", row.attr("get")("period")},
                                        {"strongBuy", count("strongBuy")},
                                        {"buy", count("buy")},
                                        {"hold", count("hold")},
                                        {"sell", count("sell")},
                                        {"strongSell", count("strongSell")}}));
    }
    return entries;
}

// The index holds the category names and the first column their values; further columns are
// ignored. A row without cells gives None.
nb::list format_holders(nb::handle, nb::handle df) {
    nb::list entries;
    for (nb::handle pair : df.attr("iterrows")()) {
        const nb::object label = product::text_of(pair[nb::int_(0)]);
        const nb::object row = pair[nb::int_(1)];
        nb::object value = nb::len(row) > 0 ? nb::object(row.attr("iloc")[nb::int_(0)]) : nb::none();
        // A table mixing shares and counts can hold its counts as floats, so rows whose label
        // contains "Count" (case matters) are made whole: 7312.0 leaves as 7312, while a share of
        // 0.62 under another label stays as it is.
        if (vk::contains(label, nb::str("Count")) && !value.is_none()) value = vk::builtin("int")(value);
        entries.append(product::answer({{"category", label}, {"value", value}}));
    }
    return entries;
}

// The map's `key`, or `fallback` where it has none.
nb::object entry(nb::handle map, const char* key, nb::handle fallback = nb::none()) {
    // The fallback applies only when the key is absent. A key present with a null value gives
    // None, so callers that need a certain type must still test for it.
    return map.attr("get")(key, fallback);
}

// A provider or link: a map gives its `inner` entry; anything else present and truthy its text.
nb::object named_or_text(nb::handle value, const char* inner) {
    // A map that lacks `inner` gives None rather than the text of the whole map; an empty text or
    // None also gives None.
    if (nb::isinstance<nb::dict>(value)) return entry(value, inner);
    if (!value.is_none() && vk::truthy(value)) return product::text_of(value);
    return nb::none();
}

// One flat entry per item. An item whose content is null or not a map reads as one without
// content, and an item that is not a map is left out, so one malformed item costs only itself.
nb::list flatten_news(nb::handle, nb::handle news_list) {
    vk::expect_exact(news_list, vk::builtin("list"), "_flatten_news", "news_list");
    nb::list entries;
    for (nb::handle item : news_list) {
        if (!nb::isinstance<nb::dict>(item)) continue;
        // The fallback covers an item without "content"; the next line covers one whose content is
        // null or of another type. Either way the item keeps its id, with None for title,
        // provider, date and link and "" for the description.
        nb::object content = entry(item, "content", nb::dict());
        if (!nb::isinstance<nb::dict>(content)) content = nb::dict();
        const nb::object summary = entry(content, "summary");
        // An empty or null summary gives way to the description, and that to "" when the key is
        // absent.
        const nb::object description =
            !summary.is_none() && vk::truthy(summary) ? summary : entry(content, "description", nb::str(""));
        entries.append(
            product::answer({{"id", entry(item, "id")},
                             {"title", entry(content, "title")},
                             {"description", description},
                             {"provider", named_or_text(entry(content, "provider"), "displayName")},
                             {"published", entry(content, "pubDate")},
                             {"link", named_or_text(entry(content, "clickThroughUrl"), "url")}}));
    }
    return entries;
}

// ----- the reader --------------------------------------------------------------------------------

void reader_init(nb::handle self, nb::handle symbol) {
    vk::expect(symbol, vk::builtin("str"), "YFinanceData.__init__", "symbol");
    // Both attributes live on the Python instance and are read by the report methods, `symbol` by
    // `guarded` for its log lines too, so they must be set before any report is asked for.
    self.attr("symbol") = symbol;
    self.attr("ticker") = cmd::market_data::make_ticker(symbol);
}

nb::object get_info(nb::handle self) {
    return guarded(
        self, "Error getting info for {}: {}",
        [&]() -> nb::object {
            nb::object info = self.attr("ticker").attr("info");
            // No info becomes an empty map, which `run` treats as nothing delivered rather than as
            // an error.
            if (info.is_none() || !vk::truthy(info)) return nb::dict();
            return declared(std::move(info), vk::builtin("dict"), "dict");
        },
        error_result);
}

nb::object get_statements(nb::handle self) {
    // Pairs of the key in the answer and the yfinance ticker attribute it is read from.
    static constexpr std::array<std::pair<const char*, const char*>, 6> kStatements = {{
        {"income", "income_stmt"},
        {"balance", "balance_sheet"},
        {"cashflow", "cashflow"},
        {"income_quarterly", "quarterly_income_stmt"},
        {"balance_quarterly", "quarterly_balance_sheet"},
        {"cashflow_quarterly", "quarterly_cashflow"},
    }};
    return guarded(
        self, "Error getting statements for {}: {}",
        [&]() -> nb::object {
            const nb::object ticker = self.attr("ticker");
            std::array<nb::object, kStatements.size()> frames;
            // All six tables are read before one is converted. A failure in any read ends the
            // whole report with an error map; partial statements are not returned.
            for (std::size_t i = 0; i < frames.size(); ++i) frames[i] = ticker.attr(kStatements[i].second);
            nb::dict result;
            for (std::size_t i = 0; i < frames.size(); ++i) {
                // Empty statements are left out, so a company with annual figures only gets no
                // quarterly keys, and one with no figures gets an empty map.
                if (has_data(frames[i])) result[kStatements[i].first] = dataframe_to_dict(self, frames[i]);
            }
            return result;
        },
        error_result);
}

nb::object get_actions(nb::handle self) {
    return guarded(
        self, "Error getting actions for {}: {}",
        [&]() -> nb::object {
            const nb::object actions = self.attr("ticker").attr("actions");
            // An empty or absent table gives {}, not two empty lists.
            if (has_data(actions)) return filter_zero_actions(self, actions);
            return nb::dict();
        },
        error_result);
}

// Gathers three independent parts, each left out when it holds nothing. A failure in a later part
// discards those already gathered, because `guarded` replaces the result with the error map.
nb::object get_recommendations(nb::handle self) {
    return guarded(
        self, "Error getting recommendations for {}: {}",
        [&]() -> nb::object {
            const nb::object ticker = self.attr("ticker");
            nb::dict result;
            const nb::object ratings = ticker.attr("recommendations");
            // The type test precedes `has_data` so that a value which is not a table is skipped,
            // where asking it for `empty` would fail the whole report.
            if (!ratings.is_none() && is_frame(ratings) && has_data(ratings)) {
                result["recommendations"] = format_recommendations(self, ratings);
            }
            const nb::object targets = ticker.attr("analyst_price_targets");
            if (nb::isinstance<nb::dict>(targets) && nb::len(targets) > 0) result["price_targets"] = targets;
            const nb::object valuation = ticker.attr("valuation");
            if (!valuation.is_none() && is_frame(valuation) && has_data(valuation)) {
                result["valuation"] = dataframe_to_dict(self, valuation);
            }
            return result;
        },
        error_result);
}

nb::object get_estimates(nb::handle self) {
    static constexpr std::array<std::pair<const char*, const char*>, 4> kEstimates = {{
        {"earnings", "earnings_estimate"},
        {"revenue", "revenue_estimate"},
        {"eps_trend", "eps_trend"},
        {"growth", "growth_estimates"},
    }};
    return guarded(
        self, "Error getting estimates for {}: {}",
        [&]() -> nb::object {
            const nb::object ticker = self.attr("ticker");
            std::array<nb::object, kEstimates.size()> frames;
            for (std::size_t i = 0; i < frames.size(); ++i) frames[i] = ticker.attr(kEstimates[i].second);
            nb::dict result;
            for (std::size_t i = 0; i < frames.size(); ++i) {
                // Uses pandas' own to_dict, {column: {row: cell}}: unlike `dataframe_to_dict`, it
                // keeps the labels as they are and leaves missing cells as pandas holds them.
                if (has_data(frames[i])) result[kEstimates[i].first] = frames[i].attr("to_dict")();
            }
            return result;
        },
        error_result);
}

nb::object get_ownership(nb::handle self) {
    return guarded(
        self, "Error getting ownership for {}: {}",
        [&]() -> nb::object {
            const nb::object ticker = self.attr("ticker");
            nb::dict result;
            const nb::object major = ticker.attr("major_holders");
            if (has_data(major)) result["major_holders"] = format_holders(self, major);
            // The two larger tables have one record per row, so they leave through to_dict as
            // {column: {row label: cell}}, while the major holders above have their names in the
            // index and go through `format_holders`.
            const nb::object institutional = ticker.attr("institutional_holders");
            if (has_data(institutional)) result["institutional_holders"] = institutional.attr("to_dict")();
            const nb::object insiders = ticker.attr("insider_transactions");
            if (has_data(insiders)) result["insider_transactions"] = insiders.attr("to_dict")();
            return result;
        },
        error_result);
}

// The one report that answers a failure with an empty list: the error text goes to the log only,
// and `run` sees the same value as for a symbol without news.
nb::object get_news(nb::handle self) {
    return guarded(
        self, "Error getting news for {}: {}",
        [&]() -> nb::object {
            const nb::object news = self.attr("ticker").attr("news");
            if (news.is_none() || !vk::truthy(news)) return nb::list();
            return flatten_news(self, news);
        },
        [](nb::handle) -> nb::object { return nb::list(); });
}

nb::object make_reader_class() {
    // A plain Python class made at run time, so instances carry an ordinary attribute dictionary
    // for `symbol` and `ticker` and no C++ state.
    const nb::object cls = vk::builtin("type")("YFinanceData", nb::make_tuple(), nb::dict());
    cls.attr("__module__") = "velkor.cmds.fundamentals.financial";
    cls.attr("__qualname__") = "YFinanceData";
    cls.attr("__doc__") = "Yahoo Finance data for one symbol, read through one yfinance ticker.";
    // Binds a free function as a method: is_method makes Python pass the instance as the first
    // argument, which is why the converters take a leading handle they do not use. `extra` carries
    // the argument annotations and the docstring.
    const auto method = [&](const char* name, auto&& fn, auto... extra) {
        cls.attr(name) = nb::cpp_function(std::forward<decltype(fn)>(fn), nb::name(name), nb::scope(cls),
                                          nb::is_method(), extra...);
    };
    method("__init__", &reader_init, "symbol"_a.none(),
           "Applies the proxy setting and makes the ticker for `symbol`.");
    method("get_info", &get_info, "The ticker's info map, whole.");
    method("get_statements", &get_statements,
           "Annual and quarterly income, balance and cash-flow statements.");
    method("get_actions", &get_actions, "Get dividends and stock splits.");
    method("get_estimates", &get_estimates, "Get analyst estimates.");
    method("get_recommendations", &get_recommendations, "Get analyst recommendations.");
    method("get_ownership", &get_ownership);
    method("get_news", &get_news, "Get news.");
    method("_dataframe_to_dict", &dataframe_to_dict, "df"_a.none(),
           "Convert DataFrame to {date: {metric: value}} format.");
    method("_format_recommendations", &format_recommendations, "df"_a.none(),
           "Format recommendations DataFrame to list of dicts.");
    method("_format_holders", &format_holders, "df"_a.none(), "Format major holders (traverse index).");
    method("_filter_zero_actions", &filter_zero_actions, "df"_a.none(),
           "Filter out zero values from actions.");
    method("_flatten_news", &flatten_news, "news_list"_a.none(), "Flatten news items with nested content.");
    return cls;
}

// ----- the command -------------------------------------------------------------------------------

nb::list report_types() {
    // Read from the module at each run rather than from the C++ array, so a changed REPORT_TYPES
    // list decides which types are accepted.
    return nb::list(vk::module_global("REPORT_TYPES"));
}

nb::dict failure_answer(nb::handle self, nb::handle error) {
    return product::answer({product::error_entry(product::text_of(error)),
                            {"symbol", self.attr("symbol")},
                            {"report_type", self.attr("reportType")},
                            {"count", 0}});
}

// Checks the arguments from cheapest to dearest, then makes the reader, fetches in a worker thread
// and wraps the result. Each refusal carries "count" 0, so callers can test that one key whatever
// went wrong.
vk::Coro run(nb::object self) {
    const nb::object symbol = self.attr("symbol");
    const nb::object report_type = self.attr("reportType");
    if (symbol.is_none() || !vk::truthy(symbol)) {
        vk::log::error("No symbol provided");
        co_return product::answer({product::error_entry("No symbol provided"), {"count", 0}});
    }
    const nb::list valid = report_types();
    // Must precede the method look-up below, which builds an attribute name from this text: only
    // listed names may reach it.
    if (!vk::contains(valid, report_type)) {
        vk::log::error("Unknown report type: {}. Valid types: {}", report_type, valid);
        co_return product::answer({product::error_entry("Unknown report type: {}", report_type),
                                   {"valid_types", valid},
                                   {"count", 0}});
    }
    // Refuses the symbol before a reader, and with it a ticker, is made. As it follows the type
    // check, a request wrong in both is told about the report type.
    if (!cmd::market_data::is_valid_symbol(symbol)) {
        nb::dict refused = cmd::market_data::invalid_symbol_answer(symbol);
        refused["count"] = 0;
        co_return refused;
    }

    nb::object answer;
    try {
        // Looked up in the module by name, so a class put in its place is used. Construction sits
        // inside the try block, so a failing ticker is answered through `failure_answer`.
        const nb::object reader = vk::module_global("YFinanceData")(symbol);
        // "statements" becomes the bound method `get_statements`, which itself holds the reader
        // alive while the worker thread runs.
        const nb::object method = reader.attr(vk::pystr("get_" + vk::str(report_type)));
        const nb::object data = co_await vk::attr_path<"asyncio.to_thread">()(method);
        // Tells a usable report from an empty or failed one: {} , [] and {"error": text} all give
        // false. For a news list the last test looks for an element equal to "error", which its
        // map entries are not.
        const bool delivered = !data.is_none() && vk::truthy(data) && !vk::contains(data, nb::str("error"));
        // The reachability question is put only for empty results; an error map already says what
        // failed. The dict test comes first so that None is not searched.
        if (!delivered && !(nb::isinstance<nb::dict>(data) && vk::contains(data, nb::str("error")))) {
            // The library turns a failed request into an empty table: whether the service could
            // be reached is asked (off the loop), so that an outage is not read as "no data".
            const nb::object check = nb::cpp_function([]() -> nb::object {
                const auto outage = cmd::market_data::outage_now();
                return outage ? nb::object(vk::pystr(*outage)) : nb::none();
            });
            const nb::object outage = co_await vk::attr_path<"asyncio.to_thread">()(check);
            // The finding goes to the log; the answer below is built the same way with or without
            // it.
            if (!outage.is_none()) vk::log::warning("{}", outage);
        }
        // "count" tells whether the report was delivered, not how many items it holds: a list of
        // eight news entries gives 1.
        answer = product::answer(
            {{"symbol", symbol}, {"report_type", report_type}, {"data", data}, {"count", delivered ? 1 : 0}});
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;  // a cancellation passes through
        vk::log::error("Error fetching financial data: {}", e.value());
        answer = failure_answer(self, e.value());
    }
    co_return answer;
}

}  // namespace

VK_MODULE(financial, m) {
    m.doc() = "Command: financial - yfinance-based financial data\n\nCategory: Fundamentals\n";
    nb::list types;
    for (const char* type : kReportTypes) types.append(type);
    // `run` reads this list by name to validate the report type, so it has to be set on the module
    // under exactly this name.
    m.attr("REPORT_TYPES") = types;

    std::string desc = "Report type (";
    // The slash goes before each name but the first, giving "Report type
    // (info/statements/.../news)".
    for (std::size_t i = 0; i < kReportTypes.size(); ++i)
        desc += (i ? "/" : "") + std::string(kReportTypes[i]);
    desc += ")";
    // `desc` is a local that lives to the end of the module body, so the pointer taken from it
    // stays valid through the whole registration. The symbol has no fallback, while an omitted
    // report type means "info".
    cmd::Command(m, "IOpFinancial", {"financial", "fin", "yf"})
        .doc(kCommandDoc)
        .arg("symbol", {.desc = "Stock symbol"})
        .arg("reportType", {.desc = desc.c_str(), .shown_as = "report_type", .fallback = nb::str("info")})
        .run(run);

    // Published under the name `run` looks up to make its reader.
    m.attr("YFinanceData") = make_reader_class();
}
