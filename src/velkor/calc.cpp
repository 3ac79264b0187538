// The expression calculator: prefix expressions such as (+ 1 (* :3 2)) over decimal numbers,
// rows of the live quote table, account values and quote symbols.
//
// lark builds an LALR parser from `grammar` with a `CalculatorTransformer` attached, so each
// number, lookup and operation is computed the moment the parser reduces it: no tree is built
// and nesting is bounded by memory only (the parser keeps its own stack). Arithmetic is the
// interpreter's decimal module in the calculator's own context (10 digits, half to even;
// invalid operation, division by zero and overflow raise), so evaluating never changes the
// precision of anybody else's decimal work in the same thread.
//
// A failure is said in words for the person who typed the expression: a syntax error names the
// column, the text found there and what may stand there; a lookup that found nothing, a row the
// quote table does not have and an operator short of operands say so (the error types stay the
// ones lark, int() and the decimal module raise).
//
// Expressions are typed (or pasted) at the prompt and evaluated on the terminal's one event
// loop, so their cost is bounded: a text longer than MAX_EXPRESSION_LENGTH (a module setting,
// read at each evaluation) is refused before lark reads it, and operands that become integers
// (round's places, a row number) are checked for size before they are converted.
#include <Python.h>

#include <climits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <velkor/product/objects.hpp>
#include <vk/vk.hpp>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr const char* kGrammar = R"grammar(start: expr

?expr: operation
     | SIGNED_NUMBER -> number
     | ":" INT -> positionlookup
     | ":" CNAME -> portfoliovaluelookup
     | CNAME -> stringlookup

operation: "(" FUNC expr+ ")"

FUNC: "+" | "-" | "*" | "/" | "gains"i | "grow"i | "o"i | "og"i | "r"i | "ac"i | "abs"i

// DIGIT admits "_" so that numbers may carry underscores as place holders; that is why the
// whole number hierarchy is defined here instead of being imported from lark's common terminals.
DIGIT: "0".."9" | "_"
HEXDIGIT: "a".."f"|"A".."F"|DIGIT

INT: DIGIT+
SIGNED_INT: ["+"|"-"] INT
DECIMAL: INT "." INT? | "." INT

_EXP: ("e"|"E") SIGNED_INT
FLOAT: INT _EXP | DECIMAL _EXP?
SIGNED_FLOAT: ["+"|"-"] FLOAT

NUMBER: FLOAT | INT
SIGNED_NUMBER: ["+"|"-"] NUMBER

%import common.CNAME
%import common.WS
%ignore WS
)grammar";

// ---- decimal arithmetic in the calculator's context -----------------------------------------

nb::handle decimal_module() {
    return vk::import("decimal");
}

// Precision 10, half to even, and the three conditions that end an evaluation.
nb::handle context() {
    static nb::handle ctx = [] {
        const nb::handle decimal = decimal_module();
        nb::list traps;
        traps.append(decimal.attr("InvalidOperation"));
        traps.append(decimal.attr("DivisionByZero"));
        traps.append(decimal.attr("Overflow"));
        return decimal
            .attr("Context")("prec"_a = 10, "rounding"_a = decimal.attr("ROUND_HALF_EVEN"), "traps"_a = traps)
            .release();
    }();
    return ctx;
}

// The decimal module words a trapped condition as its class list ("[<class
// 'decimal.Overflow'>]"); the calculator says which operation on which operands failed, with
// the same exception type.
const char* condition_name(const nb::python_error& e) {
    const nb::handle decimal = decimal_module();
    if (e.matches(decimal.attr("DivisionByZero"))) return "Division by zero";
    if (e.matches(decimal.attr("Overflow"))) return "Overflow";
    if (e.matches(decimal.attr("InvalidOperation"))) return "Invalid operation";
    return nullptr;
}

// Why an operand holds null: a lookup that found nothing left it there.
constexpr const char* kNothingFound = "a lookup in the expression found nothing";

nb::object text_of(nb::handle value) {
    return nb::str(value);
}

template <typename... Operands>
nb::object ctx_call(const char* operation, Operands... operands) {
    // A lookup that found nothing leaves a null operand: arithmetic on it is a type error, said
    // in the calculator's words rather than the decimal module's.
    if ((nb::handle(operands).is_none() || ...)) {
        vk::raise(PyExc_TypeError, "No value to {}: {}", operation, kNothingFound);
    }
    try {
        return context().attr(operation)(operands...);
    } catch (nb::python_error& e) {
        const char* condition = condition_name(e);
        if (condition == nullptr) throw;
        const nb::object shown = nb::str(", ").attr("join")(nb::make_tuple(text_of(operands)...));
        vk::raise_from(e.type(), vk::format("{} in {}({})", condition, operation, shown), e);
    }
}

