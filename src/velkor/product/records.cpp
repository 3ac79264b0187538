// The host's stored records in a compact form (records.hpp says what packs).
//
// Layout, little-endian, numbers as unsigned LEB128 ("varint"):
//   "VKR1"
//   strings: count, then each as its UTF-8 length and bytes (every text of the record, each once)
//   shapes:  count, then each as its class (module, qualified name: string indices) and its
//            keys (count, string indices): the __dict__ layout its objects share
//   value:   one tag byte, then what the tag says (see Tag)
// A quote snapshot of ten thousand options is some twenty repeated texts, one local symbol each,
// one shape, and per contract its tags and indices: a fraction of the pickle's size and work.
//
// Reading checks every count against the bytes left before it makes anything, so a record cut
// short or altered ends in ValueError, whatever its bytes. Objects are rebuilt as the pickler
// rebuilds a dataclass: the class's __new__, then each key of its __dict__ in its order.
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <vk/bytes.hpp>
#include <vk/error.hpp>
#include <vk/py.hpp>
#include <vk/refwords.hpp>
#include <vk/text.hpp>

#include "velkor/product/records.hpp"

namespace product {

namespace {

static_assert(std::endian::native == std::endian::little, "floats are stored as the machine's bytes");

constexpr std::string_view kMagic = "VKR1";
constexpr int kMaxDepth = 64;
// The module whose dataclasses are the broker library's plain records.
constexpr std::string_view kRecordModule = "ib_async.contract";

// The built-in types packed as they are (exactly these: a subclass is left to the pickler).
PyTypeObject* const kIntType = vk::builtin_type_object<nb::int_>();
PyTypeObject* const kFloatType = vk::builtin_type_object<nb::float_>();
PyTypeObject* const kStrType = vk::builtin_type_object<nb::str>();
PyTypeObject* const kBytesType = vk::builtin_type_object<nb::bytes>();
PyTypeObject* const kListType = vk::builtin_type_object<nb::list>();
PyTypeObject* const kTupleType = vk::builtin_type_object<nb::tuple>();
PyTypeObject* const kDictType = vk::builtin_type_object<nb::dict>();

enum Tag : unsigned char {
    kNone = 0,
    kFalse = 1,
    kTrue = 2,
    kInt = 3,     // zigzag varint
    kFloat = 4,   // 8 bytes
    kStr = 5,     // string index
    kList = 6,    // count, values
    kTuple = 7,   // count, values
    kDict = 8,    // count, then (string index of the key, value) pairs
    kObject = 9,  // shape index, then one value per key of the shape
    kBytes = 10,  // length, bytes
    kText = 11,   // length, UTF-8 bytes: a text of a field that differs object to object
};

// ---- which classes are plain records ----------------------------------------------------------

// A dataclass of the broker library that the pickler would reduce by its class and __dict__
// alone: object's own __new__, __reduce_ex__, __reduce__ and __getstate__, no __setstate__ and
// no __slots__. Judged once per class; the classes judged are kept, so an address stays theirs.
bool plain_record_class(PyTypeObject* type) {
    static std::unordered_map<PyTypeObject*, bool> judged;
    static std::vector<nb::object> kept;
    if (const auto found = judged.find(type); found != judged.end()) return found->second;
    const nb::handle cls(reinterpret_cast<PyObject*>(type));
    const nb::handle object_type(reinterpret_cast<PyObject*>(vk::base_object_type()));
    bool plain = false;
    const nb::object module = nb::getattr(cls, "__module__", nb::none());
    if (nb::isinstance<nb::str>(module) && vk::utf8_of(module) == kRecordModule &&
        nb::hasattr(cls, "__dataclass_fields__") && type->tp_new == vk::base_object_type()->tp_new &&
        (type->tp_flags & Py_TPFLAGS_MANAGED_DICT || type->tp_dictoffset != 0) &&
        !nb::hasattr(cls, "__setstate__") && !nb::hasattr(cls, "__slots__")) {
        plain = true;
        for (const char* name : {"__reduce_ex__", "__reduce__", "__getstate__"})
            plain = plain && cls.attr(name).is(object_type.attr(name));
    }
    kept.push_back(nb::borrow(cls));
    judged.emplace(type, plain);
    return plain;
}

// ---- writing ------------------------------------------------------------------------------------

void put_varint(std::string& out, std::uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<char>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}

std::uint64_t zigzag(std::int64_t value) {
    return (static_cast<std::uint64_t>(value) << 1) ^ static_cast<std::uint64_t>(value >> 63);
}

// A str by its (cached) hash and its text: each distinct text of a record is stored once.
struct Text {
    PyObject* str;
    Py_hash_t hash;
};
struct TextHash {
    std::size_t operator()(const Text& t) const noexcept { return static_cast<std::size_t>(t.hash); }
};
struct TextEqual {
    bool operator()(const Text& a, const Text& b) const noexcept {
        return a.str == b.str || (a.hash == b.hash && PyUnicode_Compare(a.str, b.str) == 0);
    }
};

// The UTF-8 bytes of a str (kept by it); nothing for a lone surrogate, which has no UTF-8 form.
std::optional<std::string_view> utf8_bytes(PyObject* str) {
    if (PyUnicode_IS_COMPACT_ASCII(str))
        return std::string_view(static_cast<const char*>(PyUnicode_DATA(str)),
                                static_cast<std::size_t>(PyUnicode_GET_LENGTH(str)));
    return vk::utf8_of(nb::handle(str));
}

// The text a field of a shape held last: the next object's field most often holds the same
// text (its symbol, exchange, currency), found without a look-up. A field whose text changes
// from object to object more often than not (a local symbol) is written in place instead, where
// a table entry would cost a look-up and be used once. `str` and `bytes` belong to one record:
// forgotten before the next (an address may then be another text's).
struct LastText {
    PyObject* str = nullptr;
    std::string_view bytes;
    std::uint32_t index = 0;
    std::uint32_t seen = 0, changed = 0;

