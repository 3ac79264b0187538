// The instrument database: the broker's market rules (price increments per price band),
// instrument records built from contract details, the two caches that keep both in the data
// directory, and the database through which the host rounds prices to valid ticks.
//
// Records are dataclasses so that the disk caches pickle them by reference; every decimal
// goes through the interpreter's Decimal, because the decimal places are read from exponents
// that must survive exactly (0.10 and 0.1 are equal but differ in places).
//
// The caches (`MarketRuleIdCache`, `IInstrumentCache`) are Tessilor subclasses in
// $VELKOR_DATA_DIR/cache-market-rule-id-cache and .../cache-iinstrument-cache. The broker is
// reached only through `state.ib`; the details the host kept when it qualified the contract
// (`state.detailsCache`) are not asked for again. The details request waits CONTRACT_DETAILS_TIMEOUT seconds
// (5), read at each request so tests can shorten it; its time-out, failure or own
// cancellation answer "no details", while a cancellation of the calling task propagates.
// The plain operations of `IInstrumentDatabase` start background fetches on a miss; the
// module keeps each such task until it finishes (the loop holds tasks weakly) and logs a
// failure with its traceback. `roundOrNothing` answers None for a combination whose first
// leg the host's `conIdCache` lacks (or that has no legs): its answer is a number or nothing.
#include <Python.h>

#include <algorithm>
#include <cmath>
#include <cstddef>

#include <vk/numbers.hpp>
#include <vk/vk.hpp>

namespace nb = nanobind;
using namespace nb::literals;
using namespace vk::literals;

