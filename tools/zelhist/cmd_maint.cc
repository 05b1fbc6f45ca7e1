// check and repair: the archive check of one file set and repair-and-mount,
// both zel_arcck_local. The library runs in a thread of its own while this
// one shows what it does: the message log's lines as they come (the
// library hands them over through zel_set_logmsg_receiver) and, on a
// terminal, a progress bar fed by the library's progress position.
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "command.h"
#include "progress.h"
#include "system.h"

namespace zelhist {
namespace {

constexpr int kStepTotal = 1000;    // the progress scale given to the library
constexpr int kPollMicros = 20000;  // 20 ms between looks at the position

struct LogLine {
  int level = 1;
  std::string text;  // as logged: one or more lines, usually ending in '\n'
};

// Takes the log's lines in the library's thread, for this one to show.
class LineQueue {
 public:
  explicit LineQueue(bool restart_at_scans) : restart_at_scans_(restart_at_scans) {}

  static void Receive(void* context, int level, const char* line, int length) {
    auto* self = static_cast<LineQueue*>(context);
    // Every record scan starts by logging the data file header, and moves
    // the position over the whole scale. A repair scans each damaged file
    // set and then the active one, so its bar starts again with each scan.
    if (self->restart_at_scans_ && std::strncmp(line, "Archive header...", 17) == 0) {
      zel_InitStepEvent(kStepTotal);
    }
    std::lock_guard<std::mutex> lock(self->mu_);
    self->pending_.push_back(LogLine{level, std::string(line, static_cast<size_t>(length))});
  }

  std::vector<LogLine> Take() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<LogLine> lines;
    lines.swap(pending_);
    return lines;
  }