    bool in_place() const { return seen >= 16 && changed * 2 > seen; }
};

struct Shape {
    PyTypeObject* type;
    std::vector<PyObject*> keys;  // held in the tables' `held`
    std::vector<LastText> last;   // per key
};

// The texts and shapes of packed records, each once: those of one record, or, for a
// RecordPacker, of every record it packed since its tables were last made anew (the parts it
// keeps name their indices). Everything they point at is held here.
struct Tables {
    std::unordered_map<Text, std::uint32_t, TextHash, TextEqual> texts;
    std::vector<std::string_view> text_bytes;  // kept by their str objects
    std::vector<Shape> shapes;
    std::vector<std::vector<std::uint32_t>> shape_keys;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> class_names;
    std::unordered_map<PyTypeObject*, std::vector<std::uint32_t>> by_type;
    std::vector<nb::object> held;

    void forget_last() {
        for (Shape& shape : shapes)
            for (LastText& last : shape.last) {
                last.str = nullptr;
                last.bytes = {};
            }
    }
};

// What packing one record read, in the order it read it: each object (held, so its address
// stays its own) and each count and shape index. The record is unchanged while a walk of it
// reads the same objects and counts: an object of a type packed as it is (None, bool, int,
// float, str, bytes) cannot change, and is told by its address alone, never read (most of a
// contract's fields: the walk costs its dict, not the objects it names); every list, dict and
// record is read through again. A word is an address, marked when its object is of such a
// type, or a count (odd).
class Trail : public vk::RefWords {
  public:
    static constexpr std::uintptr_t kLasting = kMarked;

    static bool lasting(PyObject* v) {
        PyTypeObject* const type = Py_TYPE(v);
        return v == Py_None || v == Py_True || v == Py_False || type == kIntType || type == kFloatType ||
               type == kStrType || type == kBytesType;
    }

    void object(PyObject* v) { RefWords::object(v, lasting(v)); }
};

// The records of the value packed last (those not inside another), in the order packed: each
// one's packed bytes (a span of `values`, that value's own), what packing it read (a span of
// `trail`) and the depth it lay at (its bytes hold only as deep: past it, what it nests may pass
// the bound). Read in order as the next value is packed, so that a snapshot that lost a row
// since finds each of the others where it looks first.
struct Kept {
    struct Record {
        PyObject* object;  // held (by `held`) while it is kept
        std::size_t trail_begin, trail_end, bytes_begin, bytes_end, records;
        int depth;  // the deepest its bytes were packed for
    };
    std::vector<Record> records;
    std::vector<nb::object> held;
    Trail trail;
    std::string values;
    std::unordered_map<PyObject*, std::size_t> where;  // made when the order does not tell
    std::size_t next = 0;                              // where the next record is looked for first

