// Dolvenar: the data gateway's cache of bar-history query results, kept in a Tessilor named
// "kline" (memory for reads, diskcache for the copy that outlives the process). Entries are
// judged on every read: too old by the time they were stored, or whose last bar lies too far
// in the past for their period, they are dropped and read as a miss.
//
// Everything is synchronous and runs on the caller's thread; the clock is `time.time`, read
// through the interpreter at each use so that tests can move it.
#include <Python.h>

#include <string_view>

#include <vk/numbers.hpp>
#include <vk/vk.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr const char* kModuleDoc =
    "K-line query result cache using Tessilor (memory + diskcache).\n"
    "\n"
    "Cache key scheme:\n"
    "    count mode:  {SYMBOL}:{period}:{adjust}:count_{N}      e.g. SPY:day:none:count_250\n"
    "    range mode:  {SYMBOL}:{period}:{adjust}:{start}_{end}  e.g. SPY:1m:none:20260520_20260527\n"
    "\n"
    "Storage:\n"
    "    L1: Tessilor in-memory dict (~30ns read)\n"
    "    L2: diskcache SQLite at ~/.velkor/cache-kline/\n"
    "\n"
    "Staleness:\n"
    "    get() discards entries older than STALE_AFTER per period.\n"
    "    try_larger_count() inherits this check via get().\n";

constexpr double kDefaultLimit = 86400;

void expect_str(nb::handle value, const char* function, const char* parameter) {
    vk::expect(value, vk::builtin("str"), function, parameter);
}

double now() {
    return vk::as_double(vk::attr_path<"time.time">()());
}

// ---- keys -------------------------------------------------------------------------------

nb::str count_key(nb::handle symbol, nb::handle period, nb::handle adjust, nb::handle count) {
    expect_str(symbol, "count_key", "symbol");
    expect_str(period, "count_key", "period");
    expect_str(adjust, "count_key", "adjust");
    vk::expect(count, vk::builtin("int"), "count_key", "count");
    return nb::str("{}:{}:{}:count_{}").format(symbol, period, adjust, count);
}

nb::str intraday_key(nb::handle symbol) {
    expect_str(symbol, "intraday_key", "symbol");
    return nb::str(symbol.attr("upper")() + nb::str(":intraday:full"));
}

nb::str range_key(nb::handle symbol, nb::handle period, nb::handle adjust, nb::handle start, nb::handle end) {
    expect_str(symbol, "range_key", "symbol");
    expect_str(period, "range_key", "period");
    expect_str(adjust, "range_key", "adjust");
    expect_str(start, "range_key", "start");
    expect_str(end, "range_key", "end");
    return nb::str("{}:{}:{}:{}_{}").format(symbol, period, adjust, start, end);
}

// ---- staleness --------------------------------------------------------------------------

// The period is the key's second ":" field; a key without ":" is a daily one.
double period_limit(nb::handle key) {
    nb::object period = nb::str("day");
    if (vk::contains(key, nb::str(":"))) period = key.attr("split")(":")[1];
    const nb::object limit = vk::module_global("STALE_AFTER").attr("get")(period);
    return limit.is_none() ? kDefaultLimit : vk::as_double(limit);
}

// The last bar's time in epoch seconds, read in the exchange zone: a zoned date-time is
// converted (the same instant), a naive one and a bare date (at midnight) take the zone as
// their own. Anything else has no time to judge.
std::optional<double> last_bar_time(nb::handle date) {
    const nb::handle datetime_module = vk::import("datetime");
    const nb::object zone = vk::module_global("_EXCHANGE_TZ");
    nb::object moment;
    if (nb::isinstance(date, datetime_module.attr("datetime"))) {
        moment = date.attr("tzinfo").is_none() ? date.attr("replace")("tzinfo"_a = zone)
                                               : date.attr("astimezone")(zone);
    } else if (nb::isinstance(date, datetime_module.attr("date"))) {
        moment = datetime_module.attr("datetime")(date.attr("year"), date.attr("month"), date.attr("day"),
                                                  "tzinfo"_a = zone);
    } else {
        return std::nullopt;
    }
    return vk::as_double(moment.attr("timestamp")());
}

