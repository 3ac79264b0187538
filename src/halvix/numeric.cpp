// Price arithmetic: rounding a price onto the grid of its increment, the midpoint of two prices,
// and price text.
//
// Everything decimal goes through the interpreter's own `decimal` and `format()`, so
// results carry exactly the exponent and text Python gives, in the calling thread's
// decimal context (this module never sets one).
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string>

#include <vk/numbers.hpp>
#include <vk/vk.hpp>

namespace nb = nanobind;

namespace {

using namespace vk::literals;

// Objects the module uses on every call; they live as long as the process.
struct Names {
    nb::handle decimal_type;
    nb::handle half_even;
    nb::handle up;
    nb::handle down;
    nb::handle near;
    nb::handle zero;
    nb::handle two;
};
Names names;

// Decimal((0, (1,), -decimals)) for the usual places, made once: a decimal made from a tuple is
// exact in any context, so one object serves every thread.
constexpr long long kKeptPlaces = 16;
nb::handle kept_places[kKeptPlaces + 1];

nb::object places_of(nb::handle decimals) {
    const std::optional<long long> n = vk::long_long_or_nothing(decimals);
    if (n && *n >= 0 && *n <= kKeptPlaces) return nb::borrow(kept_places[*n]);
    return names.decimal_type(nb::make_tuple(0, nb::make_tuple(1), -decimals));
}

nb::object make_round_enum(nb::module_& m) {
    nb::list members;
    members.append(nb::make_tuple("UP", 1));
    members.append(nb::make_tuple("DOWN", 2));
    members.append(nb::make_tuple("NEAR", 3));
    nb::object cls = vk::import("enum").attr("Enum")("ROUND", members, nb::arg("module") = m.attr("__name__"),
                                                     nb::arg("qualname") = "ROUND");
    cls.attr("__doc__") = "Directions of roundnear: UP, DOWN or NEAR (the nearest multiple).";
    return cls;
}

// A decimal stays as it is; anything else goes through its text, so the double 0.1 is
// exactly 0.1 and 120.0 keeps its one decimal place.
nb::object to_decimal(nb::handle value) {
    if (nb::isinstance(value, names.decimal_type)) return nb::borrow(value);
    return names.decimal_type(nb::str(value));
}

// A Python int as long long, saturated: only compared and added to small numbers here.
long long saturated(nb::handle value) {
    if (const std::optional<long long> v = vk::long_long_or_nothing(value)) return *v;
    return value > nb::int_(0) ? LLONG_MAX / 4 : LLONG_MIN / 4;
}

// |exponent| of a decimal; an infinity has none (its exponent is the text "F").
long long abs_exponent(const nb::object& dec, const char* function) {
    nb::object exponent = dec.attr("as_tuple")().attr("exponent");
    if (!nb::isinstance<nb::int_>(exponent)) {
        vk::raise(PyExc_TypeError, "{}() cannot format the infinite value {}", function, dec);
    }
    return std::llabs(nb::cast<long long>(exponent));
}

nb::object round_to_increment(nb::handle increment, nb::handle price, nb::handle direction,
                              nb::handle decimals) {
    nb::object value = to_decimal(price);
    const nb::object step = to_decimal(increment);

    nb::object remainder = value.attr("remainder_near"_id)(step);
    if (remainder.equal(names.zero)) return value;  // on the grid: returned as given, not re-quantized

    // Half an increment towards the wanted side lands the nearest multiple on that side.
    const nb::object half = step / names.two;
    if (direction.is(names.near)) {
        value = remainder < names.zero ? value + half : value - half;
    } else if (direction.is(names.up)) {
        value = value + half;
    } else if (direction.is(names.down)) {
        value = value - half;
    }
    remainder = value.attr("remainder_near"_id)(step);

    // Exactly the exponent asked for, also when it is positive; the rounding goes by position
    // (quantize's second parameter), which spares the call a dict of keywords.
    return (value - remainder).attr("quantize"_id)(places_of(decimals), names.half_even);
}

nb::object roundnear(nb::handle increment, nb::handle price, nb::handle direction, nb::handle decimals) {
    const nb::object places = vk::expect_integer(decimals, "roundnear", "decimals");
    return round_to_increment(increment, price, direction, places);
}

nb::object round_fixed(double increment, nb::handle price, nb::handle direction) {
    return round_to_increment(nb::float_(increment), nb::float_(price), direction, nb::int_(2));
}

// (a + b) / 2 worked out in decimal from the two floats' texts, as a float: exactly, where exact
// arithmetic holds them (every price), else through Decimal in the calling thread's context.
double midpoint(double a, double b) {
    if (const std::optional<double> half = vk::decimal_midpoint(a, b)) return *half;
    const nb::object sum = to_decimal(nb::float_(a)) + to_decimal(nb::float_(b));
    return vk::to_double(sum / names.two);
}

nb::object formatted_price(nb::handle x, long long wanted, long long digits, long long exponent) {
    const long long e = std::llabs(exponent);
    if (e < 3) return vk::formatted(x, ",.2f");
    // p significant digits end at decimal place d: the value is rounded there.
    const long long d = std::max(2LL, std::min(wanted, e));
    const long long p = std::max(1LL, d + (digits - e));
    return vk::formatted(x, ",." + std::to_string(p) + "g");
}

nb::object fmtPrice(nb::handle x, nb::handle decimals) {
    const long long wanted = saturated(vk::expect_integer(decimals, "fmtPrice", "decimals"));
    // A float or an int, the prices of every table, is decomposed from its own text: the same
    // digits and exponent as the decimal made from that text, without making it.
    if (vk::is_exact<nb::int_>(x)) return vk::formatted(x, ",.2f");
    if (vk::is_exact<nb::float_>(x)) {
        const nb::str text = nb::str(x);
        if (const std::optional<vk::DecimalShape> parts = vk::float_text_shape(vk::utf8(text)))
            return formatted_price(x, wanted, parts->digits, parts->exponent);
    }
    const nb::object dec = to_decimal(x);
    if (nb::cast<bool>(dec.attr("is_nan"_id)())) return nb::str(x);
    const long long e = abs_exponent(dec, "fmtPrice");
    const long long digits =
        static_cast<long long>(nb::len(nb::object(dec.attr("as_tuple"_id)().attr("digits"_id))));
    return formatted_price(x, wanted, digits, e);
}

nb::object fmtPricePad(nb::handle n, nb::handle padding, nb::handle decimals) {
    // A table's cell is never wider than this: past it the text would be a blank of that size.
    constexpr long long kWidest = 1 << 16;
    const long long width =
        std::max(1LL, vk::expect_whole(padding, "fmtPricePad", "padding", -kWidest, kWidest));
    const nb::object places = vk::expect_integer(decimals, "fmtPricePad", "decimals");
    const std::string align = ">" + std::to_string(width);

    if (!vk::truthy(n)) {
        return nb::str(std::string(static_cast<std::size_t>(width), ' ').c_str());
    }
    if (vk::builtin("abs")(n) < nb::float_(0.005)) return vk::formatted(n, align + ",.2f");

    const nb::object rounded = to_decimal(vk::builtin("round")(n, places));
    if (nb::cast<bool>(rounded.attr("is_nan")())) return vk::formatted(nb::str(rounded), align);
    const long long e = abs_exponent(rounded, "fmtPricePad");
    return vk::formatted(rounded, align + (e < 3 ? ",.2f" : ",.20g"));
}

}  // namespace