    // The position of `object` among the records kept, if it is one.
    std::optional<std::size_t> find(PyObject* object) {
        std::optional<std::size_t> found;
        for (std::size_t ahead = next; !found && ahead < records.size() && ahead < next + kLookAhead; ++ahead)
            if (records[ahead].object == object) found = ahead;
        if (!found) {
            if (where.empty())
                for (std::size_t i = 0; i < records.size(); ++i) where.emplace(records[i].object, i);
            const auto at = where.find(object);
            if (at == where.end()) return std::nullopt;
            found = at->second;
        }
        next = *found + 1;
        return found;
    }

    // Records looked at past the last one found before the others are looked up: rows taken off
    // between two writes are passed over in order.
    static constexpr std::size_t kLookAhead = 4;
};

// Reads a record's walk against a trail: true when it reads the same objects and counts.
class Walk {
  public:
    Walk(const Tables& tables, const Trail& trail, std::size_t begin, std::size_t end)
        : tables_(tables), at_(trail.at(begin)), end_(trail.at(end)) {}

    bool record(PyObject* object, PyTypeObject* type) {
        if (at_ == end_ || (*at_ & Trail::kCount) == 0) return false;
        const std::uintptr_t index = *at_++ >> 1;
        if (index >= tables_.shapes.size() || tables_.shapes[index].type != type) return false;
        const Shape& shape = tables_.shapes[index];
        PyObject* const made = PyObject_GenericGetDict(object, nullptr);
        if (made == nullptr) {
            PyErr_Clear();
            return false;
        }
        const nb::object dict = nb::steal(made);
        if (static_cast<std::size_t>(PyDict_GET_SIZE(made)) != shape.keys.size()) return false;
        Py_ssize_t at = 0;
        PyObject *key = nullptr, *item = nullptr;
        for (std::size_t field = 0; PyDict_Next(made, &at, &key, &item); ++field)
            if (key != shape.keys[field] || !value(item)) return false;
        return true;
    }

    bool done() const { return at_ == end_; }

  private:
    bool count(std::size_t n) {
        if (at_ == end_ || *at_ != Trail::count_word(n)) return false;
        ++at_;
        return true;
    }

    bool value(PyObject* v) {
        if (at_ == end_) return false;
        const std::uintptr_t word = *at_++;
        if (word == (reinterpret_cast<std::uintptr_t>(v) | Trail::kLasting)) return true;  // the same
        if (word != reinterpret_cast<std::uintptr_t>(v)) return false;
        PyTypeObject* const type = Py_TYPE(v);
        if (type == kListType || type == kTupleType) {
            const Py_ssize_t size = PySequence_Fast_GET_SIZE(v);
            PyObject** const items = PySequence_Fast_ITEMS(v);
            if (!count(static_cast<std::size_t>(size))) return false;
            for (Py_ssize_t i = 0; i < size; ++i)
                if (!value(items[i])) return false;
            return true;
        }
        if (type == kDictType) {
            if (!count(static_cast<std::size_t>(PyDict_GET_SIZE(v)))) return false;
            Py_ssize_t at = 0;
            PyObject *key = nullptr, *item = nullptr;
            while (PyDict_Next(v, &at, &key, &item))
                if (!value(key) || !value(item)) return false;
            return true;
        }
        return plain_record_class(type) && record(v, type);
    }

    const Tables& tables_;
    const std::uintptr_t* at_;
    const std::uintptr_t* end_;
};

// Packs one value; every pointer it keeps is held by the value or the tables, and nothing
// changes the value while it packs (no Python code runs: texts hash and compare natively).
// With the records kept from the value packed before (`last`), each record object not inside
// another that reads as it did is copied from there; every one is kept for the next (`kept`).
class Packer {
  public:
    // `last`: the records kept from the value packed before, read (and given up) as this one
    // is packed; `kept`, to be filled with this value's.
    explicit Packer(Tables& tables, Kept* last = nullptr, Kept* kept = nullptr)
        : t_(tables), last_(last), kept_(kept) {
        t_.forget_last();
        if (last_ != nullptr) {  // most often the size of the last one, give or take a row
            values_.reserve(last_->values.size() + last_->values.size() / 8);
            kept_->trail.reserve(last_->trail.size() + last_->trail.size() / 8);
            kept_->records.reserve(last_->records.size() + last_->records.size() / 8);
            kept_->held.reserve(last_->held.size() + last_->held.size() / 8);
        }
    }

