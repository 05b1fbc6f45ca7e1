// value_decoder.h - a decoder made once from the map description of a data
// type, that turns an event's value bytes into a sample's element tree
// without walking the description per event.
//
// UnformatValue (data/unformat.h) walks the description for every value:
// each element's type is looked at, its extent worked out, its operand
// words read, its bounds checked. The description never changes for a data
// type, so almost all of that can be worked out once. Compile does it and
// keeps one of three forms:
//
//   scalar   the value is one scalar (types 11 to 17): one load of 1, 2, 4
//            or 8 bytes, chosen once;
//   fixed    the value is made of scalars and bit fields only (in groups
//            of any depth) and takes 8 bytes or more: every leaf is at a
//            fixed bit position, and each is decoded by the same
//            branch-free load, shift, mask and sign extension, with the
//            constants worked out at compile time (no per-field dispatch);
//   program  anything else the decoder can lay out (arrays, strings, fixed
//            fields, short fixed values): a flat list of steps with the
//            positions worked out between variable parts;
//   general  a description it does not take (an unknown type code, more
//            steps or groups than it keeps, a description that runs past
//            its words): every value goes through UnformatValue.
//
// Decode gives exactly what UnformatValue gives for the same description,
// bytes and element tree: the same element contents and the same status.
// It runs its compiled form only on an element tree of the shape the
// description builds (groups with the description's number of children,
// leaves of the description's types, counts a decode accepts) and on bytes
// that hold the whole value; anything else, and any failure, goes to
// UnformatValue, whose answer stands. So a caller's sample of another
// shape, a short value or a count clash behave as they always did.
//
// Thread safety: a compiled decoder is read only by Decode; several threads
// may decode with one decoder into disjoint element trees.
#ifndef ZEL_DATA_VALUE_DECODER_H
#define ZEL_DATA_VALUE_DECODER_H

#include <cstdint>
#include <cstring>

#include "zeluser.h"

namespace zel {

namespace decoder_internal {

inline uint64_t Load8(const unsigned char* p) {
  uint64_t x;
  std::memcpy(&x, p, 8);
  return x;
}

// The avail (< 8) bytes at p, the rest zero.
inline uint64_t LoadShort(const unsigned char* p, int64_t avail) {
  uint64_t x = 0;
  for (int64_t i = 0; i < avail; ++i) x |= uint64_t{p[i]} << (8 * i);
  return x;
}

// The field's bits of a load, sign-extended and cut to the value bytes kept.
inline uint64_t Finish(uint64_t x, uint8_t shift, uint64_t mask, uint8_t extend, uint64_t keep) {
  x = (x >> shift) & mask;
  x = static_cast<uint64_t>(static_cast<int64_t>(x << extend) >> extend);
  return x & keep;
}

}  // namespace decoder_internal

class ValueDecoder {
 public:
  enum class Form : uint8_t { kGeneral, kScalar, kFixed, kProgram };

  // Leaves and groups a compiled form keeps at most; larger descriptions
  // stay general.
  static constexpr int kMaxSteps = 48;
  static constexpr int kMaxGroups = 8;

  // A decoder not compiled yet: general.
  ValueDecoder() = default;

  // Compiles the description of the value of a data type: its first
  // element from word 0 on, reading no word at or past `words`.
  void Compile(const short* description, int words);

  // Back to general (no description).
  void Reset() { form_ = Form::kGeneral; }

  Form form() const { return form_; }

  // Decodes the length bytes at bytes (all readable) into value: the same
  // as UnformatValue(description, bytes, length, value), where description
  // is the one the decoder was compiled from.
  int Decode(const short* description, const char* bytes, int length,
             kor_data_element* value) const;

  // For the fixed and scalar forms: the bytes of the value.
  int32_t fixed_size() const { return fixed_size_; }

  // How one scalar or bit field is loaded from the value bytes.
  struct Leaf {
    int32_t type;
    int32_t count;
    int32_t offset;
    int32_t need;
    uint8_t shift;
    uint8_t extend;
    uint64_t mask;
    uint64_t keep;
  };

