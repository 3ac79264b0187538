// Timer: a context that logs how long its block took, with a lap line every N steps.
//
// Times are readings of time.perf_counter, looked up at each reading so that tests can
// substitute the clock. Lines are written "with caller depth 2": they name the place two
// call levels above the method that writes them, counting this class's methods as if they
// were Python frames. Being C++, they have no Python frames of their own, so loguru is
// asked for the frame that many levels up the Python stack.
//
// So a lap line names the code that called `step` (or the `with` block, at exit); the total
// line, written by the exit itself, names the block's caller.
#include <climits>
#include <optional>
#include <string>

#include <nanobind/stl/string.h>

#include <vk/vk.hpp>

namespace nb = nanobind;

namespace {

double perf_counter() {
    static const vk::AttrPath clock("time.perf_counter");
    return vk::double_of(clock());
}

// Depth, counted in Python frames above the innermost one (the code that called into us).
constexpr int kCallerOfMethod = 0;
constexpr int kCallerOfCaller = 1;

void write_line(int depth, const char* templ, nb::handle a, nb::handle b, nb::handle c = nb::handle()) {
    const nb::object at = vk::log::logger().attr("opt")(nb::arg("depth") = depth);
    if (c.is_valid()) {
        at.attr("info")(templ, a, b, c);
    } else {
        at.attr("info")(templ, a, b);
    }
}

// " (12,000)", " (2.5000)", " (abc)"; nothing for an absent or false `extra`.
nb::str extra_suffix(nb::handle extra) {
    if (!vk::truthy(extra)) return nb::str("");
    nb::str text;
    if (nb::isinstance<nb::int_>(extra)) {
        text = vk::formatted(extra, ",");
    } else if (nb::isinstance<nb::float_>(extra)) {
        text = vk::formatted(extra, ",.4f");
    } else {
        text = nb::str(extra);
    }
    return nb::str(nb::str(" (") + text + nb::str(")"));
}

class Timer {
  public:
    Timer(nb::handle name, nb::handle every)
        : every_(vk::expect_integer(every, "Timer", "every")), count_(nb::int_(0)) {
        vk::expect(name, vk::builtin("str"), "Timer", "name");
        const nb::str given = nb::borrow<nb::str>(name);
        name_ = nb::len(given) > 0 ? nb::str(nb::str("[") + given + nb::str("] ")) : nb::str("");
    }

    Timer& enter() {
        start_ = perf_counter();
        start_global_ = start_;
        return *this;
    }

    void step() {
        count_ = count_ + nb::int_(1);
        if ((count_ % every_).equal(nb::int_(0))) lap(count_, kCallerOfMethod);
    }

    // The lap line for the time since the last one; nothing before the first step.
    void lap(nb::handle extra, int depth) {
        end_ = perf_counter();
        interval_ = *end_ - required(start_, "start");
        if (count_.equal(nb::int_(0))) return;
        const nb::str suffix = extra_suffix(extra);
        start_ = perf_counter();
        write_line(depth, "{}Duration{}: {:,.4f}", name_, suffix, nb::float_(*interval_));
    }

    void exit() {
        if (!count_.equal(nb::int_(0))) lap(count_, kCallerOfMethod);
        end_ = perf_counter();
        interval_ = *end_ - required(start_, "start");
        const double total = *end_ - required(start_global_, "start_global");
        write_line(kCallerOfCaller, "{}Duration: {:,.4f}", name_, nb::float_(total));
    }

    // Fields, readable and writable as on a plain Python object.
    nb::object name_;
    nb::object every_;
    nb::object count_;
    std::optional<double> start_;
    std::optional<double> start_global_;
    std::optional<double> end_;
    std::optional<double> interval_;

  private:
    static double required(const std::optional<double>& field, const char* name) {
        if (!field) vk::raise(PyExc_AttributeError, "'Timer' object has no attribute '{}'", name);
        return *field;
    }
};

template <std::optional<double> Timer::* Field>
void def_time_field(nb::class_<Timer>& cls, const char* name) {
    cls.def_prop_rw(
        name,
        [name](const Timer& t) {
            if (!(t.*Field)) vk::raise(PyExc_AttributeError, "'Timer' object has no attribute '{}'", name);
            return *(t.*Field);
        },
        [](Timer& t, double value) { t.*Field = value; });
}

template <nb::object Timer::* Field>
void def_object_field(nb::class_<Timer>& cls, const char* name) {
    cls.def_prop_rw(
        name, [](const Timer& t) { return t.*Field; }, [](Timer& t, nb::object value) { t.*Field = value; });
}

}  // namespace

VK_MODULE(timer, m) {
    m.doc() = "Timer: log how long a block of work took, with lap lines every N steps.";
    nb::class_<Timer> cls(m, "Timer", nb::dynamic_attr(),
                          "Timing context: `with Timer(\"Load\", every=1000) as t: ... t.step()` logs a lap\n"
                          "line every `every` steps and the block's total duration at its end.");
    cls.def(nb::init<nb::handle, nb::handle>(), nb::arg("name").none() = "",
            nb::arg("every").none() = nb::int_(LLONG_MAX))
        .def("__enter__", &Timer::enter, nb::rv_policy::reference)
        .def(
            "__exit__", [](Timer& t, const nb::args&) { t.exit(); },
            "Write the closing lines; never suppresses.")
        .def("step", &Timer::step, "Count one step; every `every` steps, write a lap line.")
        .def(
            "log", [](Timer& t, nb::handle extra) { t.lap(extra, kCallerOfCaller); },
            nb::arg("extra").none() = nb::none(),
            "Write the lap line for the time since the last one, with `extra` as suffix.");
    def_object_field<&Timer::name_>(cls, "name");
    def_object_field<&Timer::every_>(cls, "every");
    def_object_field<&Timer::count_>(cls, "count");
    def_time_field<&Timer::start_>(cls, "start");
    def_time_field<&Timer::start_global_>(cls, "start_global");
    def_time_field<&Timer::end_>(cls, "end");
    def_time_field<&Timer::interval_>(cls, "interval");
}