    bool value(PyObject* v, int depth) {
        if (depth > kMaxDepth) return false;
        PyTypeObject* const type = Py_TYPE(v);
        if (trail_ != nullptr) trail_->object(v);
        if (v == Py_None) {
            tag(kNone);
        } else if (v == Py_True || v == Py_False) {
            tag(v == Py_True ? kTrue : kFalse);
        } else if (type == kIntType) {
            int overflow = 0;
            const long long number = PyLong_AsLongLongAndOverflow(v, &overflow);
            if (overflow != 0 || (number == -1 && PyErr_Occurred())) {
                PyErr_Clear();
                return false;
            }
            tag(kInt);
            put_varint(values_, zigzag(number));
        } else if (type == kFloatType) {
            const double number = PyFloat_AS_DOUBLE(v);
            tag(kFloat);
            values_.append(reinterpret_cast<const char*>(&number), sizeof number);
        } else if (type == kStrType) {
            const auto index = text(v);
            if (!index) return false;
            tag(kStr);
            put_varint(values_, *index);
        } else if (type == kBytesType) {
            tag(kBytes);
            put_varint(values_, static_cast<std::uint64_t>(PyBytes_GET_SIZE(v)));
            values_.append(PyBytes_AS_STRING(v), static_cast<std::size_t>(PyBytes_GET_SIZE(v)));
        } else if (type == kListType || type == kTupleType) {
            const Py_ssize_t count = PySequence_Fast_GET_SIZE(v);
            PyObject** const items = PySequence_Fast_ITEMS(v);
            tag(type == kListType ? kList : kTuple);
            put_varint(values_, static_cast<std::uint64_t>(count));
            if (trail_ != nullptr) trail_->count(static_cast<std::size_t>(count));
            for (Py_ssize_t i = 0; i < count; ++i) {
                // A snapshot's contracts lie scattered among the table's other objects: each
                // is asked for a few ahead of its turn, so that the reads of several overlap.
                if (i + kAhead < count) prefetch(items[i + kAhead]);
                if (!value(items[i], depth + 1)) return false;
            }
        } else if (type == kDictType) {
            tag(kDict);
            put_varint(values_, static_cast<std::uint64_t>(PyDict_GET_SIZE(v)));
            if (trail_ != nullptr) trail_->count(static_cast<std::size_t>(PyDict_GET_SIZE(v)));
            if (!entries(v, depth)) return false;
        } else if (plain_record_class(type)) {
            if (kept_ != nullptr && trail_ == nullptr) return kept_record(v, type, depth);
            return record(v, type, depth);
        } else {
            return false;
        }
        return true;
    }

    bool holds_records() const { return records_ > 0; }

    nb::bytes finish() const {
        std::string head(kMagic);
        put_varint(head, t_.text_bytes.size());
        for (const std::string_view t : t_.text_bytes) {
            put_varint(head, t.size());
            head.append(t);
        }
        put_varint(head, t_.shapes.size());
        for (std::size_t i = 0; i < t_.shapes.size(); ++i) {
            put_varint(head, t_.class_names[i].first);
            put_varint(head, t_.class_names[i].second);
            put_varint(head, t_.shape_keys[i].size());
            for (const std::uint32_t key : t_.shape_keys[i]) put_varint(head, key);
        }
        nb::bytes packed = vk::unfilled_bytes(static_cast<Py_ssize_t>(head.size() + values_.size()));
        std::memcpy(vk::bytes_to_fill(packed), head.data(), head.size());
        std::memcpy(vk::bytes_to_fill(packed) + head.size(), values_.data(), values_.size());
        return packed;
    }

    // Hands the packed values to `kept_`, once finished: the spans of its records are theirs.
    void keep_values() { kept_->values = std::move(values_); }

  private:
    static constexpr Py_ssize_t kAhead = 8;

