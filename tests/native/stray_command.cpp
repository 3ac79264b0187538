// Test-only module: a command module that lies outside the command packages. Registering
// its class must fail its import with the registration's own ValueError.
#include <vk/vk.hpp>

namespace nb = nanobind;
using namespace nb::literals;

VK_MODULE(_vkstray_command, m) {
    nb::handle base = vk::import("velkor.cmds.base");
    nb::object cls = vk::Record(m, "IOpStray", {base.attr("IOp")}).build();
    nb::list names;
    names.append("stray");
    base.attr("command")("names"_a = names)(cls);
}
