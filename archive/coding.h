// coding.h - the one codec for integers on disk and in shared records.
//
// Every integer of the archive files (data, key, byte and cache files) and of
// the event encoding is little-endian: byte 0 holds the least significant
// eight bits. That is stated here once; every reader and writer goes through
// these functions, which shift bytes and never cast a buffer to a struct, so
// the result is the same on any host and no unaligned access happens.
//
// Header-only so that zelsys can use it without linking zeluser. The
// functions never fail: the caller guarantees that dst/src hold 4 (or 8)
// bytes, checking lengths before it calls.
#ifndef ZEL_ARCHIVE_CODING_H
#define ZEL_ARCHIVE_CODING_H

#include <cstdint>

namespace zel {

inline void EncodeFixed32(char* dst, uint32_t value) {
  auto* b = reinterpret_cast<unsigned char*>(dst);
  b[0] = static_cast<unsigned char>(value);
  b[1] = static_cast<unsigned char>(value >> 8);
  b[2] = static_cast<unsigned char>(value >> 16);
  b[3] = static_cast<unsigned char>(value >> 24);
}

inline uint32_t DecodeFixed32(const char* src) {
  auto* b = reinterpret_cast<const unsigned char*>(src);
  return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
         (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

inline void EncodeFixed64(char* dst, uint64_t value) {
  EncodeFixed32(dst, static_cast<uint32_t>(value));
  EncodeFixed32(dst + 4, static_cast<uint32_t>(value >> 32));
}

inline uint64_t DecodeFixed64(const char* src) {
  return static_cast<uint64_t>(DecodeFixed32(src)) |
         (static_cast<uint64_t>(DecodeFixed32(src + 4)) << 32);
}

// The signed forms: two's complement, the same bytes as the unsigned ones.
inline void EncodeInt32(char* dst, int32_t value) {
  EncodeFixed32(dst, static_cast<uint32_t>(value));
}

inline int32_t DecodeInt32(const char* src) {
  return static_cast<int32_t>(DecodeFixed32(src));
}

// Little-endian integers of width 1, 2 or 4 bytes, sign-extended to 32 bits.
// Width 0 reads as 0 and writes nothing. Other widths are the caller's error
// and read as 0.
inline int32_t DecodeSignedN(const char* src, int width) {
  auto* b = reinterpret_cast<const unsigned char*>(src);
  switch (width) {
    case 1:
      return static_cast<int8_t>(b[0]);
    case 2:
      return static_cast<int16_t>(static_cast<uint16_t>(b[0] | (b[1] << 8)));
    case 4:
      return DecodeInt32(src);
    default:
      return 0;
  }
}

inline void EncodeSignedN(char* dst, int width, int32_t value) {
  auto v = static_cast<uint32_t>(value);
  for (int i = 0; i < width && i < 4; ++i) {
    dst[i] = static_cast<char>(static_cast<unsigned char>(v >> (8 * i)));
  }
}

// True when value survives EncodeSignedN/DecodeSignedN at this width.
inline bool FitsSignedN(int32_t value, int width) {
  switch (width) {
    case 0:
      return value == 0;
    case 1:
      return value >= INT8_MIN && value <= INT8_MAX;
    case 2:
      return value >= INT16_MIN && value <= INT16_MAX;
    case 4:
      return true;
    default:
      return false;
  }
}

}  // namespace zel

#endif  // ZEL_ARCHIVE_CODING_H