    // The words before the object (where the interpreter keeps its dict) and the object with
    // the values it holds inline, up to a contract's size.
    static void prefetch(PyObject* object) {
        const char* const at = reinterpret_cast<const char*>(object);
        __builtin_prefetch(at - 32);
        for (int line = 0; line < 5; ++line) __builtin_prefetch(at + 64 * line);
    }

    void tag(Tag t) { values_.push_back(static_cast<char>(t)); }

    // A record object as it was packed last, when a walk of it reads what that packing read and
    // it lies no deeper than it did then (deeper, what it nests may pass the bound, as packing
    // it tells); else packed, and kept with what it read.
    bool kept_record(PyObject* object, PyTypeObject* type, int depth) {
        const std::size_t bytes_begin = values_.size();
        const std::size_t trail_begin = kept_->trail.size();
        std::size_t records = 0;
        int holds_to = depth;  // the deepest its bytes are good for
        bool copied = false;
        const std::optional<std::size_t> found = last_->find(object);
        if (found && last_->records[*found].object != nullptr && depth <= last_->records[*found].depth) {
            Kept::Record& was = last_->records[*found];
            Walk walk(t_, last_->trail, was.trail_begin, was.trail_end);
            if (walk.record(object, type) && walk.done()) {
                values_.append(last_->values, was.bytes_begin, was.bytes_end - was.bytes_begin);
                kept_->trail.take(last_->trail, was.trail_begin, was.trail_end);
                was.object = nullptr;  // taken: a record packed twice in one value is packed anew
                records = was.records;
                records_ += records;
                holds_to = was.depth;
                copied = true;
            }
        }
        if (!copied) {
            trail_ = &kept_->trail;
            const std::size_t before = records_;
            const bool packed = record(object, type, depth);
            trail_ = nullptr;
            if (!packed) return false;
            records = records_ - before;
        }
        kept_->held.push_back(nb::borrow(object));
        kept_->records.push_back(
            {object, trail_begin, kept_->trail.size(), bytes_begin, values_.size(), records, holds_to});
        return true;
    }

    std::optional<std::uint32_t> text(PyObject* str) {
        const Py_hash_t hash = PyObject_Hash(str);
        if (hash == -1) {
            PyErr_Clear();
            return std::nullopt;
        }
        const auto [found, added] =
            t_.texts.try_emplace(Text{str, hash}, static_cast<std::uint32_t>(t_.texts.size()));
        if (added) {
            const std::optional<std::string_view> bytes = utf8_bytes(str);
            if (!bytes) {  // a lone surrogate: no UTF-8 form, left to the pickler
                t_.texts.erase(found);
                return std::nullopt;
            }
            t_.text_bytes.push_back(*bytes);
            t_.held.push_back(nb::borrow(str));
        }
        return found->second;
    }

    bool entries(PyObject* dict, int depth) {
        Py_ssize_t at = 0;
        PyObject *key = nullptr, *item = nullptr;
        while (PyDict_Next(dict, &at, &key, &item)) {
            if (Py_TYPE(key) != kStrType) return false;
            const auto index = text(key);
            if (!index) return false;
            if (trail_ != nullptr) trail_->object(key);
            put_varint(values_, *index);
            if (!value(item, depth + 1)) return false;
        }
        return true;
    }

    bool record(PyObject* object, PyTypeObject* type, int depth) {
        PyObject* const made = PyObject_GenericGetDict(object, nullptr);
        if (made == nullptr) {
            PyErr_Clear();
            return false;
        }
        const nb::object dict = nb::steal(made);  // the object's own dict: it keeps it too
        ++records_;
        tag(kObject);
        // Each known shape of its class is tried as its values are packed, key by key (a
        // dataclass's instances share their key objects); a mismatch takes back what it wrote.
        const std::size_t mark = values_.size();
        const std::size_t read = trail_ != nullptr ? trail_->size() : 0;
        // By position: packing a value may add shapes (of the records it holds).
        for (std::size_t i = 0; i < t_.by_type[type].size(); ++i) {
            const std::uint32_t index = t_.by_type[type][i];
            put_varint(values_, index);
            if (trail_ != nullptr) trail_->count(index);
            if (const std::optional<bool> packed = fields(index, dict.ptr(), depth)) return *packed;
            values_.resize(mark);
            if (trail_ != nullptr) trail_->truncate(read);
        }
        const auto shape = new_shape(type, dict.ptr());
        if (!shape) return false;
        put_varint(values_, *shape);
        if (trail_ != nullptr) trail_->count(*shape);
        return fields(*shape, dict.ptr(), depth).value_or(false);
    }

