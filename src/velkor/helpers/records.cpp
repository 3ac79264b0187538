// packRecord(value) / unpackRecord(packed): the host's stored records that hold broker contracts
// in a compact form (product/records.hpp says what packs), so that a quote snapshot of thousands
// of contracts is stored and read back in a few milliseconds. The host's store pickles a packed
// record as a call of unpackRecord, so a read gives back the record itself.
#include <velkor/product/records.hpp>
#include <vk/vk.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

nb::object pack(nb::handle value) {
    std::optional<nb::bytes> packed = product::pack_record(value);
    return packed ? nb::object(std::move(*packed)) : nb::none();
}

}  // namespace

VK_MODULE_PART(records, m) {
    m.def("packRecord", &pack, "value"_a, nb::sig("def packRecord(value: object) -> bytes | None"),
          "The packed form of a record that holds the broker library's contracts (their lists and\n"
          "maps included), or None for a value it does not pack (one without contracts, or with\n"
          "anything beside plain values and those records): the caller pickles that as before.");
    m.def("unpackRecord", &product::unpack_record, "packed"_a,
          nb::sig("def unpackRecord(packed: bytes) -> object"),
          "The record a packed form holds, rebuilt as the pickler rebuilds it. A form cut short\n"
          "or altered is refused with ValueError.");
}
