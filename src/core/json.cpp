// The JSON writer behind vk::json_bytes: the interpreter's json.dumps(value, default=str), with
// non-finite float values written as null.
#include <Python.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "vk/json.hpp"

namespace vk {

namespace {

// Appends the JSON text of a Python value to the caller's string by recursive descent: value picks
// a branch by the object's type, while array and object call value again for what they hold.
// Strings, string keys and str() results pass through string and escape, which emit nothing but
// ASCII; json_text depends on that when it copies the bytes into an ASCII str. The containers
// still being written sit on one stack shared by the whole recursion, which is how a cycle is
// found. A Python error leaves as a C++ exception with the text so far still in the string, which
// json_bytes then discards.
class JsonWriter {
  public:
    explicit JsonWriter(std::string& out) : out_(out) {}

    // The order of the tests matters: True and False are ints to PyLong_Check, so they must be
    // matched by identity first. Subclasses of str, int, float, list and tuple are written from
    // the value they store, not through their own methods.
    void value(PyObject* obj) {
        if (obj == Py_None) {
            out_ += "null";
        } else if (obj == Py_True) {
            out_ += "true";
        } else if (obj == Py_False) {
            out_ += "false";
        } else if (PyUnicode_Check(obj)) {
            string(obj);
        } else if (PyLong_Check(obj)) {
            integer(obj);
        } else if (PyFloat_Check(obj)) {
            const double x = PyFloat_AS_DOUBLE(obj);
            if (std::isfinite(x)) {
                finite_float(x);
            } else {
                out_ += "null";
            }
        } else if (PyList_Check(obj) || PyTuple_Check(obj)) {
            Nesting nest(*this, obj);
            array(obj);
        } else if (PyDict_Check(obj)) {
            Nesting nest(*this, obj);
            object(obj);
        } else {
            // The guard stays open during str() as well, so a chain of such calls counts against
            // the recursion limit. The result is written as a JSON string, quoted and escaped like
            // any other text.
            Nesting nest(*this, obj);
            const nb::object text = nb::steal(PyObject_Str(obj));
            if (!text.is_valid()) throw nb::python_error();
            string(text.ptr());
        }
    }

  private:
    // Marks a container (or a value handed to str()) as being written, for the circular test
    // and the interpreter's recursion limit; unmarked on the way out, errors included.
    class Nesting {
      public:
        Nesting(JsonWriter& writer, PyObject* obj) : writer_(writer) {
            // Looks at the containers open at this moment, not at all those seen: with x = [], the
            // list [x, x] is written as [[], []], while a list that holds itself is refused. The
            // search is linear in the nesting depth.
            if (std::find(writer.open_.begin(), writer.open_.end(), obj) != writer.open_.end()) {
                PyErr_SetString(PyExc_ValueError, "Circular reference detected");
                throw nb::python_error();
            }
            // Comes after the circular test because a constructor that throws never runs its
            // destructor: a refusal above must not have entered the recursive call yet.
            if (Py_EnterRecursiveCall(" while encoding a JSON object")) throw nb::python_error();
            writer.open_.push_back(obj);
        }
        ~Nesting() {
            writer_.open_.pop_back();
            Py_LeaveRecursiveCall();
        }
        Nesting(const Nesting&) = delete;
        Nesting& operator=(const Nesting&) = delete;

      private:
        JsonWriter& writer_;
    };

    void array(PyObject* seq) {
        const bool is_list = PyList_Check(seq);
        auto size = [&] { return is_list ? PyList_GET_SIZE(seq) : PyTuple_GET_SIZE(seq); };
        if (size() == 0) {
            out_ += "[]";
            return;
        }
        out_ += '[';
        // A list may change under a str() call: read its size and items afresh, holding each.
        for (Py_ssize_t i = 0; i < size(); ++i) {
            if (i > 0) out_.append(", ", 2);
            // The reference keeps the item alive while value runs, since a str() call in there may
            // remove it from the list.
            const nb::object item = nb::borrow(is_list ? PyList_GET_ITEM(seq, i) : PyTuple_GET_ITEM(seq, i));
            value(item.ptr());
        }
        out_ += ']';
    }

