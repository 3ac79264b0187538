// The `consensus` command: the analyst consensus Yahoo Finance publishes for a stock, gathered
// from one yfinance ticker into one map of thirteen entries.
//
// `_fetch_yfinance` runs in a worker thread (asyncio.to_thread) and holds the interpreter lock
// whenever it touches Python objects, as any bound function does. It reads six sources one
// after another, each in its own guarded block: a source that fails is logged as a warning and
// its entries stay absent, so one broken table never costs the others. The parsers turn the
// library's frames into plain maps; the direction computations judge the rating and EPS revision
// trends. Rounding is Python's round() on the exact double (ties to even). Nothing is cached:
// every run makes its own ticker.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <velkor/cmds/kit/kit.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr const char* kCommandDoc = R"(Analyst consensus estimates and ratings summary.

    Aggregates price targets, EPS/revenue estimates, analyst ratings,
    beat/miss history, and valuation metrics from yfinance.

    Usage:
        consensus <symbol>

    Parameters:
        symbol - Stock symbol (e.g., AAPL, MSFT, NVDA)

    Returns:
        analyst_ratings     Rating breakdown (strongBuy/buy/hold/sell)
        price_target        Mean/high/low price targets
        eps_estimates       EPS estimates by period (0q, +1q, 0y, +1y)
        revenue_estimates   Revenue estimates by period
        revision_trend      EPS trend over 7/30/60/90 days
        revision_direction  Overall revision direction (rising/flat/falling/mixed)
        beat_miss_history   Historical EPS actual vs estimate
        valuation           Forward/trailing PE, market cap, EPS, beta

    Examples:
        consensus AAPL
        consensus MSFT
    )";

constexpr const char* kModuleDoc = R"(Command: consensus - Analyst consensus estimates and ratings.

Category: Fundamentals

Aggregates analyst recommendations, earnings estimates, beat/miss history, and valuation metrics from yfinance.

Usage:
    consensus <symbol>

Examples:
    consensus AAPL
    consensus MSFT
    consensus NVDA
)";

// Tests the type first, so as_double only ever sees a Python float. numpy.float64 derives from
// float and is covered; integers, text and numpy.float32 answer false, whatever they hold.
bool is_nan_float(nb::handle value) {
    return nb::isinstance<nb::float_>(value) && std::isnan(vk::as_double(value));
}

// Emptiness is Python truthiness, so 0, 0.0, "" and {} all count as empty, while NaN does not.
// Don't pass a DataFrame: pandas raises when asked for its truth value, which is why has_rows and
// is_filled_frame read `empty` instead.
bool is_null_or_empty(nb::handle value) {
    return value.is_none() || !vk::truthy(value);
}

nb::object lower_name(nb::handle label) {
    return product::text_of(label).attr("lower")();
}

// Python's round() with a places argument keeps an int an int, so the int 0 a NetScore can hand
// over stays 0 and does not become 0.0.
nb::object round_to(nb::handle value, int places) {
    return vk::builtin("round")(value, places);
}

// float(value); an empty optional where float() refuses it with a ValueError or TypeError.
std::optional<nb::object> to_float(nb::handle value) {
    try {
        return vk::builtin("float")(value);
    } catch (nb::python_error& e) {
        // Numeric text such as "12.5" converts, "abc" is a ValueError and a list is a TypeError.
        // Other errors, such as the OverflowError of a huge int, go on to the caller.
        if (e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError)) return std::nullopt;
        throw;
    }
}

// ----- parsers --------------------------------------------------------------------------------

// {period: {lower-cased column: float}}; cells that are null, NaN or not numbers are left out.
nb::dict parse_eps_trend(nb::handle df) {
    nb::dict result;
    const nb::object columns = df.attr("columns");
    const nb::object loc = df.attr("loc");
    for (nb::handle label : df.attr("index")) {
        // Row labels must be unique: for a repeated label, pandas' loc gives a frame of all its
        // rows instead of one row, and the cell lookup below would then not yield single values.
        const nb::object row = loc[label];
        nb::dict entry;
        for (nb::handle column : columns) {
            const nb::object cell = row[column];
            if (cell.is_none() || is_nan_float(cell)) continue;
            // Lower-casing the key is what lets compute_revision_direction find "30daysago" and
            // "90daysago" however the library capitalises them. A cell that float() refuses is
            // dropped here, whereas parse_estimate_df keeps it.
            if (auto number = to_float(cell)) entry[lower_name(column)] = *number;
        }
        // A period with no usable cell gets no key at all, so a caller that finds a period can
        // rely on at least one number in it.
        if (nb::len(entry) > 0) result[product::text_of(label)] = entry;
    }
    return result;
}

