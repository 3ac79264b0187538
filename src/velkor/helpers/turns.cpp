// Turns(seconds) / InTurns(run, turns): many lines of one command (an eviction's closes, a
// spending plan's orders, an expansion's lines) awaited together, every step of each taken in
// turns of the event loop. A thousand lines woken at once (by one answer they all waited for)
// each run their next step in the same turn of the loop: a step of a few milliseconds held the
// loop for a second. Wrapped in InTurns over one Turns, a line's step waits for the loop's next
// turn once the steps of this turn have taken the slice, so each turn runs a slice of them:
//
//   turns = Turns(0.01)
//   await asyncio.gather(*(InTurns(run, turns) for run in runs))
//
// Each turn runs one step at least, however short the slice. A cancellation or an error thrown
// into a line reaches it at once, its turn or not.
#include <optional>

#include <velkor/product/pace.hpp>
#include <vk/gc.hpp>
#include <vk/vk.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

class Turns {
  public:
    explicit Turns(double slice) : pace_(slice) {}

    // Whether a step must wait for the loop's next turn: the steps of this turn have taken the
    // slice (the first to find it taken asks for the turn), or the turn is asked for already.
    bool spent(nb::handle self) {
        if (turning_) return true;
        if (fresh_) {
            fresh_ = false;
            return false;
        }
        if (!pace_.due()) return false;
        turning_ = true;
        vk::import("asyncio").attr("get_running_loop")().attr("call_soon")(self.attr("_turned"));
        return true;
    }

    // The loop has had its turn: the next slice starts, its first step sure to run.
    void turned() {
        turning_ = false;
        fresh_ = true;
        pace_.resume();
    }

  private:
    product::Pace pace_;
    bool turning_ = false;
    bool fresh_ = true;
};

class InTurns {
  public:
    InTurns(nb::handle run, nb::handle turns)
        : steps(run.attr("__await__")()), turns(nb::borrow(turns)), held(nb::none()) {}

    // The line's next step, or None (a bare yield: the loop's next turn) while the slice is taken.
    nb::object send(nb::handle value) {
        if (nb::cast<Turns&>(turns).spent(turns)) {
            if (!value.is_none()) held = nb::borrow(value);
            return nb::none();
        }
        nb::object sent = held.is_none() ? nb::borrow(value) : held;
        held = nb::none();
        return sent.is_none() ? steps.attr("__next__")() : steps.attr("send")(sent);
    }

    nb::object throw_into(nb::args thrown) {
        held = nb::none();
        return steps.attr("throw")(*thrown);
    }

    void close() {
        held = nb::none();
        if (const std::optional<nb::object> closing = vk::optional_attr(steps, "close")) (*closing)();
    }

    nb::object steps;  // the line's iterator (its __await__)
    nb::object turns;
    nb::object held;  // a value sent while the line waited for its turn
};

constexpr auto kReferences = [](auto& paced, auto&& each) {
    each(paced.steps);
    each(paced.turns);
    each(paced.held);
};

}  // namespace

VK_MODULE_PART(turns, m) {
    nb::class_<Turns>(m, "Turns",
                      "The turns of the event loop that the lines of one command share (InTurns): a\n"
                      "turn's steps take at most a slice of `seconds` (and one step at least).")
        .def(nb::init<double>(), "seconds"_a)
        .def(
            "spent", [](nb::handle self) { return nb::cast<Turns&>(self).spent(self); },
            "Whether a step waits for the loop's next turn (this turn's slice is taken).")
        .def("_turned", &Turns::turned);
    nb::class_<InTurns>(m, "InTurns", nb::type_slots(vk::gc_slots<InTurns, kReferences>()),
                        "An awaitable of the line `run` (an awaitable) whose every step, once the turn's\n"
                        "slice is taken, waits for the loop's next turn (`turns`, a Turns).")
        .def(nb::init<nb::handle, nb::handle>(), "run"_a, "turns"_a)
        .def("__await__", [](nb::handle self) { return nb::borrow(self); })
        .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__next__", [](InTurns& paced) { return paced.send(nb::none()); })
        .def("send", &InTurns::send, "value"_a.none())
        .def("throw", &InTurns::throw_into)
        .def("close", &InTurns::close);
}
