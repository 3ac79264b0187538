// Brace expansion of one word: "buy{A,B}" -> ["buyA", "buyB"].
//
// A word is a sequence of literal runs and brace groups; a group holds comma-separated
// alternatives, each itself a sequence (so groups nest). A sequence expands to the product of
// its parts, the leftmost part varying slowest; a group to the expansions of its alternatives
// one after the other. Empty alternatives stay ("a{,b}" -> ["a", "ab"]). Text is handled as
// code points, so any str (lone surrogates included) passes through unchanged.
//
// Words come from the prompt, so no word may make this module grow beyond its settings, read at
// each call: the parser keeps its own stack (no C recursion however deep the braces go) and
// refuses nesting beyond MAX_DEPTH; the number of strings and their total length are counted
// from the parse alone and refused beyond MAX_EXPANSIONS and MAX_EXPANDED_LENGTH before any
// text is built. The parse is flat (groups by index, in the order they close, so every group
// comes after the groups inside it), which lets both counting and building walk it in one loop.
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <vk/vk.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr Py_ssize_t kDefaultMaxExpansions = 1'000'000;
constexpr Py_ssize_t kDefaultMaxExpandedLength = 10'000'000;
constexpr Py_ssize_t kDefaultMaxDepth = 100;

// Long words are shown by their start in messages: the whole word may be a pasted megabyte.
constexpr Py_ssize_t kShownLength = 40;

Py_ssize_t setting(const char* name) {
    return static_cast<Py_ssize_t>(vk::clamped(vk::module_global(name), 0, PY_SSIZE_T_MAX));
}

// ---- counting -----------------------------------------------------------------------------------

// Counts saturate at sys.maxsize: a few groups can stand for more strings than any integer holds.
Py_ssize_t saturated_add(Py_ssize_t a, Py_ssize_t b) {
    Py_ssize_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? PY_SSIZE_T_MAX : sum;
}

Py_ssize_t saturated_mul(Py_ssize_t a, Py_ssize_t b) {
    Py_ssize_t product = 0;
    return __builtin_mul_overflow(a, b, &product) ? PY_SSIZE_T_MAX : product;
}

// How many strings a part stands for, and their total length in code points.
struct Extent {
    Py_ssize_t count = 1;
    Py_ssize_t length = 0;
};

// A sequence followed by one more part: every string of one meets every string of the other.
Extent followed_by(Extent head, Extent tail) {
    return {saturated_mul(head.count, tail.count),
            saturated_add(saturated_mul(head.length, tail.count), saturated_mul(tail.length, head.count))};
}

// The strings of one alternative, then those of another.
Extent either(Extent first, Extent second) {
    return {saturated_add(first.count, second.count), saturated_add(first.length, second.length)};
}

// ---- parsing ------------------------------------------------------------------------------------

// A literal run [start, end) of the word, or (group >= 0) the group of that index.
struct Piece {
    Py_ssize_t start = 0;
    Py_ssize_t end = 0;
    std::ptrdiff_t group = -1;
};
using Sequence = std::vector<Piece>;

struct Group {
    std::vector<Sequence> alternatives;
};

struct Parse {
    Sequence word;
    std::vector<Group> groups;  // in closing order: a group follows every group inside it
    Extent extent;              // of the whole word
};

// The word as a message shows it: whole when short, else its start and its length.
nb::object shown(nb::handle word) {
    const auto length = static_cast<Py_ssize_t>(nb::len(word));
    if (length <= kShownLength) return vk::pystr(vk::format("'{}'", word));
    return vk::pystr(vk::format("'{}...' ({} characters)", vk::substring(word, 0, kShownLength), length));
}

class Parser {
  public:
    Parser(nb::handle word, Py_ssize_t max_depth)
        : word_(word), text_(word), length_(static_cast<Py_ssize_t>(text_.size())), max_depth_(max_depth) {}

    Parse parse() {
        Py_ssize_t run_start = 0;
        for (Py_ssize_t i = 0; i < length_; ++i) {
            const char32_t c = text_[static_cast<std::size_t>(i)];
            if (c == '{') {
                add_run(run_start, i);
                open_group();
            } else if (c == ',' && !open_.empty()) {
                add_run(run_start, i);
                end_alternative();
            } else if (c == '}') {
                if (open_.empty()) unbalanced();  // a "}" with no "{" before it
                add_run(run_start, i);
                close_group();
            } else {
                continue;
            }
            run_start = i + 1;
        }
        if (!open_.empty()) unbalanced();
        add_run(run_start, length_);
        return {std::move(top_.sequence), std::move(groups_), top_.extent};
    }

  private:
    struct Alternative {
        Sequence sequence;
        Extent extent;
    };
    struct Open {
        Group group;
        Extent finished{0, 0};  // of the alternatives already ended
        Alternative current;
    };

    [[noreturn]] void unbalanced() const {
        vk::raise(PyExc_ValueError, "Unbalanced braces in {}", shown(word_));
    }

    Alternative& current() { return open_.empty() ? top_ : open_.back().current; }

    void add_run(Py_ssize_t start, Py_ssize_t end) {
        if (end <= start) return;
        Alternative& into = current();
        into.sequence.push_back({.start = start, .end = end});
        into.extent = followed_by(into.extent, {1, end - start});
    }

    void open_group() {
        if (static_cast<Py_ssize_t>(open_.size()) >= max_depth_) {
            vk::raise(PyExc_ValueError, "Braces nested deeper than {} levels in {}", max_depth_,
                      shown(word_));
        }
        open_.emplace_back();
    }

