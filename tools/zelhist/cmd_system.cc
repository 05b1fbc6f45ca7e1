// start and stop: the start and stop of a whole history system.
//
//   zelhist start [DIR] [--flush-interval MS] [--record-size N] [--archiver PATH] [--verbose]
//   zelhist stop [DIR] [--wait SECONDS]
//
// start creates the shared memory from the directory's configuration,
// brings the file sets back into use, starts one archiving process
// (zelarchd) per repository and says what was started; stop asks the
// archiving processes to stop, waits for them, saves the queues and removes
// the shared memory. The work is the library's (zel_start_system,
// zel_stop_archivers, zel_stop_system); docs/start_stop.md describes both.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "command.h"
#include "system.h"
#include "zelsys.h"
#include "zeluser.h"

namespace zelhist {
namespace {

namespace fs = std::filesystem;

// Turns the start and stop subcommands into calls of the system library and reports the outcome.
// Both first settle the directory through UseSystemDirectory and return its code if that fails.
// Start then builds the archiver's argument list, starts the system and lists the archiving
// process of each repository; Stop ends the archivers first and goes on to the system only if that
// succeeded.
struct StartOptions {
  std::string dir;
  std::string archiver;
  int flush_interval_ms = 0;  // 0: zelarchd's default
  // 0 leaves --record-size out of the arguments, so the archiving process keeps its own default.
  int record_size = 0;
  bool verbose = false;
};

struct StopOptions {
  std::string dir;
  // Stop passes this on in milliseconds.
  int wait_seconds = 60;
};

// The archiving process program: --archiver, else $ZELARCHD, else zelarchd
// beside this program.
std::string ArchiverProgram(const std::string& given) {
  if (!given.empty()) return given;
  // A ZELARCHD that is set but empty counts as not set.
  if (const char* env = std::getenv("ZELARCHD"); env != nullptr && env[0] != '\0') return env;
  std::error_code ec;
  // The link leads to the running program, so /usr/bin/zelhist gives /usr/bin/zelarchd. If it
  // cannot be read, the bare name is returned; the error code keeps this from throwing.
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? "zelarchd" : (self.parent_path() / "zelarchd").string();
}

// r counts from 0. A name is read up to 16 bytes and need not be terminated within them; without a
// name the number from 1 is used, so r = 0 gives "1".
std::string Name(int r) {
  const char* name = zel_repository_name(r);
  return name != nullptr ? std::string(name, strnlen(name, 16)) : std::to_string(r + 1);
}

// The archiving process of each repository, with its log.
void ListArchivers(const std::string& dir) {
  // The list only adds to the start report, so a failed open ends it quietly and leaves the exit
  // code alone.
  if (zel_open() != 0) return;
  // Stays 0 if the call sets nothing, and the loop then prints no line.
  short count = 0;
  zel_get_number_repositories(0, &count);
  for (int r = 0; r < count; ++r) {
    int pid = 0, running = 0, ack = 0;
    char name[32] = {};
    zel_get_rep_process_info(r, name, &pid, &running, &ack);
    // Only the lowest bit says whether the process runs; other bits are ignored.
    if ((running & 1) != 0) {
      std::printf("  %s: archiving process %d, log %s/log/%s.log\n", Name(r).c_str(), pid,
                  dir.c_str(), Name(r).c_str());
    } else {
      std::printf("  %s: no archiving process (see %s/log/%s.log and %s/log/zelarchd.out)\n",
                  Name(r).c_str(), dir.c_str(), Name(r).c_str(), dir.c_str());
    }
  }
  // Pairs with the zel_open above, which every path reaching this point has passed.
  zel_close();
}

int Start(const Context& ctx, const StartOptions& o) {
  const char* cmd = "start";
  std::string dir;
  if (int code = UseSystemDirectory(ctx, o.dir, cmd, &dir); code != kExitOk) return code;
  std::error_code ec;
  // The error code form returns false for a missing or unreadable path instead of throwing, so
  // both end as bad input.
  if (!fs::is_directory(dir, ec)) return BadInput(cmd, dir + " is not a directory");
  const std::string program = ArchiverProgram(o.archiver);
  // words owns the texts that args points to. args is filled only when words is complete, because
  // a growing vector moves its strings and would leave the pointers dangling.
  std::vector<std::string> words;
  if (o.flush_interval_ms > 0) {
    words.push_back("--flush-interval");
    words.push_back(std::to_string(o.flush_interval_ms));
  }
  if (o.record_size > 0) {
    words.push_back("--record-size");
    words.push_back(std::to_string(o.record_size));
  }
  if (o.verbose) words.push_back("--verbose");
  std::vector<const char*> args;
  for (const std::string& w : words) args.push_back(w.c_str());
  // The list ends with a null pointer: an interval of 500 alone gives --flush-interval, 500, null.
  args.push_back(nullptr);
  int started = 0;
  char* report = nullptr;
  const int status = zel_start_system(program.c_str(), args.data(), &started, &report);
  // A failure without a report ends here. One with a report goes on, so the user still sees what
  // was started, and is returned as a failure at the end.
  if (status != 0 && report == nullptr) {
    // The configuration detail is left out when the status is that an instance exists.
    if (status != ZELSYS_INSTANCE_EXISTS) {
      const char* detail = zelsys_config_error();
      if (detail != nullptr && detail[0] != '\0') std::fprintf(stderr, "%s\n", detail);
    }
    return Fail(cmd, "zel_start_system", status, dir);
  }
  std::printf("History system started in %s\n%s", dir.c_str(), report != nullptr ? report : "");
  // The report is the caller's to free, and only after it has been printed; a null pointer is
  // allowed here.
  std::free(report);
  std::printf("%d archiving process%s started:\n", started, started == 1 ? "" : "es");
  ListArchivers(dir);
  return status == 0 ? kExitOk : Fail(cmd, "zel_start_system", status, program);
}

int Stop(const Context& ctx, const StopOptions& o) {
  const char* cmd = "stop";
  std::string dir;
  if (int code = UseSystemDirectory(ctx, o.dir, cmd, &dir); code != kExitOk) return code;
  int stopped = 0, not_clean = 0;
  // 60 seconds become 60000; the largest wait allowed, 3600, gives 3600000 and fits an int. On
  // failure the system itself is not stopped.
  if (const int s = zel_stop_archivers(o.wait_seconds * 1000, &stopped, &not_clean); s != 0) {
    return Fail(cmd, "zel_stop_archivers", s, dir);
  }
  std::printf("%d archiving process%s stopped\n", stopped, stopped == 1 ? "" : "es");
  // Only a warning: the stop continues and can still return kExitOk.
  if (not_clean > 0) {
    std::printf("warning: %d archiving process%s had ended without a clean stop: the file sets "
                "%s wrote need repair-and-mount at the next start\n",
                not_clean, not_clean == 1 ? "" : "es", not_clean == 1 ? "it" : "they");
  }
  int saved = 0;
  if (const int s = zel_stop_system(&saved); s != 0) return Fail(cmd, "zel_stop_system", s, dir);
  std::printf("History system in %s stopped; %d queued value%s saved to save.dat for the next "
              "start\n",
              dir.c_str(), saved, saved == 1 ? "" : "s");
  return kExitOk;
}

void AddSystem(CLI::App& app, Context& ctx) {
  // Both option sets outlive this function, since the parser fills them and the recorded actions
  // read them later.
  static StartOptions start_options;
  static StopOptions stop_options;
  CLI::App* start = app.add_subcommand(
      "start", "start a history system: create its shared memory from the configuration, mount its "
               "file sets, start an archiving process (zelarchd) per repository");
  start->add_option("DIR", start_options.dir,
                    "the system's directory (default: --system, $VRAX_REPOSITORY_DAT)");
  // The range refuses 0, so a 0 in the options can only mean that the option was not given. The
  // same holds for --record-size.
  start->add_option("--flush-interval", start_options.flush_interval_ms,
                    "the archiving processes write their cached tails to disk at least every MS "
                    "milliseconds (default 1000)")
      ->check(CLI::Range(1, 3600000));
  start->add_option("--record-size", start_options.record_size,
                    "bytes of each new record (default 4096)")
      ->check(CLI::Range(256, 65536));
  start->add_option("--archiver", start_options.archiver,
                    "the archiving process program (default: $ZELARCHD, or zelarchd beside zelhist)");
  start->add_flag("--verbose", start_options.verbose, "more lines in the archiving processes' logs");
  start->callback([&ctx] { ctx.Run([&ctx] { return Start(ctx, start_options); }); });

  CLI::App* stop = app.add_subcommand(
      "stop", "stop a history system: stop its archiving processes, save its queues, remove its "
              "shared memory");
  stop->add_option("DIR", stop_options.dir,
                   "the system's directory (default: --system, $VRAX_REPOSITORY_DAT)");
  stop->add_option("--wait", stop_options.wait_seconds,
                   "seconds to wait for the archiving processes to stop (default 60)")
      ->check(CLI::Range(1, 3600));
  stop->callback([&ctx] { ctx.Run([&ctx] { return Stop(ctx, stop_options); }); });
}

}  // namespace
}  // namespace zelhist

ZELHIST_COMMANDS(20, zelhist::AddSystem);