  // The scalar or bit field that is the value itself (index < 0), or child
  // `index` of the value's top group, when nothing of variable length lies
  // before it: how to load it. False for anything else (a nested group, an
  // array, a leaf behind an array, a general decoder).
  bool FixedLeaf(int32_t index, Leaf* leaf) const;

  // Whether Decode of these bytes into a tree as the description builds it
  // (owned arrays and fields) succeeds: the bytes hold the whole value, every
  // item count is sound. False for a general decoder.
  bool Fits(const char* bytes, int length) const {
    if (form_ == Form::kScalar || form_ == Form::kFixed) {
      return bytes != nullptr && length >= fixed_size_;
    }
    if (trailing_array_) {  // FitsProgram's test for its one array, inline
      const Step& s = steps_[first_array_];
      if (bytes == nullptr || length < first_need_ || length < s.need) return false;
      int32_t items;
      std::memcpy(&items, bytes + s.offset, 4);  // little-endian, as the format
      return items >= 0 && int64_t{s.offset} + 4 + int64_t{items} * s.unit <= length;
    }
    return FitsProgram(bytes, length);
  }

  // The 8 value bytes that a decode stores into the leaf's element (the
  // bytes hold the whole value: Fits).
  static uint64_t LoadLeaf(const Leaf& leaf, const char* bytes, int length) {
    using namespace decoder_internal;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes) + leaf.offset;
    const int64_t avail = int64_t{length} - leaf.offset;
    const uint64_t x = avail >= 8 ? Load8(p) : LoadShort(p, avail < 0 ? 0 : avail);
    return Finish(x, leaf.shift, leaf.mask, leaf.extend, leaf.keep);
  }

 private:
  // One leaf (or, in a program, one array or field) of the value.
  struct Step {
    uint8_t kind;      // Kind below
    int8_t group;     // the group that holds the element; -1: the value itself
    uint16_t child;    // its place in that group
    int32_t type;      // the element's type code
    int32_t count;     // count after the decode (scalars 1, bits n); field size
    int32_t offset;    // load window / items: bytes from the part's start
    int32_t need;      // bytes from the part's start that the step reads
    uint8_t shift;     // right shift of the loaded 64 bits
    uint8_t extend;    // sign extension: left then arithmetic right shift
    int32_t unit;      // arrays: item size
    uint64_t mask;     // the field's bits after the shift
    uint64_t keep;     // the value bytes kept after the extension
  };
  enum Kind : uint8_t { kLoad, kArray, kTopArray, kField };

  // A group of the value: element `child` of group `parent` (-1: the value
  // itself), with `children` elements.
  struct Group {
    int8_t parent;
    uint16_t child;
    int32_t children;
  };

  struct Builder;

  bool FitsProgram(const char* bytes, int length) const;
  bool ResolveGroups(kor_data_element* value, kor_data_element** bases) const;
  bool LeavesMatch(kor_data_element* value, kor_data_element* const* bases) const;
  // True when decoded; false leaves the value to UnformatValue.
  bool DecodeFixed(const char* bytes, int length, kor_data_element* value) const;
  bool DecodeProgram(const char* bytes, int length, kor_data_element* value) const;

  Form form_ = Form::kGeneral;
  int32_t fixed_size_ = 0;
  // Program form: the steps before its first array (at fixed places: their
  // bytes end by first_need_), and that array's step (steps_count_ when none).
  int32_t first_need_ = 0;
  int32_t first_array_ = 0;
  int32_t steps_count_ = 0;
  int32_t groups_count_ = 0;
  // Program form: the value's one array is its last step, inside a group
  // (its count is stored before its items).
  bool trailing_array_ = false;
  // Left uninitialised until Compile: a cursor that holds a decoder is
  // set up per query, and only the steps Compile writes are ever read.
  Step steps_[kMaxSteps];
  Group groups_[kMaxGroups];
};

}  // namespace zel

#endif  // ZEL_DATA_VALUE_DECODER_H
