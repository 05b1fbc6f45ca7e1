// Fuzz target: the record scan on randomly damaged file sets.
//
// A filed repository is built once (tests/maint/scan_harness.h: two file
// sets, fixed and variable layouts, byte payloads, active records). Each
// input is an options byte (purge, allow newer, detail flags 2 and 4, and
// which file set to repair) and then a list of 8-byte damages: a kind (flip
// a byte, zero a stretch, cut the file, duplicate a record), a file of
// either set, a 32-bit little-endian offset and a 16-bit value. The files
// are put back as filed, damaged, and the file set is repaired; a crash, a
// sanitizer report, a hang or a broken property of the harness (checker,
// read back, idempotence) is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "archive/coding.h"
#include "tests/maint/scan_harness.h"

namespace {

zel::test::ScanHarness* g_harness = nullptr;

// The fuzzer ends the process with exit(): remove the instance and its
// directory then, so that no run leaves shared memory behind.
void RemoveHarness() {
  delete g_harness;
  g_harness = nullptr;
}

zel::test::ScanHarness* Harness() {
  if (g_harness == nullptr) {
    g_harness = new zel::test::ScanHarness();
    if (g_harness->Build() != 0) std::abort();
    std::atexit(RemoveHarness);
  }
  return g_harness;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using zel::test::ScanHarness;
  ScanHarness* harness = Harness();
  if (size < 1) return 0;
  zel::maint::CheckOptions options;
  const uint8_t o = data[0];
  options.purge = o & 1;
  options.allow_newer = (o >> 1) & 1;
  options.detail_flags = ((o >> 2) & 1) * 2 + ((o >> 3) & 1) * 4;
  const int fileset = (o >> 4) & 1;
  std::vector<ScanHarness::Damage> damage;
  for (size_t at = 1; at + 8 <= size && damage.size() < 32; at += 8) {
    const auto* p = reinterpret_cast<const char*>(data + at);
    damage.push_back({static_cast<ScanHarness::Kind>(data[at] % ScanHarness::kKinds), data[at + 1] % 6,
                      static_cast<int64_t>(zel::DecodeFixed32(p + 2)),
                      static_cast<int>(data[at + 6] | (data[at + 7] << 8))});
  }
  const std::string broken = harness->Check(damage, fileset, options);
  if (!broken.empty()) {
    std::fprintf(stderr, "scan_fuzz: %s\n", broken.c_str());
    std::abort();
  }
  return 0;
}
