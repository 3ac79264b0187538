// The `depth` command: the order book of one symbol, shown `count` times one second apart,
// each time as the price-grouped bid levels beside the price-grouped ask levels.
//
// The depth subscription lasts one run and is cancelled (and its depthState entry dropped)
// however the run ends: answer, warm-up give-up, the gateway's refusal, error or cancellation.
#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <halvix/frame.hpp>
#include <velkor/cmds/kit/kit.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr const char* kHelp = R"(Display market depth (order book) for a symbol.

    Usage:
        depth <symbol> [count]

    Returns:
        Market depth displayed in table format. No return value.

    Examples:
        # Show AAPL depth
        depth AAPL

        # Show 5 levels
        depth AAPL 5
    )";

constexpr int kDepthRows = 55;
constexpr int kDefaultCount = 3;
constexpr int kCountLimit = 300;
constexpr int kWarmupChecks = 20;
constexpr double kWarmupGlance = 0.001;
constexpr double kWarmupPause = 0.15;
constexpr double kIterationPause = 1.0;
// The gateway's error for a client past its cap on depth subscriptions.
constexpr int kDepthCapReached = 309;

// The words after the symbol -> the iteration count: 3 without words, else the first word
// as a base-10 whole number (the rest ignored).
nb::object count_from_words(nb::list words) {
    if (nb::len(words) == 0) return nb::int_(kDefaultCount);
    return cmd::typed_count(words[0], "a count");
}

bool count_accepted(nb::handle value) {
    return nb::isinstance<nb::int_>(value) && vk::truthy(value.attr("__gt__")(0)) &&
           vk::truthy(value.attr("__lt__")(kCountLimit));
}

// ---- one side of the book -------------------------------------------------------------

struct PriceLevel {
    double price = 0;
    nb::object priceValue;  // the level's own price object, for its exact decimal text
    double size = 0;
    long levels = 0;
    nb::list makers;
};

bool whole(double value) {
    return std::isfinite(value) && value == std::trunc(value);
}

// A size as text: rounded to 8 places, the shortest form that reads back, thousands
// grouped; a side whose sizes are all whole shows them as integers.
nb::object size_text(double size, bool integers) {
    nb::object number = integers ? nb::object(nb::int_(static_cast<long long>(size)))
                                 : nb::object(vk::builtin("round")(size, 8));
    return vk::builtin("format")(number, ",");
}

// A price as text: its exact binary value as a decimal, `digits` places (half to even),
// thousands grouped.
nb::object price_text(nb::handle price, nb::handle digits) {
    nb::object exact = vk::cached<"decimal.Decimal">()(price);
    return vk::builtin("format")(exact, vk::format(",.{}f", digits));
}

// The table of one side: a row per distinct price (total size, number of levels, their
// market makers), best price first, and a closing "sum" row with the side's total size.
nb::object become_depth(nb::handle side, nb::handle sortHighToLowPrice, nb::handle digits) {
    nb::handle DataFrame = vk::cached<"pandas.DataFrame">();
    if (!vk::truthy(side)) {
        nb::dict empty;
        nb::list zero;
        zero.append(0);
        empty["size"] = zero;
        return DataFrame(empty);
    }

    std::vector<PriceLevel> prices;
    for (nb::handle level : side) {
        nb::object priceValue = level.attr("price");
        const double price = nb::cast<double>(vk::builtin("float")(priceValue));
        const double size = nb::cast<double>(vk::builtin("float")(level.attr("size")));
        auto it =
            std::find_if(prices.begin(), prices.end(), [&](const PriceLevel& p) { return p.price == price; });
        if (it == prices.end()) {
            prices.push_back(PriceLevel{price, priceValue, 0, 0, nb::list()});
            it = prices.end() - 1;
        }
        it->size += size;
        it->levels += 1;
        it->makers.append(level.attr("marketMaker"));
    }
    const bool ascending = vk::truthy(sortHighToLowPrice);
    std::stable_sort(prices.begin(), prices.end(), [ascending](const PriceLevel& a, const PriceLevel& b) {
        return ascending ? a.price < b.price : a.price > b.price;
    });

    bool integers = true;
    double total = 0;
    for (const PriceLevel& p : prices) {
        integers = integers && whole(p.size);
        total += p.size;
    }
    nb::list price, size, xchanges, makers, index;
    long row = 0;
    for (const PriceLevel& p : prices) {
        price.append(price_text(p.priceValue, digits));
        size.append(size_text(p.size, integers));
        xchanges.append(p.levels);
        makers.append(p.makers);
        index.append(row++);
    }
    price.append(nb::none());
    size.append(size_text(total, integers));
    xchanges.append(nb::none());
    makers.append(nb::none());
    index.append("sum");

    nb::dict columns;
    columns["price"] = price;
    columns["size"] = size;
    columns["xchanges"] = xchanges;
    columns["marketMaker"] = makers;
    return DataFrame(columns, "index"_a = index, "dtype"_a = "object");
}

