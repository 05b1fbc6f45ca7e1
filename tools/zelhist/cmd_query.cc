// The queries: get, history, resample, stats.
#include <cmath>
#include <cstdlib>
#include <memory>

#include "command.h"
#include "progress.h"
#include "query.h"
#include "times.h"

namespace zelhist {
namespace {

// The point argument that the four queries share. `type` stays 0 when --type is not given, and the
// positive-number check keeps a user from passing 0, so 0 always means that the type of the active
// record is wanted.
struct PointOptions {
  std::string point;
  int type = 0;
};

void AddPointOptions(CLI::App* cmd, PointOptions* o) {
  cmd->add_option("POINT", o->point, "point id (or A:B for A * 1024 + B)")->required();
  cmd->add_option("--type", o->type,
                  "data type (map id) to read the values in; default: the type of the point's "
                  "active record")
      ->check(CLI::PositiveNumber);
}

// ---- get ---------------------------------------------------------------------

struct GetOptions {
  PointOptions point;
  // An empty string makes Get read the newest stored event; mode and step are then not looked at.
  std::string at;
  std::string mode = "interpolated";
  bool step = false;
};

// Fills a one-element sample buffer from one of two library calls and prints it as a single row.
// The buffer is built after OpenQuery because it needs the data type found there. The helpers
// return exit codes, which are passed straight on; the library calls return a status, 0 for
// success, which Fail turns into an exit code.
int Get(const Context& ctx, const GetOptions& o) {
  const char* cmd = "get";
  QueryTarget q;
  if (int code = OpenQuery(ctx, cmd, o.point.point, o.point.type, &q); code != kExitOk) return code;
  Samples sample;
  if (const int s = sample.Build(q.point.data_type, 1); s != 0) return Fail(cmd, "kor_build_samples", s);
  // Only the newest-event call reports a sequence number. With --at this stays -1, and the cell is
  // printed as null.
  int sequence = -1;
  if (o.at.empty()) {
    if (const int s = zel_get_event_last(q.repository.index, q.point.id, &sequence, &sample[0], 0); s != 0) {
      return Fail(cmd, "zel_get_event_last", s, q.repository.name);
    }
  } else {
    kor_time at{};
    if (int code = ReadTimeOption(cmd, "--at", o.at, &at); code != kExitOk) return code;
    // Maps the mode word to the library's retrieval type. The option check admits four words, so
    // the last branch can only mean "after"; a word added to that check needs its own case here,
    // or it would silently be read as type 5.
    const int type = o.mode == "exact" ? 1 : o.mode == "interpolated" ? 2 : o.mode == "before" ? 4 : 5;
    if (const int s = zel_get_event(q.repository.index, q.point.id, &at, type, o.step ? 1 : 0, &sample[0],
                                    nullptr, 0, 0);
        s != 0) {
      return Fail(cmd, "zel_get_event", s, q.repository.name);
    }
  }
  Table table({{"point", true}, {"time"}, {"status", true}, {"substatus", true, true}, {"value", true},
               {"sequence", true, true}});
  const kor_sample& s = sample[0];
  // A time of zero seconds counts as no time and gives a null cell, not a date at the start of the
  // epoch.
  table.AddRow({IntCell(q.point.id), s.time.seconds == 0 ? NullCell() : TimeCell(s.time), IntCell(s.status),
                IntCell(s.substatus), SampleValueCell(s), sequence >= 0 ? IntCell(sequence) : NullCell()});
  table.Print(ctx.output());
  return kExitOk;
}

// ---- history -----------------------------------------------------------------

struct RangeOptions {
  PointOptions point;
  std::string from, to;
};

void AddRangeOptions(CLI::App* cmd, RangeOptions* o) {
  AddPointOptions(cmd, &o->point);
  cmd->add_option("--from", o->from, "start of the range")->required();
  // An omitted --to stays an empty string here; ReadRange replaces it with "now" when the command
  // runs.
  cmd->add_option("--to", o->to, "end of the range (default: now)");
}

// Reads --from and --to (default now) and checks their order.
int ReadRange(const char* cmd, const RangeOptions& o, kor_time* from, kor_time* to) {
  if (int code = ReadTimeOption(cmd, "--from", o.from, from); code != kExitOk) return code;
  if (int code = ReadTimeOption(cmd, "--to", o.to.empty() ? "now" : o.to, to); code != kExitOk) return code;
  return CheckRange(cmd, *from, *to);
}

struct HistoryOptions {
  RangeOptions range;
  // Zero means that --max was not given, since the option itself takes positive numbers only.
  int64_t max = 0;
};

// Checks the range before it opens the point, so a mistyped time is reported first. ReadHistory
// then drives the output: it hands each event to the first callback, which adds a row at once, and
// the share done so far to the second.
int History(const Context& ctx, const HistoryOptions& o) {
  const char* cmd = "history";
  kor_time from{}, to{};
  if (int code = ReadRange(cmd, o.range, &from, &to); code != kExitOk) return code;
  QueryTarget q;
  if (int code = OpenQuery(ctx, cmd, o.range.point.point, o.range.point.type, &q); code != kExitOk) return code;
  Table table({{"time"}, {"status", true}, {"substatus", true}, {"value", true}});
  table.Stream(ctx.output());  // CSV and JSON of a long range need not fit in memory
  Progress progress(ctx.progress(), "history", 1000);
  const int s = ReadHistory(
      q, from, to, o.max,
      [&](const kor_sample& e) {
        table.AddRow({TimeCell(e.time), IntCell(e.status), IntCell(e.substatus), SampleValueCell(e)});
      },
      [&](double fraction) { progress.Update(static_cast<int64_t>(fraction * 1000)); });
  // Ends the progress display before the status is looked at, so this happens on success and on
  // failure alike, ahead of any error message.
  progress.Finish();
  if (s != 0) return Fail(cmd, "zel_get_events", s, q.repository.name);
  table.Print(ctx.output());
  return kExitOk;
}

// ---- resample ----------------------------------------------------------------

struct ResampleOptions {
  RangeOptions range;
  std::string every;
  bool step = false;
};

// Works out the number of points first, refuses too many before the point is opened, and then
// fetches them in pages of up to 1000, so the sample buffer keeps one size however long the range
// is.
int Resample(const Context& ctx, const ResampleOptions& o) {
  const char* cmd = "resample";
  kor_time from{}, to{}, every{};
  if (int code = ReadRange(cmd, o.range, &from, &to); code != kExitOk) return code;
  // The evenly spaced retrieval takes a period of whole seconds and more.
  if (int code = ReadPeriodOption(cmd, "--every", o.every, kor_time{1, 0}, &every); code != kExitOk) return code;
  const int64_t step = ToMicros(every);
  // Counts both ends: a range of 10 s with --every 3s gives 10 / 3 + 1 = 4 points, at 0, 3, 6 and
  // 9 s. An empty range still gives one point. The division relies on the period check above,
  // which keeps the step from being zero.
  const int64_t points = (ToMicros(to) - ToMicros(from)) / step + 1;
  constexpr int64_t kMaxPoints = 1000000;
  if (points > kMaxPoints) {
    return BadInput(cmd, "the range holds " + std::to_string(points) + " points of --every " + o.every +
                             "; at most " + std::to_string(kMaxPoints) + " (choose a longer --every)");
  }
  QueryTarget q;
  if (int code = OpenQuery(ctx, cmd, o.range.point.point, o.range.point.type, &q); code != kExitOk) return code;
  constexpr int kPage = 1000;
  Samples page;
  if (const int s = page.Build(q.point.data_type, kPage); s != 0) return Fail(cmd, "kor_build_samples", s);
  // Type 2: both ends included; type 7 holds the last value to the end when
  // stepped.
  const int type = o.step ? 7 : 2;
  Table table({{"time"}, {"status", true}, {"value", true}});
  table.Stream(ctx.output());
  Progress progress(ctx.progress(), "resample", points);
  int64_t done = 0;
  while (done < points) {
    // Each page starts at a time worked out from the start of the range, not from the last time
    // returned, so the pages keep to one grid. With 2500 points they start at points 0, 1000 and
    // 2000.
    const kor_time start = FromMicros(ToMicros(from) + done * step);
    const int want = static_cast<int>(std::min<int64_t>(kPage, points - done));
    int count = 0;
    // Asks for at least 2 samples even when 1 is wanted. With 1001 points the second page wants 1
    // and asks for 2; the row loop below stops at `want` and drops the extra one.
    const int s = zel_get_events(q.repository.index, q.point.id, 0, 0, &start, &to, &every, 0, type, 0,
                                 o.step ? 1 : 0, std::max(want, 2), &count, page.data(), nullptr, 0, 0);
    if (s != 0) return Fail(cmd, "zel_get_events", s, q.repository.name);
    if (count == 0) break;  // the point has no stored data at all
    for (int i = 0; i < count && i < want; ++i) {
      table.AddRow({TimeCell(page[i].time), IntCell(page[i].status), SampleValueCell(page[i])});
    }
    // The smaller of the two keeps `done` from passing `points` when the library returns the extra
    // sample. It is at least 1 after the zero check above, so the loop always moves on.
    done += std::min(count, want);
    progress.Update(done);
    if (count < want) break;
  }
  progress.Finish();
  table.Print(ctx.output());
  return kExitOk;
}

// ---- stats -------------------------------------------------------------------

struct StatsOptions {
  RangeOptions range;
  std::string every;
  std::string align;
  bool time_weighted = false;
  bool step = false;
  int element = 0;
};

// Sizes the request from the range and period, refuses too many periods, and then reads them all
// in one call into a vector that is printed as one row per period.
int Stats(const Context& ctx, const StatsOptions& o) {
  const char* cmd = "stats";
  kor_time from{}, to{}, every{}, align{};
  if (int code = ReadRange(cmd, o.range, &from, &to); code != kExitOk) return code;
  if (int code = ReadPeriodOption(cmd, "--every", o.every, kor_time{0, 1}, &every); code != kExitOk) return code;
  if (!o.align.empty()) {
    if (int code = ReadTimeOption(cmd, "--align", o.align, &align); code != kExitOk) return code;
  }
  // Rounds up and adds one, because aligned periods can overlap both ends of the range. From 0 to
  // 9 s with --every 3s this gives 3 + 1 = 4; aligned at 1 s, the periods starting at -2, 1, 4 and
  // 7 s are indeed all touched.
  const int64_t periods = (ToMicros(to) - ToMicros(from) + ToMicros(every) - 1) / ToMicros(every) + 1;
  constexpr int64_t kMaxPeriods = 1000000;
  if (periods > kMaxPeriods) {
    return BadInput(cmd, "the range holds " + std::to_string(periods) + " periods of --every " + o.every +
                             "; at most " + std::to_string(kMaxPeriods));
  }
  QueryTarget q;
  if (int code = OpenQuery(ctx, cmd, o.range.point.point, o.range.point.type, &q); code != kExitOk) return code;
  Selector selector;
  if (int code = PointSelector(q, o.element, cmd, &selector); code != kExitOk) return code;
  std::vector<Period> periods_read;
  // A null pointer, not a zero time, tells ReadStatistics that no alignment was asked for. The
  // narrowing of `periods` to int cannot lose anything because of the limit above.
  if (const int s = ReadStatistics(q, o.align.empty() ? nullptr : &align, from, to, every, o.time_weighted, o.step,
                                   selector, static_cast<int>(periods), &periods_read);
      s != 0) {
    return Fail(cmd, "zel_get_statistics", s, q.repository.name);
  }
  // The third column changes its name with the weighting, so a script that picks columns by name
  // must expect either "seconds" or "values".
  const char* weight = o.time_weighted ? "seconds" : "values";
  Table table({{"start"},          {"end"},          {weight, true},         {"unusable", true},
               {"min", true},      {"min_time", false, true}, {"max", true}, {"max_time", false, true},
               {"mean", true},     {"variance", true, true},  {"total", true, true},
               {"first", true, true}, {"first_time", false, true}, {"last", true, true},
               {"last_time", false, true}, {"mean_a", true, true}, {"weight_a", true, true},
               {"mean_b", true, true}, {"weight_b", true, true}, {"quality", true}});
  for (const Period& p : periods_read) {
    const stat_record& r = p.record;
    const kor_time start = p.start;
    // With zero weight the period has no values to describe, so its extremes, means and times are
    // printed as null. The weights, the unusable amount and the quality are still printed, which
    // keeps the empty period visible.
    const bool any = r.weight != 0;
    auto number = [&](double v) { return any ? RealCell(v) : NullCell(); };
    auto when = [&](const kor_time& t) { return any ? TimeCell(t) : NullCell(); };
    table.AddRow({TimeCell(start), TimeCell(r.period_time), RealCell(r.weight), RealCell(r.unusable),
                  number(r.min_value), when(r.min_time), number(r.max_value), when(r.max_time),
                  number(r.mean), number(r.variance), number(r.total), number(r.first_value),
                  when(r.first_time), number(r.last_value), when(r.last_time), number(r.mean_a),
                  RealCell(r.weight_a), number(r.mean_b), RealCell(r.weight_b), IntCell(r.quality_level)});
  }
  table.Print(ctx.output());
  return kExitOk;
}

// ---- Registration ------------------------------------------------------------

void AddQueries(CLI::App& app, Context& ctx) {
  // The option structs are static because CLI11 keeps pointers to their fields and writes to them
  // during parsing, after this function has returned. For the same reason the callbacks can use
  // them without capturing them, while `ctx` is captured by reference and must outlive the app.
  static GetOptions get;
  CLI::App* g = app.add_subcommand("get", "a point's newest value, or its value at a time");
  AddPointOptions(g, &get.point);
  g->add_option("--at", get.at, "the time (default: the newest stored event)");
  g->add_option("--mode", get.mode, "with --at: exact, interpolated (default), before or after")
      ->check(CLI::IsMember({"exact", "interpolated", "before", "after"}));
  g->add_flag("--step", get.step, "each value holds until the next event");
  g->callback([&ctx] { ctx.Run([&ctx] { return Get(ctx, get); }); });

  static HistoryOptions history;
  CLI::App* h = app.add_subcommand("history", "a point's stored events over a range");
  AddRangeOptions(h, &history.range);
  h->add_option("--max", history.max, "at most this many events")->check(CLI::PositiveNumber);
  h->callback([&ctx] { ctx.Run([&ctx] { return History(ctx, history); }); });

  static ResampleOptions resample;
  CLI::App* r = app.add_subcommand("resample", "evenly spaced values of a point over a range");
  AddRangeOptions(r, &resample.range);
  r->add_option("--every", resample.every, "the spacing (at least 1s)")->required();
  r->add_flag("--step", resample.step, "stepped: each value holds until the next event, and to the end");
  r->callback([&ctx] { ctx.Run([&ctx] { return Resample(ctx, resample); }); });

  static StatsOptions stats;
  CLI::App* s = app.add_subcommand("stats", "statistics of a point per period");
  AddRangeOptions(s, &stats.range);
  s->add_option("--every", stats.every, "the period length")->required();
  s->add_option("--align", stats.align, "periods start at this time plus whole periods (default: at --from)");
  s->add_flag("--time-weighted", stats.time_weighted,
              "weigh values by time, the line between events integrated (default: each value counts once)");
  s->add_flag("--step", stats.step, "each value holds until the next event");
  s->add_option("--element", stats.element,
                "the group element to aggregate, from 1 (default: the first float, double or bit field)")
      ->check(CLI::PositiveNumber);
  s->callback([&ctx] { ctx.Run([&ctx] { return Stats(ctx, stats); }); });
}

}  // namespace
}  // namespace zelhist

ZELHIST_COMMANDS(80, zelhist::AddQueries);
