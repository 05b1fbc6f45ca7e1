// The compiled value decoder (data/value_decoder.h).
//
// Positions. UnformatValue keeps a byte position and a bit carry; seen as
// one bit position B (the byte position times 8, less the carry), a bit
// field of n bits takes bits [B, B + n) of the bytes read from the least
// significant bit up, and any other element starts at the next whole byte.
// That makes every position up to the first variable part (an array) a
// constant, and every position after it a constant from the array's end.
// A "part" below is such a run: its steps hold offsets from its start.
//
// One load for every leaf: 8 bytes from a byte offset, shifted right, masked
// to the field, sign-extended (for 8- and 16-bit integers, to 32 bits) and
// cut to the bytes the element keeps (4, or 8 for a double), exactly as
// UnformatValue stores them (the 8 value bytes cleared, then the number).
#include "data/value_decoder.h"

#include <bit>
#include <cstring>

#include "archive/coding.h"
#include "data/elements.h"
#include "data/unformat.h"

namespace zel {

static_assert(std::endian::native == std::endian::little,
              "the decoder stores numbers into the value bytes as the host lays them out");

namespace {

constexpr uint64_t kLow32 = 0xFFFFFFFFull;

using decoder_internal::Finish;
using decoder_internal::Load8;
using decoder_internal::LoadShort;

// n = 1, 2, 4 or 8 bytes at p.
uint64_t LoadUnit(const unsigned char* p, int n) {
  switch (n) {
    case 1:
      return p[0];
    case 2: {
      uint16_t x;
      std::memcpy(&x, p, 2);
      return x;
    }
    case 4: {
      uint32_t x;
      std::memcpy(&x, p, 4);
      return x;
    }
    default:
      return Load8(p);
  }
}

// n bytes from src to dst, without a call for the short runs that values
// are mostly made of (each access stays inside the n bytes).
inline void CopyBytes(void* dst, const void* src, int64_t n) {
  auto* d = static_cast<unsigned char*>(dst);
  const auto* s = static_cast<const unsigned char*>(src);
  if (n >= 8 && n <= 16) {
    uint64_t a, b;
    std::memcpy(&a, s, 8);
    std::memcpy(&b, s + n - 8, 8);
    std::memcpy(d, &a, 8);
    std::memcpy(d + n - 8, &b, 8);
  } else if (n >= 4 && n < 8) {
    uint32_t a, b;
    std::memcpy(&a, s, 4);
    std::memcpy(&b, s + n - 4, 4);
    std::memcpy(d, &a, 4);
    std::memcpy(d + n - 4, &b, 4);
  } else if (n > 16) {
    std::memcpy(d, s, static_cast<size_t>(n));
  } else {
    for (int64_t i = 0; i < n; ++i) d[i] = s[i];
  }
}

inline void Store(kor_data_element* e, int32_t count, uint64_t x) {
  e->count = count;
  std::memcpy(e->value.raw, &x, 8);
}

}  // namespace

// Lays the description out into steps, following UnformatValue's walk.
struct ValueDecoder::Builder {
  const short* d;
  int64_t words;
  ValueDecoder* out;
  int64_t word = 0;
  int64_t bit = 0;        // bit position from the start of the current part
  bool variable = false;  // an array or a field: no fixed form
  bool ok = true;

  bool Word(int64_t at, int* w) const {
    if (at < 0 || at >= words) return false;
    *w = d[at];
    return true;
  }

  Step* NewStep(int kind, int group, int child, int type) {
    if (out->steps_count_ >= kMaxSteps || child > 0xFFFF) {
      ok = false;
      return nullptr;
    }
    Step* s = &out->steps_[out->steps_count_++];
    std::memset(static_cast<void*>(s), 0, sizeof *s);
    s->kind = static_cast<uint8_t>(kind);
    s->group = static_cast<int8_t>(group);
    s->child = static_cast<uint16_t>(child);
    s->type = type;
    return s;
  }

  // The next whole byte of the current part.
  int64_t ByteAt() const { return (bit + 7) / 8; }

