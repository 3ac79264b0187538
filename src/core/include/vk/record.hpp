// Record types: real Python dataclasses whose methods are C++ functions.
//
//   nb::object IOp = vk::Record(m, "IOp", {op_base})
//       .doc("Base class of every command.")
//       .field("state")                                    // required
//       .field("ib", nb::none(), vk::FieldOpts{.init = false})
//       .field_factory("levels", vk::builtin("dict"))
//       .classattr("requires_gateway", nb::bool_(false))
//       .post_init([](nb::handle self) { ... })
//       .method("argmap", [](nb::handle self) { return nb::list(); })
//       .coroutine("run", [](nb::object self) -> vk::Coro { co_return nb::none(); })
//       .class_coroutine("create", [](nb::object cls) -> vk::Coro { co_return cls(); })
//       .property("name", [](nb::handle self) { return ...; })
//       .build();                                          // applies @dataclass, binds m.IOp
//
// The class is created at once (so methods get their qualified names) and becomes a
// dataclass in build(); it pickles by reference like any dataclass, through its module
// and qualified name. Python bases (an Exception subclass, `Op`, lark's `Transformer`) and the
// records of other modules may be bases; a subclass chains `__post_init__` by calling the base's.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>

#include "vk/coro.hpp"

namespace vk {
namespace nb = nanobind;

struct FieldOpts {
    bool init = true;
    bool repr = true;
    bool compare = true;
    std::optional<bool> kw_only{};
    nb::handle annotation{};  // default: object
};

class VK_API Record {
  public:
    // A class `name` in module `module` (its `__module__`, and bound there by build()).
    Record(nb::handle module, const char* name, std::initializer_list<nb::handle> bases = {});
    // The same, with bases given as a list; `qualname` for classes nested in another.
    Record(nb::handle module, const char* name, const std::vector<nb::handle>& bases,
           const char* qualname = nullptr);

    Record& doc(const char* text);

    // A field without default (required in __init__).
    Record& field(const char* name, FieldOpts opts = {});
    Record& field(const char* name, nb::handle default_value, FieldOpts opts = {});
    Record& field_factory(const char* name, nb::handle factory, FieldOpts opts = {});

    Record& classattr(const char* name, nb::handle value);

    // Dataclass options (frozen, eq, order, kw_only, repr, unsafe_hash, ...). With
    // `option("slots", nb::bool_(true))` the dataclass is a new class without a __dict__; the
    // runtime keeps the first one alive, since the C++ methods were made in it.
    Record& option(const char* name, nb::handle value);

    template <typename Func, typename... Extra>
    Record& method(const char* name, Func&& f, const Extra&... extra) {
        set(name, nb::cpp_function(std::forward<Func>(f), nb::name(name), nb::scope(cls_), nb::is_method(),
                                   extra...));
        return *this;
    }

    template <typename Func, typename... Extra>
    Record& coroutine(const char* name, Func&& f, const Extra&... extra) {
        const detail::Positional fast = detail::positional_of(f);
        nb::object marked = mark_coroutine_function(nb::cpp_function(
            std::forward<Func>(f), nb::name(name), nb::scope(cls_), nb::is_method(), extra...));
        detail::set_positional(marked, fast);
        set(name, marked);
        return *this;
    }

    template <typename Func, typename... Extra>
    Record& staticmethod(const char* name, Func&& f, const Extra&... extra) {
        set(name,
            wrap_static(nb::cpp_function(std::forward<Func>(f), nb::name(name), nb::scope(cls_), extra...)));
        return *this;
    }

    template <typename Func, typename... Extra>
    Record& classmethod(const char* name, Func&& f, const Extra&... extra) {
        set(name,
            wrap_class(nb::cpp_function(std::forward<Func>(f), nb::name(name), nb::scope(cls_), extra...)));
        return *this;
    }

    // A classmethod that is a coroutine function: `await Cls.create(...)`. `f` takes the class
    // first; name it too when naming the parameters ("cls"_a, ...).
    template <typename Func, typename... Extra>
    Record& class_coroutine(const char* name, Func&& f, const Extra&... extra) {
        set(name, wrap_class(mark_coroutine_function(
                      nb::cpp_function(std::forward<Func>(f), nb::name(name), nb::scope(cls_), extra...))));
        return *this;
    }

    template <typename Func>
    Record& post_init(Func&& f) {
        return method("__post_init__", std::forward<Func>(f));
    }

    template <typename Getter>
    Record& property(const char* name, Getter&& getter, const char* doc = nullptr) {
        set(name, make_property(nb::cpp_function(std::forward<Getter>(getter), nb::is_method(),
                                                 nb::scope(cls_), nb::name(name)),
                                nb::none(), doc));
        return *this;
    }

    template <typename Getter, typename Setter>
    Record& property(const char* name, Getter&& getter, Setter&& setter, const char* doc = nullptr) {
        set(name, make_property(nb::cpp_function(std::forward<Getter>(getter), nb::is_method(),
                                                 nb::scope(cls_), nb::name(name)),
                                nb::cpp_function(std::forward<Setter>(setter), nb::is_method(),
                                                 nb::scope(cls_), nb::name(name)),
                                doc));
        return *this;
    }

    // Puts the fields `names` first, in that order, the others after them as they came (the
    // order of a dataclass's fields and of its __init__). ValueError for a name that is no field.
    Record& order_fields(std::initializer_list<const char*> names);

    // The class as it stands (before build(): not yet a dataclass).
    nb::handle cls() const { return cls_; }

    // Applies @dataclass with the options, binds the class in its module, returns it.
    nb::object build();

  private:
    void set(const char* name, nb::handle value);
    void add_field(const char* name, nb::handle field_obj, const FieldOpts& opts);
    static nb::object wrap_static(nb::handle fn);
    static nb::object wrap_class(nb::handle fn);
    static nb::object make_property(nb::handle getter, nb::handle setter, const char* doc);

    nb::object module_;
    nb::object cls_;
    nb::dict annotations_;
    nb::dict options_;
    std::string name_;
};

}  // namespace vk
