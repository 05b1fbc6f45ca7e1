// zeldemo - the demo program: starts a sample history system in a directory
// and shows what the library sees of it.
//
//   zeldemo DIR          create the system in DIR (from the sample
//                        configuration), print it, connect, list the
//                        repositories and their file sets, stop it again
//   zeldemo start DIR    create it and leave it running
//   zeldemo show DIR     attach to a running system and list it
//   zeldemo stop DIR     stop a running system (remove its shared memory)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "zelsys.h"
#include "zeluser.h"

#ifndef ZEL_EXAMPLES_DIR
#define ZEL_EXAMPLES_DIR "examples"
#endif

namespace {

namespace fs = std::filesystem;

int Fail(const char* what, int status) {
  std::fprintf(stderr, "zeldemo: %s: status %d\n", what, status);
  return 1;
}

// Copies the sample configuration into dir unless it has one already.
bool InstallSample(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  for (const char* name : {"config.dat", "tune.dat"}) {
    const fs::path target = fs::path(dir) / name;
    if (fs::exists(target)) continue;
    fs::copy_file(fs::path(ZEL_EXAMPLES_DIR) / name, target, ec);
    if (ec) {
      std::fprintf(stderr, "zeldemo: cannot copy %s: %s\n", name, ec.message().c_str());
      return false;
    }
  }
  return true;
}

std::string Text(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

void ListRepositories() {
  short count = 0;
  zel_get_number_repositories(0, &count);
  std::printf("Repositories: %d (default %d, %s)\n", count, zel_default_repository_id(),
              zel_default_repository() ? Text(zel_default_repository(), 16).c_str() : "none");
  for (int r = 0; r < count; ++r) {
    char name[17] = {};
    char path[256] = {};
    int slots = 0, queue = 0, record = 0;
    short filesets = 0;
    zel_get_rep_data(0, r, name, path, nullptr, &slots, &filesets, &queue, nullptr, nullptr, nullptr,
                     nullptr, nullptr, &record, nullptr, nullptr);
    std::printf("  [%d] %-16s %s\n      cache slots %d x %d bytes, queue %d bytes, %d file sets\n",
                r + 1, name, path, slots, record, queue, filesets);
    for (int f = 0; f < filesets; ++f) {
      short flags = 0;
      char fileset_path[256] = {};
      kor_time start{}, end{};
      zel_get_arc_data(0, r, f, &flags, fileset_path, &start, &end, nullptr, nullptr, nullptr);
      std::printf("      arc %-3d flags %-3d %s\n", f + 1, flags, fileset_path);
    }
  }
}

int Start(const std::string& dir, bool print) {
  if (!InstallSample(dir)) return 1;
  setenv("VRAX_REPOSITORY_DAT", dir.c_str(), 1);
  std::printf("History system in %s\n", dir.c_str());
  const int status = zel_create_global_mem(0, 0, print ? 1 : 0);
  if (status != 0) {
    std::fprintf(stderr, "%s\n", zelsys_config_error());
    return Fail("zel_create_global_mem", status);
  }
  return 0;
}

int Show(const std::string& dir) {
  setenv("VRAX_REPOSITORY_DAT", dir.c_str(), 1);
  if (const int s = zel_open(); s != 0) return Fail("zel_open", s);
  ListRepositories();
  return zel_close() == 0 ? 0 : 1;
}

int Stop(const std::string& dir) {
  setenv("VRAX_REPOSITORY_DAT", dir.c_str(), 1);
  if (const int s = zelsys_remove_instance(); s != 0) return Fail("zelsys_remove_instance", s);
  std::printf("History system in %s stopped\n", dir.c_str());
  return 0;
}

// The main job: a whole session on a fresh system.
int Demo(const std::string& dir) {
  if (const int s = Start(dir, true); s != 0) return s;
  // The creating process is connected; a second connection is refused.
  std::printf("\nConnected; a second zel_open gives %d\n\n", zel_open());
  ListRepositories();
  zel_close();
  std::printf("\nAnother attach:\n");
  if (const int s = Show(dir); s != 0) return s;
  std::printf("\n");
  return Stop(dir);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2) return Demo(argv[1]);
  if (argc == 3 && std::strcmp(argv[1], "start") == 0) {
    const int s = Start(argv[2], true);
    if (s == 0) zel_close();
    return s;
  }
  if (argc == 3 && std::strcmp(argv[1], "show") == 0) return Show(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "stop") == 0) return Stop(argv[2]);
  std::fprintf(stderr, "usage: zeldemo DIR | zeldemo start|show|stop DIR\n");
  return 2;
}
