// Coroutine functions: the marker that makes `inspect.iscoroutinefunction` answer true for a
// C++ function, its positional fast path, and the making of the coroutine types.
#include "driven.hpp"

#include <structmember.h>

#include "vk/py.hpp"

namespace vk {
namespace {

using driven::AsyncGenObject;
using driven::CoroObject;
using driven::Driven;

// Wraps a callable: calling it names the coroutine it returns; `__get__` binds it like a
// Python function (so `inspect.ismethod` and `iscoroutinefunction` see through it).
// The names are read from the wrapped function once, when it is marked, and kept here (as a
// Python function keeps its own); every coroutine a call makes shares them.
struct CoroFunction {
    // An owned reference, taken over from the caller of mark_coroutine_function and released by
    // corofn_dealloc or corofn_clear.
    PyObject_HEAD PyObject* fn;
    PyObject* dict;
    // The interpreter finds this pointer through `__vectorcalloffset__`; every instance has it set
    // to corofn_vectorcall.
    vectorcallfunc vectorcall;
    vectorcallfunc fn_vectorcall;  // the wrapped function's own entry, when it has one
    // Owned like qualname; null when the wrapped function offered no string, and the getters then
    // raise AttributeError.
    PyObject* name;
    PyObject* qualname;
    detail::Positional positional;  // the C++ function itself, for plain positional calls
};

PyTypeObject* corofn_type = nullptr;

// Passes over a null result, and any object that is not exactly one of the two driven types, so a
// wrapped function may return something else. A name already present is kept.
void name_coroutine(PyObject* result, const CoroFunction* fn) {
    if (result == nullptr) return;
    Driven* d = nullptr;
    if (Py_IS_TYPE(result, driven::coro_type)) d = &reinterpret_cast<CoroObject*>(result)->d;
    if (Py_IS_TYPE(result, driven::agen_type)) d = &reinterpret_cast<AsyncGenObject*>(result)->d;
    if (d == nullptr || d->name != nullptr) return;
    d->name = Py_XNewRef(fn->name);
    d->qualname = Py_XNewRef(fn->qualname);
}

// None goes through nanobind, which refuses it for a parameter declared without `.none()`.
bool no_none(PyObject* const* args, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        if (args[i] == Py_None) return false;
    }
    return true;
}

// Plain positional calls go straight to the C++ entry, the rest through the wrapped callable. With
// positional.nargs == 2, f(1, 2) takes the fast path; f(1), f(1, b=2) and f(1, None) do not, so
// defaults, keywords and None are left to the wrapped function.
PyObject* corofn_vectorcall(PyObject* op, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* self = reinterpret_cast<CoroFunction*>(op);
    if (self->positional.entry != nullptr && kwnames == nullptr &&
        static_cast<std::size_t>(PyVectorcall_NARGS(nargsf)) == self->positional.nargs &&
        no_none(args, self->positional.nargs)) {
        // The fast path calls the C++ function itself and wraps the frame it makes here.
        const auto frame = self->positional.entry(self->positional.target, args);
        // Returning null promises the caller a set Python error, so the entry must have set one
        // when it hands back no frame.
        if (!frame) [[unlikely]]
            return nullptr;
        // On failure coroutine_owning has already destroyed the frame and set the error, so
        // nothing is left to release here.
        CoroObject* const coroutine = driven::coroutine_owning(frame, &frame.promise());
        if (coroutine == nullptr) [[unlikely]]
            return nullptr;
        Driven& d = coroutine->d;
        // The object is new and its name fields are null, so plain assignment drops no reference.
        d.name = Py_XNewRef(self->name);
        d.qualname = Py_XNewRef(self->qualname);
        return reinterpret_cast<PyObject*>(coroutine);
    }
    // nargsf is passed on whole, since its flag bit tells the callee whether it may use the slot
    // before args.
    PyObject* result = self->fn_vectorcall != nullptr ? self->fn_vectorcall(self->fn, args, nargsf, kwnames)
                                                      : PyObject_Vectorcall(self->fn, args, nargsf, kwnames);
    name_coroutine(result, self);
    return result;
}

// Access through the class gives the function itself; access through an instance gives a bound
// method, whose call arrives in corofn_vectorcall with the instance as args[0]. So obj.f(1) counts
// as two positional arguments.
PyObject* corofn_descr_get(PyObject* op, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(op);
    return PyMethod_New(op, obj);
}

// The wrapper's own attributes win, and the wrapped function is asked only after an
// AttributeError; other errors pass through unchanged. The name getters rely on this: when they
// raise for a null field, the lookup goes on to fn.
PyObject* corofn_getattro(PyObject* op, PyObject* name) {
    PyObject* found = PyObject_GenericGetAttr(op, name);
    if (found != nullptr || !PyErr_ExceptionMatches(PyExc_AttributeError)) return found;
    PyErr_Clear();
    return PyObject_GetAttr(reinterpret_cast<CoroFunction*>(op)->fn, name);
}

PyObject* corofn_repr(PyObject* op) {
    PyObject* q = PyObject_GetAttrString(op, "__qualname__");
    if (q == nullptr) {
        PyErr_Clear();
        return PyUnicode_FromFormat("<coroutine function at %p>", op);
    }
    PyObject* r = PyUnicode_FromFormat("<coroutine function %S>", q);
    Py_DECREF(q);
    return r;
}

// Untracked first, so the collector never visits a half-cleared object. An instance of a heap type
// holds a reference to its type, which is dropped last because tp_free is still needed from it.
void corofn_dealloc(PyObject* op) {
    auto* self = reinterpret_cast<CoroFunction*>(op);
    PyObject_GC_UnTrack(op);
    Py_CLEAR(self->fn);
    Py_CLEAR(self->dict);
    Py_CLEAR(self->name);
    Py_CLEAR(self->qualname);
    PyTypeObject* type = Py_TYPE(op);
    type->tp_free(op);
    Py_DECREF(type);
}

// The type is visited because each instance of a heap type owns a reference to it.
int corofn_traverse(PyObject* op, visitproc visit, void* arg) {
    auto* self = reinterpret_cast<CoroFunction*>(op);
    Py_VISIT(Py_TYPE(op));
    Py_VISIT(self->fn);
    Py_VISIT(self->dict);
    return 0;
}

int corofn_clear(PyObject* op) {
    auto* self = reinterpret_cast<CoroFunction*>(op);
    // The raw entries are dropped before fn: fn_vectorcall is only valid together with the fn it
    // was read from, and releasing fn can run other code.
    self->fn_vectorcall = nullptr;
    self->positional = {};
    Py_CLEAR(self->fn);
    Py_CLEAR(self->dict);
    return 0;
}

PyObject* corofn_get_name(PyObject* op, void*) {
    PyObject* name = reinterpret_cast<CoroFunction*>(op)->name;
    if (name == nullptr) {
        PyErr_SetString(PyExc_AttributeError, "__name__");
        return nullptr;
    }
    return Py_NewRef(name);
}

PyObject* corofn_get_qualname(PyObject* op, void*) {
    PyObject* qualname = reinterpret_cast<CoroFunction*>(op)->qualname;
    if (qualname == nullptr) {
        PyErr_SetString(PyExc_AttributeError, "__qualname__");
        return nullptr;
    }
    return Py_NewRef(qualname);
}

// Set as on a Python function: a string only, and never deleted.
int set_name_field(PyObject*& field, PyObject* value, const char* what) {
    // A null value is how Python asks for deletion, so `del f.__name__` ends here as a TypeError
    // too.
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    // The new value is stored before the old one is released. Coroutines already made hold their
    // own references and keep the old name.
    Py_XSETREF(field, Py_NewRef(value));
    return 0;
}

int corofn_set_name(PyObject* op, PyObject* value, void*) {
    return set_name_field(reinterpret_cast<CoroFunction*>(op)->name, value, "__name__");
}

int corofn_set_qualname(PyObject* op, PyObject* value, void*) {
    return set_name_field(reinterpret_cast<CoroFunction*>(op)->qualname, value, "__qualname__");
}

// Read from the wrapped function at each access, not copied. Without this getter the lookup would
// stop at the type's own `__doc__`. A failed lookup answers None.
PyObject* corofn_get_doc(PyObject* op, void*) {
    PyObject* doc = PyObject_GetAttrString(reinterpret_cast<CoroFunction*>(op)->fn, "__doc__");
    if (doc == nullptr) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return doc;
}

PyObject* corofn_get_wrapped(PyObject* op, void*) {
    return Py_NewRef(reinterpret_cast<CoroFunction*>(op)->fn);
}

// PyType_FromSpec reads these two specially named members to fill the type's dict and vectorcall
// offsets; the generic `__dict__` accessors and PyVectorcall_Call depend on them.
PyMemberDef corofn_members[] = {
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(CoroFunction, dict), Py_READONLY, nullptr},
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(CoroFunction, vectorcall), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyGetSetDef corofn_getset[] = {
    {"__name__", corofn_get_name, corofn_set_name, nullptr, nullptr},
    {"__qualname__", corofn_get_qualname, corofn_set_qualname, nullptr, nullptr},
    {"__doc__", corofn_get_doc, nullptr, nullptr, nullptr},
    {"__wrapped_cpp__", corofn_get_wrapped, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyType_Slot corofn_slots[] = {{Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
                              {Py_tp_descr_get, reinterpret_cast<void*>(corofn_descr_get)},
                              {Py_tp_getattro, reinterpret_cast<void*>(corofn_getattro)},
                              {Py_tp_repr, reinterpret_cast<void*>(corofn_repr)},
                              {Py_tp_dealloc, reinterpret_cast<void*>(corofn_dealloc)},
                              {Py_tp_traverse, reinterpret_cast<void*>(corofn_traverse)},
                              {Py_tp_clear, reinterpret_cast<void*>(corofn_clear)},
                              {Py_tp_members, corofn_members},
                              {Py_tp_getset, corofn_getset},
                              {0, nullptr}};

// The method-descriptor flag lets the interpreter call obj.f(x) as f(obj, x) without building a
// bound method, which holds only while corofn_descr_get binds in just that way.
PyType_Spec corofn_spec = {"velkor.coroutine_function", sizeof(CoroFunction), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                               Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE,
                           corofn_slots};

// Returns a new reference, which the global type pointers keep for the life of the process.
PyTypeObject* make_type(PyType_Spec* spec) {
    PyObject* type = PyType_FromSpec(spec);
    if (type == nullptr) throw nb::python_error();
    return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace

namespace detail {

void init_coroutine_types() {
    if (driven::coro_type != nullptr) return;
    driven::coro_type = make_type(&driven::coro_spec);
    driven::agen_type = make_type(&driven::agen_spec);
    driven::agen_step_type = make_type(&driven::agen_step_spec);
    corofn_type = make_type(&corofn_spec);
    // The types do not inherit from these abstract classes; registering them is what makes
    // isinstance checks succeed.
    nb::handle abc = vk::import("collections.abc");
    abc.attr("Coroutine").attr("register")(nb::handle(reinterpret_cast<PyObject*>(driven::coro_type)));
    abc.attr("AsyncGenerator").attr("register")(nb::handle(reinterpret_cast<PyObject*>(driven::agen_type)));
}

// Takes over the frame: the returned object destroys it when it goes.
nb::object wrap_async_generator(std::coroutine_handle<> handle, FrameBase* frame) {
    init_coroutine_types();
    auto* self = PyObject_GC_New(AsyncGenObject, driven::agen_type);
    if (self == nullptr) {
        // No object owns the frame yet, so it is destroyed here before the throw.
        handle.destroy();
        throw nb::python_error();
    }
    // PyObject_GC_New sets up only the object header. Every field must be valid before tracking,
    // because the collector may then traverse the object and read d.frame.
    new (&self->d) Driven();
    self->d.handle = handle;
    self->d.frame = frame;
    self->weakrefs = nullptr;
    self->closed = false;
    PyObject_GC_Track(self);
    return nb::steal(reinterpret_cast<PyObject*>(self));
}

}  // namespace detail

// Does nothing for an object of another type, or before the types exist.
void detail::set_positional(nb::handle coroutine_function, const Positional& fast) noexcept {
    if (corofn_type != nullptr && Py_IS_TYPE(coroutine_function.ptr(), corofn_type)) {
        reinterpret_cast<CoroFunction*>(coroutine_function.ptr())->positional = fast;
    }
}

bool is_cpp_coroutine(nb::handle obj) noexcept {
    return driven::coro_type != nullptr && Py_IS_TYPE(obj.ptr(), driven::coro_type);
}

// Steals fn into a new wrapper, then copies its names and sets the marker.
nb::object mark_coroutine_function(nb::object fn) {
    detail::init_coroutine_types();
    auto* self = PyObject_GC_New(CoroFunction, corofn_type);
    if (self == nullptr) throw nb::python_error();
    self->fn = fn.release().ptr();
    self->dict = PyDict_New();
    self->vectorcall = corofn_vectorcall;
    // Null when fn has no vectorcall entry; calls then go through PyObject_Vectorcall.
    self->fn_vectorcall = PyVectorcall_Function(self->fn);
    self->name = nullptr;
    self->qualname = nullptr;
    self->positional = {};
    PyObject_GC_Track(self);
    // From here wrapped owns the object, so an exception thrown below releases it along with fn.
    nb::object wrapped = nb::steal(reinterpret_cast<PyObject*>(self));
    nb::handle inner(self->fn);
    for (auto [key, field] :
         {std::pair{"__name__", &self->name}, std::pair{"__qualname__", &self->qualname}}) {
        if (nb::hasattr(inner, key)) {
            nb::object value = nb::getattr(inner, key);
            // The field is still null, so the reference moves in directly; a value that is not a
            // string is left out.
            if (PyUnicode_Check(value.ptr())) *field = value.release().ptr();
        }
    }
    // A function made in C++ has a name and no qualified name: it is named by its name, as a
    // Python function at a module's top is, never as "None".
    if (self->qualname == nullptr && self->name != nullptr) self->qualname = Py_NewRef(self->name);
    nb::dict attrs = nb::borrow<nb::dict>(self->dict);
    // Stored on the instance because the type has a `__module__` of its own, which would otherwise
    // be found before corofn_getattro reached fn.
    if (nb::hasattr(inner, "__module__")) attrs["__module__"] = nb::getattr(inner, "__module__");
    // inspect compares this attribute by identity with its private mark, so that very object has
    // to be stored.
    attrs["_is_coroutine_marker"] = vk::import("inspect").attr("_is_coroutine_mark");
    return wrapped;
}

}  // namespace vk
