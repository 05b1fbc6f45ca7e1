// Decoding the packed value bytes of stored events into element trees
// (unformat_sample), and the field-list driven conversion of a sample
// stored under an older map (unformat_copy_old,
// zel_copy_from_old_map_sample). The byte layout is described in
// data/unformat.h.
#include "data/unformat.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "archive/coding.h"
#include "data/elements.h"

namespace zel {
namespace {

// ======================================================================
// Decoding
// ======================================================================

// One walk over a value's bytes. Positions are 64-bit so that no sum of a
// position and a size read from damaged bytes can overflow.
struct Walk {
  const short* desc = nullptr;
  int desc_words = 0;
  int value_length = 0;
  const unsigned char* bytes = nullptr;
  int limit = 0;
  int64_t word = 0;  // position in the description
  int64_t pos = 0;   // position in the bytes
  int carry = 0;     // high bits of bytes[pos - 1] not yet taken
  int inside_group = 0;
};

// Items and bytes of one element that is not a group.
struct Extent {
  int64_t items = 0;
  int64_t size = 0;
};

// The operand word of a two-word description entry.
int ReadOperand(const Walk& w, int64_t* operand) {
  if (w.word + 1 >= w.desc_words) return ZEL_BAD_ARGUMENT;
  *operand = w.desc[w.word + 1];
  return ZEL_OK;
}

// An array inside a group reads its item count from the bytes; a top-level
// array takes the whole value.
int ArrayExtent(Walk& w, int unit, Extent* x) {
  if (w.inside_group != 0) {
    if (w.pos + 4 > w.limit) return ZEL_TOO_LONG;
    const int32_t n = DecodeInt32(reinterpret_cast<const char*>(w.bytes + w.pos));
    w.pos += 4;
    if (n < 0) return ZEL_TOO_LONG;
    x->items = n;
  } else {
    if (w.value_length < 0) return ZEL_TOO_LONG;
    if (w.value_length % unit != 0) return ZEL_NOT_MULTIPLE;
    x->items = w.value_length / unit;
  }
  x->size = x->items * unit;
  w.word += 2;
  return ZEL_OK;
}

// Determines how many items and bytes the element takes, advancing the
// description (and, for a counted array, the bytes) over its entry.
int ElementExtent(Walk& w, int type, Extent* x) {
  if (IsScalarType(type)) {
    x->items = 1;
    x->size = TypeUnit(type);
    w.word += 1;
    return ZEL_OK;
  }
  if (IsArrayType(type)) return ArrayExtent(w, TypeUnit(type), x);
  if (type != KOR_TYPE_BITS && !IsFieldType(type)) return ZEL_BAD_ARGUMENT;
  int64_t operand = 0;
  if (const int status = ReadOperand(w, &operand); status != ZEL_OK) return status;
  if (operand < 0) return ZEL_BAD_ARGUMENT;
  x->items = operand;
  x->size = type == KOR_TYPE_BITS ? (operand + 7 - w.carry) / 8 : operand;
  w.word += 2;
  return ZEL_OK;
}

// The low `bits` bits set (all eight for 8 or more).
unsigned ByteMask(int64_t bits) { return bits >= 8 ? 0xFFu : (1u << bits) - 1u; }

// Takes a field of n bits: first the carry's bits of the byte before at,
// then whole bytes from at on. Bits beyond the 32 of the value are dropped.
// Updates *carry to the bits of the last byte not taken.
uint32_t TakeBits(const unsigned char* at, int64_t n, int* carry) {
  uint32_t value = 0;
  int64_t got = 0;
  if (*carry > 0 && n > 0) {
    const int64_t take = n < *carry ? n : *carry;
    value = (static_cast<unsigned>(at[-1]) >> (8 - *carry)) & ByteMask(take);
    got = take;
    *carry -= static_cast<int>(take);
  }
  for (int64_t i = 0; got < n; ++i) {
    const int64_t want = n - got;
    const unsigned part = at[i] & ByteMask(want);
    if (got < 32) value |= static_cast<uint32_t>(part) << got;
    const int64_t took = want < 8 ? want : 8;
    got += took;
    *carry = static_cast<int>(8 - took) % 8;
  }
  return value;
}

void StoreScalar(const Walk& w, kor_data_element* e) {
  const char* p = reinterpret_cast<const char*>(w.bytes + w.pos);
  std::memset(&e->value, 0, sizeof e->value);
  e->count = 1;
  switch (e->type) {
    case KOR_TYPE_CHAR:
    case KOR_TYPE_BYTE:
      e->value.i = DecodeSignedN(p, 1);
      break;
    case KOR_TYPE_SHORT:
      e->value.i = DecodeSignedN(p, 2);
      break;
    case KOR_TYPE_DOUBLE: {
      const uint64_t bits = DecodeFixed64(p);
      std::memcpy(e->value.raw, &bits, 8);
      break;
    }
    default: {  // 14, 15, 17: the four bytes as they are
      const uint32_t bits = DecodeFixed32(p);
      std::memcpy(e->value.raw, &bits, 4);
      break;
    }
  }
}

void StoreBits(Walk& w, const Extent& x, kor_data_element* e) {
  std::memset(&e->value, 0, sizeof e->value);
  e->count = static_cast<int32_t>(x.items);
  e->value.i = static_cast<int32_t>(TakeBits(w.bytes + w.pos, x.items, &w.carry));
}

// Arrays and fixed fields: the items through kor_copy_data, from a source
// element of the same type that points at the bytes. The copy itself
// reports nothing, so its outcome is checked by the count it leaves.
int StoreItems(const Walk& w, const Extent& x, kor_data_element* e) {
  if (IsFieldType(e->type) && Magnitude(e->count) != x.items) return ZEL_COUNT_MISMATCH;
  if (x.items > 0 && Magnitude(e->count) == x.items && e->value.p == nullptr) {
    return ZEL_BAD_ARGUMENT;
  }
  kor_data_element source{};
  source.type = e->type;
  source.count = static_cast<int32_t>(x.items);
  source.value.p = const_cast<unsigned char*>(w.bytes + w.pos);
  CopyItems(Family::kPlain, e, &source);
  return Magnitude(e->count) == x.items ? ZEL_OK : ZEL_NO_ROOM;
}

int DecodeAll(Walk& w, kor_data_element* elems, int64_t n, int depth);

int DecodeGroup(Walk& w, kor_data_element* e, int depth) {
  w.inside_group = 1;
  w.word += 2;
  const int64_t n = Magnitude(e->count);
  if (n == 0) return ZEL_OK;
  if (e->value.group == nullptr || depth >= kMaxDecodeDepth) return ZEL_BAD_ARGUMENT;
  return DecodeAll(w, e->value.group, n, depth + 1);
}

int DecodeLeaf(Walk& w, kor_data_element* e) {
  Extent x;
  if (const int status = ElementExtent(w, e->type, &x); status != ZEL_OK) return status;
  if (w.limit < 0 || w.pos + x.size > w.limit) return ZEL_TOO_LONG;
  if (e->count > 0 && Magnitude(e->count) != x.items) return ZEL_COUNT_MISMATCH;
  if (IsScalarType(e->type)) {
    StoreScalar(w, e);
  } else if (e->type == KOR_TYPE_BITS) {
    StoreBits(w, x, e);
  } else if (const int status = StoreItems(w, x, e); status != ZEL_OK) {
    return status;
  }
  if (e->type != KOR_TYPE_BITS) w.carry = 0;
  w.pos += x.size;
  return ZEL_OK;
}

int DecodeAll(Walk& w, kor_data_element* elems, int64_t n, int depth) {
  for (int64_t i = 0; i < n; ++i) {
    kor_data_element* e = &elems[i];
    const int status = e->type == KOR_TYPE_GROUP ? DecodeGroup(w, e, depth) : DecodeLeaf(w, e);
    if (status != ZEL_OK) return status;
  }
  return ZEL_OK;
}

bool ArgumentsValid(const short* description, const int* word_position, const int* inside_group,
                    const char* bytes, const int* byte_position, const int* bit_carry, int n,
                    const kor_data_element* elements) {
  if (description == nullptr || word_position == nullptr || inside_group == nullptr ||
      bytes == nullptr || byte_position == nullptr || bit_carry == nullptr) {
    return false;
  }
  if (n < 0 || (n > 0 && elements == nullptr)) return false;
  if (*word_position < 0 || *byte_position < 0) return false;
  if (*bit_carry < 0 || *bit_carry > 7) return false;
  return *bit_carry == 0 || *byte_position >= 1;
}

// ======================================================================
// Conversion
// ======================================================================

// Field kinds of a field list entry.
enum FieldKind {
  kInteger = 0,
  kBitField = 1,
  kTimeStamp = 2,
  kReal = 3,
  kBlankText = 4,
  kZeroText = 5,
};

// The 4-year cycle of short time stamps: counted from 1972-01-01 (730 days
// after 1970-01-01), 1461 days long, in tenths of a second.
constexpr int64_t kCycleStart = 63072000;
constexpr int64_t kCycleSeconds = 126230400;
constexpr int64_t kCycleTenths = 1262304000;
constexpr int64_t kHalfCycleTenths = 631152000;
constexpr int kFullStampSize = 6;   // seconds (4 bytes) and units (2 bytes)
constexpr int kShortStampSize = 4;  // tenths within the cycle
constexpr int32_t kNoShortStamp = -1;
constexpr int32_t kNoSigned32Bits = INT32_MIN;  // 0x80000000
constexpr uint64_t kDoubleNaN = 0xFFF8000000000000ull;
constexpr uint32_t kFloatNaN = 0xFFC00000u;

struct FieldEntry {
  int id = 0;
  int kind = 0;
  int size = 0;
};

// A field list with its length in words: header words 0..5, then count()
// entries of four words.
class FieldList {
 public:
  FieldList(const short* words, int n_words) : words_(words), n_words_(n_words) {}