  void Scalar(int group, int child, int type) {
    const int unit = TypeUnit(type);
    const int64_t at = ByteAt();
    Step* s = NewStep(kLoad, group, child, type);
    if (s == nullptr) return;
    s->count = 1;
    s->offset = static_cast<int32_t>(at);
    s->need = static_cast<int32_t>(at + unit);
    s->mask = unit == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * unit)) - 1;
    s->extend = type == KOR_TYPE_CHAR || type == KOR_TYPE_BYTE ? 56 : type == KOR_TYPE_SHORT ? 48 : 0;
    s->keep = unit == 8 ? ~uint64_t{0} : kLow32;
    bit = (at + unit) * 8;
  }

  void Bits(int group, int child, int n) {
    Step* s = NewStep(kLoad, group, child, KOR_TYPE_BITS);
    if (s == nullptr) return;
    const int width = n < 32 ? n : 32;  // bits past the 32 of the value are dropped
    s->count = n;
    s->offset = static_cast<int32_t>(bit / 8);
    s->shift = static_cast<uint8_t>(bit % 8);
    s->need = static_cast<int32_t>((bit + n + 7) / 8);
    s->mask = width == 0 ? 0 : (uint64_t{1} << width) - 1;
    s->keep = kLow32;
    bit += n;
  }

  void Array(int group, int child, int type) {
    Step* s = NewStep(group < 0 ? kTopArray : kArray, group, child, type);
    if (s == nullptr) return;
    const int64_t at = ByteAt();
    s->unit = TypeUnit(type);
    s->offset = static_cast<int32_t>(at);
    s->need = static_cast<int32_t>(at + 4);
    variable = true;
    bit = 0;  // the next part starts behind the items
  }

  void Field(int group, int child, int type, int size) {
    Step* s = NewStep(kField, group, child, type);
    if (s == nullptr) return;
    const int64_t at = ByteAt();
    s->count = size;
    s->offset = static_cast<int32_t>(at);
    s->need = static_cast<int32_t>(at + size);
    variable = true;
    bit = (at + size) * 8;
  }

  void Element(int group, int child) {
    int code = 0, operand = 0;
    if (!ok || !Word(word, &code)) {
      ok = false;
      return;
    }
    if (code == KOR_TYPE_GROUP) {
      if (!Word(word + 1, &operand) || operand < 0 || out->groups_count_ >= kMaxGroups) {
        ok = false;
        return;
      }
      word += 2;
      const int g = out->groups_count_++;
      Group& entry = out->groups_[g];
      entry.parent = static_cast<int8_t>(group);
      entry.child = static_cast<uint16_t>(child);
      entry.children = operand;
      for (int k = 0; k < operand && ok; ++k) Element(g, k);
      return;
    }
    if (IsScalarType(code)) {
      word += 1;
      Scalar(group, child, code);
      return;
    }
    if (!(IsArrayType(code) || IsFieldType(code) || code == KOR_TYPE_BITS) ||
        !Word(word + 1, &operand)) {
      ok = false;  // UnformatValue refuses these with 12
      return;
    }
    word += 2;
    if (IsArrayType(code)) {
      Array(group, child, code);
    } else if (operand < 0) {
      ok = false;
    } else if (code == KOR_TYPE_BITS) {
      Bits(group, child, operand);
    } else {
      Field(group, child, code, operand);
    }
  }
};