nb::object decimal_of(nb::handle value) {
    return decimal_module().attr("Decimal")(value);
}

// Operands as a list (lark hands a list; direct callers may hand any sequence).
nb::list operands(nb::handle sequence) {
    return nb::list(sequence);
}

// `word` takes at least `count` operands, named in `names` ("base, percent").
void need_at_least(const nb::list& items, std::size_t count, const char* word, const char* names) {
    if (nb::len(items) < count) {
        vk::raise(PyExc_ValueError, "{} takes at least {} {} ({}), not {}", word, count,
                  count == 1 ? "operand" : "operands", names, nb::len(items));
    }
}

// Sum from the integer 0, left to right, each step rounded.
nb::object sum_from_zero(const nb::list& items, std::size_t first = 0) {
    nb::object total = nb::int_(0);
    for (std::size_t i = first; i < nb::len(items); ++i) total = ctx_call("add", total, items[i]);
    return total;
}

// The operand at `index`, or `fallback` when there is none.
nb::object optional_operand(const nb::list& items, std::size_t index, long fallback) {
    return index < nb::len(items) ? nb::object(items[index]) : nb::object(nb::int_(fallback));
}

nb::object add_numbers(nb::handle, nb::handle numbers) {
    return sum_from_zero(operands(numbers));
}

nb::object subtract_numbers(nb::handle, nb::handle numbers) {
    const nb::list items = operands(numbers);
    need_at_least(items, 1, "-", "a value");
    if (nb::len(items) == 1) return ctx_call("minus", items[0]);
    return ctx_call("subtract", items[0], sum_from_zero(items, 1));
}

nb::object multiply_numbers(nb::handle, nb::handle numbers) {
    const nb::list items = operands(numbers);
    nb::object product = nb::int_(1);
    for (nb::handle item : items) product = ctx_call("multiply", product, item);
    return product;
}

// A zero divisor anywhere gives NaN before any division; one operand comes back untouched.
nb::object divide_numbers(nb::handle, nb::handle numbers) {
    const nb::list items = operands(numbers);
    need_at_least(items, 1, "/", "a value");
    const nb::object zero = nb::int_(0);
    for (std::size_t i = 1; i < nb::len(items); ++i) {
        if (nb::handle(items[i]).equal(zero)) return decimal_of(nb::str("NaN"));
    }
    nb::object result = items[0];
    for (std::size_t i = 1; i < nb::len(items); ++i) result = ctx_call("divide", result, items[i]);
    return result;
}

// Beyond this many places either way no exponent of the context (Emax 999999) can be reached,
// so quantize fails whatever the exact figure (or keeps a NaN): a larger places operand is held
// here instead of being converted, since int() of 1E+999999 first builds a million-digit integer.
constexpr long kPlacesBeyondAnyExponent = 10'000'000;

bool is_decimal(nb::handle value) {
    return nb::isinstance(value, decimal_module().attr("Decimal"));
}

// The places operand truncated toward zero. Null, NaN and the infinities fail with the error
// int() raises for them, worded for the person who typed the expression.
nb::object places_of(nb::handle operand) {
    if (operand.is_none()) vk::raise(PyExc_TypeError, "No value for the places of r: {}", kNothingFound);
    if (is_decimal(operand)) {
        if (vk::truthy(operand.attr("is_nan")()))
            vk::raise(PyExc_ValueError, "r cannot round to NaN places: the places must be a number");
        if (vk::truthy(operand.attr("is_infinite")()))
            vk::raise(PyExc_OverflowError, "r cannot round to {} places: the places must be finite", operand);
        const nb::int_ beyond(kPlacesBeyondAnyExponent);
        if (operand > beyond) return beyond;
        if (operand < -beyond) return nb::int_(-kPlacesBeyondAnyExponent);
    }
    return vk::builtin("int")(operand);
}

