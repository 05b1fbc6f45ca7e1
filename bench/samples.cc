/*
 * Converts between the benchmark's events, the library's samples and the encoded bytes the filer
 * takes. A group value is a float followed by a byte array, and both directions keep to that
 * layout so that digests of written and read values can be compared.
 */
#include "bench/samples.h"

#include <cstring>

#include "archive/coding.h"

namespace zel::bench {
namespace {

// Either sign of the count is accepted, as only its size matters here: two children, the float and
// the byte array.
bool IsGroup(const kor_sample& s) {
  return s.value.type == KOR_TYPE_GROUP && s.value.value.group != nullptr &&
         (s.value.count == 2 || s.value.count == -2);
}

void EncodeFloat(float v, char* out) {
  uint32_t bits = 0;
  std::memcpy(&bits, &v, sizeof bits);
  EncodeFixed32(out, bits);
}

}  // namespace

float SampleValue(const kor_sample& s) {
  if (IsGroup(s)) return s.value.value.group[0].value.f;
  return s.value.value.f;
}

EventView SampleView(int point_id, const kor_sample& s) {
  EventView v;
  v.point_id = point_id;
  v.time = s.time;
  v.status = s.status;
  v.value = SampleValue(s);
  if (IsGroup(s)) {
    const kor_data_element& bytes = s.value.value.group[1];
    v.has_payload = true;
    v.payload = reinterpret_cast<const unsigned char*>(bytes.value.bytes);
    // The sign is dropped to get the length, so a count of -5 means 5 bytes. A null pointer then
    // forces the length to 0, while has_payload stays true.
    v.payload_length = bytes.count < 0 ? -bytes.count : bytes.count;
    if (v.payload == nullptr) v.payload_length = 0;
  }
  return v;
}

void EncodeEvent(int point_id, const Event& e, std::vector<char>* out) {
  if (!Dataset::IsGroupPoint(point_id)) {
    out->resize(4);
    EncodeFloat(e.value, out->data());
    return;
  }
  // Four bytes of float, four of length, then the array: a 5-byte payload encodes to 13 bytes.
  out->resize(8 + static_cast<size_t>(e.payload_length));
  EncodeFloat(e.value, out->data());
  EncodeInt32(out->data() + 4, e.payload_length);
  if (e.payload_length > 0) std::memcpy(out->data() + 8, e.payload, e.payload_length);
}

// The sample must already be built for the point's type, because neither the type nor the child
// array is set here. The payload is borrowed: it has to outlive the use of the sample and be
// detached before kor_free_sample.
void FillSample(int point_id, const Event& e, kor_sample* s) {
  s->time = e.time;
  s->status = e.status;
  s->substatus = 0;
  if (!Dataset::IsGroupPoint(point_id)) {
    s->value.value.f = e.value;
    return;
  }
  kor_data_element* children = s->value.value.group;
  children[0].value.f = e.value;
  // A positive count: the caller's storage, which the writer only reads.
  children[1].count = e.payload_length;
  children[1].value.bytes =
      e.payload_length > 0 ? reinterpret_cast<signed char*>(const_cast<unsigned char*>(e.payload))
                           : nullptr;
}

}  // namespace zel::bench
