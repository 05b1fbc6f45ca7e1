// init: a new system's configuration (config.dat and tune.dat) from a
// sample and options, through the library's configuration records.
#include <cctype>
#include <cstdlib>
#include <filesystem>

#include "command.h"
#include "system.h"
#include "zelsys.h"
#include "zeluser.h"

#ifndef ZEL_EXAMPLES_FROM_BIN
// Builds a new system's config.dat and tune.dat by having the library load a sample into the
// process, changing that copy and writing it out elsewhere. AddConfig binds the command line to
// one InitOptions, and Init does the work when the subcommand runs. The environment variable
// VRAX_REPOSITORY_DAT steers the library: it names the sample while the configuration is read and
// the new directory while it is written, so the order read, change, switch, write must hold. The
// options are checked before the environment or the library's copy is touched.
#define ZEL_EXAMPLES_FROM_BIN "../share/zeluser/examples"
#endif

namespace zelhist {
namespace {

namespace fs = std::filesystem;

// The sample configuration installed with the program (found relative to
// the program itself, so an installed tree may be moved).
fs::path InstalledExamples() {
  // The link /proc/self/exe names the running program on Linux. When it cannot be read, the
  // relative path "examples" is the fallback, which depends on the current directory.
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fs::path("examples");
  // The path is joined and shortened as text, without looking at the disk: a program
  // /opt/z/bin/zelhist gives /opt/z/share/zeluser/examples. Whether the sample is there is found
  // out in Init.
  return (self.parent_path() / ZEL_EXAMPLES_FROM_BIN).lexically_normal();
}

// Reads a size: a number of bytes with an optional K, M or G (powers of
// 1024). Into the configuration's form: bytes below 2 GiB, else whole
// mebibytes negated.
bool ParseSize(const std::string& text, bool fileset_form, int* out, std::string* why) {
  // stoll stops at the first character that is not part of the number and leaves its position in
  // used, so "256K" gives 256 and the unit "K". Text without a number, or a number too large for
  // long long, throws and ends in the catch below.
  size_t used = 0;
  long long value = 0;
  try {
    value = std::stoll(text, &used);
  } catch (...) {
    *why = "expected a size such as 65536, 256K, 512M or 2G";
    return false;
  }
  std::string unit = text.substr(used);
  long long scale = 1;
  if (unit == "K" || unit == "k") scale = 1024;
  else if (unit == "M" || unit == "m") scale = 1024 * 1024;
  else if (unit == "G" || unit == "g") scale = 1024LL * 1024 * 1024;
  else if (!unit.empty()) {
    *why = "unknown unit '" + unit + "' (K, M or G)";
    return false;
  }
  // The limit is divided by the scale instead of multiplying the value first, so the product below
  // cannot overflow. With G the largest value accepted is 1024.
  if (value <= 0 || value > (1LL << 40) / scale) {
    *why = "the size must be positive and at most 1T";
    return false;
  }
  const long long bytes = value * scale;
  // Sizes that fit a positive int are stored as plain bytes: "256K" becomes 262144.
  if (bytes <= 2147483647LL) {
    *out = static_cast<int>(bytes);
    return true;
  }
  // Callers that pass fileset_form false get a positive number of bytes or an error, so they need
  // not handle the negated form.
  if (!fileset_form) {
    *why = "at most 2G-1";
    return false;
  }
  // The negated form has no room for a remainder. "2G" is 2147483648 bytes, or 2048 mebibytes, and
  // is stored as -2048, while 3000000000 is refused because it is not a multiple of 1048576.
  if (bytes % (1024 * 1024) != 0) {
    *why = "a file set size of 2G or more is given in whole mebibytes";
    return false;
  }
  *out = -static_cast<int>(bytes / (1024 * 1024));
  return true;
}

// The limit of 16 fits the 17-byte name buffer that Init uses for its summary. The name also
// becomes a directory part of the repository's path, and the permitted characters keep separators
// and dots out of it.
bool ValidName(const std::string& name) {
  if (name.empty() || name.size() > 16) return false;
  for (char c : name) {
    // The cast matters because isalnum is undefined for a negative char, which a byte above 127
    // can be.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  }
  return true;
}

// The initial values double as the defaults, since CLI11 leaves a bound variable alone when its
// option is absent. The sizes stay text until Init parses them.
struct InitOptions {
  std::string dir;
  std::string from;
  std::vector<std::string> names;
  int filesets = 2;
  std::string fileset_size = "2G";
  std::string queue_size = "256K";
  int cache_slots = 1000;
  std::string record_size = "2K";
  int empty = 2;
  int future_limit = 3600;
  int past_limit = 86400;
  // 0 means not given: the option itself accepts 1 to 32767, and Init then leaves the sample's
  // tuning as it is.
  int max_filesets = 0;
  bool force = false;
  // Which options were given (they override a sample's repositories).
  CLI::Option* given_fileset_size = nullptr;
  // A value equal to the default does not show whether it was typed, so Init asks these pointers
  // for their count. AddConfig must have set them before Init runs, because they are used without
  // a null check.
  CLI::Option* given_queue_size = nullptr;
  CLI::Option* given_cache_slots = nullptr;
  CLI::Option* given_record_size = nullptr;
  CLI::Option* given_empty = nullptr;
  CLI::Option* given_filesets = nullptr;
  CLI::Option* given_future = nullptr;
  CLI::Option* given_past = nullptr;
};

int Init(const Context& ctx, const InitOptions& o) {
  const char* cmd = "init";
  std::error_code ec;
  // The directory is made absolute because it later becomes the value of VRAX_REPOSITORY_DAT.
  const fs::path dir = fs::absolute(o.dir, ec).lexically_normal();
  if (fs::exists(dir / "config.dat") && !o.force) {
    return BadInput(cmd, (dir / "config.dat").string() + " exists already (--force replaces it)");
  }
  // Without --name the sample's repositories keep their own file sets, so the option would have no
  // effect; it is refused instead of being ignored.
  if (o.names.empty() && o.given_filesets->count() > 0) {
    return BadInput(cmd, "--filesets applies to repositories given with --name");
  }
  int fileset_size = 0, queue_size = 0, record_size = 0;
  std::string why;
  // The file set size alone may use the negated mebibyte form. Queue and record sizes must stay
  // below 2 GiB.
  if (!ParseSize(o.fileset_size, true, &fileset_size, &why)) return BadInput(cmd, "--fileset-size: " + why);
  if (!ParseSize(o.queue_size, false, &queue_size, &why)) return BadInput(cmd, "--queue-size: " + why);
  if (!ParseSize(o.record_size, false, &record_size, &why)) return BadInput(cmd, "--record-size: " + why);
  for (size_t i = 0; i < o.names.size(); ++i) {
    if (!ValidName(o.names[i])) {
      return BadInput(cmd, "--name " + o.names[i] + ": 1 to 16 letters, digits, '_' or '-'");
    }
    // Comparing with the earlier names is enough to find a repeat: for A, B, A the third is
    // reported when it meets the first. Case counts, so "a" and "A" are different names.
    for (size_t k = 0; k < i; ++k) {
      if (o.names[k] == o.names[i]) return BadInput(cmd, "--name " + o.names[i] + " is given twice");
    }
  }
  // The word "sample" is taken as the installed one, so a directory of that name in the current
  // directory has to be given as ./sample.
  fs::path sample = o.from.empty() || o.from == "sample" ? InstalledExamples() : fs::path(o.from);
  for (const char* name : {"config.dat", "tune.dat"}) {
    if (!fs::is_regular_file(sample / name)) {
      return BadInput(cmd, "--from: " + (sample / name).string() + " does not exist");
    }
  }

  // The sample's configuration and tuning become the process's copy ...
  setenv("VRAX_REPOSITORY_DAT", sample.c_str(), 1);
  // This reads from the directory the variable was just set to, and what follows changes the copy
  // in the process, not the sample's files.
  if (const int s = zel_read_hist_config(); s != 0) {
    return Fail(cmd, "zel_read_hist_config", s, ConfigName((sample / "config.dat").string()));
  }
  // ... the repositories are replaced or adjusted ...
  if (!o.names.empty()) {
    // The same number of file sets goes to each named repository. The option's range of 0 to 1000
    // keeps the cast to short exact.
    const std::vector<short> counts(o.names.size(), static_cast<short>(o.filesets));
    if (const int s = zel_init_hist_config(static_cast<short>(o.names.size()), counts.data()); s != 0) {
      return Fail(cmd, "zel_init_hist_config", s);
    }
    for (size_t r = 0; r < o.names.size(); ++r) {
      const std::string base = "$VRAX_REPOSITORY_DAT\\" + o.names[r] + "\\";
      const short filesets = static_cast<short>(o.filesets);
      const int zero = 0;
      if (const int s = zel_put_rep_data(static_cast<int>(r), o.names[r].c_str(), base.c_str(), "",
                                         &o.cache_slots, &filesets, &queue_size, &fileset_size, &zero, &zero,
                                         &o.past_limit, &o.future_limit, &record_size, &zero, &o.empty);
          s != 0) {
        return Fail(cmd, "zel_put_rep_data", s, o.names[r]);
      }
      for (int f = 0; f < o.filesets; ++f) {
        char path[300];
        std::snprintf(path, sizeof path, "%sarc%03d\\", base.c_str(), f + 1);
        const short flags = 0;
        const kor_time none{0, 0};
        const int own_size = -1;  // the repository's size
        const float word_280 = 0;
        if (const int s = zel_put_arc_data(static_cast<int>(r), f, &flags, path, &none, &none, &own_size,
                                           &word_280, &zero);
            s != 0) {
          return Fail(cmd, "zel_put_arc_data", s, o.names[r]);
        }
      }
    }
  } else {
    short count = 0;
    zel_get_number_repositories(1, &count);
    auto given = [](const CLI::Option* opt) { return opt->count() > 0; };
    for (int r = 0; r < count; ++r) {
      // A null pointer leaves the sample's value in place. With --cache-slots 5000 alone, the
      // slots change in each repository and the names, paths and sizes stay as the sample has
      // them.
      const int s = zel_put_rep_data(
          r, nullptr, nullptr, nullptr, given(o.given_cache_slots) ? &o.cache_slots : nullptr, nullptr,
          given(o.given_queue_size) ? &queue_size : nullptr,
          given(o.given_fileset_size) ? &fileset_size : nullptr, nullptr, nullptr,
          given(o.given_past) ? &o.past_limit : nullptr, given(o.given_future) ? &o.future_limit : nullptr,
          given(o.given_record_size) ? &record_size : nullptr, nullptr,
          given(o.given_empty) ? &o.empty : nullptr);
      if (s != 0) return Fail(cmd, "zel_put_rep_data", s);
    }
  }
  if (o.max_filesets > 0) {
    const short max = static_cast<short>(o.max_filesets);
    // The position selects the tuning value: the thirteenth argument is set, and the nulls leave
    // the others unchanged. Adding or dropping a null would change a different one.
    if (const int s = zel_put_tuning_data(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                          nullptr, nullptr, nullptr, nullptr, nullptr, &max, nullptr, nullptr,
                                          nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                          nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                          nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                          nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        s != 0) {
      return Fail(cmd, "zel_put_tuning_data", s);
    }
  }
  // ... and written to the new directory.
  fs::create_directories(dir, ec);
  // An existing directory is no error for create_directories, so DIR may be there already. The
  // directory is made this late so that a failure above leaves nothing behind on disk.
  if (ec || !fs::is_directory(dir)) {
    return Fail(cmd, "create the directory", ZEL_FILE_IO, dir.string() + ": " + ec.message());
  }
  // This must come before the write, which would otherwise go to the sample's directory.
  setenv("VRAX_REPOSITORY_DAT", dir.c_str(), 1);
  if (const int s = zel_write_hist_config(); s != 0) {
    return Fail(cmd, "zel_write_hist_config", s, ConfigName((dir / "config.dat").string()));
  }

  short count = 0;
  // The summary is read back from the library's copy, not from the options, so it serves both
  // named repositories and those taken from the sample.
  zel_get_number_repositories(1, &count);
  Table table({{"repository"}, {"path"}, {"filesets", true}, {"fileset_size", true}, {"queue_size", true},
               {"cache_slots", true}, {"record_size", true}, {"empty", true}});
  for (int r = 0; r < count; ++r) {
    char name[17] = {}, path[256] = {};
    short filesets = 0;
    int slots = 0, queue = 0, size = 0, record = 0, empty = 0;
    zel_get_rep_data(1, r, name, path, nullptr, &slots, &filesets, &queue, &size, nullptr, nullptr, nullptr,
                     nullptr, &record, nullptr, &empty);
    // The file set size goes through DecodeSize because it may be held as negated mebibytes; queue
    // and record sizes given here are plain bytes.
    table.AddRow({TextCell(name), TextCell(LocalPath(path)), IntCell(filesets), IntCell(DecodeSize(size)), IntCell(queue),
                  IntCell(slots), IntCell(record), IntCell(empty)});
  }
  // The introduction is for people. CSV and JSON output must hold nothing but the data.
  if (ctx.output().format == Format::kTable) {
    std::printf("Configuration of a new history system written to %s (config.dat, tune.dat),\n"
                "from %s:\n",
                dir.c_str(), sample.c_str());
  }
  table.Print(ctx.output());
  return kExitOk;
}

void AddConfig(CLI::App& app, Context& ctx) {
  // Static, because CLI11 keeps references to these fields and the callback runs after this
  // function has returned.
  static InitOptions o;
  CLI::App* init = app.add_subcommand(
      "init", "write a new system's configuration (config.dat, tune.dat) from a sample and options");
  init->add_option("DIR", o.dir, "the new system's directory (made when missing)")->required();
  init->add_option("--from", o.from,
                   "the sample: a directory holding config.dat and tune.dat, or 'sample' (default), "
                   "the one installed with zelhist");
  init->add_option("--name", o.names,
                   "a repository of that name, instead of the sample's repositories (repeat for more)");
  o.given_filesets = init->add_option("--filesets", o.filesets, "file sets of each named repository (default 2)")
                         ->check(CLI::Range(0, 1000));
  o.given_fileset_size = init->add_option("--fileset-size", o.fileset_size, "size of a file set (default 2G)");
  o.given_queue_size = init->add_option("--queue-size", o.queue_size, "bytes of the event queue (default 256K)");
  o.given_cache_slots =
      init->add_option("--cache-slots", o.cache_slots, "points in the point cache (default 1000)")
          ->check(CLI::Range(1, 10000000));
  o.given_record_size =
      init->add_option("--record-size", o.record_size, "bytes of a point's cache record (default 2K)");
  o.given_empty = init->add_option("--empty", o.empty, "empty file sets to keep available (default 2)")
                      ->check(CLI::Range(0, 1000));
  o.given_future = init->add_option("--future-limit", o.future_limit,
                                    "seconds an event may lie ahead of the clock (default 3600)")
                       ->check(CLI::NonNegativeNumber);
  o.given_past = init->add_option("--past-limit", o.past_limit, "seconds an event may lie behind (default 86400)")
                     ->check(CLI::NonNegativeNumber);
  // The upper bound is the largest short, which Init casts the value to.
  init->add_option("--max-filesets", o.max_filesets, "the most file sets a repository may have")
      ->check(CLI::Range(1, 32767));
  init->add_flag("--force", o.force, "replace an existing configuration");
  init->callback([&ctx] { ctx.Run([&ctx] { return Init(ctx, o); }); });
}

}  // namespace
}  // namespace zelhist

ZELHIST_COMMANDS(10, zelhist::AddConfig);
