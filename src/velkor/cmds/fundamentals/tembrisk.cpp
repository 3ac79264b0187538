// The `tembrisk` command: a company's headline figures (revenue, margins, EPS, balance-sheet
// totals, cash flows) from SEC EDGAR through edgartools, for the latest filing or for a run of
// quarters from the company facts. Amounts in USD million, per-share amounts as filed.
//
// edgartools is loaded with the module (its global `edgar`, read at each run). Every EDGAR
// request is a blocking call made inside the coroutine; nothing is kept between runs.
#include <optional>
#include <string>
#include <utility>

#include <velkor/cmds/kit/kit.hpp>

#include "filings_glue.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr const char* kModuleHelp = R"(Command: tembrisk

Category: Fundamentals

Financial KPI summary from SEC EDGAR.

Extracts key metrics (revenue, gross profit, EPS, assets, cash flow, etc.)
from income statements, balance sheets, and cash flow statements.

Single-period path: XBRL filing (10-Q / 10-K)
Multi-period path: Company Facts API

Unit: USD million. Per-share metrics: USD/share.

Usage:
    tembrisk <symbol> [kind] [periods]

Examples:
    tembrisk AAPL           # Key KPIs (IS+BS+CF summary)
    tembrisk AAPL IS        # Income statement KPIs
    tembrisk AAPL BS        # Balance sheet KPIs
    tembrisk AAPL CF        # Cash flow KPIs
    tembrisk AAPL IS p4     # IS KPIs, 4 quarters
)";

// Describes the keys of the answer, so it has to change together with the maps built in run,
// fetch_single_period, fetch_multi_period and build_metric.
constexpr const char* kClassHelp = R"(Financial KPI summary from SEC EDGAR.

    Extracts key metrics (revenue, gross profit, EPS, assets, cash flow, etc.)
    from income statements, balance sheets, and cash flow statements. Returns
    only high-level KPIs, not full line-item hierarchies.

    Supports single-period (XBRL filing) or multi-period (Facts API) views.
    Multi-period CF falls back to single-period XBRL (Facts API has no CF).
    ADR 20-F not supported yet; use orvastel for ADR.

    Usage:
        tembrisk <symbol> [kind] [periods]

    Parameters:
        symbol   Stock ticker (e.g., AAPL, MSFT, NVDA)
        kind     Statement kind: IS, BS, CF, or omit for all (default: all)
        periods  Number of periods: p1 (default), p4, p8, all

    Returns:
        symbol           Stock symbol
        IS/BS/CF         Per-kind response (see below)

        Each kind returns:
        period(s)        Period label(s) (single) or array (multi)
        metrics          {KPI_name: {values: {period: value}, unit}}

        Unit: USD million (per-share metrics: USD/share)

    Data source: SEC EDGAR XBRL data via edgartools (no IBKR gateway needed).

    Examples:
        tembrisk AAPL
        tembrisk AAPL IS
        tembrisk AAPL BS
        tembrisk AAPL CF
        tembrisk AAPL IS p4
    )";

// Compared as text with the unit in a table entry to decide on scaling, so it must stay spelled
// exactly as in the tables below; a different spelling would divide per-share figures by a
// million.
constexpr const char* kPerShare = "USD/share";
// How many periods are requested from the facts, whatever number the user gave. The shorter
// display list is cut from the result afterwards.
constexpr int kFactsPeriods = 16;

// One row of a KPI table: the concept as it reads once its us-gaap prefix is gone, the label that
// becomes the key in the answer, and the unit that decides on scaling.
struct Concept {
    const char* name;
    const char* label;
    const char* unit;
};

// Two concepts share the label Revenue, since filers tag their sales with one or the other. They
// therefore compete for one slot in the answer, which store_metric settles.
constexpr Concept kIncome[] = {
    {"RevenueFromContractWithCustomerExcludingAssessedTax", "Revenue", "USD million"},
    {"Revenues", "Revenue", "USD million"},
    {"GrossProfit", "Gross Profit", "USD million"},
    {"OperatingIncomeLoss", "Operating Income", "USD million"},
    {"NetIncomeLoss", "Net Income", "USD million"},
    {"EarningsPerShareBasic", "EPS (Basic)", "USD/share"},
    {"EarningsPerShareDiluted", "EPS (Diluted)", "USD/share"},
};

