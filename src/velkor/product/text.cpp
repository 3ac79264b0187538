// Text as commands handle it.
#include <cmath>

#include <vk/py.hpp>
#include <vk/text.hpp>

#include "velkor/product/text.hpp"

namespace product {

using namespace vk::literals;

nb::str text_of(nb::handle value) {
    return nb::str(value);
}

nb::object upper(nb::handle word) {
    return word.attr("upper"_id)();
}

std::string upper_ascii(std::string_view text) {
    std::string result(text);
    for (char& c : result) {
        // Bytes of a multi-byte UTF-8 character fall outside a to z, so they pass unchanged and
        // the length stays the same.
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return result;
}

nb::object pformat(nb::handle value) {
    return vk::attr_path<"prettyprinter.pformat">()(value);
}

nb::object pformat_in_worker(nb::handle value) {
    // The layout function is looked up here and handed over uncalled; nothing runs until the
    // returned coroutine is awaited.
    return vk::attr_path<"asyncio.to_thread">()(vk::attr_path<"prettyprinter.pformat">(), value);
}

void expect_text(nb::handle value, const char* function, const char* parameter, bool none_allowed) {
    vk::expect(value, vk::builtin_type<nb::str>(), function, parameter, none_allowed);
}

nb::object quantity_text(double quantity) {
    // The size bound keeps infinity and values too big for long long out of the cast; NaN fails
    // the first test, being unequal to itself. So 10000.0 gives "10,000", not "10,000.0".
    if (quantity == std::trunc(quantity) && std::fabs(quantity) < 1e15)
        return nb::str("{:,}").format(nb::int_(static_cast<long long>(quantity)));
    return nb::str("{:,}").format(nb::float_(quantity));
}

std::optional<std::string> surplus_words(nb::handle words, std::size_t kept) {
    const std::size_t count = nb::len(words);
    // Returning here also keeps the unsigned count - kept below from wrapping.
    if (count <= kept) return std::nullopt;
    nb::list surplus;
    for (std::size_t i = kept; i < count; ++i) surplus.append(nb::repr(words[i]));
    return vk::format("{} {}", count - kept == 1 ? "unexpected word" : "unexpected words",
                      nb::str(", ").attr("join")(surplus));
}

}  // namespace product
