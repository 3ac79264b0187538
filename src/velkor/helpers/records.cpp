// packRecord(value) / unpackRecord(packed): the host's stored records that hold broker contracts
// in a compact form (product/records.hpp says what packs), so that a quote snapshot of thousands
// of contracts is stored and read back in a few milliseconds. The host's store pickles a packed
// record as a call of unpackRecord, so a read gives back the record itself.
#include <velkor/product/records.hpp>
#include <vk/vk.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

nb::object or_none(std::optional<nb::bytes> packed) {
    return packed ? nb::object(std::move(*packed)) : nb::none();
}

nb::object pack(nb::handle value) {
    return or_none(product::pack_record(value));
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
    nb::class_<product::RecordPacker>(
        m, "RecordPacker",
        "packRecord for a record rewritten whole again and again (a client's quote snapshot after\n"
        "each line): each contract it packed is kept packed with what it read, and copied while\n"
        "it reads the same (a contract changed in any field, in place or not, is packed anew).\n"
        "It holds the contracts of the last value it packed until the next.")
        .def(nb::init<>())
        .def(
            "pack",
            [](product::RecordPacker& packer, nb::handle value) { return or_none(packer.pack(value)); },
            "value"_a, nb::sig("def pack(self, value: object) -> bytes | None"),
            "The packed form of `value`, as packRecord gives it, or None for a value it does not pack.");
}