bool is_stale(nb::handle entry, nb::handle key) {
    vk::expect(entry, vk::builtin("dict"), "_is_stale", "entry");
    expect_str(key, "_is_stale", "key");
    const nb::object cached_at = entry.attr("get")("cached_at", 0);
    const double limit = period_limit(key);
    if (now() - vk::as_double(cached_at) > limit) return true;

    const nb::object bars = entry.attr("get")("bars");
    if (bars.is_none() || !vk::truthy(bars)) return false;
    const nb::object last = bars[nb::int_(-1)];
    const std::optional<double> bar_time = last_bar_time(last.attr("get")("date"));
    if (!bar_time) return false;
    return now() - *bar_time > 2 * limit;
}

// ---- the cache ----------------------------------------------------------------------------

nb::object cache_of(nb::handle self) {
    return self.attr("cache");
}

void init(nb::handle self, nb::handle data_dir) {
    nb::object directory = nb::borrow(data_dir);
    if (directory.is_none()) {
        directory = vk::import("os").attr("environ").attr("get")("VELKOR_DATA_DIR");
        if (directory.is_none()) directory = vk::import("os.path").attr("expanduser")("~/.velkor");
    }
    const nb::object prefix = nb::str(vk::module_global("Path")(directory) / nb::str("cache-"));
    self.attr("cache") = vk::module_global("Tessilor")("kline", "cachePrefix"_a = prefix);
}

nb::object get(nb::handle self, nb::handle key) {
    expect_str(key, "get", "key");
    const nb::object cache = cache_of(self);
    const nb::object entry = cache.attr("get")(key);
    if (entry.is_none()) return nb::none();
    if (vk::truthy(vk::module_global("Dolvenar").attr("_is_stale")(entry, key))) {
        cache.attr("__delitem__")(key);
        return nb::none();
    }
    return entry.attr("get")("bars");
}

void set(nb::handle self, nb::handle key, nb::handle bars) {
    expect_str(key, "set", "key");
    vk::expect(bars, vk::builtin("list"), "set", "bars");
    nb::dict entry;
    entry["bars"] = bars;
    entry["cached_at"] = nb::float_(now());
    cache_of(self)[key] = entry;
}

// Keys of the memory map that begin with `prefix`, collected before anything is deleted.
nb::list keys_with_prefix(nb::handle cache, nb::handle prefix) {
    nb::list found;
    for (nb::handle key : cache.attr("keys")()) {
        if (nb::isinstance<nb::str>(key) && vk::truthy(key.attr("startswith")(prefix))) found.append(key);
    }
    return found;
}

// The count written after a key's last "_", as int() reads it; none when it is no integer.
std::optional<nb::object> count_suffix(nb::handle key) {
    if (auto number = vk::int_or_nothing(key.attr("rsplit")("_", 1)[nb::int_(-1)])) return *number;
    return std::nullopt;
}

nb::object try_larger_count(nb::handle self, nb::handle symbol, nb::handle period, nb::handle adjust,
                            nb::handle count) {
    expect_str(symbol, "try_larger_count", "symbol");
    expect_str(period, "try_larger_count", "period");
    expect_str(adjust, "try_larger_count", "adjust");
    vk::expect(count, vk::builtin("int"), "try_larger_count", "count");
    const nb::object prefix = nb::str("{}:{}:{}:count_").format(symbol, period, adjust);

    nb::object best_count = nb::int_(0);
    nb::object best_key = nb::none();
    for (nb::handle key : keys_with_prefix(cache_of(self), prefix)) {
        const std::optional<nb::object> n = count_suffix(key);
        if (!n) continue;
        if (*n >= count && (best_count.equal(nb::int_(0)) || *n < best_count)) {
            best_count = *n;
            best_key = nb::borrow(key);
        }
    }
    if (best_key.is_none()) return nb::none();

    const nb::object bars = self.attr("get")(best_key);
    if (bars.is_none() || !nb::isinstance<nb::list>(bars) || nb::len(bars) == 0) return nb::none();
    if (nb::int_(nb::len(bars)) < count) return nb::none();
    const auto wanted = nb::cast<Py_ssize_t>(count);
    if (wanted <= 0) return nb::list();
    return bars[nb::slice(nb::int_(-wanted), nb::none(), nb::none())];
}

