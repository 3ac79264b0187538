// What every command that reads SEC EDGAR shares: the requester identity SEC asks of automated
// clients, and loading edgartools at each run (the package is never loaded with a module).
//
// SEC refuses requests without a declared User-Agent that names a contact. The identity is
// "Velkor " + the setting VELKOR_EDGAR_EMAIL, read from the environment at every run, so a
// changed setting holds from the next command on. There is no built-in address: with the
// setting unset or blank the command answers `missing_identity_answer()` before any request.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <velkor/cmds/kit/kit.hpp>

namespace velkor::edgar {
namespace nb = nanobind;

inline constexpr const char* kEmailSetting = "VELKOR_EDGAR_EMAIL";

// The 16 descriptive columns of edgartools' XBRL statement table, in their listed order; the
// other columns are periods.
inline constexpr std::string_view kStatementMetadataColumns[] = {
    "label",
    "concept",
    "standard_concept",
    "level",
    "abstract",
    "dimension",
    "is_breakdown",
    "dimension_axis",
    "dimension_member",
    "dimension_member_label",
    "dimension_label",
    "balance",
    "weight",
    "preferred_sign",
    "parent_concept",
    "parent_abstract_concept",
};

// "Velkor <address>", or nothing when the setting is unset or blank.
inline std::optional<nb::object> requester_identity() {
    const nb::object email = vk::import("os").attr("environ").attr("get")(kEmailSetting, "").attr("strip")();
    if (nb::len(email) == 0) return std::nullopt;
    return nb::object(nb::str("Velkor ") + email);
}

inline std::string missing_identity_text() {
    return std::string("SEC EDGAR requires a contact e-mail address: set ") + kEmailSetting;
}

// The error map a command answers when the identity cannot be declared.
inline nb::object missing_identity_answer() {
    return product::error_answer(missing_identity_text());
}

// Before a command's first request: when SEC EDGAR (edgartools' base address, or the proxy the
// environment names for it) takes no connection within the setting
// velkor.helpers.EDGAR_REACH_TIMEOUT, logs that it could not be reached and raises that
// failure (its own text, such as "[Errno -2] Name or service not known") at once, where the
// library would retry for half a minute. The command's own handling then answers it.
inline void ensure_reachable() {
    const nb::object base = vk::import("edgar.config").attr("SEC_BASE_URL");
    const nb::object timeout = vk::attr_path<"velkor.helpers.EDGAR_REACH_TIMEOUT">();
    if (const auto down = product::service::unreachable(base, timeout)) {
        vk::log::warning("SEC EDGAR could not be reached: {}", *down);
        vk::raise_object(*down);
    }
}

// edgartools, loaded now (a package already loaded is reused).
inline nb::object load() {
    return nb::module_::import_("edgar");
}

// Declares the identity to `edgar_module` and answers true, or answers false (nothing
// declared, no request made) when the setting is missing.
inline bool declare_identity(nb::handle edgar_module) {
    const std::optional<nb::object> identity = requester_identity();
    if (!identity) return false;
    edgar_module.attr("set_identity")(*identity);
    return true;
}

}  // namespace velkor::edgar
