// The `plonter` command: prunes the members of a saved quote group that match wildcard
// patterns (fnmatch's shell rules, letter case counting) and writes the record back in the
// shape it was read in: a set stays a set, a list a list, a contract map a map (its other
// keys kept). Members held as contracts are also taken out of the live table through `rm`
// with their contract ids. With no record of the name (or an empty one), the live quote
// table's keys are matched instead and nothing is written to the cache.
//
// Reading, pruning and writing back happen without a wait in between, so no other command
// changes the record meanwhile; matched pairs keep the order of their first match.
#include <string>
#include <vector>

#include <velkor/cmds/kit/kit.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr const char* kHelp = R"(Remove symbols from a saved quote group.

    Usage:
        plonter <group> [symbol...]

    Examples:
        # Remove specific symbol
        plonter mygroup AAPL
    )";

enum class Shape { Live, Set, ContractMap, List, Other };

struct Candidate {
    nb::object name;
    nb::object conId;  // None when the member is a plain text
};

Shape shape_of(nb::handle record) {
    if (nb::isinstance(record, vk::builtin("set"))) return Shape::Set;
    if (nb::isinstance<nb::dict>(record) && vk::contains(record, nb::str("contracts")))
        return Shape::ContractMap;
    if (nb::isinstance<nb::list>(record)) return Shape::List;
    return Shape::Other;
}

std::vector<Candidate> candidates(Shape shape, nb::handle record) {
    std::vector<Candidate> out;
    switch (shape) {
        case Shape::Live:
            for (nb::handle item : nb::iter(record.attr("items")())) {
                nb::object entry = item[1];
                out.push_back({item[0], entry.attr("contract").attr("conId")});
            }
            break;
        case Shape::Set:
            for (nb::handle member : record) out.push_back({nb::borrow(member), nb::none()});
            break;
        case Shape::ContractMap:
            for (nb::handle contract : nb::iter(record["contracts"]))
                out.push_back({contract.attr("symbol"), contract.attr("conId")});
            break;
        case Shape::List: {
            nb::object seen = vk::builtin("set")();
            for (nb::handle member : record) {
                if (vk::contains(seen, member)) continue;
                seen.attr("add")(member);
                out.push_back({nb::borrow(member), nb::none()});
            }
            break;
        }
        case Shape::Other:
            break;
    }
    return out;
}

// The record without the matched members, in its own shape.
nb::object pruned(Shape shape, nb::handle record, nb::handle names, nb::handle conIds) {
    switch (shape) {
        case Shape::Set:
            return record.attr("difference")(names);
        case Shape::ContractMap: {
            nb::object copy = record.attr("copy")();
            nb::list kept;
            for (nb::handle contract : nb::iter(record["contracts"]))
                if (!vk::contains(conIds, contract.attr("conId"))) kept.append(contract);
            copy["contracts"] = kept;
            return copy;
        }
        case Shape::List: {
            nb::list kept;
            for (nb::handle member : record)
                if (!vk::contains(names, member)) kept.append(member);
            return kept;
        }
        default:
            return nb::borrow(record);
    }
}

vk::Coro run(nb::object self) {
    nb::object group = self.attr("group");
    nb::object cache = self.attr("cache");
    nb::object key = vk::attr_path<"velkor.cmds.utils.quoteGroupKey">()(group);
    nb::object record = cache.attr("get")(key);

    Shape shape;
    if (!vk::truthy(record)) {
        vk::log::error("[{}] No quote group found so using live quote list...", group);
        record = self.attr("state").attr("quoteState");
        shape = Shape::Live;
    } else {
        shape = shape_of(record);
    }

    const std::vector<Candidate> all = candidates(shape, record);
    nb::handle fnmatchcase = vk::cached<"fnmatch.fnmatchcase">();
    nb::object goodbye = vk::builtin("set")();
    std::vector<Candidate> matched;  // `goodbye` in order of first match
    for (nb::handle pattern : nb::list(self.attr("symbols"))) {
        for (const Candidate& candidate : all) {
            if (!vk::truthy(fnmatchcase(candidate.name, pattern))) continue;
            vk::log::info("Dropping quote: {}", candidate.name);
            nb::object pair = nb::make_tuple(candidate.name, candidate.conId);
            if (vk::contains(goodbye, pair)) continue;
            goodbye.attr("add")(pair);
            matched.push_back(candidate);
        }
    }

    if (shape != Shape::Live) {
        nb::object names = vk::builtin("set")();
        nb::object conIds = vk::builtin("set")();
        for (const Candidate& c : matched) {
            names.attr("add")(c.name);
            if (!c.conId.is_none()) conIds.attr("add")(c.conId);
        }
        cache.attr("set")(key, pruned(shape, record, names, conIds));
    }

    if (matched.empty()) {
        vk::log::warning("No matching symbols found?");
        co_return nb::none();
    }

    std::string pairs, ids;
    for (const Candidate& c : matched) {
        if (c.conId.is_none()) continue;
        const std::string id = vk::str(c.conId);
        if (!ids.empty()) {
            pairs += ", ";
            ids += ' ';
        }
        pairs += vk::str(c.name) + " -> " + id;
        ids += id;
    }
    if (ids.empty()) co_return nb::none();

    vk::log::info("Removing quotes: {}", nb::str(pairs.data(), pairs.size()));
    const nb::str text(ids.data(), ids.size());
    vk::log::info("rm {}", text);
    co_await self.attr("runoplive")("remove", text);
    co_return nb::none();
}

}  // namespace

VK_MODULE(plonter, m) {
    cmd::Command(m, "IOpQuoteRemove", {"plonter"})
        .help(kHelp)
        .gateway()
        .arg("group", {.help = "Quote group name", .annotation = vk::builtin("str")})
        .arg("*symbols", {.shown_as = "symbol", .annotation = vk::builtin("list")[vk::builtin("str")]})
        .run(&run);
}
