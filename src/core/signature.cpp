// inspect.signature() for functions made by nanobind: a `__signature__` property on its
// function, method and bound-method types, read from the signature text and default values
// that nanobind keeps for each function (`__nb_signature__`).
#include <Python.h>

#include <string>
#include <string_view>
#include <vector>

#include <nanobind/stl/string.h>

#include "vk/numbers.hpp"
#include "vk/py.hpp"

namespace vk::detail {
namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

// The text between the parentheses of "def name(...) -> ret".
std::string_view parameter_text(std::string_view def) {
    // From "def f(a: tuple[int, int] = (1, 2)) -> int" this takes "a: tuple[int, int] = (1, 2)":
    // the inner brackets bring depth back to 1, and only the last one reaches 0. Without an
    // opening or a matching closing bracket the result is empty.
    const std::size_t open = def.find('(');
    if (open == std::string_view::npos) return {};
    int depth = 0;
    for (std::size_t i = open; i < def.size(); ++i) {
        if (def[i] == '(' || def[i] == '[' || def[i] == '{') ++depth;
        if ((def[i] == ')' || def[i] == ']' || def[i] == '}') && --depth == 0) {
            return def.substr(open + 1, i - open - 1);
        }
    }
    return {};
}

// Splits at the commas that are not inside brackets or quotes.
std::vector<std::string_view> split_parameters(std::string_view text) {
    std::vector<std::string_view> parts;
    // "a: dict[str, int], b: str = 'x,y'" gives two parts: the first inner comma is at depth 1,
    // the second inside quotes.
    int depth = 0;
    char quote = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quote != 0) {
            // A quote is open only after an earlier character, so i - 1 is in range here.
            if (c == quote && text[i - 1] != '\\') quote = 0;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '(' || c == '[' || c == '{') {
            ++depth;
        } else if (c == ')' || c == ']' || c == '}') {
            --depth;
        } else if (c == ',' && depth == 0) {
            parts.push_back(trim(text.substr(start, i - start)));
            start = i + 1;
        }
    }
    // The last parameter has no comma after it. A blank rest is dropped, so empty text gives no
    // parameters.
    if (!trim(text.substr(start)).empty()) parts.push_back(trim(text.substr(start)));
    return parts;
}

// A default written in a signature text (nb::sig): its value when it is a literal ("'Alex'",
// "250", "None"), else the text as written.
nb::object default_from_text(std::string_view text) {
    const nb::str written(text.data(), text.size());
    try {
        // "250" becomes the int 250, while an expression that is not a literal, such as a dotted
        // name, makes literal_eval raise and is kept as a str.
        return vk::import("ast").attr("literal_eval")(written);
    } catch (nb::python_error&) {
        return written;
    }
}

nb::object signature_from(nb::handle fn, bool drop_first) {
    nb::object overloads = nb::getattr(fn, "__nb_signature__");
    // One Signature cannot describe several overloads, so these raise ValueError, the error
    // inspect.signature() itself uses when it finds none.
    if (nb::len(overloads) != 1) {
        PyErr_SetString(PyExc_ValueError, "no signature found for an overloaded function");
        throw nb::python_error();
    }
    nb::handle entry = overloads[0];
    const std::string def = nb::cast<std::string>(entry[0]);
    nb::handle defaults = entry[2];
    nb::handle inspect = vk::import("inspect");
    nb::handle Parameter = inspect.attr("Parameter");

    // The kind given to the parameters that follow; a bare "*" or a "*args" switches it to
    // keyword-only for the rest.
    nb::object kind = Parameter.attr("POSITIONAL_OR_KEYWORD");
    std::vector<std::pair<std::string, nb::object>> named;  // name, default (or empty)
    std::vector<nb::object> kinds;
    bool positional_only_marker = false;
    std::size_t marker_at = 0;
    for (std::string_view part : split_parameters(parameter_text(def))) {
        if (part == "/") {
            positional_only_marker = true;
            // "/" applies to the parameters before it, so their count is kept and their kinds are
            // changed after the loop. In "a, b, /, c" it is 2: a and b become positional-only.
            marker_at = named.size();
            continue;
        }
        if (part == "*") {
            kind = Parameter.attr("KEYWORD_ONLY");
            continue;
        }
        nb::object this_kind = kind;
        // Must be tested before "*", which "**kwargs" also starts with.
        if (part.starts_with("**")) {
            this_kind = Parameter.attr("VAR_KEYWORD");
            part.remove_prefix(2);
        } else if (part.starts_with("*")) {
            this_kind = Parameter.attr("VAR_POSITIONAL");
            kind = Parameter.attr("KEYWORD_ONLY");
            part.remove_prefix(1);
        }
        // "x: int = 3" is cut at the colon and "x=3" at the equals sign; with neither,
        // find_first_of gives npos and the whole part is the name.
        const std::size_t end = part.find_first_of(":=");
        std::string name(trim(part.substr(0, end)));
        nb::object default_value;
        const std::size_t eq = part.find(" = ");
        if (eq != std::string_view::npos) {
            std::string_view value = trim(part.substr(eq + 3));
            // A backslash and a number stand for an entry of the stored defaults: "\1" reads
            // defaults[1], the object itself. Other defaults are parsed from their text.
            if (value.starts_with("\\") && defaults.is_valid() && !defaults.is_none()) {
                default_value = nb::borrow(defaults[vk::digits_value(value.substr(1)).value()]);
            } else {
                default_value = default_from_text(value);
            }
        }
        named.emplace_back(std::move(name), default_value);
        kinds.push_back(this_kind);
    }
    if (positional_only_marker) {
        for (std::size_t i = 0; i < marker_at; ++i) kinds[i] = Parameter.attr("POSITIONAL_ONLY");
    }
    nb::list parameters;
    // For a bound method the first parameter is already filled by the instance, so it is left out.
    // A function without parameters has nothing to skip.
    for (std::size_t i = drop_first && !named.empty() ? 1 : 0; i < named.size(); ++i) {
        nb::kwargs kw;
        // The keyword is left out when there is no default, because passing None would make None
        // the default.
        if (named[i].second.is_valid()) kw["default"] = named[i].second;
        parameters.append(Parameter(named[i].first, kinds[i], **kw));
    }
    return inspect.attr("Signature")(parameters);
}

