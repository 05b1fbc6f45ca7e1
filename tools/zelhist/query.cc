// Options of a point and a range, and reading a point's history.
#include "query.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "times.h"

namespace zelhist {

// Turns the text options of a query into checked values, opens what the query needs and reads a
// point's events or period statistics. The option readers and CheckRange print their own refusal
// and return an exit code. OpenQuery fills the QueryTarget that the later functions take, so it
// has to succeed first. ReadHistory and ReadStatistics return a status instead and leave the
// printing to the caller.
int ReadTimeOption(const char* command, const char* option, const std::string& text, kor_time* out) {
  std::string why;
  if (ParseTime(text, out, &why)) return kExitOk;
  return BadInput(command, std::string(option) + ": cannot read time '" + text + "': " + why);
}

// *out may already hold a refused duration, so use it only after kExitOk.
int ReadPeriodOption(const char* command, const char* option, const std::string& text,
                     const kor_time& minimum, kor_time* out) {
  std::string why;
  if (!ParseDuration(text, out, &why)) {
    return BadInput(command, std::string(option) + ": cannot read duration '" + text + "': " + why);
  }
  if (ToMicros(*out) <= 0) return BadInput(command, std::string(option) + ": the duration must be positive");
  if (ToMicros(*out) < ToMicros(minimum)) {
    return BadInput(command, std::string(option) + ": " + text + " is shorter than " + DurationText(minimum));
  }
  return kExitOk;
}

// Equal ends pass, which gives a range of a single instant.
int CheckRange(const char* command, const kor_time& from, const kor_time& to) {
  if (ToMicros(from) <= ToMicros(to)) return kExitOk;
  return BadInput(command, "the range runs backwards: --from " + IsoTime(from, false, from.microseconds != 0) +
                               " is after --to " + IsoTime(to, false, to.microseconds != 0));
}

// Each step needs the one before: the directory is set before connecting, repository names come
// from the connected system, and the point is looked up in that repository. After a later failure
// the open connection stays in target and closes when target is destroyed.
int OpenQuery(const Context& ctx, const char* command, const std::string& point, int type,
              QueryTarget* target) {
  if (int code = UseSystemDirectory(ctx, "", command, &target->dir); code != kExitOk) return code;
  if (int code = target->connection.OpenOrFail(command, target->dir); code != kExitOk) return code;
  if (int code = FindRepository(ctx.repository, command, &target->repository); code != kExitOk) return code;
  return ResolvePoint(target->connection, target->repository, point, type, command, &target->point);
}

// The sample handed to visit lies in a buffer that the next page reuses, so visit must copy what
// it wants to keep. A non-zero status can follow events already delivered from earlier pages.
int ReadHistory(const QueryTarget& target, const kor_time& from, const kor_time& to, int64_t limit,
                const std::function<void(const kor_sample&)>& visit,
                const std::function<void(double)>& progress) {
  constexpr int kPage = 1000;
  Samples page;
  if (const int s = page.Build(target.point.data_type, kPage); s != 0) return s;
  kor_time start = from;
  const double span = kor_time_diff(&to, &from);
  int64_t seen = 0;
  for (;;) {
    int count = 0;
    const int s = zel_get_events(target.repository.index, target.point.id, 0, 0, &start, &to, nullptr, 0, 4,
                                 0, 0, kPage, &count, page.data(), nullptr, 0, 0);
    if (s != 0) return s;
    for (int i = 0; i < count; ++i) {
      visit(page[i]);
      if (limit > 0 && ++seen >= limit) return 0;
    }
    // A short page is the last one: 2500 events come as 1000, 1000 and 500. With exactly 2000, a
    // third query returns none and the read ends here.
    if (count < kPage) return 0;
    // Each point's events have rising times, so the next page starts just
    // after the last event of this one.
    const kor_time last = page[count - 1].time;
    // With from equal to to the span is 0 and the fraction would divide by zero.
    if (progress && span > 0) progress(kor_time_diff(&last, &from) / span);
    start = FromMicros(ToMicros(last) + 1);
    // A last event at to itself puts start past the end, so there is nothing left to ask for.
    if (ToMicros(start) > ToMicros(to)) return 0;
  }
}

// Builds one sample only for the layout of the data type; no events are read.
int PointSelector(const QueryTarget& target, int element, const char* command, Selector* out) {
  Samples shape;
  if (const int s = shape.Build(target.point.data_type, 1); s != 0) return Fail(command, "kor_build_samples", s);
  std::string why;
  if (!ChooseSelector(shape[0], element, out, &why)) {
    return BadInput(command, "point " + std::to_string(target.point.id) + ": " + why);
  }
  return kExitOk;
}

int ReadStatistics(const QueryTarget& target, const kor_time* align, const kor_time& from, const kor_time& to,
                   const kor_time& period, bool time_weighted, bool step, const Selector& selector,
                   int max_periods, std::vector<Period>* out) {
  out->clear();
  // The library's thresholds: over 1 % unusable is level 1, over 50 % level 2.
  zel_qlevel_threshold(0, 0);
  stat_record* raw = nullptr;
  int count = 0;
  const int s = zel_get_statistics(target.repository.index, target.point.id, align, &from, &to, &period, 0,
                                   target.point.data_type, time_weighted ? 1 : 0, step ? 1 : 0, selector.kind,
                                   selector.index, max_periods, nullptr, 0, &raw, &count, 0);
  // Takes ownership before the status test, so the array is freed on the error return too; free
  // accepts null.
  std::unique_ptr<stat_record, decltype(&std::free)> records(raw, &std::free);
  if (s != 0) return s;
  // Record i holds the figures of a period and record i - 1 the time it starts, so record 0
  // supplies only a time: a count of 3 reads records 0 to 3 and yields three periods.
  for (int i = 1; i <= count; ++i) {
    // Copied out whole: the doubles lie at 4-byte offsets.
    Period p;
    std::memcpy(&p.record, &records.get()[i], sizeof p.record);
    std::memcpy(&p.start, &records.get()[i - 1].period_time, sizeof p.start);
    out->push_back(p);
  }
  return 0;
}

}  // namespace zelhist