void ValueDecoder::Compile(const short* description, int words) {
  form_ = Form::kGeneral;
  steps_count_ = 0;
  groups_count_ = 0;
  fixed_size_ = 0;
  trailing_array_ = false;
  if (description == nullptr || words <= 0) return;
  Builder b{description, words > KOR_MAP_MAX_WORDS ? KOR_MAP_MAX_WORDS : words, this};
  b.Element(-1, 0);
  // A top-level array takes the whole value; nothing of the value can
  // follow it, and a top-level group's arrays read their own counts.
  if (!b.ok) return;
  if (b.variable) {
    first_array_ = steps_count_;
    first_need_ = 0;
    for (int i = 0; i < steps_count_; ++i) {
      if (steps_[i].kind == kArray || steps_[i].kind == kTopArray) {
        first_array_ = i;
        break;
      }
      if (steps_[i].need > first_need_) first_need_ = steps_[i].need;
    }
    trailing_array_ = first_array_ == steps_count_ - 1 && steps_[first_array_].kind == kArray;
    form_ = Form::kProgram;
    return;
  }
  int32_t size = 0;
  for (int i = 0; i < steps_count_; ++i) size = steps_[i].need > size ? steps_[i].need : size;
  fixed_size_ = size;
  if (groups_count_ == 0 && steps_count_ == 1 && steps_[0].type != KOR_TYPE_BITS) {
    form_ = Form::kScalar;
    return;
  }
  if (size < 8) {
    form_ = Form::kProgram;
    return;
  }
  // Every load window inside the value's bytes: a window that would pass
  // the end moves back, and its shift takes the difference.
  for (int i = 0; i < steps_count_; ++i) {
    Step& s = steps_[i];
    if (s.mask == 0) {  // a bit field of no bits reads nothing
      s.offset = 0;
      s.shift = 0;
    } else if (s.offset + 8 > size) {
      const int32_t back = s.offset - (size - 8);
      s.offset -= back;
      s.shift = static_cast<uint8_t>(s.shift + 8 * back);
    }
  }
  form_ = Form::kFixed;
}

// The element arrays of the value's groups, each checked against the
// description's shape (the group type, its number of children, storage).
bool ValueDecoder::ResolveGroups(kor_data_element* value, kor_data_element** bases) const {
  for (int g = 0; g < groups_count_; ++g) {
    const Group& group = groups_[g];
    kor_data_element* e = group.parent < 0 ? value : &bases[group.parent][group.child];
    if (e->type != KOR_TYPE_GROUP || Magnitude(e->count) != group.children ||
        (group.children > 0 && e->value.group == nullptr)) {
      return false;
    }
    bases[g] = e->value.group;
  }
  return true;
}

// The leaves are of the description's types, with counts that a decode
// takes without complaint (none yet, or already the decoded one).
bool ValueDecoder::LeavesMatch(kor_data_element* value, kor_data_element* const* bases) const {
  bool match = true;
  for (int i = 0; i < steps_count_; ++i) {
    const Step& s = steps_[i];
    const kor_data_element* e = s.group < 0 ? value : &bases[s.group][s.child];
    match &= e->type == s.type;
    if (s.kind == kLoad) match &= e->count <= 0 || e->count == s.count;
  }
  return match;
}