    // Packs the values of `dict` in the order of shape `index`; nothing when its keys differ.
    // (The shape is looked up afresh for each key: a record a value holds may add shapes.)
    std::optional<bool> fields(std::uint32_t index, PyObject* dict, int depth) {
        if (static_cast<std::size_t>(PyDict_GET_SIZE(dict)) != t_.shapes[index].keys.size())
            return std::nullopt;
        Py_ssize_t at = 0;
        PyObject *key = nullptr, *item = nullptr;
        for (std::size_t field = 0; PyDict_Next(dict, &at, &key, &item); ++field) {
            if (key != t_.shapes[index].keys[field]) return std::nullopt;
            if (Py_TYPE(item) == kStrType) {
                if (trail_ != nullptr) trail_->object(item);
                if (!field_text(t_.shapes[index].last[field], item)) return false;
            } else if (!value(item, depth + 1)) {
                return false;
            }
        }
        return true;
    }

    bool field_text(LastText& last, PyObject* str) {
        ++last.seen;
        if (str != last.str) {
            const std::optional<std::string_view> bytes = utf8_bytes(str);
            if (!bytes) return false;
            if (last.in_place()) {
                tag(kText);
                put_varint(values_, bytes->size());
                values_.append(*bytes);
                if (*bytes != last.bytes) ++last.changed;
                last.str = str;
                last.bytes = *bytes;
                return true;
            }
            if (last.str == nullptr || *bytes != last.bytes) {
                const auto index = text(str);
                if (!index) return false;
                last.index = *index;
                ++last.changed;
            }
            last.str = str;
            last.bytes = *bytes;
        } else if (last.in_place()) {
            tag(kText);
            put_varint(values_, last.bytes.size());
            values_.append(last.bytes);
            return true;
        }
        tag(kStr);
        put_varint(values_, last.index);
        return true;
    }

    // A new shape for an object's dict: its class and its keys in order.
    std::optional<std::uint32_t> new_shape(PyTypeObject* type, PyObject* dict) {
        std::vector<PyObject*> keys;
        std::vector<std::uint32_t> key_texts;
        Py_ssize_t at = 0;
        PyObject *key = nullptr, *item = nullptr;
        while (PyDict_Next(dict, &at, &key, &item)) {
            if (Py_TYPE(key) != kStrType) return std::nullopt;
            const auto index = text(key);
            if (!index) return std::nullopt;
            t_.held.push_back(nb::borrow(key));
            keys.push_back(key);
            key_texts.push_back(*index);
        }
        const nb::handle cls(reinterpret_cast<PyObject*>(type));
        t_.held.push_back(cls.attr("__module__"));
        const auto module = text(t_.held.back().ptr());
        t_.held.push_back(cls.attr("__qualname__"));
        const auto qualname = text(t_.held.back().ptr());
        if (!module || !qualname) return std::nullopt;
        const auto index = static_cast<std::uint32_t>(t_.shapes.size());
        const std::size_t fields = keys.size();
        t_.shapes.push_back({type, std::move(keys), std::vector<LastText>(fields)});
        t_.shape_keys.push_back(std::move(key_texts));
        t_.class_names.emplace_back(*module, *qualname);
        t_.by_type[type].push_back(index);
        return index;
    }

    Tables& t_;
    Kept* const last_;
    Kept* const kept_;
    Trail* trail_ = nullptr;  // what the record being kept reads, while one is packed
    std::string values_;
    std::size_t records_ = 0;
};

// ---- reading ------------------------------------------------------------------------------------

[[noreturn]] void unreadable(std::string_view why) {
    vk::raise(PyExc_ValueError, "A stored record cannot be read: {}", why);
}

struct ReadShape {
    nb::handle type;  // held in `classes`
    std::vector<nb::object> keys;
};

class Unpacker {
  public:
    explicit Unpacker(std::string_view data)
        : at_(reinterpret_cast<const unsigned char*>(data.data())), end_(at_ + data.size()) {}

