// `BarAggregator`: trade prices with their times become fixed-length time bars.
//
// The window of a price is computed before anything changes, so a refused time (period 0,
// NaN, an infinity) leaves the aggregator as it was. A finished bar is never touched again;
// only the bar in progress changes, in place (the gateway may hold it in a formula's list).
#include <Python.h>

#include <cmath>
#include <cstdint>
#include <optional>

#include <vk/vk.hpp>

#include "velkor/frisolet/bar.hpp"
#include "velkor/frisolet/frisolet.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace velkor::frisolet {
namespace {

// Integers of the aggregator are kept as C++ integers; a Python int beyond them is refused
// where int64 cannot hold it (no window of such a size is meaningful).
std::int64_t integer_argument(nb::handle value, const char* function, const char* parameter) {
    const nb::object integer = vk::expect_integer(value, function, parameter);
    return vk::long_long_of(integer);
}

struct Aggregator {
    std::int64_t period_seconds = 0;
    std::int64_t alignment = 0;
    std::int64_t max_history = 0;
    nb::object current_bar;  // Bar or None
    nb::object last_bar;     // Bar or None
    nb::object history;      // collections.deque(maxlen=max_history)
};

Aggregator& self_of(nb::handle self) {
    return *nb::inst_ptr<Aggregator>(self);
}

// Window index of a time: d / period cut toward zero (not floored), refused as int() refuses
// NaN and the infinities.
double window_index(const Aggregator& a, double timestamp) {
    const double d = timestamp - static_cast<double>(a.alignment);
    if (a.period_seconds == 0) vk::raise(PyExc_ZeroDivisionError, "float division by zero");
    const double q = d / static_cast<double>(a.period_seconds);
    if (std::isnan(q)) vk::raise(PyExc_ValueError, "cannot convert float NaN to integer");
    if (std::isinf(q)) vk::raise(PyExc_OverflowError, "cannot convert float infinity to integer");
    return std::trunc(q);
}

// index * period + alignment in C++ integers, when they hold it.
std::optional<long long> small_start(const Aggregator& a, double index) {
    constexpr double kExactLimit = 9007199254740992.0;  // 2**53: integers below it are exact doubles
    long long product = 0;
    long long start = 0;
    if (std::fabs(index) < kExactLimit &&
        !__builtin_mul_overflow(static_cast<long long>(index), a.period_seconds, &product) &&
        !__builtin_add_overflow(product, a.alignment, &start)) {
        return start;
    }
    return std::nullopt;
}

// The window start as Python's integers compute it: exact at any size.
nb::object window_start(const Aggregator& a, double index) {
    if (const auto start = small_start(a, index)) return nb::int_(*start);
    return nb::int_(index) * nb::int_(a.period_seconds) + nb::int_(a.alignment);
}

double window_start_double(const Aggregator& a, double index) {
    if (const auto start = small_start(a, index)) return static_cast<double>(*start);
    return vk::double_of(window_start(a, index));
}

// A field of the bar in progress as a double (Python may have replaced it with another number).
template <typename Field>
double number(nb::handle bar, const Field& field, const char* name) {
    double value = 0.0;
    if (as_double(field, value)) return value;
    const nb::object replaced = nb::getattr(bar, name);  // AttributeError once deleted
    return vk::double_of(replaced);
}

// A new bar at `start` whose four prices are the one price object, as the record is filled.
nb::object new_bar(double start, const nb::object& price) {
    return nb::cast(Bar(nb::float_(start), price, price, price, price));
}

nb::object update(nb::handle self, nb::handle price_arg, nb::handle timestamp_arg) {
    const double price = vk::expect_double(price_arg, "update", "price");
    const double timestamp = vk::expect_double(timestamp_arg, "update", "timestamp");
    Aggregator& a = self_of(self);
    const double start = window_start_double(a, window_index(a, timestamp));
    const nb::object price_object =
        vk::is_exact<nb::float_>(price_arg) ? nb::borrow(price_arg) : nb::float_(price);

    if (a.current_bar.is_none()) {
        a.current_bar = new_bar(start, price_object);
        return nb::none();
    }
    Bar& bar = *nb::inst_ptr<Bar>(a.current_bar);
    if (start > number(a.current_bar, bar.timestamp, "timestamp")) {
        nb::object finished = a.current_bar;
        nb::object next = new_bar(start, price_object);
        a.history.attr("append")(finished);  // first: a history that refuses it changes nothing
        a.last_bar = finished;
        a.current_bar = std::move(next);
        return finished;
    }
    // The same window, or a late price folded into the bar in progress.
    const bool higher = price > number(a.current_bar, bar.high, "high");
    const bool lower = price < number(a.current_bar, bar.low, "low");
    if (higher) bar.high.set(price_object);
    if (lower) bar.low.set(price_object);
    bar.close.set(price_object);
    return nb::none();
}

// The bar fields accept a constructed Bar or None: the aggregator writes their C++ fields.
nb::object bar_or_none(nb::handle value, const char* field) {
    if (value.is_none()) return nb::none();
    if (!nb::isinstance<Bar>(value) || !nb::inst_ready(value)) {
        vk::raise(PyExc_TypeError, "BarAggregator.{} must be a Bar or None, not {}", field,
                  value.type().attr("__name__"));
    }
    return nb::borrow(value);
}

// The bars and the history may hold any object once Python assigns them.
constexpr auto kReferences = [](auto& a, auto&& each) {
    each(a.current_bar);
    each(a.last_bar);
    each(a.history);
};

}  // namespace

