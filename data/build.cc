// Building elements and samples from a map description, in the three
// allocation families.
#include <cstring>

#include "data/elements.h"
#include "data/map_entry.h"

namespace zel {
namespace {

// A description with its end: words at or past the end read as 0, which
// builds an empty element, so a malformed description never makes the
// builder read past its buffer.
class Description {
 public:
  Description(const short* words, int size)
      : words_(words), size_(size < 0 ? 0 : (size > maps::kMaxWords ? maps::kMaxWords : size)) {}

  int Word(int at) const { return at >= 0 && at < size_ ? words_[at] : 0; }

 private:
  const short* words_;
  int size_;
};

void MakeEmpty(kor_data_element* e, int type) {
  e->type = type;
  e->count = 0;
  std::memset(&e->value, 0, sizeof e->value);
}

// Moves *pos over n elements without building them (after a failed
// allocation, so that *pos still ends behind the description).
void SkipElements(const Description& d, int n, int* pos) {
  for (int i = 0; i < n; ++i) {
    const int code = d.Word(*pos);
    if (code == KOR_TYPE_GROUP) {
      const int children = d.Word(*pos + 1);
      *pos += 2;
      SkipElements(d, children, pos);
    } else {
      *pos += IsScalarType(code) ? 1 : 2;
    }
  }
}

int BuildAll(Family family, const Description& d, int n, int* pos, kor_data_element* elems);

int BuildGroup(Family family, const Description& d, int* pos, kor_data_element* e) {
  const int children = d.Word(*pos + 1);
  *pos += 2;
  if (children <= 0) return ZEL_OK;
  kor_data_element* array = AllocElements(family, children);
  if (array == nullptr) {
    SkipElements(d, children, pos);
    return ZEL_NO_ROOM;
  }
  e->count = -children;
  e->value.group = array;
  return BuildAll(family, d, children, pos, array);
}

int BuildField(Family family, const Description& d, int* pos, kor_data_element* e) {
  const int size = d.Word(*pos + 1);
  *pos += 2;
  if (size <= 0) return ZEL_OK;
  void* bytes = AllocBytes(family, size);
  if (bytes == nullptr) return ZEL_NO_ROOM;
  e->count = -size;
  e->value.p = bytes;
  return ZEL_OK;
}

// Builds one element; it starts empty, so a failure leaves it empty.
int BuildOne(Family family, const Description& d, int* pos, kor_data_element* e) {
  const int code = d.Word(*pos);
  MakeEmpty(e, code);
  if (code == KOR_TYPE_GROUP) return BuildGroup(family, d, pos, e);
  if (IsFieldType(code)) return BuildField(family, d, pos, e);
  if (IsScalarType(code)) {
    e->count = 1;
    *pos += 1;
  } else if (code == KOR_TYPE_BITS) {
    e->count = d.Word(*pos + 1);
    *pos += 2;
  } else {
    *pos += 2;  // arrays start without storage; other codes build nothing
  }
  return ZEL_OK;
}

int BuildAll(Family family, const Description& d, int n, int* pos, kor_data_element* elems) {
  int status = ZEL_OK;
  for (int i = 0; i < n; ++i) {
    if (BuildOne(family, d, pos, &elems[i]) != ZEL_OK) status = ZEL_NO_ROOM;
  }
  return status;
}

void ClearSampleFields(kor_sample* s, int data_type) {
  s->time = kor_time{0, 0};
  s->status = 0;
  s->substatus = 0;
  s->data_type = data_type;
  s->reserved_20 = 0;
}

// Plain and arena samples: a top group's children for all samples are one
// block of n * count elements, sample i's group pointing at its slice.
int BuildSharedGroups(Family family, const Description& d, int count, kor_sample* samples) {
  const int n = d.Word(1);
  for (int i = 0; i < count; ++i) MakeEmpty(&samples[i].value, KOR_TYPE_GROUP);
  if (n <= 0) return ZEL_OK;
  kor_data_element* block = AllocElements(family, int64_t{n} * count);
  if (block == nullptr) return ZEL_NO_ROOM;
  int status = ZEL_OK;
  for (int i = 0; i < count; ++i) {
    kor_data_element* slice = block + int64_t{i} * n;
    samples[i].value.count = -n;
    samples[i].value.value.group = slice;
    int pos = 2;
    if (BuildAll(family, d, n, &pos, slice) != ZEL_OK) status = ZEL_NO_ROOM;
  }
  return status;
}

// Each sample's value built on its own from position 0.
int BuildSeparate(Family family, const Description& d, int count, kor_sample* samples) {
  int status = ZEL_OK;
  for (int i = 0; i < count; ++i) {
    int pos = 0;
    if (BuildAll(family, d, 1, &pos, &samples[i].value) != ZEL_OK) status = ZEL_NO_ROOM;
  }
  return status;
}

// The description of a data type, or the status of kor_map_data_type.
struct TypeDescription {
  short words[maps::kMaxWords];
  int size = 0;
};

int FetchDescription(int data_type, TypeDescription* out) {
  int second = 0;
  return kor_map_data_type(data_type, out->words, &out->size, &second);
}

// The common steps of the three kor_build_samples forms. The plain and the
// array-new forms give all or nothing; the arena form hands out what fits.
int BuildSamples(Family family, int data_type, int count, kor_sample** out) {
  if (out == nullptr) return ZEL_BAD_ARGUMENT;
  *out = nullptr;
  if (family == Family::kArena) ResetArena();  // invalidates what was built there
  TypeDescription desc;
  const int status = FetchDescription(data_type, &desc);
  if (status != ZEL_OK) return status;
  if (count < 1) return ZEL_BAD_ARGUMENT;
  kor_sample* samples = AllocSamples(family, count);
  if (samples == nullptr) return ZEL_NO_ROOM;
  for (int i = 0; i < count; ++i) ClearSampleFields(&samples[i], data_type);

  const Description d(desc.words, desc.size);
  const bool shared = family != Family::kArrayNew && d.Word(0) == KOR_TYPE_GROUP;
  const int built = shared ? BuildSharedGroups(family, d, count, samples)
                           : BuildSeparate(family, d, count, samples);
  if (built != ZEL_OK && family != Family::kArena) {
    if (family == Family::kPlain) {
      kor_free_sample(count, samples);
    } else {
      kor_free_sample(kor_array_new, count, samples);
    }
    return ZEL_NO_ROOM;
  }
  *out = samples;
  return built;
}

int BuildExported(Family family, const short* desc, int n, int* pos, kor_data_element* elems) {
  if (desc == nullptr || pos == nullptr || (elems == nullptr && n > 0)) return ZEL_BAD_ARGUMENT;
  return BuildAll(family, Description(desc, maps::kMaxWords), n, pos, elems);
}

}  // namespace

int BuildElements(Family family, const short* desc, int desc_words, int n, int* pos,
                  kor_data_element* elems) {
  if (desc == nullptr || pos == nullptr || (elems == nullptr && n > 0)) return ZEL_BAD_ARGUMENT;
  return BuildAll(family, Description(desc, desc_words), n, pos, elems);
}

}  // namespace zel

using zel::Family;

extern "C" int kor_build_elements(const short* desc, int n, int* pos, kor_data_element* elems) {
  return zel::BuildExported(Family::kPlain, desc, n, pos, elems);
}

extern "C" int kor_build_elements_fast(const short* desc, int n, int* pos,
                                       kor_data_element* elems) {
  return zel::BuildExported(Family::kArena, desc, n, pos, elems);
}

extern "C" int kor_build_samples(int data_type, int count, kor_sample** out) {
  return zel::BuildSamples(Family::kPlain, data_type, count, out);
}

extern "C" int kor_build_samples_fast(int data_type, int count, kor_sample** out) {
  return zel::BuildSamples(Family::kArena, data_type, count, out);
}

int kor_build_elements(kor_array_new_t, const short* desc, int n, int* pos,
                       kor_data_element* elems) {
  return zel::BuildExported(Family::kArrayNew, desc, n, pos, elems);
}

int kor_build_samples(kor_array_new_t, int data_type, int count, kor_sample** out) {
  return zel::BuildSamples(Family::kArrayNew, data_type, count, out);
}
