// zelhist plot: the chart a person sees, read back from the PNG with cairo.
#include <cairo.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "tests/tools/zelhist_fixture.h"

namespace zel::test {
namespace {

std::string Iso(const kor_time& t) { return zelhist::IsoTime(t, true, t.microseconds != 0); }

// A decoded PNG.
class Image {
 public:
  // On a missing or broken file cairo returns a surface in an error state, not null, so the
  // destructor still has something to destroy. Check ok() before reading any pixel: such a surface
  // has no data.
  explicit Image(const std::string& path) : surface_(cairo_image_surface_create_from_png(path.c_str())) {}
  ~Image() { cairo_surface_destroy(surface_); }
  bool ok() const { return cairo_surface_status(surface_) == CAIRO_STATUS_SUCCESS; }
  int width() const { return cairo_image_surface_get_width(surface_); }
  int height() const { return cairo_image_surface_get_height(surface_); }
  // r, g, b of a pixel (the charts are opaque).
  void Pixel(int x, int y, int* r, int* g, int* b) const {
    const unsigned char* data = cairo_image_surface_get_data(surface_);
    uint32_t p = 0;
    // Rows are found by the stride, which may be wider than 4 bytes times the width. The pixel is
    // copied as one native 32-bit word, so the shifts hold on either byte order. Nothing is
    // checked here: x and y must lie inside the image.
    std::memcpy(&p, data + static_cast<size_t>(y) * cairo_image_surface_get_stride(surface_) + 4 * x, 4);
    *r = (p >> 16) & 0xFF, *g = (p >> 8) & 0xFF, *b = p & 0xFF;
  }
  // A pixel of the line (its blue, at least half covered).
  bool Line(int x, int y) const {
    // Outside the image counts as no line, so callers may search a window that crosses the edge.
    if (x < 0 || y < 0 || x >= width() || y >= height()) return false;
    int r, g, b;
    Pixel(x, y, &r, &g, &b);
    // Grey and white fail because their channels are equal: (200, 200, 200) gives differences of
    // 0. A blue such as (100, 150, 220) passes with 120 over red and 70 over green.
    return b > 150 && b - r > 70 && b - g > 40;
  }