  // Word 2 is readable, the field count is not negative and its entries
  // lie inside the list.
  bool Valid() const {
    if (words_ == nullptr || n_words_ < 3 || n_words_ > KOR_MAP_MAX_WORDS) return false;
    const int k = words_[2];
    return k >= 0 && (k == 0 || 6 + 4 * k <= n_words_);
  }
  int count() const { return words_[2]; }
  int variable_from() const { return words_[1]; }
  FieldEntry entry(int i) const {
    const int word1 = words_[7 + 4 * i];
    return FieldEntry{words_[6 + 4 * i], word1 / 1024, word1 & 1023};
  }

 private:
  const short* words_;
  int n_words_;
};

// The elements that hold a sample's fields.
struct FieldElements {
  kor_data_element* at = nullptr;
  int count = 0;
};

// The old field that feeds a new one: its element and size, or none.
struct Source {
  const kor_data_element* e = nullptr;
  int size = 0;
};

bool IsScalarOf(const kor_data_element* e, int type) {
  return e != nullptr && e->type == type && e->count == 1;
}

bool IsIntegerScalar(const kor_data_element* e) {
  return IsScalarOf(e, KOR_TYPE_CHAR) || IsScalarOf(e, KOR_TYPE_BYTE) ||
         IsScalarOf(e, KOR_TYPE_SHORT) || IsScalarOf(e, KOR_TYPE_INT) ||
         IsScalarOf(e, KOR_TYPE_LONG);
}

// A group of exactly two children of the given scalar types.
bool IsPairOf(const kor_data_element* e, int first, int second) {
  return e != nullptr && e->type == KOR_TYPE_GROUP && Magnitude(e->count) == 2 &&
         e->value.group != nullptr && IsScalarOf(&e->value.group[0], first) &&
         IsScalarOf(&e->value.group[1], second);
}

bool IsIntegerPair(const kor_data_element* e) { return IsPairOf(e, KOR_TYPE_INT, KOR_TYPE_INT); }
bool IsFullStamp(const kor_data_element* e) { return IsPairOf(e, KOR_TYPE_INT, KOR_TYPE_SHORT); }

// The fields of a sample's value by its field count k: none for k 0 (the
// value must then be a single byte), the children of a group of k for
// k > 1, the value itself for k 1. The old side needs the group's count to
// be exactly -k; the new side accepts a caller-owned group of k too.
int SampleFields(kor_data_element* value, int k, bool owned_group_only, FieldElements* out) {
  if (k == 0) {
    if (!IsScalarOf(value, KOR_TYPE_BYTE)) return ZEL_BAD_ARGUMENT;
    *out = FieldElements{};
    return ZEL_OK;
  }
  if (k == 1) {
    *out = FieldElements{value, 1};
    return ZEL_OK;
  }
  const bool count_ok = owned_group_only ? value->count == -k : Magnitude(value->count) == k;
  if (value->type != KOR_TYPE_GROUP || !count_ok || value->value.group == nullptr) {
    return ZEL_BAD_ARGUMENT;
  }
  *out = FieldElements{value->value.group, k};
  return ZEL_OK;
}

// The first old field with the id; it is a source only when its kind is
// the same.
Source FindSource(const FieldList& old_list, const FieldElements& old_fields,
                  const FieldEntry& wanted) {
  for (int i = 0; i < old_fields.count; ++i) {
    const FieldEntry f = old_list.entry(i);
    if (f.id != wanted.id) continue;
    if (f.kind != wanted.kind) return Source{};
    return Source{&old_fields.at[i], f.size};
  }
  return Source{};
}

// ---- Kind 0: integers and integer pairs ----

// Any integer field below 8 bytes is copied, not only a 16-bit one: the
// new element holds 32 bits, so no value is lost by taking it.
int ConvertInteger(const Source& s, int size, kor_data_element* e) {
  if (size < 8) {
    if (!IsScalarOf(e, KOR_TYPE_INT)) return ZEL_BAD_ARGUMENT;
    e->value.i = s.size < 8 && IsIntegerScalar(s.e) ? s.e->value.i : 0;
    return ZEL_OK;
  }
  if (!IsIntegerPair(e)) return ZEL_BAD_ARGUMENT;
  const bool copy = s.size == 8 && IsIntegerPair(s.e);
  e->value.group[0].value.i = copy ? s.e->value.group[0].value.i : 0;
  e->value.group[1].value.i = copy ? s.e->value.group[1].value.i : 0;
  return ZEL_OK;
}

// ---- Kind 1: bit fields ----

constexpr int kBitsMask = 63;
constexpr int kUnsignedFlag = 64;

uint32_t LowBits(uint32_t v, int bits) { return bits >= 32 ? v : v & ((1u << bits) - 1u); }

// v taken as a signed number of `from` bits, widened to `to` bits; the
// bits above `to` are cleared.
uint32_t SignExtend(uint32_t v, int from, int to) {
  v = LowBits(v, from);
  if (from > 0 && from < 32 && (v >> (from - 1)) != 0) v |= ~((1u << from) - 1u);
  return LowBits(v, to);
}

// The old value in the new field's width, or false when it might not fit.
bool FitBits(const Source& s, int new_bits, bool new_unsigned, uint32_t* out) {
  const int old_bits = s.size & kBitsMask;
  const bool old_unsigned = (s.size & kUnsignedFlag) != 0;
  if (s.e == nullptr || s.e->type != KOR_TYPE_BITS || s.e->count != old_bits) return false;
  const auto v = static_cast<uint32_t>(s.e->value.i);
  if (old_unsigned && (new_unsigned ? old_bits <= new_bits : old_bits < new_bits)) {
    *out = LowBits(v, old_bits);
    return true;
  }
  if (!old_unsigned && !new_unsigned && old_bits <= new_bits) {
    *out = SignExtend(v, old_bits, new_bits);
    return true;
  }
  return false;
}

int ConvertBits(const Source& s, int size, kor_data_element* e) {
  const int bits = size & kBitsMask;
  if (e->type != KOR_TYPE_BITS || e->count != bits) return ZEL_BAD_ARGUMENT;
  uint32_t v = 0;
  if (!FitBits(s, bits, (size & kUnsignedFlag) != 0, &v)) {
    v = size == 32 ? static_cast<uint32_t>(kNoSigned32Bits) : 0u;
  }
  e->value.i = static_cast<int32_t>(v);
  return ZEL_OK;
}

// ---- Kind 2: time stamps ----

// Tenths of a second of a time within its 4-year cycle (truncating
// division and remainder, so times before 1972 give negative counts).
int64_t TenthsInCycle(int64_t seconds, int64_t tenths) {
  return ((seconds - kCycleStart) % kCycleSeconds) * 10 + tenths;
}

// A short stamp read as the time within half a cycle of t: seconds and
// units of 100 microseconds (0..9999).
void WidenShortStamp(int32_t stamp, const kor_time& t, int32_t* seconds, int32_t* units) {
  int64_t d = stamp - TenthsInCycle(t.seconds, t.microseconds / 100000);
  if (d < 0) d += kCycleTenths;
  if (d >= kHalfCycleTenths) d -= kCycleTenths;
  int64_t s = int64_t{t.seconds} + d / 10;
  int64_t u = t.microseconds / 100 + (d % 10) * 1000;
  s += u / 10000;
  u %= 10000;
  if (u < 0) {
    u += 10000;
    s -= 1;
  }
  *seconds = static_cast<int32_t>(s);
  *units = static_cast<int32_t>(u);
}

int ConvertFullStamp(const Source& s, const kor_time& t, kor_data_element* e) {
  if (!IsFullStamp(e)) return ZEL_BAD_ARGUMENT;
  int32_t seconds = 0;
  int32_t units = 0;
  if (s.size == kFullStampSize && IsFullStamp(s.e)) {
    seconds = s.e->value.group[0].value.i;
    units = s.e->value.group[1].value.i;
  } else if (s.size == kShortStampSize && IsScalarOf(s.e, KOR_TYPE_INT) && s.e->value.i >= 0) {
    WidenShortStamp(s.e->value.i, t, &seconds, &units);
  }
  e->value.group[0].value.i = seconds;
  e->value.group[1].value.i = units;
  return ZEL_OK;
}

int ConvertShortStamp(const Source& s, kor_data_element* e) {
  if (!IsScalarOf(e, KOR_TYPE_INT)) return ZEL_BAD_ARGUMENT;
  int32_t stamp = kNoShortStamp;
  if (s.size == kShortStampSize && IsScalarOf(s.e, KOR_TYPE_INT)) {
    stamp = s.e->value.i;
  } else if (s.size == kFullStampSize && IsFullStamp(s.e) && s.e->value.group[0].value.i > 0) {
    const int64_t units = s.e->value.group[1].value.i;
    stamp = static_cast<int32_t>(TenthsInCycle(s.e->value.group[0].value.i, units / 1000));
  }
  e->value.i = stamp;
  return ZEL_OK;
}

// ---- Kind 3: floats and doubles ----

// The float nearest to d, as IEEE rounding gives it: finite magnitudes
// from FLT_MAX plus half its last place on become infinite (a plain cast
// of those is undefined). NaN and infinities convert as they are.
float NarrowToFloat(double d) {
  constexpr double kOverflow = 340282356779733661637539395458142568448.0;  // 2^128 - 2^103
  if (std::isfinite(d)) {
    if (d >= kOverflow) return HUGE_VALF;
    if (d <= -kOverflow) return -HUGE_VALF;
    if (d > FLT_MAX) return FLT_MAX;
    if (d < -FLT_MAX) return -FLT_MAX;
  }
  return static_cast<float>(d);
}

int ConvertReal(const Source& s, int size, kor_data_element* e) {
  const bool from_double = s.size >= 8 && IsScalarOf(s.e, KOR_TYPE_DOUBLE);
  const bool from_float = s.size < 8 && IsScalarOf(s.e, KOR_TYPE_FLOAT);
  if (size >= 8) {
    if (!IsScalarOf(e, KOR_TYPE_DOUBLE)) return ZEL_BAD_ARGUMENT;
    if (from_double) {
      std::memcpy(e->value.raw, s.e->value.raw, 8);
    } else if (from_float) {
      e->value.d = static_cast<double>(s.e->value.f);
    } else {
      std::memcpy(e->value.raw, &kDoubleNaN, 8);
    }
    return ZEL_OK;
  }
  if (!IsScalarOf(e, KOR_TYPE_FLOAT)) return ZEL_BAD_ARGUMENT;
  if (from_double) {
    e->value.f = NarrowToFloat(s.e->value.d);
  } else if (from_float) {
    std::memcpy(e->value.raw, s.e->value.raw, 4);
  } else {
    std::memcpy(e->value.raw, &kFloatNaN, 4);
  }
  return ZEL_OK;
}

// ---- Kinds 4 and 5: padded text ----

// A fixed field of the new size, filled from an old fixed field no longer
// than it (of the same size for zero-padded text) and padded.
int ConvertFixedText(const Source& s, int size, bool sizes_fit, char pad, kor_data_element* e) {
  if (!IsFieldType(e->type) || Magnitude(e->count) != size || (size > 0 && e->value.p == nullptr)) {
    return ZEL_BAD_ARGUMENT;
  }
  int copied = 0;
  if (sizes_fit && IsFieldType(s.e->type) && Magnitude(s.e->count) == s.size && s.size > 0 &&
      s.e->value.p != nullptr) {
    std::memcpy(e->value.p, s.e->value.p, static_cast<size_t>(s.size));
    copied = s.size;
  }
  if (size > copied) std::memset(e->value.chars + copied, pad, static_cast<size_t>(size - copied));
  return ZEL_OK;
}

// The bytes of an old variable or (blank-padded) fixed text, at most the
// new size; none when the old field does not qualify.
int64_t VariableTextSource(const Source& s, int size, bool sizes_fit, bool blank_text) {
  if (!sizes_fit || s.e->count >= 0 || s.e->value.p == nullptr) return 0;
  if (s.e->type == KOR_TYPE_BYTE_ARRAY) {
    const int64_t n = Magnitude(s.e->count);
    return n < size ? n : size;
  }
  if (blank_text && IsFieldType(s.e->type) && Magnitude(s.e->count) == s.size) return s.size;
  return 0;
}

// A variable byte array: its storage is released, then it takes the old
// text without its trailing padding (empty when that leaves nothing).
int ConvertVariableText(const Source& s, int size, bool sizes_fit, int kind, char pad,
                        kor_data_element* e) {
  if (e->type != KOR_TYPE_BYTE_ARRAY || e->count > 0 || e->count < -size) {
    return ZEL_BAD_ARGUMENT;
  }
  if (e->count < 0) ReleaseBytes(Family::kPlain, e->value.p);
  e->count = 0;
  std::memset(&e->value, 0, sizeof e->value);
  int64_t length = VariableTextSource(s, size, sizes_fit, kind == kBlankText);
  const char* text = length > 0 ? static_cast<const char*>(s.e->value.p) : nullptr;
  while (length > 0 && text[length - 1] == pad) --length;
  if (length == 0) return ZEL_OK;
  void* storage = AllocBytes(Family::kPlain, length);
  if (storage == nullptr) return ZEL_NO_ROOM;
  std::memcpy(storage, text, static_cast<size_t>(length));
  e->value.p = storage;
  e->count = static_cast<int32_t>(-length);
  return ZEL_OK;
}

int ConvertText(const Source& s, const FieldEntry& f, int variable_from, kor_data_element* e) {
  const char pad = f.kind == kBlankText ? ' ' : '\0';
  const bool sizes_fit =
      s.e != nullptr && s.size <= f.size && (f.kind == kBlankText || s.size == f.size);
  if (f.size < variable_from) return ConvertFixedText(s, f.size, sizes_fit, pad, e);
  return ConvertVariableText(s, f.size, sizes_fit, f.kind, pad, e);
}

// ---- One field, all fields ----

int ConvertField(const Source& s, const FieldEntry& f, int variable_from, const kor_time& t,
                 kor_data_element* e) {
  switch (f.kind) {
    case kInteger:
      return ConvertInteger(s, f.size, e);
    case kBitField:
      return ConvertBits(s, f.size, e);
    case kTimeStamp:
      return f.size == kFullStampSize ? ConvertFullStamp(s, t, e) : ConvertShortStamp(s, e);
    case kReal:
      return ConvertReal(s, f.size, e);
    case kBlankText:
    case kZeroText:
      return ConvertText(s, f, variable_from, e);
    default:
      return ZEL_BAD_ARGUMENT;  // a kind above 5 (or a negative one)
  }
}

int ConvertFields(const FieldList& old_list, const FieldElements& old_fields,
                  const FieldList& new_list, const FieldElements& new_fields, const kor_time& t) {
  for (int j = 0; j < new_fields.count; ++j) {
    const FieldEntry f = new_list.entry(j);
    const Source s = FindSource(old_list, old_fields, f);
    const int status = ConvertField(s, f, new_list.variable_from(), t, &new_fields.at[j]);
    if (status != ZEL_OK) return status;
  }
  return ZEL_OK;
}

// ---- Stored events under another map ----

// The lists of a map as zel_get_map gives them.
struct MapLists {
  short desc[KOR_MAP_MAX_WORDS];
  short fields[KOR_MAP_MAX_WORDS];
  int n_desc = 0;
  int n_fields = 0;
  int attribute = 0;
};

// Decodes the bytes into the work sample: a group's children from word 2,
// else the value alone.
int DecodeStored(const MapLists& map, int value_length, const char* bytes, int byte_limit,
                 kor_sample* stored) {
  int word = 0;
  int pos = 0;
  int carry = 0;
  int inside_group = 0;
  kor_data_element* value = &stored->value;
  if (value->type != KOR_TYPE_GROUP) {
    return unformat_sample(map.desc, &word, value_length, &inside_group, bytes, byte_limit, &pos,
                           &carry, 1, value, map.n_desc);
  }
  inside_group = 1;
  word = 2;
  const int64_t n = Magnitude(value->count);
  if (n > INT32_MAX) return ZEL_BAD_ARGUMENT;
  return unformat_sample(map.desc, &word, value_length, &inside_group, bytes, byte_limit, &pos,
                         &carry, static_cast<int>(n), value->value.group, map.n_desc);
}

}  // namespace

int unformat_sample(const short* description, int* word_position, int value_length,
                    int* inside_group, const char* bytes, int byte_limit, int* byte_position,
                    int* bit_carry, int n, kor_data_element* elements, int description_words) {
  if (!ArgumentsValid(description, word_position, inside_group, bytes, byte_position, bit_carry, n,
                      elements)) {
    return ZEL_BAD_ARGUMENT;
  }
  Walk w;
  w.desc = description;
  w.desc_words = description_words < 0                   ? 0
                 : description_words > KOR_MAP_MAX_WORDS ? KOR_MAP_MAX_WORDS
                                                         : description_words;
  w.value_length = value_length;
  w.bytes = reinterpret_cast<const unsigned char*>(bytes);
  w.limit = byte_limit;
  w.word = *word_position;
  w.pos = *byte_position;
  w.carry = *bit_carry;
  w.inside_group = *inside_group;
  const int status = DecodeAll(w, elements, n, 0);
  *word_position = static_cast<int>(w.word);
  *byte_position = static_cast<int>(w.pos);
  *bit_carry = w.carry;
  *inside_group = w.inside_group;
  return status;
}

int UnformatValue(const short* description, const char* bytes, int length,
                  kor_data_element* value) {
  if (description == nullptr || bytes == nullptr || value == nullptr) return ZEL_BAD_ARGUMENT;
  Walk w;
  w.desc = description;
  w.desc_words = KOR_MAP_MAX_WORDS;
  w.value_length = length;
  w.bytes = reinterpret_cast<const unsigned char*>(bytes);
  w.limit = length;
  if (IsScalarType(value->type)) {  // the common single value, without the walk
    if (length < TypeUnit(value->type)) return ZEL_TOO_LONG;
    if (value->count > 1) return ZEL_COUNT_MISMATCH;
    StoreScalar(w, value);
    return ZEL_OK;
  }
  if (value->type != KOR_TYPE_GROUP) return DecodeAll(w, value, 1, 0);
  const int64_t n = Magnitude(value->count);
  if (n > 0 && value->value.group == nullptr) return ZEL_BAD_ARGUMENT;
  w.word = 2;
  w.inside_group = 1;
  return DecodeAll(w, value->value.group, n, 0);
}

int CopyFromOldMapSample(const short* old_fields, int old_words, const short* new_fields,
                         int new_words, kor_sample* old_sample, kor_sample* new_sample) {
  if (old_sample == nullptr || new_sample == nullptr) return ZEL_BAD_ARGUMENT;
  const FieldList old_list(old_fields, old_words);
  const FieldList new_list(new_fields, new_words);
  if (!old_list.Valid() || !new_list.Valid()) return ZEL_BAD_ARGUMENT;
  FieldElements old_elements;
  int status = SampleFields(&old_sample->value, old_list.count(), true, &old_elements);
  if (status != ZEL_OK) return status;
  FieldElements new_elements;
  status = SampleFields(&new_sample->value, new_list.count(), false, &new_elements);
  if (status != ZEL_OK) return status;
  return ConvertFields(old_list, old_elements, new_list, new_elements, new_sample->time);
}

int unformat_copy_old(int value_length, const char* bytes, int byte_limit, kor_sample* stored,
                      kor_sample* target) {
  if (stored == nullptr || target == nullptr) return ZEL_BAD_ARGUMENT;
  short new_fields[KOR_MAP_MAX_WORDS];
  int new_words = 0;
  int new_desc_words = 0;
  int new_attribute = 0;
  int status = zel_get_map(target->data_type, nullptr, &new_desc_words, &new_attribute, new_fields,
                           &new_words);
  if (status != ZEL_OK) return status;
  MapLists old_map;
  status = zel_get_map(stored->data_type, old_map.desc, &old_map.n_desc, &old_map.attribute,
                       old_map.fields, &old_map.n_fields);
  if (status != ZEL_OK) return status;
  status = DecodeStored(old_map, value_length, bytes, byte_limit, stored);
  if (status != ZEL_OK) return status;
  return CopyFromOldMapSample(old_map.fields, old_map.n_fields, new_fields, new_words, stored,
                              target);
}

}  // namespace zel

extern "C" int zel_copy_from_old_map_sample(const short* old_fields, const short* new_fields,
                                            kor_sample* old_sample, kor_sample* new_sample) {
  return zel::CopyFromOldMapSample(old_fields, KOR_MAP_MAX_WORDS, new_fields, KOR_MAP_MAX_WORDS,
                                   old_sample, new_sample);
}