constexpr Concept kBalance[] = {
    {"Assets", "Total Assets", "USD million"},
    {"Liabilities", "Total Liabilities", "USD million"},
    {"StockholdersEquity", "Total Equity", "USD million"},
    {"CashAndCashEquivalentsAtCarryingValue", "Cash & Equivalents", "USD million"},
    {"LongTermDebtNoncurrent", "Long-term Debt", "USD million"},
    {"Goodwill", "Goodwill", "USD million"},
};

// Capital Expenditure likewise has two concepts under one label. Amounts keep the sign they have
// in the source, as nothing here negates a payment.
constexpr Concept kCashFlow[] = {
    {"NetCashProvidedByUsedInOperatingActivities", "Operating Cash Flow", "USD million"},
    {"PaymentsToAcquirePropertyPlantAndEquipment", "Capital Expenditure", "USD million"},
    {"PaymentsToAcquireProductiveAssets", "Capital Expenditure", "USD million"},
    {"NetCashProvidedByUsedInInvestingActivities", "Investing Cash Flow", "USD million"},
    {"NetCashProvidedByUsedInFinancingActivities", "Financing Cash Flow", "USD million"},
    {"PaymentsForRepurchaseOfCommonStock", "Share Buybacks", "USD million"},
};

// Gives a Python dict from concept to a (label, unit) tuple. build_metric insists on exactly two
// parts, so a third field would have to be added in both places.
template <std::size_t N>
nb::dict concept_table(const Concept (&rows)[N]) {
    nb::dict table;
    for (const Concept& row : rows) table[row.name] = nb::make_tuple(row.label, row.unit);
    return table;
}

bool is_text(nb::handle value) {
    return nb::isinstance<nb::str>(value);
}

void expect_list(nb::handle value, const char* function, const char* parameter) {
    vk::expect(value, vk::builtin_type<nb::list>(), function, parameter);
}

void expect_int(nb::handle value, const char* function, const char* parameter, bool none_allowed = false) {
    vk::expect(value, vk::builtin_type<nb::int_>(), function, parameter, none_allowed);
}

// Read at each call rather than kept, so a module attribute replaced from Python is seen by the
// next request.
nb::object module_value(const char* name) {
    return vk::module_global(name);
}

// ---- extraction ------------------------------------------------------------------------

nb::str strip_prefix(nb::handle raw) {
    product::expect_text(raw, "_strip_prefix", "raw");
    nb::object text = nb::borrow(raw);
    // Both separators occur: "us-gaap_Revenues" and "us-gaap:Revenues" each become "Revenues". A
    // company's own prefix stays, so such a concept does not match the tables.
    text = text.attr("replace")("us-gaap_", "");
    text = text.attr("replace")("us-gaap:", "");
    return nb::borrow<nb::str>(text);
}

// float() of a raw cell; nothing when it does not convert.
std::optional<nb::object> as_float(nb::handle raw) {
    try {
        return vk::builtin("float")(raw);
    } catch (nb::python_error& e) {
        // These three are how float() refuses text, a wrong type or a huge integer, and the cell
        // is then treated as empty. Other exceptions pass on to the caller.
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError) && !e.matches(PyExc_OverflowError))
            throw;
        return std::nullopt;
    }
}

