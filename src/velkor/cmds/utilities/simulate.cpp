// The `simulate` command: hands the host's commission handler a complete synthetic trade and
// fill (ib_async records with fixed sample values), so the handler can be exercised without a
// live order. Three execution values can be set from the line; the order id and the
// commission are drawn from the interpreter's `random`, so tests can seed them.
#include <velkor/cmds/kit/kit.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// Builds a trade and a fill out of fixed sample records and passes both to the host's
// commissionHandler in one direct call. The words after the category are read as key and value
// pairs that can replace the fill's quantity, price and side. One random order id goes into both
// records, and a random commission goes into the fill's report. A category other than "commission"
// ends with no record built and no handler called.
constexpr const char* kHelp = R"(Simulate events for testing event handlers.

    Usage:
        simulate <category> [params...]

    Returns:
        None (triggers event handlers directly)
)";

// A type of the broker client library (ib_async) by name.
nb::object broker_type(const char* name) {
    return vk::import("ib_async").attr(name);
}

// A fixed UTC instant.
nb::object utc(int year, int month, int day, int hour, int minute, int second, int micro = 0) {
    // The result is timezone-aware: Python refuses to order it against a naive datetime, so code
    // comparing these times needs aware values too.
    const nb::handle datetime = vk::import("datetime");
    return datetime.attr("datetime")(year, month, day, hour, minute, second, micro,
                                     "tzinfo"_a = datetime.attr("timezone").attr("utc"));
}

// Every word but the last is the key of the word after it; a later pair wins.
nb::dict overlapping_pairs(nb::handle words) {
    // `qty 3 price 5` gives qty -> 3, 3 -> price and price -> 5. The middle pair is a by-product
    // that does no harm, as run() looks up only the names it knows. Testing i + 1 against the
    // length keeps an empty list, or a single word, from reading past the end.
    nb::dict pairs;
    const nb::list list(words);
    for (size_t i = 0; i + 1 < nb::len(list); ++i) pairs[list[i]] = list[i + 1];
    return pairs;
}

// Right, multiplier and currency are the same for every contract made here: a put, "100" and USD.
nb::object option(int con_id, const char* symbol, const char* expiry, double strike, const char* exchange,
                  const char* local_symbol, const char* trading_class) {
    return broker_type("Option")(
        "conId"_a = con_id, "symbol"_a = symbol, "lastTradeDateOrContractMonth"_a = expiry,
        "strike"_a = strike, "right"_a = "P", "multiplier"_a = "100", "exchange"_a = exchange,
        "currency"_a = "USD", "localSymbol"_a = local_symbol, "tradingClass"_a = trading_class);
}

// The fills list stays empty and filled stays 0.0: the synthetic fill reaches the handler as a
// separate argument, not through this trade.
nb::object trade(nb::handle order_id) {
    const nb::object order = broker_type("Order")(
        "orderId"_a = order_id, "clientId"_a = 4, "permId"_a = 1139889072, "action"_a = "BUY",
        "totalQuantity"_a = 5.0, "orderType"_a = "LMT", "lmtPrice"_a = 5.77, "auxPrice"_a = 0.0,
        "tif"_a = "GTC", "ocaGroup"_a = "1139889071", "ocaType"_a = 3, "parentId"_a = 30741,
        "displaySize"_a = 2147483647, "rule80A"_a = "0", "openClose"_a = "", "volatilityType"_a = 0,
        "deltaNeutralOrderType"_a = "None", "referencePriceType"_a = 0, "account"_a = "U",
        "clearingIntent"_a = "IB", "adjustedOrderType"_a = "None", "cashQty"_a = 0.0,
        "dontUseAutoPriceForHedge"_a = true);
    const nb::object status = broker_type("OrderStatus")(
        "orderId"_a = order_id, "status"_a = "SIMULATED", "filled"_a = 0.0, "remaining"_a = 5.0,
        "avgFillPrice"_a = 0.0, "permId"_a = 1139889072, "parentId"_a = 0, "lastFillPrice"_a = 0.0,
        "clientId"_a = 4, "whyHeld"_a = "", "mktCapPrice"_a = 0.0);
    // Two entries, oldest first, both with the status that the order status carries.
    nb::list log;
    log.append(broker_type("TradeLogEntry")("time"_a = utc(2024, 8, 7, 1, 47, 27, 517468),
                                            "status"_a = "SIMULATED", "message"_a = "", "errorCode"_a = 0));
    log.append(broker_type("TradeLogEntry")("time"_a = utc(2024, 8, 7, 4, 16, 13, 396221),
                                            "status"_a = "SIMULATED", "message"_a = "", "errorCode"_a = 0));
    return broker_type("Trade")(
        "contract"_a = option(650581442, "NVDA", "20240920", 100.0, "SMART", "NVDA  240920P00100000", "NVDA"),
        "order"_a = order, "orderStatus"_a = status, "fills"_a = nb::list(), "log"_a = log,
        "advancedError"_a = "");
}

