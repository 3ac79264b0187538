// The Velkor C++ runtime: include this one header.
//
//   buffer.hpp  bytes read in place through the buffer protocol (vk::BytesView)
//   bytes.hpp   a bytes object's data in place, bytes filled in place, a buffer's front taken off
//   check.hpp   argument type checks with the interpreter's wording
//   coro.hpp    C++20 coroutines and async generators that Python awaits
//   record.hpp  dataclass record types with C++ methods
//   refwords.hpp object references and counts in one run of words, for a walk checked again
//   error.hpp   raising Python exceptions (with cause and context)
//   gc.hpp      cycle-collector slots from a class's listed references
//   file.hpp    files replaced in one step (temporary beside the target, fsync, rename)
//   guard.hpp   clean-up calls at scope exit (vk::AtExit, vk::KeyLock)
//   json.hpp    JSON text of a message for a browser (non-finite numbers as null)
//   log.hpp     loguru logging attributed to the C++ call site
//   module.hpp  VK_MODULE, the module definition every module uses
//   numbers.hpp numbers read from records and typed words: the one home of number reading
//   py.hpp      cached imports and attribute paths
//   settings.hpp a module's bounds and waits, read at use and refused by name when unusable
//   slots.hpp   type slots a hot type takes over (subscript)
//   text.hpp    "{}" templates, format(), str pieces and code points
#pragma once

#include "vk/buffer.hpp"
#include "vk/bytes.hpp"
#include "vk/check.hpp"
#include "vk/coro.hpp"
#include "vk/error.hpp"
#include "vk/file.hpp"
#include "vk/gc.hpp"
#include "vk/guard.hpp"
#include "vk/json.hpp"
#include "vk/log.hpp"
#include "vk/module.hpp"
#include "vk/numbers.hpp"
#include "vk/py.hpp"
#include "vk/record.hpp"
#include "vk/refwords.hpp"
#include "vk/settings.hpp"
#include "vk/slots.hpp"
#include "vk/text.hpp"
