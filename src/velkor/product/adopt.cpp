// This library's copy of nanobind's per-binary state follows the runtime's.
#include <vk/module.hpp>

VK_LIBRARY()
