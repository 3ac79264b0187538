// The `cash` command: available funds and net liquidation at one, two and four times, each with
// a buffered variant (the multiple divided by 1.1), as a table and as unformatted numbers.
#include <array>
#include <string>

#include <halvix/frame.hpp>
#include <velkor/cmds/kit/kit.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr const char* kHelp = R"(Display cash and buying power projections.

    Usage:
        cash

    Arguments:
        None

    Returns:
        Dictionary with keys:
            - available_funds: Current available funds
            - net_liquidation: Net liquidation value
            - cash: Available cash at different margin levels
            - net: Net values at different margin levels

    Examples:
        # Show cash projections
        cash
    )";

// The full row (x1, x2, x4) and the buffer row (each multiple / 1.1), in the account value's
// own number type: the multiple is formed first, then divided.
struct Projection {
    std::array<nb::object, 3> full, buffer;
};

Projection project(nb::handle value) {
    const nb::float_ cushion(1.1);
    Projection p;
    p.full = {nb::borrow(value), value * nb::int_(2), value * nb::int_(4)};
    for (size_t i = 0; i < 3; ++i) p.buffer[i] = p.full[i] / cushion;
    return p;
}

nb::list formatted(const std::array<nb::object, 3>& row) {
    nb::list out;
    for (const nb::object& v : row) out.append(nb::str("$") + nb::str(vk::builtin("format")(v, ",.2f")));
    return out;
}

nb::dict named(const Projection& p, std::array<const char*, 3> fullNames) {
    static constexpr std::array<const char*, 3> kBuffer = {"buffer_full", "buffer_overnight", "buffer_day"};
    nb::dict out;
    for (size_t i = 0; i < 3; ++i) out[fullNames[i]] = p.full[i];
    for (size_t i = 0; i < 3; ++i) out[kBuffer[i]] = p.buffer[i];
    return out;
}

vk::Coro run(nb::object self) {
    nb::object status = self.attr("state").attr("accountStatus");
    nb::object available = status["AvailableFunds"];
    const Projection avail = project(available);
    nb::object net = status["NetLiquidation"];
    const Projection nets = project(net);

    nb::dict rows;
    rows["Avail Full"] = formatted(avail.full);
    rows["Avail Buffer"] = formatted(avail.buffer);
    rows["Net Full"] = formatted(nets.full);
    rows["Net Buffer"] = formatted(nets.buffer);
    nb::list columns;
    for (const char* column : {"Cash", "Overnight", "Day"}) columns.append(nb::str(column));
    nb::object df = vk::import("pandas")
                        .attr("DataFrame")
                        .attr("from_dict")(rows, "orient"_a = "index", "columns"_a = columns);
    halvix::printFrame(df);

    co_return product::answer(
        {{"available_funds", available},
         {"net_liquidation", net},
         {"cash", named(avail, {"available_full", "available_overnight", "available_day"})},
         {"net", named(nets, {"net_full", "net_overnight", "net_day"})}});
}

}  // namespace

VK_MODULE(cash, m) {
    cmd::Command(m, "IOpCash", {"cash"}).doc(kHelp).gateway().run(&run);
}
