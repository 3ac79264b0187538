// Argument rules, bar reading and result maps shared by the formulas.
#include "velkor/formulas/indicators/common.hpp"

#include <vk/vk.hpp>

#include <algorithm>

namespace velkor::indicators {
using namespace vk::literals;

// Checks arguments, reads bar fields into doubles and builds result dicts for the formulas. The
// handles in `keys` and `field_names` are null until init_keys has run, so it must come before a
// formula builds a result or reads a bar through its attributes. The two readers collect what the
// header's templates visit, in list order.
Keys keys;

namespace {

struct FieldNames {
    nb::handle high, low, close;
};
FieldNames field_names;

}  // namespace

void init_keys() {
    keys = Keys{"value"_id,     "macd"_id,  "signal"_id, "histogram"_id, "upper"_id,     "lower"_id,
                "bandwidth"_id, "k"_id,     "d"_id,      "j"_id,         "direction"_id, "completed"_id,
                "series"_id,    "count"_id, "buy"_id,    "sell"_id};
    field_names = FieldNames{"high"_id, "low"_id, "close"_id};
    velkor::bar_layout();  // imports velkor.frisolet now, so a failure fails this module's import
}

nb::list bars_argument(nb::handle bars, const char* function) {
    vk::expect(bars, vk::cached<"builtins.list">(), function, "bars");
    // The caller's own list with a new reference, not a copy.
    return nb::borrow<nb::list>(bars);
}

long long period_argument(nb::handle value, const char* function, const char* parameter) {
    const nb::object integer = vk::expect_integer(value, function, parameter);
    // Anything negative becomes 0 here and is refused below, where the message still shows the
    // value as passed: -5 is reported as -5, not 0.
    const long long period = vk::clamped(integer, 0, kLargestPeriod);
    if (period < 1)
        vk::raise(PyExc_ValueError, "{}() argument '{}' must be at least 1, not {}", function, parameter,
                  value);
    return period;
}

double attribute(nb::handle item, Field field) {
    const nb::handle name = field == Field::close  ? field_names.close
                            : field == Field::high ? field_names.high
                                                   : field_names.low;
    // The lookup may run Python code, which is why such bars are read from a copy of the list.
    const nb::object value = nb::getattr(item, name);
    if (vk::is_exact<nb::float_>(value)) return vk::float_value(value);
    return vk::double_of(value);
}

nb::list copy_of(const nb::list& list, Py_ssize_t from, Py_ssize_t to) {
    // Slicing gives the new list its own references and cuts a `to` beyond the end.
    return nb::handle(list)[nb::slice(nb::int_(from), nb::int_(to), nb::none())];
}

std::vector<double> read_closes(const nb::list& list, Py_ssize_t from, Py_ssize_t to) {
    std::vector<double> out;
    // Without the floor of 0, a `to` below `from` would become a huge unsigned size.
    out.reserve(static_cast<std::size_t>(std::max<Py_ssize_t>(to - from, 0)));
    each_close(list, from, to, [&out](double close) { out.push_back(close); });
    return out;
}

std::vector<Hlc> read_hlc(const nb::list& list, Py_ssize_t from, Py_ssize_t to) {
    std::vector<Hlc> out;
    out.reserve(static_cast<std::size_t>(std::max<Py_ssize_t>(to - from, 0)));
    each_hlc(list, from, to, [&out](const Hlc& bar) { out.push_back(bar); });
    return out;
}

nb::dict result(std::initializer_list<std::pair<nb::handle, nb::object>> entries) {
    nb::dict d;
    for (const auto& [key, value] : entries) {
        vk::dict_store(d, key, value);
    }
    return d;
}

}  // namespace velkor::indicators
