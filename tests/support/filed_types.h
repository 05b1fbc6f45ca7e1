// filed_types.h - the two data types of the filed repositories that the
// damage tests and their fuzz targets build, and their events as the filer
// takes them: a float ({15}, fixed layout, 4 bytes) and a group of an int
// and a byte array ({1, 2, 14, 52, 0}, variable layout: the int, the
// array's length as an int and its bytes). Header-only; the includer links
// the filer.
#ifndef ZEL_TESTS_SUPPORT_FILED_TYPES_H
#define ZEL_TESTS_SUPPORT_FILED_TYPES_H

#include <cstring>
#include <string>

#include "archive/coding.h"
#include "archiver/filer.h"
#include "zeluser.h"

namespace zel::test {

struct FiledTypes {
  int float_type = -1;
  int bytes_type = -1;

  // Defines both maps (with a field list each) on the open connection: 0 or
  // the status of zel_put_map.
  int Define() {
    const short float_desc[] = {15};
    const short float_fields[] = {0, 64, 1, 0, 0, 0, 1, 3 * 1024 + 4, 0, 0};
    const short bytes_desc[] = {1, 2, 14, 52, 0};
    const short bytes_fields[] = {0, 64, 2, 0, 0, 0, 1, 4, 0, 0, 2, 5 * 1024 + 60, 0, 0};
    int s = zel_put_map(&float_type, float_desc, 1, 0, float_fields, 10);
    if (s == 0) s = zel_put_map(&bytes_type, bytes_desc, 5, 0, bytes_fields, 14);
    return s;
  }

  static std::string FloatValue(float v) {
    std::string b(4, '\0');
    std::memcpy(b.data(), &v, 4);
    return b;
  }

  // The group's encoded value: first, then n bytes (k + seed).
  static std::string BytesValue(int32_t first, int n, int seed) {
    std::string b(8 + static_cast<size_t>(n), '\0');
    EncodeInt32(b.data(), first);
    EncodeInt32(b.data() + 4, n);
    for (int k = 0; k < n; ++k) b[8 + static_cast<size_t>(k)] = static_cast<char>(k + seed);
    return b;
  }

  int AddFloat(filer::Filer& f, int point, const kor_time& t, float v, int status = 0) const {
    const std::string b = FloatValue(v);
    return f.AppendEncoded(point, float_type, t, status, 0, b.data(), 4);
  }

  int AddBytes(filer::Filer& f, int point, const kor_time& t, const std::string& encoded,
               bool byte_file) const {
    return f.AppendEncoded(point, bytes_type, t, 1, 2, encoded.data(), static_cast<int>(encoded.size()),
                           byte_file);
  }
};

}  // namespace zel::test

#endif  // ZEL_TESTS_SUPPORT_FILED_TYPES_H
