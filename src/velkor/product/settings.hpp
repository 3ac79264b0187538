// A command's bounds and waits are attributes of its own module, so that a user or a test may
// change them; they are read at each use, so a change holds from the next command on.
//
//   const double wait = product::number_setting("EVICT_WAIT");          // float(EVICT_WAIT)
//   const long long most = product::count_setting("MAX_COMBINATIONS");  // an int, at least 0
//
// The module read is the caller's own (the build names it for each command module).
#pragma once

#include <nanobind/nanobind.h>
#include <vk/api.hpp>
#include <vk/py.hpp>

namespace product {

// float(<module>.name): seconds, dollars or quantities, as the interpreter converts them;
// a value float() refuses is a TypeError naming the setting.
VK_API double number_setting(const char* name, const char* module = VK_MODULE_NAME);

// <module>.name, an int clamped to [0, LLONG_MAX]; anything but an int is a TypeError naming
// the setting.
VK_API long long count_setting(const char* name, const char* module = VK_MODULE_NAME);

}  // namespace product
