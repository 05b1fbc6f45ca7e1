// summary: the figures of one file set (zel_summary_local) as a readable
// report, or as CSV and JSON for scripts.
#include <cmath>

#include "command.h"
#include "system.h"
#include "times.h"

namespace zelhist {
namespace {

// Fetches the summary record of one file set from the library, turns it into plain numbers and
// prints it in the chosen format. Summary opens the target, calls zel_summary_local and lets
// Decode copy the figures into a Figures value; it frees the record before output starts, so the
// report, JSON and CSV writers work from Figures alone. The options live as long as the program,
// because the recorded action reads them after the command line has been parsed.
struct SummaryOptions {
  std::string repository;
  int fileset = 0;
  int top = 10;
};

// The figures of a summary, the encoded ones decoded.
struct Figures {
  int points = 0;
  bool active = false;  // the active file set: no end, no duration
  // end and duration stay zero while active is set, so every user of them tests active first.
  kor_time start{}, end{}, duration{};
  long long data_size = 0, key_size = 0, byte_size = 0, total_size = 0, events = 0;
  double allocated = 0, used = 0, percent_used = 0, average_interval = 0, average_bytes = 0;
  struct SizeClass {
    int size = 0;
    long long records = 0;
  };
  std::vector<SizeClass> sizes;
  // Points grouped by how many events they hold. A lowest above highest marks a class without a
  // range, which the report shows as (none).
  struct EventClass {
    long long lowest = 0, highest = 0, points = 0;
  };
  std::vector<EventClass> classes;
  struct Top {
    int point_id = 0;
    long long events = 0;
    double average_interval = 0, average_bytes = 0, allocated = 0, used = 0, percent_used = 0;
  };
  std::vector<Top> top;
};

// The record is packed: its fields are copied out by value.
Figures Decode(const zel_summary& s, int max_top) {
  Figures f;
  f.points = s.points;
  f.start = s.start;
  // An end whose seconds are -1 marks the active file set. The duration of such a set is not
  // copied either.
  const kor_time end = s.end;
  f.active = end.seconds == -1;
  if (!f.active) {
    f.end = end;
    f.duration = s.duration;
  }
  // The sizes and counts that go through DecodeSize are stored encoded and mean nothing as read
  // from the record; the double figures below are taken as they are.
  f.data_size = DecodeSize(s.data_size);
  f.key_size = DecodeSize(s.key_size);
  f.byte_size = DecodeSize(s.byte_size);
  f.total_size = DecodeSize(s.total_size);
  f.events = DecodeSize(s.events);
  f.allocated = s.allocated;
  f.used = s.used;
  f.percent_used = s.percent_used;
  f.average_interval = s.average_interval;
  f.average_bytes = s.average_bytes;
  for (const zel_summary_size_class& c : s.size_classes) f.sizes.push_back({c.size, DecodeSize(c.records)});
  for (const zel_summary_event_class& c : s.event_classes) {
    f.classes.push_back({DecodeSize(c.lowest), DecodeSize(c.highest), DecodeSize(c.points)});
  }
  const zel_summary_top_point* top = s.top_points;
  // Bounded both by the number asked for and by the number of points: with --top 10 and 3 points,
  // n is 3 and only three entries are read.
  const int n = std::min(max_top, s.points);
  // A null list gives no rows instead of a failure.
  for (int k = 0; top != nullptr && k < n; ++k) {
    // The loop goes on after a gap, so filled entries behind it are kept and f.top can be shorter
    // than n.
    if (top[k].point_id == 0) continue;  // an entry not filled
    f.top.push_back({top[k].point_id, DecodeSize(top[k].events), top[k].average_interval, top[k].average_bytes,
                     top[k].allocated, top[k].used, top[k].percent_used});
  }
  return f;
}

// Rounds to a fixed number of decimals for the report, so Fixed(12.34, 1) gives 12.3. The text is
// cut at 63 characters.
std::string Fixed(double v, int digits) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, v);
  return text;
}

// Shows the id and its two parts to base 1024: 2050 becomes "2050 (2:2)", since 2 * 1024 + 2 =
// 2050.
std::string PointText(int id) { return std::to_string(id) + " (" + std::to_string(id / 1024) + ":" +
                                       std::to_string(id % 1024) + ")"; }

