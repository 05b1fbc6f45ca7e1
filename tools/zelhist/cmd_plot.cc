// plot: a trend chart of a point over a range, as PNG or SVG.
#include <cmath>
#include <cstdlib>
#include <memory>

#include "chart.h"
#include "command.h"
#include "query.h"
#include "times.h"

namespace zelhist {
namespace {

// Empty strings and zeros mean "not given": without a value, to becomes now, every draws no bands
// and title is made up from the point. The limits on width, height, type and element are set in
// AddPlot, and Plot relies on them.
struct PlotOptions {
  std::string point;
  int type = 0;
  std::string from, to, every;
  std::string output;
  int width = 1000, height = 500;
  bool step = false;
  int element = 0;
  std::string title;
};

// Whole seconds plus the fraction, so 10 s and 250000 microseconds give 10.25.
double Seconds(const kor_time& t) { return t.seconds + t.microseconds / 1e6; }

// The status is kept even when there is no value, because Plot later finds gaps by looking for
// status -1. NumberOf is not called for status -1 or -7, so p.v then keeps its initial value.
ChartPoint PointOf(const kor_sample& s, const Selector& selector) {
  ChartPoint p;
  p.t = Seconds(s.time);
  p.status = s.status;
  p.has_value = s.status != -1 && s.status != -7 && NumberOf(s, selector, &p.v);
  return p;
}

int Plot(const Context& ctx, const PlotOptions& o) {
  const char* cmd = "plot";
  kor_time from{}, to{}, every{};
  if (int code = ReadTimeOption(cmd, "--from", o.from, &from); code != kExitOk) return code;
  if (int code = ReadTimeOption(cmd, "--to", o.to.empty() ? "now" : o.to, &to); code != kExitOk) return code;
  if (int code = CheckRange(cmd, from, to); code != kExitOk) return code;
  // Equal ends would give data.t0 equal to data.t1, a time axis without length.
  if (ToMicros(from) == ToMicros(to)) return BadInput(cmd, "the range is empty: --from equals --to");
  if (!o.every.empty()) {
    if (int code = ReadPeriodOption(cmd, "--every", o.every, kor_time{0, 1}, &every); code != kExitOk) return code;
    // One day with --every of 60 s is 86400 / 60 = 1440 periods: refused at the default width of
    // 1000, accepted at 1440. The division drops a partial last period, which is why
    // ReadStatistics below is given width + 1.
    if ((ToMicros(to) - ToMicros(from)) / ToMicros(every) > o.width) {
      return BadInput(cmd, "--every " + o.every + " gives more periods than the chart has pixels");
    }
  }
  // The last four characters decide the format, in either case, so trend.PNG is accepted. A name
  // shorter than four characters leaves this empty and is refused below.
  std::string extension = o.output.size() >= 4 ? o.output.substr(o.output.size() - 4) : "";
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (extension != ".png" && extension != ".svg") {
    return BadInput(cmd, "-o " + o.output + ": the file name ends in .png or .svg");
  }
  QueryTarget q;
  if (int code = OpenQuery(ctx, cmd, o.point, o.type, &q); code != kExitOk) return code;
  Selector selector;
  if (int code = PointSelector(q, o.element, cmd, &selector); code != kExitOk) return code;
  std::string why;

  ChartData data;
  data.t0 = Seconds(from);
  data.t1 = Seconds(to);
  data.step = o.step;
  data.utc = ctx.utc;
  data.title = o.title.empty() ? "point " + std::to_string(q.point.id) + " (" + q.repository.name + ")" : o.title;
  // The line: the best fit over one interval per pixel column, which keeps
  // each column's first, last, highest, lowest and first exceptional event
  // and marks the gaps between file sets (status -1).
  const ChartGeometry layout = ChartLayout(o.width, o.height);
  // At least one column, so that the sample count below stays usable whatever the layout leaves
  // for the plot area.
  const int columns = std::max(1, static_cast<int>(layout.right - layout.left));
  // Five kept events per column plus two: 900 columns make 4502 samples. The same number sizes the
  // buffer and is passed to zel_get_events as its limit, so the two must stay equal.
  const int max = 2 + 5 * columns;
  Samples line;
  if (const int s = line.Build(q.point.data_type, max); s != 0) return Fail(cmd, "kor_build_samples", s);
  int count = 0;
  if (const int s = zel_get_events(q.repository.index, q.point.id, selector.kind, selector.index, &from, &to,
                                   nullptr, 0, 3, 0, o.step ? 1 : 0, max, &count, line.data(), nullptr, 0, 0);
      s != 0) {
    return Fail(cmd, "zel_get_events", s, q.repository.name);
  }
  // The buffer holds max samples, but just the first count of them were filled.
  for (int i = 0; i < count; ++i) data.line.push_back(PointOf(line[i], selector));
  // The stored events as dots, when they are few enough to tell apart.
  const int64_t dots = columns / 4;
  // Asking for one event more than the limit shows whether there are too many. With 900 columns
  // dots is 225, and a 226th event means that no dots are drawn.
  std::vector<ChartPoint> events;
  if (const int s = ReadHistory(q, from, to, dots + 1,
                                [&](const kor_sample& e) { events.push_back(PointOf(e, selector)); });
      s != 0) {
    return Fail(cmd, "zel_get_events", s, q.repository.name);
  }
  // All or nothing: a cut-off list would show dots at one end of the range and suggest that the
  // rest has no events.
  if (static_cast<int64_t>(events.size()) <= dots) data.events = std::move(events);
  // Statistics bands.
  if (!o.every.empty()) {
    std::vector<Period> periods;
    if (const int s = ReadStatistics(q, nullptr, from, to, every, true, o.step, selector, o.width + 1, &periods); s != 0) {
      return Fail(cmd, "zel_get_statistics", s, q.repository.name);
    }
    for (const Period& p : periods) {
      // A period of weight 0 gets no band, so the chart stays open there.
      if (p.record.weight == 0) continue;
      data.bands.push_back(ChartBand{Seconds(p.start), Seconds(p.record.period_time), p.record.min_value,
                                     p.record.max_value});
    }
  }

  // DrawChart fills g with the final pixel and value bounds. The JSON output reports these, so
  // that a reader can map pixels back to times and values.
  ChartGeometry g;
  if (!DrawChart(data, o.width, o.height, o.output, extension == ".svg", &g, &why)) {
    return Fail(cmd, "write the chart (" + why + ")", ZEL_FILE_IO, o.output);
  }
  // The gaps: stretches without data between usable values.
  Json gaps = Json::array();
  // NAN stands for "no usable value yet", so missing data before the first usable value is not
  // reported as a gap.
  double last_usable = NAN;
  bool in_gap = false;
  for (const ChartPoint& p : data.line) {
    const bool usable = p.has_value && UsableStatus(p.status);
    // Usable at 10, status -1 at 20 and 30, usable at 40 gives one gap from 10 to 40. A gap still
    // open at the end of the line is not listed, and an unusable value with another status does
    // not open one.
    if (p.status == -1 && !std::isnan(last_usable)) in_gap = true;
    if (usable) {
      if (in_gap) gaps.push_back({{"from_seconds", last_usable}, {"to_seconds", p.t}});
      in_gap = false;
      last_usable = p.t;
    }
  }
  const OutputOptions out = ctx.output();
  if (out.format == Format::kJson) {
    PrintJson({{"file", o.output},
               {"width", g.width},
               {"height", g.height},
               {"plot", {{"left", g.left}, {"top", g.top}, {"right", g.right}, {"bottom", g.bottom}}},
               {"from", JsonTime(from, out)},
               {"to", JsonTime(to, out)},
               {"from_seconds", data.t0},
               {"to_seconds", data.t1},
               {"value_min", g.v0},
               {"value_max", g.v1},
               {"samples", data.line.size()},
               {"events", data.events.size()},
               {"bands", data.bands.size()},
               {"gaps", gaps}});
  } else {
    std::printf("%s: point %d from %s to %s drawn into %s (%d x %d pixels, %zu values, %zu gaps)\n",
                q.repository.name.c_str(), q.point.id, IsoTime(from, out.utc, false).c_str(),
                IsoTime(to, out.utc, false).c_str(), o.output.c_str(), g.width, g.height, data.line.size(),
                gaps.size());
  }
  return kExitOk;
}

// The options are static because the callback runs after this function has returned. ctx is
// captured by reference and must therefore outlive the parsing of the command line.
void AddPlot(CLI::App& app, Context& ctx) {
  static PlotOptions o;
  CLI::App* plot = app.add_subcommand("plot", "a trend chart of a point (PNG or SVG)");
  plot->add_option("POINT", o.point, "point id (or A:B for A * 1024 + B)")->required();
  plot->add_option("--type", o.type, "data type (map id) to read the values in")->check(CLI::PositiveNumber);
  plot->add_option("--from", o.from, "start of the range")->required();
  plot->add_option("--to", o.to, "end of the range (default: now)");
  plot->add_option("--every", o.every, "draw each period's lowest to highest value as a band");
  plot->add_option("-o,--output", o.output, "the chart's file: NAME.png or NAME.svg")->required();
  plot->add_option("--width", o.width, "pixels (default 1000)")->check(CLI::Range(200, 10000));
  plot->add_option("--height", o.height, "pixels (default 500)")->check(CLI::Range(150, 10000));
  plot->add_flag("--step", o.step, "a stepped line: each value holds until the next event");
  plot->add_option("--element", o.element, "the group element to draw, from 1 (default: the first number)")
      ->check(CLI::PositiveNumber);
  plot->add_option("--title", o.title, "the chart's title (default: the point and its repository)");
  plot->callback([&ctx] { ctx.Run([&ctx] { return Plot(ctx, o); }); });
}

}  // namespace
}  // namespace zelhist

ZELHIST_COMMANDS(100, zelhist::AddPlot);
