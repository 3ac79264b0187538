// Bound settings, read at use and checked (vk/settings.hpp).
#include <Python.h>

#include <cmath>
#include <string_view>

#include <vk/error.hpp>
#include <vk/settings.hpp>
#include <vk/text.hpp>

namespace vk {

namespace {

// A bound of a range as the message shows it: a whole number without a point.
nb::object shown(double value) {
    // 30.0 is shown as 30, and 0.5 stays 0.5. The ceiling is tested before the cast because
    // converting a double that long long cannot hold is undefined behaviour.
    if (std::floor(value) == value && std::fabs(value) <= kAmountCeiling)
        return nb::int_(static_cast<long long>(value));
    return nb::float_(value);
}

[[noreturn]] void refuse(PyObject* kind, const char* module, const char* name, nb::handle value, bool none,
                         const char* what, nb::handle least, nb::handle most) {
    // Reads like "setting m.N must be None or an int from 1 to 10, not 'x'"; "None or " appears
    // just when the setting may be None.
    refuse_setting(kind, vk::format("setting {}.{} must be {}{} from {} to {}, not {}", module, name,
                                    none ? "None or " : "", what, least, most, nb::repr(value)));
}

bool is_bool(nb::handle value) {
    return PyBool_Check(value.ptr());
}

// <module>.name as a number (an int or a float, not a bool), finite and within [least, most];
// `what` says the kind in the refusal.
std::optional<double> number_within(const char* name, const char* module, double least, double most,
                                    bool none, const char* what) {
    const nb::object value = module_global(name, module);
    if (none && value.is_none()) return std::nullopt;
    // Does not return, since refuse throws: the code after each call may rely on the check before
    // it.
    const auto refuse_as = [&](PyObject* kind) {
        refuse(kind, module, name, value, none, what, shown(least), shown(most));
    };
    // Python's bool is a subclass of int, so PyLong_Check alone would take True as 1.
    const bool number = (PyLong_Check(value.ptr()) && !is_bool(value)) || PyFloat_Check(value.ptr());
    if (!number) refuse_as(PyExc_TypeError);
    const double amount = PyFloat_AsDouble(value.ptr());
    // -1.0 is also a legal value, so it means failure only with an error pending. An int too big
    // for a double, such as 10**400, raises OverflowError; that is cleared and reported as out of
    // range.
    if (amount == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw nb::python_error();
        PyErr_Clear();
        refuse_as(PyExc_ValueError);
    }
    // NaN compares false with both bounds and would pass them, hence the separate finiteness test.
    if (!std::isfinite(amount) || amount < least || amount > most) refuse_as(PyExc_ValueError);
    return amount;
}

}  // namespace

void refuse_setting(nb::handle kind, std::string_view message) {
    const nb::object refusal = vk::make_exception(kind, message);
    // The Python error is already set when the C++ exception starts to unwind; SettingRefusal
    // itself carries no message.
    PyErr_SetObject(kind.ptr(), refusal.ptr());
    throw SettingRefusal();
}

std::optional<nb::list> texts_setting(const char* name, const char* what, const char* module) {
    const nb::object value = module_global(name, module);
    if (value.is_none()) return std::nullopt;
    // A text alone is no collection of them: taken as one, each of its characters would count.
    const bool collection =
        PyList_Check(value.ptr()) || PyTuple_Check(value.ptr()) || PyAnySet_Check(value.ptr());
    nb::list texts;
    if (collection) {
        for (nb::handle item : value) {
            if (!PyUnicode_Check(item.ptr())) {
                // Emptying the list marks the refusal: ["a", 1] ends with 0 texts against 2 items,
                // and the length test below fails. An empty collection gives 0 against 0 and is
                // accepted.
                texts.clear();
                break;
            }
            texts.append(item);
        }
    }
    // The collection test comes first, so nb::len is not asked of a value without a length, such
    // as an int.
    if (!collection || nb::len(texts) != nb::len(value))
        refuse_setting(PyExc_TypeError, vk::format("setting {}.{} must be None or a list of {}, not {}",
                                                   module, name, what, nb::repr(value)));
    return texts;
}

std::optional<long long> bound_setting(const char* name, BoundRange range, const char* module) {
    const nb::object value = module_global(name, module);
    if (range.none && value.is_none()) return std::nullopt;
    const auto refuse_as = [&](PyObject* kind) {
        refuse(kind, module, name, value, range.none, "an int", nb::int_(range.least), nb::int_(range.most));
    };
    if (!PyLong_Check(value.ptr()) || is_bool(value)) refuse_as(PyExc_TypeError);
    int overflow = 0;
    const long long number = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    // For 2**70 the call answers -1 with overflow set and no error pending, so that case passes
    // here and is refused by the range test.
    if (number == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow != 0 || number < range.least || number > range.most) refuse_as(PyExc_ValueError);
    return number;
}

std::optional<double> seconds_setting(const char* name, SecondsRange range, const char* module) {
    return number_within(name, module, range.least, range.most, range.none, "a number of seconds");
}

std::optional<double> amount_setting(const char* name, AmountRange range, const char* module) {
    return number_within(name, module, range.least, range.most, range.none, "a number");
}

}  // namespace vk
