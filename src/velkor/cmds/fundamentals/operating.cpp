// The `operating` command: a stock's quarterly operating figures (amounts, margins, diluted
// EPS, quarterly ROE and ROA, revenue growth against four quarters earlier) from the
// quarterly statements of Yahoo Finance.
//
// The computation (`_fetch_and_compute`) runs on a worker thread. It keeps the newest n
// quarters, listed oldest first: sorting the columns and keeping the first n would drop the
// latest quarter whenever the statement holds more quarters than asked. Balance-sheet columns
// are matched to income-statement columns by label, never by position; a failure of the
// return-on-equity or return-on-assets step drops that figure only. Every other error of the
// statement reads reaches the caller.
#include <algorithm>
#include <optional>
#include <vector>

#include <velkor/cmds/kit/kit.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// Doubles as the tail of the missing-symbol answer in `run`, so it has to stay in step with the
// usage text in the two help strings below.
constexpr const char* kUsage = "operating <symbol> [periods]";
constexpr int kDefaultPeriods = 4;
constexpr int kMaxPeriods = 20;
// Ceiling for the count given to `newest`. It keeps `total - count` far from overflow however
// large a number the Python caller passes, and it is far above the column count of a real
// statement, so it does not cut a genuine request.
constexpr long long kMaxColumns = 1LL << 40;

constexpr const char* kModuleDoc = R"(Command: operating

Category: Fundamentals

Operating KPI trends over multiple quarters,
derived from the quarterly statements that yfinance provides.

Usage:
    operating <symbol> [periods]

Examples:
    operating AAPL
    operating AAPL p8
    operating MSFT p4
)";

constexpr const char* kHelp = R"(Operating KPI trends over multiple quarters.

    Derives revenue, margins, EPS, ROE and ROA from the quarterly statements that
    yfinance provides.

    Usage:
        operating <symbol> [periods]

    Parameters:
        symbol: Stock symbol (e.g., AAPL, MSFT, NVDA)
        periods: Number of quarters: p4 (default), p8, p12 (max 20)

    Returns:
        symbol      Stock symbol (uppercase)
        source      Data source ("yfinance")
        as_of       Data timestamp (YYYY-MM-DD)
        periods     Number of quarters returned
        kpis[]      Per-quarter metrics (see below)
        currency    Unit label ("USD million")

    Each kpis[] entry includes:
        quarter               Quarter end date
        revenue               Total revenue
        gross_profit          Gross profit
        gross_margin_pct      Gross margin %
        operating_income      Operating income
        operating_margin_pct  Operating margin %
        net_income            Net income
        net_margin_pct        Net margin %
        eps_diluted           Diluted EPS
        roe_pct               ROE % (requires balance sheet data)
        roa_pct               ROA % (requires balance sheet data)
        revenue_yoy_pct       YoY revenue growth % (requires >=5 periods)

    Data source: yfinance (no IBKR gateway needed).

    Examples:
        operating AAPL
        operating AAPL p8
        operating MSFT p4
)";

// The row lists hold alternative names for one figure and go to `locate_row` in the order written
// here. A name added to a list affects both the amounts and the ratios derived from them.
const std::vector<const char*> kRevenue = {"Total Revenue", "Revenue", "Operating Revenue"};
const std::vector<const char*> kGrossProfit = {"Gross Profit"};
const std::vector<const char*> kOperatingIncome = {"Operating Income", "Operating income",
                                                   "Operating Income (Loss)"};
const std::vector<const char*> kNetIncome = {"Net Income", "Net income", "Net Income (Loss)"};
// Diluted and basic average counts share this list, so `eps_diluted` rests on whichever of these
// rows the lookup finds in the statement.
const std::vector<const char*> kShares = {"Diluted Average Shares", "Diluted Average", "Basic Average Shares",
                                          "Weighted Average Shares Diluted"};
const std::vector<const char*> kEquity = {"Stockholders Equity", "Total Equity", "Total Stockholder Equity",
                                          "Total stockholders equity"};
const std::vector<const char*> kTotalAssets = {"Total Assets"};

// ---- periods -------------------------------------------------------------------------------

