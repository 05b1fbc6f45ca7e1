// Copying and freeing elements and samples, in the plain and the array-new
// families.
#include <malloc.h>

#include <cstdlib>
#include <cstring>

#include "data/elements.h"

namespace zel {
namespace {

// Blocks up to this size are kept for any smaller length.
constexpr size_t kKeptBlock = 256;

void MakeEmpty(kor_data_element* e) {
  e->count = 0;
  std::memset(&e->value, 0, sizeof e->value);
}

// Gives an owned destination (count <= 0) storage for n items of unit
// bytes, releasing what it owned. False when memory runs out: the
// destination is then empty.
bool Resize(Family family, kor_data_element* d, int64_t n, int unit) {
  // A malloc'ed buffer is kept when its block already holds the new size
  // and is not far larger (a decoder copies events of varying length into
  // the same element, one after another), else resized in place where the
  // heap allows; the caller overwrites all of it.
  if (family == Family::kPlain && d->count < 0 && d->value.p != nullptr && n * unit > 0 &&
      n * unit <= INT32_MAX) {
    const auto want = static_cast<size_t>(n * unit);
    // A shorter length fits the block it has (which holds at least its
    // present length) without asking the heap, when that block is small.
    const auto held = static_cast<size_t>(Magnitude(d->count) * unit);
    if (want <= held && held <= static_cast<size_t>(kKeptShorterBlock)) {
      d->count = static_cast<int32_t>(-n);
      return true;
    }
    const size_t have = malloc_usable_size(d->value.p);
    if (want <= have && (have <= kKeptBlock || want >= have / 2)) {
      d->count = static_cast<int32_t>(-n);
      return true;
    }
    void* bytes = std::realloc(d->value.p, want);
    if (bytes != nullptr) {
      d->value.p = bytes;
      d->count = static_cast<int32_t>(-n);
      return true;
    }
  }
  if (d->count < 0) ReleaseBytes(family, d->value.p);
  MakeEmpty(d);
  if (n * unit > 0) {
    void* bytes = AllocBytes(family, n * unit);
    if (bytes == nullptr) return false;
    d->value.p = bytes;
  }
  d->count = static_cast<int32_t>(-n);
  return true;
}

}  // namespace

bool CopyItems(Family family, kor_data_element* d, const kor_data_element* s) {
  const int unit = TypeUnit(d->type);
  if (!(IsArrayType(s->type) || IsFieldType(s->type)) || TypeUnit(s->type) != unit) return false;
  const int64_t n = Magnitude(s->count);
  if (Magnitude(d->count) != n) {
    if (IsFieldType(d->type) || d->count > 0) return false;
    if (!Resize(family, d, n, unit)) return false;
  }
  const int64_t bytes = n * unit;
  if (bytes == 0) return true;
  if (d->value.p == nullptr || s->value.p == nullptr) return false;
  std::memcpy(d->value.p, s->value.p, static_cast<size_t>(bytes));
  return true;
}

namespace {

bool CopyPlain(kor_data_element* d, const kor_data_element* s, int n);

// Groups need a group source with the same number of children.
bool CopyGroupPlain(kor_data_element* d, const kor_data_element* s) {
  if (s->type != KOR_TYPE_GROUP || Magnitude(d->count) != Magnitude(s->count)) return false;
  const int64_t n = Magnitude(d->count);
  if (n == 0) return true;
  if (d->value.group == nullptr || s->value.group == nullptr) return false;
  return CopyPlain(d->value.group, s->value.group, static_cast<int>(n));
}

// The cases every family shares: scalars, bit fields, arrays, fields.
// False for anything else.
bool CopyLeaf(Family family, kor_data_element* d, const kor_data_element* s) {
  if (d->type == KOR_TYPE_DOUBLE) {
    std::memcpy(d->value.raw, s->value.raw, 8);
    return true;
  }
  if (IsScalarType(d->type) || d->type == KOR_TYPE_BITS) {
    std::memcpy(d->value.raw, s->value.raw, 4);
    return true;
  }
  if (IsArrayType(d->type) || IsFieldType(d->type)) return CopyItems(family, d, s);
  return false;
}

// The plain copy stops at the first element it cannot copy.
bool CopyPlain(kor_data_element* d, const kor_data_element* s, int n) {
  for (int i = 0; i < n; ++i) {
    const bool copied = d[i].type == KOR_TYPE_GROUP ? CopyGroupPlain(&d[i], &s[i])
                                                    : CopyLeaf(Family::kPlain, &d[i], &s[i]);
    if (!copied) return false;
  }
  return true;
}

// The array-new copy of one element: nothing when the types differ; a
// group copies child by child, each on its own.
void CopyArrayNew(kor_data_element* d, const kor_data_element* s) {
  if (d->type != s->type) return;
  if (d->type != KOR_TYPE_GROUP) {
    CopyLeaf(Family::kArrayNew, d, s);
    return;
  }
  const int64_t n = Magnitude(d->count);
  if (n != Magnitude(s->count) || d->value.group == nullptr || s->value.group == nullptr) return;
  for (int64_t i = 0; i < n; ++i) CopyArrayNew(&d->value.group[i], &s->value.group[i]);
}

void CopySampleHeader(kor_sample* d, const kor_sample* s) {
  d->time = s->time;
  d->status = s->status;
  d->substatus = s->substatus;
}

}  // namespace

void FreeElements(Family family, kor_data_element* elems, int n) {
  if (elems == nullptr) return;
  for (int i = 0; i < n; ++i) {
    kor_data_element* e = &elems[i];
    if (e->type == KOR_TYPE_GROUP) {
      if (e->value.group == nullptr) continue;
      FreeElements(family, e->value.group, static_cast<int>(Magnitude(e->count)));
      if (e->count < 0) {
        ReleaseElements(family, e->value.group);
        MakeEmpty(e);
      }
    } else if (HoldsStorage(e->type) && e->count < 0) {
      ReleaseBytes(family, e->value.p);
      MakeEmpty(e);
    }
  }
}

}  // namespace zel