// A row's cell under `column`, None where the row has no such column.
nb::object cell_of(nb::handle row, const char* column) {
    return row.attr("get")(column);
}

nb::object float_or_null(nb::handle cell) {
    // NaN becomes None, so the answer carries a null in its place. Other cells go through float()
    // directly, and its errors reach the caller, unlike in to_float.
    return is_nan_float(cell) ? nb::none() : vk::builtin("float")(cell);
}

// Reported EPS against the estimate, one entry per reported row, in the table's order.
nb::list parse_earnings_dates(nb::handle df) {
    nb::list history;
    for (nb::handle pair : df.attr("iterrows")()) {
        // iterrows yields (index label, row) pairs: item 1 is the row and item 0, used further
        // down, is the date label.
        const nb::object row = pair[nb::int_(1)];
        const nb::object reported = cell_of(row, "Reported EPS");
        // A date without a reported EPS, such as one still to come, has nothing to compare and is
        // skipped. The estimate may be missing without losing the row.
        if (reported.is_none() || is_nan_float(reported)) continue;
        nb::object date = product::text_of(pair[nb::int_(0)]);
        // Keeps what stands before the first space: "2024-05-02 16:00:00-04:00" becomes
        // "2024-05-02". Text without a space is kept whole, because partition then returns it as
        // its first part.
        date = date.attr("partition")(" ")[nb::int_(0)];
        const nb::object estimate = cell_of(row, "EPS Estimate");
        const nb::object surprise = cell_of(row, "Surprise(%)");
        history.append(product::answer({{"date", date},
                                        {"estimate_eps", float_or_null(estimate)},
                                        {"reported_eps", vk::builtin("float")(reported)},
                                        {"surprise_pct", float_or_null(surprise)}}));
    }
    return history;
}

// The first column whose lower-cased name passes `matches`, if any.
template <typename Matches>
std::optional<nb::object> first_column(nb::handle df, Matches&& matches) {
    for (nb::handle column : df.attr("columns")) {
        // The lower-cased name serves only for matching. The label is returned in its own spelling
        // because the row lookups need it, and borrow takes a reference of its own so that the
        // label outlives the loop.
        if (matches(lower_name(column))) return nb::borrow<nb::object>(column);
    }
    return std::nullopt;
}

std::optional<nb::object> column_containing(nb::handle df, const char* part) {
    // A substring match, which suits only names that are not part of another column's name.
    return first_column(df, [&](nb::handle name) { return vk::contains(name, nb::str(part)); });
}

std::optional<nb::object> column_named(nb::handle df, const char* wanted) {
    // The whole name has to match: "buy" is also part of "strongbuy", so a substring search for it
    // could return the strong-buy column and count those ratings twice. The same holds for "sell"
    // and "strongsell".
    return first_column(df, [&](nb::handle name) { return name.equal(nb::str(wanted)); });
}

nb::object parse_ratings_unguarded(nb::handle df) {
    const auto strong_buy_column = column_containing(df, "strongbuy");
    // Decided before any row is read, so a table without this column gives None even when it has
    // no rows.
    if (!strong_buy_column) return nb::none();
    // Row 0 is the current period. On a table without rows iloc raises IndexError, which
    // parse_ratings turns into None.
    const nb::object row = df.attr("iloc")[nb::int_(0)];
    const auto count = [&](const nb::object& column) {
        // int() gives a plain Python int, so the sum below cannot overflow. It raises TypeError on
        // None but ValueError on NaN, and parse_ratings treats those two differently.
        return vk::builtin("int")(row.attr("get")(column, 0));
    };

    const nb::object strong_buy = count(*strong_buy_column);
    std::array<nb::object, 4> rest;
    // The order is fixed: rest[0] to rest[3] are read as buy, hold, sell and strong sell when the
    // answer is built, so a change here must be made there too.
    const std::array<std::optional<nb::object> (*)(nb::handle), 4> finders = {
        [](nb::handle d) { return column_named(d, "buy"); },
        [](nb::handle d) { return column_named(d, "hold"); },
        [](nb::handle d) { return column_named(d, "sell"); },
        [](nb::handle d) { return column_containing(d, "strongsell"); },
    };
    for (std::size_t i = 0; i < rest.size(); ++i) {
        const auto column = finders[i](df);
        // All five columns are required. compute_rating_direction is more lenient: it needs only
        // the strong-buy column and counts the other absent ones as zero.
        if (!column) return nb::none();
        rest[i] = count(*column);
    }
    nb::object total = strong_buy;
    for (const nb::object& n : rest) {
        total = total + n;
    }
    // A total of zero means nobody rated the stock, and None then stands in for a breakdown made
    // of zeros. Counts of 11, 21, 6, 0 and 0 give a total of 38.
    if (total.equal(nb::int_(0))) return nb::none();
    return product::answer({{"total_analysts", total},
                            {"strong_buy", strong_buy},
                            {"buy", rest[0]},
                            {"hold", rest[1]},
                            {"sell", rest[2]},
                            {"strong_sell", rest[3]}});
}