// Turns one concept's raw cells into {"values", "unit"}, keeping only the periods that have a
// number. Returns an empty dict when none has, which store_metric relies on to tell a figure from
// a gap.
nb::dict build_metric(nb::handle concept_name, nb::handle entry, nb::handle vals, nb::handle period_keys) {
    product::expect_text(concept_name, "_build_metric", "concept");
    vk::expect(entry, vk::builtin_type<nb::tuple>(), "_build_metric", "entry");
    vk::expect(vals, vk::cached<"collections.abc.Mapping">(), "_build_metric", "vals");
    expect_list(period_keys, "_build_metric", "period_keys");
    const std::size_t parts = nb::len(entry);
    if (parts != 2) {
        // Words the error as Python does when it unpacks a sequence into two names.
        if (parts < 2) vk::raise(PyExc_ValueError, "not enough values to unpack (expected 2, got {})", parts);
        vk::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    }
    const nb::object unit = nb::borrow(entry)[nb::int_(1)];
    // The unit may be something other than text in a table changed from Python; such a unit counts
    // as not per-share and the value is scaled.
    const bool per_share = is_text(unit) && vk::str(unit) == kPerShare;
    const nb::handle round = vk::builtin("round");

    nb::dict values;
    for (nb::handle key : nb::borrow<nb::list>(period_keys)) {
        // A key absent from the map is skipped like an empty cell, so asking for a period the item
        // lacks is no error.
        if (!vk::contains(vals, key)) continue;
        const nb::object raw = nb::borrow(vals)[key];
        if (raw.is_none()) continue;
        std::optional<nb::object> number = as_float(raw);
        if (!number) continue;
        const double value = nb::cast<double>(*number);
        if (value != value) continue;  // NaN: not arrived
        // Amounts go to millions with three decimals: 1,234,567,890 becomes 1234.568. Per-share
        // figures keep the converted value unrounded, as an EPS of 1.53 would vanish on that
        // scale.
        values[product::text_of(key)] = per_share ? *number : round(nb::float_(value / 1'000'000.0), 3);
    }
    nb::dict record;
    // Returned before the unit is set, because a record with a unit alone would no longer look
    // empty.
    if (nb::len(values) == 0) return record;
    record["values"] = values;
    record["unit"] = unit;
    return record;
}

// The KPI record of one matched concept, stored under its label. An empty record never
// replaces a filled one already under the label: a statement that carries both revenue
// concepts, the second without a figure, keeps its revenue.
void store_metric(nb::dict& metrics, nb::handle entry, nb::dict record) {
    const nb::object label = nb::borrow(entry)[nb::int_(0)];
    // An empty record is still stored when the label is new, so a matched concept without figures
    // shows up as an empty map. Between two filled records under one label, the later replaces the
    // earlier.
    if (nb::len(record) == 0 && vk::contains(metrics, label) && nb::len(nb::object(metrics[label])) != 0)
        return;
    metrics[label] = record;
}

// A concept of the kind's table not met before in this source.
bool is_new_kpi(nb::handle table, nb::handle used, nb::handle concept_name) {
    // The set is kept by concept, not by label, so the second of two concepts that share a label
    // still passes and reaches store_metric.
    return nb::len(concept_name) != 0 && vk::contains(table, concept_name) &&
           !vk::contains(used, concept_name);
}

// One matched row or item: the normalised concept and its raw values map.
void take(nb::dict& metrics, nb::set& used, nb::handle table, nb::handle concept_name, nb::handle raw_values,
          nb::handle period_keys) {
    const nb::object entry = nb::borrow(table)[concept_name];
    // Marked before the record is built: the first row of a concept settles it, and a later row of
    // the same concept is ignored even if this one had no figure.
    used.add(concept_name);
    nb::dict record = build_metric(concept_name, entry, raw_values, period_keys);
    store_metric(metrics, entry, std::move(record));
}

bool is_breakdown(nb::handle flag) {
    // Compares with True instead of testing truth, because a missing cell read as NaN is truthy
    // and would wrongly drop the row.
    return flag.equal(nb::bool_(true));
}

