// plainRecords(rows): whether an answer is rows that are all non-empty dicts of plain scalar
// values (str, int, float, bool, None, Decimal, by their exact kinds), told natively: the terminal
// asks it of every answer it draws, and a large table's rows (three thousand positions, 75,000
// values) took 6-9 ms to tell one by one.
#include <vk/vk.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

bool plain_kind(nb::handle value) {
    return vk::is_exact<nb::str>(value) || vk::is_exact<nb::int_>(value) || vk::is_exact<nb::float_>(value) ||
           vk::has_type(value, vk::cached<"builtins.bool">()) || value.is_none() ||
           vk::has_type(value, vk::cached<"decimal.Decimal">());
}

bool plain_records(nb::handle rows) {
    if (!vk::is_exact<nb::list>(rows) && !vk::is_exact<nb::tuple>(rows)) return false;
    for (nb::handle row : rows) {
        if (!vk::is_exact<nb::dict>(row)) return false;
        const nb::dict fields = nb::borrow<nb::dict>(row);
        if (fields.size() == 0) return false;
        for (const auto& [key, value] : fields)
            if (!plain_kind(value)) return false;
    }
    return true;
}

}  // namespace

VK_MODULE_PART(rows, m) {
    m.def("plainRecords", &plain_records, "rows"_a.none(), nb::sig("def plainRecords(rows: object) -> bool"),
          "Whether `rows` is a list or tuple of non-empty dicts whose values are all plain scalars (str,\n"
          "int, float, bool, None, Decimal, by their exact kinds).");
}
