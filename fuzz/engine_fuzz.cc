// Fuzz target: the record-access engine on damaged file sets.
//
// A filed repository is built once (tests/engine/damage_harness.h: two file
// sets, fixed and variable layouts, byte payloads, active records with
// cached tails). Each input is a list of 6-byte flips: a target (data, key
// or byte file of either file set, the cache table, the file set records),
// a 32-bit little-endian offset into it and a byte XORed there. The flips
// are applied, a round of engine operations runs (reads from several times
// with and without step repeats and gap markers, searches by sequence and
// by time, event counts, the last-time lookup), and the flips are undone.
// A crash, a sanitizer report, a hang or samples delivered out of time order
// is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "archive/coding.h"
#include "tests/engine/damage_harness.h"

namespace {

zel::test::DamageHarness* g_harness = nullptr;

// The fuzzer ends the process with exit(): remove the instance and its
// directory then, so that no run leaves shared memory behind.
void RemoveHarness() {
  delete g_harness;
  g_harness = nullptr;
}

zel::test::DamageHarness* Harness() {
  if (g_harness == nullptr) {
    g_harness = new zel::test::DamageHarness();
    if (g_harness->Build() != 0) std::abort();
    std::atexit(RemoveHarness);
  }
  return g_harness;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zel::test::DamageHarness* harness = Harness();
  std::vector<zel::test::DamageHarness::Flip> flips;
  for (size_t at = 0; at + 6 <= size && flips.size() < 64; at += 6) {
    const auto target =
        static_cast<zel::test::DamageHarness::Target>(data[at] % zel::test::DamageHarness::kTargets);
    const auto offset = static_cast<int64_t>(zel::DecodeFixed32(reinterpret_cast<const char*>(data + at + 1)));
    flips.push_back({target, offset, data[at + 5]});
  }
  for (const auto& f : flips) harness->Apply(f);
  const bool ordered = harness->RunRound();
  harness->Undo(flips);
  if (!ordered) std::abort();
  return 0;
}
