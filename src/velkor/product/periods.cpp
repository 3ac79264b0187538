// The periods word of the fundamentals commands.
#include <optional>
#include <string>

#include <vk/numbers.hpp>
#include <vk/py.hpp>
#include <vk/text.hpp>

#include "velkor/product/periods.hpp"

namespace product {

namespace {

// A sign and ASCII digits, as every typed whole number reads (vk::parse_whole, no grouping), with
// blanks around them unless `digits_only`; nothing otherwise: "p٧" and "p1_0" name no count.
std::optional<nb::object> read_count(nb::handle text, bool digits_only) {
    std::string word = vk::str(text);
    if (!digits_only) {
        const std::size_t start = word.find_first_not_of(" \t\n\r\f\v");
        word = start == std::string::npos
                   ? ""
                   : word.substr(start, word.find_last_not_of(" \t\n\r\f\v") - start + 1);
    }
    if (const std::optional<long> count = vk::parse_whole(word, false)) return nb::int_(*count);
    return std::nullopt;
}

}  // namespace

nb::object parse_periods(nb::handle word, const PeriodsRule& rule) {
    if (nb::len(word) == 0) return rule.when_empty;
    nb::object text = word.attr("lower")();
    if (rule.strip) text = text.attr("strip")();
    const nb::str lowered = nb::borrow<nb::str>(text);
    if (rule.every && (lowered.equal(nb::str("all")) || lowered.equal(nb::str("p0")))) return nb::none();
    std::optional<nb::object> count;
    if (vk::truthy(lowered.attr("startswith")("p"))) {
        count = read_count(lowered[nb::slice(nb::int_(1), nb::none(), nb::none())], rule.digits_only);
    } else if (rule.bare_number) {
        count = read_count(lowered, rule.digits_only);
    }
    return count ? *count : rule.when_unread;
}

}  // namespace product