 private:
  const bool restart_at_scans_;
  std::mutex mu_;
  std::vector<LogLine> pending_;
};

// Runs call (a zel_arcck_local) in a thread of its own with the message log
// enabled in mode (1: level 0 lines too) and sent here. In a table the
// lines are printed as they come, the bar (labelled label) erased for
// them; every line is kept in *lines. Returns the call's status.
int RunWithLog(const Context& ctx, const std::string& label, int mode, bool restart_at_scans,
               const std::function<int()>& call, std::vector<LogLine>* lines) {
  LineQueue queue(restart_at_scans);
  static int enable = 1;
  zel_set_logmsg_receiver(&LineQueue::Receive, &queue);
  zel_set_logmsg_mode(&enable, mode);
  zel_InitStepEvent(kStepTotal);
  const bool table = ctx.output().format == Format::kTable;
  Progress bar(ctx.progress(), label, kStepTotal);
  auto show = [&] {
    for (LogLine& line : queue.Take()) {
      if (table) {
        bar.Finish();
        std::fputs(line.text.c_str(), stdout);
        if (line.text.empty() || line.text.back() != '\n') std::fputc('\n', stdout);
        std::fflush(stdout);
      }
      lines->push_back(std::move(line));
    }
  };
  auto update = [&] {
    int position = 0;
    zel_GetReqdCtrlPosition(&position);
    bar.Update(position);
  };
  update();  // drawn from the start, however short the work
  std::atomic<bool> done{false};
  int status = 0;
  std::thread worker([&] {
    status = call();
    done.store(true, std::memory_order_release);
  });
  while (!done.load(std::memory_order_acquire)) {
    show();
    update();
    kor_nap(kPollMicros);
  }
  worker.join();
  zel_set_logmsg_mode(nullptr, 0);
  zel_set_logmsg_receiver(nullptr, nullptr);
  show();
  update();  // where the work ended
  bar.Finish();
  zel_InitStepEvent(0);
  return status;
}

// The lines of the log one by one, without the empty ones (spacing).
std::vector<std::pair<int, std::string>> SplitLines(const std::vector<LogLine>& lines) {
  std::vector<std::pair<int, std::string>> out;
  for (const LogLine& l : lines) {
    size_t start = 0;
    while (start <= l.text.size()) {
      size_t end = l.text.find('\n', start);
      if (end == std::string::npos) end = l.text.size();
      if (end > start) out.emplace_back(l.level, l.text.substr(start, end - start));
      start = end + 1;
    }
  }
  return out;
}

Json LinesJson(const std::vector<LogLine>& lines) {
  Json list = Json::array();
  for (const auto& [level, text] : SplitLines(lines)) list.push_back({{"level", level}, {"text", text}});
  return list;
}

// A note on standard error when the library is about to wait for a
// repository's archiving process to pause (it waits at most 60 s).
void AnnouncePauseWait(const Context& ctx, const char* cmd, int r) {
  Archiver a;
  if (ReadArchiver(r, &a) != 0 || !a.running || a.pid == 0 || ctx.output().format != Format::kTable) return;
  std::fprintf(stderr, "zelhist: %s: %s: the archiving process (pid %d) is paused for the work (the library waits "
               "at most 60 s for it) and resumes afterwards\n", cmd, RepositoryName(r).c_str(), a.pid);
}

// ---- check ---------------------------------------------------------------------

struct CheckOptions {
  std::string repository;
  int fileset = 0;
  bool purge = false;
  std::string point;
  bool override_check = false;
  bool allow_newer = false;
  bool verbose = false;
  int detail = 0;
};

bool HasLine(const std::vector<LogLine>& lines, const char* text) {
  for (const LogLine& l : lines) {
    if (l.text.find(text) != std::string::npos) return true;
  }
  return false;
}

int Check(const Context& ctx, const CheckOptions& o) {
  const char* cmd = "check";
  FilesetTarget t;
  if (int code = OpenFilesetTarget(ctx, cmd, o.repository, o.fileset, &t); code != kExitOk) return code;
  const int r = t.repository.index, f = t.fileset;
  const std::string& path = t.fileset_dir;
  // No record is of interest unless asked: the reports of single records
  // are then level 0 lines (--verbose), and the check's report stays short.
  int point = -1;
  if (o.point == "all") {
    point = 0;
  } else if (!o.point.empty() && !ParsePointId(o.point, &point)) {
    return BadInput(cmd, "'" + o.point + "' is not a point id (a positive number, A:B, or all)");
  }
  AnnouncePauseWait(ctx, cmd, r);
  std::vector<LogLine> lines;
  const int status = RunWithLog(
      ctx, "check " + t.repository.name + " " + std::to_string(o.fileset), o.verbose ? 1 : 0, false,
      [&] {
        return zel_arcck_local(r, f, 0, o.detail, o.override_check ? 1 : 0, 0, o.allow_newer ? 1 : 0,
                               o.purge ? 1 : 0, point);
      },
      &lines);
  const bool clean = status == 0 && HasLine(lines, "Use -o option to override checking");
  const std::string number = "file set " + std::to_string(o.fileset);
  const std::string outcome = status != 0 ? "failed" : clean ? "not checked" : "checked";
  const std::string sentence = status != 0 ? number + " not checked to the end"
                               : clean     ? number + " was closed cleanly and is not checked (-o checks it anyway)"
                                           : number + " checked and mounted";
  const OutputOptions out = ctx.output();
  if (out.format == Format::kTable) {
    std::printf("%s: %s\n", t.repository.name.c_str(), sentence.c_str());
  } else if (out.format == Format::kJson) {
    PrintJson({{"repository", t.repository.name}, {"fileset", o.fileset}, {"status", status},
               {"outcome", outcome}, {"detail", sentence}, {"lines", LinesJson(lines)}});
  } else {
    Table table({{"repository"}, {"fileset"}, {"level"}, {"line"}});
    for (const auto& [level, text] : SplitLines(lines)) {
      table.AddRow({TextCell(t.repository.name), IntCell(o.fileset), IntCell(level), TextCell(text)});
    }
    table.Print(out);
  }
  if (status != 0) return Fail(cmd, "zel_arcck_local", status, FilesetStatusName(status, t.repository.name, path));
  return kExitOk;
}

// ---- repair --------------------------------------------------------------------

struct RepairOptions {
  std::string repository;
  bool purge = false;
  bool allow_newer = false;
  bool verbose = false;
};

struct RepairResult {
  Repository repository;
  int status = 0;
  std::vector<int> mounted;  // file set numbers from 1
  int active = 0;            // the active file set's number, 0 when none
  std::vector<LogLine> lines;
};

int Repair(const Context& ctx, const RepairOptions& o) {
  const char* cmd = "repair";
  std::string dir;
  if (int code = UseSystemDirectory(ctx, "", cmd, &dir); code != kExitOk) return code;
  Connection connection;
  if (int code = connection.OpenOrFail(cmd, dir); code != kExitOk) return code;
  // Every repository in turn, as the system start does, unless one is named.
  std::vector<Repository> repositories;
  if (int code = ChosenRepositories(o.repository.empty() ? ctx.repository : o.repository, cmd, &repositories);
      code != kExitOk) {
    return code;
  }
  std::vector<RepairResult> results;
  for (const Repository& rep : repositories) {
    RepairResult result;
    result.repository = rep;
    AnnouncePauseWait(ctx, cmd, rep.index);
    result.status = RunWithLog(
        ctx, "repair " + rep.name, o.verbose ? 1 : 0, true,
        [&] {
          return zel_arcck_local(rep.index, 0, 1, o.verbose ? 1 : 0, 0, 0, o.allow_newer ? 1 : 0,
                                 o.purge ? 1 : 0, -1);
        },
        &result.lines);
    short count = 0;
    zel_get_number_arcs(0, rep.index, &count);
    for (int f = 0; f < count; ++f) {
      short flags = 0;
      kor_time start{}, end{};
      if (zel_get_arc_gbl(rep.index, f, &flags, nullptr, &start, &end, nullptr, nullptr, nullptr, nullptr) != 0 ||
          !(flags & ZEL_FILESET_MOUNTED)) {
        continue;
      }
      result.mounted.push_back(f + 1);
      if (end.seconds == 0) result.active = f + 1;
    }
    results.push_back(std::move(result));
  }

  auto sentence = [](const RepairResult& r) {
    if (r.status != 0) return std::string("repair-and-mount failed");
    std::string text = "repaired and mounted; mounted file sets: ";
    if (r.mounted.empty()) text += "none";
    for (size_t k = 0; k < r.mounted.size(); ++k) text += (k ? ", " : "") + std::to_string(r.mounted[k]);
    if (r.active != 0) text += " (active: " + std::to_string(r.active) + ")";
    return text;
  };
  const OutputOptions out = ctx.output();
  if (out.format == Format::kTable) {
    for (const RepairResult& r : results) std::printf("%s: %s\n", r.repository.name.c_str(), sentence(r).c_str());
  } else if (out.format == Format::kJson) {
    Json list = Json::array();
    for (const RepairResult& r : results) {
      list.push_back({{"repository", r.repository.name}, {"status", r.status},
                      {"outcome", r.status == 0 ? "mounted" : "failed"}, {"detail", sentence(r)},
                      {"mounted", r.mounted}, {"active", r.active ? Json(r.active) : Json(nullptr)},
                      {"lines", LinesJson(r.lines)}});
    }
    PrintJson({{"repositories", std::move(list)}});
  } else {
    Table table({{"repository"}, {"level"}, {"line"}});
    for (const RepairResult& r : results) {
      for (const auto& [level, text] : SplitLines(r.lines)) {
        table.AddRow({TextCell(r.repository.name), IntCell(level), TextCell(text)});
      }
    }
    table.Print(out);
  }
  int code = kExitOk;
  for (const RepairResult& r : results) {
    if (r.status != 0) code = Fail(cmd, "zel_arcck_local", r.status, r.repository.name);
  }
  return code;
}

// ---- Registration -----------------------------------------------------------------

void AddMaintenance(CLI::App& app, Context& ctx) {
  static CheckOptions check;
  CLI::App* c = app.add_subcommand(
      "check", "check one file set: rebuild its key file, repair its records, mount it again, and report");
  c->add_option("REP", check.repository, "repository name or number")->required();
  c->add_option("FILESET", check.fileset, "file set number, from 1")->required();
  c->add_flag("--purge", check.purge, "remove the events that are too early or too recent from records that keep "
                                      "good ones");
  c->add_option("--point", check.point, "report the records of this point (an id, A:B, or all)");
  c->add_flag("-o,--override", check.override_check, "check the file set even when it was closed cleanly");
  c->add_flag("--allow-newer", check.allow_newer, "accept events after the file set's end, up to the next one's "
                                                  "start");
  c->add_flag("-v,--verbose", check.verbose, "show the progress lines of the log too");
  c->add_option("--detail", check.detail, "detail flags: 2 report zero stretches, 3 the time of every event, "
                                          "4 no event too recent")
      ->check(CLI::Range(0, 7));
  c->callback([&ctx] { ctx.Run([&ctx] { return Check(ctx, check); }); });

  static RepairOptions repair;
  CLI::App* r = app.add_subcommand(
      "repair", "repair-and-mount: unmount, repair what was not closed cleanly, verify the active file set "
                "against the cache, and mount (every repository, or REP)");
  r->add_option("REP", repair.repository, "repository name or number (default: --repository, else every one)");
  r->add_flag("--purge", repair.purge, "remove the events that are too early or too recent from records that "
                                       "keep good ones");
  r->add_flag("--allow-newer", repair.allow_newer, "accept events after a file set's end, up to the next one's "
                                                   "start");
  r->add_flag("-v,--verbose", repair.verbose, "show the progress lines of the log too");
  r->callback([&ctx] { ctx.Run([&ctx] { return Repair(ctx, repair); }); });
}

}  // namespace
}  // namespace zelhist

ZELHIST_COMMANDS(45, zelhist::AddMaintenance);