nb::int_ invalidate(nb::handle self, nb::handle symbol) {
    expect_str(symbol, "invalidate", "symbol");
    const nb::object cache = cache_of(self);
    const nb::list doomed = keys_with_prefix(cache, nb::str(symbol + nb::str(":")));
    for (nb::handle key : doomed) cache.attr("__delitem__")(key);
    return nb::int_(nb::len(doomed));
}

// ---- module --------------------------------------------------------------------------------

nb::dict stale_after() {
    nb::dict table;
    const std::pair<const char*, int> rows[] = {
        {"1m", 60},     {"5m", 300},      {"15m", 900},      {"30m", 1800},    {"1h", 3600},
        {"day", 86400}, {"week", 259200}, {"month", 604800}, {"year", 604800}, {"intraday", 120},
    };
    for (const auto& [period, seconds] : rows) table[period] = seconds;
    return table;
}

// A plain class, as a Python `class Dolvenar:` would be, whose methods are the functions above.
nb::object make_dolvenar(nb::module_& m) {
    nb::dict body;
    body["__module__"] = m.attr("__name__");
    body["__qualname__"] = "Dolvenar";
    body["__doc__"] = nb::none();
    const nb::object cls = vk::builtin("type")("Dolvenar", nb::make_tuple(), body);
    const auto method = [&](const char* name, auto&& f, const auto&... extra) {
        cls.attr(name) = nb::cpp_function(f, nb::name(name), nb::scope(cls), nb::is_method(), extra...);
    };
    const auto static_method = [&](const char* name, auto&& f, const auto&... extra) {
        cls.attr(name) =
            vk::builtin("staticmethod")(nb::cpp_function(f, nb::name(name), nb::scope(cls), extra...));
    };
    // Declared in this order, each static one made static as it is defined.
    method("__init__", &init, "data_dir"_a.none() = nb::none());
    static_method("count_key", &count_key, "symbol"_a.none(), "period"_a.none(), "adjust"_a.none(),
                  "count"_a.none());
    static_method("intraday_key", &intraday_key, "symbol"_a.none());
    static_method("range_key", &range_key, "symbol"_a.none(), "period"_a.none(), "adjust"_a.none(),
                  "start"_a.none(), "end"_a.none());
    method("get", &get, "key"_a.none());
    static_method("_is_stale", &is_stale, "entry"_a.none(), "key"_a.none());
    method("set", &set, "key"_a.none(), "bars"_a.none());
    method("try_larger_count", &try_larger_count, "symbol"_a.none(), "period"_a.none(), "adjust"_a.none(),
           "count"_a.none());
    method("invalidate", &invalidate, "symbol"_a.none());
    return cls;
}

}  // namespace

VK_MODULE(dolvenar, m) {
    m.doc() = kModuleDoc;
    m.attr("os") = vk::import("os");
    m.attr("time") = vk::import("time");
    const nb::handle datetime_module = vk::import("datetime");
    m.attr("date_type") = datetime_module.attr("date");
    m.attr("datetime") = datetime_module.attr("datetime");
    m.attr("Path") = vk::import("pathlib").attr("Path");
    m.attr("ZoneInfo") = vk::import("zoneinfo").attr("ZoneInfo");
    m.attr("Tessilor") = vk::import("halvix.tessilor").attr("Tessilor");
    m.attr("STALE_AFTER") = stale_after();

    // Read once: later changes of the environment do not move the zone. An empty or unknown
    // name fails the import with the zone database's own error.
    const nb::object zone_name =
        vk::import("os").attr("environ").attr("get")("VELKOR_EXCHANGE_TZ", "America/New_York");
    m.attr("_EXCHANGE_TZ") = m.attr("ZoneInfo")(zone_name);

    m.attr("Dolvenar") = make_dolvenar(m);
}
