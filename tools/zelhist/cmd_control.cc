// Control requests to a repository's archiving process and its file sets:
// pause, resume, shift, dismount, mount, clear-queue, save. Each says what
// happened; those that the archiving process answers wait for the answer,
// at most --wait seconds, and never wait when no archiving process runs.
#include <cstring>
#include <filesystem>
#include <map>

#include "command.h"
#include "system.h"
#include "times.h"
#include "zelsys.h"

namespace zelhist {
namespace {

namespace fs = std::filesystem;

// Sends control requests to a repository through the library and reports the outcome in the chosen
// output format. A command opens its target, makes its request and, for pause, resume and shift,
// polls the shared state with WaitFor until the archiving process has reacted or the time is up.
// Success goes through Report, while failures return through Fail, FailMessage or BadInput. Where
// a message compares before and after, the old state has to be read ahead of the request.
// AddControl keeps the option records in static storage, since the callbacks use them after it has
// returned.
constexpr int kPollMicros = 10000;  // 10 ms between looks at the answer

// Shared by pause, resume, shift and save, so that one table can register them. An empty
// repository is passed on to OpenTarget, which settles the choice.
struct ControlOptions {
  std::string repository;
  // In seconds. Save does not use it and gets no --wait option.
  double wait = 10;
};

// Reports what happened: a sentence in a table, a row in CSV and JSON.
int Report(const Context& ctx, const Repository& rep, const char* request, const std::string& outcome,
           const std::string& sentence) {
  // The result is kExitOk in each format, so this is to be called for outcomes that count as
  // success, such as "already paused".
  const OutputOptions out = ctx.output();
  if (out.format == Format::kTable) {
    std::printf("%s: %s\n", rep.name.c_str(), sentence.c_str());
    return kExitOk;
  }
  if (out.format == Format::kJson) {
    PrintJson({{"repository", rep.name}, {"request", request}, {"outcome", outcome}, {"detail", sentence}});
    return kExitOk;
  }
  Table table({{"repository"}, {"request"}, {"outcome"}, {"detail"}});
  table.AddRow({TextCell(rep.name), TextCell(request), TextCell(outcome), TextCell(sentence)});
  table.Print(out);
  return kExitOk;
}

// Polls until done() or the wait is over; true when done.
template <typename Done>
bool WaitFor(double seconds, Done done) {
  // Time is counted in naps, not by a clock: 10 seconds give 1000 polls, and the real wait is
  // longer by whatever done() takes. Anything below 0.01 gives 0 polls.
  const long polls = static_cast<long>(seconds * 1000000 / kPollMicros);
  for (long i = 0;; ++i) {
    // Looking before testing the limit means that done() runs at least once, even with --wait 0,
    // and once more after the last nap.
    if (done()) return true;
    if (i >= polls) return false;
    kor_nap(kPollMicros);
  }
}

// "no archiving process answers" in words, or "" when one does.
std::string NobodyAnswers(const Archiver& a) {
  // The order matters: with pid 0 there is no process whose existence could be reported.
  if (a.pid == 0) return "no archiving process has registered (archiver pid 0)";
  if (!a.exists) return "its archiving process (pid " + std::to_string(a.pid) + ") does not exist";
  return "";
}

std::string Seconds(double s) {
  char text[32];
  // %g drops needless zeros: 10 becomes "10 s" and 0.5 becomes "0.5 s".
  std::snprintf(text, sizeof text, "%g s", s);
  return text;
}

// ---- pause, resume -------------------------------------------------------------

int Pause(const Context& ctx, const ControlOptions& o) {
  const char* cmd = "pause";
  Target t;
  if (int code = OpenTarget(ctx, cmd, o.repository, &t); code != kExitOk) return code;
  const int r = t.repository.index;
  // The request is made before the archiver's state is looked at. Its status is kept and judged
  // after ReadArchiver, because the wording for an earlier pause depends on whether that one was
  // acknowledged.
  const int s = zel_pause_local(r);
  Archiver a;
  if (const char* what = nullptr; const int rs = ReadArchiver(r, &a, &what)) return Fail(cmd, what, rs, t.repository.name);
  if (s == ZEL_ALREADY_PAUSED) {
    return Report(ctx, t.repository, cmd, "already paused",
                  a.acknowledged ? "already paused" : "a pause was requested already, not yet acknowledged");
  }
  if (s != 0) return Fail(cmd, "zel_pause_local", s, t.repository.name);
  // The command fails here although the request has been made, and it is not taken back. Waiting
  // would be pointless with no process to acknowledge it.
  if (const std::string nobody = NobodyAnswers(a); !nobody.empty()) {
    return FailMessage(cmd, t.repository.name + ": pause requested, but " + nobody + " to acknowledge it");
  }
  // A failed read counts as "not yet" and is tried again at the next poll. Each successful look
  // refreshes a, so the pid reported below is the latest one.
  const bool done = WaitFor(o.wait, [&] { return ReadArchiver(r, &a) == 0 && a.acknowledged; });
  if (!done) return Fail(cmd, "pause acknowledgement (" + Seconds(o.wait) + ")", ZEL_PAUSE_TIMEOUT, t.repository.name);
  return Report(ctx, t.repository, cmd, "acknowledged", "paused (acknowledged by pid " + std::to_string(a.pid) + ")");
}

// The counterpart of Pause: it waits for the acknowledgement to disappear. The request comes first
// here too, so it stands even when the command then reports that nobody answers.
int Resume(const Context& ctx, const ControlOptions& o) {
  const char* cmd = "resume";
  Target t;
  if (int code = OpenTarget(ctx, cmd, o.repository, &t); code != kExitOk) return code;
  const int r = t.repository.index;
  const int s = zel_process_local(r);
  // No archiver state is needed for this answer, so it is given without reading it.
  if (s == ZEL_ALREADY_PROCESSING) return Report(ctx, t.repository, cmd, "already processing", "already processing");
  if (s != 0) return Fail(cmd, "zel_process_local", s, t.repository.name);
  Archiver a;
  if (const char* what = nullptr; const int rs = ReadArchiver(r, &a, &what)) return Fail(cmd, what, rs, t.repository.name);
  if (const std::string nobody = NobodyAnswers(a); !nobody.empty()) {
    return FailMessage(cmd, t.repository.name + ": resume requested, but " + nobody + " to take it up");
  }
  // The flag that Pause waits to see set must be clear here; that is the sign that the archiving
  // process works again.
  const bool done = WaitFor(o.wait, [&] { return ReadArchiver(r, &a) == 0 && !a.acknowledged; });
  if (!done) {
    return FailMessage(cmd, t.repository.name + ": resume requested; the archiving process (pid " +
                                std::to_string(a.pid) + ") did not take it up within " + Seconds(o.wait));
  }
  return Report(ctx, t.repository, cmd, "acknowledged", "processing again (pid " + std::to_string(a.pid) + ")");
}

// ---- shift ---------------------------------------------------------------------

// The active file set (mounted, with data, no end): its number from 1, or 0.
int ActiveFileset(int r) {
  // When the count stays 0 the loop is skipped and the result is 0, the same as when no file set
  // qualifies.
  short count = 0;
  zel_get_number_arcs(0, r, &count);
  for (int f = 0; f < count; ++f) {
    short flags = 0;
    kor_time start{}, end{};
    // A file set that cannot be read is passed over, so one failure does not hide an active one
    // further on.
    if (zel_get_arc_data(0, r, f, &flags, nullptr, &start, &end, nullptr, nullptr, nullptr) != 0) continue;
    // A start without an end marks the file set still being filled. If file set 1 has both times
    // and file set 2 is mounted with a start alone, the result is 2.
    if ((flags & ZEL_FILESET_MOUNTED) && start.seconds != 0 && end.seconds == 0) return f + 1;
  }
  return 0;
}

// Unlike pause and resume, this looks for a living archiving process first and makes no request
// without one. Completion is seen by the shift flag going back to 0.
int Shift(const Context& ctx, const ControlOptions& o) {
  const char* cmd = "shift";
  Target t;
  if (int code = OpenTarget(ctx, cmd, o.repository, &t); code != kExitOk) return code;
  const int r = t.repository.index;
  Archiver a;
  if (const char* what = nullptr; const int s = ReadArchiver(r, &a, &what)) return Fail(cmd, what, s, t.repository.name);
  // Only the archiving process shifts: without one the request is not made.
  if (!a.running) return Fail(cmd, "archiving process", ZEL_NOT_RUNNING, t.repository.name);
  // The running mark alone is not enough: the pid may be 0, or its process may be gone.
  if (const std::string nobody = NobodyAnswers(a); !nobody.empty()) {
    return FailMessage(cmd, t.repository.name + ": no shift requested: " + nobody);
  }
  // Must be read before the request, since the shift changes which file set is active.
  const int before = ActiveFileset(r);
  if (const int s = zel_shift_local(r); s != 0) return Fail(cmd, "zel_shift_local", s, t.repository.name);
  const bool done = WaitFor(o.wait, [&] {
    // Starting from 1 means that the shift counts as done only when the library has really
    // delivered a 0.
    int flag = 1;
    return zel_get_shift_flag_local(r, &flag) == 0 && flag == 0;
  });
  // A timeout does not withdraw the request, so the shift may still happen after the command has
  // failed. The message says so.
  if (!done) {
    return FailMessage(cmd, t.repository.name + ": shift requested; not carried out within " + Seconds(o.wait) +
                                " (the request stays until the archiving process takes it up)");
  }
  const int after = ActiveFileset(r);
  // ActiveFileset's 0 needs words of its own. A typical sentence is "shifted from file set 2 to
  // file set 3".
  auto name = [](int n) { return n ? "file set " + std::to_string(n) : std::string("no active file set"); };
  return Report(ctx, t.repository, cmd, "done", "shifted from " + name(before) + " to " + name(after));
}

// ---- dismount ------------------------------------------------------------------

struct DismountOptions {
  std::string repository;
  // Counted from 1 as the user types it. The option is required, so this 0 is a mere initial
  // value.
  int fileset = 0;
  bool no_reuse = false;
};

int Dismount(const Context& ctx, const DismountOptions& o) {
  const char* cmd = "dismount";
  FilesetTarget t;
  if (int code = OpenFilesetTarget(ctx, cmd, o.repository, o.fileset, &t); code != kExitOk) return code;
  // The library calls take f, an index that counts from 0 as in ActiveFileset, while the messages
  // use o.fileset, which counts from 1. Mixing them up would hit the neighbouring file set.
  const int r = t.repository.index, f = t.fileset;
  const std::string& path = t.fileset_dir;
  short flags = 0;
  // Read before the dismount, because afterwards the flags no longer tell whether the file set had
  // been mounted. If nothing is read, flags stays 0 and the sentence says "not mounted".
  zel_get_arc_data(0, r, f, &flags, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  const int s = zel_dismount_local(r, f, o.no_reuse ? 1 : 0);
  if (s != 0) return Fail(cmd, "zel_dismount_local", s, path);
  std::string sentence = "file set " + std::to_string(o.fileset) +
                         ((flags & ZEL_FILESET_MOUNTED) ? " dismounted" : " (not mounted) left dismounted");
  if (o.no_reuse) sentence += "; a shift will not reuse it";
  return Report(ctx, t.repository, cmd, "done", sentence);
}

// ---- mount ---------------------------------------------------------------------

struct MountOptions {
  std::string repository;
  int fileset = 0;
  // Independent of no_reuse: both may be given, and Mount passes them to the library as separate
  // arguments.
  bool read_only = false;
  bool no_reuse = false;
};

// "read-only, no reuse" for the flags a mount sets, or "read-write".
std::string MountFlags(int flags) {
  // With both flags set the text is "read-only, not reused by a shift".
  std::string text = (flags & ZEL_FILESET_READ_ONLY) ? "read-only" : "read-write";
  if (flags & ZEL_FILESET_NO_REUSE) text += ", not reused by a shift";
  return text;
}

// Serves two purposes: mounting a file set, and changing the flags of one that is mounted already.
// The flags before and after the library call decide which of them is reported.
int Mount(const Context& ctx, const MountOptions& o) {
  const char* cmd = "mount";
  FilesetTarget t;
  if (int code = OpenFilesetTarget(ctx, cmd, o.repository, o.fileset, &t); code != kExitOk) return code;
  const int r = t.repository.index, f = t.fileset;
  const std::string& path = t.fileset_dir;
  short before = 0;
  // Without the earlier flags the outcome could not be told apart, so a failure here stops the
  // command before anything is changed.
  if (const int s = zel_get_arc_gbl(r, f, &before, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
      s != 0) {
    return Fail(cmd, "zel_get_arc_gbl", s, t.repository.name);
  }
  const int s = zel_mount_local(r, f, o.no_reuse ? 1 : 0, o.read_only ? 1 : 0);
  if (s != 0) return Fail(cmd, "zel_mount_local", s, FilesetStatusName(s, t.repository.name, path));
  short after = 0;
  kor_time start{}, end{};
  zel_get_arc_gbl(r, f, &after, nullptr, &start, &end, nullptr, nullptr, nullptr, nullptr);
  const std::string number = "file set " + std::to_string(o.fileset);
  if (before & ZEL_FILESET_MOUNTED) {
    // Just the two flags a mount can set are compared; other bits may differ without counting as a
    // change. A read-only file set mounted again without --read-only differs here and is reported
    // as "now read-write".
    const bool same = (before & (ZEL_FILESET_READ_ONLY | ZEL_FILESET_NO_REUSE)) ==
                      (after & (ZEL_FILESET_READ_ONLY | ZEL_FILESET_NO_REUSE));
    return Report(ctx, t.repository, cmd, same ? "unchanged" : "flags changed",
                  number + " was mounted already; " + (same ? "it stays " : "now ") + MountFlags(after));
  }
  const bool utc = ctx.utc;
  // A start of 0 means that the file set holds no data yet, and an end of 0 that it is still open,
  // which is shown as "now".
  const std::string range = start.seconds > 0 ? PlainTime(start, utc, false) + " to " +
                                                    (end.seconds > 0 ? PlainTime(end, utc, false) : "now")
                                              : "no history yet";
  return Report(ctx, t.repository, cmd, "mounted", number + " mounted (" + range + "), " + MountFlags(after));
}

// ---- clear-queue ---------------------------------------------------------------

struct ClearOptions {
  std::string repository;
  bool yes = false;
};

// Discards data, so without --yes it stops after reading the queue and changes nothing.
int ClearQueue(const Context& ctx, const ClearOptions& o) {
  const char* cmd = "clear-queue";
  Target t;
  if (int code = OpenTarget(ctx, cmd, o.repository, &t); code != kExitOk) return code;
  const int r = t.repository.index;
  QueueState queue;
  if (const int s = ReadQueue(r, &queue); s != 0) return Fail(cmd, "zel_get_rep_queue_info", s, t.repository.name);
  // Taken before clearing, as the number is gone afterwards. It is a snapshot: values that arrive
  // between this reading and the clearing are not in the count.
  const long long queued = queue.total();
  // Tested after the queue was read, not at the start, so that the refusal can say how many bytes
  // are at stake.
  if (!o.yes) {
    return BadInput(cmd, "this discards the " + std::to_string(queued) + " bytes queued for " +
                             t.repository.name + " and event.dat; give --yes to do it");
  }
  Archiver a;
  if (const char* what = nullptr; const int rs = ReadArchiver(r, &a, &what)) return Fail(cmd, what, rs, t.repository.name);
  // The note goes to standard error, which keeps CSV and JSON on standard output intact, and it
  // comes before the call because that call is what blocks.
  if (a.running && a.pid != 0) {
    std::fprintf(stderr, "zelhist: clear-queue: waiting for the archiving process (pid %d) to acknowledge the "
                 "pause (at most 60 s)\n", a.pid);
  }
  if (const int cs = zel_bclear_local(r); cs != 0) return Fail(cmd, "zel_bclear_local", cs, t.repository.name);
  std::string sentence = "queue cleared, " + std::to_string(queued) + " bytes discarded";
  // Nothing here resumes the archiving process, so the user is told which command does.
  if (a.running) sentence += "; the archiving process stays paused (zelhist resume " + t.repository.name + ")";
  return Report(ctx, t.repository, cmd, "done", sentence);
}

// ---- save ----------------------------------------------------------------------

int Save(const Context& ctx, const ControlOptions& o) {
  const char* cmd = "save";
  Target t;
  if (int code = OpenTarget(ctx, cmd, o.repository, &t); code != kExitOk) return code;
  const int r = t.repository.index;
  const fs::path dir = RepositoryFile(r, "");
  const char* names[] = {"XFER_save.dat", "XFER_event.dat", "XFER_cache.dat"};
  // Holds the times of the copies that exist before the save. A missing file gets no entry, which
  // later marks it as new.
  std::map<std::string, fs::file_time_type> before;
  for (const char* name : names) {
    std::error_code ec;
    const auto when = fs::last_write_time(dir / name, ec);
    if (!ec) before[name] = when;
  }
  Archiver a;
  if (const char* what = nullptr; const int rs = ReadArchiver(r, &a, &what)) return Fail(cmd, what, rs, t.repository.name);
  // The library pauses the archiving process and waits for it (at most 60
  // s) only when one is registered.
  if (a.running && !a.exists && a.pid != 0) {
    std::fprintf(stderr, "zelhist: save: the archiving process (pid %d) does not exist; the pause wait may "
                 "take 60 s\n", a.pid);
  }
  // The status does not say which copies were made; that is worked out below from the files'
  // times.
  if (const int s = zel_save_system_files(r); s != 0) return Fail(cmd, "zel_save_system_files", s, t.repository.name);
  std::string written;
  for (const char* name : names) {
    std::error_code ec;
    const auto when = fs::last_write_time(dir / name, ec);
    if (ec) continue;
    const auto old = before.find(name);
    // An unchanged time means that this save did not write the file, so an older copy is left out
    // of the list.
    if (old != before.end() && old->second == when) continue;
    const auto size = fs::file_size(dir / name, ec);
    // If the size cannot be read, ec is set and 0 is printed, so the file is still listed.
    written += (written.empty() ? "" : ", ") + std::string(name) + " (" + std::to_string(ec ? 0 : size) + " bytes)";
  }
  return Report(ctx, t.repository, cmd, "done",
                "transfer copies written in " + dir.string() + ": " + (written.empty() ? "none" : written));
}

// ---- Registration -----------------------------------------------------------------

void AddControl(CLI::App& app, Context& ctx) {
  // One row per command that fits the common signature. The others have option records of their
  // own and are registered separately below.
  struct Entry {
    const char* name;
    const char* help;
    int (*run)(const Context&, const ControlOptions&);
    bool waits;
  };
  static const Entry kEntries[] = {
      {"pause", "ask the repository's archiving process to pause, and wait until it does", Pause, true},
      {"resume", "ask the archiving process to process its queue again", Resume, true},
      {"shift", "ask the archiving process to continue in the next file set", Shift, true},
      {"save", "transfer copies of the queue files and the cache (XFER_*) in the repository's directory",
       Save, false},
  };
  // A std::map keeps its elements in place when more are added, so the references held by CLI11
  // and the callbacks stay valid. A vector that grows would break them. Each command has its own
  // record, so the options do not mix.
  static std::map<std::string, ControlOptions> options;
  for (const Entry& e : kEntries) {
    ControlOptions& o = options[e.name];
    CLI::App* sub = app.add_subcommand(e.name, e.help);
    sub->add_option("REP", o.repository, "repository name or number (default: --repository, the default one)");
    if (e.waits) {
      // The range also bounds WaitFor: 3600 seconds make 360000 polls.
      sub->add_option("--wait", o.wait, "seconds to wait for the answer (default 10)")->check(CLI::Range(0.0, 3600.0));
    }
    // o refers to the static map's element and run is copied, so nothing here depends on this
    // function's locals once it has returned.
    sub->callback([&ctx, &o, run = e.run] { ctx.Run([&ctx, &o, run] { return run(ctx, o); }); });
  }

  static DismountOptions dismount;
  CLI::App* d = app.add_subcommand("dismount", "take a file set out of use (queries no longer read it)");
  // Required here and for mount, unlike for the commands above: a file set number needs its
  // repository named.
  d->add_option("REP", dismount.repository, "repository name or number")->required();
  d->add_option("FILESET", dismount.fileset, "file set number, from 1")->required();
  d->add_flag("--no-reuse", dismount.no_reuse, "also keep a shift from reusing it");
  d->callback([&ctx] { ctx.Run([&ctx] { return Dismount(ctx, dismount); }); });

  static MountOptions mount;
  CLI::App* m = app.add_subcommand("mount", "put a file set (back) into use, or change a mounted one's flags");
  m->add_option("REP", mount.repository, "repository name or number")->required();
  m->add_option("FILESET", mount.fileset, "file set number, from 1")->required();
  m->add_flag("--read-only", mount.read_only, "mount it read-only (nothing is written into it)");
  m->add_flag("--no-reuse", mount.no_reuse, "keep a shift from reusing it");
  m->callback([&ctx] { ctx.Run([&ctx] { return Mount(ctx, mount); }); });

  // The repository may be left out here as well, so --yes is what guards against clearing the
  // default one by mistake.
  static ClearOptions clear;
  CLI::App* c = app.add_subcommand("clear-queue", "discard the values queued for a repository (and event.dat)");
  c->add_option("REP", clear.repository, "repository name or number (default: --repository, the default one)");
  c->add_flag("-y,--yes", clear.yes, "really discard them");
  c->callback([&ctx] { ctx.Run([&ctx] { return ClearQueue(ctx, clear); }); });
}

}  // namespace
}  // namespace zelhist

ZELHIST_COMMANDS(40, zelhist::AddControl);
