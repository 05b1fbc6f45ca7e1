// instance.h - a live history instance for the benchmark, made by the real
// creation: a fresh directory with config.dat and tune.dat (one repository
// with one mounted file set), zel_create_global_mem, and the two data types
// of the data set defined in the map table.
//
// The creating process stays connected (zel_create_global_mem opens the
// connection). The destructor closes the connection, removes the shared
// memory and the named locks, deletes the directory and restores
// $VRAX_REPOSITORY_DAT. One instance at a time per process.
#ifndef ZEL_BENCH_INSTANCE_H
#define ZEL_BENCH_INSTANCE_H

#include <memory>
#include <optional>
#include <string>

namespace zel::bench {

struct InstanceOptions {
  std::string parent;          // directory under which the instance is made
  int cache_slots = 0;         // one per point, at least
  int queue_size = 1 << 22;    // bytes of the event queue's ring buffer
  int cache_record_size = 1024;
};

class BenchInstance {
 public:
  // Builds the instance; returns 0 or the status of the step that failed
  // (-1 when the directory could not be made). *out is set on success.
  static int Create(const InstanceOptions& options, std::unique_ptr<BenchInstance>* out);
  ~BenchInstance();
  BenchInstance(const BenchInstance&) = delete;
  BenchInstance& operator=(const BenchInstance&) = delete;

  const std::string& dir() const { return dir_; }
  // POSIX directory of file set `fileset` (0), with a trailing '/'.
  std::string FilesetDir(int fileset) const;
  std::string RepDir() const { return dir_ + "/REP1/"; }

  int float_type() const { return float_type_; }  // {15}
  int group_type() const { return group_type_; }  // {1, 2, 15, 52, 0}

 private:
  BenchInstance() = default;
  int Build(const InstanceOptions& options);
  int WriteConfiguration(const InstanceOptions& options);
  int DefineTypes();

  std::string dir_;
  std::optional<std::string> old_env_;
  bool env_set_ = false;
  bool created_ = false;
  int float_type_ = -1;
  int group_type_ = -1;
};

}  // namespace zel::bench

#endif  // ZEL_BENCH_INSTANCE_H
