// `RSI` and `RSILive`: the relative strength index fed one close (or trade price) at a time.
//
// The averages are running means over the first `length` changes, then Wilder's smoothing;
// only the six fields are kept. Every step is the double arithmetic of the record, in the order
// written (the module is built without fused multiply-add), and a division by an integer zero
// raises as float division does, so a period or count a caller set to 0 fails the same way.
#include <Python.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <vk/vk.hpp>

#include "velkor/frisolet/frisolet.hpp"
#include "velkor/frisolet/record.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace velkor::frisolet {
namespace {

// Computes the relative strength index from two smoothed averages, of gains and of losses, without
// keeping past prices. `RSI::update` does the arithmetic; `RSILive` owns an `RSI` object and
// passes each price on to it, directly when it is the native class and through Python attributes
// when the caller put something else there. The constructor of `RSILive` calls the class stored in
// `rsi_type`, so the `RSI` binding has to run first. Both classes end their binding with
// `adopt_record`, which makes them behave as dataclasses.
struct RSI {
    std::int64_t length = 14;
    double prevClose = 0.0;
    double current = 50.0;
    std::int64_t updated = 0;
    double avgGain = 0.0;
    double avgLoss = 0.0;

    // With length 14 and closes 10, 11 and 10.5: the first is kept and gives 50. The second is a
    // gain of 1, so the averages are 1 and 0 and the result is 100. The third is a loss of 0.5, so
    // they become (0 + 1 * 1) / 2 = 0.5 and (0.5 + 1 * 0) / 2 = 0.25; their ratio is 2 and the
    // result 100 - 100 / 3, about 66.67.
    double update(double close) {
        if (prevClose == 0.0) {  // no previous close: this one is only kept
            prevClose = close;
            current = 50.0;
            return current;
        }
        const double change = close - prevClose;
        // The order of the operands matters for a NaN change: both comparisons are false and the
        // NaN passes into gain and loss, where `std::fmax` would have turned it into 0.
        const double gain = 0.0 > change ? 0.0 : change;             // max(change, 0.0)
        const double loss = std::fabs(0.0 < change ? 0.0 : change);  // abs(min(change, 0.0))
        if (__builtin_add_overflow(updated, 1, &updated))
            vk::raise(PyExc_OverflowError, "updated is too large");
        // The first change is its own mean and replaces whatever the averages held.
        if (updated == 1) {
            avgGain = gain;
            avgLoss = loss;
        } else {
            // One formula serves both phases. At the third change of period 14 the old average
            // weighs 2 and the divisor is 3, a plain mean; from the fourteenth on the weight stays
            // 13 and the divisor 14.
            const std::int64_t useLength = std::min(updated, length);
            // The constructor refuses a period below 1, but `length` and `updated` can be assigned
            // later, so 0 is possible here.
            if (useLength == 0) float_division_by_zero();
            const auto n = static_cast<double>(useLength);
            avgGain = (gain + static_cast<double>(useLength - 1) * avgGain) / n;
            avgLoss = (loss + static_cast<double>(useLength - 1) * avgLoss) / n;
        }
        // Without losses the ratio has no value, and the index is set to its upper end. This also
        // holds for a price that has not moved at all.
        if (avgLoss == 0.0) {
            current = 100.0;
        } else {
            const double rs = avgGain / avgLoss;
            // Only averages of opposite sign set by the caller, such as -0.5 and 0.5, lead here;
            // the double division would give an infinity instead of raising.
            if (1.0 + rs == 0.0) float_division_by_zero();
            current = 100.0 - 100.0 / (1.0 + rs);
        }
        prevClose = close;
        return current;
    }
};

// `length` is used when the inner RSI is made; assigning it afterwards does not change the period
// of that object.
struct RSILive {
    std::int64_t length = 14;
    nb::object rsi;  // an RSI unless the caller replaced it
};

// Set by `bind_rsi_record` and holds no reference of its own.
nb::handle rsi_type;

// A subclass gives nullptr like any foreign object, so its overridden `update` or `current` is
// called through Python and not bypassed. The pointer is good only while `inner` lives.
RSI* native_rsi(const nb::object& inner) {
    return vk::has_type(inner, rsi_type) ? nb::inst_ptr<RSI>(inner) : nullptr;
}

RSILive& live_of(nb::handle self) {
    return *nb::inst_ptr<RSILive>(self);
}

// All six are constructor parameters in this same order, so a copy made by `reduce` carries on
// from the same averages.
constexpr RecordField kRsiFields[] = {
    {"length", "builtins.int", true},    {"prevClose", "builtins.float", true},
    {"current", "builtins.float", true}, {"updated", "builtins.int", true},
    {"avgGain", "builtins.float", true}, {"avgLoss", "builtins.float", true},
};
constexpr RecordField kLiveFields[] = {
    {"length", "builtins.int", true},
    {"rsi", "velkor.frisolet.RSI", false},
};

// The inner object can be anything the caller assigns, even one that refers back to this record,
// so the collector has to see it.
constexpr auto kLiveReferences = [](auto& live, auto&& each) { each(live.rsi); };

void bind_rsi_record(nb::module_& m) {
    nb::class_<RSI> cls(m, "RSI", nb::dynamic_attr(), nb::is_weak_referenceable(),
                        "Relative Strength Index of closing prices, updated one close at a time.\n\n"
                        "The average gain and loss are running means over the first `length` price changes\n"
                        "and follow Wilder's smoothing with period `length` after that. `current` lies\n"
                        "between 0.0 and 100.0; it is 50.0 until a second close arrives. A `prevClose` of 0\n"
                        "means that no close has been seen yet.");
    cls.def(
           "__init__",
           [](RSI* self, std::int64_t length, nb::handle prevClose, nb::handle current, std::int64_t updated,
              nb::handle avgGain, nb::handle avgLoss) {
               // Braces evaluate from left to right, so the first argument that is not a number is
               // the one reported. The object is built only after the period check has passed.
               const RSI fields{length,
                                number_argument(prevClose, "RSI", "prevClose"),
                                number_argument(current, "RSI", "current"),
                                updated,
                                number_argument(avgGain, "RSI", "avgGain"),
                                number_argument(avgLoss, "RSI", "avgLoss")};
               if (fields.length < 1) refuse_period();
               new (self) RSI(fields);
           },
           "length"_a = 14, "prevClose"_a.none() = 0.0, "current"_a.none() = 50.0, "updated"_a = 0,
           "avgGain"_a.none() = 0.0, "avgLoss"_a.none() = 0.0,
           nb::sig("def __init__(self, length: int = 14, prevClose: float = 0.0, current: float = 50.0, "
                   "updated: int = 0, avgGain: float = 0.0, avgLoss: float = 0.0) -> None"))
        .def_rw("length", &RSI::length,
                "Smoothing period: the number of price changes the averages settle over.")
        .def_rw("prevClose", &RSI::prevClose, "The last close seen; 0 means that none has been seen yet.")
        .def_rw("current", &RSI::current, "The index after the last update.")
        .def_rw("updated", &RSI::updated, "Price changes processed (the first close of a series is not one).")
        .def_rw("avgGain", &RSI::avgGain, "Smoothed average gain per change.")
        .def_rw("avgLoss", &RSI::avgLoss, "Smoothed average loss per change, as a non-negative number.")
        .def(
            "update",
            [](RSI& self, nb::handle close) {
                return self.update(number_argument(close, "update", "close"));
            },
            "close"_a.none(), nb::sig("def update(self, close: float) -> float"),
            "Feed the next close; returns the new `current`.");
    rsi_type = cls;
    adopt_record(cls, kRsiFields, nb::make_tuple(14, 0.0, 50.0, 0, 0.0, 0.0));
}

void bind_rsi_live(nb::module_& m) {
    nb::class_<RSILive> cls(m, "RSILive", nb::type_slots(vk::gc_slots<RSILive, kLiveReferences>()),
                            nb::dynamic_attr(), nb::is_weak_referenceable(),
                            "The RSI fed directly with live trade prices, each price taken as a close.\n\n"
                            "Owns one `RSI` of period `length` (`rsi`) and forwards every price to it.");
    cls.def(
           "__init__",
           [](RSILive* self, std::int64_t length) {
               // The period is checked by the RSI constructor: a length below 1 raises
               // AssertionError here, before this object exists.
               nb::object inner = rsi_type(length);
               new (self) RSILive{length, std::move(inner)};
           },
           "length"_a = 14, nb::sig("def __init__(self, length: int = 14) -> None"))
        .def_rw("length", &RSILive::length, "The period handed to the inner RSI.")
        .def_prop_rw(
            "rsi", [](nb::handle self) { return live_of(self).rsi; },
            [](nb::handle self, nb::handle value) { live_of(self).rsi = nb::borrow(value); },
            "The inner RSI.")
        .def_prop_ro(
            "current",
            [](nb::handle self) -> nb::object {
                const nb::object& inner = live_of(self).rsi;
                // Reads the double straight from the struct and skips the attribute lookup.
                if (const RSI* rsi = native_rsi(inner)) return nb::float_(rsi->current);
                return inner.attr("current");
            },
            nb::sig("def current(self) -> float"), "The inner RSI's value.")
        .def(
            "update",
            [](nb::handle self, nb::handle price) -> nb::object {
                const nb::object& inner = live_of(self).rsi;
                if (RSI* rsi = native_rsi(inner))
                    return nb::float_(rsi->update(number_argument(price, "update", "price")));
                // A replacement gets the price as the caller gave it, with no number check, and
                // its result is returned unchanged.
                return inner.attr("update")(price);
            },
            "price"_a.none(), nb::sig("def update(self, price: float) -> float"),
            "Feed one trade price as a close; returns the new value.");
    // None fills the place of `rsi`, which is no constructor parameter.
    adopt_record(cls, kLiveFields, nb::make_tuple(14, nb::none()));
}

}  // namespace

void bind_rsi(nb::module_& m) {
    // The field table of `RSILive` names `velkor.frisolet.RSI` as a type, so that class is added
    // to the module first.
    bind_rsi_record(m);
    bind_rsi_live(m);
}

}  // namespace velkor::frisolet
