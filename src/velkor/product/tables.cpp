// What changed between two dicts, read side by side (tables.hpp).
#include "velkor/product/tables.hpp"

namespace product {

namespace {

// An entry of a dict read in order.
struct Entry {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
};

// Reads a dict in order, holding the entry it is at: a look-up runs the keys' own comparisons,
// which may change either dict and would free an entry only the dict held.
class Reader {
  public:
    explicit Reader(PyObject* dict) : dict_(dict) { advance(); }

    bool done() const { return done_; }
    const Entry& now() const { return now_; }
    void advance() {
        done_ = !PyDict_Next(dict_, &at_, &now_.key, &now_.value);
        held_key_ = done_ ? nb::object() : nb::borrow(now_.key);
        held_value_ = done_ ? nb::object() : nb::borrow(now_.value);
    }

  private:
    PyObject* dict_;
    Py_ssize_t at_ = 0;
    Entry now_;
    nb::object held_key_, held_value_;
    bool done_ = false;
};

// The value of `key` in `dict` (borrowed), or null when it holds none.
PyObject* lookup(PyObject* dict, PyObject* key) {
    PyObject* const found = PyDict_GetItemWithError(dict, key);
    if (found == nullptr && PyErr_Occurred()) throw nb::python_error();
    return found;
}

}  // namespace

nb::tuple table_changes(nb::dict before, nb::dict after) {
    nb::list left, came, replaced;
    Reader old(before.ptr()), now(after.ptr());
    // Side by side while the orders agree: a key of one that is not the other's next is either
    // gone from the other (left, came) or elsewhere in it (the orders part).
    while (!old.done() && !now.done()) {
        if (old.now().key == now.now().key) {
            if (old.now().value != now.now().value) replaced.append(nb::handle(old.now().key));
            old.advance();
            now.advance();
        } else if (lookup(after.ptr(), old.now().key) == nullptr) {
            left.append(nb::handle(old.now().key));
            old.advance();
        } else if (lookup(before.ptr(), now.now().key) == nullptr) {
            came.append(nb::handle(now.now().key));
            now.advance();
        } else {
            break;
        }
    }
    for (; !old.done(); old.advance()) {
        PyObject* const value = lookup(after.ptr(), old.now().key);
        if (value == nullptr)
            left.append(nb::handle(old.now().key));
        else if (value != old.now().value)
            replaced.append(nb::handle(old.now().key));
    }
    for (; !now.done(); now.advance())
        if (lookup(before.ptr(), now.now().key) == nullptr) came.append(nb::handle(now.now().key));
    return nb::make_tuple(left, came, replaced);
}

}  // namespace product
