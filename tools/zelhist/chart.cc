// The trend chart, drawn with cairo.
#include "chart.h"

#include <cairo-svg.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "kor.h"

namespace zelhist {
namespace {

// Pixels kept free around the plot area for the labels: an 800 x 400 image leaves 696 x 312 for
// the plot.
constexpr double kMarginLeft = 80, kMarginRight = 24, kMarginTop = 32, kMarginBottom = 56;
constexpr double kFontSize = 11;

// A point needs both a value and a status of 0 or more other than 2 and 6. Status -1 is neither
// usable nor bad, so it breaks the line without being shaded, while a status of 0 without a value
// counts as bad.
bool Usable(const ChartPoint& p) { return p.has_value && p.status >= 0 && p.status != 2 && p.status != 6; }
// A bad value: a status that is not usable and is not "no data" (-1).
bool Bad(const ChartPoint& p) { return !Usable(p) && p.status != -1; }

// A step of 1, 2 or 5 times a power of ten, giving about `want` steps.
double NiceStep(double span, int want) {
  // A span of 11 with 6 steps wanted gives raw 1.83 and power 1; 1 is too small, so the step
  // becomes 2.
  const double raw = span / std::max(want, 1);
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0, 10.0}) {
    if (m * power >= raw) return m * power;
  }
  return 10 * power;
}

// The value axis: the data's range, widened a little, on nice numbers.
void ValueRange(const ChartData& d, double* v0, double* v1) {
  double lo = INFINITY, hi = -INFINITY;
  auto take = [&](double v) {
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  };
  for (const ChartPoint& p : d.line) {
    // The status is not asked here, so values the line leaves out still widen the axis.
    if (p.has_value) take(p.v);
  }
  for (const ChartPoint& p : d.events) {
    if (p.has_value) take(p.v);
  }
  for (const ChartBand& b : d.bands) take(b.low), take(b.high);
  // Without any value lo stays above hi, and the axis falls back to 0 .. 1 before padding.
  if (!(lo <= hi)) lo = 0, hi = 1;
  // Flat data would give an empty range, and ChartGeometry::Y divides by it. If every value is 5,
  // this makes 4 .. 6, and the padding then 3.9 .. 6.1.
  if (hi - lo < 1e-12 * std::max(1.0, std::fabs(hi))) lo -= 1, hi += 1;
  const double pad = (hi - lo) * 0.05;
  *v0 = lo - pad;
  *v1 = hi + pad;
}

// Time ticks: steps that suit a clock, aligned on local (or UTC) time.
double TimeStep(double span, double pixels) {
  static const double kSteps[] = {1,     2,     5,     10,    15,     30,     60,     120,     300,
                                  600,   900,   1800,  3600,  7200,   10800,  21600,  43200,   86400,
                                  172800, 604800, 1209600, 2592000, 7776000, 15552000, 31536000};
  // One label per 110 pixels or so, but room for at least two. On 696 pixels want is 6.3, so an
  // hour gets steps of 600 s (6 of them), since 300 s would give 12.
  const double want = std::max(2.0, pixels / 110);
  for (double s : kSteps) {
    if (span / s <= want) return s;
  }
  // Spans too long for the table take whole multiples of its last step, 365 days.
  return kSteps[std::size(kSteps) - 1] * std::ceil(span / want / kSteps[std::size(kSteps) - 1]);
}

bool Fields(double t, bool utc, std::tm* out) {
  // floor, not the cast alone, which would round times before 1970 towards zero: -0.5 belongs to
  // second -1.
  const time_t s = static_cast<time_t>(std::floor(t));
  return utc ? gmtime_r(&s, out) != nullptr : localtime_r(&s, out) != nullptr;
}

