// Fuzz target: the share table file (ZEL_SHARE_TABLE) and the local form of
// a path that goes through it.
//
// Each input is the whole table. Shares are looked up under fixed names and
// under the name its first line gives, into buffers of several sizes; the
// answer must be a terminated text inside the buffer, or a documented error
// with the buffer empty. The creation's local form of \\COMPUTER\share\...
// paths for those shares must stay inside its 256-byte field. A crash or a
// sanitizer report is a finding.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "connection/create_internal.h"
#include "kor.h"
#include "platform/winsvc/winsvc.h"

namespace {

namespace host = zel::host;

std::string g_table;

void Check(bool ok) {
  if (!ok) std::abort();
}

void RemoveTable() { std::remove(g_table.c_str()); }

bool Documented(int rc) {
  return rc == host::kOk || rc == host::kShareNotFound || rc == host::kInsufficientBuffer ||
         rc == host::kInvalidParameter || rc == host::kFileTooLarge || rc == host::kReadFault;
}

void LookUp(const std::string& share) {
  for (int size : {1, 2, 16, 256, 4096}) {
    std::vector<char> out(static_cast<size_t>(size) + 1, 'x');  // one guard byte
    const int rc = host::share_local_directory(share.c_str(), out.data(), size);
    Check(Documented(rc));
    Check(out[static_cast<size_t>(size)] == 'x');
    Check(std::memchr(out.data(), '\0', static_cast<size_t>(size)) != nullptr);
    if (rc != host::kOk) Check(out[0] == '\0');
  }
  const std::string path = "\\\\FUZZHOST\\" + share + "\\rep1\\";
  char local[256];
  zel::LocalFormOfPath(path.c_str(), local, sizeof local);
  Check(std::memchr(local, '\0', sizeof local) != nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_table = "/tmp/zel-fuzz-shares-" + std::to_string(getpid()) + ".dat";
  setenv("ZEL_SHARE_TABLE", g_table.c_str(), 1);
  setenv("COMPUTERNAME", "FUZZHOST", 1);
  // A share that is not found is reported on standard output, once per path.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  std::atexit(RemoveTable);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* f = std::fopen(g_table.c_str(), "wb");
  Check(f != nullptr);
  if (size > 0) Check(std::fwrite(data, 1, size, f) == size);
  std::fclose(f);
  const std::string text(reinterpret_cast<const char*>(data), size);
  const size_t eq = text.find('=');
  const std::string first = text.substr(0, std::min({eq, text.find('\n'), size_t{64}}));
  for (const std::string& share : {std::string("HIST"), std::string("hist"), std::string("archive"),
                                   std::string(""), first}) {
    LookUp(share);
  }
  return 0;
}