nb::object periods_word(nb::handle raw) {
    product::expect_text(raw, "_parse_periods", "raw");
    // No word names every period here: "p0" is a count like any other, held to the range.
    const nb::object count = product::parse_periods(
        raw,
        {.when_empty = nb::int_(kDefaultPeriods), .when_unread = nb::int_(kDefaultPeriods), .every = false});
    return nb::int_(vk::clamped(count, 1, kMaxPeriods));
}

// ---- computation -------------------------------------------------------------------------

nb::object row_label(nb::handle frame, const std::vector<const char*>& candidates) {
    nb::list labels;
    for (const char* text : candidates) labels.append(nb::str(text));
    return vk::attr_path<"velkor.cmds.utils.locate_row">()(frame, labels);
}

// The None test has to come first, because None has no `empty` attribute to read.
bool present(nb::handle frame) {
    return !frame.is_none() && !vk::truthy(frame.attr("empty"));
}

// `.loc` needs the row and column together as one tuple key. Python's `float` turns a numpy scalar
// into a plain number; a NaN cell comes back as NaN, and a cell that is no number raises.
double cell(nb::handle frame, nb::handle label, nb::handle column) {
    return nb::cast<double>(vk::builtin("float")(frame.attr("loc")[nb::make_tuple(label, column)]));
}

// Python's own `round` does the work, so a digit count always gives a float back and exact ties go
// to the even digit: 0.125 at two digits becomes 0.12.
nb::object rounded(double value, int digits) {
    return vk::builtin("round")(nb::float_(value), digits);
}

// Nothing here means that the statement has no such row. A row that exists but holds NaN in this
// quarter still yields a value, so callers compare it before dividing by it.
std::optional<double> figure(nb::handle frame, nb::handle label, nb::handle column) {
    if (!vk::truthy(label)) return std::nullopt;
    return cell(frame, label, column);
}

// net income over a balance-sheet figure of the same quarter, as a percentage; nothing when
// the figure is missing, not positive or cannot be read.
std::optional<double> balance_ratio(nb::handle balance, nb::handle label, nb::handle column,
                                    std::optional<double> net) {
    if (!vk::truthy(label) || balance.is_none()) return std::nullopt;
    try {
        // A quarter that the balance sheet lacks gives no ratio; taking the column at the same
        // position instead would pair one quarter's income with another quarter's balance.
        if (!vk::contains(balance.attr("columns"), column)) return std::nullopt;
        const double base = cell(balance, label, column);
        // Written as `!(base > 0)` because a NaN fails every comparison: this form rejects NaN
        // along with zero and negatives, while `base <= 0` would let NaN through to the division.
        if (!net || !(base > 0)) return std::nullopt;
        // Income is that of the single quarter and is not annualised: 5 billion over an equity of
        // 50 billion gives 10.0.
        return *net / base * 100.0;
    } catch (nb::python_error& e) {
        // Only ordinary errors turn into a missing figure. KeyboardInterrupt, SystemExit and
        // asyncio's CancelledError do not derive from Exception and must travel on.
        if (!e.matches(PyExc_Exception)) throw;
        return std::nullopt;
    }
}

// The newest `count` columns in ascending order (none for a count of 0 or less).
nb::list newest(nb::handle frame, long long count) {
    // `sorted` builds a new ascending list of the labels, so the frame keeps its own column order.
    const nb::list sorted = nb::borrow<nb::list>(vk::builtin("sorted")(frame.attr("columns")));
    nb::list kept;
    const long long total = static_cast<long long>(nb::len(sorted));
    // With 6 columns and a count of 4 the walk starts at index 2 and keeps 2 to 5. A count above
    // the total makes the difference negative, and the maximum with 0 then keeps all columns.
    for (long long i = std::max(0LL, total - count); i < total; ++i) kept.append(sorted[i]);
    return kept;
}