// The current period's rating breakdown, or None. A missing column, an empty table or a null
// count gives None; a count that is NaN, infinite or not an integer text raises.
nb::object parse_ratings(nb::handle df) {
    try {
        return parse_ratings_unguarded(df);
    } catch (nb::python_error& e) {
        // IndexError comes from a table without rows and TypeError from a null count. ValueError
        // and OverflowError are not in the list, so they reach the guarded block in
        // fetch_yfinance.
        if (e.matches(PyExc_IndexError) || e.matches(PyExc_KeyError) || e.matches(PyExc_TypeError)) {
            return nb::none();
        }
        throw;
    }
}

// ----- directions ------------------------------------------------------------------------------

// A net score: an int 0 when no counted rating exists, else a float in [-1, 1].
struct NetScore {
    // Tells "nothing to score" from a real balance: with no counted ratings the answer shows 0,
    // while 5 buys against 5 sells show 0.0.
    bool is_zero_int;
    double value;
    nb::object object() const {
        return is_zero_int ? nb::object(nb::int_(0)) : nb::object(nb::float_(value));
    }
};

nb::object rating_direction_unguarded(nb::handle df) {
    const std::size_t rows = nb::len(df);
    // A trend needs two periods. This check also keeps `rows - 1` below from wrapping around and
    // makes the prior row differ from the current one.
    if (rows < 2) return nb::none();
    nb::dict by_name;
    // Maps lower-cased names to the labels as spelled in the frame. If two labels differ only in
    // case, the later one wins, whereas first_column takes the earlier.
    for (nb::handle column : df.attr("columns")) by_name[lower_name(column)] = column;
    const auto column = [&](const char* name) -> std::optional<nb::object> {
        if (!by_name.contains(name)) return std::nullopt;
        // Wraps the looked-up label in an owning object, since the optional is used after this
        // lambda has returned.
        return nb::object(by_name[name]);
    };
    const auto strong_buy = column("strongbuy");
    if (!strong_buy) return nb::none();
    const auto buy = column("buy"), sell = column("sell"), strong_sell = column("strongsell");

    const nb::object iloc = df.attr("iloc");
    const auto net_score = [&](std::size_t position) {
        const nb::object row = iloc[nb::int_(position)];
        const auto count = [&](const std::optional<nb::object>& label) -> std::int64_t {
            if (!label) return 0;
            // int() raises on NaN or None, and the cast throws a C++ exception if the number does
            // not fit 64 bits. compute_rating_direction catches both kinds.
            return nb::cast<std::int64_t>(vk::builtin("int")(row[*label]));
        };
        // Hold ratings enter neither side nor the total, so the score weighs only buyers against
        // sellers. Strong and plain ratings weigh the same.
        const std::int64_t up = count(strong_buy) + count(buy);
        const std::int64_t down = count(sell) + count(strong_sell);
        const std::int64_t total = up + down;
        // Guards the division below. The flag records that the zero stands for an absence of
        // ratings.
        if (total == 0) return NetScore{true, 0.0};
        // With 10 strong buys, 20 buys, 3 sells and 1 strong sell, up is 30, down is 4 and the
        // score is 26 / 34, or about 0.765. Both sides are cast first, because integer division
        // would cut it to 0.
        return NetScore{false, static_cast<double>(up - down) / static_cast<double>(total)};
    };
    const NetScore current = net_score(0);
    // Takes row 3 when the table is long enough, else the last row: four or more rows give 3, two
    // rows give 1.
    const NetScore prior = net_score(std::min<std::size_t>(rows - 1, 3));
    const double change = current.value - prior.value;
    // The limits are strict and apply to the unrounded change. A change of 0.0304 is "upgrading"
    // although the answer shows it as 0.03. Going from 0.625 to 0.765 is a change of about 0.14,
    // also "upgrading".
    const char* direction = change > 0.03 ? "upgrading" : change < -0.03 ? "downgrading" : "stable";
    // The change is an int 0 only if neither period had counted ratings. If one of them had, the
    // other enters as 0.0 and the result is a float.
    const nb::object change_object =
        current.is_zero_int && prior.is_zero_int ? nb::object(nb::int_(0)) : nb::object(nb::float_(change));
    return product::answer({{"direction", direction},
                            {"net_score_current", round_to(current.object(), 3)},
                            {"net_score_prior", round_to(prior.object(), 3)},
                            {"change", round_to(change_object, 3)}});
}

