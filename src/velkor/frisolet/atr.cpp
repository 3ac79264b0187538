// `ATR` and `ATRLive`: the average true range, fed one bar (or one trade price) at a time.
//
// `ATR` keeps four numbers: a running mean of the ranges until `length` bars, Wilder's smoothing
// after that, and a fresh start whenever the average is exactly zero (`updated` counts on).
// `ATRLive` keeps the last `bufferLength` prices in a real deque (the caller may read or change
// it) and feeds the inner ATR a pseudo-bar spanning them. Its width must be at least 1: an empty
// window has no high or low, so a deque that keeps nothing would fail on every price.
#include <Python.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <vk/vk.hpp>

#include "velkor/frisolet/frisolet.hpp"
#include "velkor/frisolet/record.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using namespace vk::literals;

namespace velkor::frisolet {
namespace {

struct ATR {
    std::int64_t length = 20;
    double prevClose = 0.0;
    double current = 0.0;
    std::int64_t updated = 0;

    double update(double high, double low, double close) {
        if (__builtin_add_overflow(updated, 1, &updated))
            vk::raise(PyExc_OverflowError, "updated is too large");
        if (current == 0.0) {  // no average yet, or only zero ranges so far: start over
            current = high - low;
        } else {
            const std::int64_t useUpdateLen = std::min(updated, length);
            // max() of the three, keeping the first of equals (and a NaN in front) as max() does
            double currentTR = high - low;
            if (const double up = std::fabs(high - prevClose); up > currentTR) currentTR = up;
            if (const double down = std::fabs(low - prevClose); down > currentTR) currentTR = down;
            if (useUpdateLen == 0) float_division_by_zero();
            current = (currentTR + static_cast<double>(useUpdateLen - 1) * current) /
                      static_cast<double>(useUpdateLen);
        }
        prevClose = close;
        return current;
    }
};

struct ATRLive {
    std::int64_t length = 20;
    std::int64_t bufferLength = 55;
    nb::object buffer;  // collections.deque(maxlen=bufferLength), oldest price first
    nb::object atr;     // an ATR unless the caller replaced it
};

nb::handle atr_type;

ATR* native_atr(const nb::object& inner) {
    return vk::has_type(inner, atr_type) ? nb::inst_ptr<ATR>(inner) : nullptr;
}

ATRLive& live_of(nb::handle self) {
    return *nb::inst_ptr<ATRLive>(self);
}

// The largest and smallest price of the window in one pass, as max() and min() pick them (a
// later value replaces the one kept only when strictly beyond it). A window holding anything
// but floats is left to max() and min() themselves.
bool float_extremes(nb::handle buffer, double& high, double& low) {
    bool first = true;
    for (const nb::handle item : buffer) {
        if (!vk::is_exact<nb::float_>(item)) return false;
        const double value = vk::float_value(item);
        if (first) {
            high = low = value;
            first = false;
        } else {
            if (value > high) high = value;
            if (value < low) low = value;
        }
    }
    if (first) vk::raise(PyExc_ValueError, "max() iterable argument is empty");
    return true;
}

double as_number(const nb::object& value) {
    return vk::double_of(value);
}

nb::object live_update(nb::handle self, nb::handle price_arg) {
    const double price = number_argument(price_arg, "update", "price");
    ATRLive& live = live_of(self);
    const nb::object price_object =
        vk::is_exact<nb::float_>(price_arg) ? nb::borrow(price_arg) : nb::float_(price);
    live.buffer.attr("append"_id)(price_object);
    double high = 0.0;
    double low = 0.0;
    nb::object high_object;
    nb::object low_object;
    if (!float_extremes(live.buffer, high, low)) {
        high_object = vk::builtin("max")(live.buffer);
        low_object = vk::builtin("min")(live.buffer);
    }
    const nb::object& inner = live.atr;
    if (ATR* atr = native_atr(inner)) {
        if (high_object.is_valid()) {
            high = as_number(high_object);
            low = as_number(low_object);
        }
        return nb::float_(atr->update(high, low, price));
    }
    if (!high_object.is_valid()) {
        high_object = nb::float_(high);
        low_object = nb::float_(low);
    }
    return inner.attr("update")(high_object, low_object, price_object);
}

constexpr RecordField kAtrFields[] = {
    {"length", "builtins.int", true},
    {"prevClose", "builtins.float", true},
    {"current", "builtins.float", true},
    {"updated", "builtins.int", true},
};
constexpr RecordField kLiveFields[] = {
    {"length", "builtins.int", true},
    {"bufferLength", "builtins.int", true},
    {"buffer", "collections.deque", false},
    {"atr", "velkor.frisolet.ATR", false},
};

constexpr auto kLiveReferences = [](auto& live, auto&& each) {
    each(live.buffer);
    each(live.atr);
};

void bind_atr_record(nb::module_& m) {
    nb::class_<ATR> cls(m, "ATR", nb::dynamic_attr(), nb::is_weak_referenceable(),
                        "Average true range of price bars, updated one bar (high, low, close) at a time.\n\n"
                        "The running mean of the bars' ranges (high - low for the first bar, the true range\n"
                        "after it) until `length` bars have been seen, Wilder's smoothing with period\n"
                        "`length` after that. A `current` of zero means that there is no average yet: the\n"
                        "next bar starts it over.");
    cls.def(
           "__init__",
           [](ATR* self, std::int64_t length, nb::handle prevClose, nb::handle current,
              std::int64_t updated) {
               const ATR fields{length, number_argument(prevClose, "ATR", "prevClose"),
                                number_argument(current, "ATR", "current"), updated};
               if (fields.length < 1) refuse_period();
               new (self) ATR(fields);
           },
           "length"_a = 20, "prevClose"_a.none() = 0.0, "current"_a.none() = 0.0, "updated"_a = 0,
           nb::sig("def __init__(self, length: int = 20, prevClose: float = 0.0, current: float = 0.0, "
                   "updated: int = 0) -> None"))
        .def_rw("length", &ATR::length, "Smoothing period: the number of bars the average settles over.")
        .def_rw("prevClose", &ATR::prevClose, "The close of the previous bar.")
        .def_rw("current", &ATR::current, "The average true range after the last update; 0 for none yet.")
        .def_rw("updated", &ATR::updated, "Bars fed so far, the first one included.")
        .def(
            "update",
            [](ATR& self, nb::handle high, nb::handle low, nb::handle close) {
                return self.update(number_argument(high, "update", "high"),
                                   number_argument(low, "update", "low"),
                                   number_argument(close, "update", "close"));
            },
            "high"_a.none(), "low"_a.none(), "close"_a.none(),
            nb::sig("def update(self, high: float, low: float, close: float) -> float"),
            "Feed the next bar; returns the new `current`.");
    atr_type = cls;
    adopt_record(cls, kAtrFields, nb::make_tuple(20, 0.0, 0.0, 0));
}

void bind_atr_live(nb::module_& m) {
    nb::class_<ATRLive> cls(
        m, "ATRLive", nb::type_slots(vk::gc_slots<ATRLive, kLiveReferences>()), nb::dynamic_attr(),
        nb::is_weak_referenceable(),
        "The ATR fed with live trade prices instead of bars.\n\n"
        "Keeps the last `bufferLength` prices (`buffer`, oldest first) and feeds its `atr`\n"
        "a pseudo-bar at each price: the highest and lowest price kept, closing at the new\n"
        "one.");
    cls.def(
           "__init__",
           [](ATRLive* self, std::int64_t length, std::int64_t bufferLength) {
               if (bufferLength < 1) {
                   vk::raise(PyExc_ValueError, "ATRLive() argument 'bufferLength' must be at least 1, not {}",
                             bufferLength);
               }
               nb::object buffer = vk::import("collections").attr("deque")("maxlen"_a = bufferLength);
               nb::object inner = atr_type(length);
               new (self) ATRLive{length, bufferLength, std::move(buffer), std::move(inner)};
           },
           "length"_a = 20, "bufferLength"_a = 55,
           nb::sig("def __init__(self, length: int = 20, bufferLength: int = 55) -> None"))
        .def_rw("length", &ATRLive::length, "The period handed to the inner ATR.")
        .def_rw("bufferLength", &ATRLive::bufferLength, "The most prices that `buffer` holds.")
        .def_prop_rw(
            "buffer", [](nb::handle self) { return live_of(self).buffer; },
            [](nb::handle self, nb::handle value) { live_of(self).buffer = nb::borrow(value); },
            "The last prices, oldest first (a bounded deque).")
        .def_prop_rw(
            "atr", [](nb::handle self) { return live_of(self).atr; },
            [](nb::handle self, nb::handle value) { live_of(self).atr = nb::borrow(value); },
            "The inner ATR.")
        .def_prop_ro(
            "current",
            [](nb::handle self) -> nb::object {
                const nb::object& inner = live_of(self).atr;
                if (const ATR* atr = native_atr(inner)) return nb::float_(atr->current);
                return inner.attr("current");
            },
            nb::sig("def current(self) -> float"), "The inner ATR's value.")
        .def("update", &live_update, "price"_a.none(), nb::sig("def update(self, price: float) -> float"),
             "Feed one trade price; returns the new average true range.");
    adopt_record(cls, kLiveFields, nb::make_tuple(20, 55, nb::none(), nb::none()));
}

}  // namespace

void bind_atr(nb::module_& m) {
    bind_atr_record(m);
    bind_atr_live(m);
}

}  // namespace velkor::frisolet
