// Numbers as every layer reads them: one conversion of each kind, with the interpreter's rules.
#include <Python.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <vk/error.hpp>

#include <vk/numbers.hpp>

namespace vk {

double as_double(nb::handle number) {
    const double value = PyFloat_AsDouble(number.ptr());
    if (value == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return value;
}

double to_double(nb::handle value) {
    if (PyFloat_CheckExact(value.ptr())) return PyFloat_AS_DOUBLE(value.ptr());
    const nb::object converted = nb::steal(PyNumber_Float(value.ptr()));
    if (!converted.is_valid()) throw nb::python_error();
    return PyFloat_AS_DOUBLE(converted.ptr());
}

double float_or_nan(nb::handle value) {
    return value.is_none() ? NAN : to_double(value);
}

std::optional<double> try_double(nb::handle value) {
    try {
        return to_double(value);
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError) || e.matches(PyExc_OverflowError))
            return std::nullopt;
        throw;
    }
}

namespace {

// The powers of ten a double holds exactly, up to the places scaled_nearest takes.
constexpr double kPowers[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                              1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

}  // namespace

std::optional<double> scaled_nearest(double x, int places) {
    if (!std::isfinite(x) || places < 0 || places > 15) return std::nullopt;
    const double scaled = x * kPowers[places];  // off the exact product by half a unit of its last place
    if (!(std::fabs(scaled) < 0x1p52)) return std::nullopt;
    const double whole = std::floor(scaled);
    const double fraction = scaled - whole;  // exact below 2^52
    if (std::fabs(fraction - 0.5) <= (std::fabs(scaled) + 1.0) * 0x1p-48) return std::nullopt;
    return fraction < 0.5 ? whole : whole + 1.0;
}

double round_half_even(double x, int places) {
    if (!std::isfinite(x)) return x;
    // Most values are no tie: their nearest integer at `places`, divided back, is the decimal the
    // text below reads back (the division of two exact integers is correctly rounded as the
    // reading is); a value that rounds to nothing keeps its sign, as "-0.00" reads back.
    if (const std::optional<double> nearest = scaled_nearest(x, places))
        return *nearest == 0.0 ? std::copysign(0.0, x) : *nearest / kPowers[places];
    // Fixed notation is exact on the binary value and ties to even, as the interpreter's
    // correctly rounded decimal conversion does; the largest double takes 309 digits.
    char text[309 + 1 + 17 + 8];
    const auto written = std::to_chars(text, text + sizeof text, x, std::chars_format::fixed, places);
    double rounded = 0.0;
    std::from_chars(text, written.ptr, rounded);
    return rounded;
}

bool all_digits(std::string_view text) noexcept {
    return !text.empty() && std::all_of(text.begin(), text.end(), is_digit);
}

std::optional<unsigned long> digits_value(std::string_view text) noexcept {
    if (!all_digits(text)) return std::nullopt;
    unsigned long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

namespace {

// The digits (and point) of a typed number without its sign and grouping, or nothing when the
// text breaks the rules of parse_decimal.
std::optional<std::string> plain_digits(std::string_view text, DecimalForm form, bool point_allowed,
                                        bool& negative) {
    std::size_t i = 0;
    negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    std::string digits;
    char separator = 0;
    std::size_t group = 0;  // digits since the start or the last separator
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (is_digit(c)) {
            digits += c;
            ++group;
        } else if (form.grouped && (c == '_' || (c == ',' && form.commas))) {
            // The first group holds one to three digits, every later one exactly three.
            const bool first = separator == 0;
            if ((!first && (c != separator || group != 3)) || (first && (group == 0 || group > 3)))
                return std::nullopt;
            separator = c;
            group = 0;
        } else {
            break;
        }
    }
    if (separator != 0 && group != 3) return std::nullopt;
    bool any = !digits.empty();
    if (point_allowed && i < text.size() && text[i] == '.') {
        digits += text[i++];
        for (; i < text.size() && is_digit(text[i]); ++i) {
            digits += text[i];
            any = true;
        }
    }
    if (!any) return std::nullopt;
    if (point_allowed && form.exponent && i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        std::string exponent = "e";
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) exponent += text[i++];
        const std::size_t start = i;
        for (; i < text.size() && is_digit(text[i]); ++i) exponent += text[i];
        if (i == start) return std::nullopt;
        digits += exponent;
    }
    if (i != text.size()) return std::nullopt;
    return digits;
}

// The value of a word for infinity or not-a-number after an optional sign ("inf", "-Infinity",
// "NaN"), as the interpreter's float() reads those words; nothing for any other text.
std::optional<double> special_value(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    std::string word(text);
    std::ranges::transform(word, word.begin(),
                           [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
    if (word == "inf" || word == "infinity") return negative ? -INFINITY : INFINITY;
    if (word == "nan") return negative ? -NAN : NAN;
    return std::nullopt;
}

}  // namespace

std::optional<double> parse_decimal(std::string_view text, DecimalForm form) {
    if (form.special)
        if (const std::optional<double> special = special_value(text)) return special;
    bool negative = false;
    const std::optional<std::string> digits = plain_digits(text, form, true, negative);
    if (!digits) return std::nullopt;
    double value = 0;
    const auto [end, error] = std::from_chars(digits->data(), digits->data() + digits->size(), value);
    if (error != std::errc() || end != digits->data() + digits->size() || !std::isfinite(value))
        return std::nullopt;
    return negative ? -value : value;
}

std::optional<long> parse_whole(std::string_view text, bool grouped) {
    bool negative = false;
    std::optional<std::string> digits = plain_digits(text, {.grouped = grouped}, false, negative);
    if (!digits) return std::nullopt;
    if (negative) digits->insert(digits->begin(), '-');
    long value = 0;
    const auto [end, error] = std::from_chars(digits->data(), digits->data() + digits->size(), value);
    if (error != std::errc() || end != digits->data() + digits->size()) return std::nullopt;
    return value;
}

std::optional<long> parse_count(std::string_view text) noexcept {
    const std::optional<unsigned long> value = digits_value(text);
    if (!value || *value > static_cast<unsigned long>(std::numeric_limits<long>::max())) return std::nullopt;
    return static_cast<long>(*value);
}

namespace {

// The power of ten written from `at` on ("e-5", "E+12"; nothing written is 0), or nothing when
// the text there is not one of at most six digits.
std::optional<long long> exponent_after(std::string_view text, std::size_t at) noexcept {
    if (at >= text.size()) return 0;
    std::string_view rest = text.substr(at + 1);
    const bool negative = !rest.empty() && rest[0] == '-';
    if (!rest.empty() && (rest[0] == '-' || rest[0] == '+')) rest.remove_prefix(1);
    const std::optional<unsigned long> value = rest.size() <= 6 ? digits_value(rest) : std::nullopt;
    if (!value) return std::nullopt;
    return negative ? -static_cast<long long>(*value) : static_cast<long long>(*value);
}

}  // namespace

std::optional<DecimalShape> float_text_shape(std::string_view text) noexcept {
    std::size_t at = !text.empty() && text[0] == '-' ? 1 : 0;
    long long digits = 0, fraction = 0;
    bool significant = false, point = false, any = false;
    for (; at < text.size() && text[at] != 'e' && text[at] != 'E'; ++at) {
        const char c = text[at];
        if (c == '.' && !point) {
            point = true;
            continue;
        }
        if (!is_digit(c)) return std::nullopt;
        any = true;
        significant = significant || c != '0';
        digits += significant ? 1 : 0;
        fraction += point ? 1 : 0;
    }
    if (!any) return std::nullopt;
    const std::optional<long long> power = exponent_after(text, at);
    if (!power) return std::nullopt;
    return DecimalShape{std::max(digits, 1LL), *power - fraction};
}

}  // namespace vk

namespace vk {

std::string float_text(double x) {
    char* text = PyOS_double_to_string(x, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (text == nullptr) throw nb::python_error();
    std::string out(text);
    PyMem_Free(text);
    return out;
}

std::optional<ExactDecimal> exact_decimal(std::string_view text) noexcept {
    constexpr long long kMostDigits = 18;
    ExactDecimal out;
    std::size_t at = 0;
    if (at < text.size() && (text[at] == '-' || text[at] == '+')) out.negative = text[at++] == '-';
    long long digits = 0, fraction = 0;
    bool point = false, any = false;
    for (; at < text.size() && text[at] != 'e' && text[at] != 'E'; ++at) {
        const char c = text[at];
        if (c == '.' && !point) {
            point = true;
            continue;
        }
        if (!is_digit(c)) return std::nullopt;
        any = true;
        fraction += point ? 1 : 0;
        if (out.coefficient == 0 && c == '0') continue;  // a leading zero holds no digit
        if (++digits > kMostDigits) return std::nullopt;
        out.coefficient = out.coefficient * 10 + (c - '0');
    }
    if (!any) return std::nullopt;
    const std::optional<long long> power = exponent_after(text, at);
    if (!power) return std::nullopt;
    out.exponent = *power - fraction;
    return out;
}

std::optional<ExactDecimal> exact_decimal(double x) noexcept {
    if (!std::isfinite(x)) return std::nullopt;
    // The shortest digits that read back as x, as the interpreter's str finds them, in the form
    // "d[.ddd]e±XX"; then the exponent its text gives them.
    char text[40];
    const auto written = std::to_chars(text, text + sizeof text, x, std::chars_format::scientific);
    ExactDecimal out;
    const char* at = text;
    out.negative = *at == '-';
    if (out.negative) ++at;
    long long digits = 0;
    for (; at < written.ptr && *at != 'e'; ++at) {
        if (*at == '.') continue;
        out.coefficient = out.coefficient * 10 + (*at - '0');
        ++digits;
    }
    long long power = 0;
    std::from_chars(at + 1 + (at[1] == '+'), written.ptr, power);
    const long long scale = power - digits + 1;
    // Between 1e-4 and 1e16 the text is fixed-point, and a whole number ends in ".0": one more
    // digit, an exponent of -1.
    if (power >= -4 && power < 16 && scale >= 0) {
        for (long long i = 0; i <= scale; ++i) out.coefficient *= 10;
        out.exponent = -1;
    } else {
        out.exponent = scale;
    }
    return out;
}

std::string decimal_text(const ExactDecimal& value) {
    return (value.negative ? "-" : "") + std::to_string(value.coefficient) + "E" +
           std::to_string(value.exponent);
}

double decimal_double(const ExactDecimal& value) noexcept {
    // decimal_text's text, read back: written in place (thousands of prices at once)
    char text[48] = {'-'};
    char* end = std::to_chars(text + (value.negative ? 1 : 0), text + 24, value.coefficient).ptr;
    *end = 'E';
    end = std::to_chars(end + 1, text + sizeof text, value.exponent).ptr;
    double out = 0.0;
    std::from_chars(text, end, out);
    return out;
}

namespace {

// Values at one exponent, signed: every step of a price's arithmetic, held exactly.
__extension__ using Wide = __int128;

// The interpreter's default context holds 28 digits: a value below 10^27 at the finest exponent
// of a step never rounds there, whatever exponent Decimal gives it.
constexpr int kWideDigits = 27;

constexpr Wide power_of_ten(long long n) {
    Wide out = 1;
    for (long long i = 0; i < n; ++i) out *= 10;
    return out;
}
constexpr Wide kWideLimit = power_of_ten(kWideDigits);

Wide magnitude(Wide x) {
    return x < 0 ? -x : x;
}

// `value` at exponent `to` (at most its own), or nothing past kWideDigits digits.
std::optional<Wide> at_exponent(const ExactDecimal& value, long long to) {
    const long long shift = value.exponent - to;
    if (shift < 0 || shift > kWideDigits) return std::nullopt;
    const Wide scaled = static_cast<Wide>(value.coefficient) * power_of_ten(shift);
    if (scaled >= kWideLimit) return std::nullopt;
    return value.negative ? -scaled : scaled;
}

// x - n*step, n the whole number nearest to x / step (the even one of two): remainder_near.
Wide remainder_near(Wide x, Wide step) {
    Wide n = x / step;
    const Wide left = magnitude(x % step);
    if (2 * left > step || (2 * left == step && n % 2 != 0)) n += x < 0 ? -1 : 1;
    return x - n * step;
}

// `value` (at `exponent`) quantized to `exponent` `to`, ties to the even coefficient; nothing past
// 18 digits.
std::optional<ExactDecimal> quantized(Wide value, long long exponent, long long to) {
    const bool negative = value < 0;
    Wide coefficient = magnitude(value);
    if (to >= exponent) {
        const long long shift = to - exponent;
        if (shift > kWideDigits + 1) {
            coefficient = 0;  // below half a unit of the place asked for
        } else {
            const Wide unit = power_of_ten(shift);
            const Wide kept = coefficient / unit, left = coefficient % unit;
            coefficient = kept + ((2 * left > unit || (2 * left == unit && kept % 2 != 0)) ? 1 : 0);
        }
    } else {
        const long long shift = exponent - to;
        if (shift > kWideDigits) return std::nullopt;
        coefficient *= power_of_ten(shift);
    }
    if (coefficient >= power_of_ten(18)) return std::nullopt;
    return ExactDecimal{negative, static_cast<long long>(coefficient), to};
}

}  // namespace

std::optional<ExactDecimal> round_to_increment(const ExactDecimal& price, const ExactDecimal& increment,
                                               GridSide side, long long places) noexcept {
    if (increment.coefficient == 0 || places > kWideDigits || places < -kWideDigits) return std::nullopt;
    // One exponent for every step: the price's, or one below the increment's, where half of it is whole.
    const long long exponent = std::min(price.exponent, increment.exponent - 1);
    const std::optional<Wide> x = at_exponent(price, exponent), signedStep = at_exponent(increment, exponent);
    if (!x || !signedStep) return std::nullopt;
    const Wide step = magnitude(*signedStep);  // the multiples of -0.05 are those of 0.05
    if (magnitude(*x) + step >= kWideLimit) return std::nullopt;
    const Wide remainder = remainder_near(*x, step);
    if (remainder == 0) return price;  // on the grid: as given, its exponent kept
    // Half the increment as given: a negative one moves the other way, as in Decimal.
    const Wide half = *signedStep / 2;
    Wide value = *x;
    if (side == GridSide::Near)
        value += remainder < 0 ? half : -half;
    else if (side == GridSide::Up)
        value += half;
    else if (side == GridSide::Down)
        value -= half;
    // A difference of equal values is zero without a sign, as Decimal's is.
    return quantized(value - remainder_near(value, step), exponent, -places);
}

std::optional<double> decimal_midpoint(double a, double b) {
    if (!std::isfinite(a) || !std::isfinite(b)) return std::nullopt;
    const std::optional<ExactDecimal> x = exact_decimal(a), y = exact_decimal(b);
    if (!x || !y) return std::nullopt;
    const long long exponent = std::min(x->exponent, y->exponent);
    const std::optional<Wide> left = at_exponent(*x, exponent), right = at_exponent(*y, exponent);
    if (!left || !right) return std::nullopt;
    // Half of the sum is five times it one place further down: exact.
    const Wide half = (*left + *right) * 5;
    if (magnitude(half) >= power_of_ten(18)) return std::nullopt;
    // Zero keeps a sign only as the sum of two negative zeros, as in Decimal.
    const bool negative = half < 0 || (half == 0 && x->negative && y->negative && x->coefficient == 0);
    return decimal_double({negative, static_cast<long long>(magnitude(half)), exponent - 1});
}

}  // namespace vk