nb::object round_value(nb::handle, nb::handle value) {
    const nb::list items = operands(value);
    need_at_least(items, 1, "r", "a value");
    if (items[0].is_none()) vk::raise(PyExc_TypeError, "No value to round: {}", kNothingFound);
    // Without a second operand the value rounds to a whole number.
    const nb::object places_written = nb::len(items) > 1 ? nb::object(items[1]) : nb::object(nb::int_(0));
    const nb::object places = places_of(places_written);
    // 1E-places: the exponent the result keeps.
    const nb::object exponent = decimal_of(nb::make_tuple(0, nb::make_tuple(1), nb::int_(0) - places));
    const nb::handle invalid = decimal_module().attr("InvalidOperation");
    try {
        return items[0].attr("quantize")(exponent, "context"_a = context());
    } catch (nb::python_error& e) {
        if (!e.matches(invalid)) throw;
        vk::raise_from(invalid,
                       vk::format("Cannot round {} to {} places: the result would need more than 10 digits "
                                  "or an exponent out of range",
                                  items[0], places_written),
                       e);
    }
}

nb::object absolute_value(nb::handle, nb::handle v) {
    const nb::list items = operands(v);
    need_at_least(items, 1, "abs", "a value");
    return ctx_call("abs", items[0]);
}

nb::object gains(nb::handle, nb::handle args) {
    const nb::list items = operands(args);
    if (nb::len(items) != 2)
        vk::raise(PyExc_ValueError, "gains takes exactly 2 operands (start, end), not {}", nb::len(items));
    const nb::object change = ctx_call("subtract", items[1], items[0]);
    return ctx_call("multiply", ctx_call("divide", change, items[0]), nb::int_(100));
}

nb::object grow(nb::handle, nb::handle args) {
    const nb::list items = operands(args);
    need_at_least(items, 2, "grow", "base, percent");
    const nb::object duration = optional_operand(items, 2, 1);
    const nb::object factor = ctx_call("add", nb::int_(1), ctx_call("divide", items[1], nb::int_(100)));
    return ctx_call("multiply", items[0], ctx_call("power", factor, duration));
}

nb::object optgains(nb::handle, nb::handle args) {
    const nb::list items = operands(args);
    need_at_least(items, 2, "o", "quantity, price");
    const nb::object multiplier = optional_operand(items, 2, 100);
    return ctx_call("multiply", ctx_call("multiply", items[0], multiplier), items[1]);
}

nb::object optgainsdiff(nb::handle, nb::handle args) {
    const nb::list items = operands(args);
    need_at_least(items, 3, "og", "quantity, entry price, exit price");
    const nb::object multiplier = optional_operand(items, 3, 100);
    const nb::object scaled = ctx_call("multiply", items[0], multiplier);
    return ctx_call("multiply", scaled, ctx_call("subtract", items[2], items[1]));
}

// Sizes at the odd positions, prices at the even ones; an unpaired last size still counts in
// the total size.
nb::object averagecost(nb::handle, nb::handle value) {
    const nb::list items = operands(value);
    nb::object dot = nb::int_(0);
    for (std::size_t i = 0; i + 1 < nb::len(items); i += 2) {
        dot = ctx_call("add", dot, ctx_call("multiply", items[i], items[i + 1]));
    }
    nb::object sizes = nb::int_(0);
    for (std::size_t i = 0; i < nb::len(items); i += 2) sizes = ctx_call("add", sizes, items[i]);
    return ctx_call("divide", dot, sizes);
}

// ---- numbers and operations ------------------------------------------------------------------

nb::object number(nb::handle, nb::handle value) {
    const nb::object written = nb::str(nb::handle(value[0]));
    const nb::object text = written.attr("replace")("_", "");
    // Exact: the context only decides that a malformed text raises.
    try {
        return decimal_module().attr("Decimal")(text, context());
    } catch (nb::python_error& e) {
        if (condition_name(e) == nullptr) throw;
        vk::raise_from(e.type(), vk::format("Not a number: '{}'", written), e);
    }
}

nb::object operation(nb::handle self, nb::handle exprs) {
    const nb::list items = operands(exprs);
    if (nb::len(items) == 0) vk::raise(PyExc_ValueError, "An operation needs its operator");
    const nb::object word = nb::str(nb::handle(items[0])).attr("lower")();
    const nb::object method = self.attr("symbol_to_func")[word];
    nb::list rest;
    for (std::size_t i = 1; i < nb::len(items); ++i) rest.append(items[i]);
    return self.attr(method)(rest);
}

// ---- lookups ----------------------------------------------------------------------------------

nb::object state_of(nb::handle self) {
    return self.attr("state");
}

nb::object midpoint(nb::handle bid, nb::handle ask) {
    return (bid + ask) / nb::int_(2);
}