// Serves both paths: a statement table, read row by row, or a list of company-facts items. Both
// are brought to the same form, a bare concept and a map of raw values by period, before take
// handles them.
nb::dict extract(nb::handle source, nb::handle kind, nb::handle period_keys) {
    product::expect_text(kind, "_extract", "kind");
    expect_list(period_keys, "_extract", "period_keys");
    const nb::object table = module_value("_KPI_MAP")[kind];
    nb::dict metrics;
    nb::set used;

    // A table is recognised by its columns attribute, which a plain list of items does not have.
    if (nb::hasattr(source, "columns")) {
        const nb::object columns = source.attr("columns");
        const bool has_breakdown = vk::contains(columns, nb::str("is_breakdown"));
        for (nb::handle pair : source.attr("iterrows")()) {
            const nb::object row = pair[nb::int_(1)];
            // Breakdown rows repeat a concept for one segment or product. They must be skipped
            // before the concept is marked as used, or a segment's revenue could stand in for the
            // company total.
            if (has_breakdown && is_breakdown(row[nb::str("is_breakdown")])) continue;
            const nb::object cell = row.attr("get")("concept");
            // An empty cell becomes empty text, which is_new_kpi refuses, so heading rows without
            // a concept drop out.
            const nb::str concept_name = strip_prefix(cell.is_none() ? nb::str("") : product::text_of(cell));
            if (!is_new_kpi(table, used, concept_name)) continue;
            nb::dict raw_values;
            for (nb::handle key : nb::borrow<nb::list>(period_keys))
                raw_values[key] = vk::contains(columns, key) ? nb::object(row.attr("get")(key)) : nb::none();
            take(metrics, used, table, concept_name, raw_values, period_keys);
        }
        return metrics;
    }

    for (nb::handle item : source) {
        const nb::object raw_concept = nb::getattr(item, "concept", nb::none());
        // The attributes are read with a default, so an item lacking a concept or values is
        // skipped or gives an empty record instead of raising.
        const nb::str concept_name = strip_prefix(vk::truthy(raw_concept) ? raw_concept : nb::str(""));
        if (!is_new_kpi(table, used, concept_name)) continue;
        const nb::object raw_values = nb::getattr(item, "values", nb::none());
        take(metrics, used, table, concept_name, vk::truthy(raw_values) ? raw_values : nb::dict(),
             period_keys);
    }
    return metrics;
}

// ---- periods and fetching ---------------------------------------------------------------

nb::object periods_word(nb::handle raw) {
    product::expect_text(raw, "_parse_periods", "raw");
    // Empty and unreadable words both give none, which fetch_kpis takes as a request for the
    // single-period path.
    return product::parse_periods(raw, {.when_empty = nb::none(), .when_unread = nb::none()});
}

nb::object first_filing(nb::handle company, const char* form) {
    const nb::object filings = company.attr("get_filings")("form"_a = form, "trigger_full_load"_a = false);
    // The empty check has to come first, as there is no first filing to index otherwise.
    if (vk::truthy(filings.attr("empty"))) return nb::none();
    return filings[nb::int_(0)];
}

// Asks for a 10-Q first and turns to a 10-K only when the company has none. For cash flow there is
// no such second try: none is returned, and the caller answers that no filing was found.
nb::object latest_filing(nb::handle company, nb::handle kind) {
    product::expect_text(kind, "_get_latest_filing", "kind");
    nb::object filing = first_filing(company, "10-Q");
    if (!filing.is_none()) return filing;
    if (vk::str(kind) == vk::str(module_value("KIND_CF"))) return nb::none();
    return first_filing(company, "10-K");
}

nb::dict failure(std::string_view text) {
    return product::error_answer(text);
}

// Cuts the marker from a column name: "2025-03-31 (Q1)" becomes "2025-03-31". A name without " ("
// is returned unchanged.
nb::object period_label(nb::handle column) {
    const std::string name = vk::str(column);
    if (name.find('(') == std::string::npos) return nb::borrow(column);
    const std::size_t cut = name.find(" (");
    if (cut == std::string::npos) return nb::borrow(column);
    return vk::pystr(std::string_view(name).substr(0, cut));
}