void Text(cairo_t* cr, double x, double y, const std::string& text, double align_x, double align_y) {
  cairo_text_extents_t e;
  cairo_text_extents(cr, text.c_str(), &e);
  // Alignment 0 puts the left or top edge of the ink at the point, 0.5 its middle, 1 its right or
  // bottom edge. The bearings are taken off because cairo places text by its origin, not by its
  // ink.
  cairo_move_to(cr, x - e.width * align_x - e.x_bearing, y - e.height * align_y - e.y_bearing);
  cairo_show_text(cr, text.c_str());
}

void Draw(cairo_t* cr, const ChartData& d, const ChartGeometry& g) {
  const double left = g.left, right = g.right, top = g.top, bottom = g.bottom;
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, kFontSize);

  // Everything that belongs to the data stays inside the plot area.
  cairo_save(cr);
  cairo_rectangle(cr, left, top, right - left, bottom - top);
  cairo_clip(cr);
  cairo_set_source_rgb(cr, 1.0, 0.86, 0.86);
  for (size_t i = 0; i < d.line.size(); ++i) {
    if (!Bad(d.line[i])) continue;
    // The last point has no successor, so its shading runs to the end of the axis.
    const double t1 = i + 1 < d.line.size() ? d.line[i + 1].t : d.t1;
    const double x0 = g.X(d.line[i].t, d), x1 = g.X(t1, d);
    // At least one pixel wide, so that a very short bad stretch still shows.
    cairo_rectangle(cr, x0, top, std::max(1.0, x1 - x0), bottom - top);
  }
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 0.84, 0.93, 0.84);
  for (const ChartBand& b : d.bands) {
    // Pixel rows count downwards, so the high value gives the upper edge, y0.
    const double x0 = g.X(b.t0, d), x1 = g.X(b.t1, d), y0 = g.Y(b.high), y1 = g.Y(b.low);
    cairo_rectangle(cr, x0, y0, std::max(1.0, x1 - x0), std::max(1.0, y1 - y0));
  }
  cairo_fill(cr);
  // Lifts the clip, as the axis labels lie outside the plot area.
  cairo_restore(cr);

  // Grid and labels of the value axis.
  const double vstep = NiceStep(g.v1 - g.v0, 6);
  cairo_set_line_width(cr, 1);
  for (double v = std::ceil(g.v0 / vstep) * vstep; v <= g.v1; v += vstep) {
    // The half pixel centres a line of width 1 on one pixel row; on a whole number it would smear
    // over two.
    const double y = std::round(g.Y(v)) + 0.5;
    cairo_set_source_rgb(cr, 0.88, 0.88, 0.88);
    cairo_move_to(cr, left, y);
    cairo_line_to(cr, right, y);
    cairo_stroke(cr);
    char label[32];
    // Repeated adding can leave a tiny remainder at zero, and ceil can give negative zero; both
    // are printed as 0.
    std::snprintf(label, sizeof label, "%g", std::fabs(v) < vstep * 1e-9 ? 0.0 : v);
    cairo_set_source_rgb(cr, 0.2, 0.2, 0.2);
    Text(cr, left - 6, y, label, 1.0, 0.5);
  }
  // Grid and labels of the time axis.
  const double span = d.t1 - d.t0;
  const double tstep = TimeStep(span, right - left);
  std::tm first{};
  double offset = 0;
  // The offset in force at t0 serves the whole axis, and the zone label below.
  if (!d.utc && Fields(d.t0, false, &first)) offset = static_cast<double>(first.tm_gmtoff);
  // Steps up to a day fall on the clock's multiples; longer ones on midnights.
  const double unit = tstep <= 86400 ? tstep : 86400;
  // Rounds up in local time, then goes back to UTC. With offset 3600 and daily steps, t0 = 100000
  // gives 172800 - 3600 = 169200, a local midnight.
  double t = std::ceil((d.t0 + offset) / unit) * unit - offset;
  int last_day = -1;
  for (int n = 0; t <= d.t1 && n < 1000; t += tstep, ++n) {
    const double x = std::round(g.X(t, d)) + 0.5;
    cairo_set_source_rgb(cr, 0.88, 0.88, 0.88);
    cairo_move_to(cr, x, top);
    cairo_line_to(cr, x, bottom);
    cairo_stroke(cr);
    std::tm f{};
    if (!Fields(t, d.utc, &f)) continue;
    char label[32];
    if (tstep < 60) {
      std::strftime(label, sizeof label, "%H:%M:%S", &f);
    } else if (tstep < 86400) {
      std::strftime(label, sizeof label, "%H:%M", &f);
    } else {
      std::strftime(label, sizeof label, "%m-%d", &f);
    }
    cairo_set_source_rgb(cr, 0.2, 0.2, 0.2);
    Text(cr, x, bottom + 6, label, 0.5, 0.0);
    // The date goes under the first label and under each label where the day changes; -1 matches
    // no tm_yday.
    if (tstep < 86400 && f.tm_yday != last_day) {
      std::strftime(label, sizeof label, "%Y-%m-%d", &f);
      Text(cr, x, bottom + 8 + kFontSize + 2, label, 0.5, 0.0);
    }
    last_day = f.tm_yday;
  }
  cairo_set_source_rgb(cr, 0.2, 0.2, 0.2);
  std::string zone = "UTC";
  if (!d.utc) {
    char text[64];
    // The sign is split off so that hours and minutes are taken from a positive number: -12600
    // gives UTC-03:30.
    const long o = static_cast<long>(offset), a = o < 0 ? -o : o;
    std::snprintf(text, sizeof text, "local time (UTC%c%02ld:%02ld)", o < 0 ? '-' : '+', a / 3600, a / 60 % 60);
    zone = text;
  }
  Text(cr, right, g.height - 6, zone, 1.0, 1.0);
  Text(cr, left, 10, d.title, 0.0, 0.0);
  // The frame.
  cairo_set_source_rgb(cr, 0.3, 0.3, 0.3);
  cairo_rectangle(cr, left + 0.5, top + 0.5, right - left - 1, bottom - top - 1);
  cairo_stroke(cr);

  cairo_save(cr);
  cairo_rectangle(cr, left, top, right - left, bottom - top);
  cairo_clip(cr);
  // The line: runs of usable values.
  cairo_set_source_rgb(cr, kLineColour[0], kLineColour[1], kLineColour[2]);
  cairo_set_line_width(cr, 2);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  bool drawing = false;
  double last_y = 0;
  for (size_t i = 0; i < d.line.size(); ++i) {
    const ChartPoint& p = d.line[i];
    if (!Usable(p)) {
      // Draws the run gathered so far; the next usable value starts a new one with a move, which
      // leaves the gap open.
      if (drawing) cairo_stroke(cr);
      drawing = false;
      continue;
    }
    const double x = g.X(p.t, d), y = g.Y(p.v);
    if (!drawing) {
      cairo_move_to(cr, x, y);
      drawing = true;
    } else {
      // Stepped: first across at the old value, then straight up or down to the new one.
      if (d.step) cairo_line_to(cr, x, last_y);
      cairo_line_to(cr, x, y);
    }
    last_y = y;
  }
  if (drawing) cairo_stroke(cr);
  // The stored events.
  for (const ChartPoint& p : d.events) {
    if (!p.has_value) continue;
    if (Bad(p)) {
      cairo_set_source_rgb(cr, 0.85, 0.1, 0.1);
    } else {
      cairo_set_source_rgb(cr, kLineColour[0], kLineColour[1], kLineColour[2]);
    }
    cairo_arc(cr, g.X(p.t, d), g.Y(p.v), 2.5, 0, 2 * M_PI);
    cairo_fill(cr);
  }
  cairo_restore(cr);
}

}  // namespace

