// A second module that extends a record of the first: fields added, __post_init__ chained.
#include <vk/vk.hpp>

namespace nb = nanobind;

VK_MODULE(_vkruntime_test_ext, m) {
    nb::object quote = vk::import("_vkruntime_test").attr("Quote");
    vk::Record(m, "DetailedQuote", {quote})
        .doc("A quote with its exchange.")
        .field("exchange", nb::str("SMART"))
        .field("history", nb::none(), vk::FieldOpts{.init = false})
        .post_init([quote](nb::handle self) {
            quote.attr("__post_init__")(self);
            self.attr("history") = nb::make_tuple(self.attr("symbol"), self.attr("exchange"));
        })
        .build();
}
