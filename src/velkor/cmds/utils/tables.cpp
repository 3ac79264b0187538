// Table helpers over pandas frames.
//
// addRowSafe(df, label, row): a new frame, `df` with one more row at its end under `label`,
// holding each value of the map `row` under its column (a column the frame lacks is added)
// and no value in every other cell. The given frame is left unchanged.
// locate_row(df, candidates): the first candidate label found in `df.index`, else None.
#include <vk/vk.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

nb::list list_of(nb::handle item) {
    nb::list out;
    out.append(item);
    return out;
}

nb::object add_row_safe(nb::handle df, nb::handle label, nb::handle row) {
    nb::handle pandas = vk::import("pandas");
    nb::object values = vk::builtin("dict")(row);
    nb::object added = pandas.attr("DataFrame")(list_of(values), "index"_a = list_of(label));
    if (nb::len(df) == 0) {
        // Concatenating an empty frame warns and may pick odd dtypes: spell the columns out.
        nb::object columns = df.attr("columns").attr("append")(
            added.attr("columns").attr("difference")(df.attr("columns"), "sort"_a = false));
        return added.attr("reindex")("columns"_a = columns);
    }
    nb::list frames = list_of(df);
    frames.append(added);
    return pandas.attr("concat")(frames);
}

nb::object locate_row(nb::handle df, nb::handle candidates) {
    nb::object index = df.attr("index");
    for (nb::handle candidate : nb::iter(candidates))
        if (vk::contains(index, candidate)) return nb::borrow(candidate);
    return nb::none();
}

}  // namespace

VK_MODULE_PART(tables, m) {
    m.def("addRowSafe", &add_row_safe, "df"_a, "label"_a.none(), "row"_a,
          "A new frame: `df` with one more row at its end under `label`, holding the values of `row` "
          "by column name (missing columns added) and no value elsewhere.");
    m.def("locate_row", &locate_row, "df"_a, "candidates"_a,
          "The first of `candidates` that is a row label of `df`, or None.");
}
