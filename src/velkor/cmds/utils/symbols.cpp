// expand_symbols: the symbol texts that the words of a command line stand for. Each word is
// trimmed of blanks and empty words are dropped; a brace group expands into one text per
// choice, left to right ("SPY{C,P}" -> "SPYC", "SPYP"; "{AAPL,MSFT}" -> "AAPL", "MSFT"), groups
// nesting and combining as in the shell. Everything else (wildcards, row references ":N",
// quoted spreads with blanks inside) passes through unchanged, in input order; items that are
// not texts are kept as they are. Letter case is left alone.
//
// Braces typed at the prompt can stand for more symbols than memory holds ("{A,B}" twenty-two
// times: four million), so a line's words are counted against MAX_SYMBOLS before any symbol is
// made, by the brace expander's own count (halvix.expand.expansion_size, which `expand` counts
// its combinations by); a word that expander does not parse (an unmatched brace, kept as text
// here) is counted as it is made, and its expansion stops at the bound. Either way ValueError
// names the bound.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <vk/vk.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// The position of the '}' closing the group opened at `open`, or npos.
size_t closing_brace(std::string_view s, size_t open) {
    int depth = 0;
    for (size_t i = open; i < s.size(); ++i) {
        if (s[i] == '{') ++depth;
        if (s[i] == '}' && --depth == 0) return i;
    }
    return std::string_view::npos;
}

// The choices of a group's inside, split at its top-level commas.
std::vector<std::string_view> choices(std::string_view inside) {
    std::vector<std::string_view> out;
    int depth = 0;
    size_t start = 0;
    for (size_t i = 0; i < inside.size(); ++i) {
        if (inside[i] == '{') ++depth;
        if (inside[i] == '}') --depth;
        if (inside[i] == ',' && depth == 0) {
            out.push_back(inside.substr(start, i - start));
            start = i + 1;
        }
    }
    out.push_back(inside.substr(start));
    return out;
}

// Appends the texts `word` stands for; false, with the texts cut short, once `out` would hold
// more than `most`.
bool expand(std::string_view word, std::vector<std::string>& out, std::size_t most) {
    // The first group with a comma at its top level expands; a group without one stays text.
    for (size_t open = word.find('{'); open != std::string_view::npos; open = word.find('{', open + 1)) {
        const size_t close = closing_brace(word, open);
        if (close == std::string_view::npos) break;
        const auto options = choices(word.substr(open + 1, close - open - 1));
        if (options.size() < 2) continue;
        for (std::string_view option : options) {
            std::string next(word.substr(0, open));
            next += option;
            next += word.substr(close + 1);
            if (!expand(next, out, most)) return false;
        }
        return true;
    }
    if (out.size() >= most) return false;
    out.emplace_back(word);
    return true;
}

// The word as a refusal shows it: its start, when long.
nb::object shown(std::string_view word) {
    constexpr std::size_t kShown = 40;
    return word.size() <= kShown ? vk::pystr(std::string(word))
                                 : vk::pystr(std::string(word.substr(0, kShown)) + "...");
}

[[noreturn]] void refuse(std::string_view word, const std::string& count, long long most) {
    vk::raise(PyExc_ValueError,
              "{} stands for {} symbols; a line takes at most {} (setting velkor.cmds.utils.MAX_SYMBOLS)",
              nb::repr(shown(word)), vk::pystr(count), nb::str("{:,}").format(most));
}

// How many symbols `word` stands for, counted without making one (the brace expander's count);
// nothing for a word it does not parse.
std::optional<Py_ssize_t> counted(const std::string& word) {
    try {
        const nb::tuple size =
            nb::borrow<nb::tuple>(vk::import("halvix.expand").attr("expansion_size")(vk::pystr(word)));
        return nb::cast<Py_ssize_t>(size[0]);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return std::nullopt;
    }
}

std::string_view trimmed(std::string_view s) {
    const auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

nb::list expand_symbols(nb::handle symbols) {
    const long long most = *vk::bound_setting("MAX_SYMBOLS");
    const nb::list items(symbols);
    // counted first, where the brace expander parses the word, so that nothing is made past the bound
    long long total = 0;
    for (nb::handle item : items) {
        if (!nb::isinstance<nb::str>(item)) continue;
        const std::string whole = vk::str(item);
        if (whole.find('{') == std::string::npos) continue;
        const std::optional<Py_ssize_t> count = counted(std::string(trimmed(whole)));
        if (!count) continue;  // counted as it is made
        if (*count > most - total)
            refuse(
                trimmed(whole),
                vk::str(
                    nb::str(*count == PY_SSIZE_T_MAX ? "more than {:,}" : "{:,}").format(nb::int_(*count))),
                most);
        total += *count;
    }
    nb::list result;
    std::vector<std::string> texts;
    for (nb::handle item : items) {
        if (!nb::isinstance<nb::str>(item)) {
            result.append(item);
            continue;
        }
        const std::string whole = vk::str(item);  // any str: NULs and lone surrogates too
        const std::string_view word = trimmed(whole);
        if (word.empty()) continue;
        texts.clear();
        const std::size_t room =
            static_cast<std::size_t>(most) - std::min<std::size_t>(nb::len(result), most);
        if (!expand(word, texts, room))
            refuse(word, vk::str(nb::str("more than {:,}").format(nb::int_(static_cast<Py_ssize_t>(room)))),
                   most);
        for (const std::string& text : texts)
            if (!text.empty()) result.append(vk::pystr(text));
    }
    return result;
}

}  // namespace

VK_MODULE_PART(symbols, m) {
    // Symbols one line's words may stand for once their braces are expanded (add, rm, info,
    // qualify): counted before any is made.
    m.attr("MAX_SYMBOLS") = nb::int_(10'000);
    m.def("expand_symbols", &expand_symbols, "symbols"_a,
          "The symbol texts that command words stand for: words trimmed, empty ones dropped, brace "
          "groups expanded (\"SPY{C,P}\" -> SPYC, SPYP); wildcards, row references and spreads pass "
          "through unchanged.");
}