VK_MODULE(numeric, m) {
    m.doc() = "Price arithmetic: rounding to a price increment in decimal, and price text.";
    const nb::module_ decimal = nb::borrow<nb::module_>(vk::import("decimal"));
    names.decimal_type = nb::object(decimal.attr("Decimal")).release();
    names.half_even = nb::object(decimal.attr("ROUND_HALF_EVEN")).release();

    const nb::object round_enum = make_round_enum(m);
    m.attr("ROUND") = round_enum;
    names.up = nb::object(round_enum.attr("UP")).release();
    names.down = nb::object(round_enum.attr("DOWN")).release();
    names.near = nb::object(round_enum.attr("NEAR")).release();
    names.zero = nb::int_(0).release();
    names.two = nb::int_(2).release();
    for (long long n = 0; n <= kKeptPlaces; ++n)
        kept_places[n] = names.decimal_type(nb::make_tuple(0, nb::make_tuple(1), -n)).release();

    m.def("roundnear", &roundnear, nb::arg("increment").none(), nb::arg("price").none(),
          nb::arg("direction").none() = round_enum.attr("NEAR"), nb::arg("decimals").none() = 2,
          "Round `price` to a multiple of `increment` in the given direction (UP, DOWN or NEAR),\n"
          "as a Decimal with `decimals` places. A price already on the grid comes back unchanged.");
    m.def(
        "roundnear5",
        [](nb::handle price, nb::handle direction) { return round_fixed(0.05, price, direction); },
        nb::arg("price").none(), nb::arg("direction").none(),
        "roundnear with the increment 0.05 and 2 decimals.");
    m.def(
        "roundnear10",
        [](nb::handle price, nb::handle direction) { return round_fixed(0.1, price, direction); },
        nb::arg("price").none(), nb::arg("direction").none(),
        "roundnear with the increment 0.1 and 2 decimals.");
    m.def(
        "midpoint", &midpoint, nb::arg("a"), nb::arg("b"),
        "(a + b) / 2 added up in decimal from the two prices' texts, as a float: two prices on a tick\n"
        "never make a midpoint off the tick's half (229.59 and 229.61 make 229.6, not 229.60000000000002).");
    m.def(
        "fmtPrice", &fmtPrice, nb::arg("x").none(), nb::arg("decimals").none() = 4,
        "Price text: two decimals with comma grouping, or up to `decimals` places when the price has more.");
    m.def("fmtPricePad", &fmtPricePad, nb::arg("n").none(), nb::arg("padding").none() = 10,
          nb::arg("decimals").none() = 4,
          "fmtPrice-like text right-aligned in at least `padding` characters; zero or None is a blank cell.");
}
