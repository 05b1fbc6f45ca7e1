// test_env.h - shared fixtures of the test suite: temporary directories,
// environment overrides, live history instances and child processes.
#ifndef ZEL_TESTS_SUPPORT_TEST_ENV_H
#define ZEL_TESTS_SUPPORT_TEST_ENV_H

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "zelshm.h"
#include "zelsys.h"

namespace zel::test {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path + "/" + name
  std::string Join(const std::string& name) const;

 private:
  std::string path_;
};

// Sets (or, with nullopt, unsets) an environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Slashes to backslashes: the form paths take in the shared memory.
std::string ToSystemPath(const std::string& posix);

// Writes a whole file; returns false on failure.
bool WriteFile(const std::string& path, const std::string& contents);
// Reads a whole file; nullopt when it cannot be read.
std::optional<std::string> ReadFile(const std::string& path);

struct RepoSpec {
  std::string name = "REP1";
  int filesets = 2;
  int cache_slots = 16;
  int cache_record_size = 1024;
  int queue_size = 65536;
  int fileset_size = -2048;  // 2 GiB
  int future_limit = 3600;
  int past_limit = 86400;
  int empty_filesets = 0;
  // File sets start mounted (flag 1) only when asked: a real file set is
  // mounted once it has its files, which the filer makes at its first event.
  bool mounted = false;
  // Names of the file set directories under the repository directory
  // (default arc001, arc002, ...); a name may be longer than filesets.
  std::vector<std::string> fileset_names = {};
  // fileset_start seconds of the configured file sets (default 0).
  std::vector<int32_t> fileset_start_seconds = {};
};

struct InstanceSpec {
  std::vector<RepoSpec> repos = {RepoSpec{}};
  int default_repository = 0;
  int max_maps = 64;
  int map_data_size = 65536;
  int max_filesets = 1000;  // tune.dat word 96
  bool print = false;       // the creation prints the configuration and size
  // Runs after the configuration is written and before the creation, with
  // the instance directory (to leave map.dat, save.dat, ... there).
  std::function<void(const std::string& dir)> before_create = nullptr;
};

// A setup of one repository per name, each with RepoSpec's other values.
InstanceSpec RepositoriesNamed(const std::vector<std::string>& names);

// A live history instance in a fresh directory. The constructor points
// $VRAX_REPOSITORY_DAT at the directory, writes config.dat and tune.dat for
// the setup (file sets unmounted unless the setup says so, paths in system form) and creates the
// shared memory with zel_create_global_mem; each repository directory is
// <dir>/<name>/ and its file set directories <dir>/<name>/arcNNN/ exist
// (empty). The process is then detached again: call Open() to connect.
// view() is a mapping of the fixture's own. The destructor closes the
// connection if it is open, removes the instance and its locks, and
// restores the environment.
class TestInstance {
 public:
  explicit TestInstance(const InstanceSpec& setup = InstanceSpec{});
  ~TestInstance();
  TestInstance(const TestInstance&) = delete;
  TestInstance& operator=(const TestInstance&) = delete;

  // 0 when the instance was built; a status otherwise (tests assert on it).
  int status() const { return status_; }
  int Open();  // zel_open()
  // A machine crash and a new start: the memory and the locks removed
  // without any save (the connection and the fixture's view closed first),
  // then created again from config.dat and the files left in the directory
  // (zel_create_global_mem), the process detached as after the constructor.
  int Recreate();

  const std::string& dir() const { return dir_.path(); }
  std::string RepDir(int repository) const;               // POSIX, trailing '/'
  std::string FilesetDir(int repository, int fileset) const;  // POSIX, trailing '/'
  // The configured file set name (arcNNN unless the setup names it).
  std::string FilesetName(int repository, int fileset) const;
  const InstanceSpec& setup() const { return setup_; }
  // The creator's own view of the memory.
  zel_shm_view& view() { return view_; }
  shm_header* header() { return view_.shm_header; }

 private:
  int Build();
  void FillRepository(int index, zel_rep_record* record, std::vector<arc_data>* sets);

  InstanceSpec setup_;
  TempDir dir_;
  ScopedEnv env_;
  zel_shm_view view_{};
  int status_ = 0;
};

// The test changed a repository's files or its file set table behind the
// library's back (a file rewritten, arc_data stored directly): does what
// maintenance does around such a change, so that the cached files of every
// process are checked again at their next query (generation raised, no
// reader left inside a query). 0, or -2105.
int FilesChanged(int repository);

// Runs fn in a forked child process and returns its exit code (fn's result
// & 0xFF), or 128 + the signal that ended it.
int RunInChild(const std::function<int()>& fn);
// Starts fn in a forked child; WaitChild gives the code as above.
pid_t StartChild(const std::function<int()>& fn);
int WaitChild(pid_t pid);

}  // namespace zel::test

#endif  // ZEL_TESTS_SUPPORT_TEST_ENV_H