// The two side tables side by side under "Bids" and "Asks": bid rows first, then the rows
// only the asks have; every empty cell -1.
nb::object side_by_side(nb::handle bids, nb::handle asks) {
    nb::list labels = nb::borrow<nb::list>(vk::builtin("list")(bids.attr("index")));
    for (nb::handle label : asks.attr("index"))
        if (!vk::contains(labels, label)) labels.append(label);
    nb::dict groups;
    // As objects, so that a number column keeps whole numbers beside the -1 fill.
    groups["Bids"] = bids.attr("astype")("object").attr("reindex")(labels);
    groups["Asks"] = asks.attr("astype")("object").attr("reindex")(labels);
    nb::object both = vk::cached<"pandas.concat">()(groups, "axis"_a = 1);
    return both.attr("fillna")(-1);
}

// The rows of a side table as maps, empty cells as None.
nb::list side_records(nb::handle table) {
    nb::list records;
    nb::handle isna = vk::cached<"pandas.isna">();
    for (nb::handle record : table.attr("to_dict")("records")) {
        nb::dict row;
        for (auto [key, value] : nb::borrow<nb::dict>(record)) {
            const bool missing = !nb::isinstance<nb::list>(value) && vk::truthy(isna(value));
            row[key] = missing ? nb::none() : nb::borrow(value);
        }
        records.append(row);
    }
    return records;
}

// ---- the run ----------------------------------------------------------------------------

// The failure text of a resolution: nothing for an empty answer, the error's text otherwise.
struct Resolved {
    nb::object symbol, contract;
    std::optional<std::string> failure;
};

Resolved unpack(nb::handle answer) {
    Resolved resolved;
    if (!nb::isinstance<nb::tuple>(answer) && !nb::isinstance<nb::list>(answer)) {
        resolved.failure =
            vk::format("expected a (symbol, contract) pair, got {}", nb::type_name(answer.type()));
        return resolved;
    }
    if (nb::len(answer) != 2) {
        resolved.failure = vk::format("expected a (symbol, contract) pair, got {} items", nb::len(answer));
        return resolved;
    }
    resolved.symbol = answer[0];
    resolved.contract = answer[1];
    if (!vk::truthy(resolved.symbol) || !vk::truthy(resolved.contract)) resolved.failure = "";
    return resolved;
}

bool book_has_levels(nb::handle entry) {
    return vk::truthy(entry.attr("domBids")) || vk::truthy(entry.attr("domAsks"));
}

// The gateway's error on the depth request, once it came: the book will never fill, and the
// warm-up ends with it instead of waiting out its checks.
struct Refusal {
    int code = 0;
    std::string text;
};

// Follows the broker client's errors on the depth request for `asked` into `refusal`: the client
// names the contract of the request an error is about, and `asked` is the command's own copy,
// so an error on another request for the same contract (its quote's) is not taken for one on
// the book. Returns the listener, which the caller disconnects.
nb::object follow_refusal(nb::handle ib, nb::handle asked, const std::shared_ptr<Refusal>& refusal) {
    nb::object listener = nb::cpp_function([asked = nb::borrow(asked), refusal](nb::args error) {
        if (nb::len(error) < 4 || refusal->code || !error[3].is(asked)) return;
        const int code = nb::cast<int>(error[1]);
        if (product::is_notice(code)) return;
        refusal->code = code;
        refusal->text = vk::str(error[2]);
    });
    ib.attr("errorEvent").attr("connect")(listener);
    return listener;
}

nb::dict refused_answer(nb::handle contract, const Refusal& refusal) {
    const std::string text =
        refusal.code == kDepthCapReached
            ? vk::format(
                  "The gateway refused market depth for {}: its cap on depth subscriptions is "
                  "reached (error {}: {})",
                  contract.attr("localSymbol"), refusal.code, refusal.text)
            : vk::format("The gateway refused market depth for {} (error {}: {})",
                         contract.attr("localSymbol"), refusal.code, refusal.text);
    vk::log::error("{}", text);
    return product::error_answer("{}", text);
}