void PrintReport(const Context& ctx, const std::string& rep, int number, const Figures& f) {
  const OutputOptions out = ctx.output();
  std::printf("Summary of file set %d of %s\n\n", number, rep.c_str());
  // The active set has no end time to format, so a text takes its place. The times here are
  // printed without microseconds.
  const std::string end = f.active ? "- (the active file set)" : PlainTime(f.end, out.utc, false);
  std::printf("  start            %s\n", PlainTime(f.start, out.utc, false).c_str());
  std::printf("  end              %s\n", end.c_str());
  // Left out for the active set, whose duration would otherwise be shown as zero.
  if (!f.active) std::printf("  duration         %s\n", DurationText(f.duration).c_str());
  std::printf("  files            arc.dat %lld, arc.key %lld, arc.byte %lld bytes; %lld in all\n", f.data_size,
              f.key_size, f.byte_size, f.total_size);
  std::printf("  points           %d\n", f.points);
  std::printf("  events           %lld\n", f.events);
  std::printf("  records          %s of %s bytes used (%s %%)\n", Fixed(f.used, 0).c_str(),
              Fixed(f.allocated, 0).c_str(), Fixed(f.percent_used, 1).c_str());
  std::printf("  mean interval    %s s between a point's events\n", Fixed(f.average_interval, 3).c_str());
  std::printf("  mean event size  %s bytes of data\n", Fixed(f.average_bytes, 1).c_str());

  std::printf("\n  Records by size\n");
  Table sizes({{"size", true}, {"records", true}});
  for (const Figures::SizeClass& c : f.sizes) sizes.AddRow({IntCell(c.size), IntCell(c.records)});
  // This function is reached for the table format only, so Print lays out aligned columns,
  // indented to match the lines above.
  sizes.Print(out, stdout, "  ");

  std::printf("\n  Points by number of events\n");
  Table classes({{"events"}, {"points", true}});
  for (const Figures::EventClass& c : f.classes) {
    // A class from 1 to 10 reads "1 - 10".
    const std::string range = c.lowest > c.highest ? "(none)"
                                                   : std::to_string(c.lowest) + " - " + std::to_string(c.highest);
    classes.AddRow({TextCell(range), IntCell(c.points)});
  }
  classes.Print(out, stdout, "  ");

  std::printf("\n  Points with the most events\n");
  Table top({{"point"}, {"events", true}, {"interval_s", true}, {"bytes_per_event", true}, {"allocated", true},
             {"used", true}, {"used_%", true}});
  for (const Figures::Top& t : f.top) {
    // The cells must follow the order of the columns above. The reals are passed as fixed texts,
    // so that a column keeps the same number of decimals in all its rows.
    top.AddRow({TextCell(PointText(t.point_id)), IntCell(t.events), TextCell(Fixed(t.average_interval, 3)),
                TextCell(Fixed(t.average_bytes, 1)), TextCell(Fixed(t.allocated, 0)), TextCell(Fixed(t.used, 0)),
                TextCell(Fixed(t.percent_used, 1))});
  }
  top.Print(out, stdout, "  ");
}

Json ToJson(const Context& ctx, const std::string& rep, int number, const Figures& f) {
  const OutputOptions out = ctx.output();
  Json doc = {{"repository", rep}, {"fileset", number}, {"start", JsonTime(f.start, out)}};
  // The keys end and duration_seconds are present for the active set too, with null as their
  // value, so a script need not test for them.
  doc["end"] = f.active ? Json(nullptr) : JsonTime(f.end, out);
  // Microseconds to seconds as a real: 90500000 becomes 90.5.
  doc["duration_seconds"] = f.active ? Json(nullptr) : Json(ToMicros(f.duration) / 1e6);
  doc["active"] = f.active;
  doc["sizes"] = {{"data", f.data_size}, {"key", f.key_size}, {"byte", f.byte_size}, {"total", f.total_size}};
  doc["points"] = f.points;
  doc["events"] = f.events;
  doc["allocated"] = f.allocated;
  doc["used"] = f.used;
  doc["percent_used"] = f.percent_used;
  doc["average_interval"] = f.average_interval;
  doc["average_bytes"] = f.average_bytes;
  // Created as an array at once: a default Json is null, so without this an empty list would print
  // as null and not as [].
  Json sizes = Json::array();
  for (const Figures::SizeClass& c : f.sizes) sizes.push_back({{"size", c.size}, {"records", c.records}});
  doc["size_classes"] = std::move(sizes);
  Json classes = Json::array();
  for (const Figures::EventClass& c : f.classes) {
    classes.push_back({{"lowest", c.lowest}, {"highest", c.highest}, {"points", c.points}});
  }
  doc["event_classes"] = std::move(classes);
  Json top = Json::array();
  for (const Figures::Top& t : f.top) {
    top.push_back({{"point", t.point_id}, {"events", t.events}, {"average_interval", t.average_interval},
                   {"average_bytes", t.average_bytes}, {"allocated", t.allocated}, {"used", t.used},
                   {"percent_used", t.percent_used}});
  }
  doc["top_points"] = std::move(top);
  return doc;
}