// The rating trend from the current period against three months before, or None when there is
// none to tell (too few rows, no strong-buy column, a count that is not a number).
nb::object compute_rating_direction(nb::handle df) {
    try {
        return rating_direction_unguarded(df);
    } catch (nb::python_error& e) {
        // Ordinary Python errors fall through to the None below. KeyboardInterrupt and SystemExit
        // do not derive from Exception and are thrown on. This handler has to precede the next,
        // because python_error is itself a std::exception.
        if (!e.matches(PyExc_Exception)) throw;
    } catch (const std::exception&) {  // a count beyond any real number of analysts
    }
    return nb::none();
}

// The percent change of `current` against `earlier`, rounded to 2 places, when both are set.
std::optional<nb::object> percent_change(nb::handle current, nb::handle earlier) {
    // Zero counts as not set on both sides. For `earlier` this prevents a division by zero; a
    // `current` of zero gives no change either.
    if (is_null_or_empty(current) || is_null_or_empty(earlier)) return std::nullopt;
    const double now = vk::expect_double(current, "_compute_revision_direction", "current");
    const double then = vk::expect_double(earlier, "_compute_revision_direction", "earlier");
    // A rise from 2.00 to 2.10 gives 5.0. compute_revision_direction compares this rounded figure
    // with its limits, not the exact one.
    return round_to(nb::float_((now - then) / then * 100.0), 2);
}

bool is_text(nb::handle value, const char* text) {
    // Uses Python equality, so a rating that is None or not text compares as different and raises
    // nothing.
    return value.equal(nb::str(text));
}

const char* overall_direction(nb::handle rating, const char* eps) {
    const std::string eps_text = eps;
    // The two sides use different words for the same trend: "upgrading" pairs with "upward" and
    // "downgrading" with "downward". Only "stable" is shared, and the plain equality test covers
    // it.
    const bool agree = is_text(rating, eps) || (is_text(rating, "upgrading") && eps_text == "upward") ||
                       (is_text(rating, "downgrading") && eps_text == "downward");
    if (agree) {
        if (is_text(rating, "upgrading") || is_text(rating, "upward")) return "rising";
        if (is_text(rating, "downgrading") || is_text(rating, "downward")) return "falling";
        return "flat";
    }
    // When just one side moves, it decides: a "stable" rating with "upward" EPS is "rising", and a
    // "downgrading" rating with "stable" EPS is "falling".
    if (is_text(rating, "stable")) {
        return eps_text == "upward" ? "rising" : eps_text == "downward" ? "falling" : "flat";
    }
    if (eps_text == "stable") {
        return is_text(rating, "upgrading") ? "rising" : is_text(rating, "downgrading") ? "falling" : "flat";
    }
    // Reached when both sides move but disagree, such as "upgrading" with "downward", or when the
    // rating is an unknown word and EPS is moving.
    return "mixed";
}

