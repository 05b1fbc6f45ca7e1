// Fuzz target: loading the point share file (ZELPOINTSHARE.dat).
//
// The first input byte chooses the form: with bit 0 clear the rest is a
// list of 3-byte patches (a 16-bit offset into a sound file with links in
// two list sets, built at start-up, and a byte XORed there); with bit 0 set
// the rest is the whole file. With bit 1 set the file's checksum is made to
// agree first, so that the damage reaches the checks of the links behind
// it. The file is loaded into an area of 3 list sets and 16 entries. A load
// must return one of its statuses; one that succeeds must leave an area
// that passes the whole check, and one that fails must leave the area as it
// was. A crash, a sanitizer report or a broken property is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/zelsys/pointshare_image.h"
#include "pointshare/layout.h"
#include "zelstatus.h"
#include "zelsys.h"

namespace {

using zel::pointshare::AreaLength;
using zel::pointshare::AreaView;
namespace image = zelsys::pointshare;

constexpr int32_t kListSets = 3, kEntries = 16;

void Check(bool ok) {
  if (!ok) std::abort();
}

// Two list sets of eight entries with chains in four lists, two free.
std::string SoundFile() {
  std::vector<int32_t> words(static_cast<size_t>(AreaLength(2, 8) / 4));
  image::InitImage(words.data(), 2, 8);
  AreaView v(words.data(), 2, 8);
  const int32_t chains[4][4] = {{0, 1, 0, 1}, {0, 3, 2, 3}, {1, 4, 4, 5}, {1, 2, 6, 6}};
  for (const auto& c : chains) {
    for (int32_t x = c[2]; x <= c[3]; ++x) {
      v.entry(x).point_id = 100 + x;
      v.Append(c[0], x, c[1], x);
      v.header().in_use += 1;
    }
  }
  std::string file;
  Check(image::EncodeFile(words.data(), AreaLength(2, 8), &file));
  return file;
}

bool IsLoadStatus(int status) {
  switch (status) {
    case ZEL_POINTSHARE_READ:
    case ZEL_SNAPSHOT_MISMATCH:
    case ZELSYS_POINTSHARE_DAMAGED:
    case ZELSYS_POINTSHARE_SHAPE:
      return true;
    default:
      return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string sound = SoundFile();
  static std::vector<int32_t> area(static_cast<size_t>(AreaLength(kListSets, kEntries) / 4));
  static std::vector<int32_t> before(area.size());
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  std::string file;
  if ((mode & 1) == 0) {
    file = sound;
    for (size_t i = 1; i + 3 <= size; i += 3) {
      const size_t at = (static_cast<size_t>(data[i]) | (static_cast<size_t>(data[i + 1]) << 8)) % file.size();
      file[at] = static_cast<char>(file[at] ^ data[i + 2]);
    }
  } else {
    file.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  }
  if ((mode & 2) != 0 && file.size() >= static_cast<size_t>(zel::pointshare::kHeaderLength)) {
    image::SetFileChecksum(file.data(), file.size());
  }
  // The area holds something of its own before the load.
  image::InitImage(area.data(), kListSets, kEntries);
  AreaView v(area.data(), kListSets, kEntries);
  v.entry(9).point_id = 9;
  v.Append(2, 9, 3, 0);
  v.header().in_use = 1;
  before = area;
  const kor_time expected{0, 0};
  const int status = image::LoadInto(file.data(), file.size(), (mode & 4) != 0 ? &expected : nullptr,
                                     area.data(), kListSets, kEntries);
  if (status == 0) {
    Check(image::CheckImage(area.data(), AreaLength(kListSets, kEntries)).ok());
  } else {
    Check(IsLoadStatus(status));
    Check(area == before);
  }
  return 0;
}
