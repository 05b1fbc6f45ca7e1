/*
 * Gives tests a private history instance, with the temporary directories, environment overrides
 * and child processes they need around it. Build runs in the TestInstance constructor, once the
 * directory exists and the environment names it: it saves the tuning and the configuration,
 * creates the shared memory from them, detaches, and maps a view. The first nonzero status ends
 * that chain and is kept for status().
 */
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

#include "archive/consistency.h"
#include "connection/connection.h"
#include "zelsys.h"
#include "zeluser.h"

namespace zel::test {
namespace {

std::string MakeTempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/zeltest-XXXXXX";
  // mkdtemp writes the final name over the X's, so it needs a writable, zero-terminated copy. A
  // failure gives an empty path, which TempDir's destructor and Build both test for.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) return {};
  return std::string(buf.data());
}

// Cuts src to size - 1 bytes and zeroes the rest, so the field is always terminated: a size of 8
// keeps 7 characters of a longer name. size must be at least 1, or size - 1 wraps.
void CopyBounded(char* dst, size_t size, const std::string& src) {
  std::memset(dst, 0, size);
  std::memcpy(dst, src.data(), std::min(src.size(), size - 1));
}


}  // namespace

TempDir::TempDir() : path_(MakeTempDir()) {}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // The error_code form reports a failed removal without throwing, which a destructor must not do.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Join(const std::string& name) const { return path_ + "/" + name; }

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied into a string, since setenv may invalidate what getenv returned. old_ stays empty only
  // for an unset variable, so one set to "" is restored as "".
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
  // An empty file gives an empty string, not nullopt: inserting an empty buffer sets only the fail
  // state of s, and str() still works.
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// env_ reads dir_, so dir_ must stay declared before it. Both outlive the destructor's body, where
// the library calls still find the variable and the directory in place.
TestInstance::TestInstance(const InstanceSpec& setup)
    : setup_(setup), env_("VRAX_REPOSITORY_DAT", dir_.path()) {
  status_ = Build();
}

TestInstance::~TestInstance() {
  if (zel::IsOpen()) zel_close();
  if (view_.shm_header != nullptr) zel_internal_close(view_.shm_header, &view_);
  // Removes the memory and the named locks of the instance.
  zelsys_remove_instance();
}

std::string TestInstance::RepDir(int repository) const {
  return dir_.path() + "/" + setup_.repos[repository].name + "/";
}

std::string TestInstance::FilesetName(int repository, int fileset) const {
  const RepoSpec& r = setup_.repos[repository];
  // The setup may name just the first few file sets; the others are numbered from 1, so index 0
  // gives arc001.
  if (fileset < static_cast<int>(r.fileset_names.size())) return r.fileset_names[fileset];
  char name[16];
  std::snprintf(name, sizeof name, "arc%03d", fileset + 1);
  return name;
}

std::string TestInstance::FilesetDir(int repository, int fileset) const {
  return RepDir(repository) + FilesetName(repository, fileset) + "/";
}

int TestInstance::Open() { return zel_open(); }

int TestInstance::Recreate() {
  if (zel::IsOpen()) zel_close();
  if (view_.shm_header != nullptr) zel_internal_close(view_.shm_header, &view_);
  // Clears the closed mapping, so that the destructor does not close it a second time if a step
  // below fails.
  view_ = zel_shm_view{};
  zelsys_remove_instance();
  int status = zel_create_global_mem(0, 0, 0);
  if (status == 0) status = zel_close();
  if (status == 0) status = zel_internal_open(&view_);
  return status;
}

// Writes config.dat and tune.dat for the setup, creates the shared memory
// with the system's own creation, and detaches again, keeping a view of
// its own.
int TestInstance::Build() {
  if (dir_.path().empty()) return -1;
  zel_tune_data tune{};
  const int32_t max_filesets = setup_.max_filesets;
  // Stored with memcpy because the field is a plain byte offset into the block, with no typed
  // member to assign.
  std::memcpy(tune.bytes + 96, &max_filesets, sizeof max_filesets);
  int status = zel_save_tune_data(&tune);
  if (status != 0) return status;

  // The configuration points into records, and each record into its own vector in filesets. Both
  // are sized here and not resized later, and must live until the configuration is saved.
  std::vector<zel_rep_record> records(setup_.repos.size());
  std::vector<std::vector<arc_data>> filesets(setup_.repos.size());
  for (size_t r = 0; r < setup_.repos.size(); ++r) {
    FillRepository(static_cast<int>(r), &records[r], &filesets[r]);
  }
  zel_config_data config{};
  config.repository_count = static_cast<int32_t>(records.size());
  config.default_repository = setup_.default_repository;
  config.max_maps = setup_.max_maps;
  config.map_data_size = setup_.map_data_size;
  config.version = 1;
  config.repositories = records.data();
  if ((status = zel_save_config_data(&config)) != 0) return status;
  if (setup_.before_create) setup_.before_create(dir_.path());
  if ((status = zel_create_global_mem(0, 0, setup_.print ? 1 : 0)) != 0) return status;
  if ((status = zel_close()) != 0) return status;
  return zel_internal_open(&view_);
}

void TestInstance::FillRepository(int index, zel_rep_record* record, std::vector<arc_data>* sets) {
  const RepoSpec& r = setup_.repos[index];
  rep_data* data = &record->data;
  std::memset(data, 0, sizeof *data);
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
  data->empty_filesets = r.empty_filesets;
  sets->assign(static_cast<size_t>(r.filesets), arc_data{});
  for (int f = 0; f < r.filesets; ++f) {
    std::filesystem::create_directories(FilesetDir(index, f));
    arc_data& set = (*sets)[f];
    set.fileset_flags = r.mounted ? ZEL_FILESET_MOUNTED : 0;
    CopyBounded(set.fileset_path, sizeof set.fileset_path, ToSystemPath(FilesetDir(index, f)));
    set.fileset_size = -1;
    if (f < static_cast<int>(r.fileset_start_seconds.size())) {
      set.fileset_start.seconds = r.fileset_start_seconds[f];
    }
  }
  // Taken after assign has sized the vector, as sizing it could move the elements. A repository
  // without file sets gets a null pointer.
  record->filesets = sets->empty() ? nullptr : sets->data();
}

InstanceSpec RepositoriesNamed(const std::vector<std::string>& names) {
  InstanceSpec setup;
  // Replaces the default REP1 entry, so an empty list of names gives a setup without repositories.
  setup.repos.assign(names.size(), RepoSpec{});
  for (size_t r = 0; r < names.size(); ++r) setup.repos[r].name = names[r];
  return setup;
}

int RunInChild(const std::function<int()>& fn) { return WaitChild(StartChild(fn)); }

pid_t StartChild(const std::function<int()>& fn) {
  // Output still buffered at the fork would be copied into the child and written twice.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    int code = fn();
    std::fflush(nullptr);
    // _exit skips the exit handlers and static destructors inherited from the parent, and also
    // stdio's flush, hence the fflush above. A result of -1 arrives as 255, and 256 as 0.
    _exit(code & 0xFF);
  }
  return pid;
}

int WaitChild(pid_t pid) {
  // A failed fork gives -1, which waitpid would take as any child.
  if (pid < 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child ended by SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

int FilesChanged(int repository) {
  WriterSpan span(repository);
  // The result is computed while span is alive; the span ends as the function returns.
  return span.Exclusive();
}

}  // namespace zel::test