bool ValueDecoder::DecodeFixed(const char* bytes, int length, kor_data_element* value) const {
  kor_data_element* bases[kMaxGroups];
  if (length < fixed_size_ || !ResolveGroups(value, bases) || !LeavesMatch(value, bases)) {
    return false;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(bytes);
  for (int i = 0; i < steps_count_; ++i) {
    const Step& s = steps_[i];
    kor_data_element* e = s.group < 0 ? value : &bases[s.group][s.child];
    Store(e, s.count, Finish(Load8(p + s.offset), s.shift, s.mask, s.extend, s.keep));
  }
  return true;
}

bool ValueDecoder::DecodeProgram(const char* bytes, int length, kor_data_element* value) const {
  kor_data_element* bases[kMaxGroups];
  if (length < 0 || !ResolveGroups(value, bases) || !LeavesMatch(value, bases)) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes);
  int64_t base = 0;  // where the current part starts
  for (int i = 0; i < steps_count_; ++i) {
    const Step& s = steps_[i];
    kor_data_element* e = s.group < 0 ? value : &bases[s.group][s.child];
    if (base + s.need > length) return false;
    const int64_t at = base + s.offset;
    switch (s.kind) {
      case kLoad: {
        const int64_t avail = length - at;
        const uint64_t x = avail >= 8 ? Load8(p + at) : LoadShort(p + at, avail);
        Store(e, s.count, Finish(x, s.shift, s.mask, s.extend, s.keep));
        break;
      }
      case kField: {
        if (Magnitude(e->count) != s.count || (s.count > 0 && e->value.p == nullptr)) return false;
        if (s.count > 0) std::memcpy(e->value.p, p + at, static_cast<size_t>(s.count));
        break;
      }
      case kArray:
      case kTopArray: {
        int64_t items = 0, from = at;
        if (s.kind == kArray) {
          items = DecodeInt32(reinterpret_cast<const char*>(p + at));
          from = at + 4;
        } else {
          if (length % s.unit != 0) return false;
          items = length / s.unit;
        }
        const int64_t size = items * s.unit;
        if (items < 0 || from + size > length) return false;
        if (e->count > 0 && Magnitude(e->count) != items) return false;
        if (items > 0 && Magnitude(e->count) == items && e->value.p == nullptr) return false;
        const int64_t held = Magnitude(e->count);
        const bool shorter = e->count < 0 && e->value.p != nullptr && items > 0 && items < held &&
                             held * s.unit <= kKeptShorterBlock;
        if (held == items || shorter) {
          // The storage it has: the same length, or a shorter one in a
          // small block it owns (CopyItems keeps it the same way).
          if (shorter) e->count = static_cast<int32_t>(-items);
          if (size > 0) CopyBytes(e->value.p, p + from, size);
        } else {
          kor_data_element source{};
          source.type = e->type;
          source.count = static_cast<int32_t>(items);
          source.value.p = const_cast<unsigned char*>(p + from);
          if (!CopyItems(Family::kPlain, e, &source) || Magnitude(e->count) != items) return false;
        }
        base = from + size;
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

bool ValueDecoder::FixedLeaf(int32_t index, Leaf* leaf) const {
  if (form_ == Form::kGeneral) return false;
  const bool top_group = groups_count_ > 0 && groups_[0].parent < 0;
  for (int i = 0; i < steps_count_; ++i) {
    const Step& s = steps_[i];
    if (s.kind != kLoad) {
      if (s.kind == kField) continue;  // fixed size: nothing behind it moves
      return false;
    }
    const bool hit = index < 0 ? !top_group && s.group < 0 : top_group && s.group == 0 && s.child == index;
    if (!hit) continue;
    *leaf = Leaf{s.type, s.count, s.offset, s.need, s.shift, s.extend, s.mask, s.keep};
    return true;
  }
  return false;
}

bool ValueDecoder::FitsProgram(const char* bytes, int length) const {
  if (bytes == nullptr || length < first_need_ || form_ != Form::kProgram) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes);
  int64_t base = 0;
  for (int i = first_array_; i < steps_count_; ++i) {
    const Step& s = steps_[i];
    if (base + s.need > length) return false;
    if (s.kind == kArray) {
      const int64_t items = DecodeInt32(reinterpret_cast<const char*>(p + base + s.offset));
      const int64_t end = base + s.offset + 4 + items * s.unit;
      if (items < 0 || end > length) return false;
      base = end;
    } else if (s.kind == kTopArray && length % s.unit != 0) {
      return false;
    }
  }
  return true;
}

int ValueDecoder::Decode(const short* description, const char* bytes, int length,
                         kor_data_element* value) const {
  if (bytes != nullptr && value != nullptr) {
    switch (form_) {
      case Form::kScalar: {
        const Step& s = steps_[0];
        if (value->type == s.type && value->count <= 1 && length >= fixed_size_) {
          const auto* p = reinterpret_cast<const unsigned char*>(bytes);
          const uint64_t x = LoadUnit(p, fixed_size_);
          Store(value, 1, Finish(x, 0, s.mask, s.extend, s.keep));
          return ZEL_OK;
        }
        break;
      }
      case Form::kFixed:
        if (DecodeFixed(bytes, length, value)) return ZEL_OK;
        break;
      case Form::kProgram:
        if (DecodeProgram(bytes, length, value)) return ZEL_OK;
        break;
      case Form::kGeneral:
        break;
    }
  }
  // Not of the compiled shape, or not decodable as it stands: the general
  // walk decides (and gives the status).
  return UnformatValue(description, bytes, length, value);
}

}  // namespace zel