// Follows one filing from look-up to table to KPIs. Each stage that can come back empty has its
// own error text, so the answer tells how far the request got.
nb::dict fetch_single_period(nb::handle self, nb::handle company, nb::handle kind, nb::handle method) {
    product::expect_text(kind, "_fetch_single_period", "kind");
    product::expect_text(method, "_fetch_single_period", "method");
    try {
        // Goes through the Python type, since _get_latest_filing is a static method there and a
        // subclass may replace it.
        const nb::object filing = nb::borrow(self).type().attr("_get_latest_filing")(company, kind);
        if (filing.is_none()) return product::error_answer("No filing found for {}", kind);
        const nb::object xbrl = filing.attr("xbrl")();
        if (xbrl.is_none()) return product::error_answer("No XBRL data for {}", kind);
        // The accessor name comes from _STMT_METHOD, which lets one function serve all three
        // statements.
        const nb::object stmt = nb::getattr(xbrl.attr("statements"), method)("view"_a = "detailed");
        if (stmt.is_none()) return product::error_answer("{} not available in latest filing", kind);
        const nb::object df = stmt.attr("to_dataframe")();
        if (df.is_none() || vk::truthy(df.attr("empty"))) return product::error_answer("{} data empty", kind);
        const nb::object pattern = module_value("_PERIOD_COL_RE");
        nb::object latest;
        for (nb::handle column : df.attr("columns")) {
            // Period columns are known by a date in their name, and the first one in table order
            // is taken. The descriptive columns carry no date and are passed over.
            if (!pattern.attr("search")(column).is_none()) {
                latest = nb::borrow(column);
                break;
            }
        }
        if (!latest.is_valid()) return failure("No period columns found");
        nb::list keys;
        keys.append(latest);
        // The full column name is the key for reading cells and so also the key in each values
        // map, while "period" in the answer holds the shortened label.
        const nb::dict metrics = extract(df, kind, keys);
        return product::answer({{"period", period_label(latest)}, {"metrics", metrics}});
    } catch (nb::python_error& e) {
        // Anything outside Exception, such as a cancellation or an exit, goes on unchanged.
        if (!e.matches(PyExc_Exception)) throw;
        vk::log::error("[tembrisk] Error in single period {}: {}", kind, e.value());
        return failure(velkor::filings::failure_text(e));
    }
}

// The period keys of the first item whose values map is filled, "formatted..." keys left out.
std::optional<nb::list> period_keys_of(nb::handle items) {
    for (nb::handle item : items) {
        const nb::object values = nb::getattr(item, "values", nb::none());
        if (!vk::truthy(values)) continue;
        nb::list keys;
        for (nb::handle key : values) {
            // A key is expected to be text; one without startswith raises, and the guard in
            // fetch_multi_period turns that into an error answer.
            if (!vk::truthy(key.attr("startswith")("formatted"))) keys.append(key);
        }
        // The search ends here even though later items might have usable keys, because the first
        // filled item decides.
        if (nb::len(keys) == 0) return std::nullopt;
        return keys;
    }
    return std::nullopt;
}