// CSV in long form, one figure a row: section, item, name, value.
void PrintCsv(const Context& ctx, const std::string& rep, int number, const Figures& f) {
  const OutputOptions out = ctx.output();
  Table table({{"section"}, {"item"}, {"name"}, {"value"}});
  // Builds one row; item says which size class, event class or top point a figure belongs to, and
  // is null for figures of the whole file set.
  auto add = [&](const char* section, const Cell& item, const char* name, const Cell& value) {
    table.AddRow({TextCell(section), item, TextCell(name), value});
  };
  const Cell none = NullCell();
  add("fileset", none, "repository", TextCell(rep));
  add("fileset", none, "number", IntCell(number));
  // start and end share the value column, so if either has microseconds, both are printed with
  // them.
  add("fileset", none, "start", TimeCell(f.start));
  // The row stays for the active set and only its value is null, so the set of names does not
  // change.
  add("fileset", none, "end", f.active ? NullCell() : TimeCell(f.end));
  add("fileset", none, "duration_seconds", f.active ? NullCell() : RealCell(ToMicros(f.duration) / 1e6));
  add("fileset", none, "data_size", IntCell(f.data_size));
  add("fileset", none, "key_size", IntCell(f.key_size));
  add("fileset", none, "byte_size", IntCell(f.byte_size));
  add("fileset", none, "total_size", IntCell(f.total_size));
  add("fileset", none, "points", IntCell(f.points));
  add("fileset", none, "events", IntCell(f.events));
  add("fileset", none, "allocated", RealCell(f.allocated));
  add("fileset", none, "used", RealCell(f.used));
  add("fileset", none, "percent_used", RealCell(f.percent_used));
  add("fileset", none, "average_interval", RealCell(f.average_interval));
  add("fileset", none, "average_bytes", RealCell(f.average_bytes));
  // Size classes are identified by the size itself, unlike the numbered sections below.
  for (const Figures::SizeClass& c : f.sizes) add("size_class", IntCell(c.size), "records", IntCell(c.records));
  for (size_t k = 0; k < f.classes.size(); ++k) {
    // Classes are numbered from 1 in list order, so k = 0 is item 1.
    const Cell item = IntCell(static_cast<int64_t>(k + 1));
    add("event_class", item, "lowest", IntCell(f.classes[k].lowest));
    add("event_class", item, "highest", IntCell(f.classes[k].highest));
    add("event_class", item, "points", IntCell(f.classes[k].points));
  }
  for (size_t k = 0; k < f.top.size(); ++k) {
    // The rank in the decoded list, from 1; entries that Decode skipped take no number.
    const Cell item = IntCell(static_cast<int64_t>(k + 1));
    const Figures::Top& t = f.top[k];
    add("top_point", item, "point", IntCell(t.point_id));
    add("top_point", item, "events", IntCell(t.events));
    add("top_point", item, "average_interval", RealCell(t.average_interval));
    add("top_point", item, "average_bytes", RealCell(t.average_bytes));
    add("top_point", item, "allocated", RealCell(t.allocated));
    add("top_point", item, "used", RealCell(t.used));
    add("top_point", item, "percent_used", RealCell(t.percent_used));
  }
  // The rows have only been collected so far; this call writes the header and all of them.
  table.Print(out);
}

int Summary(const Context& ctx, const SummaryOptions& o) {
  const char* cmd = "summary";
  FilesetTarget t;
  if (int code = OpenFilesetTarget(ctx, cmd, o.repository, o.fileset, &t); code != kExitOk) return code;
  // The library call takes t.fileset, while messages and output use o.fileset, the number as the
  // user typed it.
  const int f = t.fileset;
  const std::string& path = t.fileset_dir;
  zel_summary summary{};
  const int s = zel_summary_local(t.repository.index, f, o.top, &summary);
  if (s != 0) {
    // The record is released on failure as well, before the message is built from s and the
    // target.
    zel_free_summary_local(&summary);
    // -2115: the key file names no point.
    const std::string name = s == ZEL_SUMMARY_FAILED ? "file set " + std::to_string(o.fileset) + " of " +
                                                           t.repository.name + " holds no points"
                                                     : FilesetStatusName(s, t.repository.name, path);
    return Fail(cmd, "zel_summary_local", s, name);
  }
  // Decode has to run before the release below, because it reads the list behind top_points.
  // Figures holds its own copies.
  const Figures figures = Decode(summary, o.top);
  zel_free_summary_local(&summary);
  switch (ctx.output().format) {
    case Format::kTable: PrintReport(ctx, t.repository.name, o.fileset, figures); break;
    case Format::kJson: PrintJson(ToJson(ctx, t.repository.name, o.fileset, figures)); break;
    case Format::kCsv: PrintCsv(ctx, t.repository.name, o.fileset, figures); break;
  }
  return kExitOk;
}

void AddSummary(CLI::App& app, Context& ctx) {
  // Static because the parser writes into it and the action reads it after this function has
  // returned; the lambdas can use it without capturing it.
  static SummaryOptions o;
  CLI::App* s = app.add_subcommand(
      "summary", "the figures of a mounted file set: sizes, points, events, record sizes, the busiest points");
  s->add_option("REP", o.repository, "repository name or number")->required();
  s->add_option("FILESET", o.fileset, "file set number, from 1")->required();
  // The range keeps the count at 1 or more, which Decode and the library call receive unchanged.
  s->add_option("--top", o.top, "how many of the busiest points (default 10)")->check(CLI::Range(1, 100000));
  // The outer lambda runs during parsing and only stores the inner one; main calls that afterwards
  // and returns its result as the exit code.
  s->callback([&ctx] { ctx.Run([&ctx] { return Summary(ctx, o); }); });
}

}  // namespace
}  // namespace zelhist

// Registers the family before main starts. Families are sorted by this number, so 35 places
// summary behind start and stop, which use 20.
ZELHIST_COMMANDS(35, zelhist::AddSummary);
