// optionSymbol(root, expiration, right, strike, tradingClass=""): the name under which the
// option commands write and pass one option contract: root (as given, never padded), the
// expiration YYYYMMDD less its century digits, the right letter, the strike in thousandths
// as at least eight digits, and "-" + trading class when one is given.
//
// The thousandths come from the strike's decimal value (a float's shortest round-trip text,
// an int's or a Decimal's own digits) times 1000 with the rest cut off, never rounded, so a
// strike of 16.33 gives 16330 whatever its nearest binary value is, and a strike too large for
// eight digits is written whole.
#include <charconv>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <vk/numbers.hpp>
#include <vk/vk.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// The decimal text of a strike: a float's shortest round-trip form (what repr() gives),
// any other number's own str() (int, Decimal), or a float() of it for other number types.
std::string strike_text(nb::handle strike) {
    if (nb::isinstance<nb::str>(strike) || nb::isinstance<nb::bytes>(strike) || !vk::number_like(strike))
        vk::refuse_type(strike, "a number", "optionSymbol", "strike");
    nb::object value = nb::borrow(strike);
    if (!nb::isinstance<nb::float_>(strike) && !nb::isinstance<nb::int_>(strike) &&
        !nb::isinstance(strike, vk::cached<"decimal.Decimal">()))
        value = vk::builtin("float")(strike);
    if (nb::isinstance<nb::float_>(value)) {
        const double number = nb::cast<double>(value);
        char buffer[64];
        const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, number);
        return std::string(buffer, end);
    }
    if (nb::isinstance<nb::int_>(value))
        value = vk::builtin("int")(value);  // a bool or int subclass as its number
    return vk::str(nb::str(value));
}

using vk::is_digit;

// "[-]digits[.digits][e[+-]digits]" -> thousandths as "[-]digits", the fraction cut off.
// Anything else (inf, nan, Infinity, sNaN) has no thousandths.
std::string thousandths(std::string_view text) {
    const auto refuse = [&] {
        vk::raise(PyExc_ValueError, "optionSymbol() strike must be a finite number, not {}", text);
    };
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    std::string digits;
    long long point = -1;  // digits before the decimal point
    for (; i < text.size(); ++i) {
        if (is_digit(text[i])) {
            digits += text[i];
        } else if (text[i] == '.' && point < 0) {
            point = static_cast<long long>(digits.size());
        } else {
            break;
        }
    }
    if (digits.empty()) refuse();
    if (point < 0) point = static_cast<long long>(digits.size());
    if (i < text.size()) {
        if ((text[i] != 'e' && text[i] != 'E') || i + 1 >= text.size()) refuse();
        const bool down = text[i + 1] == '-';
        const size_t start = i + 1 + (down || text[i + 1] == '+' ? 1 : 0);
        const std::optional<unsigned long> exponent = vk::digits_value(text.substr(start));
        if (!exponent || *exponent > static_cast<unsigned long>(std::numeric_limits<long long>::max()))
            refuse();
        point += down ? -static_cast<long long>(*exponent) : static_cast<long long>(*exponent);
    }
    point += 3;  // thousandths
    std::string whole;
    if (point > 0) {
        whole = digits.substr(0, std::min<size_t>(digits.size(), static_cast<size_t>(point)));
        if (static_cast<long long>(digits.size()) < point) whole.append(point - digits.size(), '0');
    }
    const size_t first = whole.find_first_not_of('0');
    whole = first == std::string::npos ? "0" : whole.substr(first);
    return (negative && whole != "0" ? "-" : "") + whole;
}

// As "{:08d}" writes it: the sign inside the eight places, zeros between sign and digits.
std::string padded(const std::string& number) {
    const bool negative = !number.empty() && number[0] == '-';
    const std::string digits = negative ? number.substr(1) : number;
    const size_t width = negative ? 7 : 8;
    const std::string zeros = digits.size() < width ? std::string(width - digits.size(), '0') : std::string();
    return (negative ? "-" : "") + zeros + digits;
}

nb::str option_symbol(nb::handle root, nb::handle expiration, nb::handle right, nb::handle strike,
                      nb::handle tradingClass) {
    vk::expect(root, vk::builtin("str"), "optionSymbol", "root");
    vk::expect(expiration, vk::builtin("str"), "optionSymbol", "expiration");
    vk::expect(right, vk::builtin("str"), "optionSymbol", "right");
    vk::expect(tradingClass, vk::builtin("str"), "optionSymbol", "tradingClass", vk::allow_none);
    const std::string expiry = vk::str(expiration);
    std::string name = vk::str(root);
    name += expiry.size() > 2 ? expiry.substr(2) : std::string();
    name += vk::str(right);
    name += padded(thousandths(strike_text(strike)));
    const std::string cls = tradingClass.is_none() ? std::string() : vk::str(tradingClass);
    if (!cls.empty()) name += "-" + cls;
    return vk::pystr(name);
}

}  // namespace

VK_MODULE_PART(option_symbols, m) {
    m.def("optionSymbol", &option_symbol, "root"_a.none(), "expiration"_a.none(), "right"_a.none(),
          "strike"_a.none(), "tradingClass"_a.none() = "",
          "The option symbol of one contract: root, expiration as YYMMDD, right, the strike in "
          "thousandths as eight digits (more when needed), and \"-\" + tradingClass when one is given.");
}