 private:
  // Owned: the destructor gives up the one reference the constructor got, so an Image is used in
  // place and not copied.
  cairo_surface_t* surface_;
};

class ZelhistPlot : public ZelhistFixture {
 protected:
  struct Geometry {
    double left, top, right, bottom, t0, t1, v0, v1;
    int X(double t) const { return static_cast<int>(std::lround(left + (t - t0) / (t1 - t0) * (right - left))); }
    // Pixel rows grow downwards, so v0 lands on bottom and v1 on top. With top 50, bottom 350 and
    // values 0 to 100, the value 25 gives 350 - 0.25 * 300 = 275. The value range must not be
    // empty.
    int Y(double v) const { return static_cast<int>(std::lround(bottom - (v - v0) / (v1 - v0) * (bottom - top))); }
  };
  static Geometry GeometryOf(const nlohmann::json& doc) {
    const auto& p = doc["plot"];
    // Filled by position, so this order must match the members of Geometry. The figures are those
    // the tool reports, so the tests follow a change of margins or axis range.
    return Geometry{p["left"], p["top"], p["right"], p["bottom"], doc["from_seconds"], doc["to_seconds"],
                    doc["value_min"], doc["value_max"]};
  }
  // The range runs from the first to the last event of point 1, with the gap inside it. The tests
  // need --json for the geometry and the band count.
  std::vector<std::string> PlotArgs(const std::string& out, int width = 900, int height = 400) {
    return {"plot", "1", "--from", Iso(Point1Time(0)), "--to", Iso(Point1Time(2 * kMinutes - 1)), "-o", out,
            "--width", std::to_string(width), "--height", std::to_string(height), "--json"};
  }
};

TEST_F(ZelhistPlot, TheLineLiesWhereTheValuesSayAndTheGapStaysOpen) {
  TempDir scratch;
  const std::string png = scratch.Join("trend.png");
  const ToolRun run = RunZelhist(PlotArgs(png));
  ASSERT_EQ(run.code, 0) << run.err;
  const nlohmann::json doc = run.Json();
  const Geometry g = GeometryOf(doc);
  Image image(png);
  ASSERT_TRUE(image.ok());
  EXPECT_EQ(image.width(), 900);
  EXPECT_EQ(image.height(), 400);
  // At events whose neighbours are good, the line passes through the value,
  // and nowhere else in that column.
  for (int i : {10, 30, 47, 75, 100, 110}) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(Point1Status(i - 1) == 0 && Point1Status(i) == 0 && Point1Status(i + 1) == 0);
    const int x = g.X(Point1Time(i).seconds), y = g.Y(Point1Value(i));
    bool near = false;
    // Two pixels each way absorb the rounding of X and Y.
    for (int dx = -2; dx <= 2; ++dx) {
      for (int dy = -2; dy <= 2; ++dy) near = near || image.Line(x + dx, y + dy);
    }
    EXPECT_TRUE(near) << "no line at " << x << "," << y;
    for (int yy = static_cast<int>(g.top) + 1; yy < g.bottom - 1; ++yy) {
      // Leaves room for the slope and thickness of the line: with y at 200, rows 194 to 206 are
      // passed over and 193 and 207 must be clear.
      if (std::abs(yy - y) > 6) {
        EXPECT_FALSE(image.Line(x, yy)) << "line at " << x << "," << yy;
      }
    }
  }
  // Between the last event before the gap and the first after it (and
  // clear of their dots): nothing.
  const int gap_from = g.X(Point1Time(kMinutes - 1).seconds) + 5, gap_to = g.X(Point1Time(kMinutes).seconds) - 5;
  // Makes sure the scan below covers a real stretch; with the ends crossed it would look at no
  // column and pass.
  ASSERT_GT(gap_to - gap_from, 100);
  int drawn = 0;
  for (int x = gap_from; x <= gap_to; ++x) {
    for (int y = static_cast<int>(g.top) + 1; y < g.bottom - 1; ++y) drawn += image.Line(x, y);
  }
  EXPECT_EQ(drawn, 0);
  ASSERT_EQ(doc["gaps"].size(), 1u);
  EXPECT_EQ(doc["gaps"][0]["from_seconds"], Point1Time(kMinutes - 1).seconds);
  EXPECT_EQ(doc["gaps"][0]["to_seconds"], Point1Time(kMinutes).seconds);
  // The stretch after a bad value (status 2 at event 5) is shaded.
  int r, gr, b;
  image.Pixel((g.X(Point1Time(5).seconds) + g.X(Point1Time(6).seconds)) / 2, static_cast<int>(g.top) + 4, &r, &gr, &b);
  // A reddish tint: plain white fails, as its green and blue are 255.
  EXPECT_TRUE(r > 240 && gr < 235 && b < 235) << r << " " << gr << " " << b;
  EXPECT_EQ(doc["events"], 2 * kMinutes) << "few enough to show as dots";
}

TEST_F(ZelhistPlot, SvgBandsAndRefusals) {
  TempDir scratch;
  std::vector<std::string> args = PlotArgs(scratch.Join("trend.svg"));
  args.insert(args.end(), {"--every", "15m", "--step"});
  ToolRun run = RunZelhist(args);
  ASSERT_EQ(run.code, 0) << run.err;
  // A band per quarter with values, as the library's statistics give them.
  const kor_time from_time = Point1Time(0), to_time = Point1Time(2 * kMinutes - 1), quarter{900, 0};
  stat_record* records = nullptr;
  int count = 0;
  ASSERT_EQ(zel_get_statistics(0, 1, nullptr, &from_time, &to_time, &quarter, 0, float_type_, 1, 1, -1, -1, 100,
                               nullptr, 0, &records, &count, 0),
            0);
  int with_values = 0;
  // Periods are read from index 1 through count; entry 0 is passed over.
  for (int i = 1; i <= count; ++i) {
    double weight = 0;
    // Copied bytewise, so the read does not depend on how the field is aligned in the record.
    std::memcpy(&weight, reinterpret_cast<const char*>(&records[i]) + offsetof(stat_record, weight), sizeof weight);
    with_values += weight != 0;
  }
  std::free(records);
  EXPECT_EQ(count, 10);
  // Without an empty quarter, the band count below could not tell bands with values from all
  // periods.
  EXPECT_LT(with_values, count) << "a quarter in the gap";
  EXPECT_EQ(run.Json()["bands"], with_values);
  const std::string svg = ReadFile(scratch.Join("trend.svg")).value_or("");
  EXPECT_NE(svg.find("<svg"), std::string::npos);

  const std::string from = Iso(Point1Time(0)), to = Iso(Point1Time(10));
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  // Code 2 is input refused, code 1 a failure while writing the chart.
  const Case cases[] = {
      {{"plot", "1", "--from", from, "--to", to, "-o", scratch.Join("a.jpg")}, 2,
       "zelhist: plot: -o " + scratch.Join("a.jpg") + ": the file name ends in .png or .svg\n"},
      {{"plot", "1", "--from", from, "--to", from, "-o", scratch.Join("a.png")}, 2,
       "zelhist: plot: the range is empty: --from equals --to\n"},
      {{"plot", "4", "--from", from, "--to", to, "-o", scratch.Join("a.png")}, 2,
       "zelhist: plot: point 4: the value is not a float, a double or a bit field, the numbers statistics and plots "
       "take\n"},
      {{"plot", "1", "--from", from, "--to", Iso(Point1Time(2 * kMinutes - 1)), "--every", "1s", "-o",
        scratch.Join("a.png")},
       2,
       "zelhist: plot: --every 1s gives more periods than the chart has pixels\n"},
      {{"plot", "1", "--from", from, "--to", to, "-o", scratch.Join("none/a.png")}, 1,
       "zelhist: plot: write the chart (cannot create a file beside it): status 7: " +
           MessageText(ZEL_FILE_IO, scratch.Join("none/a.png")) + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    run = RunZelhist(c.args);
    EXPECT_EQ(run.code, c.code);
    EXPECT_EQ(run.err, c.err);
  }
  // Nothing but the SVG was written, no temporary stays.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(scratch.path()), {}), 1);
}

// The crash test: a plot killed at any moment leaves the old chart or the
// whole new one under the name, never part of one.
TEST_F(ZelhistPlot, AKilledPlotLeavesAWholeChart) {
  TempDir scratch;
  const std::string png = scratch.Join("trend.png");
  const std::vector<std::string> args = PlotArgs(png, 3000, 2000);
  // Puts a whole chart in place first, so a run killed before it writes anything still leaves a
  // file to decode.
  ASSERT_EQ(RunZelhist(args).code, 0);
  KillAtRandomMoments(args, 777, [] {}, [&] {
    // Old and new chart come from the same arguments, so either passes; a PNG cut short fails to
    // decode.
    Image image(png);
    ASSERT_TRUE(image.ok());
    ASSERT_EQ(image.width(), 3000);
  });
}

}  // namespace
}  // namespace zel::test
