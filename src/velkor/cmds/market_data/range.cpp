// The `range` command: writes the option symbols of every put and call whose strike lies
// strictly within `width` of the underlying's current price, for every expiration from today
// (US/Eastern, the host's clock) on, to "strikes-<root>.txt" in the working directory, and
// logs them. It adds the underlying's quote (`add`), reads the strikes through `chain`, and
// waits, without limit, until the quote has both its last price and its close.
//
// The root is the rename when one is given (the SPX strikes as SPXW), else the symbol; a root
// holding a path separator is refused, so the file always lands in the working directory.
#include <cmath>
#include <string>

#include <velkor/cmds/kit/kit.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr const char* kHelp = R"(Print OCC option symbols for an underlying with specified strike width range.

    Usage:
        range <symbol> <width>

    Arguments:
        * symbol: Underlying symbol
        * width: Strike width from ATM (e.g., 5 = ATM ±5 strikes)

    Returns:
        OCC symbols printed to console. No return value.

    Examples:
        # Print range with ±5 strikes
        range AAPL 5
    )";

constexpr const char* kRenameDesc =
    "Optionally rename the generated strike with a different symbol name (e.g. 'range SPX 20 SPXW')";

nb::object rename_of(nb::handle words) {
    if (nb::len(words) == 0) return nb::none();
    return words[0].attr("upper")();
}

bool is_nan(nb::handle value) {
    return std::isnan(nb::cast<double>(vk::builtin("float")(value)));
}

// The first finite value of (last, close).
nb::object current_price(nb::handle entry) {
    for (const char* field : {"last", "close"}) {
        nb::object value = entry.attr(field);
        if (std::isfinite(nb::cast<double>(vk::builtin("float")(value)))) return value;
    }
    vk::raise(PyExc_ValueError, "no finite price for {}", entry.attr("contract"));
}

vk::Coro run(nb::object self) {
    nb::object state = self.attr("state");
    nb::object symbol = self.attr("symbol");
    nb::object width = self.attr("width");
    nb::object rename = self.attr("rename");
    nb::object root = rename.is_none() ? symbol : rename;

    co_await self.attr("runoplive")("add", nb::str("\"{}\"").format(symbol));
    nb::object chains = co_await self.attr("runoplive")("chain", symbol);

    nb::object quotes = state.attr("quoteState");
    if (!vk::contains(quotes, symbol))
        vk::raise(PyExc_LookupError, "[{}] No live quote to read a price from", symbol);
    nb::object entry = quotes[symbol];
    while (is_nan(entry.attr("last")) || is_nan(entry.attr("close"))) {
        vk::log::info("[{}] Waiting for price to populate...", symbol);
        co_await vk::sleep(0.25);
    }
    nb::object price = current_price(entry);
    nb::object low = price - width;
    nb::object high = price + width;
    vk::log::info("[{} :: {}] Providing option chain range between [{}, {}] using current price {:,.2f}",
                  symbol, width, low, high, price);

    nb::object now = product::now_eastern(state);
    const std::string today =
        vk::str(nb::str("{:04d}{:02d}{:02d}").format(now.attr("year"), now.attr("month"), now.attr("day")));
    nb::object optionSymbol = vk::attr_path<"velkor.helpers.optionSymbol">();
    nb::list names;
    product::Pace pace;  // a wide range is thousands of strikes: the loop gets its turns meanwhile
    if (!vk::contains(chains, symbol)) vk::raise(PyExc_LookupError, "[{}] No strikes came back", symbol);
    for (nb::handle pair : vk::builtin("sorted")(chains[symbol].attr("items")())) {
        nb::object date = pair[0];
        if (vk::str(date) < today) {
            vk::log::warning("[{}] Skipping date because it's in the past...", date);
            continue;
        }
        vk::log::info("[{}] Using date as basis for strike generation...", date);
        for (nb::handle strike : pair[1]) {
            if (!(low < strike && strike < high)) continue;
            names.append(optionSymbol(root, date, "P", strike, ""));
            names.append(optionSymbol(root, date, "C", strike, ""));
        }
        if (pace.due()) co_await vk::sleep(0);
    }
    for (nb::handle name : names) {
        vk::log::info("Got: {}", name);
        if (pace.due()) co_await vk::sleep(0);
    }

    const std::string rootText = vk::str(root);
    if (rootText.find('/') != std::string::npos || rootText.find('\\') != std::string::npos)
        vk::raise(PyExc_ValueError, "A strike file root cannot hold a path separator: {}", root);
    nb::object filename = nb::str("strikes-{}.txt").format(root);
    nb::object text = nb::str("\n").attr("join")(names) + nb::str("\n");
    vk::attr_path<"pathlib.Path">()(filename).attr("write_text")(text, "encoding"_a = "utf-8");
    vk::log::info("[{} :: {}] Saved strikes to: {}", symbol, width, filename);
    co_return nb::none();
}

}  // namespace

VK_MODULE(range, m) {
    nb::handle str = vk::builtin("str");
    cmd::Command(m, "IOpOptionChainRange", {"range"})
        .doc(kHelp)
        .arg("symbol", {.convert = nb::cpp_function(&product::upper, nb::name("upper")), .annotation = str})
        .arg("width", {.convert = cmd::number_converter(vk::kFiniteReal), .annotation = vk::builtin("float")})
        .arg("*rename", {.desc = kRenameDesc, .convert = nb::cpp_function(&rename_of, nb::name("rename_of"))})
        .run(&run);
}