nb::dict compute_revision_direction(nb::handle eps_trend, nb::handle rating_dir) {
    const nb::handle dict_type = vk::builtin("dict");
    vk::expect(eps_trend, dict_type, "_compute_revision_direction", "eps_trend", true);
    vk::expect(rating_dir, dict_type, "_compute_revision_direction", "rating_dir", true);

    // Stays "stable" when there is no trend table, no usable period or no 90-day change.
    const char* eps = "stable";
    std::optional<nb::object> change_30d, change_90d;
    if (!is_null_or_empty(eps_trend)) {
        nb::object period = eps_trend.attr("get")("0q");
        // The current quarter is preferred and the current year stands in only if the quarter is
        // absent or empty. Both changes come from the same period.
        if (is_null_or_empty(period)) period = eps_trend.attr("get")("0y");
        if (!is_null_or_empty(period)) {
            const nb::object current = period.attr("get")("current");
            change_30d = percent_change(current, period.attr("get")("30daysago"));
            change_90d = percent_change(current, period.attr("get")("90daysago"));
        }
    }
    // Only the 90-day change sets the direction; the 30-day one is just reported. An unset or zero
    // change leaves "stable" in place.
    if (change_90d && vk::truthy(*change_90d)) {
        const double change = nb::cast<double>(*change_90d);
        // Strict limits on the rounded percentage: 3.01 is "upward", while 3.004 was rounded to
        // 3.0 and stays "stable".
        if (change > 3)
            eps = "upward";
        else if (change < -3)
            eps = "downward";
    }

    // A missing rating direction counts as "stable", which lets the EPS trend alone decide the
    // overall direction.
    const nb::object rating = is_null_or_empty(rating_dir)
                                  ? nb::object(nb::str("stable"))
                                  : nb::object(rating_dir.attr("get")("direction", "stable"));
    nb::dict result =
        product::answer({{"overall", overall_direction(rating, eps)}, {"rating", rating}, {"eps", eps}});
    // A change that could not be computed leaves its key out instead of storing None, so readers
    // must look these two keys up with get.
    if (change_30d) result["eps_30d_change_pct"] = *change_30d;
    if (change_90d) result["eps_90d_change_pct"] = *change_90d;
    return result;
}

// ----- the fetch -------------------------------------------------------------------------------

// {period: {lower-cased column: float, or the cell itself where float() refuses it}}.
nb::dict parse_estimate_df(nb::handle df) {
    nb::dict table;
    const nb::object columns = df.attr("columns");
    const nb::object loc = df.attr("loc");
    for (nb::handle label : df.attr("index")) {
        const nb::object row = loc[label];
        nb::dict entry;
        for (nb::handle column : columns) {
            const nb::object cell = row[column];
            if (cell.is_none()) continue;
            if (is_nan_float(cell)) continue;
            const auto number = to_float(cell);
            // A cell that float() refuses, such as a text column, is kept as it is. Values in this
            // table are therefore not certain to be numbers.
            entry[lower_name(column)] = number ? *number : cell;
        }
        if (nb::len(entry) > 0) table[product::text_of(label)] = entry;
    }
    return table;
}

bool has_rows(nb::handle frame) {
    // None has to be ruled out first, since it has no `empty` attribute. The type is not checked,
    // unlike in is_filled_frame.
    return !frame.is_none() && !vk::truthy(frame.attr("empty"));
}

bool is_filled_frame(nb::handle value) {
    // The isinstance test comes first, so None or a value of another type answers false before
    // `empty` is read.
    return nb::isinstance(value, vk::cached<"pandas.DataFrame">()) && !vk::truthy(value.attr("empty"));
}

// Each pair is the key in the raw map and the field name in Yahoo's info map. The first names are
// read again by extract_price_target, extract_valuation and build, so a rename has to reach those
// as well.
constexpr std::array<std::pair<const char*, const char*>, 11> kInfoKeys = {{
    {"target_mean_price", "targetMeanPrice"},
    {"target_high_price", "targetHighPrice"},
    {"target_low_price", "targetLowPrice"},
    {"forward_pe", "forwardPE"},
    {"market_cap", "marketCap"},
    {"trailing_pe", "trailingPE"},
    {"eps_ttm", "trailingEps"},
    {"dividend_yield", "dividendYield"},
    {"beta", "beta"},
    {"sector", "sector"},
    {"industry", "industry"},
}};

