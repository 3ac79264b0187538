// The `dge` command: dealer gamma exposure of one option expiration, from Tradier's open
// interest, the underlying's live price and implied volatility, and Black-Scholes gamma.
//
// The expiration argument: YYYY-MM-DD, YY-MM-DD (one-digit month or day padded), YYYYMMDD,
// YYMMDD, MM-DD (in the host's current year, US/Eastern) or an option symbol in OCC form. Any
// other text, or digits that are no calendar date, answer with the usage line before anything
// is asked of the host or of Tradier.
//
// A NaN last price or volatility has not arrived: it answers as missing. Days to expiry count
// from the host's date (US/Eastern), so the simulated clock decides them. Option records whose
// strike or open interest is no number are passed over like those without one.
#include <Python.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include <velkor/cmds/kit/kit.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr const char* kModuleDoc = "Command: dge - Dealer Gamma Exposure analysis.\n\nCategory: Utilities";

constexpr const char* kHelp = R"(Calculate Dealer Gamma Exposure (DGE) for an options expiration.

    DGE = Gamma × OpenInterest × SpotPrice × 100
    Gamma is computed via Black-Scholes using ATM implied volatility from IBKR.
    OI comes from Tradier.

    Usage:
        dge <SYMBOL> <EXPIRATION>

    Arguments:
        * symbol: Underlying symbol (e.g., AAPL, NVDA, SPY)
        * expiration: Expiration date (e.g., 04-17, 2026-04-17)

    Requires:
        - Symbol must be added via 'add <symbol>' first (for IBKR live quote + IV)
        - TRADIER_KEY env var set (for OI data)

    Examples:
        dge AAPL 04-17
        dge NVDA 05-01
    )";

constexpr const char* kUsage = "Usage: dge <SYMBOL> <EXPIRATION> (e.g., dge AAPL 04-17)";

constexpr double kDaysPerYear = 365.0;
constexpr Py_ssize_t kTopStrikes = 10;

// ---------------------------------------------------------------------------- gamma

constexpr double kRate = 0.05;

// Black-Scholes gamma, each step rounded as written (the module is built without fused
// multiply-add). No time, volatility or spot: 0.0.
double gamma_of(double spot, double strike, double iv, double t_years, double rate) {
    if (t_years <= 0 || iv <= 0 || spot <= 0) return 0.0;
    if (strike == 0) vk::raise(PyExc_ZeroDivisionError, "float division by zero");
    const double x = spot / strike;
    if (x <= 0) vk::raise(PyExc_ValueError, "math domain error");
    const double L = std::log(x);
    const double m = ((0.5 * iv) * iv + rate) * t_years;
    const double s = std::sqrt(t_years);
    const double d1 = (L + m) / (iv * s);
    const double n = std::exp((-0.5 * d1) * d1) / std::sqrt(2 * std::numbers::pi);
    return n / ((spot * iv) * s);
}

double bsm_gamma(nb::handle spot, nb::handle strike, nb::handle iv, nb::handle t_years, nb::handle rate) {
    return gamma_of(
        vk::expect_double(spot, "bsm_gamma", "spot"), vk::expect_double(strike, "bsm_gamma", "strike"),
        vk::expect_double(iv, "bsm_gamma", "iv"), vk::expect_double(t_years, "bsm_gamma", "t_years"),
        vk::expect_double(rate, "bsm_gamma", "rate"));
}

// ---------------------------------------------------------------------------- expiration

bool is_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

std::string padded(const std::string& part) {
    return part.size() < 2 ? std::string(2 - part.size(), '0') + part : part;
}

std::vector<std::string> split_dashes(const std::string& text) {
    std::vector<std::string> parts(1);
    for (const char c : text) {
        if (c == '-') {
            parts.emplace_back();
        } else {
            parts.back() += c;
        }
    }
    return parts;
}

bool day_part(const std::string& part) {
    return vk::all_digits(part) && part.size() <= 2;
}

// The compact expiration (YYMMDD or YYYYMMDD) of a typed one, or nothing when it is no date.
std::optional<std::string> compact_expiration(const std::string& typed, long year) {
    const std::vector<std::string> parts = split_dashes(typed);
    if (typed.size() > 10 && is_letter(typed[0])) {  // an OCC option symbol
        const std::string rest = typed.substr(0, typed.size() - 9);
        return rest.substr(rest.size() > 6 ? rest.size() - 6 : 0);
    }
    if (parts.size() == 3) {
        const std::string& head = parts[0];
        if (!vk::all_digits(head) || (head.size() != 2 && head.size() != 4)) return std::nullopt;
        if (!day_part(parts[1]) || !day_part(parts[2])) return std::nullopt;
        return head + padded(parts[1]) + padded(parts[2]);
    }
    if (parts.size() == 2) {
        if (!day_part(parts[0]) || !day_part(parts[1])) return std::nullopt;
        return padded(std::to_string(((year % 100) + 100) % 100)) + padded(parts[0]) + padded(parts[1]);
    }
    if (parts.size() == 1) return typed;
    return std::nullopt;
}