nb::dict fetch_multi_period(nb::handle self, nb::handle company, nb::handle kind, nb::handle method,
                            nb::handle periods) {
    product::expect_text(kind, "_fetch_multi_period", "kind");
    product::expect_text(method, "_fetch_multi_period", "method");
    expect_int(periods, "_fetch_multi_period", "periods");
    try {
        const nb::object facts = company.attr("get_facts")();
        if (facts.is_none()) return product::error_answer("No facts for {}", kind);
        const std::string code = vk::str(kind);
        const char* accessor = nullptr;
        if (code == vk::str(module_value("KIND_IS")))
            accessor = "income_statement";
        else if (code == vk::str(module_value("KIND_BS")))
            accessor = "balance_sheet";
        else
            return nb::borrow<nb::dict>(self.attr("_fetch_single_period")(company, kind, method));

        const nb::object stmt = facts.attr(accessor)("periods"_a = kFactsPeriods, "annual"_a = false);
        // Collected into a list because the items are walked twice, once for the period keys and
        // once for the KPIs; an iterator would be used up after the first pass.
        const nb::list items = nb::borrow<nb::list>(vk::builtin("list")(stmt.attr("iter_with_values")()));
        if (nb::len(items) == 0) return product::error_answer("{} data empty", kind);
        const std::optional<nb::list> keys = period_keys_of(items);
        if (!keys) return failure("No period columns found");
        // Builds items[:periods] the Python way: a count of 4 keeps the first four keys, and a
        // count above the number available keeps them all without an error.
        const nb::list display = nb::borrow<nb::list>(
            (*keys).attr("__getitem__")(vk::builtin("slice")(nb::none(), nb::borrow(periods))));
        // Only the displayed keys are passed, so a concept whose figures all lie in other periods
        // gives an empty record.
        const nb::dict metrics = extract(items, kind, display);
        nb::list labels;
        for (nb::handle key : display) labels.append(product::text_of(key));
        return product::answer({{"periods", labels}, {"metrics", metrics}});
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        vk::log::error("[tembrisk] Error in multi period {}: {}", kind, e.value());
        return failure(velkor::filings::failure_text(e));
    }
}

// Chooses the path by periods alone: none means the latest filing, a number means the company
// facts. Both are called through self, so Python-side replacements are honoured.
nb::object fetch_kpis(nb::handle self, nb::handle company, nb::handle kind, nb::handle periods) {
    product::expect_text(kind, "_fetch_kpis", "kind");
    expect_int(periods, "_fetch_kpis", "periods", vk::allow_none);
    // An unknown kind raises a KeyError here; run has already refused such words, so this concerns
    // direct callers.
    const nb::object method = module_value("_STMT_METHOD")[kind];
    const nb::object result = periods.is_none()
                                  ? self.attr("_fetch_single_period")(company, kind, method)
                                  : self.attr("_fetch_multi_period")(company, kind, method, periods);
    // Checks what came back from a call that Python code may have replaced, so a wrong type is
    // reported here and not later in run.
    if (!result.is_none() && !nb::isinstance<nb::dict>(result)) {
        vk::raise(PyExc_TypeError, "_fetch_kpis() must return dict or None, not {}",
                  result.type().attr("__name__"));
    }
    return result;
}

nb::object normalised(nb::handle field) {
    // None and empty text both become empty text, so callers can test the length alone.
    if (field.is_none() || !vk::truthy(field)) return nb::str("");
    return field.attr("upper")().attr("strip")();
}

// Checks the words first, then declares the identity, then looks up the company, so a mistyped
// kind is refused before any EDGAR request. After that each kind is fetched in turn into one
// answer.
vk::Coro run(nb::object self) {
    const nb::object symbol = normalised(self.attr("symbol"));
    if (nb::len(symbol) == 0) co_return failure("Symbol is required. Usage: tembrisk <symbol> [kind]");
    const nb::object kind = normalised(self.attr("kind"));
    const nb::object periods = nb::borrow(self).type().attr("_parse_periods")(self.attr("periods_str"));

    nb::list kinds;
    const nb::object all =
        nb::make_tuple(module_value("KIND_IS"), module_value("KIND_BS"), module_value("KIND_CF"));
    if (nb::len(kind) != 0) {
        // The allowed kinds are compared after normalising, so " is " is accepted as IS.
        if (!vk::contains(all, kind))
            co_return product::error_answer("Invalid kind '{}'. Use IS, BS, CF, or omit for all.", kind);
        kinds.append(kind);
    } else {
        // Without a kind all three are fetched, in the order IS, BS, CF, which is also their order
        // in the answer.
        for (nb::handle k : all) kinds.append(k);
    }

    const nb::object edgar = module_value("edgar");
    // A value here is a ready error answer, returned as it stands; no value means the request may
    // go on.
    if (std::optional<nb::dict> refused = velkor::filings::declare_identity(edgar)) co_return *refused;

    auto [company, refused] = velkor::filings::company_for(edgar, symbol);
    if (refused) co_return *refused;

    nb::dict result;
    result["symbol"] = symbol;
    for (nb::handle k : kinds) {
        // The guard sits inside the loop, so one failing statement puts an error under its own key
        // and the others are still fetched.
        try {
            const nb::object kind_result = self.attr("_fetch_kpis")(company, k, periods);
            // An empty or none result leaves the kind out of the answer altogether.
            if (!kind_result.is_none() && nb::len(kind_result) != 0) result[k] = kind_result;
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            vk::log::error("[tembrisk] Error fetching {}: {}", k, e.value());
            result[k] = failure(velkor::filings::failure_text(e));
        }
    }
    co_return result;
}

}  // namespace

