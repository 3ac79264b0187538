// Keys of the quote records in the host cache: a saved quote group lives under
// ("quotes", name), the name exactly as typed; a client's live-table snapshot under
// ("quotes", "client-<id>"), sharing that key space (so group commands reach it by name).
// quoteGroupMembers(record): the member texts of a stored record, in its own order: a
// contract map (a snapshot, {"contracts": [...]}) gives the quote keys of its contracts,
// anything else its own items.
#include <vk/vk.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

nb::tuple quote_group_key(nb::handle name) {
    return nb::make_tuple("quotes", name);
}

nb::tuple client_snapshot_key(nb::handle clientId) {
    return nb::make_tuple("quotes", nb::str("client-{}").format(clientId));
}

nb::list quote_group_members(nb::handle record) {
    if (nb::isinstance<nb::dict>(record) && vk::contains(record, nb::str("contracts"))) {
        nb::object lookupKey = vk::attr_path<"velkor.helpers.lookupKey">();
        nb::list keys;
        for (nb::handle contract : nb::iter(record["contracts"])) keys.append(lookupKey(contract));
        return keys;
    }
    return nb::list(record);
}

}  // namespace

VK_MODULE_PART(groups, m) {
    m.def("quoteGroupKey", &quote_group_key, "name"_a.none(),
          "The host-cache key of the quote group `name`: (\"quotes\", name).");
    m.def("clientSnapshotKey", &client_snapshot_key, "clientId"_a.none(),
          "The host-cache key of a client's quote snapshot: (\"quotes\", \"client-<id>\").");
    m.def("quoteGroupMembers", &quote_group_members, "record"_a,
          "The member texts of a stored quote record: a contract map's contracts by quote key, "
          "any other record's own items.");
}
