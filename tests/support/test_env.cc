#include "tests/support/test_env.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "connection/connection.h"
#include "zelsys.h"
#include "zeluser.h"

namespace zel::test {
namespace {

std::string MakeTempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/zeltest-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) return {};
  return std::string(buf.data());
}

void CopyBounded(char* dst, size_t size, const std::string& src) {
  std::memset(dst, 0, size);
  std::memcpy(dst, src.data(), std::min(src.size(), size - 1));
}

int64_t BlockSize(const RepoSpec& r) {
  return ZEL_REP_BLOCK_FIXED + int64_t{ZEL_ARC_DATA_SIZE} * r.filesets +
         int64_t{ZEL_CACHE_SLOT_OVERHEAD + r.cache_record_size} * r.cache_slots + r.queue_size;
}

}  // namespace

TempDir::TempDir() : path_(MakeTempDir()) {}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Join(const std::string& name) const { return path_ + "/" + name; }

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    setenv(name_.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

std::string ToSystemPath(const std::string& posix) {
  std::string s = posix;
  for (char& c : s) {
    if (c == '/') c = '\\';
  }
  return s;
}

bool WriteFile(const std::string& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
  return static_cast<bool>(out);
}

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TestInstance::TestInstance(const InstanceSpec& spec)
    : spec_(spec), env_("VRAX_REPOSITORY_DAT", dir_.path()) {
  status_ = Build();
}

TestInstance::~TestInstance() {
  if (zel::IsOpen()) zel_close();
  if (base_ != nullptr) {
    zel_internal_close(nullptr, &view_);  // releases the repository table only
    zel_close_repositories_mutex(static_cast<int>(spec_.repos.size()));
    zel_close_event_queue_mutex();
    zel_close_map_table_mutex();
    zel_close_shared_mem(1, &base_);
  }
  // Whatever a test did with the mappings, leave no instance behind.
  zelsys_remove_instance();
}

std::string TestInstance::RepDir(int repository) const {
  return dir_.path() + "/" + spec_.repos[repository].name + "/";
}

std::string TestInstance::FilesetDir(int repository, int fileset) const {
  char name[16];
  std::snprintf(name, sizeof name, "arc%03d/", fileset + 1);
  return RepDir(repository) + name;
}

int TestInstance::Open() { return zel_open(); }

int TestInstance::Build() {
  if (dir_.path().empty()) return -1;
  int64_t size = 96 + int64_t{12} * spec_.max_maps + spec_.map_data_size;
  for (const RepoSpec& r : spec_.repos) size += BlockSize(r);
  size = size - size % 1024 + 1024;
  if (size > INT32_MAX) return -1;
  int status = zel_create_shared_mem(1, static_cast<int>(size), &base_);
  if (status != 0) return status;

  auto* header = static_cast<shm_header*>(base_);
  std::memcpy(header->label, ZEL_SHM_LABEL, sizeof ZEL_SHM_LABEL);
  header->repository_count = static_cast<int32_t>(spec_.repos.size());
  header->default_repository = spec_.default_repository;
  header->shm_size = static_cast<int32_t>(size);
  header->max_maps = spec_.max_maps;
  header->map_data_size = spec_.map_data_size;
  auto* bytes = static_cast<uint8_t*>(base_);
  auto* maps = reinterpret_cast<map_header*>(bytes + 84);
  maps->last_map_id = 99;
  auto* index = reinterpret_cast<map_index*>(bytes + 96);
  for (int i = 0; i < spec_.max_maps; ++i) index[i].map_id = -1;

  uint8_t* block = bytes + 96 + 12 * spec_.max_maps + spec_.map_data_size;
  for (size_t r = 0; r < spec_.repos.size(); ++r) {
    FillRepository(static_cast<int>(r), block);
    block += BlockSize(spec_.repos[r]);
  }
  if ((status = zel_create_map_table_mutex()) != 0) return status;
  if ((status = zel_create_event_queue_mutex()) != 0) return status;
  if ((status = zel_create_repositories_mutex(0, static_cast<int>(spec_.repos.size()))) != 0) {
    return status;
  }
  return zel_map_to_memory(base_, &view_);
}

void TestInstance::FillRepository(int index, uint8_t* block) {
  const RepoSpec& r = spec_.repos[index];
  auto* data = reinterpret_cast<rep_data*>(block);
  // A 16-character name fills the field without a terminating zero.
  std::memcpy(data->rep_name, r.name.data(), std::min(r.name.size(), sizeof data->rep_name));
  std::filesystem::create_directories(RepDir(index));
  CopyBounded(data->rep_path, sizeof data->rep_path, ToSystemPath(RepDir(index)));
  data->cache_slots = r.cache_slots;
  data->fileset_count = r.filesets;
  data->queue_size = r.queue_size;
  data->fileset_size = r.fileset_size;
  data->future_limit = r.future_limit;
  data->past_limit = r.past_limit;
  data->cache_record_size = r.cache_record_size;
  auto* filesets = reinterpret_cast<arc_data*>(block + 584 + 8 + 44);
  for (int f = 0; f < r.filesets; ++f) {
    std::filesystem::create_directories(FilesetDir(index, f));
    CopyBounded(filesets[f].fileset_path, sizeof filesets[f].fileset_path,
                ToSystemPath(FilesetDir(index, f)));
    filesets[f].fileset_size = -1;
  }
  auto* cache = reinterpret_cast<cache_control*>(block + 584 + 8 + 44 + 288 * r.filesets);
  cache->fill_level = 100.0f;
}

int RunInChild(const std::function<int()>& fn) { return WaitChild(StartChild(fn)); }

pid_t StartChild(const std::function<int()>& fn) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    int code = fn();
    std::fflush(nullptr);
    _exit(code & 0xFF);
  }
  return pid;
}

int WaitChild(pid_t pid) {
  if (pid < 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace zel::test
