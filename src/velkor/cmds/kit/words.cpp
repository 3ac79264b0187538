// Typed words that several commands read the same way.
#include <optional>
#include <string>
#include <string_view>

#include <vk/error.hpp>
#include <vk/py.hpp>

#include "velkor/cmds/kit/words.hpp"

namespace cmd {

nb::object client_id_or_own(nb::handle state, nb::handle words) {
    // With no word the state's value is returned as it stands, without typed_whole's check; words
    // after the first are ignored.
    if (nb::len(words) == 0) return state.attr("clientId");
    return typed_whole(words[0]);
}

nb::object client_id_converter() {
    return nb::cpp_function(&client_id_or_own, nb::name("client_id"));
}

namespace {

// Anything but a str gives nullopt, so in the typed_ functions even an int object ends at their
// ValueError.
std::optional<std::string> text_of(nb::handle word) {
    if (!nb::isinstance<nb::str>(word)) return std::nullopt;
    return vk::str(word);
}

}  // namespace

nb::object typed_real(nb::handle word, vk::DecimalForm form) {
    // The optionals are tested for presence, not value, so a parsed 0.0 is returned and not
    // refused.
    if (const std::optional<std::string> text = text_of(word))
        if (const std::optional<double> number = vk::parse_decimal(*text, form)) return nb::float_(*number);
    vk::raise(PyExc_ValueError, "Not a number: {}", nb::repr(word));
}

nb::object typed_whole(nb::handle word) {
    if (const std::optional<std::string> text = text_of(word)) {
        // Only one sign is taken off: "+-5" leaves "-5", which is not all digits and is refused.
        const std::size_t sign = !text->empty() && ((*text)[0] == '+' || (*text)[0] == '-') ? 1 : 0;
        const std::string_view digits = std::string_view(*text).substr(sign);
        // True when nothing but zeros, or nothing at all, follows a sign: "-00" and a lone "-" are
        // refused, while "-05" stops at the 5 and becomes -5.
        const bool signed_zero = sign == 1 && digits.find_first_not_of('0') == std::string_view::npos;
        // Of any size, as int() reads it: a count far beyond what it counts is the command's to refuse.
        if (vk::all_digits(digits) && !signed_zero) return vk::builtin("int")(word);
    }
    vk::raise(PyExc_ValueError, "Not a whole number: {}", nb::repr(word));
}

nb::object typed_count(nb::handle word, const char* what) {
    if (const std::optional<std::string> text = text_of(word))
        if (const std::optional<long> count = vk::parse_count(*text)) return nb::int_(*count);
    vk::raise(PyExc_ValueError, "Not {}: {}", what, nb::repr(word));
}

nb::object number_converter(vk::DecimalForm form) {
    return nb::cpp_function([form](nb::handle word) { return typed_real(word, form); }, nb::name("number"));
}

nb::object whole_converter() {
    return nb::cpp_function(&typed_whole, nb::name("whole"));
}

nb::object count_converter(const char* what) {
    // Only the pointer is captured, so `what` must outlive the converter, as a string literal
    // does.
    return nb::cpp_function([what](nb::handle word) { return typed_count(word, what); }, nb::name("count"));
}

nb::object counts_converter(const char* what) {
    return nb::cpp_function(
        [what](nb::handle words) {
            // The first bad word raises out of the loop, so no partial list is returned; no words
            // give an empty list.
            nb::list counts;
            for (nb::handle word : words) counts.append(typed_count(word, what));
            return counts;
        },
        nb::name("counts"));
}

}  // namespace cmd