    void object(PyObject* dict) {
        // Tests the dict's own storage, so a subclass whose storage is empty gives {} without its
        // items() being called.
        if (PyDict_GET_SIZE(dict) == 0) {
            out_ += "{}";
            return;
        }
        out_ += '{';
        bool first = true;
        auto member = [&](PyObject* key, PyObject* item) {
            if (!first) out_.append(", ", 2);
            first = false;
            // this-> is needed because the lambda's parameter hides the method of the same name.
            this->key(key);
            out_.append(": ", 2);
            value(item);
        };
        if (PyDict_CheckExact(dict)) {
            Py_ssize_t pos = 0;
            PyObject* key = nullptr;
            PyObject* item = nullptr;
            while (PyDict_Next(dict, &pos, &key, &item)) {
                // PyDict_Next lends its references; both are held because writing the member may
                // run Python code that drops them from the dict.
                const nb::object held_key = nb::borrow(key);
                const nb::object held_item = nb::borrow(item);
                member(held_key.ptr(), held_item.ptr());
            }
        } else {
            // A subclass is read through its own items(), as the interpreter reads it.
            const nb::object items = nb::steal(PyMapping_Items(dict));
            if (!items.is_valid()) throw nb::python_error();
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
                PyObject* pair = PyList_GET_ITEM(items.ptr(), i);
                if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) {
                    PyErr_SetString(PyExc_ValueError, "items must return 2-tuples");
                    throw nb::python_error();
                }
                member(PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1));
            }
        }
        out_ += '}';
    }

    // JSON member names are strings, so other scalar keys are written as their text in quotes.
    // Nothing merges names that become equal: {1: "a", "1": "b"} gives two members named "1".
    // Unlike float values, non-finite float keys keep a name of their own instead of null.
    void key(PyObject* key) {
        if (PyUnicode_Check(key)) {
            string(key);
            return;
        }
        out_ += '"';
        if (PyFloat_Check(key)) {
            const double x = PyFloat_AS_DOUBLE(key);
            if (std::isnan(x)) {
                out_ += "NaN";
            } else if (std::isinf(x)) {
                out_ += x > 0 ? "Infinity" : "-Infinity";
            } else {
                finite_float(x);
            }
        } else if (key == Py_True) {
            out_ += "true";
        } else if (key == Py_False) {
            out_ += "false";
        } else if (key == Py_None) {
            out_ += "null";
        } else if (PyLong_Check(key)) {
            integer(key);
        } else {
            PyErr_Format(PyExc_TypeError, "keys must be str, int, float, bool or None, not %.100s",
                         Py_TYPE(key)->tp_name);
            throw nb::python_error();
        }
        out_ += '"';
    }

    void integer(PyObject* obj) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
        if (overflow == 0) {
            // -1 is both a valid result and the error mark, so only a pending Python error tells
            // them apart.
            if (v == -1 && PyErr_Occurred()) throw nb::python_error();
            // The longest 64-bit value, -9223372036854775808, takes 20 characters.
            char digits[24];
            const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
            out_.append(digits, end);
            return;
        }
        // Beyond 64 bits: the interpreter's own text (and its digit limit).
        const nb::object text = nb::steal(PyLong_Type.tp_repr(obj));
        if (!text.is_valid()) throw nb::python_error();
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
        if (data == nullptr) throw nb::python_error();
        out_.append(data, static_cast<std::size_t>(size));
    }

    // The float's repr: the shortest digits that read back as x, laid out as the interpreter
    // lays them out (an exponent below 1e-4 and from 1e16 on, ".0" on whole numbers).
    void finite_float(double x) {
        char scientific[32];  // [-]d[.ddd]e(+|-)dd[d]
        const char* const end =
            std::to_chars(scientific, scientific + sizeof scientific, x, std::chars_format::scientific).ptr;
        const char* p = scientific;
        if (*p == '-') out_ += *p++;
        const char* const mark = std::find(p, end, 'e');
        // The shortest form that reads back needs at most 17 significant digits.
        char digits[20];
        int count = 0;
        for (; p < mark; ++p) {
            if (*p != '.') digits[count++] = *p;
        }
        int exponent = 0;
        // from_chars accepts a minus sign but no plus sign, so a plus is stepped over.
        std::from_chars(mark + (mark[1] == '+' ? 2 : 1), end, exponent);
        const int point = exponent + 1;  // digits before the decimal point
        // 1.5e-05 has exponent -5, so point is -4 and it stays in scientific form; 0.0001 has
        // point -3 and is written out. At the other end 1e15 has point 16 and is written out,
        // while 1e16 has point 17.
        if (point <= -4 || point > 16) {
            out_ += digits[0];
            if (count > 1) {
                out_ += '.';
                out_.append(digits + 1, static_cast<std::size_t>(count - 1));
            }
            out_.append(mark, end);  // "e-05", "e+16": as the interpreter writes it
        } else if (point <= 0) {
            out_ += "0.";
            // For 0.00015 the digits are "15" and point is -3: three zeros follow "0.", then the
            // digits.
            out_.append(static_cast<std::size_t>(-point), '0');
            out_.append(digits, static_cast<std::size_t>(count));
        } else if (point >= count) {
            out_.append(digits, static_cast<std::size_t>(count));
            // For 1500.0 the digits are "15" and point is 4, so two zeros are added before ".0".
            // Zero itself has the digit "0" and point 1, giving 0.0, or -0.0 with the sign written
            // earlier.
            out_.append(static_cast<std::size_t>(point - count), '0');
            out_ += ".0";
        } else {
            out_.append(digits, static_cast<std::size_t>(point));
            out_ += '.';
            // For 123.45 the digits are "12345" and point is 3: "123", the dot, then "45".
            out_.append(digits + point, static_cast<std::size_t>(count - point));
        }
    }

    // DEL (0x7f) lies above '~', so it is escaped along with everything outside ASCII.
    static bool plain(Py_UCS4 c) { return c >= ' ' && c <= '~' && c != '\\' && c != '"'; }

    void string(PyObject* text) {
        const int kind = PyUnicode_KIND(text);
        const void* data = PyUnicode_DATA(text);
        const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
        // Room for the quotes and one byte per character; escapes make the string grow further.
        out_.reserve(out_.size() + static_cast<std::size_t>(length) + 2);
        out_ += '"';
        if (kind == PyUnicode_1BYTE_KIND) {
            // Runs of plain characters go out as they are, one block each.
            const auto* chars = static_cast<const unsigned char*>(data);
            for (Py_ssize_t i = 0; i < length; ++i) {
                // With ab"c the first pass copies "ab" and escapes the quote at index 2; the
                // loop's own ++i steps past it, and the second pass copies "c". Two escapes in a
                // row just give an empty run between them.
                const Py_ssize_t start = i;
                while (i < length && plain(chars[i])) ++i;
                out_.append(reinterpret_cast<const char*>(chars) + start,
                            static_cast<std::size_t>(i - start));
                if (i < length) escape(chars[i]);
            }
        } else {
            for (Py_ssize_t i = 0; i < length; ++i) {
                const Py_UCS4 c = PyUnicode_READ(kind, data, i);
                if (plain(c)) {
                    out_ += static_cast<char>(c);
                } else {
                    escape(c);
                }
            }
        }
        out_ += '"';
    }

    void escape(Py_UCS4 c) {
        static constexpr char hex[] = "0123456789abcdef";
        auto unit = [&](Py_UCS4 u) {
            const char escaped[6] = {
                '\\', 'u', hex[(u >> 12) & 0xf], hex[(u >> 8) & 0xf], hex[(u >> 4) & 0xf], hex[u & 0xf]};
            out_.append(escaped, 6);
        };
        switch (c) {
            case '\\':
                out_ += "\\\\";
                break;
            case '"':
                out_ += "\\\"";
                break;
            case '\b':
                out_ += "\\b";
                break;
            case '\f':
                out_ += "\\f";
                break;
            case '\n':
                out_ += "\\n";
                break;
            case '\r':
                out_ += "\\r";
                break;
            case '\t':
                out_ += "\\t";
                break;
            default:
                if (c >= 0x10000) {
                    const Py_UCS4 v = c - 0x10000;
                    unit(0xd800 | ((v >> 10) & 0x3ff));
                    unit(0xdc00 | (v & 0x3ff));
                } else {
                    unit(c);
                }
        }
    }

    std::string& out_;
    // Borrowed pointers, innermost last; each object is kept alive by the call that is writing it.
    std::vector<PyObject*> open_;
};

}  // namespace

std::string json_bytes(nb::handle value) {
    std::string out;
    JsonWriter(out).value(value.ptr());
    return out;
}

nb::str json_text(nb::handle value) {
    const std::string bytes = json_bytes(value);
    // A maximum character of 127 makes a compact ASCII str with one byte per character, so the
    // byte count is its length and the bytes can be copied straight in. Were the writer to emit a
    // byte above 127, this str would be malformed.
    PyObject* text = PyUnicode_New(static_cast<Py_ssize_t>(bytes.size()), 127);
    if (text == nullptr) throw nb::python_error();
    std::copy(bytes.begin(), bytes.end(), static_cast<char*>(PyUnicode_DATA(text)));
    return nb::steal<nb::str>(text);
}

}  // namespace vk
