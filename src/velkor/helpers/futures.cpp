// The futures catalogue as the commands reach it: the product table of velkor.morvatch,
// the same object under the same name.
#include <vk/vk.hpp>

VK_MODULE_PART(futures, m) {
    m.attr("FUTS_EXCHANGE") = vk::import("velkor.morvatch").attr("FUTS_EXCHANGE");
}
