// Fuzz target: the key-file B-tree on damaged key files.
//
// The input is 12 bytes of parameters (point id, seconds, microseconds)
// followed by the damage. When bit 0 of the first byte is clear, the damage is
// a list of 3-byte patches (a 16-bit offset into a sound multi-level key file
// built at start-up, and a byte XORed there); when it is set, the rest of the
// input is the whole key file. Every call of the B-tree must return one of
// its documented statuses; a crash, a sanitizer report or a status outside
// the contract is a finding.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "archive/coding.h"
#include "archive/format.h"
#include "kor.h"
#include "zelstatus.h"
#include "zelsys.h"

namespace {

int g_handle = -1;
std::string g_base;  // the sound key file the patches damage

void Check(bool ok) {
  if (!ok) std::abort();
}

std::string FileBytes(int handle) {
  const int64_t size = kor_lseek64(handle, 0, 0, 2);
  std::string bytes(static_cast<size_t>(size), '\0');
  Check(kor_preadf(handle, bytes.data(), static_cast<int>(size), 0) == size);
  return bytes;
}

void SetFile(const std::string& bytes) {
  Check(kor_truncatef(g_handle, 0) == 0);
  Check(kor_pwritef(g_handle, bytes.data(), static_cast<int>(bytes.size()), 0) ==
        static_cast<int>(bytes.size()));
}

// An empty key file, then 600 entries of 12 points: three levels.
void BuildBase() {
  std::string empty(4 + 5096, '\0');
  zel::KeyFileHeader header;
  header.EncodeTo(empty.data());
  zel::KeyNode root;
  root.self_word = 4;
  root.EncodeTo(empty.data() + 4);
  SetFile(empty);
  uint32_t lcg = 12345;
  for (int i = 0; i < 600; ++i) {
    lcg = lcg * 1103515245u + 12345u;
    zel_key_entry e{};
    e.point_id = 1 + static_cast<int32_t>(lcg % 12);
    e.first_time = {static_cast<int32_t>(lcg >> 4), static_cast<int32_t>(lcg % 1000000)};
    e.last_time = {e.first_time.seconds + 5, 0};
    e.addr_low = 131072 + i * 256;
    e.size_high = 256;
    Check(zel_btree_insert_lock(g_handle, &e) == 0);
  }
  g_base = FileBytes(g_handle);
}

std::string Damaged(const uint8_t* data, size_t size) {
  if (data[0] & 1) return std::string(reinterpret_cast<const char*>(data), size);
  std::string bytes = g_base;
  for (size_t i = 0; i + 3 <= size; i += 3) {
    const size_t at = (data[i] | (data[i + 1] << 8)) % bytes.size();
    bytes[at] = static_cast<char>(bytes[at] ^ data[i + 2]);
  }
  return bytes;
}

bool IsSearchStatus(int s) { return s == -1 || (s >= 1 && s <= 4); }
bool IsWriteStatus(int s) {
  return s == 0 || s == ZEL_BAD_ARGUMENT || s == ZEL_KEY_SEARCH || s == ZEL_KEY_WRITE;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string path = "/tmp/zel-fuzz-key-" + std::to_string(getpid());
  g_handle = kor_openf(path.c_str(), KOR_MODE_CREATE, KOR_PERM_ALL);
  Check(g_handle >= 1);
  kor_removef(path.c_str());  // the open handle keeps the file alive
  BuildBase();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 12) return 0;
  const int32_t point = zel::DecodeInt32(reinterpret_cast<const char*>(data));
  const kor_time t{zel::DecodeInt32(reinterpret_cast<const char*>(data + 4)),
                   zel::DecodeInt32(reinterpret_cast<const char*>(data + 8))};
  SetFile(size > 12 ? Damaged(data + 12, size - 12) : g_base);

  zel_key_entry found{};
  const int s = zel_btree_search_lock(g_handle, point, &t, &found);
  Check(IsSearchStatus(s));
  if (s >= 2) Check(found.point_id == point);
  const int last = zel_btree_last_search_lock(g_handle, point, &found);
  Check(last == -1 || last == 1 || last == 4);

  zel_key_entry e{};
  e.point_id = point > 0 ? point : 1;
  e.first_time = t;
  const int ins = zel_btree_insert_lock(g_handle, &e);
  Check(IsWriteStatus(ins));
  if (ins == 0) {
    zel_key_entry grown = e;
    grown.event_count = 1;
    Check(IsWriteStatus(zel_btree_update_lock(g_handle, &grown, &e)));
  }
  return 0;
}
