// `NineTurn`: the nine-turn setup counter, fed one close at a time.
//
// Closes go to `_closes`, a real deque of `buffer_events` + 1 floats; once it holds more than
// `close_diff` of them, each close is compared with its oldest one (not the close `close_diff`
// back: that number only sets when comparing begins). A signal marks the one update on which a
// count reaches its threshold. The fields are fixed: no attribute can be added.
#include <Python.h>

#include <cstdint>
#include <utility>

#include <vk/vk.hpp>

#include "velkor/frisolet/frisolet.hpp"
#include "velkor/frisolet/record.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using namespace vk::literals;

namespace velkor::frisolet {
namespace {

// Compares closing prices with the oldest one kept and counts how many in a row lie below or above
// it. `update` does the work: it checks the argument, counts the call, appends the close to a
// Python deque and, once enough closes are there, adjusts the two counts and sets a signal when a
// count arrives at its threshold. `prevClose` takes no part in the comparison; its zero value only
// tells `update` that no close has come yet. Python reads and writes the fields as attributes, and
// `adopt_record` gives the class its dataclass behaviour.
struct NineTurn {
    std::int64_t buy_th = 9;
    std::int64_t sell_th = 9;
    std::int64_t close_diff = 4;
    std::int64_t buffer_events = 360;
    double prevClose = 0.0;
    std::int64_t buy_count = 0;
    std::int64_t sell_count = 0;
    bool buy_signal = false;
    bool sell_signal = false;
    std::int64_t updated = 0;
    nb::object closes;  // _closes
};

// The reference points into the Python instance, so it is good only while `self` is alive.
NineTurn& self_of(nb::handle self) {
    return *nb::inst_ptr<NineTurn>(self);
}

// Raises OverflowError at the largest 64-bit value, where a plain signed addition would be
// undefined. The caller assigns its field from the result, so the field keeps its old value when
// this raises.
std::int64_t plus_one(std::int64_t value, const char* field) {
    std::int64_t next = 0;
    if (__builtin_add_overflow(value, 1, &next)) vk::raise(PyExc_OverflowError, "{} is too large", field);
    return next;
}

// Goes through the Python method, so a full deque drops its oldest close by itself, and a buffer
// put in its place by the caller needs an `append` too.
void append(const nb::object& closes, const nb::object& close) {
    closes.attr("append"_id)(close);
}

// -1, 0 or 1 as `close` lies below, at or above `reference`; 0 too when they do not compare
// (a NaN). The buffer holds floats unless the caller put something else in it.
int side(double close, const nb::object& close_object, const nb::object& reference) {
    // Two doubles are compared without calling Python. With a NaN on either side both tests are
    // false, which gives 0 and so ends both runs in `update`.
    if (vk::is_exact<nb::float_>(reference)) {
        const double ref = vk::float_value(reference);
        return close < ref ? -1 : (close > ref ? 1 : 0);
    }
    // Python's own operators decide for other objects; they may run code of that object or raise.
    if (close_object < reference) return -1;
    return close_object > reference ? 1 : 0;
}

nb::object pair(bool buy, bool sell) {
    return nb::make_tuple(nb::bool_(buy), nb::bool_(sell));
}

// With the defaults, closes one to four are only stored; the fifth makes the deque longer than 4
// and is compared with the first. If the later closes all lie below that one, `buy_count` is 1
// after the fifth and 9 after the thirteenth, which returns (True, False); the fourteenth makes it
// 10 and returns (False, False). From the 362nd on, the deque of 361 has dropped the first close
// and the reference moves forward by one each time.
nb::object update(nb::handle self, nb::handle close_arg) {
    const double close = number_argument(close_arg, "update", "close");  // before anything changes
    NineTurn& n = self_of(self);
    // An exact float is kept as the same object; any other number is stored as a new float, so
    // that `side` finds floats in the buffer and can compare doubles.
    const nb::object close_object =
        vk::is_exact<nb::float_>(close_arg) ? nb::borrow(close_arg) : nb::float_(close);
    n.updated = plus_one(n.updated, "updated");
    if (n.prevClose == 0.0) {  // no close yet: this one is only kept
        n.prevClose = close;
        append(n.closes, close_object);
        return pair(false, false);
    }
    append(n.closes, close_object);
    // Cleared before the length test, so a signal from the previous update does not outlive it
    // even when nothing is compared.
    n.buy_signal = false;
    n.sell_signal = false;
    if (static_cast<std::int64_t>(nb::len(n.closes)) > n.close_diff) {
        // Read after the append: in a full deque index 0 is then the oldest close that remains,
        // not the one just pushed out. Holding a reference keeps it alive while `side` may run
        // Python code.
        const nb::object reference = n.closes[0];
        const std::int64_t previous_buy = n.buy_count;
        const std::int64_t previous_sell = n.sell_count;
        switch (side(close, close_object, reference)) {
            case -1:
                n.buy_count = plus_one(n.buy_count, "buy_count");
                n.sell_count = 0;
                break;
            case 1:
                n.sell_count = plus_one(n.sell_count, "sell_count");
                n.buy_count = 0;
                break;
            default:
                // An equal close or a NaN breaks both runs, not just the one under way.
                n.buy_count = 0;
                n.sell_count = 0;
        }
        // For a threshold of 9 a step from 8 to 9 passes and one from 9 to 10 does not. Lowering a
        // threshold beneath the present count therefore sets no signal until the count has started
        // again.
        if (previous_buy < n.buy_th && n.buy_th <= n.buy_count) n.buy_signal = true;
        if (previous_sell < n.sell_th && n.sell_th <= n.sell_count) n.sell_signal = true;
    }
    n.prevClose = close;
    return pair(n.buy_signal, n.sell_signal);
}

nb::dict current(nb::handle self) {
    const NineTurn& n = self_of(self);
    nb::dict answer;
    answer["buy_count"] = n.buy_count;
    answer["sell_count"] = n.sell_count;
    answer["buy_signal"] = n.buy_signal;
    answer["sell_signal"] = n.sell_signal;
    return answer;
}

// The entries marked true stand in the order of the constructor's parameters, because `reduce`
// passes their values by position. `_closes` is not a parameter and travels in the pickled state
// instead.
constexpr RecordField kFields[] = {
    {"buy_th", "builtins.int", true},        {"sell_th", "builtins.int", true},
    {"close_diff", "builtins.int", true},    {"buffer_events", "builtins.int", true},
    {"prevClose", "builtins.float", true},   {"buy_count", "builtins.int", true},
    {"sell_count", "builtins.int", true},    {"buy_signal", "builtins.bool", true},
    {"sell_signal", "builtins.bool", true},  {"updated", "builtins.int", true},
    {"_closes", "collections.deque", false},
};

// Hands the garbage collector the one field that owns a Python object; a deque that came to hold
// its own counter would otherwise be a cycle it cannot see.
constexpr auto kReferences = [](auto& nine, auto&& each) { each(nine.closes); };

}  // namespace

void bind_nine_turn(nb::module_& m) {
    nb::class_<NineTurn> cls(
        m, "NineTurn", nb::type_slots(vk::gc_slots<NineTurn, kReferences>()),
        "Nine-turn setup counter over closing prices, fed one close at a time.\n\n"
        "Counts the updates in a row that close below (`buy_count`) or above (`sell_count`) the\n"
        "oldest close kept, once more than `close_diff` closes are kept; `_closes` keeps the last\n"
        "`buffer_events` + 1. `buy_signal` / `sell_signal` are true only after the update on\n"
        "which a count reaches `buy_th` / `sell_th`.");
    cls.def(
           "__init__",
           [](NineTurn* self, std::int64_t buy_th, std::int64_t sell_th, std::int64_t close_diff,
              std::int64_t buffer_events, nb::handle prevClose, std::int64_t buy_count,
              std::int64_t sell_count, bool buy_signal, bool sell_signal, std::int64_t updated) {
               // Whatever can raise comes before the object is constructed. The 1 is added as a
               // Python int, so the largest 64-bit `buffer_events` does not overflow here.
               const double previous = number_argument(prevClose, "NineTurn", "prevClose");
               // A capacity below 0 is refused by the deque itself.
               nb::object closes = vk::import("collections")
                                       .attr("deque")("maxlen"_a = nb::int_(buffer_events) + nb::int_(1));
               // The values go in by position and must follow the declaration order of the struct.
               new (self)
                   NineTurn{buy_th,     sell_th,    close_diff,  buffer_events, previous,         buy_count,
                            sell_count, buy_signal, sell_signal, updated,       std::move(closes)};
           },
           "buy_th"_a = 9, "sell_th"_a = 9, "close_diff"_a = 4, "buffer_events"_a = 360,
           "prevClose"_a.none() = 0.0, "buy_count"_a = 0, "sell_count"_a = 0, "buy_signal"_a = false,
           "sell_signal"_a = false, "updated"_a = 0,
           nb::sig(
               "def __init__(self, buy_th: int = 9, sell_th: int = 9, close_diff: int = 4, "
               "buffer_events: int = 360, prevClose: float = 0.0, buy_count: int = 0, sell_count: int = 0, "
               "buy_signal: bool = False, sell_signal: bool = False, updated: int = 0) -> None"))
        .def_rw("buy_th", &NineTurn::buy_th, "Buy threshold: the buy count at which `buy_signal` fires.")
        .def_rw("sell_th", &NineTurn::sell_th, "Sell threshold: the sell count at which `sell_signal` fires.")
        .def_rw("close_diff", &NineTurn::close_diff,
                "Comparing starts once more than this many closes are kept.")
        .def_rw("buffer_events", &NineTurn::buffer_events,
                "History length: `_closes` was made for this many closes + 1 (not resized later).")
        .def_rw("prevClose", &NineTurn::prevClose, "The last close fed; 0.0 means that none has been fed.")
        .def_rw("buy_count", &NineTurn::buy_count,
                "Comparing updates in a row that closed below the reference.")
        .def_rw("sell_count", &NineTurn::sell_count,
                "Comparing updates in a row that closed above the reference.")
        .def_rw("buy_signal", &NineTurn::buy_signal,
                "True only after the update on which `buy_count` reached `buy_th`.")
        .def_rw("sell_signal", &NineTurn::sell_signal,
                "True only after the update on which `sell_count` reached `sell_th`.")
        .def_rw("updated", &NineTurn::updated, "Calls of `update` so far, the first one included.")
        .def_prop_rw(
            "_closes", [](nb::handle self) { return self_of(self).closes; },
            [](nb::handle self, nb::handle value) { self_of(self).closes = nb::borrow(value); },
            "The closes kept, oldest first (a bounded deque).")
        .def_prop_ro("current", &current, nb::sig("def current(self) -> dict[str, int | bool]"),
                     "A new dict of the two counts and the two signals, in that order.")
        .def("update", &update, "close"_a.none(),
             nb::sig("def update(self, close: float) -> tuple[bool, bool]"),
             "Feed one close; returns (buy_signal, sell_signal) as they are after it.");
    // The defaults follow `kFields`; None fills the place of `_closes`, which the constructor
    // makes anew for each object.
    adopt_record(cls, kFields, nb::make_tuple(9, 9, 4, 360, 0.0, 0, 0, false, false, 0, nb::none()));
}

}  // namespace velkor::frisolet