void bind_aggregator(nb::module_& m) {
    nb::class_<Aggregator>(m, "BarAggregator", nb::type_slots(vk::gc_slots<Aggregator, kReferences>()),
                           nb::dynamic_attr(), nb::is_weak_referenceable(),
                           "Turns trade prices with their times into fixed-length time bars.\n\n"
                           "Windows are [alignment + k * period_seconds, ... + period_seconds). The bar in\n"
                           "progress is `current`; finished bars go to `history`, a deque of at most\n"
                           "`max_history` bars, oldest first. A bar finishes only when a price of a later\n"
                           "window arrives.")
        .def(
            "__init__",
            [](Aggregator* self, nb::handle period_seconds, nb::handle alignment, nb::handle max_history) {
                const std::int64_t period =
                    integer_argument(period_seconds, "BarAggregator", "period_seconds");
                const std::int64_t align = integer_argument(alignment, "BarAggregator", "alignment");
                const std::int64_t capacity = integer_argument(max_history, "BarAggregator", "max_history");
                // deque refuses a negative capacity itself, before the aggregator exists.
                nb::object history = vk::import("collections").attr("deque")("maxlen"_a = capacity);
                new (self) Aggregator{period, align, capacity, nb::none(), nb::none(), std::move(history)};
            },
            "period_seconds"_a.none(), "alignment"_a.none() = 0, "max_history"_a.none() = 500,
            nb::sig("def __init__(self, period_seconds: int, alignment: int = 0, max_history: int = 500) -> "
                    "None"))
        .def_prop_rw(
            "period_seconds", [](nb::handle self) { return self_of(self).period_seconds; },
            [](nb::handle self, nb::handle value) {
                self_of(self).period_seconds = integer_argument(value, "BarAggregator", "period_seconds");
            },
            "Length of every window, in seconds.")
        .def_prop_rw(
            "alignment", [](nb::handle self) { return self_of(self).alignment; },
            [](nb::handle self, nb::handle value) {
                self_of(self).alignment = integer_argument(value, "BarAggregator", "alignment");
            },
            "Offset of the window starts, in seconds.")
        .def_prop_rw(
            "max_history", [](nb::handle self) { return self_of(self).max_history; },
            [](nb::handle self, nb::handle value) {
                self_of(self).max_history = integer_argument(value, "BarAggregator", "max_history");
            },
            "Capacity the history was made with.")
        .def_prop_rw(
            "current_bar", [](nb::handle self) { return self_of(self).current_bar; },
            [](nb::handle self, nb::handle value) {
                self_of(self).current_bar = bar_or_none(value, "current_bar");
            },
            "The bar in progress, or None before the first price.")
        .def_prop_rw(
            "_last_bar", [](nb::handle self) { return self_of(self).last_bar; },
            [](nb::handle self, nb::handle value) {
                self_of(self).last_bar = bar_or_none(value, "_last_bar");
            },
            "The bar finished most recently, or None.")
        .def_prop_rw(
            "history", [](nb::handle self) { return self_of(self).history; },
            [](nb::handle self, nb::handle value) { self_of(self).history = nb::borrow(value); },
            "Finished bars, oldest first (a bounded deque).")
        .def_prop_ro(
            "current", [](nb::handle self) { return self_of(self).current_bar; },
            "The bar in progress itself (not a copy), or None before the first price.")
        .def(
            "_get_bar_start",
            [](nb::handle self, nb::handle timestamp) {
                const Aggregator& a = self_of(self);
                return window_start(
                    a, window_index(a, vk::expect_double(timestamp, "_get_bar_start", "timestamp")));
            },
            "timestamp"_a.none(),
            "Start of the window that `timestamp` falls in (the index is cut toward zero).")
        .def("update", &update, "price"_a.none(), "timestamp"_a.none(),
             nb::sig("def update(self, price: float, timestamp: float) -> Bar | None"),
             "Feed one trade price and its time. Returns the bar just finished when this price opens a\n"
             "later window, else None.");
}

}  // namespace velkor::frisolet