// More digits than any row index can have: refused before int() reads them (past 4300 digits
// int() refuses with advice about interpreter settings).
constexpr Py_ssize_t kRowDigits = 18;

nb::object row_of(nb::handle text) {
    const Py_ssize_t digits = nb::len(text) - nb::cast<Py_ssize_t>(text.attr("count")("_"));
    if (digits > kRowDigits) vk::raise(PyExc_IndexError, "No quote row has a {}-digit number", digits);
    try {
        return vk::builtin("int")(text);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        vk::raise_from(PyExc_ValueError, vk::format("Not a row number: :{}", text), e);
    }
}

// The quote entry of row N, or an IndexError that says which rows there are.
nb::object row_entry(nb::handle rows, nb::handle row) {
    const std::size_t count = nb::len(rows);
    if (!(row < nb::int_(count))) {
        if (count == 0) vk::raise(PyExc_IndexError, "No quote row :{}: the quote table is empty", row);
        vk::raise(PyExc_IndexError, "No quote row :{}: the quote table has rows :0 to :{}", row, count - 1);
    }
    return rows[row][nb::int_(1)];
}

// :N, the quote in row N; only a null price counts as missing here.
nb::object positionlookup(nb::handle self, nb::handle value) {
    const nb::object row = row_of(nb::str(nb::handle(value[0])));
    const nb::object entry = row_entry(state_of(self).attr("quotesPositional"), row);
    const nb::object bid = entry.attr("bid");
    const nb::object ask = entry.attr("ask");
    nb::object price;
    if (!bid.is_none() && !ask.is_none()) {
        price = midpoint(bid, ask);
    } else {
        price = entry.attr("last");
        if (price.is_none()) price = entry.attr("close");
    }
    if (price.is_none()) {
        vk::raise(PyExc_TypeError, "No price in quote row :{} ({}): no bid and ask, last or close yet", row,
                  entry.attr("contract").attr("localSymbol"));
    }
    vk::log::info("[:{} -> {}] Using value: {:,.6f}", row, entry.attr("contract").attr("localSymbol"), price);
    return decimal_of(price);
}

struct AccountName {
    std::string_view name;
    const char* tag;  // the accountStatus entry, or null for a host attribute
    const char* attribute;
};

constexpr AccountName kAccountNames[] = {
    {"AF", "AvailableFunds", nullptr},
    {"BP", "BuyingPower4", nullptr},
    {"BP4", "BuyingPower4", nullptr},
    {"BP3", "BuyingPower3", nullptr},
    {"BP2", "BuyingPower2", nullptr},
    {"TCV", "TotalCashValue", nullptr},
    {"DPL", "DailyPnL", nullptr},
    {"NL", "NetLiquidation", nullptr},
    {"UPL", "UnrealizedPnL", nullptr},
    {"OMV", "OptionMarketValue", nullptr},
    {"RPL", "RealizedPnL", nullptr},
    {"GPV", "GrossPositionValue", nullptr},
    {"MMR", "MaintMarginReq", nullptr},
    {"EL", "ExcessLiquidity", nullptr},
    {"SMA", "SMA", nullptr},
    {"ELV", "EquityWithLoanValue", nullptr},
    {"EWL", "EquityWithLoanValue", nullptr},
    {"EWLV", "EquityWithLoanValue", nullptr},
    {"DIM", nullptr, "dim"},
    {"DIY", nullptr, "diy"},
};

const AccountName* find_account_name(std::string_view name) {
    for (const AccountName& row : kAccountNames) {
        if (row.name == name) return &row;
    }
    return nullptr;
}

nb::object portfoliovaluelookup(nb::handle self, nb::handle value) {
    const nb::str name = nb::borrow<nb::str>(nb::str(nb::handle(value[0])).attr("upper")());
    const AccountName* row = find_account_name(vk::utf8(name));
    if (row == nullptr) {
        vk::log::error("[{}] Invalid account variable requested! Calculation can't continue!", name);
        return nb::none();
    }
    const nb::object state = state_of(self);
    const nb::object amount = row->tag != nullptr ? nb::object(state.attr("accountStatus")[row->tag])
                                                  : nb::object(state.attr(row->attribute));
    vk::log::info("[{}] Using value: {:,.6f}", name, amount);
    return decimal_of(amount);
}

// `value == value`, false for NaN (an identity check would answer true for the same object).
bool equals_itself(nb::handle value) {
    return vk::truthy(product::compare(value, value, vk::op::eq));
}

