// status: a system's repositories, their archiving processes and queues,
// their file sets and the free disk space; the configuration when the
// system does not run.
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "command.h"
#include "system.h"
#include "times.h"
#include "zelsys.h"

namespace zelhist {
namespace {

// One file set as the library reports it. Times carry the state: a start of zero seconds marks an
// empty set, and a mounted set with a start but no end is the active one. `fill` is read from a
// running system only and otherwise stays 0.
struct FilesetStatus {
  int number = 0;  // from 1
  std::string path;
  int flags = 0;
  kor_time start{}, end{};
  long long size = 0;  // bytes
  float fill = 0;      // percent
};

// Collects what PrintStatus needs for one repository. ReadLive fills nearly all of it, and Status
// adds write_count from the metrics. ReadConfigured sets only the number, name, path, queue size
// and file sets, with "-" as the queue state, so the other fields keep their defaults and must not
// be printed as measurements.
struct RepositoryStatus {
  int number = 0;  // from 1
  std::string name, path;
  Archiver archiver;
  std::string queue_state;
  QueueState queue;
  float queue_fill = 0;  // percent of the queue size
  int write_count = 0;
  std::vector<FilesetStatus> filesets;
  long long free_bytes = -1;    // free for this user where the directory lies; -1 unknown
  long long empty_needed = 0;   // sizes of the file sets still empty
  int empty_count = 0;
};

// A drive that holds empty file sets (zel_archiver_free_space).
struct DriveStatus {
  std::string drive;
  long long needed = 0, available = 0;
};

// Prints a size without rounding: a larger unit is used only when it divides the size evenly. 2
// GiB gives "2 GiB", 1.5 GiB gives "1536 MiB", and one byte more than that is printed in bytes.
std::string SizeText(long long bytes) {
  char text[32];
  if (bytes >= 1024LL * 1024 * 1024 && bytes % (1024LL * 1024 * 1024) == 0) {
    std::snprintf(text, sizeof text, "%lld GiB", bytes / (1024LL * 1024 * 1024));
  } else if (bytes >= 1024 * 1024 && bytes % (1024 * 1024) == 0) {
    std::snprintf(text, sizeof text, "%lld MiB", bytes / (1024 * 1024));
  } else {
    std::snprintf(text, sizeof text, "%lld bytes", bytes);
  }
  return text;
}

// Bytes for people, to three figures: "812 KiB", "12.3 GiB".
std::string HumanSize(long long bytes) {
  static const char* const kUnits[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB"};
  double v = static_cast<double>(bytes);
  int unit = 0;
  // Stops at the last entry of kUnits, so a larger value stays in PiB and the index remains in
  // range.
  while (v >= 1024 && unit < 5) {
    v /= 1024;
    ++unit;
  }
  char text[32];
  if (unit == 0) {
    std::snprintf(text, sizeof text, "%lld bytes", bytes);
  } else {
    // The number of decimals shrinks as the value grows: 1536 bytes become "1.50 KiB", 12.3 GiB
    // keeps one decimal and 812 KiB has none.
    std::snprintf(text, sizeof text, v < 10 ? "%.2f %s" : v < 100 ? "%.1f %s" : "%.0f %s", v, kUnits[unit]);
  }
  return text;
}

// Sets the free space against what the empty file sets will take. With 5 GiB free and two empty
// sets of 4 GiB each, the text is "5.00 GiB free; its 2 empty file sets will need 8.00 GiB (SHORT
// by 3.00 GiB)". The shortage is left out when the free space is unknown, since -1 is a marker and
// not an amount.
std::string FreeSpaceText(const RepositoryStatus& r) {
  std::string text = r.free_bytes < 0 ? std::string("not known (the directory cannot be examined)")
                                      : HumanSize(r.free_bytes) + " free";
  if (r.empty_count == 0) return text + "; no empty file set";
  text += "; its " + std::to_string(r.empty_count) + " empty file set" + (r.empty_count > 1 ? "s" : "") +
          " will need " + HumanSize(r.empty_needed);
  if (r.free_bytes >= 0 && r.empty_needed > r.free_bytes) text += " (SHORT by " + HumanSize(r.empty_needed - r.free_bytes) + ")";
  return text;
}

// The free space where a repository's directory lies and what its empty
// file sets will need.
void ReadFreeSpace(RepositoryStatus* r) {
  // Adds to the counters without resetting them, so it must run once on a fresh RepositoryStatus,
  // after its file sets have been read.
  for (const FilesetStatus& f : r->filesets) {
    if (f.start.seconds != 0) continue;
    ++r->empty_count;
    r->empty_needed += f.size;
  }
  std::error_code ec;
  // The overload with an error code does not throw. If the directory cannot be examined,
  // free_bytes keeps its -1 and the rest of the status is still shown.
  const std::filesystem::space_info space = std::filesystem::space(r->path, ec);
  if (!ec) r->free_bytes = static_cast<long long>(space.available);
}

// The library's report of the drives (letters) that hold empty file sets.
int ReadDrives(std::vector<DriveStatus>* out) {
  short count = 0;
  zel_drive_space* drives = nullptr;
  const int s = zel_archiver_free_space(&count, &drives);
  // The entries are read only if the call succeeded. strnlen bounds the drive name by its field,
  // so a name that fills the field without a terminator is not read past its end.
  for (int k = 0; s == 0 && k < count; ++k) {
    out->push_back(DriveStatus{std::string(drives[k].drive, strnlen(drives[k].drive, sizeof drives[k].drive)),
                               static_cast<long long>(drives[k].needed),
                               static_cast<long long>(drives[k].available)});
  }
  // The array handed out by the call is released here, after its contents have been copied. The
  // pointer starts as null, which free accepts, so a call that sets nothing needs no special case.
  std::free(drives);
  return s;
}

std::string FlagsText(int flags, const kor_time& start, const kor_time& end) {
  std::string text = (flags & ZEL_FILESET_MOUNTED) ? "mounted" : "not mounted";
  // "active" is not a flag of its own: it is inferred from a set that is mounted, has started and
  // has no end yet.
  if ((flags & ZEL_FILESET_MOUNTED) && start.seconds != 0 && end.seconds == 0) text += ", active";
  if (flags & ZEL_FILESET_READ_ONLY) text += ", read-only";
  if (flags & ZEL_FILESET_NO_REUSE) text += ", no reuse";
  if (flags & (ZEL_FILESET_CHANGED_A | ZEL_FILESET_CHANGED_B)) text += ", changed";
  return text;
}

// The tests go from strongest to weakest. A process recorded as running may no longer exist, which
// is noted beside its pid. If it is not processing, the acknowledgement tells a pause that has
// taken effect from one that has only been requested.
std::string ArchivingText(const Archiver& a) {
  if (!a.running) return "not running";
  std::string text = "pid " + std::to_string(a.pid);
  if (!a.exists) text += " (no such process)";
  if (a.processing) return text + ", processing";
  return text + (a.acknowledged ? ", paused" : ", pause requested");
}

// The file sets of repository r: from the shared memory (live, with their
// fill) or from the configuration. rep_size is the repository's size.
int ReadFilesets(int r, bool live, int count, int rep_size, RepositoryStatus* out, const char** what) {
  // The library counts repositories and file sets from 0; the numbers shown to users start at 1.
  for (int f = 0; f < count; ++f) {
    FilesetStatus fs;
    fs.number = f + 1;
    short flags = 0;
    char path[256] = {};
    int word_276 = 0;
    *what = live ? "zel_get_arc_gbl" : "zel_get_arc_data";
    // `what` is set before the call so that the caller can name the operation that failed. Only
    // the live call has a place for the fill, which therefore stays 0 for a configured set.
    const int s = live ? zel_get_arc_gbl(r, f, &flags, path, &fs.start, &fs.end, &word_276, nullptr, nullptr,
                                         &fs.fill)
                       : zel_get_arc_data(1, r, f, &flags, path, &fs.start, &fs.end, &word_276, nullptr, nullptr);
    if (s != 0) return s;
    fs.flags = flags;
    fs.path = LocalPath(path);
    // A file set without a positive size of its own takes the size of its repository.
    fs.size = DecodeSize(word_276) > 0 ? DecodeSize(word_276) : DecodeSize(rep_size);
    out->filesets.push_back(fs);
  }
  return 0;
}

// The live state of repository r. 0 or a status, with *what the operation.
int ReadLive(int r, RepositoryStatus* out, const char** what) {
  out->number = r + 1;
  out->name = RepositoryName(r);
  char path[256] = {};
  *what = "zel_get_rep_data";
  if (const int s = zel_get_rep_data(0, r, nullptr, path, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
      s != 0) {
    return s;
  }
  out->path = LocalPath(path);
  zel_queue_summary summary{};
  *what = "zel_queue_summary_local";
  if (const int s = zel_queue_summary_local(r, &summary); s != 0) return s;
  out->queue_state = summary.queue_state;
  if (const int s = ReadArchiver(r, &out->archiver, what); s != 0) return s;
  *what = "zel_get_rep_queue_info";
  if (const int s = ReadQueue(r, &out->queue); s != 0) return s;
  // The guard avoids a division by zero for a queue without a size. 250000 bytes queued in a queue
  // of 1000000 give 25 percent.
  out->queue_fill = out->queue.size > 0 ? static_cast<float>(out->queue.total() * 100.0 / out->queue.size) : 0;
  short count = 0;
  if (const int s = zel_get_number_arcs(0, r, &count); s != 0) {
    *what = "zel_get_number_arcs";
    return s;
  }
  int rep_size = 0;
  // Asks the same library function a second time, now only for the repository's size, which
  // ReadFilesets falls back on.
  zel_get_rep_data(0, r, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &rep_size, nullptr, nullptr,
                   nullptr, nullptr, nullptr, nullptr, nullptr);
  if (const int s = ReadFilesets(r, true, count, rep_size, out, what); s != 0) return s;
  ReadFreeSpace(out);
  return 0;
}

// The configured state of repository r (the system does not run).
int ReadConfigured(int r, RepositoryStatus* out, const char** what) {
  out->number = r + 1;
  char name[17] = {}, path[256] = {};
  short count = 0;
  int rep_size = 0;
  *what = "zel_get_rep_data";
  // The first argument 1 selects the configuration, where ReadLive passes 0 for the running
  // system. This one call also returns the number of file sets, for which ReadLive needs a
  // separate call.
  if (const int s = zel_get_rep_data(1, r, name, path, nullptr, nullptr, &count, &out->queue.size, &rep_size,
                                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
      s != 0) {
    return s;
  }
  out->name = name;
  out->path = LocalPath(path);
  out->queue_state = "-";
  return ReadFilesets(r, false, count, rep_size, out, what);
}

Cell TimeOrNull(const kor_time& t) { return t.seconds > 0 ? TimeCell(t) : NullCell(); }

// Writes the same data in one of three shapes: nested JSON, flat CSV with a row per file set, or
// text with a small table per repository. What only a running system can tell is left out of the
// JSON, null in the CSV, and left out or shown as "-" in the text.
void PrintStatus(const Context& ctx, const std::string& dir, bool running,
                 const std::vector<RepositoryStatus>& reps, const std::vector<DriveStatus>& drives) {
  const OutputOptions out = ctx.output();
  if (out.format == Format::kJson) {
    Json doc = {{"system", dir}, {"running", running}};
    Json list = Json::array();
    for (const RepositoryStatus& r : reps) {
      Json rep = {{"number", r.number}, {"name", r.name}, {"path", r.path}};
      // These keys are absent, not null, when the system does not run, so a reader of the JSON
      // should look at "running" first. While it runs, a null free_bytes means that the space is
      // unknown.
      if (running) {
        const Archiver& a = r.archiver;
        rep["archiving"] = {{"running", a.running},       {"pid", a.pid},
                            {"process_exists", a.exists}, {"processing", a.processing},
                            {"pause_acknowledged", a.acknowledged}};
        rep["queue"] = {{"state", r.queue_state},           {"size", r.queue.size},
                        {"queued_bytes", r.queue.total()},  {"fill_percent", r.queue_fill},
                        {"overflow_bytes", r.queue.overflow}, {"disk_pending_bytes", r.queue.disk},
                        {"values_queued", r.write_count}};
        rep["free_bytes"] = r.free_bytes >= 0 ? Json(r.free_bytes) : Json(nullptr);
        rep["empty_filesets"] = r.empty_count;
        rep["empty_fileset_bytes"] = r.empty_needed;
      }
      Json sets = Json::array();
      for (const FilesetStatus& f : r.filesets) {
        Json set = {{"number", f.number}, {"path", f.path},    {"flags", f.flags},
                              {"state", FlagsText(f.flags, f.start, f.end)}, {"size", f.size}};
        set["start"] = f.start.seconds > 0 ? JsonTime(f.start, out) : Json(nullptr);
        set["end"] = f.end.seconds > 0 ? JsonTime(f.end, out) : Json(nullptr);
        if (running) set["fill_percent"] = f.fill;
        sets.push_back(std::move(set));
      }
      rep["filesets"] = std::move(sets);
      list.push_back(std::move(rep));
    }
    doc["repositories"] = std::move(list);
    if (running) {
      Json list_drives = Json::array();
      for (const DriveStatus& d : drives) {
        list_drives.push_back({{"drive", d.drive}, {"needed_bytes", d.needed}, {"free_bytes", d.available}});
      }
      doc["drives"] = std::move(list_drives);
    }
    PrintJson(doc);
    return;
  }
  if (out.format == Format::kCsv) {
    // One row per file set, with its repository's fields.
    Table table({{"repository"}, {"archiving"}, {"queue_state"}, {"queue_fill"}, {"queued_bytes"},
                 {"free_bytes"}, {"fileset"}, {"state"}, {"start"}, {"end"}, {"size"}, {"fill"}, {"path"}});
    for (const RepositoryStatus& r : reps) {
      const Cell archiving = running ? TextCell(ArchivingText(r.archiver)) : NullCell();
      const Cell fill = running ? FloatCell(r.queue_fill) : NullCell();
      const Cell bytes = running ? IntCell(r.queue.total()) : NullCell();
      const Cell free = running && r.free_bytes >= 0 ? IntCell(r.free_bytes) : NullCell();
      // A repository without file sets still gets one row, with the file set columns null;
      // otherwise it would vanish from the CSV.
      if (r.filesets.empty()) {
        table.AddRow({TextCell(r.name), archiving, TextCell(r.queue_state), fill, bytes, free, NullCell(),
                      NullCell(), NullCell(), NullCell(), NullCell(), NullCell(), NullCell()});
      }
      for (const FilesetStatus& f : r.filesets) {
        table.AddRow({TextCell(r.name), archiving, TextCell(r.queue_state), fill, bytes, free, IntCell(f.number),
                      TextCell(FlagsText(f.flags, f.start, f.end)), TimeOrNull(f.start), TimeOrNull(f.end),
                      IntCell(f.size), running ? FloatCell(f.fill) : NullCell(), TextCell(f.path)});
      }
    }
    table.Print(out);
    return;
  }
  std::printf("History system %s: %s\n", dir.c_str(),
              running ? "running" : "not running (its configuration follows)");
  for (const RepositoryStatus& r : reps) {
    std::printf("\nRepository %d: %s (%s)\n", r.number, r.name.c_str(), r.path.c_str());
    if (running) {
      std::printf("  archiving process  %s\n", ArchivingText(r.archiver).c_str());
      std::printf("  queue              %s, %.1f %% of %d bytes (%lld bytes queued", r.queue_state.c_str(),
                  r.queue_fill, r.queue.size, r.queue.total());
      if (r.queue.overflow > 0) std::printf(", %lld in the overflow area", r.queue.overflow);
      if (r.queue.disk > 0) std::printf(", %lld in event.dat", r.queue.disk);
      std::printf(")\n  values queued      %d since the start\n", r.write_count);
      std::printf("  free disk space    %s\n", FreeSpaceText(r).c_str());
    }
    if (r.filesets.empty()) {
      std::printf("  no file sets\n");
      continue;
    }
    Table table({{"fileset", true}, {"state"}, {"start"}, {"end"}, {"size", true}, {"fill", true}, {"path"}});
    for (const FilesetStatus& f : r.filesets) {
      char fill[32];
      std::snprintf(fill, sizeof fill, "%.1f %%", f.fill);
      // The end column tells two cases apart: "-" for a set that has started but not ended, and
      // blank for one that is still empty.
      table.AddRow({IntCell(f.number), TextCell(FlagsText(f.flags, f.start, f.end)), TimeOrNull(f.start),
                    f.end.seconds > 0 ? TimeCell(f.end) : TextCell(f.start.seconds > 0 ? "-" : ""),
                    TextCell(SizeText(f.size)), running ? TextCell(fill) : TextCell("-"), TextCell(f.path)});
    }
    table.Print(out, stdout, "  ");
  }
  // The list is filled only for a running system, so this section does not appear with the
  // configuration.
  if (!drives.empty()) {
    std::printf("\nDrives with empty file sets\n");
    Table table({{"drive"}, {"needed", true}, {"free", true}, {"short", true}});
    for (const DriveStatus& d : drives) {
      table.AddRow({TextCell(d.drive), TextCell(HumanSize(d.needed)), TextCell(HumanSize(d.available)),
                    TextCell(d.needed > d.available ? HumanSize(d.needed - d.available) : "")});
    }
    table.Print(out, stdout, "  ");
  }
}

// Opening the connection decides the path: 0 reads the running system, ZELSYS_NO_INSTANCE falls
// back to the configuration file, and any other status is an error. Everything is gathered before
// PrintStatus is called, so a failure on the way leaves no partial report.
int Status(const Context& ctx, const std::string& positional) {
  const char* cmd = "status";
  std::string dir;
  if (int code = UseSystemDirectory(ctx, positional, cmd, &dir); code != kExitOk) return code;
  Connection connection;
  const int opened = connection.Open();
  std::vector<RepositoryStatus> reps;
  std::vector<DriveStatus> drives;
  const char* what = "";
  if (opened == 0) {
    short count = 0;
    zel_get_number_repositories(0, &count);
    // Holds at least one element even when there are no repositories; the metrics call is then
    // skipped.
    std::vector<zel_repository_metrics> metrics(static_cast<size_t>(count > 0 ? count : 1));
    // Goes in as the room in the array and is afterwards taken as the number of entries filled.
    // Repositories beyond it keep a write_count of 0, because their entries are not read.
    short filled = count;
    if (count > 0) {
      if (const int s = zel_get_repository_metrics(&filled, metrics.data()); s != 0) {
        return Fail(cmd, "zel_get_repository_metrics", s);
      }
    }
    for (int r = 0; r < count; ++r) {
      RepositoryStatus rep;
      if (const int s = ReadLive(r, &rep, &what); s != 0) return Fail(cmd, what, s, RepositoryName(r));
      if (r < filled) rep.write_count = metrics[r].write_count;
      reps.push_back(std::move(rep));
    }
    if (const int s = ReadDrives(&drives); s != 0) return Fail(cmd, "zel_archiver_free_space", s);
  } else if (opened == ZELSYS_NO_INSTANCE) {
    // The configuration is loaded before the calls below, which pass 1 to read from it.
    if (const int s = zel_read_hist_config(); s != 0) {
      return Fail(cmd, "zel_read_hist_config", s, ConfigName(dir + "/config.dat"));
    }
    short count = 0;
    zel_get_number_repositories(1, &count);
    for (int r = 0; r < count; ++r) {
      RepositoryStatus rep;
      if (const int s = ReadConfigured(r, &rep, &what); s != 0) return Fail(cmd, what, s);
      reps.push_back(std::move(rep));
    }
  } else {
    return Fail(cmd, "zel_open", opened, dir);
  }
  PrintStatus(ctx, dir, opened == 0, reps, drives);
  return kExitOk;
}

void AddStatus(CLI::App& app, Context& ctx) {
  // Static because CLI11 writes the argument to it during parsing, after this function has
  // returned. It stays empty when DIR is not given.
  static std::string dir;
  CLI::App* status = app.add_subcommand(
      "status", "repositories, archiving processes, queues and file sets (the configuration when the "
                "system does not run)");
  status->add_option("DIR", dir, "the system's directory (default: --system, $VRAX_REPOSITORY_DAT)");
  status->callback([&ctx] { ctx.Run([&ctx] { return Status(ctx, dir); }); });
}

}  // namespace
}  // namespace zelhist

ZELHIST_COMMANDS(30, zelhist::AddStatus);
