// Typed words that several commands read the same way.
#include <optional>
#include <string>
#include <string_view>

#include <vk/error.hpp>
#include <vk/py.hpp>

#include "velkor/cmds/kit/words.hpp"

namespace cmd {

nb::object client_id_or_own(nb::handle state, nb::handle words) {
    if (nb::len(words) == 0) return state.attr("clientId");
    return vk::builtin("int")(words[0], 10);
}

nb::object client_id_converter() {
    return nb::cpp_function(&client_id_or_own, nb::name("client_id"));
}

namespace {

std::optional<std::string> text_of(nb::handle word) {
    if (!nb::isinstance<nb::str>(word)) return std::nullopt;
    return vk::str(word);
}

}  // namespace

nb::object typed_real(nb::handle word, vk::DecimalForm form) {
    if (const std::optional<std::string> text = text_of(word))
        if (const std::optional<double> number = vk::parse_decimal(*text, form)) return nb::float_(*number);
    vk::raise(PyExc_ValueError, "Not a number: {}", nb::repr(word));
}

nb::object typed_whole(nb::handle word) {
    if (const std::optional<std::string> text = text_of(word)) {
        const std::size_t sign = !text->empty() && ((*text)[0] == '+' || (*text)[0] == '-') ? 1 : 0;
        // Of any size, as int() reads it: a count far beyond what it counts is the command's to refuse.
        if (vk::all_digits(std::string_view(*text).substr(sign))) return vk::builtin("int")(word);
    }
    vk::raise(PyExc_ValueError, "Not a whole number: {}", nb::repr(word));
}

nb::object number_converter(vk::DecimalForm form) {
    return nb::cpp_function([form](nb::handle word) { return typed_real(word, form); }, nb::name("number"));
}

nb::object whole_converter() {
    return nb::cpp_function(&typed_whole, nb::name("whole"));
}

}  // namespace cmd
