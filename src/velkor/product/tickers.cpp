/*
 * Picks the field that holds a ticker's open interest, turning to the contract's type and right
 * only when the ticker's own value is None or NaN.
 */
#include "velkor/product/tickers.hpp"

#include <cmath>

#include <vk/vk.hpp>

namespace product {

namespace {

bool arrived(nb::handle value) {
    if (value.is_none()) return false;
    // Zero counts as arrived; only a float is cast and tested for NaN.
    return !(nb::isinstance<nb::float_>(value) && std::isnan(nb::cast<double>(value)));
}

}  // namespace

nb::object open_interest(nb::handle ticker) {
    nb::object own = ticker.attr("openInterest");
    if (arrived(own)) return own;
    const nb::object contract = ticker.attr("contract");
    const nb::object kind = contract.attr("secType");
    if (!kind.equal(nb::str("OPT")) && !kind.equal(nb::str("FOP"))) return own;
    // The first letter decides, in either case: "C" and "call" read alike.
    const nb::object right = nb::str(contract.attr("right")).attr("upper")();
    if (vk::truthy(right.attr("startswith")("C"))) return ticker.attr("callOpenInterest");
    if (vk::truthy(right.attr("startswith")("P"))) return ticker.attr("putOpenInterest");
    return own;
}

}  // namespace product