    void end_alternative() {
        Open& group = open_.back();
        group.finished = either(group.finished, group.current.extent);
        group.group.alternatives.push_back(std::move(group.current.sequence));
        group.current = {};
    }

    void close_group() {
        end_alternative();
        const Extent extent = open_.back().finished;
        groups_.push_back(std::move(open_.back().group));
        open_.pop_back();
        Alternative& into = current();
        into.sequence.push_back({.group = static_cast<std::ptrdiff_t>(groups_.size() - 1)});
        into.extent = followed_by(into.extent, extent);
    }

    nb::handle word_;
    vk::CodePoints text_;
    Py_ssize_t length_;
    Py_ssize_t max_depth_;
    std::vector<Open> open_;  // innermost last
    Alternative top_;
    std::vector<Group> groups_;
};

Parse parse(nb::handle word) {
    return Parser(word, setting("MAX_DEPTH")).parse();
}

// ---- building -----------------------------------------------------------------------------------

using Strings = std::vector<nb::object>;

class Builder {
  public:
    explicit Builder(nb::handle word) : word_(word) {}

    Strings build(Parse& parse) {
        made_.resize(parse.groups.size());
        for (std::size_t g = 0; g < parse.groups.size(); ++g) made_[g] = group(parse.groups[g]);
        return sequence(parse.word);
    }

  private:
    Strings group(const Group& group) {
        Strings out = sequence(group.alternatives.front());
        for (std::size_t a = 1; a < group.alternatives.size(); ++a) {
            Strings more = sequence(group.alternatives[a]);
            out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
        }
        return out;
    }

    // Parts that stand for one string are text: a stretch of them is joined once and appended,
    // so only the parts that multiply are walked as a product.
    Strings sequence(const Sequence& parts) {
        Strings out{nb::str("")};
        std::vector<nb::object> text;
        for (const Piece& piece : parts) {
            if (piece.group < 0) {
                text.push_back(substring(piece));
                continue;
            }
            Strings& inner = made_[static_cast<std::size_t>(piece.group)];
            if (inner.size() == 1) {
                text.push_back(std::move(inner.front()));
            } else {
                append_text(out, text);
                out = product(std::move(out), std::move(inner));
            }
            Strings().swap(inner);  // each group has one place; free its strings once used
        }
        append_text(out, text);
        return out;
    }

    nb::object substring(const Piece& piece) const {
        return vk::substring(word_, static_cast<std::size_t>(piece.start),
                             static_cast<std::size_t>(piece.end));
    }

    static bool is_empty_start(const Strings& out) { return out.size() == 1 && nb::len(out.front()) == 0; }

    static void append_text(Strings& out, std::vector<nb::object>& text) {
        if (text.empty()) return;
        nb::list pieces;
        for (nb::object& piece : text) pieces.append(std::move(piece));
        text.clear();
        const nb::object joined = nb::str("").attr("join")(pieces);
        for (nb::object& head : out) head = vk::concat(head, joined);
    }

    static Strings product(Strings heads, Strings tails) {
        if (is_empty_start(heads)) return tails;
        Strings out;
        out.reserve(heads.size() * tails.size());
        for (const nb::object& head : heads) {
            for (const nb::object& tail : tails) out.push_back(vk::concat(head, tail));
        }
        return out;
    }

    nb::handle word_;
    std::vector<Strings> made_;  // per group, until its place in the parent takes it
};

// ---- the module's functions ---------------------------------------------------------------------

void expect_word(nb::handle word, const char* function) {
    vk::expect(word, vk::builtin("str"), function, "word");
}

nb::list expand_string_curly_braces(nb::handle word) {
    expect_word(word, "expand_string_curly_braces");
    Parse parsed = parse(word);
    const Py_ssize_t most = setting("MAX_EXPANSIONS");
    if (parsed.extent.count > most)
        vk::raise(PyExc_ValueError, "Brace expansion gives more than {} strings", most);
    const Py_ssize_t longest = setting("MAX_EXPANDED_LENGTH");
    if (parsed.extent.length > longest) {
        vk::raise(PyExc_ValueError, "Brace expansion gives more than {} characters", longest);
    }
    nb::list result;
    for (nb::object& text : Builder(word).build(parsed)) result.append(std::move(text));
    return result;
}

nb::tuple expansion_size(nb::handle word) {
    expect_word(word, "expansion_size");
    const Extent extent = parse(word).extent;
    return nb::make_tuple(extent.count, extent.length);
}

}  // namespace

VK_MODULE(expand, m) {
    m.doc() = "Brace expansion of command words.";
    // Settings, read at each call.
    m.attr("MAX_EXPANSIONS") = kDefaultMaxExpansions;           // strings one word may stand for
    m.attr("MAX_EXPANDED_LENGTH") = kDefaultMaxExpandedLength;  // their total length, in characters
    m.attr("MAX_DEPTH") = kDefaultMaxDepth;                     // groups open inside each other
    m.def("expand_string_curly_braces", &expand_string_curly_braces, "word"_a.none(),
          "The strings a word stands for: each {a,b,...} group is replaced by each of its items in turn.\n\n"
          "A word without braces gives itself; several groups combine (the left one varies slowest);\n"
          "groups nest; empty items stay. ValueError for unbalanced braces, nesting deeper than\n"
          "MAX_DEPTH, or more than MAX_EXPANSIONS strings or MAX_EXPANDED_LENGTH characters in all\n"
          "(refused before any string is made).");
    m.def("expansion_size", &expansion_size, "word"_a.none(),
          "(count, length): how many strings a word stands for and their total length, counted\n"
          "without making them; each at most sys.maxsize. ValueError as for\n"
          "expand_string_curly_braces for unbalanced or too deeply nested braces.");
}