// YYYY-MM-DD of a compact expiration, when it is a calendar date.
std::optional<std::string> tradier_expiration(const std::string& compact) {
    std::string full;
    if (compact.size() == 8 && vk::all_digits(compact)) {
        full = compact;
    } else if (compact.size() == 6 && vk::all_digits(compact)) {
        full = "20" + compact;
    } else {
        return std::nullopt;
    }
    const std::string text = full.substr(0, 4) + "-" + full.substr(4, 2) + "-" + full.substr(6, 2);
    try {
        vk::attr_path<"datetime.date.fromisoformat">()(vk::pystr(text));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return std::nullopt;
    }
    return text;
}

// ---------------------------------------------------------------------------- inputs

// A ticker field as a price: None, zero and NaN (not arrived) are missing.
std::optional<double> live_value(nb::handle ticker, const char* name) {
    const nb::object value = vk::builtin("getattr")(ticker, name, nb::none());
    if (!vk::truthy(value)) return std::nullopt;
    const double number = nb::cast<double>(vk::builtin("float")(value));
    if (std::isnan(number)) return std::nullopt;
    return number;
}

bool is_number(nb::handle value) {
    return (nb::isinstance<nb::int_>(value) && !nb::isinstance<nb::bool_>(value)) ||
           nb::isinstance<nb::float_>(value);
}

// ---------------------------------------------------------------------------- exposure

// One side's exposure by strike, in the order strikes were first stored.
struct Side {
    nb::dict byStrike;  // strike -> exposure (a later record of a strike replaces the value)
    nb::object openInterest = nb::int_(0);

    void add(nb::handle strike, double exposure, nb::handle oi) {
        byStrike[strike] = nb::float_(exposure);
        openInterest = openInterest + nb::borrow(oi);
    }

    nb::object total() const { return vk::builtin("sum")(byStrike.values()); }

    // The strike of the largest exposure (the first of equals), or None.
    nb::object wall() const {
        nb::object best = nb::none();
        double most = 0;
        for (auto [strike, exposure] : byStrike) {
            const double value = nb::cast<double>(exposure);
            if (best.is_none() || value > most) {
                best = nb::borrow(strike);
                most = value;
            }
        }
        return best;
    }

    // The ten largest exposures by size, ties in map order, as result rows.
    nb::list top() const {
        std::vector<std::pair<nb::object, double>> pairs;
        for (auto [strike, exposure] : byStrike)
            pairs.emplace_back(nb::borrow(strike), nb::cast<double>(exposure));
        std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
            return std::fabs(a.second) > std::fabs(b.second);
        });
        nb::list rows;
        for (size_t i = 0; i < pairs.size() && i < static_cast<size_t>(kTopStrikes); ++i) {
            rows.append(product::answer(
                {{"strike", pairs[i].first}, {"dge", rounded(nb::float_(pairs[i].second), 0)}}));
        }
        return rows;
    }

    static nb::object rounded(nb::handle value, int digits) { return vk::builtin("round")(value, digits); }
};

// Years from the host's date to `expiration` (YYYY-MM-DD): a day at least, 30 days when the
// text is no ISO date.
double years_to(nb::handle state, nb::handle expiration) {
    const nb::object today = product::now_eastern(state).attr("date")().attr("to_stdlib")();
    try {
        const nb::object expiry = vk::attr_path<"datetime.date.fromisoformat">()(expiration);
        const double days = nb::cast<double>((expiry - today).attr("days"));
        const double years = days / kDaysPerYear;
        return years <= 0 ? 1.0 / kDaysPerYear : years;
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return 30.0 / kDaysPerYear;
    }
}

