// The `align` command: adds a preset group of spreads around the money of one underlying, by
// four `straddle` runs started together (the at-the-money straddle, a strangle `points` either
// side, a put vertical and a call vertical whose near legs lie `points` and far legs
// `points` + `width` from the money), then stores the live table as this client's snapshot.
// A run that fails ends the command at once, before the snapshot.
#include <velkor/cmds/kit/kit.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr const char* kHelp = R"(Add a preset group of aligned quotes and spreads.

    Adds ATM strangle, straddle, call spread, and put spread at specified widths.

    Usage:
        align <symbol> [width]

    Arguments:
        * symbol: Underlying symbol

    Returns:
        Quotes added to live display. No return value.

    Examples:
        # Add aligned quotes
        align AAPL

        # Add with custom width
        align AAPL 10
    )";

constexpr const char* kClassDesc =
    "If you need to disambiguate your contracts, you can add a custom trading class. Default: unused";

// The far legs' distance from the money: `straddle` measures both legs of a vertical from it.
nb::object strike_width_offset(nb::handle self) {
    return self.attr("width") + self.attr("points");
}

// One `straddle` run; its failure names the run, so that the line says which of the four
// failed (its kind kept: an internal fault stays one). A width below 0 is the cause the put
// spread's run meets (it signs the widths itself): said as the width given, not as "--5.0".
vk::Coro named_run(nb::object runoplive, nb::object text, nb::object negative) {
    try {
        co_return co_await runoplive("straddle", text);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        if (!negative.is_none() && vk::contains(text, nb::str("--"))) {
            vk::raise_from(
                e.type(),
                vk::format("the run 'straddle {}' failed: the width {} given is below 0, and align "
                           "signs the put spread's widths itself",
                           text, negative),
                e);
        }
        vk::raise_from(e.type(), vk::format("the run 'straddle {}' failed: {}", text, e.value()), e);
    }
}

vk::Coro run(nb::object self) {
    nb::object symbol = self.attr("symbol");
    nb::object points = self.attr("points");
    nb::object offset = self.attr("strikeWidthOffset");
    vk::log::info("[{}] Using ATM width: {} and strike width: {}", symbol, points, offset - points);

    nb::object tradingClass = self.attr("tradingClass");
    nb::str word = nb::str("{}{}").format(
        symbol, vk::truthy(tradingClass) ? nb::str("-{}").format(tradingClass) : nb::str(""));
    nb::object runoplive = self.attr("runoplive");
    const nb::object zero = nb::int_(0);
    const nb::object negative =
        points < zero ? points : (offset < zero ? nb::object(offset - points) : nb::object(nb::none()));
    nb::list runs;
    for (const char* form : {"{} 0", "{} {}", "{} v p -{} -{}", "{} v c {} {}"}) {
        const nb::object text = nb::str(form).attr("format")(word, points, offset);
        runs.append(named_run(runoplive, text, negative).to_python());
    }
    co_await vk::attr_path<"asyncio.gather">()(*runs);
    co_await runoplive("tolvenix", "");
    co_return nb::none();
}

}  // namespace

VK_MODULE(align, m) {
    nb::handle str = vk::builtin("str");
    nb::handle number = vk::builtin("float");
    // A width straddle can read back: "1_0" or "inf" would fail in its runs, after the others.
    const nb::object real = cmd::number_converter(vk::kFiniteReal);
    cmd::Command(m, "IOpQuotesAlign", {"align"})
        .doc(kHelp)
        .gateway()
        .arg("symbol", {.convert = nb::cpp_function(&product::upper, nb::name("upper")), .annotation = str})
        .arg("points", {.convert = real, .fallback = nb::int_(10), .annotation = number})
        .arg("width", {.convert = real, .fallback = nb::int_(20), .annotation = number})
        .arg("tradingClass", {.desc = kClassDesc, .fallback = nb::str(""), .annotation = str})
        .property("strikeWidthOffset", &strike_width_offset)
        .run(&run);
}