// The quote under SYMBOL: the midpoint when both sizes are there, else a last that is not
// NaN, else the close. A quote that cannot be read is a miss, not an error.
nb::object stringlookup(nb::handle self, nb::handle value) {
    const nb::object symbol = nb::str(nb::handle(value[0])).attr("upper")();
    nb::object price;
    try {
        const nb::object entry = state_of(self).attr("quoteState")[symbol];
        if (vk::truthy(entry.attr("bidSize")) && vk::truthy(entry.attr("askSize"))) {
            price = midpoint(entry.attr("bid"), entry.attr("ask"));
        } else {
            const nb::object last = entry.attr("last");
            price = equals_itself(last) ? last : nb::object(entry.attr("close"));
        }
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        vk::log::error("[{}] No value found! Calculation can't continue.", symbol);
        return nb::none();
    }
    vk::log::info("[{}] Using value: {:,.6f}", symbol, price);
    return decimal_of(price);
}

// ---- syntax errors -----------------------------------------------------------------------------
// lark words a syntax error in the grammar's own terms (Token('SIGNED_NUMBER', '+1'), "* $END").
// The calculator says the column, what it found there and what may stand there, in words, as an
// ExpressionSyntaxError: a subclass of lark's UnexpectedInput, so that a caller catching lark's
// error still catches it, with lark's error kept as its cause.

nb::handle g_syntax_error;

constexpr std::pair<std::string_view, const char*> kTerminalWords[] = {
    {"FUNC", "an operator"}, {"SIGNED_NUMBER", "a number"},
    {"CNAME", "a name"},     {"INT", "a row number"},
    {"LPAR", "\"(\""},       {"RPAR", "\")\""},
    {"COLON", "\":\""},      {"$END", "the end of the expression"},
};

// "a number, a name or \"(\"": the terminals lark would have taken, in words.
std::string expected_words(nb::handle names) {
    std::vector<const char*> words;
    for (const auto& [name, word] : kTerminalWords) {
        if (vk::contains(names, nb::str(name.data(), name.size()))) words.push_back(word);
    }
    if (words.empty()) return "something else";
    std::string text = words.front();
    for (std::size_t i = 1; i < words.size(); ++i)
        text += (i + 1 == words.size() ? " or " : ", ") + std::string(words[i]);
    return text;
}

[[noreturn]] void raise_syntax_error(const nb::python_error& error, nb::handle expression) {
    const nb::handle lark_error = error.value();
    const nb::handle kinds = vk::import("lark.exceptions");
    nb::object expected, found;  // found stays null at the end of the text
    if (nb::isinstance(lark_error, kinds.attr("UnexpectedCharacters"))) {
        expected = lark_error.attr("allowed");
        found = nb::repr(lark_error.attr("char"));
    } else if (nb::isinstance(lark_error, kinds.attr("UnexpectedToken"))) {
        const nb::object accepts = lark_error.attr("accepts");
        expected = vk::truthy(accepts) ? accepts : nb::object(lark_error.attr("expected"));
        const nb::object token = lark_error.attr("token");
        if (!token.attr("type").equal(nb::str("$END"))) found = nb::repr(nb::str(token));
    } else {
        expected = lark_error.attr("expected");
    }
    const std::string wanted = expected_words(expected ? expected : nb::object(nb::list()));
    std::string message;
    if (found) {
        message = vk::format("Syntax error at column {}: found {}; expected {}", lark_error.attr("column"),
                             found, wanted);
    } else if (nb::isinstance<nb::str>(expression) && nb::len(nb::str(expression).attr("strip")()) == 0) {
        message = vk::format("Syntax error: the expression is empty; expected {}", wanted);
    } else {
        const nb::object end = nb::isinstance<nb::str>(expression)
                                   ? nb::object(nb::int_(nb::len(expression) + 1))
                                   : nb::object(lark_error.attr("column"));
        message =
            vk::format("Syntax error at column {}: the expression ends there; expected {}", end, wanted);
    }
    nb::object raised = vk::make_exception(g_syntax_error, message);
    for (const char* field : {"line", "column", "pos_in_stream"}) {
        raised.attr(field) = vk::builtin("getattr")(lark_error, field, nb::none());
    }
    vk::raise_object_from(raised, lark_error);
}

// ---- the calculator ---------------------------------------------------------------------------

