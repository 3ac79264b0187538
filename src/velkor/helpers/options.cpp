// The option fields of a contract, as the tables show them.
//
// parseContractOptionFields(contract, target): for an option, a futures option or a warrant,
// writes its right under "PC" (one capital letter), its expiry under "date" ("YYYY-MM-DD";
// an expiry that is not eight digits is written as the broker gives it) and its strike
// under "strike" (a float). Other contracts, combinations included, write nothing.
#include <cctype>
#include <string>

#include <vk/numbers.hpp>
#include <vk/vk.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

nb::str iso_expiry(const std::string& expiry) {
    if (expiry.size() != 8 || !vk::all_digits(expiry)) return nb::str(expiry.c_str());
    const std::string iso = expiry.substr(0, 4) + "-" + expiry.substr(4, 2) + "-" + expiry.substr(6, 2);
    return nb::str(iso.c_str());
}

void parse_contract_option_fields(nb::handle contract, nb::handle target) {
    const std::string secType = vk::str(contract.attr("secType"));
    if (secType != "OPT" && secType != "FOP" && secType != "WAR") return;
    const std::string right = vk::str(contract.attr("right"));
    const std::string letter =
        right.empty() ? std::string()
                      : std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(right[0]))));
    target["PC"_s] = nb::str(letter.c_str());
    target["date"_s] = iso_expiry(vk::str(contract.attr("lastTradeDateOrContractMonth")));
    target["strike"_s] = vk::builtin("float")(contract.attr("strike"));
}

}  // namespace

VK_MODULE_PART(options, m) {
    m.def("parseContractOptionFields", &parse_contract_option_fields, "contract"_a, "target"_a,
          "Writes an option's right (\"PC\"), expiry (\"date\", YYYY-MM-DD) and strike (\"strike\") into "
          "`target`; other contracts write nothing.");
}