ChartGeometry ChartLayout(int width, int height) {
  ChartGeometry g;
  g.width = width;
  g.height = height;
  g.left = kMarginLeft;
  g.top = kMarginTop;
  g.right = width - kMarginRight;
  g.bottom = height - kMarginBottom;
  return g;
}

namespace {

// The temporary file a chart is written into: created exclusively beside
// the target (never an existing file or a link someone left there).
struct Temporary {
  std::string path;
  int handle = -1;
  bool failed = false;  // a write did not go through

  bool Create(const std::string& target) {
    for (int n = 0; n < 100 && handle < 0; ++n) {
      path = target + ".tmp." + std::to_string(getpid()) + "." + std::to_string(n);
      // Exclusive creation fails when the name is taken, and the loop then tries the next number.
      handle = kor_openf(path.c_str(), KOR_O_RDWR | KOR_O_CREAT | KOR_O_EXCL, KOR_PERM_ALL);
    }
    return handle >= 0;
  }
  // Cleans up on every way out of DrawChart; a handle of -1 or an empty path means there is
  // nothing left to do for it.
  ~Temporary() {
    if (handle >= 0) kor_closef(handle);
    if (!path.empty()) {
      std::error_code ec;
      std::filesystem::remove(path, ec);
    }
  }
};

// cairo's stream writer: the bytes go to the temporary file.
cairo_status_t WriteBytes(void* closure, const unsigned char* data, unsigned int length) {
  auto* t = static_cast<Temporary*>(closure);
  while (length > 0 && !t->failed) {
    const int chunk = static_cast<int>(std::min(length, 1u << 20));
    // A short write counts as failed, and the flag stays set, so later calls write nothing more.
    if (kor_writef(t->handle, data, chunk) != chunk) t->failed = true;
    data += chunk;
    length -= static_cast<unsigned int>(chunk);
  }
  return t->failed ? CAIRO_STATUS_WRITE_ERROR : CAIRO_STATUS_SUCCESS;
}

}  // namespace

