// zelarchd - the archiving process of one repository of a history system.
//
//   zelarchd [OPTIONS] SYSTEM_DIR REPOSITORY
//
// Files the repository's event queue into its file sets and answers its
// control words until it is asked to stop (zel_stop_local, or SIGTERM or
// SIGINT), then stops cleanly and exits 0. docs/archiver.md is its manual.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "archiver/zelarchd/archiving_process.h"

namespace {

// Turns the command line into a Settings and hands it to an ArchivingProcess, whose Run result
// becomes the exit code. Arguments that fail a check end in BadUsage with exit code 2, before the
// environment, the signals or the process object are touched. The order at the end of main
// matters: directory, environment variable and signal setup come first, then the object, then Run.
constexpr char kUsage[] =
    "usage: zelarchd [OPTIONS] SYSTEM_DIR REPOSITORY\n"
    "\n"
    "The archiving process of one repository: files the values queued with\n"
    "zel_put_value into the repository's file sets and answers its control words\n"
    "(pause, process, stop, shift, backup, cache save). SIGTERM or SIGINT stop it\n"
    "cleanly. SYSTEM_DIR is the history system's directory; REPOSITORY its name\n"
    "or its number from 1. The log goes to SYSTEM_DIR/log/REPOSITORY.log.\n"
    "\n"
    "options:\n"
    "  --flush-interval MS  write the cached tails to disk at least every MS\n"
    "                       milliseconds (default 1000, at least 1)\n"
    "  --record-size N      bytes of each new record (default 4096)\n"
    "  --log FILE           the log file\n"
    "  --verbose            more lines in the log\n"
    "  --help               this text\n";

// The whole text must be a number, so "10ms" and "" fail. The range is checked on the long, before
// the cast could cut it short, and on failure *out keeps its default.
bool Number(const char* text, int low, int high, int* out) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < low || v > high) return false;
  *out = static_cast<int>(v);
  return true;
}

int BadUsage(const std::string& what) {
  std::fprintf(stderr, "zelarchd: %s\n%s", what.c_str(), kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  zel::archiver::Settings settings;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--flush-interval") {
      // has_value is tested first, so ++i cannot step past the last argument. The next word is
      // taken as the value whatever it looks like: "-5" fails the range, not the option check.
      if (!has_value || !Number(argv[++i], 1, 3600000, &settings.flush_interval_ms)) {
        return BadUsage("--flush-interval needs milliseconds from 1 to 3600000");
      }
    } else if (arg == "--record-size") {
      if (!has_value || !Number(argv[++i], 256, 65536, &settings.record_size)) {
        return BadUsage("--record-size needs a record size from 256 to 65536");
      }
    } else if (arg == "--log") {
      if (!has_value) return BadUsage("--log needs a file");
      settings.log_file = argv[++i];
    } else if (arg == "--verbose") {
      settings.verbose = true;
    } else if (!arg.empty() && arg[0] == '-') {
      return BadUsage("unknown option " + arg);
    } else {
      args.push_back(arg);
    }
  }
  if (args.size() != 2) return BadUsage("SYSTEM_DIR and REPOSITORY are needed");
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::absolute(args[0], ec);
  // Normalizing works on the text alone: "/data/x/../h/" becomes "/data/h/", and the loop below
  // then drops the slash but keeps a bare "/".
  settings.system_dir = ec ? args[0] : dir.lexically_normal().string();
  while (settings.system_dir.size() > 1 && settings.system_dir.back() == '/') settings.system_dir.pop_back();
  settings.repository = args[1];
  // The 1 replaces an inherited value, so the variable and settings.system_dir name the same
  // directory.
  setenv("VRAX_REPOSITORY_DAT", settings.system_dir.c_str(), 1);

  zel::archiver::BlockStopSignals();  // SIGTERM and SIGINT: a clean stop
  // A write to a closed pipe then fails with EPIPE instead of killing the process before its clean
  // stop.
  std::signal(SIGPIPE, SIG_IGN);
  zel::archiver::ArchivingProcess process(settings);
  return process.Run();
}
