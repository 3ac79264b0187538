// Native cells of a command's table, and the interpreter's grouped number formats.
#include <Python.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <vk/numbers.hpp>

#include "velkor/cmds/kit/cells.hpp"

namespace cmd {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The interpreter's text of a NaN or an infinity under a float format.
std::string special_text(double value) {
    if (std::isnan(value)) return "nan";
    return value < 0 ? "-inf" : "inf";
}

// `plain` (a sign, digits, then perhaps a point or an exponent) with its leading digits grouped
// by commas in threes.
std::string grouped(const std::string& plain) {
    const std::size_t start = plain[0] == '-' ? 1 : 0;
    std::size_t end = start;
    while (end < plain.size() && vk::is_digit(plain[end])) ++end;
    std::string out = plain.substr(0, start);
    for (std::size_t i = start; i < end; ++i) {
        if (i > start && (end - i) % 3 == 0) out += ',';
        out += plain[i];
    }
    out.append(plain, end, std::string::npos);
    return out;
}

}  // namespace

Cell Cell::real(double value) {
    Cell cell;
    cell.kind_ = Real;
    cell.real_ = value;
    return cell;
}

Cell Cell::text(std::string value) {
    Cell cell;
    cell.kind_ = Text;
    cell.text_ = std::move(value);
    return cell;
}

Cell Cell::of(nb::handle value) {
    if (value.is_none()) return {};
    if (PyFloat_Check(value.ptr())) return real(PyFloat_AS_DOUBLE(value.ptr()));
    if (PyUnicode_Check(value.ptr())) return text(vk::str(value));
    Cell cell;
    cell.kind_ = Object;
    cell.object_ = nb::borrow(value);
    return cell;
}

bool Cell::missing() const {
    switch (kind_) {
        case Missing:
            return true;
        case Real:
            return std::isnan(real_);
        case Text:
            return false;
        case Object:
            break;
    }
    if (PyLong_Check(object_.ptr())) return false;
    return vk::truthy(vk::import("pandas").attr("isna")(object_));
}

double Cell::number() const {
    switch (kind_) {
        case Missing:
        case Text:
            return kNaN;
        case Real:
            return real_;
        case Object:
            break;
    }
    if (PyBool_Check(object_.ptr())) return object_.ptr() == Py_True ? 1.0 : 0.0;
    if (PyLong_Check(object_.ptr()) || nb::isinstance(object_, vk::cached<"numpy.number">()))
        return vk::to_double(object_);
    return kNaN;
}

nb::object Cell::value() const {
    switch (kind_) {
        case Missing:
            return nb::float_(kNaN);
        case Real:
            return nb::float_(real_);
        case Text:
            return nb::str(text_.data(), text_.size());
        case Object:
            break;
    }
    return object_;
}

nb::object Cell::shown() const {
    return missing() ? nb::object(nb::str("")) : value();
}

std::string money_text(double value) {
    return fixed_text(value, 2);
}

std::string fixed_text(double value, int places) {
    if (!std::isfinite(value)) return special_text(value);
    places = std::clamp(places, 0, 17);
    // Most values are no tie at `places`: their digits are those of the nearest integer at that
    // many places, the point set in (a table of thousands of rows writes tens of thousands).
    if (const std::optional<double> nearest = vk::scaled_nearest(value, places)) {
        char digits[32];
        const auto written = std::to_chars(digits, digits + sizeof digits,
                                           static_cast<unsigned long long>(std::fabs(*nearest)));
        std::string plain(std::signbit(value) ? "-" : "");
        const std::size_t count = static_cast<std::size_t>(written.ptr - digits);
        const std::size_t size = static_cast<std::size_t>(places);
        if (count <= size) plain.append(size + 1 - count, '0');
        plain.append(digits, written.ptr);
        if (places > 0) plain.insert(plain.size() - size, 1, '.');
        return grouped(plain);
    }
    char text[309 + 1 + 17 + 8];
    const auto written = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, places);
    return grouped(std::string(text, written.ptr));
}

std::string quantity_text(double value) {
    if (!std::isfinite(value)) return special_text(value);
    char text[64];
    // printf's "%.10g", as to_chars' general form at a precision is defined to write it
    const auto written = std::to_chars(text, text + sizeof text, value, std::chars_format::general, 10);
    return grouped(std::string(text, written.ptr));
}

}  // namespace cmd