bool DrawChart(const ChartData& data, int width, int height, const std::string& path, bool svg,
               ChartGeometry* geometry, std::string* error) {
  ChartGeometry g = ChartLayout(width, height);
  ValueRange(data, &g.v0, &g.v1);
  *geometry = g;

  // Written beside the target, synced and renamed into place.
  Temporary file;
  if (!file.Create(path)) {
    // The last name tried is not ours, so the destructor must not remove it.
    file.path.clear();
    *error = "cannot create a file beside it";
    return false;
  }
  cairo_surface_t* surface = svg ? cairo_svg_surface_create_for_stream(WriteBytes, &file, width, height)
                                 : cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cr = cairo_create(surface);
  Draw(cr, data, g);
  cairo_status_t status = cairo_status(cr);
  cairo_destroy(cr);
  if (status == CAIRO_STATUS_SUCCESS && !svg) status = cairo_surface_write_to_png_stream(surface, WriteBytes, &file);
  // Finishing an SVG surface may still send bytes through WriteBytes, so the surface status,
  // file.failed and the sync are looked at only afterwards.
  cairo_surface_finish(surface);
  if (status == CAIRO_STATUS_SUCCESS) status = cairo_surface_status(surface);
  cairo_surface_destroy(surface);
  // Nothing of cairo is in use any more: its caches and the font
  // configuration are released, so that the program leaves nothing behind.
  cairo_debug_reset_static_data();
  FcFini();
  if (status == CAIRO_STATUS_SUCCESS && (file.failed || kor_syncf(file.handle) != 0)) {
    status = CAIRO_STATUS_WRITE_ERROR;
  }
  if (status != CAIRO_STATUS_SUCCESS) {
    *error = cairo_status_to_string(status);
    return false;
  }
  kor_closef(file.handle);
  // Keeps the destructor from closing the handle again.
  file.handle = -1;
  if (kor_renamef(file.path.c_str(), path.c_str()) != 0) {
    *error = "cannot rename it into place";
    return false;
  }
  // The temporary name is gone after the rename, so the destructor has nothing to remove.
  file.path.clear();
  return true;
}

}  // namespace zelhist
