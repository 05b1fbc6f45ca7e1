// Fuzz target: a filer taking up a repository's active file set after an
// earlier filer ended without closing (the resume), on damaged files and
// cache tables, through the filer's public interface only.
//
// The repository of fuzz/filed_repository.h is put back to its snapshot.
// Each input is a list of 6-byte flips: a target (the data, key or byte
// file of either file set, the cache table, the file set records), a 32-bit
// little-endian offset into it and a byte XORed there. Then a filer is
// opened on the repository; when it opens, events of points it knows and of
// a new point are filed, the tails flushed and the filer closed. Every call
// must return: a crash, a hang or a sanitizer report is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "archive/coding.h"
#include "archiver/filer.h"
#include "fuzz/filed_repository.h"

using zel::fuzz::FiledRepository;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FiledRepository& repository = zel::fuzz::ProcessRepository();
  repository.Restore();
  for (size_t at = 0; at + 6 <= size && at < 6 * 64; at += 6) {
    const auto target = static_cast<FiledRepository::Target>(data[at] % FiledRepository::kTargets);
    const int64_t offset = zel::DecodeFixed32(reinterpret_cast<const char*>(data + at + 1));
    repository.Flip(target, offset, data[at + 5]);
  }

  zel::filer::FilerOptions options;
  options.record_size = 256;
  options.tail_size = 40;
  std::unique_ptr<zel::filer::Filer> filer;
  if (zel::filer::Filer::Open(0, options, &filer) != 0) return 0;
  const float value = 1.0f;
  char bytes[4];
  std::memcpy(bytes, &value, sizeof bytes);
  for (int i = 0; i < 3; ++i) {
    const kor_time t = FiledRepository::At(400 + i);
    filer->AppendEncoded(7, repository.float_type(), t, 0, 0, bytes, 4);
    filer->AppendEncoded(9, repository.float_type(), t, 0, 0, bytes, 4);
    filer->AppendEncoded(12, repository.float_type(), t, 0, 0, bytes, 4);
    char payload[8 + 30] = {};
    zel::EncodeInt32(payload + 4, 30);
    filer->AppendEncoded(8, repository.bytes_type(), t, 0, 0, payload, sizeof payload, i == 1);
  }
  filer->Flush();
  filer->Close();
  return 0;
}
