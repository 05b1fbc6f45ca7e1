// Fuzz target: the loading of a repository's cache file (cache.dat), and the
// cache verification of the active file set with the table it loaded.
//
// The repository of fuzz/filed_repository.h is put back to its snapshot
// (file set 1 active, tails in the cache slots). Each input is the whole
// cache file. When the loading accepts it, the table must keep the index
// rules (slots in use named once each, in ascending order of positive point
// ids, tails within a slot, the lowest free slot free), and must be the
// shared table when it fits the configuration. Then the active file set is
// unmounted, as repair-and-mount does, and verified against the table, and
// the points are read back. Every call must return: a crash, a hang, a
// sanitizer report or a broken rule is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/filed_repository.h"
#include "maint/maint.h"
#include "write/kor_file.h"
#include "zeluser.h"

namespace {

[[noreturn]] void Broken(const char* rule) {
  std::fprintf(stderr, "cache table rule broken: %s\n", rule);
  std::abort();
}

void CheckTable(const zel::maint::CacheTableDescriptor& t, const rep_entry& rep) {
  if (t.slots_in_use < 0 || t.slots_in_use > t.slot_count) Broken("slots in use");
  if (t.slots_in_use > 0 && (t.index == nullptr || t.used == nullptr || t.headers == nullptr)) Broken("arrays");
  if (!t.separate && t.slots_in_use > 0 && t.headers != rep.cache_headers) Broken("placed apart");
  int32_t previous = 0;
  std::string named(static_cast<size_t>(t.slot_count), '\0');
  for (int32_t k = 0; k < t.slots_in_use; ++k) {
    const int32_t s = t.index[k];
    if (s < 0 || s >= t.slot_count || t.used[s] == 0 || named[static_cast<size_t>(s)] != 0) Broken("index");
    named[static_cast<size_t>(s)] = 1;
    if (t.headers[s].point_id <= previous) Broken("order");
    previous = t.headers[s].point_id;
    if (t.headers[s].tail_length < 0 || t.headers[s].tail_length > t.slot_size) Broken("tail length");
  }
  int32_t in_use = 0;
  for (int32_t s = 0; s < t.slot_count; ++s) in_use += t.used[s] != 0;
  if (in_use != t.slots_in_use) Broken("used flags");
  if (t.lowest_free < t.slot_count && t.used[t.lowest_free] != 0) Broken("lowest free slot");
}

void ReadBack(int point, int data_type) {
  constexpr int kMax = 256;
  kor_sample* samples = nullptr;
  if (kor_build_samples(data_type, kMax, &samples) != 0) return;
  const kor_time from{1, 0};
  const kor_time to{2000000000, 0};
  int count = 0;
  zel_get_events(0, point, 0, 0, &from, &to, nullptr, 0, 4, 0, 0, kMax, &count, samples, nullptr, 0, 0);
  kor_free_sample(kMax, samples);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zel::fuzz::FiledRepository& repository = zel::fuzz::ProcessRepository();
  repository.Restore();
  const std::string dat = repository.RepDir() + "cache.dat";
  kor_removef((repository.RepDir() + "cache.bak").c_str());
  {
    zel::KorFile file(dat.c_str(), KOR_MODE_CREATE, KOR_PERM_ALL);
    if (!file.ok() || !file.WriteAt(0, data, static_cast<int>(size))) std::abort();
  }
  zel::CacheFileHeader header;
  zel::maint::CacheTableDescriptor table;
  if (zel::maint::LoadCacheFile(0, &header, &table) != 0) return 0;
  rep_entry& rep = repository.Repository();
  CheckTable(table, rep);
  rep.arc_data[1].fileset_flags &= ~ZEL_FILESET_MOUNTED;
  zel::maint::VerifyCache(0, 1, &table);
  for (int point : {7, 9}) ReadBack(point, repository.float_type());
  ReadBack(8, repository.bytes_type());
  return 0;
}
