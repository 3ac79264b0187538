// find_nearest(values, target): the index of the element nearest the target (the first of two
// equally near), -1 for an empty list; as_duration(seconds): a short reading of an age such as
// "1d 2h 3m 4s" (zero leading parts left out, a sign in front of a negative age).
#include <cmath>
#include <cstdint>
#include <string>

#include <vk/vk.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

Py_ssize_t find_nearest(nb::handle values, nb::handle target) {
    const double goal = nb::cast<double>(vk::builtin("float")(target));
    Py_ssize_t best = -1, index = 0;
    double bestDistance = 0.0;
    for (nb::handle value : values) {
        const double distance = std::fabs(nb::cast<double>(vk::builtin("float")(value)) - goal);
        if (best < 0 || distance < bestDistance) {
            best = index;
            bestDistance = distance;
        }
        ++index;
    }
    return best;
}

nb::str as_duration(nb::handle seconds) {
    const double value = nb::cast<double>(vk::builtin("float")(seconds));
    if (!std::isfinite(value)) return nb::str(nb::str(vk::builtin("float")(seconds)));
    std::int64_t left = std::llround(std::fabs(value));
    const std::int64_t days = left / 86400, hours = left % 86400 / 3600, minutes = left % 3600 / 60,
                       secs = left % 60;
    std::string out = value < 0 && left > 0 ? "-" : "";
    bool started = false;
    auto part = [&](std::int64_t amount, const char* unit) {
        if (!started && amount == 0) return;
        if (started) out += ' ';
        out += std::to_string(amount) + unit;
        started = true;
    };
    part(days, "d");
    part(hours, "h");
    part(minutes, "m");
    if (started) out += ' ';
    out += std::to_string(secs) + "s";
    return nb::str(out.c_str());
}

}  // namespace

VK_MODULE_PART(nearness, m) {
    m.def("find_nearest", &find_nearest, "values"_a, "target"_a,
          "The index of the element nearest the target (the first of two equally near), -1 when empty.");
    m.def("as_duration", &as_duration, "seconds"_a,
          "An age in seconds as a short text such as \"1h 2m 3s\".");
}
