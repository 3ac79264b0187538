// The key of a client's toolbar colour scheme in the host cache: ("colors", "client-<id>"),
// written by `vinquol` and read by `prasquin` (for this client or another).
#include <vk/vk.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

nb::tuple client_colors_key(nb::handle clientId) {
    return nb::make_tuple("colors", nb::str("client-{}").format(clientId));
}

}  // namespace

VK_MODULE_PART(colors, m) {
    m.def("clientColorsKey", &client_colors_key, "clientId"_a.none(),
          "The host-cache key of a client's toolbar colours: (\"colors\", \"client-<id>\").");
}