nb::dict fetch_yfinance(nb::handle symbol) {
    vk::expect(symbol, vk::builtin("str"), "_fetch_yfinance", "symbol");
    // Made outside the guarded blocks, so an error here ends the whole fetch instead of costing
    // one source.
    const nb::object ticker = cmd::market_data::make_ticker(symbol);
    nb::dict raw;
    cmd::market_data::Fetch fetch;

    fetch.part("[consensus] yfinance info failed: {}", [&] {
        // yfinance loads its data when the property is read, so each of these reads has to stay
        // inside its guarded block.
        const nb::object info = ticker.attr("info");
        if (!nb::isinstance<nb::dict>(info) || nb::len(info) == 0) return;
        // get() gives None for a field Yahoo leaves out, so a non-empty info map sets all eleven
        // keys. That also makes `raw` non-empty for the check at the end.
        for (const auto& [key, name] : kInfoKeys) raw[key] = info.attr("get")(name);
    });
    fetch.part("[consensus] yfinance earnings_estimate failed: {}", [&] {
        const nb::object frame = ticker.attr("earnings_estimate");
        if (has_rows(frame)) raw["earnings_estimate"] = parse_estimate_df(frame);
    });
    fetch.part("[consensus] yfinance revenue_estimate failed: {}", [&] {
        const nb::object frame = ticker.attr("revenue_estimate");
        if (has_rows(frame)) raw["revenue_estimate"] = parse_estimate_df(frame);
    });
    fetch.part("[consensus] yfinance eps_trend failed: {}", [&] {
        const nb::object frame = ticker.attr("eps_trend");
        if (has_rows(frame)) raw["eps_trend"] = parse_eps_trend(frame);
    });
    fetch.part("[consensus] yfinance earnings_dates failed: {}", [&] {
        const nb::object frame = ticker.attr("earnings_dates");
        if (is_filled_frame(frame)) raw["beat_miss"] = parse_earnings_dates(frame);
    });
    fetch.part("[consensus] yfinance recommendations failed: {}", [&] {
        const nb::object frame = ticker.attr("recommendations");
        if (!is_filled_frame(frame)) return;
        // A raise from parse_ratings ends this block, so the direction is then not computed
        // either. The ratings are stored before the direction is worked out and survive if that
        // step fails.
        const nb::object ratings = parse_ratings(frame);
        if (!is_null_or_empty(ratings)) raw["ratings"] = ratings;
        const nb::object direction = compute_rating_direction(frame);
        if (!is_null_or_empty(direction)) raw["rating_direction"] = direction;
    });

    // Has to follow both the eps_trend and the recommendations block, whose results it combines.
    // get() gives None where a block stored nothing.
    const nb::object eps_trend = raw.attr("get")("eps_trend");
    const nb::object rating_direction = raw.attr("get")("rating_direction");
    // With neither input, compute_revision_direction would still answer "flat" from its defaults,
    // a verdict without data. One input is enough; the other side then counts as "stable".
    if (!is_null_or_empty(eps_trend) || !is_null_or_empty(rating_direction)) {
        const nb::object revision = compute_revision_direction(eps_trend, rating_direction);
        if (!is_null_or_empty(revision)) raw["revision_direction"] = revision;
    }
    // Nothing at all: the answer says "No consensus data available"; the log says whether the
    // service failed.
    if (nb::len(raw) == 0) fetch.say_outage();
    return raw;
}

// ----- the command -----------------------------------------------------------------------------

nb::object raw_value(nb::handle d, const char* key) {
    return d.attr("get")(key);
}

nb::object extract_price_target(nb::handle, nb::handle d) {
    vk::expect(d, vk::builtin("dict"), "_extract_price_target", "d");
    const nb::object mean = raw_value(d, "target_mean_price");
    // The mean decides whether there is a target at all: without it a known high or low is not
    // reported. With it, high and low may each be None.
    if (mean.is_none()) return nb::none();
    return product::answer({{"mean", mean},
                            {"high", raw_value(d, "target_high_price")},
                            {"low", raw_value(d, "target_low_price")}});
}

nb::object extract_valuation(nb::handle, nb::handle d) {
    vk::expect(d, vk::builtin("dict"), "_extract_valuation", "d");
    const nb::object forward_pe = raw_value(d, "forward_pe");
    // The forward PE decides for the whole group: without it the other five figures are left out
    // as well, even if they are known.
    if (forward_pe.is_none()) return nb::none();
    // The values are passed on as fetched, without scaling or rounding; `dividend_yield` only gets
    // another key.
    return product::answer({{"forward_pe", forward_pe},
                            {"trailing_pe", raw_value(d, "trailing_pe")},
                            {"market_cap", raw_value(d, "market_cap")},
                            {"eps_ttm", raw_value(d, "eps_ttm")},
                            {"dividend_yield_pct", raw_value(d, "dividend_yield")},
                            {"beta", raw_value(d, "beta")}});
}

