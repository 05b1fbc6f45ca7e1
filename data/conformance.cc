// Testing elements against the map description of their data type.
#include "connection/connection.h"
#include "data/elements.h"
#include "data/map_entry.h"
#include "zelsys.h"

namespace zel {
namespace {

// A description being read from *pos on; Next fails where the description
// ends before a due word.
class Reader {
 public:
  Reader(const short* desc, int size, int* pos) : desc_(desc), size_(size), pos_(pos) {}

  // Tells whether the word at *pos_ + ahead exists. Peek checks nothing, so each Peek must follow
  // a Has that covers its word.
  bool Has(int ahead) const { return *pos_ >= 0 && *pos_ + ahead < size_; }
  int Peek(int ahead) const { return desc_[*pos_ + ahead]; }
  void Advance(int words) { *pos_ += words; }

 private:
  const short* desc_;
  int size_;
  // Points at the caller's position, so progress stays visible outside; after a mismatch it rests
  // on the element that failed to match.
  int* pos_;
};

int CompareAll(Reader& r, int n, const kor_data_element* elems);

// A group: 1, n, then the children, whose first word must be there.
int CompareGroup(Reader& r, const kor_data_element* e) {
  if (!r.Has(2)) return ZEL_BAD_ARGUMENT;
  const int n = r.Peek(1);
  // The sign of count marks ownership, so only its size is compared. A negative n can never match
  // and is rejected here.
  if (n != Magnitude(e->count)) return ZEL_BAD_ARGUMENT;
  r.Advance(2);
  return CompareAll(r, n, e->value.group);
}

int CompareOne(Reader& r, const kor_data_element* e) {
  if (!r.Has(0) || r.Peek(0) != e->type) return ZEL_BAD_ARGUMENT;
  if (e->type == KOR_TYPE_GROUP) return CompareGroup(r, e);
  if (IsScalarType(e->type)) {
    r.Advance(1);
    return ZEL_OK;
  }
  if (!IsValidType(e->type) || !r.Has(1)) return ZEL_BAD_ARGUMENT;
  const int operand = r.Peek(1);
  if (e->type == KOR_TYPE_BITS) {
    // For bit fields the count is compared with its sign, unlike the lengths below.
    if (operand != e->count) return ZEL_BAD_ARGUMENT;
  } else if (operand > 0 && operand != Magnitude(e->count)) {
    return ZEL_BAD_ARGUMENT;  // 0 or less declares a variable length
  }
  r.Advance(2);
  return ZEL_OK;
}

int CompareAll(Reader& r, int n, const kor_data_element* elems) {
  // Also rejects a group without children storage, even when n is 0.
  if (elems == nullptr) return ZEL_BAD_ARGUMENT;
  for (int i = 0; i < n; ++i) {
    const int status = CompareOne(r, &elems[i]);
    if (status != ZEL_OK) return status;
  }
  return ZEL_OK;
}

}  // namespace
}  // namespace zel

extern "C" int kor_map_data_type(int data_type, short* desc, int* desc_words, int* second) {
  if (!zel::IsOpen()) return ZEL_NOT_OPEN;
  return kor_map_data(zel::View(), data_type, desc, desc_words, second);
}

extern "C" int kor_compare_map(const short* desc, int desc_words, int n, int* pos,
                               const kor_data_element* elems) {
  if (desc == nullptr || pos == nullptr) return ZEL_BAD_ARGUMENT;
  // A desc_words of 0 or less needs no check of its own: the first Has then fails.
  zel::Reader reader(desc, desc_words, pos);
  return zel::CompareAll(reader, n, elems);
}

extern "C" int kor_check_map(int data_type, const kor_data_element* elem) {
  short desc[zel::maps::kMaxWords];
  int words = 0;
  int second = 0;
  const int status = kor_map_data_type(data_type, desc, &words, &second);
  if (status != ZEL_OK) return status;
  // Comparison starts at the first word and covers one top element; words left over behind it are
  // not looked at.
  int pos = 0;
  return kor_compare_map(desc, words, 1, &pos, elem);
}