namespace {

// ---- small Python helpers ----------------------------------------------------------------

bool equals_one(nb::handle value) {
    return value.equal(nb::int_(1));
}

bool is_positive(nb::handle value) {
    return value > nb::int_(0);
}

nb::handle decimal_type() {
    return vk::cached<"decimal.Decimal">();
}

nb::handle bag_type() {
    return vk::cached<"ib_async.Bag">();
}

bool is_bag(nb::handle contract) {
    return nb::isinstance(contract, bag_type());
}

// A Decimal as it stands, anything else through its text: a double's shortest round-trip
// text, so 0.01 becomes exactly 0.01 and not the expansion of the nearest double.
nb::object as_decimal(nb::handle value) {
    if (nb::isinstance(value, decimal_type())) return nb::borrow(value);
    return decimal_type()(nb::str(value));
}

// The exponent of a finite Decimal; NaN and infinities have none.
long exponent_of(nb::handle decimal) {
    nb::object exponent = decimal.attr("as_tuple")().attr("exponent");
    if (!nb::isinstance<nb::int_>(exponent)) {
        vk::raise(PyExc_AssertionError, "increment must be a finite decimal, got {}", decimal);
    }
    return nb::cast<long>(exponent);
}

nb::handle roundnear() {
    return vk::attr_path<"halvix.numeric.roundnear">();
}

nb::object tessilor_type() {
    return vk::import("halvix.tessilor").attr("Tessilor");
}

// ---- MarketRuleId ------------------------------------------------------------------------

// The increment of the band that |size| falls in: the band whose edge is the last one
// strictly below the magnitude (a size on an inner edge belongs to the band below it).
nb::object increment_for_size(nb::handle self, nb::handle size) {
    nb::object increments = self.attr("increment"_id);
    if (nb::len(increments) == 1) return increments[0];
    const double magnitude = std::fabs(vk::to_double(size));
    nb::object edges = self.attr("minTick"_id);
    Py_ssize_t low = 0;
    Py_ssize_t high = static_cast<Py_ssize_t>(nb::len(edges));
    while (low < high) {
        const Py_ssize_t middle = low + (high - low) / 2;
        if (vk::to_double(edges[middle]) < magnitude) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return increments[low == 0 ? 0 : low - 1];
}

nb::object increment_for_size_with_magnifier(nb::handle self, nb::handle size, nb::handle magnifier) {
    nb::object increment = increment_for_size(self, size);
    if (equals_one(magnifier)) return increment;
    return (increment * magnifier).attr("normalize")();
}

long decimals_for_increment(nb::handle, nb::handle increment) {
    return std::max(-exponent_of(increment), 0L);
}

// A float, an int or a Decimal as the exact decimal that roundnear reads it as (a float through its
// shortest text); nothing for anything else, or a value exact arithmetic does not hold.
std::optional<vk::ExactDecimal> exact_of(nb::handle value) {
    if (vk::is_exact<nb::float_>(value)) return vk::exact_decimal(vk::as_double(value));
    if (vk::is_exact<nb::int_>(value) || nb::isinstance(value, decimal_type()))
        return vk::exact_decimal(vk::str(value));
    return std::nullopt;
}

vk::GridSide grid_side(nb::handle direction) {
    if (direction.is(vk::cached<"halvix.numeric.ROUND.UP">())) return vk::GridSide::Up;
    if (direction.is(vk::cached<"halvix.numeric.ROUND.DOWN">())) return vk::GridSide::Down;
    if (direction.is(vk::cached<"halvix.numeric.ROUND.NEAR">())) return vk::GridSide::Near;
    return vk::GridSide::Plain;
}

// roundnear's answer worked out exactly, without a Decimal at each step (a position table rounds
// thousands of closing prices at once); nothing where roundnear must say it (an increment or a
// price it does not take, a value past what exact arithmetic holds).
std::optional<vk::ExactDecimal> exactly_rounded(nb::handle increment, nb::handle price, nb::handle direction,
                                                nb::handle places) {
    const std::optional<long long> decimals = vk::long_long_or_nothing(places);
    if (!decimals || !nb::isinstance(increment, decimal_type())) return std::nullopt;
    const std::optional<vk::ExactDecimal> value = exact_of(price), step = exact_of(increment);
    if (!value || !step) return std::nullopt;
    return vk::round_to_increment(*value, *step, grid_side(direction), *decimals);
}

// The increment of the rule's band for `price` and the places of its prices, with the magnifier.
std::pair<nb::object, nb::object> rule_grid(nb::handle self, nb::handle price, nb::handle magnifier) {
    if (equals_one(magnifier)) return {increment_for_size(self, price), self.attr("decimals"_id)};
    nb::object increment = increment_for_size_with_magnifier(self, price, magnifier);
    nb::object places = nb::int_(decimals_for_increment(self, increment));
    return {increment, places};
}

nb::object rule_round(nb::handle self, nb::handle price, nb::handle direction, nb::handle magnifier) {
    const auto [increment, places] = rule_grid(self, price, magnifier);
    if (const std::optional<vk::ExactDecimal> exact = exactly_rounded(increment, price, direction, places)) {
        // A Decimal on the grid comes back as itself, as roundnear gives it back.
        if (nb::isinstance(price, decimal_type()) && exact_of(price) == exact) return nb::borrow(price);
        return decimal_type()(nb::str(vk::decimal_text(*exact).c_str()));
    }
    return roundnear()(increment, price, direction, "decimals"_a = places);
}

void build_market_rule_id(nb::module_& m, nb::handle near) {
    vk::Record(m, "MarketRuleId")
        .doc(
            "One market rule of the broker: the lower edge of each price band (`minTick`) and the\n"
            "price increment valid inside it (`increment`), with the decimal places of its prices.")
        .field("ruleId")
        .field("minTick")
        .field("increment")
        .field("decimals")
        .field_factory("memoize", vk::builtin("dict"))
        .method("incrementForSize", &increment_for_size, "size"_a.none(),
                "The increment of the price band that `size` falls in.")
        .method("incrementForSizeWithMagnifier", &increment_for_size_with_magnifier, "size"_a.none(),
                "priceMagnifier"_a, "The band's increment for `size`, multiplied by the price magnifier.")
        .method("decimalsForIncrement", &decimals_for_increment, "increment"_a.none(),
                "The decimal places of one increment (never below 0).")
        .method("round", &rule_round, "price"_a.none(), "direction"_a.none() = nb::borrow(near),
                "priceMagnifier"_a.none() = 1, "`price` moved onto this rule's grid in `direction`.")
        .build();
}

// ---- the two caches ------------------------------------------------------------------------

// An empty prefix becomes "<VELKOR_DATA_DIR>/cache-"; without the variable there is no
// directory to use, and the KeyError names it.
void settle_prefix(nb::handle self) {
    if (vk::truthy(self.attr("cachePrefix"))) return;
    nb::object data_dir = vk::import("os").attr("environ")["VELKOR_DATA_DIR"];
    self.attr("cachePrefix") = vk::import("os.path").attr("join")(data_dir, "cache-");
}

void cache_post_init(nb::handle self) {
    settle_prefix(self);
    tessilor_type().attr("__post_init__")(self);
}

nb::object market_rule_from(nb::handle rule_id, nb::handle answer) {
    nb::list edges;
    nb::list increments;
    long places = 0;
    bool first = true;
    for (nb::handle band : answer) {
        nb::object increment = as_decimal(band.attr("increment")).attr("normalize")();
        const long band_places = -exponent_of(increment);
        places = first ? band_places : std::max(places, band_places);
        first = false;
        increments.append(increment);
        edges.append(band.attr("lowEdge"));
    }
    return vk::module_global("MarketRuleId")(rule_id, nb::tuple(edges), nb::tuple(increments), places);
}

// Asks the broker for a rule id once; waiters for the same id find the stored record.
vk::Coro fetch_market_rule(nb::object self, nb::object db, nb::object rule_id) {
    if (!is_positive(rule_id))
        vk::raise(PyExc_AssertionError, "market rule id must be positive, got {}", rule_id);
    co_await self.attr("locked")(rule_id);
    nb::object known = self.attr("get")(rule_id);
    if (vk::truthy(known)) co_return known;
    known = self.attr("checkDisk")(rule_id);
    if (vk::truthy(known)) co_return known;

    nb::object answer;
    {
        co_await self.attr("lock")(rule_id);
        vk::KeyLock held(self, rule_id);
        answer = co_await db.attr("ib").attr("reqMarketRuleAsync")(rule_id);
    }

    vk::log::info("[{}] Found market price rule: {}", rule_id, answer);
    if (!vk::truthy(answer)) co_return nb::none();
    nb::object record = market_rule_from(rule_id, answer);
    self[rule_id] = record;
    co_return record;
}

void build_market_rule_id_cache(nb::module_& m) {
    vk::Record(m, "MarketRuleIdCache", {tessilor_type()})
        .doc("The market rules the instruments need, keyed by rule id, kept in the data directory.")
        .field("cacheName", nb::str("market-rule-id-cache"))
        .field("cachePrefix", nb::str(""))
        .post_init(&cache_post_init)
        .coroutine("fetch", &fetch_market_rule, "db"_a.none(), "ruleId"_a.none(),
                   "The market rule `ruleId` from memory, disk or the broker; None when it has no bands.")
        .build();
}

// All contracts of one security type and trading class share one record.
nb::object instrument_key(nb::handle contract) {
    nb::object second;
    for (const nb::handle name : {"tradingClass"_id, "symbol"_id, "localSymbol"_id}) {
        nb::object value = contract.attr(name);
        if (vk::truthy(value)) {
            second = value;
            break;
        }
    }
    if (!second.is_valid()) second = contract.attr("conId"_id);
    return nb::make_tuple(contract.attr("secType"_id), second);
}

nb::object lookup_instrument(nb::handle self, nb::handle contract) {
    return self.attr("get"_id)(instrument_key(contract));
}

vk::Coro fetch_instrument(nb::object self, nb::object db, nb::object contract) {
    nb::object key = instrument_key(contract);
    co_await self.attr("locked")(key);
    nb::object known = self.attr("get")(key);
    if (vk::truthy(known)) co_return known;
    // A combination has no details of its own; only its legs do.
    if (is_bag(contract)) co_return nb::none();
    known = self.attr("checkDisk")(key);
    if (vk::truthy(known)) co_return known;

    co_await self.attr("lock")(key);
    vk::KeyLock held(self, key);
    nb::object record = co_await vk::module_global("IInstrument").attr("create")(db, contract);
    if (!record.is_none()) self[key] = record;
    co_return record;
}

void build_instrument_cache(nb::module_& m) {
    vk::Record(m, "IInstrumentCache", {tessilor_type()})
        .doc("Instrument records by (security type, trading class), kept in the data directory.")
        .field("cacheName", nb::str("iinstrument-cache"))
        .field("cachePrefix", nb::str(""))
        .post_init(&cache_post_init)
        .method("lookup", &lookup_instrument, "contract"_a.none(),
                "The record memory holds for `contract`, or None; never waits.")
        .coroutine("fetch", &fetch_instrument, "db"_a.none(), "contract"_a.none(),
                   "The record of `contract` from memory, disk or the broker; None when none can be had.")
        .build();
}

// ---- IInstrument -----------------------------------------------------------------------------

// Whether `rule` is one of this module's, rounded here without a call through the interpreter (a
// position table prices thousands of closes at once).
bool own_rule(nb::handle rule) {
    return rule.type().is(vk::cached<"velkor.kabrenta.MarketRuleId">());
}

nb::object instrument_round(nb::handle self, nb::handle exchange, nb::handle price, nb::handle direction) {
    nb::object rule = self.attr("exchanges")[exchange];
    const nb::object magnifier = self.attr("priceMagnifier");
    if (own_rule(rule)) return rule_round(rule, price, direction, magnifier);
    return rule.attr("round")(price, "direction"_a = direction, "priceMagnifier"_a = magnifier);
}

// `round` on the first of `exchanges` (falsy ones skipped) that the instrument trades on, as a
// float; None on none of them.
nb::object instrument_round_on(nb::handle self, nb::handle exchanges, nb::handle price,
                               nb::handle direction) {
    const nb::object rules = self.attr("exchanges"_id);
    for (nb::handle exchange : exchanges) {
        if (!vk::truthy(exchange) || !vk::contains(rules, exchange)) continue;
        const nb::object rule = rules[exchange];
        const nb::object magnifier = self.attr("priceMagnifier"_id);
        if (own_rule(rule)) {
            const auto [increment, places] = rule_grid(rule, price, magnifier);
            if (const auto exact = exactly_rounded(increment, price, direction, places))
                return nb::float_(vk::decimal_double(*exact));
        }
        return nb::float_(vk::to_double(instrument_round(self, exchange, price, direction)));
    }
    return nb::none();
}

nb::object instrument_decimals(nb::handle self, nb::handle exchange) {
    nb::object memo = self.attr("decimalmemo");
    if (vk::contains(memo, exchange)) return memo[exchange];

    nb::object rule = self.attr("exchanges")[exchange];
    nb::object magnifier = self.attr("priceMagnifier");
    nb::object places = rule.attr("decimals");
    if (!equals_one(magnifier)) {
        // The increments are multiplied by the magnifier, so each of its extra digits
        // takes one decimal place away.
        const nb::object unsigned_magnifier = vk::builtin("abs")(magnifier);
        const long extra_digits = static_cast<long>(nb::len(nb::str(unsigned_magnifier))) - 1;
        places = nb::int_(nb::cast<long>(places) - extra_digits);
    }
    memo[exchange] = places;
    return places;
}

// Whether a failure of the details request means "no details". A cancellation that targets
// the calling task itself (its `cancelling()` count is up) is not the request's failure and
// must reach the caller; the time limit's own cancellation arrives as TimeoutError.
bool is_details_failure(const nb::python_error& error) {
    nb::handle asyncio = vk::import("asyncio");
    if (error.matches(asyncio.attr("CancelledError"))) {
        nb::object task = asyncio.attr("current_task")();
        return task.is_none() || nb::cast<long>(task.attr("cancelling")()) == 0;
    }
    return error.matches(PyExc_Exception);
}

// Every market rule the details name, paired with its exchange; None when one is missing.
vk::Coro exchange_to_tick_mapping(nb::object db, nb::object details) {
    nb::handle int_type = vk::builtin("int");
    nb::list rule_ids;
    for (nb::handle piece : details.attr("marketRuleIds").attr("split")(","))
        rule_ids.append(int_type(piece, 10));
    nb::object names = details.attr("validExchanges").attr("split")(",");

    nb::list rules;
    bool missing = false;
    for (nb::handle rule_id : rule_ids) {
        nb::object rule = co_await db.attr("ridCache").attr("fetch")(db, rule_id);
        missing = missing || rule.is_none();
        rules.append(rule);
    }
    if (missing) co_return nb::none();
    if (nb::len(names) != nb::len(rules)) {
        vk::raise(PyExc_AssertionError, "{} exchanges but {} market rules in the contract details",
                  nb::len(names), nb::len(rules));
    }
    nb::dict mapping;
    for (std::size_t i = 0; i < nb::len(rules); ++i) mapping[names[i]] = rules[i];
    co_return mapping;
}

// The contract details the host kept when it qualified `contract` (its one look-up brings
// them); None when it kept none.
nb::object details_kept(nb::handle db, nb::handle contract) {
    const std::optional<nb::object> kept = vk::optional_attr(db.attr("state"), "detailsCache");
    if (!kept || kept->is_none()) return nb::none();
    return kept->attr("get")(contract.attr("conId"));
}

vk::Coro create_instrument(nb::object cls, nb::object db, nb::object contract) {
    nb::handle asyncio = vk::import("asyncio");
    nb::object details = details_kept(db, contract);
    bool found = !details.is_none();
    if (!found) {
        try {
            nb::object request = db.attr("ib").attr("reqContractDetailsAsync")(contract);
            nb::object timeout = vk::module_global("CONTRACT_DETAILS_TIMEOUT");
            nb::object answer = co_await asyncio.attr("wait_for")(request, timeout);
            if (!answer.is_none() && nb::len(answer) == 1) {
                details = answer[0];
                found = true;
            }
        } catch (nb::python_error& error) {
            if (!is_details_failure(error)) throw;
        }
    }
    if (!found) {
        vk::log::error("[{}] Failed to find contract details?", contract);
        co_return nb::none();
    }

    nb::object order_types = vk::builtin("frozenset")(details.attr("orderTypes").attr("split")(","));
    nb::object magnifier = details.attr("priceMagnifier");
    nb::object min_tick = as_decimal(details.attr("minTick"));
    nb::object min_size = as_decimal(details.attr("minSize"));
    nb::object exchanges = co_await exchange_to_tick_mapping(db, details);
    if (!vk::truthy(exchanges)) co_return nb::none();
    co_return cls("secType"_a = contract.attr("secType"), "tradingClass"_a = contract.attr("tradingClass"),
                  "orderTypes"_a = order_types, "minTick"_a = min_tick, "minSize"_a = min_size,
                  "sizeIncrement"_a = details.attr("sizeIncrement"),
                  "suggestedSizeIncrement"_a = details.attr("suggestedSizeIncrement"),
                  "priceMagnifier"_a = magnifier, "exchanges"_a = exchanges);
}

void build_instrument(nb::module_& m, nb::handle near) {
    vk::Record record(m, "IInstrument");
    record
        .doc(
            "The trading rules of one instrument: order types, tick and sizes, price magnifier, and\n"
            "the market rule of each exchange it trades on.")
        .field("secType")
        .field("tradingClass")
        .field("orderTypes")
        .field("minTick")
        .field("minSize")
        .field("sizeIncrement")
        .field("suggestedSizeIncrement")
        .field("priceMagnifier")
        .field_factory("exchanges", vk::builtin("dict"))
        .field_factory("decimalmemo", vk::builtin("dict"))
        .method("round", &instrument_round, "exchange"_a.none(), "price"_a.none(),
                "direction"_a.none() = nb::borrow(near),
                "`price` rounded to a valid increment of the market rule of `exchange`.")
        .method(
            "roundOn", &instrument_round_on, "exchanges"_a.none(), "price"_a.none(),
            "direction"_a.none() = nb::borrow(near),
            "`round` on the first of `exchanges` the instrument trades on, as a float; None on none of them.")
        .method("decimals", &instrument_decimals, "exchange"_a.none(),
                "The decimal places of this instrument's prices on `exchange`.")
        .class_coroutine("create", &create_instrument, "cls"_a.none(), "db"_a.none(), "contract"_a.none(),
                         "A new record from the broker's details of `contract`, or None.")
        .build();
}

// ---- IInstrumentDatabase ---------------------------------------------------------------------

// Background fetches stay referenced here until they finish: the event loop keeps only weak
// references to its tasks, so an unreferenced fetch could vanish half-way.
nb::handle background_fetches() {
    static nb::handle tasks = nb::set().release();
    return tasks;
}

nb::object fetch_finished_callback(nb::object contract) {
    return nb::cpp_function([contract](nb::handle task) {
        try {
            background_fetches().attr("discard")(task);
            if (vk::truthy(task.attr("cancelled")())) return;
            nb::object failure = task.attr("exception")();
            if (!failure.is_none()) {
                vk::log::exception(failure, "[{}] Background instrument fetch failed", contract);
            }
        } catch (nb::python_error& error) {
            error.discard_as_unraisable("velkor.kabrenta background fetch callback");
        }
    });
}

void start_background_fetch(nb::handle db, nb::handle contract) {
    nb::object loop = vk::import("asyncio").attr("get_running_loop")();
    nb::object task = loop.attr("create_task")(db.attr("iiCache").attr("fetch")(db, contract));
    background_fetches().attr("add")(task);
    task.attr("add_done_callback")(fetch_finished_callback(nb::borrow(contract)));
}

nb::object lookup_in(nb::handle db, nb::handle contract) {
    return db.attr("iiCache").attr("lookup")(contract);
}

void database_post_init(nb::handle self) {
    self.attr("ib") = self.attr("state").attr("ib");
}

// The contract that a bag's first leg names, qualified by the host.
vk::Coro qualified_first_leg(nb::object state, nb::object bag) {
    nb::object legs = bag.attr("comboLegs");
    if (!vk::truthy(legs)) vk::raise(PyExc_ValueError, "Combination contract without legs: {}", bag);
    nb::object leg = vk::import("ib_async").attr("Contract")("conId"_a = legs[0].attr("conId"));
    nb::object answer = co_await state.attr("qualify")(leg);
    // A leg the host cannot resolve comes back as asked, without its id.
    if (answer.is_none() || nb::len(answer) != 1 || answer[0].is_none() ||
        !vk::truthy(answer[0].attr("conId"))) {
        vk::raise(PyExc_ValueError, "Expected one qualified contract for the first leg of {}, got {}", bag,
                  answer);
    }
    co_return answer[0];
}

vk::Coro database_round(nb::object self, nb::object contract, nb::object price, nb::object direction) {
    if (is_bag(contract)) {
        // VIX combinations on CFE trade in pennies whatever their legs say.
        if (contract.attr("symbol").equal(nb::str("VIX")) &&
            contract.attr("exchange").equal(nb::str("CFE"))) {
            co_return roundnear()(as_decimal(nb::str("0.01")), as_decimal(price), direction,
                                  "decimals"_a = 2);
        }
        contract = co_await qualified_first_leg(self.attr("state"), contract);
    }
    nb::object record = co_await self.attr("iiCache").attr("fetch")(self, contract);
    if (!record.is_none()) co_return record.attr("round")(contract.attr("exchange"), price, direction);
    vk::log::error("Failed to find or create instrument? Asked for: {} :: {}", contract.attr("exchange"),
                   contract);
    co_return nb::none();
}

// Bags answer through their first leg; a leg that is itself a bag is followed a few levels
// at most, so a host map that loops cannot recurse without end.
constexpr int kMaxLegDepth = 4;

nb::object round_or_nothing_at(nb::handle self, nb::handle contract, nb::handle price, int depth) {
    nb::object record = lookup_in(self, contract);
    if (!record.is_none())
        return nb::float_(vk::to_double(record.attr("round")(contract.attr("exchange"), price)));
    if (is_bag(contract)) {
        // The answer is a number or nothing: a leg the host does not know yet is nothing.
        nb::object legs = contract.attr("comboLegs");
        if (!vk::truthy(legs) || depth >= kMaxLegDepth) return nb::none();
        nb::object leg = self.attr("state").attr("conIdCache").attr("get")(legs[0].attr("conId"));
        if (leg.is_none()) return nb::none();
        return round_or_nothing_at(self, leg, price, depth + 1);
    }
    start_background_fetch(self, contract);
    return nb::none();
}

nb::object round_or_nothing(nb::handle self, nb::handle contract, nb::handle price) {
    return round_or_nothing_at(self, contract, price, 0);
}

nb::object database_decimals(nb::handle self, nb::handle contract) {
    nb::object record = lookup_in(self, contract);
    if (!record.is_none()) return record.attr("decimals")(contract.attr("exchange"));
    start_background_fetch(self, contract);
    return nb::none();
}

nb::object database_exchanges(nb::handle self, nb::handle contract) {
    nb::object record = lookup_in(self, contract);
    if (!record.is_none()) return vk::builtin("frozenset")(record.attr("exchanges"));
    return vk::builtin("frozenset")(nb::make_tuple(contract.attr("exchange")));
}

nb::object database_order_types(nb::handle self, nb::handle contract) {
    nb::object record = lookup_in(self, contract);
    if (!record.is_none()) return record.attr("orderTypes");
    return vk::builtin("frozenset")();
}

std::size_t database_exchanges_count(nb::handle self, nb::handle contract) {
    nb::object record = lookup_in(self, contract);
    return record.is_none() ? 1 : nb::len(nb::object(record.attr("exchanges")));
}

void database_load(nb::handle self, nb::args contracts) {
    for (nb::handle contract : contracts) {
        if (contract.is_none()) continue;
        if (lookup_in(self, contract).is_none()) start_background_fetch(self, contract);
    }
}

void build_database(nb::module_& m, nb::handle near) {
    vk::Record(m, "IInstrumentDatabase")
        .doc(
            "Rounds prices to valid ticks for any contract and answers its decimal places, exchanges\n"
            "and order types, from instrument records fetched once and cached in the data directory.")
        .field("state")
        .field("ib", vk::FieldOpts{.init = false})
        .field_factory("symbolToTradingClassMap", vk::builtin("dict"))
        .field_factory("ridCache", m.attr("MarketRuleIdCache"))
        .field_factory("iiCache", m.attr("IInstrumentCache"))
        .field_factory("asyncTaskLocker", vk::builtin("dict"))
        .post_init(&database_post_init)
        .coroutine("round", &database_round, "contract"_a.none(), "price"_a.none(),
                   "direction"_a.none() = nb::borrow(near),
                   "`price` rounded to a valid tick for `contract`, fetching its instrument when needed.")
        .method(
            "roundOrNothing", &round_or_nothing, "contract"_a.none(), "price"_a.none(),
            "`price` rounded to the nearest valid tick as a float, or None while the instrument is unknown.")
        .method("exchanges", &database_exchanges, "contract"_a.none(),
                "The exchanges the instrument trades on.")
        .method("orderTypes", &database_order_types, "contract"_a.none(),
                "The order types the broker accepts for it.")
        .method("exchangesCount", &database_exchanges_count, "contract"_a.none(),
                "How many exchanges it trades on.")
        .method("decimals", &database_decimals, "contract"_a.none(),
                "The decimal places of its prices on its exchange, or None while the instrument is unknown.")
        .method("load", &database_load, "contracts"_a,
                "Start fetching every given contract that is not in memory.")
        .build();
}

}  // namespace

VK_MODULE(kabrenta, m) {
    m.doc() = "The instrument database: market rules, instrument records, their caches, and price rounding.";
    // Seconds to wait for the broker's contract details before giving up on an instrument.
    m.attr("CONTRACT_DETAILS_TIMEOUT") = nb::float_(5.0);
    nb::object near = vk::import("halvix.numeric").attr("ROUND").attr("NEAR");
    build_market_rule_id(m, near);
    build_market_rule_id_cache(m);
    build_instrument(m, near);
    build_instrument_cache(m);
    build_database(m, near);
}
