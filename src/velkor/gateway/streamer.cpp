// DataStreamer: the push side of the data gateway. The host calls it on its live events
// (quotes, account values, P&L, the broker connection, finished and developing bars); each
// event becomes one message handed to the manager's `broadcast_json`, which stamps, encodes
// and sends it to every client. A new client gets its own four-message snapshot.
//
// Quotes are held back per quote key: each call restarts a short wait, so a burst leaves as
// one message with the entry's state at its end. One task waits per burst: a call moves the
// burst's due time (`_quote_bursts`) rather than replacing the task, which keeps a call cheap
// enough for every tick. Two things keep busy keys flowing: a change is never held longer
// than QUOTE_MAX_HOLD_SEC after its burst began, and a call that finds the key's message being
// sent lets that send finish and starts a wait of its own, so no client misses a message.
//
// Everything runs on the host's event loop; the checks of the arguments run when a method is
// called, before its coroutine exists, so a wrong argument fails at the call.
#include <Python.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include <vk/vk.hpp>

#include <velkor/product/answers.hpp>
#include <velkor/product/contracts.hpp>
#include <vk/numbers.hpp>

namespace nb = nanobind;
using namespace nb::literals;
using namespace vk::literals;

namespace {

constexpr const char* kModuleDoc = "The data gateway's live updates and client snapshots.";
constexpr const char* kClassDoc = "WebSocket broadcast utility for account and quote data.";
constexpr double kQuoteThrottleSec = 0.05;
constexpr double kQuoteMaxHoldSec = 0.25;

nb::handle cancelled_error() {
    return vk::cached<"asyncio.CancelledError">();
}

nb::object running_loop() {
    return vk::cached<"asyncio.get_running_loop">()();
}

// Epoch milliseconds, the fraction dropped: int(time.time() * 1000).
nb::object now_ms() {
    const double seconds = vk::as_double(vk::attr_path<"time.time">()());
    return nb::int_(seconds * 1000.0);
}

// The interpreter's round(value, digits), so results read as they always have.
nb::float_ rounded(double value, int digits) {
    return nb::float_(vk::round_half_even(value, digits));
}

// The quote key: the entry's `name`, its `symbol` without one, "?" with neither. A None counts as
// none: two entries without names must not share the key None.
nb::object quote_key(nb::handle iticker) {
    for (const nb::handle field : {"name"_id, "symbol"_id}) {
        if (auto value = vk::optional_attr(iticker, field); value && !value->is_none()) return *value;
    }
    return nb::borrow("?"_id);
}

bool has_clients(nb::handle self) {
    return vk::truthy(self.attr("manager"_id).attr("_connections"_id));
}

nb::dict message(const char* type, nb::handle data) {
    nb::dict msg;
    msg["type"_id] = type;
    msg["data"_id] = data;
    return msg;
}

// ---- live updates ---------------------------------------------------------------------------

// A key's pending change (`_quote_bursts[key]`, while its task waits): when the burst began,
// when its message is due, and the latest entry. A call moves the due time instead of
// replacing the task: the same trailing wait, without a task per tick.
constexpr int kBegan = 0;
constexpr int kDue = 1;
constexpr int kEntry = 2;

// The due time of a change arriving at `now` in a burst that began at `began`: the throttle
// after it, but never past the burst's limit.
double due_time(nb::handle self, double began, double now) {
    const double throttle = vk::as_double(self.attr("QUOTE_THROTTLE_SEC"_id));
    const double limit = began + vk::as_double(self.attr("QUOTE_MAX_HOLD_SEC"_id));
    return std::min(now + throttle, limit);
}

// The loop's clock. asyncio's own loops answer time.monotonic() from a Python method: when the
// loop's `time` is that method, the same clock is read here without running its frame (this
// runs on every quote tick).
double loop_time(nb::handle loop) {
    const nb::handle monotonic_method = vk::cached<"asyncio.BaseEventLoop.time">();
    const nb::object method = loop.attr("time"_id);
    if (vk::is_bound_method_of(method, monotonic_method)) return vk::monotonic_seconds();
    return vk::as_double(method());
}

bool is_current_task(nb::handle timers, nb::handle key) {
    const nb::handle current_task = vk::cached<"asyncio.current_task">();
    const nb::object entry = timers.attr("get"_id)(key);
    return !entry.is_none() && entry.is(current_task());
}

// The pending change this task sends, when the task is the key's entry.
nb::object own_burst(nb::handle self, nb::handle key) {
    if (!is_current_task(self.attr("_quote_timers"_id), key)) return nb::none();
    return self.attr("_quote_bursts"_id).attr("get"_id)(key);
}

// Leaves the key's entry to a newer task; removes it when it is still this one.
void release_key(nb::handle self, nb::handle key) {
    const nb::object timers = self.attr("_quote_timers"_id);
    if (!is_current_task(timers, key)) return;
    timers.attr("pop"_id)(key, nb::none());
    self.attr("_quote_bursts"_id).attr("pop"_id)(key, nb::none());
}

// Waits until the key's change is due (calls may move that time on while it waits); answers
// the entry to send. A task started without a pending change waits the throttle once.
vk::Coro wait_until_due(nb::object self, nb::object key, nb::object iticker) {
    constexpr double kResolution = 1e-6;  // a wake-up this close to the due time is on time
    const nb::object loop = running_loop();
    double wait = vk::as_double(self.attr("QUOTE_THROTTLE_SEC"_id));
    if (const nb::object burst = own_burst(self, key); !burst.is_none()) {
        wait = std::max(0.0, vk::as_double(burst[kDue]) - loop_time(loop));
    }
    co_await vk::sleep(wait);
    for (;;) {
        const nb::object burst = own_burst(self, key);
        if (burst.is_none()) co_return iticker;
        const double left = vk::as_double(burst[kDue]) - loop_time(loop);
        if (left <= kResolution) {
            // From here the send is under way: a later call starts a burst of its own.
            self.attr("_quote_bursts"_id).attr("pop"_id)(key, nb::none());
            co_return burst[kEntry];
        }
        co_await vk::sleep(left);
    }
}

vk::Coro delayed_broadcast(nb::object self, nb::object key, nb::object iticker) {
    try {
        const nb::object entry = co_await wait_until_due(self, key, iticker).to_python();
        nb::dict msg = message("quote_update", entry.attr("to_dict"_id)());
        co_await self.attr("manager"_id).attr("broadcast_json"_id)(msg);
    } catch (nb::python_error& e) {
        if (e.matches(cancelled_error())) {
            // The loop is closing, or the task was cancelled from outside: nothing to say.
        } else if (e.matches(PyExc_Exception)) {
            vk::log::exception(e, "_delayed_broadcast failed");
        } else {
            release_key(self, key);  // an exit request or a closed coroutine passes on
            throw;
        }
    }
    release_key(self, key);
}

vk::Coro broadcast_quote(nb::object self, nb::object iticker) {
    if (!has_clients(self)) co_return nb::none();
    const nb::object key = quote_key(iticker);
    const nb::object bursts = self.attr("_quote_bursts"_id);
    const nb::object loop = running_loop();
    const double now = loop_time(loop);

    // A change already waiting takes this one's entry, and its wait restarts from now.
    if (const nb::object burst = vk::map_get(bursts, key); !burst.is_none()) {
        burst[kDue] = due_time(self, vk::as_double(burst[kBegan]), now);
        burst[kEntry] = iticker;
        co_return nb::none();
    }
    // A send under way (its task out of the map now) finishes; this change waits on its own.
    const nb::object timers = self.attr("_quote_timers"_id);
    vk::map_pop(timers, key);
    nb::list burst;
    burst.append(nb::float_(now));
    burst.append(nb::float_(due_time(self, now, now)));
    burst.append(iticker);
    bursts[key] = burst;
    try {
        timers[key] = loop.attr("create_task"_id)(delayed_broadcast(self, key, iticker).to_python());
    } catch (nb::python_error&) {
        vk::map_pop(bursts, key);
        throw;
    }
    co_return nb::none();
}

// The four one-message updates share their shape: the guard, then a message built and sent
// inside a block whose ordinary errors are logged under the operation's name.
template <typename Build>
vk::Coro guarded_send(nb::object self, const char* failure, Build build) {
    if (!has_clients(self)) co_return nb::none();
    try {
        nb::dict msg = build();
        co_await self.attr("manager"_id).attr("broadcast_json"_id)(msg);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        vk::log::exception(e, failure);
    }
    co_return nb::none();
}

vk::Coro account_field_send(nb::object self, nb::object tag, double value) {
    return guarded_send(std::move(self), "broadcast_account_field failed", [tag, value] {
        nb::dict data;
        data[tag] = nb::float_(value);
        return message("account_update", data);
    });
}

nb::object broadcast_account_field(nb::handle self, nb::handle tag, nb::handle value) {
    vk::expect(tag, vk::builtin("str"), "broadcast_account_field", "tag");
    const double number = vk::expect_double(value, "broadcast_account_field", "value");
    return account_field_send(nb::borrow(self), nb::borrow(tag), number).to_python();
}

nb::object broadcast_pnl(nb::handle self, nb::handle pnl) {
    vk::expect(pnl, vk::builtin("dict"), "broadcast_pnl", "pnl");
    return guarded_send(nb::borrow(self), "broadcast_pnl failed",
                        [pnl = nb::borrow(pnl)] { return message("account_update", pnl); })
        .to_python();
}

nb::object broadcast_pnlsingle(nb::handle self, nb::handle con_id, nb::handle pnl) {
    const nb::object id = vk::expect_integer(con_id, "broadcast_pnlsingle", "conId");
    vk::expect(pnl, vk::builtin("dict"), "broadcast_pnlsingle", "pnl");
    return guarded_send(nb::borrow(self), "broadcast_pnlsingle failed",
                        [id, pnl = nb::borrow(pnl)] {
                            nb::dict data;
                            data["conId"_id] = id;
                            data.attr("update"_id)(pnl);
                            return message("pnlsingle_update", data);
                        })
        .to_python();
}

nb::dict connection_data(nb::handle zimo) {
    nb::dict data;
    data["ib_connected"_id] = zimo.attr("connected"_id);
    data["account_id"_id] = zimo.attr("accountId"_id);
    return data;
}

vk::Coro broadcast_connection_status(nb::object self, nb::object zimo) {
    return guarded_send(std::move(self), "broadcast_connection_status failed",
                        [zimo] { return message("connection_status", connection_data(zimo)); });
}

// ---- formulas -----------------------------------------------------------------------------

// The bars a run hands to the formulas: the finished ones oldest first, then the one in
// progress. None when the entry keeps no aggregator of that period.
std::optional<nb::list> bars_for(nb::handle iticker, nb::handle period) {
    const nb::object aggregator = iticker.attr("bars"_id).attr("get"_id)(period);
    if (aggregator.is_none()) return std::nullopt;
    const nb::object history = aggregator.attr("history"_id);
    nb::list bars(history);  // list(history): a copy of whatever sequence the aggregator keeps
    const nb::object current = aggregator.attr("current"_id);
    if (!current.is_none()) bars.append(current);
    return bars;
}

// Stores one formula's result, or its error map when it raises an ordinary error.
void run_formula(nb::handle results, nb::handle symbol, nb::handle name, nb::handle formula,
                 nb::handle bars) {
    try {
        const nb::object result = formula(bars);
        results.attr("setdefault"_id)(symbol, nb::dict())[name] = result;
        return;
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        nb::dict failed;
        failed["value"] = nb::none();
        product::add_error(failed, nb::str(e.value()));
        results.attr("setdefault"_id)(symbol, nb::dict())[name] = failed;
    }
}

vk::Coro compute_formulas(nb::object self, nb::object iticker, nb::object period) {
    const nb::object registry = vk::attr_path<"velkor.formulas.registry">();
    const nb::object symbol = quote_key(iticker);
    const std::optional<nb::list> bars = bars_for(iticker, period);
    if (!bars || nb::len(*bars) == 0) co_return nb::none();

    const nb::object results = self.attr("formula_results"_id);
    for (nb::handle name : registry.attr("list"_id)()) {
        const nb::object formula = registry.attr("get"_id)(name);
        if (!vk::truthy(formula)) continue;
        run_formula(results, symbol, name, formula, *bars);
    }
    co_await self.attr("broadcast_formula_update"_id)(symbol);
    co_return nb::none();
}

nb::object compute_formulas_for_ticker(nb::handle self, nb::handle iticker, nb::handle period) {
    const nb::object seconds = vk::expect_integer(period, "compute_formulas_for_ticker", "period");
    return compute_formulas(nb::borrow(self), nb::borrow(iticker), seconds).to_python();
}

vk::Coro bar_complete(nb::object self, nb::object iticker, nb::object period) {
    co_await self.attr("compute_formulas_for_ticker"_id)(iticker, period);
    co_return nb::none();
}

nb::object on_bar_complete_handler(nb::handle self, nb::handle iticker, nb::handle period) {
    const nb::object seconds = vk::expect_integer(period, "on_bar_complete_handler", "period");
    return bar_complete(nb::borrow(self), nb::borrow(iticker), seconds).to_python();
}

// The developing 60-second bar already holds the new close: only a recomputation is due.
vk::Coro tick_close_change(nb::object self, nb::object iticker) {
    co_await self.attr("compute_formulas_for_ticker"_id)(iticker);
    co_return nb::none();
}

nb::object on_tick_close_change_handler(nb::handle self, nb::handle iticker, nb::handle new_close) {
    vk::expect_double(new_close, "on_tick_close_change_handler", "new_close");
    return tick_close_change(nb::borrow(self), nb::borrow(iticker)).to_python();
}

vk::Coro formula_update_send(nb::object self, nb::object symbol) {
    const nb::object results = self.attr("formula_results"_id).attr("get"_id)(symbol, nb::dict());
    if (!vk::truthy(results)) co_return nb::none();
    nb::dict data;
    data["symbol"_id] = symbol;
    data["results"] = results;
    data["ts"_id] = now_ms();
    nb::dict msg = message("formula_update", data);
    co_await self.attr("manager"_id).attr("broadcast_json"_id)(msg);
    co_return nb::none();
}

nb::object broadcast_formula_update(nb::handle self, nb::handle symbol) {
    vk::expect(symbol, vk::builtin("str"), "broadcast_formula_update", "symbol");
    return formula_update_send(nb::borrow(self), nb::borrow(symbol)).to_python();
}

nb::object get_formula_value(nb::handle self, nb::handle symbol, nb::handle formula_name) {
    vk::expect(symbol, vk::builtin("str"), "get_formula_value", "symbol");
    vk::expect(formula_name, vk::builtin("str"), "get_formula_value", "formula_name");
    const nb::object results =
        self.attr("formula_results"_id).attr("get"_id)(symbol.attr("upper"_id)(), nb::dict());
    const nb::object entry = results.attr("get"_id)(formula_name.attr("upper"_id)(), nb::dict());
    const nb::object value = entry.attr("get"_id)("value");
    if (value.is_none() || nb::isinstance<nb::float_>(value)) return value;
    if (!vk::is_real_number(value)) {
        vk::raise(PyExc_TypeError, "formula value must be a number or None, not {}",
                  value.type().attr("__name__"));
    }
    return nb::float_(vk::to_double(value));
}

// ---- snapshot -----------------------------------------------------------------------------

// Figures beyond any real amount (the infinities, the largest doubles) read as 0.0; NaN stays.
double sanitize(double val) {
    return std::fabs(val) > 1e300 ? 0.0 : val;
}

// A P&L figure: a number (not text), sanitised.
nb::float_ pnl_figure(nb::handle record, nb::handle field) {
    return nb::float_(sanitize(vk::expect_double(record.attr(field), "_sanitize", "val")));
}

struct Greeks {
    double delta = 0.0;
    double gamma = 0.0;
    double theta = 0.0;
    double vega = 0.0;
    double multiplier = 1.0;
    double und_price = 0.0;
    nb::object symbol;
};

// A model Greek rounded to 4 places when present and non-zero (NaN counts as both), else 0.0.
double model_greek(nb::handle greeks, nb::handle name) {
    if (greeks.is_none()) return 0.0;
    const nb::object value = greeks.attr(name);
    if (!vk::truthy(value)) return 0.0;
    if (vk::is_exact<nb::float_>(value)) return vk::round_half_even(vk::float_value(value), 4);
    static const nb::handle round = vk::builtin("round");
    return vk::as_double(round(value, 4));
}

// The row of the Greek table for one quote entry; an error leaves the entry out.
Greeks greeks_of(nb::handle iticker) {
    const nb::object ticker = iticker.attr("ticker"_id);
    const nb::object contract = ticker.attr("contract"_id);
    const nb::object model = ticker.attr("modelGreeks"_id);
    const std::string kind = vk::str(contract.attr("secType"_id));
    Greeks row;
    if (kind == "OPT" || kind == "FOP") {
        row.delta = model_greek(model, "delta"_id);
        row.gamma = model_greek(model, "gamma"_id);
        row.theta = model_greek(model, "theta"_id);
        row.vega = model_greek(model, "vega"_id);
        row.multiplier = product::multiplier_of(contract, {.when_empty = 100.0});
        if (!model.is_none()) {
            const nb::object und = vk::optional_attr(model, "undPrice"_id).value_or(nb::none());
            if (vk::truthy(und)) row.und_price = vk::as_double(und);
        }
    } else {
        if (kind == "STK") row.delta = 1.0;
        row.multiplier = product::multiplier_of(contract, {.when_empty = 1.0});
    }
    nb::object symbol = contract.attr("localSymbol"_id);
    if (!vk::truthy(symbol)) symbol = contract.attr("symbol"_id);
    vk::expect(symbol, vk::builtin("str"), "send_snapshot", "symbol");
    row.symbol = symbol.attr("replace"_id)(" ", "");
    return row;
}

// Contract id -> Greek row, from every quote entry in the table's order (a later entry of
// the same contract replaces an earlier one).
nb::dict greek_table(nb::handle quotes) {
    nb::dict table;
    for (nb::handle iticker : quotes.attr("values"_id)()) {
        try {
            Greeks row = greeks_of(iticker);
            const nb::object con_id = iticker.attr("ticker"_id).attr("contract"_id).attr("conId"_id);
            table[con_id] = nb::make_tuple(row.delta, row.gamma, row.theta, row.vega, row.multiplier,
                                           row.und_price, row.symbol);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    return table;
}

nb::dict position_record(nb::handle con_id, nb::handle record, nb::handle table) {
    const double position = sanitize(vk::to_double(record.attr("position"_id)));
    const double market_value = sanitize(vk::to_double(record.attr("value"_id)));
    const nb::object info = vk::map_get(table, con_id);

    nb::object symbol;
    double totals[4] = {0.0, 0.0, 0.0, 0.0};
    nb::object dollar_value;
    if (!info.is_none()) {
        // A row of the table above: (delta, gamma, theta, vega, multiplier, underlying, symbol).
        const auto row = nb::borrow<nb::tuple>(info);
        const auto field = [&](Py_ssize_t i) { return nb::handle(row[i].ptr()); };
        const double multiplier = vk::as_double(field(4));
        for (int i = 0; i < 4; ++i) totals[i] = (vk::as_double(field(i)) * position) * multiplier;
        double und_price = vk::as_double(field(5));
        if (und_price == 0 && position != 0) und_price = std::fabs(market_value / position);
        dollar_value = rounded(totals[0] * und_price, 2);
        symbol = nb::borrow(field(6));
    } else {
        symbol = nb::str(con_id);
        dollar_value = rounded(market_value, 2);
    }

    nb::dict out;
    out["conId"_id] = con_id;
    out["symbol"_id] = symbol;
    out["dailyPnL"_id] = pnl_figure(record, "dailyPnL"_id);
    out["unrealizedPnL"_id] = pnl_figure(record, "unrealizedPnL"_id);
    out["realizedPnL"_id] = pnl_figure(record, "realizedPnL"_id);
    out["position"_id] = nb::float_(position);
    out["marketValue"_id] = nb::float_(market_value);
    out["dollarValue"_id] = dollar_value;
    out["delta"_id] = rounded(totals[0], 4);
    out["gamma"_id] = rounded(totals[1], 4);
    out["theta"_id] = rounded(totals[2], 4);
    out["vega"_id] = rounded(totals[3], 4);
    return out;
}

nb::dict snapshot_message(const char* type, nb::handle ts, nb::handle data) {
    nb::dict msg;
    msg["type"_id] = type;
    msg["ts"_id] = ts;
    msg["data"_id] = data;
    return msg;
}

vk::Coro snapshot(nb::object ws, nb::object zimo) {
    const nb::object ts = now_ms();
    const auto send = [&](const char* type, nb::handle data) {
        return ws.attr("send_text"_id)(vk::json_text(snapshot_message(type, ts, data)));
    };

    co_await send("account_snapshot", zimo.attr("accountStatus"_id));

    nb::list quotes;
    for (nb::handle iticker : zimo.attr("quoteState"_id).attr("values"_id)())
        quotes.append(iticker.attr("to_dict"_id)());
    co_await send("quote_snapshot", quotes);

    co_await send("connection_status", connection_data(zimo));

    const nb::dict table = greek_table(zimo.attr("quoteState"_id));
    nb::dict positions;
    for (nb::handle item : zimo.attr("pnlSingle"_id).attr("items"_id)()) {
        const nb::object con_id = item[0];
        positions[nb::str(con_id)] = position_record(con_id, item[1], table);
    }
    co_await send("pnlsingle_snapshot", positions);
    co_return nb::none();
}

vk::Coro send_snapshot(nb::object /*self*/, nb::object ws, nb::object zimo) {
    co_await snapshot(std::move(ws), std::move(zimo));
    co_return nb::none();
}

// ---- the class ----------------------------------------------------------------------------

void init(nb::handle self, nb::handle manager) {
    self.attr("manager"_id) = manager;
    self.attr("_quote_timers"_id) = nb::dict();
    self.attr("formula_results"_id) = nb::dict();
    self.attr("_quote_bursts"_id) = nb::dict();
}

// A plain class, as a Python `class DataStreamer:` would be, whose methods are the functions above.
nb::object make_streamer(nb::module_& m) {
    nb::dict body;
    body["__module__"] = m.attr("__name__");
    body["__qualname__"] = "DataStreamer";
    body["__doc__"] = kClassDoc;
    body["QUOTE_THROTTLE_SEC"] = kQuoteThrottleSec;
    body["QUOTE_MAX_HOLD_SEC"] = kQuoteMaxHoldSec;
    const nb::object cls = vk::builtin("type")("DataStreamer", nb::make_tuple(), body);
    const auto method = [&](const char* name, auto&& f, const auto&... extra) {
        cls.attr(name) = nb::cpp_function(f, nb::name(name), nb::scope(cls), nb::is_method(), extra...);
    };

    method("__init__", &init, "manager"_a.none());
    vk::def_coroutine(cls, "_delayed_broadcast", &delayed_broadcast, "key"_a.none(), "iticker"_a.none());
    vk::def_coroutine(cls, "broadcast_quote", &broadcast_quote, "iticker"_a.none());
    vk::def_coroutine(cls, "broadcast_account_field", &broadcast_account_field, "tag"_a.none(),
                      "value"_a.none());
    vk::def_coroutine(cls, "broadcast_pnl", &broadcast_pnl, "pnl"_a.none());
    vk::def_coroutine(cls, "broadcast_pnlsingle", &broadcast_pnlsingle, "conId"_a.none(), "pnl"_a.none());
    vk::def_coroutine(cls, "broadcast_connection_status", &broadcast_connection_status, "zimo"_a.none());
    vk::def_coroutine(cls, "compute_formulas_for_ticker", &compute_formulas_for_ticker, "iticker"_a.none(),
                      "period"_a.none() = 60);
    vk::def_coroutine(cls, "on_bar_complete_handler", &on_bar_complete_handler, "iticker"_a.none(),
                      "period"_a.none());
    vk::def_coroutine(cls, "on_tick_close_change_handler", &on_tick_close_change_handler, "iticker"_a.none(),
                      "new_close"_a.none());
    vk::def_coroutine(cls, "broadcast_formula_update", &broadcast_formula_update, "symbol"_a.none());
    method("get_formula_value", &get_formula_value, "symbol"_a.none(), "formula_name"_a.none());
    vk::def_coroutine(cls, "send_snapshot", &send_snapshot, "ws"_a.none(), "zimo"_a.none());
    return cls;
}

}  // namespace

VK_MODULE(streamer, m) {
    m.doc() = kModuleDoc;
    m.attr("DataStreamer") = make_streamer(m);
}
