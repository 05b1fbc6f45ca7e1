// chart.h - a trend chart of one point drawn with cairo, as PNG or SVG.
//
// What the chart shows, from the back to the front:
//   - stretches of values with a bad status (not usable, not "no data"),
//     shaded light red from the event to the next one;
//   - statistics bands (the lowest to the highest value of each period),
//     light green;
//   - the grid, the axes and their labels (times in local time or UTC);
//   - the line through the values with a usable status, straight or
//     stepped; a value that is not usable ends it, so gaps (status -1, no
//     data) and bad stretches stay open;
//   - the stored events as dots (red for a bad status).
// The line is drawn in kLineColour, which nothing else uses, so that a
// reader of the image can tell its pixels from the rest.
#ifndef ZEL_TOOLS_ZELHIST_CHART_H
#define ZEL_TOOLS_ZELHIST_CHART_H

#include <string>
#include <vector>

namespace zelhist {

struct ChartPoint {
  double t = 0;         // seconds since 1970 (UTC)
  double v = 0;         // the value, when has_value
  int status = 0;
  bool has_value = false;  // a finite number could be read
};

struct ChartBand {
  double t0 = 0, t1 = 0;  // the period
  double low = 0, high = 0;
};

struct ChartData {
  double t0 = 0, t1 = 0;           // the time axis
  std::vector<ChartPoint> line;    // in rising time
  std::vector<ChartPoint> events;  // stored events, drawn as dots
  std::vector<ChartBand> bands;
  bool step = false;  // stepped line: a value holds until the next one
  bool utc = false;   // time labels in UTC
  std::string title;
};

// Where the plot area lies in the image, and the value axis.
struct ChartGeometry {
  int width = 0, height = 0;
  double left = 0, top = 0, right = 0, bottom = 0;  // the plot area, pixels
  double v0 = 0, v1 = 0;                            // values at bottom and top

  double X(double t, const ChartData& d) const { return left + (t - d.t0) / (d.t1 - d.t0) * (right - left); }
  double Y(double v) const { return bottom - (v - v0) / (v1 - v0) * (bottom - top); }
};

// RGB of the line, each 0 .. 1.
inline constexpr double kLineColour[3] = {0.10, 0.30, 0.85};

// The plot area of a width x height chart (the value axis not yet set).
ChartGeometry ChartLayout(int width, int height);

// Draws the chart into a width x height image at path (PNG, or SVG when
// svg is true). The file is written into a new file beside path (created
// exclusively), synced and renamed into place, so path holds the old file
// or the whole new one. Returns true, or false with
// *error set (path is as it was, and no temporary file stays).
bool DrawChart(const ChartData& data, int width, int height, const std::string& path, bool svg,
               ChartGeometry* geometry, std::string* error);

}  // namespace zelhist

#endif  // ZEL_TOOLS_ZELHIST_CHART_H
