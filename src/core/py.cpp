// Cached imports and dotted look-ups.
#include <Python.h>

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "vk/py.hpp"

namespace vk {

// Gives C++ code quick ways to reach Python modules, attributes and builtins, and counts the
// changes made to watched dicts. import and builtin keep what they find as references that are
// never released, while attr_path keeps only the module and the interned names and reads the
// attributes afresh. For dicts, watch_dict must return true first; the interpreter then calls
// count_dict_change on each change, and two equal readings of a live dict's counter mean that no
// change came in between.
nb::handle import(const char* name) {
    // Modules live as long as the interpreter; keeping a reference here costs nothing.
    static std::unordered_map<std::string, nb::handle> modules;
    auto it = modules.find(name);
    if (it != modules.end()) return it->second;
    // A failed import throws here, before anything is stored, so a later call tries again.
    nb::handle module = nb::module_::import_(name).release();
    modules.emplace(name, module);
    return module;
}

detail::AttrPath::AttrPath(std::string_view dotted) : dotted_(dotted) {}

void detail::AttrPath::resolve() const {
    // The longest importable prefix is the module; the rest are attributes.
    std::size_t cut = dotted_.size();
    // For "os.path.join" the whole text fails to import, the error is cleared and cut moves to the
    // last dot; "os.path" then imports, and the inner loop leaves the single name "join".
    for (;;) {
        const std::string head = dotted_.substr(0, cut);
        PyObject* module = PyImport_ImportModule(head.c_str());
        if (module != nullptr) {
            std::vector<PyObject*> names;
            std::size_t pos = cut;
            while (pos < dotted_.size()) {
                std::size_t next = dotted_.find('.', pos + 1);
                if (next == std::string::npos) next = dotted_.size();
                const std::string part = dotted_.substr(pos + 1, next - pos - 1);
                PyObject* name = PyUnicode_InternFromString(part.c_str());
                if (name == nullptr) {
                    for (PyObject* made : names) Py_DECREF(made);
                    Py_DECREF(module);
                    throw nb::python_error();
                }
                names.push_back(name);
                pos = next;
            }
            names_ = std::move(names);
            // Set last: a non-null module_ tells get() that the path is resolved, so a throw
            // before this point leaves it to be resolved again.
            module_ = module;
            return;
        }
        const std::size_t dot = head.rfind('.');
        if (dot == std::string::npos) throw nb::python_error();
        PyErr_Clear();
        cut = dot;
    }
}

nb::object detail::AttrPath::get() const {
    if (module_ == nullptr) resolve();
    nb::object obj = nb::borrow(module_);
    // Attributes are read on every call, so a name rebound in the module is seen at once.
    for (PyObject* name : names_) {
        PyObject* found = PyObject_GetAttr(obj.ptr(), name);
        if (found == nullptr) throw nb::python_error();
        obj = nb::steal(found);
    }
    return obj;
}

namespace {

// With is_transparent and std::equal_to<>, find takes a string_view directly; a std::string is
// built only for a new path.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
        return std::hash<std::string_view>{}(text);
    }
};

}  // namespace

nb::object attr_path(std::string_view dotted) {
    // One resolved path per text; paths live as long as the process (they hold modules).
    static std::unordered_map<std::string, std::unique_ptr<detail::AttrPath>, TextHash, std::equal_to<>>
        paths;
    auto it = paths.find(dotted);
    if (it == paths.end())
        it = paths.emplace(std::string(dotted), std::make_unique<detail::AttrPath>(dotted)).first;
    return it->second->get();
}

PyObject* detail::intern(const char* text) {
    PyObject* name = PyUnicode_InternFromString(text);
    if (name == nullptr) throw nb::python_error();
    return name;
}

nb::handle builtin(const char* name) {
    static std::unordered_map<std::string, nb::handle> found;
    auto it = found.find(name);
    if (it != found.end()) return it->second;
    nb::handle value = nb::object(vk::import("builtins").attr(name)).release();
    found.emplace(name, value);
    return value;
}

bool finalizing() noexcept {
    return Py_IsFinalizing() != 0;
}

namespace {

// dict -> its changes, and those of them that added no new key; and the changes a full table
// could not note (told to every dict as a change of its own).
std::unordered_map<PyObject*, unsigned long long> dictChanges;
std::unordered_map<PyObject*, unsigned long long> dictReshapes;
unsigned long long changesUnnoted = 0;
unsigned long long reshapesUnnoted = 0;

void count(std::unordered_map<PyObject*, unsigned long long>& counts, PyObject* dict,
           unsigned long long& unnoted) noexcept {
    try {
        // A new entry needs memory, and an exception must not escape into the interpreter's C
        // code, so a failure goes to the shared counter.
        ++counts[dict];
    } catch (...) {
        ++unnoted;
    }
}

int count_dict_change(PyDict_WatchEvent event, PyObject* dict, PyObject*, PyObject*) noexcept {
    // The tables hold bare addresses, not references; a later dict at the same address must not
    // inherit these counts.
    if (event == PyDict_EVENT_DEALLOCATED) {
        dictChanges.erase(dict);
        dictReshapes.erase(dict);
        return 0;
    }
    count(dictChanges, dict, changesUnnoted);
    if (event != PyDict_EVENT_ADDED) count(dictReshapes, dict, reshapesUnnoted);
    return 0;
}

unsigned long long counted(const std::unordered_map<PyObject*, unsigned long long>& counts, nb::handle dict,
                           unsigned long long unnoted) noexcept {
    const auto found = counts.find(dict.ptr());
    // With 3 noted changes and 1 unnoted the result is 4: a lost note may look like an extra
    // change but cannot hide one.
    return unnoted + (found == counts.end() ? 0 : found->second);
}

// The watcher's id, asked for once; negative when the interpreter had none to give.
int dict_watcher() {
    static const int id = [] {
        const int given = PyDict_AddWatcher(count_dict_change);
        if (given < 0) PyErr_Clear();
        return given;
    }();
    return id;
}

}  // namespace

// False means the dict is not being watched, so its counters say nothing about its changes.
bool watch_dict(nb::handle dict) {
    if (!PyDict_Check(dict.ptr()) || dict_watcher() < 0) return false;
    if (PyDict_Watch(dict_watcher(), dict.ptr()) < 0) throw nb::python_error();
    return true;
}

unsigned long long watched_dict_changes(nb::handle dict) noexcept {
    return counted(dictChanges, dict, changesUnnoted);
}

unsigned long long watched_dict_reshapes(nb::handle dict) noexcept {
    return counted(dictReshapes, dict, reshapesUnnoted);
}

void add_members(nb::handle cls, std::span<PyMemberDef> members) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    for (PyMemberDef& member : members) {
        // The descriptor keeps a pointer to this member, not a copy, so the span's storage must
        // outlive the class.
        const nb::object descriptor = nb::steal(PyDescr_NewMember(type, &member));
        if (!descriptor.is_valid()) throw nb::python_error();
        nb::setattr(cls, member.name, descriptor);
    }
}

nb::object module_global(const char* name, const char* module) {
    const nb::str module_name(module);
    PyObject* found = PyImport_GetModule(module_name.ptr());
    if (found == nullptr) {
        // Null without an error only means that the module is not loaded yet. Nothing is cached
        // here, unlike in import, so a module replaced in sys.modules is picked up.
        if (PyErr_Occurred()) throw nb::python_error();
        found = PyImport_Import(module_name.ptr());
        if (found == nullptr) throw nb::python_error();
    }
    return nb::steal(found).attr(name);
}

}  // namespace vk
