// config.dat and tune.dat: loading, saving, printing, and the message of the
// last failure.
//
// A load reads the whole file, parses it into local records and hands them
// over only when every line and every cross-check passed. A save checks the
// record and writes the text crash-safely (platform/zelsys/file_util.h:
// a temporary file, synced, renamed over the target).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "kor.h"
#include "platform/zelsys/config_schema.h"
#include "platform/zelsys/file_util.h"
#include "zelsys.h"

namespace zelsys::config {
namespace {

// Connects the C entry points for config.dat and tune.dat to the file helpers and the schema code.
// Each load or save expands the logical file name first, so that even the message for a null
// argument names the file. A load goes through ReadWhole and then ParseTune or ParseConfig; a save
// formats the record and passes the text to WriteAtomically. Failures of these calls end in Fail,
// which stores the text that zelsys_config_error returns and hands back the status. That text is
// kept per thread, so it must be read on the thread whose call failed.
constexpr char kConfigName[] = "$VRAX_REPOSITORY_DAT/config.dat";
constexpr char kTuneName[] = "$VRAX_REPOSITORY_DAT/tune.dat";

// A configuration file larger than this is refused rather than read.
constexpr size_t kMaxFileBytes = size_t{256} << 20;

thread_local std::string g_error;

std::string Expand(const char* name) {
  // Without a translation the name itself is used, so a message still shows which logical name was
  // tried.
  const char* expanded = kor_get_logical(name);
  return expanded != nullptr ? std::string(expanded) : std::string(name);
}

// Builds "file:12: what", or "file: what" when line is 0, and returns the status so that callers
// can fail in one return statement.
int Fail(int status, const std::string& file, int line, const std::string& what) {
  g_error = file;
  if (line > 0) g_error += ":" + std::to_string(line);
  g_error += ": " + what;
  return status;
}

int ReadWhole(const std::string& path, std::string* out) {
  switch (ReadWholeFile(path, kMaxFileBytes, out)) {
    case ReadOutcome::kOk:
      return 0;
    case ReadOutcome::kOpen:
      return Fail(ZELSYS_CONFIG_OPEN, path, 0, "cannot be opened");
    case ReadOutcome::kRead:
      return Fail(ZELSYS_CONFIG_READ, path, 0, "cannot be read");
    case ReadOutcome::kNoMemory:
      return Fail(ZELSYS_NO_MEMORY, path, 0, "no memory to read it");
    case ReadOutcome::kTooLarge:
      break;
  }
  // The size in this text is written out by hand and has to change together with kMaxFileBytes.
  return Fail(ZELSYS_CONFIG_READ, path, 0, "larger than 256 MiB");
}

int WriteAtomically(const std::string& path, const std::string& text) {
  const WriteOutcome outcome = WriteFileAtomically(path, text.data(), text.size());
  const char* what = nullptr;
  switch (outcome.failed) {
    case WriteStep::kNone:
      return 0;
    case WriteStep::kCreate:
      what = "cannot create ";
      break;
    case WriteStep::kWrite:
      what = "cannot write ";
      break;
    case WriteStep::kSync:
      what = "cannot sync ";
      break;
    case WriteStep::kClose:
      what = "cannot close ";
      break;
    case WriteStep::kRename:
      // Returns on its own because the temporary name stands inside this message; the other steps
      // share the ending below.
      return Fail(ZELSYS_CONFIG_WRITE, path, 0, "cannot rename " + outcome.temp + " into place");
  }
  return Fail(ZELSYS_CONFIG_WRITE, path, 0, what + outcome.temp);
}

}  // namespace
}  // namespace zelsys::config

using zelsys::config::Expand;
using zelsys::config::Fail;
using zelsys::config::Problem;

extern "C" int zel_load_tune_data(zel_tune_data* tune) {
  const std::string path = Expand(zelsys::config::kTuneName);
  if (tune == nullptr) return Fail(ZELSYS_CONFIG_INVALID, path, 0, "no tuning record given");
  std::string text;
  if (const int status = zelsys::config::ReadWhole(path, &text)) return status;
  Problem problem;
  zel_tune_data parsed{};
  if (const int status = zelsys::config::ParseTune(text, &parsed, &problem)) {
    return Fail(status, path, problem.line, problem.what);
  }
  *tune = parsed;
  return 0;
}

extern "C" int zel_save_tune_data(const zel_tune_data* tune) {
  const std::string path = Expand(zelsys::config::kTuneName);
  if (tune == nullptr) return Fail(ZELSYS_CONFIG_INVALID, path, 0, "no tuning record given");
  // No check comes first, unlike for config.dat: the tuning fields carry no limits narrower than
  // their type.
  return zelsys::config::WriteAtomically(path, zelsys::config::FormatTune(*tune));
}

extern "C" int zel_load_config_data(zel_tune_data* /*tune*/, zel_config_data* config) {
  const std::string path = Expand(zelsys::config::kConfigName);
  if (config == nullptr) return Fail(ZELSYS_CONFIG_INVALID, path, 0, "no configuration given");
  std::string text;
  if (const int status = zelsys::config::ReadWhole(path, &text)) return status;
  Problem problem;
  // Parsing straight into config is fine because ParseConfig assigns it only on success. Arrays
  // that config already holds are overwritten, not freed, so release them with
  // zel_free_config_data before reusing a record.
  if (const int status = zelsys::config::ParseConfig(text, config, &problem)) {
    return Fail(status, path, problem.line, problem.what);
  }
  return 0;
}

extern "C" void zel_free_config_data(zel_config_data* config) {
  if (config == nullptr) return;
  if (config->repositories != nullptr) {
    // The inner arrays go first, since their pointers live in the repositories array. A null
    // filesets is harmless to free.
    for (int r = 0; r < config->repository_count; ++r) std::free(config->repositories[r].filesets);
    std::free(config->repositories);
  }
  // Clearing both members makes a second call harmless. The record itself stays with the caller.
  config->repositories = nullptr;
  config->repository_count = 0;
}

extern "C" int zel_save_config_data(const zel_config_data* config) {
  const std::string path = Expand(zelsys::config::kConfigName);
  if (config == nullptr) return Fail(ZELSYS_CONFIG_INVALID, path, 0, "no configuration given");
  Problem problem;
  // Checked before any text is written, so a record that breaks a limit leaves the existing file
  // as it was.
  if (const int status = zelsys::config::CheckConfig(*config, &problem)) {
    return Fail(status, path, 0, "not saved: " + problem.what);
  }
  return zelsys::config::WriteAtomically(path, zelsys::config::FormatConfig(*config));
}

extern "C" void zel_print_config_data(const zel_config_data* config) {
  if (config == nullptr) {
    std::fputs("# no configuration\n", stdout);
    return;
  }
  const std::string text = zelsys::config::FormatConfig(*config);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// The pointer refers to this thread's string and may dangle after its next failure; a success does
// not clear the text.
extern "C" const char* zelsys_config_error(void) { return zelsys::config::g_error.c_str(); }