// Sets up the module's globals, which the functions above read by name at run time, and then
// registers the command. Renaming a global means changing the matching module_value call too.
VK_MODULE(tembrisk, m) {
    m.doc() = kModuleHelp;
    m.attr("edgar") = velkor::edgar::load();
    m.attr("KIND_IS") = "IS";
    m.attr("KIND_BS") = "BS";
    m.attr("KIND_CF") = "CF";

    nb::dict methods;
    // These keys, and those of the KPI map below, must equal the KIND_ values, as both maps are
    // indexed with the kind word.
    methods["IS"] = "income_statement";
    methods["BS"] = "balance_sheet";
    methods["CF"] = "cash_flow_statement";
    m.attr("_STMT_METHOD") = methods;

    const nb::dict income = concept_table(kIncome), balance = concept_table(kBalance),
                   cash_flow = concept_table(kCashFlow);
    m.attr("_KPI_IS") = income;
    m.attr("_KPI_BS") = balance;
    m.attr("_KPI_CF") = cash_flow;
    nb::dict kpis;
    // The map holds the same dict objects as the three separate globals. Changing _KPI_IS in place
    // therefore affects extraction, while assigning a new dict to that name does not.
    kpis["IS"] = income;
    kpis["BS"] = balance;
    kpis["CF"] = cash_flow;
    m.attr("_KPI_MAP") = kpis;
    // Used with search, so the date may stand anywhere in the column name, as in "2025-03-31
    // (Q1)".
    m.attr("_PERIOD_COL_RE") = nb::borrow(vk::import("re")).attr("compile")(R"(\d{4}-\d{2}-\d{2})");

    // Arguments are declared as accepting None so that the functions' own checks see it and raise
    // their error with the parameter's name.
    m.def("_strip_prefix", &strip_prefix, "raw"_a.none());
    m.def("_extract", &extract, "source"_a.none(), "kind"_a.none(), "period_keys"_a.none());
    m.def("_build_metric", &build_metric, "concept"_a.none(), "entry"_a.none(), "vals"_a.none(),
          "period_keys"_a.none());

    // The methods are registered under the Python names that the code above looks up on self or
    // its type, so both sides must keep the same spelling.
    cmd::Command(m, "IOpTembrisk", {"tembrisk"})
        .doc(kClassHelp)
        .arg("symbol", {.desc = "Stock symbol", .fallback = nb::str("")})
        .arg("kind", {.desc = "Statement kind: IS/BS/CF (default: all)", .fallback = nb::str("")})
        .arg("periods_str", {.desc = "Periods: p1/p4/p8/all", .shown_as = "periods", .fallback = nb::str("")})
        .method("_fetch_kpis", &fetch_kpis, "company"_a.none(), "kind"_a.none(), "periods"_a.none())
        .method("_fetch_multi_period", &fetch_multi_period, "company"_a.none(), "kind"_a.none(),
                "method"_a.none(), "periods"_a.none())
        .method("_fetch_single_period", &fetch_single_period, "company"_a.none(), "kind"_a.none(),
                "method"_a.none())
        .staticmethod("_get_latest_filing", &latest_filing, "company"_a.none(), "kind"_a.none())
        .staticmethod("_parse_periods", &periods_word, "raw"_a.none())
        .run(&run);
}
