/*
 * Builds a temporary history instance in a fresh directory and tears it down again. Build points
 * VRAX_REPOSITORY_DAT at that directory, saves the configuration, creates the global memory and
 * then defines the two maps. The directory, environment and memory steps each leave a mark in a
 * member, and the destructor undoes just what is marked, so a build that stops halfway is still
 * cleaned up.
 */
#include "bench/instance.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "zelsys.h"
#include "zeluser.h"

namespace zel::bench {
namespace {

constexpr int kFilesets = 1;

// mkdtemp replaces the X characters in place, so it needs a writable, null-terminated buffer. An
// empty result means failure.
std::string MakeTempDir(const std::string& parent) {
  std::string pattern = parent + "/zelbench-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) return {};
  return std::string(buf.data());
}

// Slashes to backslashes: the form paths take in the configuration.
std::string SystemPath(const std::string& posix) {
  std::string s = posix;
  for (char& c : s) {
    if (c == '/') c = '\\';
  }
  return s;
}

// Copies at most size - 1 bytes over a zeroed field, so a terminator remains and a longer source
// is cut. The size must be at least 1, or the subtraction wraps.
void CopyBounded(char* dst, size_t size, const std::string& src) {
  std::memset(dst, 0, size);
  std::memcpy(dst, src.data(), std::min(src.size(), size - 1));
}

int DefineMap(const std::vector<short>& description) {
  const short fields[] = {0, 0, 0, 0, 0, 0};
  int id = -1;
  const int status = zel_put_map(&id, description.data(), static_cast<int>(description.size()),
                                 0, fields, 6);
  return status == 0 ? id : -1;
}

}  // namespace

int BenchInstance::Create(const InstanceOptions& options, std::unique_ptr<BenchInstance>* out) {
  std::unique_ptr<BenchInstance> instance(new BenchInstance());
  // On failure *out is left alone and the local instance is destroyed on return, which undoes the
  // steps already taken.
  const int status = instance->Build(options);
  if (status == 0) *out = std::move(instance);
  return status;
}

BenchInstance::~BenchInstance() {
  if (created_) {
    zel_close();
    zelsys_remove_instance();
  }
  if (!dir_.empty()) {
    std::error_code ec;
    // The error_code overload reports a failed deletion in ec, where the other one would throw out
    // of the destructor.
    std::filesystem::remove_all(dir_, ec);
  }
  if (env_set_) {
    if (old_env_) {
      setenv("VRAX_REPOSITORY_DAT", old_env_->c_str(), 1);
    } else {
      unsetenv("VRAX_REPOSITORY_DAT");
    }
  }
}

std::string BenchInstance::FilesetDir(int fileset) const {
  // File set 0 maps to the directory arc001/ under the repository.
  return RepDir() + "arc00" + std::to_string(fileset + 1) + "/";
}

int BenchInstance::Build(const InstanceOptions& options) {
  dir_ = MakeTempDir(options.parent);
  if (dir_.empty()) return -1;
  // The old value is copied into a string first, because setenv may invalidate the pointer from
  // getenv.
  if (const char* old = std::getenv("VRAX_REPOSITORY_DAT")) old_env_ = old;
  setenv("VRAX_REPOSITORY_DAT", dir_.c_str(), 1);
  env_set_ = true;
  int status = WriteConfiguration(options);
  if (status != 0) return status;
  if ((status = zel_create_global_mem(0, 0, 0)) != 0) return status;
  created_ = true;
  return DefineTypes();
}

// config.dat with one repository REP1 of one mounted file set, and tune.dat
// allowing up to 1000 file sets.
int BenchInstance::WriteConfiguration(const InstanceOptions& options) {
  zel_tune_data tune{};
  const int32_t max_filesets = 1000;
  std::memcpy(tune.bytes + 96, &max_filesets, sizeof max_filesets);
  int status = zel_save_tune_data(&tune);
  if (status != 0) return status;

  std::error_code ec;
  std::vector<arc_data> sets(kFilesets);
  for (int f = 0; f < kFilesets; ++f) {
    std::filesystem::create_directories(FilesetDir(f), ec);
    sets[f].fileset_flags = ZEL_FILESET_MOUNTED;
    CopyBounded(sets[f].fileset_path, sizeof sets[f].fileset_path, SystemPath(FilesetDir(f)));
    sets[f].fileset_size = -1;  // the repository's
  }
  zel_rep_record record{};
  rep_data& data = record.data;
  std::memcpy(data.rep_name, "REP1", 4);
  CopyBounded(data.rep_path, sizeof data.rep_path, SystemPath(RepDir()));
  data.cache_slots = options.cache_slots;
  data.fileset_count = kFilesets;
  data.queue_size = options.queue_size;
  data.fileset_size = -2048;  // 2 GiB
  data.future_limit = 3600;
  data.past_limit = 86400;
  data.cache_record_size = options.cache_record_size;
  // The records hold plain pointers to the local vector and to record, so both must stay alive,
  // and sets must not be resized, until zel_save_config_data returns.
  record.filesets = sets.data();

  zel_config_data config{};
  config.repository_count = 1;
  config.default_repository = 0;
  config.max_maps = 64;
  config.map_data_size = 65536;
  config.version = 1;
  config.repositories = &record;
  return zel_save_config_data(&config);
}

int BenchInstance::DefineTypes() {
  float_type_ = DefineMap({15});
  group_type_ = DefineMap({1, 2, 15, 52, 0});
  // DefineMap returns -1 for a failed call, so either map failing ends the build with status 12.
  return float_type_ > 0 && group_type_ > 0 ? 0 : 12;
}

}  // namespace zel::bench
