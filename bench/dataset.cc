/*
 * Derives each event by hashing the seed, point id and index. At takes the jitter, status, value
 * and payload from one chain of hashes, so equal inputs give equal events in whatever order they
 * are asked for. View repackages an event for the digests and points at its payload bytes instead
 * of copying them.
 */
#include "bench/dataset.h"

namespace zel::bench {
namespace {

// Status mix: 90 % 0, 5 % 1, 3 % 2, 2 % 6.
int32_t StatusFrom(uint64_t h) {
  const int r = static_cast<int>(h % 100);
  if (r < 90) return 0;
  if (r < 95) return 1;
  if (r < 98) return 2;
  return 6;
}

}  // namespace

uint64_t Dataset::Hash(int point_id, int index) const {
  // The casts through uint32_t keep a negative index from sign-extending over the point id. Point
  // 2, index 5 packs as 0x200000005.
  return Mix64(seed_ ^ Mix64((static_cast<uint64_t>(static_cast<uint32_t>(point_id)) << 32) |
                             static_cast<uint32_t>(index)));
}

kor_time Dataset::TimeOf(int point_id, int index) const {
  return kor_time{kBaseSeconds + index, static_cast<int32_t>(Hash(point_id, index) % 1000000)};
}

Event Dataset::At(int point_id, int index) const {
  const uint64_t h = Hash(point_id, index);
  const uint64_t h2 = Mix64(h);
  Event e;
  e.time = TimeOf(point_id, index);
  e.status = StatusFrom(h >> 20);
  // A slow wave per point plus noise, in 1/64 steps so the float is exact.
  e.value = static_cast<float>(point_id % 97) * 10.0f +
            static_cast<float>(static_cast<int>((h2 >> 8) % 6400)) / 64.0f;
  if (IsGroupPoint(point_id)) {
    e.payload_length = static_cast<int>((h2 >> 40) % (kMaxPayload + 1));
    uint64_t bytes = Mix64(h2);
    for (int i = 0; i < e.payload_length; ++i) {
      // One word yields eight bytes, low byte first, so bytes 8, 16 and 24 start a new one.
      if (i % 8 == 0 && i > 0) bytes = Mix64(bytes);
      e.payload[i] = static_cast<unsigned char>(bytes >> (8 * (i % 8)));
    }
  }
  return e;
}

EventView Dataset::View(int point_id, const Event& e) {
  EventView v;
  v.point_id = point_id;
  v.time = e.time;
  v.status = e.status;
  v.value = e.value;
  if (IsGroupPoint(point_id)) {
    v.has_payload = true;
    v.payload = e.payload;
    v.payload_length = e.payload_length;
  }
  return v;
}

}  // namespace zel::bench