nb::dict build(nb::handle self, nb::handle symbol, nb::handle d) {
    vk::expect(symbol, vk::builtin("str"), "_build", "symbol");
    vk::expect(d, vk::builtin("dict"), "_build", "d");
    const nb::object as_of = product::local_now(self.attr("state")).attr("strftime")("%Y-%m-%d");
    // Every key is present in each answer, with None where the fetch found nothing. Several names
    // differ from the raw map: "ratings" becomes "analyst_ratings" and "beat_miss" becomes
    // "beat_miss_history".
    return product::answer({{"symbol", symbol},
                            {"source", "yfinance"},
                            {"as_of", as_of},
                            {"analyst_ratings", raw_value(d, "ratings")},
                            {"price_target", self.attr("_extract_price_target")(d)},
                            {"eps_estimates", raw_value(d, "earnings_estimate")},
                            {"revenue_estimates", raw_value(d, "revenue_estimate")},
                            {"revision_trend", raw_value(d, "eps_trend")},
                            {"revision_direction", raw_value(d, "revision_direction")},
                            {"beat_miss_history", raw_value(d, "beat_miss")},
                            {"valuation", self.attr("_extract_valuation")(d)},
                            {"sector", raw_value(d, "sector")},
                            {"industry", raw_value(d, "industry")}});
}

// `self` is taken as an owning object, not a handle: the coroutine frame keeps its own copy, so
// the command stays alive while the fetch is awaited.
vk::Coro run(nb::object self) {
    const nb::object field = self.attr("symbol");
    const nb::object symbol =
        is_null_or_empty(field) ? nb::object(nb::str("")) : nb::object(field.attr("upper")().attr("strip")());
    // Tested after stripping, so a symbol of blanks only also gets the usage message. It precedes
    // the validity check, which would answer with the invalid-symbol message instead.
    if (!vk::truthy(symbol)) co_return product::error_answer("Symbol is required. Usage: consensus <symbol>");
    if (!cmd::market_data::is_valid_symbol(symbol)) co_return cmd::market_data::invalid_symbol_answer(symbol);

    const nb::object raw =
        co_await vk::attr_path<"asyncio.to_thread">()(vk::module_global("_fetch_yfinance"), symbol);
    // An empty map means that no source stored anything. One stored entry is enough for a full
    // answer with nulls elsewhere.
    if (is_null_or_empty(raw)) {
        co_return product::answer({{"symbol", symbol}, product::error_entry("No consensus data available")});
    }
    // Called through the Python attribute, as build does with the two extract methods, so the
    // names registered at the end of the module must match these lookups.
    co_return self.attr("_build")(symbol, raw);
}

}  // namespace

VK_MODULE(consensus, m) {
    m.doc() = kModuleDoc;
    // `.none()` lets None through the binding layer, so that the functions' own checks decide what
    // happens to it.
    m.def("_parse_eps_trend", &parse_eps_trend, "df"_a.none());
    m.def("_parse_earnings_dates", &parse_earnings_dates, "df"_a.none());
    m.def("_parse_ratings", &parse_ratings, "df"_a.none());
    m.def("_compute_rating_direction", &compute_rating_direction, "df"_a.none());
    m.def("_compute_revision_direction", &compute_revision_direction, "eps_trend"_a.none(),
          "rating_dir"_a.none());
    m.def("_parse_estimate_df", &parse_estimate_df, "df"_a.none());
    // run() looks this function up by this very name, so the two must change together.
    m.def("_fetch_yfinance", &fetch_yfinance, "symbol"_a.none());

    // The empty fallback lets the command start without a symbol, and run() then answers with the
    // usage message.
    cmd::Command(m, "IOpConsensus", {"consensus"})
        .doc(kCommandDoc)
        .arg("symbol", {.desc = "Stock symbol (e.g., AAPL, MSFT, NVDA)", .fallback = nb::str("")})
        .method("_build", &build, "symbol"_a.none(), "d"_a.none())
        .method("_extract_price_target", &extract_price_target, "d"_a.none())
        .method("_extract_valuation", &extract_valuation, "d"_a.none())
        .run(run);
}