vk::Coro run_depth(nb::object self) {
    const nb::object typed = self.attr("sym");
    Resolved resolved;
    try {
        nb::object answer = co_await self.attr("state").attr("positionalQuoteRepopulate")(typed);
        resolved = unpack(answer);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        resolved.failure = vk::str(e.value());
    }
    if (resolved.failure && resolved.failure->empty() && vk::truthy(nb::str(typed).attr("startswith")(":")))
        resolved.failure = vk::str(self.attr("state").attr("noRow")(nb::str(typed).attr("strip")()));
    if (resolved.failure) {
        vk::log::error("No contract found for: {} ({})", typed, *resolved.failure);
        nb::dict answer = product::error_answer("No contract found for: {}", typed);
        answer["details"] = *resolved.failure;
        co_return answer;
    }
    const nb::object contract = resolved.contract;
    self.attr("sym") = resolved.symbol;

    nb::dict depthState;
    self.attr("depthState") = depthState;
    if (nb::isinstance(contract, vk::cached<"ib_async.Bag">())) {
        vk::log::error("Market depth does not support spreads!");
        co_return product::error_answer("Market depth does not support spreads");
    }

    const nb::object ib = self.attr("ib");
    // The request goes out for a copy of the contract, by which the client names the request's
    // errors; the refusal listener is in place before the request leaves.
    const nb::object asked = vk::cached<"copy.copy">()(contract);
    const auto refusal = std::make_shared<Refusal>();
    const nb::object listener = follow_refusal(ib, asked, refusal);
    const vk::AtExit unfollowed(ib.attr("errorEvent").attr("disconnect"), listener);
    depthState[contract] = ib.attr("reqMktDepth")(asked, "numRows"_a = kDepthRows, "isSmartDepth"_a = true);
    const nb::object stop = nb::cpp_function([ib, contract, depthState]() {
        if (!vk::contains(depthState, contract)) return;
        ib.attr("cancelMktDepth")(contract, "isSmartDepth"_a = true);
        depthState.attr("pop")(contract, nb::none());
    });
    const vk::AtExit stopped(stop);
    const nb::object entry = depthState[contract];

    for (int check = 0; !book_has_levels(entry);) {
        ++check;
        co_await vk::sleep(kWarmupGlance);
        if (book_has_levels(entry)) break;
        if (refusal->code) co_return refused_answer(contract, *refusal);
        vk::log::warning("[{}] Depth not populated. Failing warm-up check {}", contract.attr("localSymbol"),
                         check);
        if (check > kWarmupChecks) {
            vk::log::error("Depth not populated in expected time?");
            co_return product::error_answer("Depth not populated in expected time");
        }
        co_await vk::sleep(kWarmupPause);
        if (refusal->code) co_return refused_answer(contract, *refusal);
    }

    const nb::object digits = self.attr("state").attr("decimals")(contract);
    const long count = nb::cast<long>(self.attr("count"));
    nb::list results;
    for (long i = 0; i < count; ++i) {
        if (!book_has_levels(entry)) {
            vk::log::error("{} :: {} of {} :: Result Empty...", contract.attr("symbol"), i + 1, count);
            co_await vk::sleep(kIterationPause);
            continue;
        }
        nb::object bids = become_depth(entry.attr("domBids"), nb::bool_(false), digits);
        nb::object asks = become_depth(entry.attr("domAsks"), nb::bool_(true), digits);
        nb::object both = side_by_side(bids, asks);
        results.append(product::answer({{"iteration", i + 1},
                                        {"total", count},
                                        {"symbol", contract.attr("symbol")},
                                        {"localSymbol", contract.attr("localSymbol")},
                                        {"bids", side_records(bids)},
                                        {"asks", side_records(asks)}}));
        const std::string caption =
            vk::format("{} :: {} of {} :: {} Grouped by Price", contract.attr("symbol"), i + 1, count,
                       contract.attr("localSymbol"));
        halvix::printFrame(both, caption);
        if (i < count - 1) {
            bool interrupted = false;
            try {
                co_await vk::sleep(kIterationPause);
            } catch (nb::python_error& e) {
                if (e.matches(PyExc_GeneratorExit)) throw;
                interrupted = true;
            }
            if (interrupted) {
                vk::log::warning("Stopped during sleep!");
                break;
            }
        }
    }
    stop();
    co_return product::answer({{"depth", results}, {"count", nb::len(results)}});
}

}  // namespace

VK_MODULE(depth, m) {
    cmd::Command(m, "IOpDepth", {"depth"})
        .help(kHelp)
        .arg("sym", {.shown_as = "symbol", .help = "Symbol to show market depth"})
        .arg("*count", {.desc = "How many times to check the depth: more than zero and fewer than 300",
                        .help = "Number of price levels (default: 3)",
                        .convert = nb::cpp_function(&count_from_words),
                        .verify = nb::cpp_function(&count_accepted)})
        .field("depthState", nb::none(), {.init = false})
        .gateway()
        .run(run_depth);
    // The side aggregation, for callers that want one side's table.
    m.def("becomeDepth", &become_depth, "side"_a, "sortHighToLowPrice"_a, "decimal_size"_a,
          "One side of a book as a price-grouped table: total size, number of levels and market makers per "
          "price, best price first, and a closing \"sum\" row.");
}
