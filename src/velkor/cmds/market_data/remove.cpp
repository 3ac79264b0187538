// The `remove` / `rm` command: live quotes out of the host's quote table, by quote key,
// symbol, row reference (":N") or wildcard pattern (shell rules of fnmatch, on upper-cased
// key and pattern).
//
// Row references are handled last and from the highest row down, so that removing one row
// does not shift the rows still to come; all sort keys are read before anything is removed,
// so a malformed row reference (":", ":x") stops the command before it touches the table.
// A removal after a host look-up is guarded: a key no longer in the table (taken out earlier
// in the same run, or by another command while the host resolved) is passed over. The host
// reconciles its entries and `tolvenix` stores the snapshot at the end of every run.
#include <algorithm>
#include <numeric>
#include <vector>

#include <velkor/cmds/kit/kit.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr const char* kHelp = R"(Remove live quotes from display.

    Usage:
        remove <symbol...>
        rm <symbol...>

    Examples:
        # Remove single quote
        remove AAPL

        # Remove multiple quotes
        remove AAPL MSFT

        # Remove by row ID
        rm :1

        # Remove all matching using glob
        remove AAPL*
    )";

bool is_row_id(nb::handle item) {
    return nb::isinstance<nb::str>(item) && vk::truthy(item.attr("startswith")(":"));
}

// Items in handling order: plain items as expanded, then row references from the highest
// row down (equal rows keep their order). A row reference that is not a number raises here.
nb::list in_handling_order(nb::handle items) {
    nb::list all(items);
    const size_t n = nb::len(all);
    std::vector<nb::object> rows(n);
    for (size_t i = 0; i < n; ++i) {
        if (!is_row_id(all[i])) continue;
        try {
            rows[i] = vk::builtin("int")(nb::str(all[i])[nb::slice(nb::int_(1), nb::none(), nb::none())]);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_ValueError)) throw;
            vk::raise_from(
                PyExc_ValueError,
                vk::format("row reference {} is not a number (a row is :N, as in rm :1)", nb::repr(all[i])),
                e);
        }
    }
    std::vector<size_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        const bool rowA = rows[a].is_valid(), rowB = rows[b].is_valid();
        if (rowA != rowB) return rowB;
        if (!rowA) return false;
        return rows[a] > rows[b];
    });
    nb::list sorted;
    for (size_t i : order) sorted.append(all[i]);
    return sorted;
}

// Ends the quote's market data; a refusal is logged and the removal goes on.
void unsubscribe(nb::handle ib, nb::handle contract) {
    if (!vk::truthy(ib.attr("cancelMktData")(contract)))
        vk::log::error("Failed to unsubscribe for: {}", contract);
}

// The removal after a row reference or a host look-up.
void remove_resolved(nb::handle self, nb::handle contract, nb::list& removed) {
    nb::handle state = self.attr("state");
    unsubscribe(self.attr("ib"), contract);
    nb::object key = cmd::helpers::lookup_key(contract);
    try {
        state.attr("quoteState").attr("__delitem__")(key);
        removed.append(key);
        vk::log::info("[{}] Removed: {}", key, cmd::helpers::name_for_contract(contract));
    } catch (const nb::python_error&) {
        // Already gone from the table (or never there): nothing to record.
    }
}

void remove_entry(nb::handle self, nb::handle key, nb::list& removed) {
    nb::object quoteState = self.attr("state").attr("quoteState");
    unsubscribe(self.attr("ib"), quoteState[key].attr("ticker").attr("contract"));
    quoteState.attr("__delitem__")(key);
    removed.append(key);
}

bool is_pattern(const nb::object& upper) {
    for (const char* mark : {"*", "?", "["})
        if (vk::contains(upper, nb::str(mark))) return true;
    return false;
}

vk::Coro run(nb::object self) {
    nb::object items = vk::attr_path<"velkor.cmds.utils.expand_symbols">()(nb::list(self.attr("symbols")));
    const nb::list ordered = in_handling_order(items);
    nb::handle state = self.attr("state");
    nb::handle fnmatchcase = vk::cached<"fnmatch.fnmatchcase">();
    nb::list removed;

    for (nb::handle item : ordered) {
        if (!nb::isinstance<nb::str>(item)) continue;
        nb::object upper = item.attr("upper")();
        if (vk::truthy(upper.attr("startswith")(":"))) {
            nb::object contract = state.attr("quoteResolve")(upper)[1];
            if (vk::truthy(contract)) remove_resolved(self, contract, removed);
            continue;
        }
        nb::object quoteState = state.attr("quoteState");
        if (is_pattern(upper)) {
            const nb::list keys(quoteState.attr("keys")());
            for (nb::handle key : keys) {
                if (!nb::isinstance<nb::str>(key) || !vk::truthy(fnmatchcase(key.attr("upper")(), upper)))
                    continue;
                remove_entry(self, key, removed);
                vk::log::info("[{}] Removed (glob)", key);
            }
            continue;
        }
        if (vk::contains(quoteState, upper)) {
            remove_entry(self, upper, removed);
            vk::log::info("[{}] Removed", upper);
            continue;
        }
        nb::object found = co_await state.attr("positionalQuoteRepopulate")(upper);
        nb::object contract = found[1];
        if (vk::truthy(contract)) remove_resolved(self, contract, removed);
    }

    state.attr("complyITickersSharedState")();
    co_await self.attr("runoplive")("tolvenix");
    co_return product::answer({{"result", product::answer({{"removed", removed}, {"failed", nb::list()}})}});
}

}  // namespace

VK_MODULE(remove, m) {
    cmd::Command(m, "IOpQuotesRemove", {"remove", "rm"})
        .help(kHelp)
        .gateway()
        .arg("*symbols", {.shown_as = "symbol",
                          .help = "One or more symbols to remove (supports wildcards and row IDs like :1)",
                          .annotation = vk::builtin("list")[vk::builtin("str")]})
        .run(&run);
}
