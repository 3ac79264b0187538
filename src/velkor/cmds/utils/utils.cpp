// velkor.cmds.utils: helpers the command modules share. Each concern lives in its own file
// of this folder as a VK_MODULE_PART that adds its names; this file holds the docstring.
#include <vk/vk.hpp>

VK_MODULE(utils, m) {
    m.doc() = "Helpers shared by the command modules.";
}