nb::dict symbol_to_func() {
    nb::dict table;
    const std::pair<const char*, const char*> rows[] = {
        {"+", "add"},       {"-", "sub"},      {"*", "mul"},           {"/", "div"},
        {"gains", "gains"}, {"o", "optgains"}, {"og", "optgainsdiff"}, {"r", "round"},
        {"abs", "abs"},     {"grow", "grow"},  {"ac", "averagecost"},
    };
    for (const auto& [word, method] : rows) table[word] = method;
    return table;
}

void build_parser(nb::handle self) {
    const nb::handle calc = vk::import("velkor.calc");
    const nb::object transformer = calc.attr("CalculatorTransformer")(self.attr("state"));
    self.attr("parser") = vk::import("lark").attr("Lark")(calc.attr("grammar"), "parser"_a = "lalr",
                                                          "transformer"_a = transformer);
}

// The value of the one top-level expression: the single child of the start node.
nb::object calculate(nb::handle self, nb::handle expression) {
    if (nb::isinstance<nb::str>(expression)) {
        const long long most = vk::clamped(vk::module_global("MAX_EXPRESSION_LENGTH"), 0, LLONG_MAX);
        const Py_ssize_t length = nb::len(expression);
        if (length > most) {
            vk::raise(PyExc_ValueError, "Expression too long: {} characters; the limit is {}", length, most);
        }
    }
    nb::object tree;
    try {
        tree = self.attr("parser").attr("parse")(expression);
    } catch (nb::python_error& e) {
        if (!e.matches(vk::import("lark.exceptions").attr("UnexpectedInput"))) throw;
        raise_syntax_error(e, expression);
    }
    return tree.attr("children")[nb::int_(0)];
}

}  // namespace

VK_MODULE(calc, m) {
    m.doc() =
        "The expression calculator: prefix expressions over decimal numbers, quote rows, account "
        "values and quote symbols.";
    m.attr("grammar") = kGrammar;
    // Characters one expression may have; longer texts are refused unread (lark reads about a
    // hundred thousand characters a second, on the terminal's event loop).
    m.attr("MAX_EXPRESSION_LENGTH") = 10'000;

    nb::dict namespace_;
    namespace_["__module__"] = "velkor.calc";
    namespace_["__doc__"] =
        "An expression the calculator cannot read: the message names the column, what stands there "
        "and what may; lark's own error is its cause.";
    m.attr("ExpressionSyntaxError") = vk::builtin("type")(
        "ExpressionSyntaxError", nb::make_tuple(vk::import("lark.exceptions").attr("UnexpectedInput")),
        namespace_);
    g_syntax_error = m.attr("ExpressionSyntaxError");

    vk::Record(m, "CalculatorTransformer", {vk::import("lark").attr("Transformer")})
        .doc("Computes each rule of the calculator's grammar as the parser recognises it.")
        .field("state")
        .classattr("symbol_to_func", symbol_to_func())
        .method("abs", &absolute_value, "v"_a.none())
        .method("round", &round_value, "value"_a.none(), "Convert current value to a rounded integer")
        .method("averagecost", &averagecost, "value"_a.none(),
                "Calculate average cost across multiple purchases.\n\nFormat is: (ac [size price]+)")
        .method("positionlookup", &positionlookup, "value"_a.none())
        .method("portfoliovaluelookup", &portfoliovaluelookup, "value"_a.none())
        .method("stringlookup", &stringlookup, "value"_a.none())
        .method("number", &number, "value"_a.none())
        .method("operation", &operation, "exprs"_a.none())
        .method("add", &add_numbers, "numbers"_a.none(), "(+ a b c ...)")
        .method("sub", &subtract_numbers, "numbers"_a.none(), "(- a b c ...)")
        .method("mul", &multiply_numbers, "numbers"_a.none(), "(* a b c ...)")
        .method("div", &divide_numbers, "numbers"_a.none(), "(/ a b c ...)")
        .method("optgains", &optgains, "args"_a.none(), "(o qty contract-price)")
        .method("optgainsdiff", &optgainsdiff, "args"_a.none(),
                "(og qty contract-price-entry contract-price-exit)")
        .method("gains", &gains, "args"_a.none(), "(gains a b)")
        .method("grow", &grow, "args"_a.none(), "(grow base percent duration)")
        .build();

    vk::Record(m, "Calculator")
        .doc("Evaluates calculator expressions over the host's live state.")
        .option("slots", nb::bool_(true))
        .field("state")
        .field("parser", nb::none(), vk::FieldOpts{.init = false})
        .post_init(&build_parser)
        .method("calc", &calculate, "expression"_a.none())
        .build();
}