// Builds the entry of one quarter. A figure whose row is missing leaves its key out instead of
// storing None, so readers have to test for a key. The names passed to `label` must match the keys
// that `fetch_and_compute` puts into the label map.
nb::dict quarter_map(nb::handle income, nb::handle balance, nb::handle column, nb::handle labels) {
    const auto label = [&](const char* name) { return nb::object(labels[name]); };
    const std::optional<double> revenue = figure(income, label("revenue"), column);
    const std::optional<double> gross = figure(income, label("gross"), column);
    const std::optional<double> operating = figure(income, label("operating"), column);
    const std::optional<double> net = figure(income, label("net"), column);
    const std::optional<double> shares = figure(income, label("shares"), column);
    // Guards the three margins against division by zero. A negative or NaN revenue also fails the
    // comparison, so the amounts are stored but the margins are left out.
    const bool sales = revenue && *revenue > 0;

    nb::dict q;
    q["quarter"] = product::text_of(column);
    // Amounts are scaled to millions and kept to three decimals: 1,234,567,890 is stored as
    // 1234.568. The ratios below divide the unscaled figures, so this rounding does not reach
    // them.
    if (revenue) q["revenue"] = rounded(*revenue / 1e6, 3);
    if (gross) {
        q["gross_profit"] = rounded(*gross / 1e6, 3);
        if (sales) q["gross_margin_pct"] = rounded(*gross / *revenue * 100.0, 2);
    }
    if (operating) {
        q["operating_income"] = rounded(*operating / 1e6, 3);
        if (sales) q["operating_margin_pct"] = rounded(*operating / *revenue * 100.0, 2);
    }
    if (net) {
        q["net_income"] = rounded(*net / 1e6, 3);
        if (sales) q["net_margin_pct"] = rounded(*net / *revenue * 100.0, 2);
        // Per-share earnings stay in plain currency units, unlike the amounts around them: 3
        // billion over 1.5 billion shares gives 2.0.
        if (shares && *shares > 0) q["eps_diluted"] = rounded(*net / *shares, 4);
    }
    // `net` is passed on as an optional, so a statement without a net income row ends in no ratio
    // rather than in a read of an empty value.
    if (const auto roe = balance_ratio(balance, label("equity"), column, net))
        q["roe_pct"] = rounded(*roe, 2);
    if (const auto roa = balance_ratio(balance, label("assets"), column, net))
        q["roa_pct"] = rounded(*roa, 2);
    return q;
}

// Growth against the map four places earlier, from the stored (rounded) revenues.
void add_growth(nb::list& kpis) {
    // The first four maps have nothing to be compared with, hence the start at 4. The `revenue`
    // key is read without a test, so it must be in every map; the caller checks that the revenue
    // row exists before it calls.
    for (size_t i = 4; i < nb::len(kpis); ++i) {
        const double current = nb::cast<double>(kpis[i]["revenue"]);
        const double previous = nb::cast<double>(kpis[i - 4]["revenue"]);
        // A base that is zero or negative gives no meaningful percentage, and a current revenue of
        // 0 is skipped too. With 120 now and 100 four places earlier the stored growth is 20.0.
        if (current != 0 && previous > 0)
            kpis[i]["revenue_yoy_pct"] = rounded((current - previous) / previous * 100.0, 2);
    }
}

