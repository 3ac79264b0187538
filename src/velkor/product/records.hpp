// The host's stored records in a compact form, for records that hold broker contracts (a
// client's quote snapshot of thousands): each contract written field by field, natively, where
// the interpreter's pickler reduces every one through Python calls.
//
//   std::optional<nb::bytes> packed = product::pack_record(value);  // nullopt: left to pickle
//   nb::object again = product::unpack_record(*packed);             // an equal value, rebuilt
//
//   product::RecordPacker packer;  // for a record rewritten whole, line after line
//   packed = packer.pack(value);   // reads back as pack_record's does; a contract unchanged
//                                  // since the last call is copied, not packed again
//
// What it packs: None, bool, int (64 bits), float, str, bytes, lists, tuples and dicts of them
// with str keys, and the plain records of the broker library (the dataclasses of
// ib_async.contract: contracts, legs, delta-neutral parts), each object rebuilt as the pickler
// rebuilds it (its class's __new__, then its __dict__, keys in their order). A value that holds
// no such record, or anything else (another class, a str that is not UTF-8, a bigger int, a
// nesting past 64 levels), is not packed: the caller pickles it as before. A packed form that is
// cut short or altered is refused with ValueError, never read past its end.
#pragma once

#include <memory>
#include <optional>

#include <nanobind/nanobind.h>
#include <vk/api.hpp>

namespace product {
namespace nb = nanobind;

VK_API std::optional<nb::bytes> pack_record(nb::handle value);
VK_API nb::object unpack_record(nb::handle packed);

// Packs as pack_record does, keeping the packed form of each broker record it packs (one not
// inside another) with what packing it read: a record whose walk reads the same objects again
// (an object of a type packed as it is cannot change; lists, dicts and records are read through)
// is copied from its last packing. A record changed in any field, in place or not, is packed
// anew. What it keeps is what the last value packed held; it holds those objects until then.
class VK_API RecordPacker {
  public:
    RecordPacker();
    ~RecordPacker();
    RecordPacker(const RecordPacker&) = delete;
    RecordPacker& operator=(const RecordPacker&) = delete;

    std::optional<nb::bytes> pack(nb::handle value);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace product
