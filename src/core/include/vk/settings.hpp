// A module's bounds and waits are attributes of the module, read and checked at each use, so
// that a program may change them and no value can switch a bound off by accident: a value the
// bound cannot hold (a float where a count is meant, NaN, an infinity, a text, a number past the
// bound's range, which arithmetic on it could overflow) is refused with the setting's name.
//
//   const auto most = vk::bound_setting("MAX_KEYS", {.none = true});     // None: nothing, no bound
//   const long long limit = *vk::bound_setting("READ_LIMIT", {.least = 1});
//   const auto wait = vk::seconds_setting("HANDSHAKE_TIMEOUT", {.none = true});
//   const double rate = *vk::amount_setting("FRAMES_PER_SECOND");      // a rate, money, a size
//   const auto origins = vk::texts_setting("ALLOWED_ORIGINS", "origins");  // None, or texts
//
//   -> ValueError: setting halvix.tellvane.MAX_HANDSHAKES must be None or an int from 0 to
//      1099511627776, not 1000000000000000000000000000000
//
// The module read is the caller's own (the build names it for each module).
#pragma once

#include <optional>
#include <string_view>

#include <nanobind/nanobind.h>
#include <vk/api.hpp>
#include <vk/py.hpp>

namespace vk {

// The largest count or size a bound setting may hold (2**40, a terabyte): past any memory, and
// small enough that a few such values added or multiplied by a count of connections stay far
// inside a 64-bit integer.
inline constexpr long long kSettingCeiling = 1LL << 40;

// The largest wait, in seconds (about 115 days): past it a wait is no bound at all.
inline constexpr double kSecondsCeiling = 1e7;

// The largest amount that need not be whole (a rate, money): 2**53, past which a float no longer
// holds every whole number, so that sums of such amounts stay exact to the unit.
inline constexpr double kAmountCeiling = 9007199254740992.0;

// A value refused by one of these readers: the TypeError or ValueError it raises (its message
// names the setting), thrown as a type of its own, so that a caller that answers a bad setting
// apart from other failures catches the refusal by its type.
//
//   try { ... vk::texts_setting("ALLOWED_ORIGINS", "origins") ... }
//   catch (vk::SettingRefusal& refused) { return misconfigured(refused); }
class VK_API SettingRefusal : public nb::python_error {
  public:
    SettingRefusal() = default;  // the refusal the reader has just raised
};

// Raises `kind` (TypeError or ValueError) with `message`, which names the setting, as a
// SettingRefusal: for a module's own reader of a setting these readers do not cover, so that its
// refusals are caught as theirs are.
[[noreturn]] VK_API void refuse_setting(nb::handle kind, std::string_view message);

struct BoundRange {
    long long least = 0;
    long long most = kSettingCeiling;
    bool none = false;  // None stands for "no bound" (the reader answers nothing)
};

struct SecondsRange {
    double least = 0;
    double most = kSecondsCeiling;
    bool none = false;  // None stands for "no bound" (the reader answers nothing)
};

struct AmountRange {
    double least = 0;
    double most = kAmountCeiling;
    bool none = false;  // None stands for "no bound" (the reader answers nothing)
};

// <module>.name: an int (not a bool) within the range, or nothing for an allowed None. A value
// of another kind is a TypeError, one out of the range a ValueError, both naming the setting.
VK_API std::optional<long long> bound_setting(const char* name, BoundRange range = {},
                                              const char* module = VK_MODULE_NAME);

// <module>.name: a number of seconds (an int or a float, not a bool), finite and within the
// range, or nothing for an allowed None; refused as bound_setting refuses.
VK_API std::optional<double> seconds_setting(const char* name, SecondsRange range = {},
                                             const char* module = VK_MODULE_NAME);

// <module>.name: an amount that need not be whole (a rate, money), read and refused as
// seconds_setting reads and refuses a wait.
VK_API std::optional<double> amount_setting(const char* name, AmountRange range = {},
                                            const char* module = VK_MODULE_NAME);

// <module>.name: None (nothing), or a list, tuple or set of texts (`what` names them in the
// refusal: "origins"), answered as a list. A text alone, or a collection holding anything but
// texts, is a TypeError naming the setting.
VK_API std::optional<nb::list> texts_setting(const char* name, const char* what,
                                             const char* module = VK_MODULE_NAME);

}  // namespace vk
