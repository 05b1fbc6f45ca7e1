// Map lookups of zelsys: the description of a data type and its map data
// length, served from the map table of a view without a lock. The entry
// layout and the lookup are data/map_entry.h; the length rule is
// docs/maps.md.
#include <cstdint>
#include <limits>

#include "data/map_entry.h"
#include "zelsys.h"

namespace {

using zel::maps::MapEntry;
using zel::maps::WordAt;

// The byte size of one scalar in the value encoding (0: not a scalar).
int ScalarSize(int code) {
  switch (code) {
    case 11:
    case 12:
      return 1;
    case 13:
      return 2;
    case 14:
    case 15:
    case 17:
      return 4;
    case 16:
      return 8;
    default:
      return 0;
  }
}

// The item size of an array type (0: not an array).
int ArrayUnit(int code) {
  switch (code) {
    case 51:
    case 52:
      return 1;
    case 53:
      return 2;
    case 54:
    case 55:
    case 57:
      return 4;
    case 56:
      return 8;
    default:
      return 0;
  }
}

// Walks a description as the value decoder walks the bytes, adding up the
// bytes of each element. Fails (the length varies or is unknown) at a
// variable array, an unknown code, a malformed operand or the end of the
// description.
class LengthWalk {
 public:
  explicit LengthWalk(const MapEntry& map) : map_(map) {}

  // The length of the value (the top element), or 0 when it varies.
  int32_t Length() {
    if (!Elements(1) || bytes_ > std::numeric_limits<int32_t>::max()) return 0;
    return static_cast<int32_t>(bytes_);
  }

 private:
  bool Elements(int n) {
    for (int i = 0; i < n; ++i) {
      if (!Element()) return false;
    }
    return true;
  }

  bool Element() {
    int code = 0;
    if (!Word(pos_, &code)) return false;
    if (code == 1) return Group();
    if (ScalarSize(code) > 0) return Fixed(ScalarSize(code), 1);
    int operand = 0;
    if (!Word(pos_ + 1, &operand)) return false;
    if (code == 58) return Bits(operand);
    if (ArrayUnit(code) > 0) return Array(ArrayUnit(code), operand);
    if (code == 59 || code == 60) return operand >= 0 && Fixed(operand, 2);
    return false;
  }

  bool Group() {
    int n = 0;
    if (!Word(pos_ + 1, &n) || n < 0) return false;
    pos_ += 2;
    inside_group_ = true;  // stays set, as the decoder's flag does
    return Elements(n);
  }

  // An element of a size known from its code or operand; ends any run of
  // bit fields.
  bool Fixed(int64_t size, int words) {
    bytes_ += size;
    carry_ = 0;
    pos_ += words;
    return true;
  }

  // Only a positive declared count fixes the length. Inside a group the
  // items follow a 4-byte item count.
  bool Array(int unit, int declared) {
    if (declared <= 0) return false;
    return Fixed((inside_group_ ? 4 : 0) + int64_t{declared} * unit, 2);
  }

  // Bits continue in the free high bits of the previous field's last byte
  // (carry), then take (n + 7 - carry) / 8 further bytes.
  bool Bits(int n) {
    if (n < 1 || n > 32) return false;
    const int taken = (n + 7 - carry_) / 8;
    carry_ = carry_ + 8 * taken - n;
    bytes_ += taken;
    pos_ += 2;
    return true;
  }

  bool Word(int at, int* value) const {
    if (at < 0 || at >= map_.n_desc) return false;
    *value = WordAt(map_.desc, at);
    return true;
  }

  const MapEntry& map_;
  int pos_ = 0;
  int carry_ = 0;
  bool inside_group_ = false;
  int64_t bytes_ = 0;
};

}  // namespace

extern "C" int kor_map_data(zel_shm_view* view, int map_id, short* desc, int* words, int* second) {
  if (words != nullptr) *words = 0;
  if (second != nullptr) *second = 0;
  MapEntry map;
  if (desc == nullptr || words == nullptr || !zel::maps::FindMap(view, map_id, &map)) {
    return ZEL_BAD_ARGUMENT;
  }
  zel::maps::CopyWords(map.desc, map.n_desc, desc);
  *words = map.n_desc;
  if (second != nullptr) *second = map.attribute;
  return ZEL_OK;
}

extern "C" int kor_map_data_length(zel_shm_view* view, int map_id, int* length) {
  if (length == nullptr) return ZEL_BAD_ARGUMENT;
  *length = 0;
  MapEntry map;
  if (!zel::maps::FindMap(view, map_id, &map)) return ZEL_BAD_ARGUMENT;
  *length = LengthWalk(map).Length();
  return ZEL_OK;
}
