// The Tradier option-chain request and the open interest read from it.
//
// The service's base address is the setting VELKOR_TRADIER_URL (the production API host by
// default) and its token TRADIER_KEY, both read at each call; the token is sent only in the
// Authorization header and never logged. A user's symbol or expiration reaches the service only
// as a query value.
#include <optional>
#include <utility>

#include <vk/vk.hpp>

#include "velkor/product/services.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr const char* kDefaultBase = "https://api.tradier.com";
constexpr const char* kChainPath = "/v1/markets/options/chains";
constexpr const char* kService = "option-chain service";

nb::object setting(const char* name) {
    return vk::attr_path<"os.environ.get">()(name);
}

std::string chain_url() {
    const nb::object base = setting("VELKOR_TRADIER_URL");
    std::string url = vk::truthy(base) ? vk::str(base) : kDefaultBase;
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url + kChainPath;
}

// One GET of the chain of `symbol` at `expiration` (YYYY-MM-DD): the decoded answer as a map,
// or None without a token or for a JSON null. HTTP and decoding errors reach the caller.
vk::Coro fetch_chain_oi_from_tradier(nb::object symbol, nb::object expiration) {
    const nb::object token = setting("TRADIER_KEY");
    if (!vk::truthy(token)) co_return nb::none();
    const nb::object client = vk::attr_path<"httpx.AsyncClient">()();
    co_await client.attr("__aenter__")();
    nb::object response;
    std::optional<nb::python_error> failure;  // raised again once the client is closed
    try {
        nb::dict params, headers;
        params["symbol"] = symbol;
        params["expiration"] = expiration;
        headers["Authorization"] = nb::str("Bearer ") + nb::str(token);
        headers["Accept"] = "application/json";
        response = co_await client.attr("get")(chain_url(), "params"_a = params, "headers"_a = headers);
    } catch (nb::python_error& e) {
        product::service::drop_frames(e.value());
        failure.emplace(std::move(e));
    }
    co_await client.attr("__aexit__")(nb::none(), nb::none(), nb::none());
    if (failure) throw std::move(*failure);
    const nb::object answer = response.attr("json")();
    if (answer.is_none()) co_return nb::none();
    if (!nb::isinstance<nb::dict>(answer)) {
        vk::raise(PyExc_TypeError, "expected a map from the option chain, got {}",
                  nb::type_name(answer.type()));
    }
    co_return answer;
}

// The option records of a chain answer: "options"."option", a list (one record alone is
// taken as a list of one; a null or missing member as none).
nb::list option_records(nb::handle answer) {
    nb::list records;
    const nb::object options = answer.attr("get")("options");
    if (!nb::isinstance<nb::dict>(options)) return records;
    const nb::object option = options.attr("get")("option");
    if (nb::isinstance<nb::dict>(option)) {
        records.append(option);
    } else if (nb::isinstance<nb::list>(option)) {
        for (nb::handle record : option) {
            if (nb::isinstance<nb::dict>(record)) records.append(record);
        }
    }
    return records;
}

bool is_real(nb::handle value) {
    return (nb::isinstance<nb::int_>(value) && !nb::isinstance<nb::bool_>(value)) ||
           nb::isinstance<nb::float_>(value);
}

// Open interest by (strike, side) from a chain answer: strikes as floats, sides as Tradier
// writes them ("call", "put"); records without strike or side add nothing.
nb::dict open_interest(nb::handle answer) {
    nb::dict oi;
    for (nb::handle record : option_records(answer)) {
        const nb::object strike = record.attr("get")("strike");
        const nb::object side = record.attr("get")("option_type");
        if (!is_real(strike) || !vk::truthy(strike) || !vk::truthy(side)) continue;
        nb::object count = record.attr("get")("open_interest");
        if (!is_real(count)) count = nb::int_(0);
        const nb::tuple key = nb::make_tuple(nb::float_(nb::cast<double>(strike)), side);
        oi[key] = oi.attr("get")(key, nb::int_(0)) + count;
    }
    return oi;
}

// The chain answer of `symbol` at `expiration`; None without a token, said in a warning (every
// command that reads a chain says it the same way). A failed request reaches the caller.
vk::Coro option_chain_from_tradier(nb::object symbol, nb::object expiration) {
    if (!vk::truthy(setting("TRADIER_KEY"))) {
        vk::log::warning("[tradier] TRADIER_KEY is not set: no option chain for {} {}", symbol, expiration);
        co_return nb::none();
    }
    co_return co_await vk::attr_path<"velkor.helpers.fetch_chain_oi_from_tradier">()(symbol, expiration);
}

// The open-interest map of `symbol`'s chain at `expiration`; None when no chain could be had
// (no token, an unreachable or failing service), with a warning that says why.
vk::Coro get_option_chain_oi_from_tradier(nb::object symbol, nb::object expiration) {
    nb::object answer;
    try {
        answer = co_await option_chain_from_tradier(symbol, expiration);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        vk::log::warning("[tradier] Option chain request for {} {} failed: {}", symbol, expiration,
                         product::service::describe(kService, e.value()));
        co_return nb::none();
    }
    if (answer.is_none()) co_return nb::none();
    // A chain answer always has "options" (null for a date without options); anything else is
    // the service's refusal (a fault for a bad token), said rather than read as no options.
    if (!vk::contains(answer, nb::str("options")))
        vk::log::warning("[tradier] Option chain request for {} {} answered without a chain: {}", symbol,
                         expiration, vk::builtin("repr")(answer));
    co_return open_interest(answer);
}

}  // namespace

VK_MODULE_PART(tradier, m) {
    vk::def_coroutine(m, "fetch_chain_oi_from_tradier", &fetch_chain_oi_from_tradier, "symbol"_a,
                      "expiration"_a, "Fetch option chain OI from Tradier API.");
    m.def("optionRecords", &option_records, "answer"_a,
          "The option records of a chain answer (\"options\".\"option\"): a list of maps; a single map is a "
          "list of one, anything else none.");
    vk::def_coroutine(m, "optionChainFromTradier", &option_chain_from_tradier, "symbol"_a, "expiration"_a,
                      "The option chain answer of `symbol` at `expiration` (YYYY-MM-DD); None without "
                      "TRADIER_KEY, said in a warning. A failed request reaches the caller.");
    vk::def_coroutine(m, "getOptionChainOIFromTradier", &get_option_chain_oi_from_tradier, "symbol"_a,
                      "expiration"_a,
                      "Open interest of `symbol`'s options expiring on `expiration` (YYYY-MM-DD) as a map "
                      "(strike, side) -> open interest; None when no chain could be fetched.");
}