// Only order id, side, shares and price vary. cumQty and avgPrice keep 2.0 and 6.47 whatever is
// typed, so `qty 5` changes shares to 5.0 and leaves cumQty at 2.0.
nb::object fill(nb::handle order_id, nb::handle side, nb::handle shares, nb::handle price) {
    const nb::object execution = broker_type("Execution")(
        "execId"_a = "0000f711.670b89f9.02.01.01", "time"_a = utc(2024, 8, 16, 10, 8, 56),
        "acctNumber"_a = "U", "exchange"_a = "CBOE", "side"_a = side, "shares"_a = shares, "price"_a = price,
        "permId"_a = 1143027176, "clientId"_a = 77, "orderId"_a = order_id, "liquidation"_a = 0,
        "cumQty"_a = 2.0, "avgPrice"_a = 6.47, "orderRef"_a = "", "evRule"_a = "", "evMultiplier"_a = 0.0,
        "modelCode"_a = "", "lastLiquidity"_a = 1, "pendingPriceRevision"_a = false);
    // Mean and standard deviation are both 1.24, so zero lies one deviation below the mean and
    // roughly one draw in six is negative.
    const nb::object commission = vk::import("random").attr("gauss")(1.24, 1.24);
    const nb::object report =
        broker_type("CommissionReport")("execId"_a = "", "commission"_a = commission, "currency"_a = "",
                                        "realizedPNL"_a = 0.0, "yield_"_a = 0.0, "yieldRedemptionDate"_a = 0);
    // This contract is an SPX put, whereas the trade holds an NVDA one; the order id is what the
    // two records share.
    return broker_type("Fill")(
        "contract"_a = option(691069999, "SPX", "20240816", 5520.0, "CBOE", "SPXW  240816P05520000", "SPXW"),
        "execution"_a = execution, "commissionReport"_a = report,
        "time"_a = utc(2024, 8, 16, 10, 8, 56, 756793));
}

vk::Coro run(nb::object self) {
    const nb::dict params = overlapping_pairs(self.attr("params"));
    // The comparison is exact, but the argument's converter has already lowered the word, so
    // `Commission` matches too. The parameter names get no such treatment: `QTY 5` leaves the
    // default quantity.
    if (!self.attr("category").equal(nb::str("commission"))) co_return nb::none();
    // Both ends are included. This draw comes before the commission's in fill(), so swapping them
    // would change the values a given seed produces.
    const nb::object order_id = vk::import("random").attr("randint")(0, 200000);
    // Typed values arrive as text and defaults as numbers; float() brings both to one type. Text
    // that is not a number raises here, before the handler is called.
    const nb::object shares = vk::builtin("float")(params.attr("get")("qty", 2));
    const nb::object price = vk::builtin("float")(params.attr("get")("price", 6.47));
    const nb::object side = params.attr("get")("side", "SLD");
    const nb::object synthetic_trade = trade(order_id);
    const nb::object synthetic_fill = fill(order_id, side, shares, price);
    // Called directly, so an error raised by the handler comes out of this command.
    self.attr("state").attr("commissionHandler")(synthetic_trade, synthetic_fill, nb::none());
    co_return nb::none();
}

}  // namespace

VK_MODULE(simulate, m) {
    cmd::Command(m, "IOpSimulate", {"simulate"})
        .help(kHelp)
        .arg("category", {.help = "Event category to simulate (e.g., 'commission')",
                          .convert = vk::builtin("str").attr("lower"),
                          .annotation = vk::builtin("str")})
        .arg("*params", {.annotation = vk::builtin("list")})
        .run(&run);
}
