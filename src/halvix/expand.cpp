// Brace expansion of one word: "buy{A,B}" -> ["buyA", "buyB"].
//
// A word is a sequence of literal runs and brace groups; a group holds comma-separated
// alternatives, each itself a sequence (so groups nest). A sequence expands to the product of
// its parts, the leftmost part varying slowest; a group to the expansions of its alternatives
// one after the other. Empty alternatives stay ("a{,b}" -> ["a", "ab"]). Text is handled as
// code points, so any str (lone surrogates included) passes through unchanged.
#include <Python.h>

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <vk/vk.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// A word may not expand to more strings than this: a few nested groups would otherwise ask for
// more memory than the machine has.
constexpr Py_ssize_t kMaxExpansions = 1'000'000;

struct Group;
using Part = std::variant<nb::object, std::unique_ptr<Group>>;  // a literal run (str) or a group
using Sequence = std::vector<Part>;
struct Group {
    std::vector<Sequence> alternatives;
};

class Parser {
  public:
    explicit Parser(nb::handle word) : word_(word), length_(PyUnicode_GetLength(word.ptr())) {
        if (length_ < 0) throw nb::python_error();
    }

    Sequence parse_word() {
        Sequence sequence = parse_sequence(/*inside_group=*/false);
        if (position_ < length_) unbalanced();  // a "}" with no "{" before it
        return sequence;
    }

  private:
    Py_UCS4 at(Py_ssize_t i) const { return PyUnicode_ReadChar(word_.ptr(), i); }

    [[noreturn]] void unbalanced() const { vk::raise(PyExc_ValueError, "Unbalanced braces in '{}'", word_); }

    // Up to the end, or (inside a group) up to the "," or "}" that ends this alternative.
    Sequence parse_sequence(bool inside_group) {
        Sequence sequence;
        Py_ssize_t run_start = position_;
        const auto flush_run = [&] {
            if (position_ > run_start) {
                PyObject* run = PyUnicode_Substring(word_.ptr(), run_start, position_);
                if (run == nullptr) throw nb::python_error();
                sequence.emplace_back(nb::steal(run));
            }
        };
        while (position_ < length_) {
            const Py_UCS4 c = at(position_);
            if (c == '{') {
                flush_run();
                ++position_;
                sequence.emplace_back(parse_group());
                run_start = position_;
            } else if (c == '}' || (c == ',' && inside_group)) {
                break;
            } else {
                ++position_;
            }
        }
        flush_run();
        return sequence;
    }

    // After a "{": alternatives up to the matching "}".
    std::unique_ptr<Group> parse_group() {
        auto group = std::make_unique<Group>();
        while (true) {
            group->alternatives.push_back(parse_sequence(/*inside_group=*/true));
            if (position_ >= length_) unbalanced();
            const Py_UCS4 c = at(position_++);
            if (c == '}') return group;
        }
    }

    nb::handle word_;
    Py_ssize_t length_;
    Py_ssize_t position_ = 0;
};

Py_ssize_t checked_count(Py_ssize_t count) {
    if (count > kMaxExpansions) {
        vk::raise(PyExc_ValueError, "Brace expansion gives more than {} strings", kMaxExpansions);
    }
    return count;
}

Py_ssize_t count_of(const Sequence& sequence);

Py_ssize_t count_of(const Part& part) {
    if (std::holds_alternative<nb::object>(part)) return 1;
    Py_ssize_t total = 0;
    for (const Sequence& alternative : std::get<std::unique_ptr<Group>>(part)->alternatives) {
        total = checked_count(total + count_of(alternative));
    }
    return total;
}

Py_ssize_t count_of(const Sequence& sequence) {
    Py_ssize_t product = 1;
    for (const Part& part : sequence) {
        const Py_ssize_t n = count_of(part);
        if (n == 0) return 0;
        product = checked_count(product > kMaxExpansions / n ? kMaxExpansions + 1 : product * n);
    }
    return product;
}

std::vector<nb::object> expand(const Sequence& sequence);

std::vector<nb::object> expand(const Part& part) {
    if (std::holds_alternative<nb::object>(part)) return {std::get<nb::object>(part)};
    std::vector<nb::object> out;
    for (const Sequence& alternative : std::get<std::unique_ptr<Group>>(part)->alternatives) {
        for (nb::object& text : expand(alternative)) out.push_back(std::move(text));
    }
    return out;
}

std::vector<nb::object> expand(const Sequence& sequence) {
    std::vector<nb::object> out{nb::str("")};
    for (const Part& part : sequence) {
        const std::vector<nb::object> tails = expand(part);
        std::vector<nb::object> next;
        next.reserve(out.size() * tails.size());
        for (const nb::object& head : out) {
            for (const nb::object& tail : tails) next.push_back(head + tail);
        }
        out = std::move(next);
    }
    return out;
}

nb::list expand_string_curly_braces(nb::handle word) {
    vk::expect(word, vk::builtin("str"), "expand_string_curly_braces", "word");
    const Sequence sequence = Parser(word).parse_word();
    count_of(sequence);  // refuse an oversized expansion before building any of it
    nb::list result;
    for (const nb::object& text : expand(sequence)) result.append(text);
    return result;
}

}  // namespace

VK_MODULE(expand, m) {
    m.doc() = "Brace expansion of command words.";
    m.def("expand_string_curly_braces", &expand_string_curly_braces, "word"_a.none(),
          "The strings a word stands for: each {a,b,...} group is replaced by each of its items in turn.\n\n"
          "A word without braces gives itself; several groups combine (the left one varies slowest);\n"
          "groups nest; empty items stay; unbalanced braces raise ValueError.");
}
