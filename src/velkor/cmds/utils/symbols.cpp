// expand_symbols: the symbol texts that the words of a command line stand for. Each word is
// trimmed of blanks and empty words are dropped; a brace group expands into one text per
// choice, left to right ("SPY{C,P}" -> "SPYC", "SPYP"; "{AAPL,MSFT}" -> "AAPL", "MSFT"), groups
// nesting and combining as in the shell. Everything else (wildcards, row references ":N",
// quoted spreads with blanks inside) passes through unchanged, in input order; items that are
// not texts are kept as they are. Letter case is left alone.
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

void expand(std::string_view word, std::vector<std::string>& out) {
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
            expand(next, out);
        }
        return;
    }
    out.emplace_back(word);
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
    nb::list result;
    for (nb::handle item : nb::iter(symbols)) {
        if (!nb::isinstance<nb::str>(item)) {
            result.append(item);
            continue;
        }
        const std::string whole = vk::str(item);  // any str: NULs and lone surrogates too
        const std::string_view word = trimmed(whole);
        if (word.empty()) continue;
        std::vector<std::string> texts;
        expand(word, texts);
        for (const std::string& text : texts)
            if (!text.empty()) result.append(vk::pystr(text));
    }
    return result;
}

}  // namespace

VK_MODULE_PART(symbols, m) {
    m.def("expand_symbols", &expand_symbols, "symbols"_a,
          "The symbol texts that command words stand for: words trimmed, empty ones dropped, brace "
          "groups expanded (\"SPY{C,P}\" -> SPYC, SPYP); wildcards, row references and spreads pass "
          "through unchanged.");
}