using zel::Family;
using zel::Magnitude;

extern "C" void kor_copy_data(kor_data_element* dst, const kor_data_element* src, int n) {
  if (dst == nullptr || src == nullptr) return;
  zel::CopyPlain(dst, src, n);
}

extern "C" int kor_copy_sample(kor_sample* dst, const kor_sample* src) {
  if (dst == nullptr || src == nullptr) return ZEL_BAD_ARGUMENT;
  if (dst->data_type != src->data_type) {
    const int different = zel_compare_maps(dst->data_type, src->data_type);
    if (different != 0) return different;
  }
  zel::CopySampleHeader(dst, src);
  kor_data_element* d = &dst->value;
  const kor_data_element* s = &src->value;
  if (d->type == KOR_TYPE_GROUP && s->type == KOR_TYPE_GROUP) {
    const int64_t n = Magnitude(d->count);
    if (n == Magnitude(s->count) && d->value.group != nullptr && s->value.group != nullptr) {
      zel::CopyPlain(d->value.group, s->value.group, static_cast<int>(n));
    }
  } else {
    zel::CopyPlain(d, s, 1);
  }
  return ZEL_OK;
}

extern "C" void kor_free_data(kor_data_element* elems, int n) {
  zel::FreeElements(Family::kPlain, elems, n);
}

// The group children of all samples are one block, released once through
// the first sample's group.
extern "C" void kor_free_sample(int count, kor_sample* samples) {
  if (samples == nullptr) return;
  for (int i = 0; i < count; ++i) {
    kor_data_element* v = &samples[i].value;
    if (v->type == KOR_TYPE_GROUP) {
      zel::FreeElements(Family::kPlain, v->value.group, static_cast<int>(Magnitude(v->count)));
    } else {
      zel::FreeElements(Family::kPlain, v, 1);
    }
  }
  if (count > 0 && samples[0].value.type == KOR_TYPE_GROUP && samples[0].value.count < 0) {
    zel::ReleaseElements(Family::kPlain, samples[0].value.value.group);
  }
  zel::ReleaseSamples(Family::kPlain, samples);
}

void kor_copy_data(kor_array_new_t, kor_data_element* dst, const kor_data_element* src) {
  if (dst == nullptr || src == nullptr) return;
  zel::CopyArrayNew(dst, src);
}

void kor_copy_sample(kor_array_new_t, kor_sample* dst, const kor_sample* src) {
  if (dst == nullptr || src == nullptr) return;
  zel::CopySampleHeader(dst, src);
  zel::CopyArrayNew(&dst->value, &src->value);
}

void kor_free_data(kor_array_new_t, kor_data_element* elem) {
  zel::FreeElements(Family::kArrayNew, elem, 1);
}

void kor_free_sample(kor_array_new_t, int count, kor_sample* samples) {
  if (samples == nullptr) return;
  for (int i = 0; i < count; ++i) zel::FreeElements(Family::kArrayNew, &samples[i].value, 1);
  zel::ReleaseSamples(Family::kArrayNew, samples);
}