    nb::object read() {
        if (left() < kMagic.size() || std::memcmp(at_, kMagic.data(), kMagic.size()) != 0)
            unreadable("it is not in the packed form");
        at_ += kMagic.size();
        const std::uint64_t texts = count();
        texts_.reserve(texts);
        for (std::uint64_t i = 0; i < texts; ++i) texts_.push_back(utf8());
        const std::uint64_t shapes = count();
        for (std::uint64_t i = 0; i < shapes; ++i) shapes_.push_back(shape());
        nb::object value = this->value(0);
        if (at_ != end_) unreadable("bytes follow its end");
        return value;
    }

  private:
    std::size_t left() const { return static_cast<std::size_t>(end_ - at_); }

    std::uint64_t varint() {
        std::uint64_t value = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (at_ == end_) unreadable("it is cut short");
            const unsigned char byte = *at_++;
            value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
            if (!(byte & 0x80)) return value;
        }
        unreadable("a number runs past 64 bits");
    }

    // A count of things still to come, each at least a byte: never more than the bytes left.
    std::uint64_t count() {
        const std::uint64_t n = varint();
        if (n > left()) unreadable("it is cut short");
        return n;
    }

    // A text written in place: its length, then its UTF-8 bytes.
    nb::object utf8() {
        const std::uint64_t size = count();
        PyObject* made =
            PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(at_), static_cast<Py_ssize_t>(size), "strict");
        if (made == nullptr) {
            PyErr_Clear();
            unreadable("a text is not UTF-8");
        }
        at_ += size;
        return nb::steal(made);
    }

    const nb::object& text() {
        const std::uint64_t index = varint();
        if (index >= texts_.size()) unreadable("a text it names is missing");
        return texts_[index];
    }

    ReadShape shape() {
        const std::string module = vk::str(text());
        const std::string qualname = vk::str(text());
        // Only the broker library's records: a record never makes this import anything else.
        if (module != kRecordModule)
            unreadable(vk::format("it names a class it cannot hold: {}.{}", module, qualname));
        nb::object cls = nb::module_::import_(module.c_str());
        std::string_view rest = qualname;
        while (!rest.empty()) {
            const std::size_t dot = rest.find('.');
            const std::string_view name = rest.substr(0, dot);
            cls = nb::getattr(cls, nb::str(name.data(), name.size()), nb::none());
            rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
        }
        if (!PyType_Check(cls.ptr()) || !plain_record_class(reinterpret_cast<PyTypeObject*>(cls.ptr())))
            unreadable(vk::format("it names a class it cannot hold: {}.{}", module, qualname));
        classes_.push_back(cls);
        ReadShape made{cls, {}};
        const std::uint64_t keys = count();
        for (std::uint64_t i = 0; i < keys; ++i) {
            PyObject* key = text().inc_ref().ptr();
            PyUnicode_InternInPlace(&key);  // as the pickler's keys are
            made.keys.push_back(nb::steal(key));
        }
        return made;
    }

    nb::object value(int depth) {
        if (depth > kMaxDepth) unreadable("it nests too deeply");
        if (at_ == end_) unreadable("it is cut short");
        switch (*at_++) {
            case kNone:
                return nb::none();
            case kFalse:
                return nb::bool_(false);
            case kTrue:
                return nb::bool_(true);
            case kInt: {
                const std::uint64_t z = varint();
                const auto number = static_cast<std::int64_t>(z >> 1) ^ -static_cast<std::int64_t>(z & 1);
                return nb::steal(PyLong_FromLongLong(number));
            }
            case kFloat: {
                double number = 0;
                if (left() < sizeof number) unreadable("it is cut short");
                std::memcpy(&number, at_, sizeof number);
                at_ += sizeof number;
                return nb::steal(PyFloat_FromDouble(number));
            }
            case kStr:
                return text();
            case kText:
                return utf8();
            case kBytes: {
                const std::uint64_t size = count();
                nb::bytes made(reinterpret_cast<const char*>(at_), size);
                at_ += size;
                return made;
            }
            case kList:
            case kTuple:
                return sequence(at_[-1] == kList, depth);
            case kDict: {
                const std::uint64_t entries = count();
                nb::dict made;
                for (std::uint64_t i = 0; i < entries; ++i) {
                    const nb::object key = text();
                    made[key] = value(depth + 1);
                }
                return made;
            }
            case kObject:
                return record(depth);
            default:
                unreadable("it holds a value of no known kind");
        }
    }