void add_property(nb::handle type, const char* name, nb::handle getter) {
    nb::object prop = vk::builtin("property")(getter);
    auto* t = reinterpret_cast<PyTypeObject*>(type.ptr());
    // These types are immutable from Python; adding a read-only descriptor from C is safe.
    if (PyDict_SetItemString(t->tp_dict, name, prop.ptr()) != 0) throw nb::python_error();
    // Writing to tp_dict directly goes around the type's attribute cache, which must be
    // invalidated for the new property to be seen.
    PyType_Modified(t);
}

void add_property(nb::handle type, nb::handle getter) {
    add_property(type, "__signature__", getter);
}

// A Python function's __doc__ is its docstring alone (None without one), where nanobind's
// puts the signature line first. Its function types answer attributes themselves, so the
// look-up of "__doc__" is taken over at the type's getattro; everything else, and the text
// of overloaded functions (which lists every signature), stays nanobind's.
getattrofunc nanobind_getattro[3] = {nullptr, nullptr, nullptr};
// A filled slot means the type is already patched. Slot 0 is for plain functions, 1 for methods
// and 2 for bound methods.
PyTypeObject* patched_types[3] = {nullptr, nullptr, nullptr};
constexpr int kBoundMethod = 2;

// Answers a new reference, or nullptr in two cases the caller tells apart with PyErr_Occurred: an
// error is pending, or the function is overloaded and no error is set.
PyObject* plain_doc(PyObject* fn, getattrofunc original) {
    PyObject* overloads = original(fn, nb::str("__nb_signature__").ptr());
    if (overloads == nullptr) return nullptr;
    const nb::object entries = nb::steal(overloads);
    if (nb::len(entries) != 1) return nullptr;  // the caller falls back to nanobind's text
    nb::object doc = entries[0][1];
    if (doc.is_none() || nb::len(doc) == 0) Py_RETURN_NONE;
    return doc.release().ptr();
}

// A getattro function receives no data of its own, so each patched type gets its own instance,
// whose Slot finds the original.
template <int Slot>
PyObject* getattro_with_plain_doc(PyObject* self, PyObject* name) {
    const getattrofunc original = nanobind_getattro[Slot];
    if (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "__doc__") == 0) {
        // This is called from C, which a C++ exception must not cross: it is turned back into a
        // pending Python error.
        try {
            if constexpr (Slot == kBoundMethod) {
                // A bound method takes its docstring from the function it wraps; the full look-up
                // on that function goes through its own type's getattro.
                const nb::object fn = nb::steal(original(self, nb::str("__func__").ptr()));
                if (!fn.is_valid()) return nullptr;
                return PyObject_GetAttr(fn.ptr(), name);
            }
            PyObject* doc = plain_doc(self, original);
            if (doc != nullptr || PyErr_Occurred()) return doc;
        } catch (nb::python_error& e) {
            e.restore();
            return nullptr;
        }
    }
    return original(self, name);
}

template <int Slot>
void install_plain_docstring(nb::handle type) {
    auto* t = reinterpret_cast<PyTypeObject*>(type.ptr());
    // Patching a slot twice would save the replacement as the original, and each look-up would
    // then call itself without end.
    if (patched_types[Slot] != nullptr || t->tp_getattro == nullptr) return;
    patched_types[Slot] = t;
    nanobind_getattro[Slot] = t->tp_getattro;
    t->tp_getattro = &getattro_with_plain_doc<Slot>;
    PyType_Modified(t);
}

}  // namespace

void install_signatures() {
    static bool done = false;
    if (done) return;
    done = true;
    nb::object plain = nb::cpp_function([](int) {});
    nb::object method = nb::cpp_function([](nb::handle) {}, nb::is_method());
    // These functions exist only to reach their types. Binding to 0 is enough for the bound-method
    // type, as the method is not called.
    nb::object bound = method.attr("__get__")(nb::int_(0));
    add_property(plain.type(), nb::cpp_function([](nb::handle fn) { return signature_from(fn, false); }));
    // If both kinds share one type, the property is already there.
    if (!method.type().is(plain.type())) {
        add_property(method.type(),
                     nb::cpp_function([](nb::handle fn) { return signature_from(fn, false); }));
    }
    // The signature is read from the wrapped function and then loses its first parameter: "self,
    // x: int" is shown as (x: int).
    add_property(bound.type(),
                 nb::cpp_function([](nb::handle m) { return signature_from(m.attr("__func__"), true); }));
    install_plain_docstring<0>(plain.type());
    if (!method.type().is(plain.type())) install_plain_docstring<1>(method.type());
    install_plain_docstring<kBoundMethod>(bound.type());
}

}  // namespace vk::detail
