// Fuzz target: the text of config.dat and tune.dat.
//
// Each input is parsed as both files. Whatever parses must come back the
// same: its text, parsed again and written again, is the same text, and a
// saved configuration passes the check that a save makes. A crash, a
// sanitizer report or a round trip that changes the text is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/zelsys/config_schema.h"
#include "zelsys.h"

namespace {

using zelsys::config::Problem;

void Check(bool ok) {
  if (!ok) std::abort();
}

void FreeConfig(zel_config_data* c) {
  if (c->repositories != nullptr) {
    for (int r = 0; r < c->repository_count; ++r) std::free(c->repositories[r].filesets);
    std::free(c->repositories);
  }
  *c = zel_config_data{};
}

void RoundTripConfig(std::string_view text) {
  zel_config_data first{};
  Problem problem;
  if (zelsys::config::ParseConfig(text, &first, &problem) != 0) {
    Check(problem.status != 0 && first.repositories == nullptr);
    return;
  }
  Check(zelsys::config::CheckConfig(first, &problem) == 0);
  const std::string written = zelsys::config::FormatConfig(first);
  zel_config_data second{};
  Check(zelsys::config::ParseConfig(written, &second, &problem) == 0);
  Check(zelsys::config::FormatConfig(second) == written);
  FreeConfig(&first);
  FreeConfig(&second);
}

void RoundTripTune(std::string_view text) {
  zel_tune_data first{};
  Problem problem;
  if (zelsys::config::ParseTune(text, &first, &problem) != 0) return;
  const std::string written = zelsys::config::FormatTune(first);
  zel_tune_data second{};
  Check(zelsys::config::ParseTune(written, &second, &problem) == 0);
  Check(zelsys::config::FormatTune(second) == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  RoundTripConfig(text);
  RoundTripTune(text);
  return 0;
}