nb::object exposure_answer(nb::handle state, nb::handle symbol, const std::string& expiration,
                           const std::string& tradier, double spot, double iv, nb::handle chain) {
    const nb::list options(vk::import("velkor.helpers").attr("optionRecords")(chain));
    if (nb::len(options) == 0) {
        return product::error_answer(
            vk::format("No options returned from Tradier for {} {}.", symbol, vk::pystr(tradier)));
    }
    nb::object expDate = nb::none();
    for (nb::handle option : options) {
        const nb::object date = option.attr("get")("expiration_date");
        if (vk::truthy(date)) {
            expDate = date;
            break;
        }
    }
    if (expDate.is_none()) {
        return product::error_answer(vk::format("No expiration_date in Tradier response for {}.", symbol));
    }
    const double t_years = years_to(state, expDate);
    vk::log::info("[dge] T = {:.4f} years, {} contracts in chain", nb::float_(t_years), nb::len(options));

    Side calls, puts;
    for (nb::handle option : options) {
        const nb::object strike = option.attr("get")("strike");
        const nb::object type = option.attr("get")("option_type");
        nb::object oi = option.attr("get")("open_interest");
        if (!vk::truthy(oi)) oi = nb::int_(0);
        if (!vk::truthy(strike) || !vk::truthy(type) || oi.equal(nb::int_(0))) continue;
        if (!is_number(strike) || !is_number(oi)) continue;
        const double gamma = gamma_of(spot, nb::cast<double>(strike), iv, t_years, kRate);
        const double exposure = ((gamma * nb::cast<double>(oi)) * spot) * 100;
        (type.equal(nb::str("call")) ? calls : puts).add(strike, exposure, oi);
    }
    const nb::object callTotal = calls.total(), putTotal = puts.total();
    const nb::object net = callTotal - putTotal;
    const nb::object callWall = calls.wall(), putWall = puts.wall();
    vk::log::info("[dge] Done. Call DGE: {:,.0f}, Put DGE: {:,.0f}, Net: {:,.0f}", callTotal, putTotal, net);
    vk::log::info("[dge] Gamma wall - Call: {}, Put: {}", callWall, putWall);
    return product::answer({{"symbol", nb::borrow(symbol)},
                            {"expiration", vk::pystr(expiration)},
                            {"tradier_expiration", vk::pystr(tradier)},
                            {"underlying_price", Side::rounded(nb::float_(spot), 2)},
                            {"implied_volatility", Side::rounded(nb::float_(iv), 4)},
                            {"time_to_expiry_years", Side::rounded(nb::float_(t_years), 4)},
                            {"total_call_dge", Side::rounded(callTotal, 0)},
                            {"total_put_dge", Side::rounded(putTotal, 0)},
                            {"net_dge", Side::rounded(net, 0)},
                            {"total_call_oi", calls.openInterest},
                            {"total_put_oi", puts.openInterest},
                            {"gamma_wall_call", callWall},
                            {"gamma_wall_put", putWall},
                            {"call_dge_by_strike", calls.top()},
                            {"put_dge_by_strike", puts.top()}});
}

// ---------------------------------------------------------------------------- the run

vk::Coro run(nb::object self) {
    const nb::object state = self.attr("state");
    const nb::list args(self.attr("args"));
    if (nb::len(args) < 2) co_return product::error_answer(kUsage);
    const nb::object symbol = nb::str(args[0]).attr("upper")();
    const std::string typed = vk::str(args[1]);
    const long year = nb::cast<long>(product::now_eastern(state).attr("year"));
    const std::optional<std::string> expiration = compact_expiration(typed, year);
    const std::optional<std::string> tradier = expiration ? tradier_expiration(*expiration) : std::nullopt;
    if (!tradier) {
        vk::log::warning("[dge] {} is no expiration date", nb::repr(args[1]));
        co_return product::error_answer(kUsage);
    }
    vk::log::info("[dge] Symbol: {}, Expiration: {} (Tradier: {})", symbol, vk::pystr(*expiration),
                  vk::pystr(*tradier));

    const nb::object unqualified = cmd::helpers::contract_for_name(symbol);
    const std::string notFound = vk::format("Could not find contract for {}", symbol);
    if (!vk::truthy(unqualified)) co_return product::error_answer(notFound);
    const nb::list qualified(co_await state.attr("qualify")(unqualified));
    if (nb::len(qualified) != 1 || !product::is_qualified(qualified[0]))
        co_return product::error_answer(notFound);
    const nb::object symkey = cmd::helpers::lookup_key(qualified[0]);
    const nb::object entry = state.attr("quoteState").attr("get")(symkey);
    if (!vk::truthy(entry)) {
        co_return product::error_answer(
            vk::format("Symbol {} not found. Add it first with 'add {}'.", symbol, symbol));
    }
    const nb::object ticker = entry.attr("ticker");
    const std::optional<double> spot = live_value(ticker, "last"),
                                iv = live_value(ticker, "impliedVolatility");
    if (!spot)
        co_return product::error_answer(
            vk::format("No live price for {}. Add with 'add {}' first.", symbol, symbol));
    if (!iv) {
        co_return product::error_answer(
            vk::format("No implied volatility for {}. Add with 'add {}' first.", symbol, symbol));
    }
    vk::log::info("[dge] Spot: ${:.2f}, IV: {:.2%}", nb::float_(*spot), nb::float_(*iv));

    const nb::object fetch = vk::module_global("option_chain_from_tradier");
    const nb::object chain = co_await fetch(symbol, vk::pystr(*tradier));
    if (!vk::truthy(chain)) {
        co_return product::error_answer(
            vk::format("Could not fetch OI from Tradier for {} {}.", symbol, vk::pystr(*tradier)));
    }
    co_return exposure_answer(state, symbol, *expiration, *tradier, *spot, *iv, chain);
}

}  // namespace

VK_MODULE(dge, m) {
    m.doc() = kModuleDoc;
    m.attr("fetch_chain_oi_from_tradier") = vk::import("velkor.helpers").attr("fetch_chain_oi_from_tradier");
    // The request, a missing token said as the other exposure commands say it.
    m.attr("option_chain_from_tradier") = vk::import("velkor.helpers").attr("optionChainFromTradier");
    m.def("bsm_gamma", &bsm_gamma, "spot"_a, "strike"_a, "iv"_a, "t_years"_a, "rate"_a = kRate,
          "Calculate option Gamma using Black-Scholes formula.");
    cmd::Command(m, "IOpDGE", {"dge"}).doc(kHelp).gateway().arg("*args").run(&run);
}
