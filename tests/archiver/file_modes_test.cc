// Under the usual umasks, no file that the system creates or rewrites is
// writable by other users: configuration, map file, file set files, queue
// files, transfer copies, message file and trace.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "archiver/filer.h"
#include "connection/connection.h"
#include "control/pause_wait.h"
#include "tests/support/fileset_check.h"
#include "tests/support/test_env.h"
#include "zeluser.h"

namespace zel {
namespace {

namespace fs = std::filesystem;

// Everything the system writes, in a fresh system in dir; returns 0 or the
// number of the step that failed.
int UseEverything(test::TestInstance& instance) {
  if (instance.Open() != 0) return 1;
  // Files that an older installation left writable for everyone: the
  // system rewrites them, and they lose that bit.
  for (const std::string& path :
       {instance.FilesetDir(0, 0) + "arc.dat", instance.RepDir(0) + "event.dat"}) {
    if (!test::WriteFile(path, "old") || chmod(path.c_str(), 0666) != 0) return 2;
  }
  const test::TestMaps maps = test::DefineTestMaps();  // map.dat, written again per map
  if (maps.text <= 0) return 3;
  std::unique_ptr<filer::Filer> filer;
  if (filer::Filer::Open(0, filer::FilerOptions{}, &filer) != 0) return 4;
  const float value = 1.0f;
  for (int i = 0; i < 10; ++i) {
    if (filer->AppendEncoded(1, maps.float_value, kor_time{1600000000 + i, 0}, 0, 0, &value, 4) != 0) {
      return 5;
    }
  }
  if (filer->Close() != 0) return 6;
  // The queue: the ring, the overflow area, spills to event.dat.
  kor_sample s{};
  s.data_type = maps.float_value;
  s.value.type = KOR_TYPE_FLOAT;
  s.value.count = 1;
  if (zel_lock_rep_queue_all() != 0) return 7;
  for (int n = 0; n < 3000; ++n) {
    s.time = kor_time{1700000000 + n, 0};
    if (zel_put_value(0, 2, 0, nullptr, &s, 0) != 0) return 8;
  }
  zel_unlock_rep_queue_all();
  // Transfer copies, with this process as the archiving process that has
  // acknowledged the pause.
  arc_control& control = *Repository(0).arc_control;
  control.run_word = 1;
  control.process_word = 1;
  control.archiver_pid = getpid();
  control.pause_ack = 1;
  if (zel_save_system_files(0) != 0) return 9;
  control = arc_control{};
  // Message file and trace in the system's directory.
  if (zel_open_message_file() != 0) return 10;
  zel_close_message_file();
  if (zel_debug_print("a trace line\n") != 0) return 11;
  int saved = 0;
  if (zel_stop_system(&saved) != 0 || saved == 0) return 12;  // save.dat
  return 0;
}

TEST(FileModes, NothingTheSystemWritesIsWritableByOthers) {
  for (const mode_t mask : {mode_t{022}, mode_t{027}}) {
    SCOPED_TRACE(mask == 022 ? "umask 022" : "umask 027");
    test::InstanceSpec setup;
    setup.repos[0].queue_size = 4096;
    setup.repos[0].empty_filesets = 3;  // the creation saves config.dat again
    const mode_t old_mask = umask(mask);
    {
      test::TestInstance instance(setup);
      ASSERT_EQ(instance.status(), 0);
      test::ScopedEnv folder("TALVEN_GROUP_FOLDER_NAME", instance.dir());
      test::ScopedEnv debug("ZELUSERDEBUG", "1");
      // A child of its own: the trace keeps its file name for the process.
      EXPECT_EQ(test::RunInChild([&] { return UseEverything(instance); }), 0);
      std::vector<std::string> names;
      for (const auto& entry : fs::recursive_directory_iterator(instance.dir())) {
        if (!entry.is_regular_file()) continue;
        names.push_back(entry.path().filename().string());
        struct stat st {};
        ASSERT_EQ(stat(entry.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & S_IWOTH, 0u) << entry.path();
        EXPECT_EQ(st.st_mode & mask, 0u) << entry.path() << " mode " << std::oct << st.st_mode;
      }
      // The files the steps above make are all there.
      for (const char* name : {"config.dat", "tune.dat", "map.dat", "arc.dat", "arc.key",
                               "arc.byte", "event.dat", "save.dat", "XFER_save.dat",
                               "XFER_event.dat"}) {
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
      }
      EXPECT_GE(std::count_if(names.begin(), names.end(),
                              [](const std::string& n) { return n.ends_with(".out"); }),
                2)
          << "message file and trace";
    }
    umask(old_mask);
  }
}

}  // namespace
}  // namespace zel