nb::dict fetch_and_compute(nb::handle symbol, nb::handle n_periods) {
    vk::expect_exact(symbol, vk::builtin("str"), "_fetch_and_compute", "symbol");
    const nb::object count = vk::expect_integer(n_periods, "_fetch_and_compute", "n_periods");
    const nb::object ticker = cmd::market_data::make_ticker(symbol);
    const nb::object income = ticker.attr("quarterly_financials");
    if (!present(income)) {
        // The library answers a failed statement request with an empty table: the log says
        // whether the service could be reached.
        if (const auto outage = cmd::market_data::outage_now()) vk::log::warning("{}", *outage);
        return product::error_answer("No quarterly financial data available");
    }
    // Read only after the income statement has proved to hold data, because without income figures
    // there is nothing to relate the balance to.
    const nb::object balance = ticker.attr("quarterly_balance_sheet");
    // A negative count becomes 0 here, which selects no columns and leads to an answer with
    // `periods` 0 and an empty list.
    const nb::list columns = newest(income, vk::clamped(count, 0, kMaxColumns));

    // The rows are looked up once per statement, not once per quarter, so the quarters of one
    // answer all read the same row and stay comparable.
    nb::dict labels;
    labels["revenue"] = row_label(income, kRevenue);
    labels["gross"] = row_label(income, kGrossProfit);
    labels["operating"] = row_label(income, kOperatingIncome);
    labels["net"] = row_label(income, kNetIncome);
    labels["shares"] = row_label(income, kShares);
    // An absent balance sheet is optional. Its two labels become None and `quarter_map` receives
    // None in its place, on which `balance_ratio` returns before it reads anything.
    const bool sheet = present(balance);
    labels["equity"] = sheet ? row_label(balance, kEquity) : nb::none();
    labels["assets"] = sheet ? row_label(balance, kTotalAssets) : nb::none();

    nb::list kpis;
    for (nb::handle column : columns)
        kpis.append(quarter_map(income, sheet ? balance : nb::none(), column, labels));
    // Growth needs a fifth map, so the default of 4 quarters shows none and a request for 8 shows
    // it on the last four. The label test protects the unguarded `revenue` reads in `add_growth`.
    if (nb::len(kpis) > 4 && vk::truthy(labels["revenue"])) add_growth(kpis);
    // `periods` reports the quarters found, which can be fewer than were asked for.
    return product::answer({{"periods", nb::len(kpis)}, {"kpis", kpis}, {"currency", "USD million"}});
}

// ---- command -------------------------------------------------------------------------------

vk::Coro run(nb::object self) {
    const nb::object typed = self.attr("symbol");
    // Upper-casing and stripping turn " aapl " into "AAPL". Text made of blanks strips down to
    // nothing and is caught by the next test.
    const nb::object symbol = vk::truthy(typed) ? typed.attr("upper")().attr("strip")() : nb::str("");
    if (!vk::truthy(symbol)) co_return product::error_answer("Symbol is required. Usage: {}", kUsage);
    if (!cmd::market_data::is_valid_symbol(symbol)) co_return cmd::market_data::invalid_symbol_answer(symbol);
    const nb::object periods = vk::module_global("_parse_periods")(self.attr("periods_str"));
    // The statement reads block, so awaiting them directly would hold up everything else on the
    // loop.
    const nb::object computed = co_await vk::import("asyncio").attr("to_thread")(
        vk::module_global("_fetch_and_compute"), symbol, periods);
    // Taken after the wait, so the date is that of the moment the figures were ready.
    const nb::object as_of = product::local_now(self.attr("state")).attr("strftime")("%Y-%m-%d");
    nb::dict answer = product::answer({{"symbol", symbol}, {"source", "yfinance"}, {"as_of", as_of}});
    // The computation reports an expected failure as an `error` entry, not as an exception. It is
    // moved into the answer so that symbol, source and date still accompany it.
    if (vk::contains(computed, nb::str("error"))) {
        product::add_error(answer, computed["error"]);
        co_return answer;
    }
    for (auto [key, value] : nb::borrow<nb::dict>(computed)) answer[key] = value;
    co_return answer;
}

}  // namespace

VK_MODULE(operating, m) {
    m.doc() = kModuleDoc;
    m.attr("datetime") = vk::import("datetime").attr("datetime");
    m.def("_parse_periods", &periods_word, "raw"_a.none(),
          "Parse period argument like 'p4', 'p8', 'p12' -> 4, 8, 12.");
    // `run` finds this function and `_parse_periods` by these names, so renaming either means
    // changing the lookup as well.
    m.def("_fetch_and_compute", &fetch_and_compute, "symbol"_a.none(), "n_periods"_a.none(),
          "Quarterly operating figures of `symbol` over its newest `n_periods` quarters, oldest first.");
    // The argument names are the attributes that `run` reads from `self`; `shown_as` gives
    // `periods_str` a different label without changing the attribute.
    cmd::Command(m, "IOpOperating", {"operating"})
        .doc(kHelp)
        .arg("symbol", {.desc = "Stock symbol (e.g., AAPL, MSFT, NVDA)", .fallback = nb::str("")})
        .arg("periods_str",
             {.desc = "Periods: p4 (default), p8, p12", .shown_as = "periods", .fallback = nb::str("")})
        .run(&run);
}