    nb::object sequence(bool list, int depth) {
        const std::uint64_t size = count();
        const auto n = static_cast<Py_ssize_t>(size);
        nb::object made = nb::steal(list ? PyList_New(n) : PyTuple_New(n));
        if (!made.is_valid()) throw nb::python_error();
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* item = value(depth + 1).release().ptr();
            if (list)
                PyList_SET_ITEM(made.ptr(), i, item);
            else
                PyTuple_SET_ITEM(made.ptr(), i, item);
        }
        return made;
    }

    nb::object record(int depth) {
        const std::uint64_t index = varint();
        if (index >= shapes_.size()) unreadable("a shape it names is missing");
        const ReadShape& shape = shapes_[index];
        auto* const type = reinterpret_cast<PyTypeObject*>(shape.type.ptr());
        const nb::object none = nb::steal(PyTuple_New(0));
        nb::object made = nb::steal(type->tp_new(type, none.ptr(), nullptr));
        if (!made.is_valid()) throw nb::python_error();
        PyObject* const dict = PyObject_GenericGetDict(made.ptr(), nullptr);
        if (dict == nullptr) throw nb::python_error();
        const nb::object held = nb::steal(dict);
        for (const nb::object& key : shape.keys) {
            const nb::object item = value(depth + 1);
            if (PyDict_SetItem(dict, key.ptr(), item.ptr()) < 0) throw nb::python_error();
        }
        return made;
    }

    const unsigned char* at_;
    const unsigned char* end_;
    std::vector<nb::object> texts_;
    std::vector<nb::object> classes_;
    std::vector<ReadShape> shapes_;
};

}  // namespace

std::optional<nb::bytes> pack_record(nb::handle value) {
    Tables tables;
    Packer packer(tables);
    if (!packer.value(value.ptr(), 0) || !packer.holds_records()) return std::nullopt;
    return packer.finish();
}

// Texts and shapes a packer's tables may gather past those of its last fresh start (texts of
// contracts gone since stay in them): past twice those and this many, they are made anew.
constexpr std::size_t kStaleRoom = 256;

struct RecordPacker::State {
    std::unique_ptr<Tables> tables = std::make_unique<Tables>();
    std::unique_ptr<Kept> kept = std::make_unique<Kept>();  // the records of the last value packed
    std::size_t texts_then = 0, shapes_then = 0;            // after the tables' first value
    bool packing = false;
};

RecordPacker::RecordPacker() : state_(std::make_unique<State>()) {}
RecordPacker::~RecordPacker() = default;

std::optional<nb::bytes> RecordPacker::pack(nb::handle value) {
    State& s = *state_;
    if (s.packing) return pack_record(value);  // re-entered: packed on its own
    struct Packing {
        bool& flag;
        explicit Packing(bool& f) : flag(f) { flag = true; }
        ~Packing() { flag = false; }
    } packing(s.packing);
    if (s.tables->texts.size() > 2 * s.texts_then + kStaleRoom ||
        s.tables->shapes.size() > 2 * s.shapes_then + kStaleRoom) {
        s.kept = std::make_unique<Kept>();
        s.tables = std::make_unique<Tables>();
    }
    const bool fresh = s.tables->texts.empty();
    auto kept = std::make_unique<Kept>();
    Packer packer(*s.tables, s.kept.get(), kept.get());
    const bool packed = packer.value(value.ptr(), 0) && packer.holds_records();
    // What the last value's records gave up is now this one's; the others are let go. Nothing is
    // kept from a value that did not pack (the last one's records then gave some of theirs up).
    s.kept = packed ? std::move(kept) : std::make_unique<Kept>();
    if (!packed) return std::nullopt;
    if (fresh) {
        s.texts_then = s.tables->texts.size();
        s.shapes_then = s.tables->shapes.size();
    }
    nb::bytes made = packer.finish();
    packer.keep_values();
    return made;
}

nb::object unpack_record(nb::handle packed) {
    if (!nb::isinstance<nb::bytes>(packed))
        vk::raise(PyExc_TypeError, "unpackRecord() takes bytes, not {}", packed);
    return Unpacker(std::string_view(PyBytes_AS_STRING(packed.ptr()), PyBytes_GET_SIZE(packed.ptr()))).read();
}

}  // namespace product
