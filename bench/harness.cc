/*
 * Reduces repeated runs and returned events to comparable figures and prints them. Repeat collects
 * rates, SetSide condenses them into a median and a spread, and PrintTable and PrintScriptLines
 * render the filled reports. Digest folds events one by one into a count and a chained hash. A
 * rate that was not set stays an empty optional and prints as n/a.
 */
#include "bench/harness.h"

#include <algorithm>
#include <cstring>

namespace zel::bench {
namespace {

// Copies the bit pattern instead of converting the number, so the digest compares values bit for
// bit: 0.0f and -0.0f count as different.
uint64_t FloatBits(float v) {
  uint32_t bits = 0;
  std::memcpy(&bits, &v, sizeof bits);
  return bits;
}

std::string Number(const std::optional<double>& v) {
  if (!v) return "n/a";
  char text[32];
  std::snprintf(text, sizeof text, "%.4g", *v);
  return text;
}

std::string Ratio(const std::optional<double>& a, const std::optional<double>& b) {
  // A divisor of zero or less counts as missing, so a side that measured 0 gives n/a and not
  // infinity.
  if (!a || !b || *b <= 0) return "n/a";
  char text[32];
  std::snprintf(text, sizeof text, "%.3g", *a / *b);
  return text;
}

void ScriptLine(std::FILE* out, const std::string& name, const std::optional<double>& v) {
  if (v) {
    std::fprintf(out, "%s %.6g\n", name.c_str(), *v);
  } else {
    std::fprintf(out, "%s n/a\n", name.c_str());
  }
}

std::optional<double> RatioValue(const std::optional<double>& a, const std::optional<double>& b) {
  if (!a || !b || *b <= 0) return std::nullopt;
  return *a / *b;
}

}  // namespace

uint64_t HashBytes(const void* data, int length) {
  const auto* p = static_cast<const unsigned char*>(data);
  uint64_t h = 0xcbf29ce484222325ull;
  for (int i = 0; i < length; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
  return h;
}

void Digest::Add(const EventView& e) {
  // Each field is mixed before the next is folded in, so equal values in two fields do not cancel
  // as they would in a plain xor.
  uint64_t h = Mix64(static_cast<uint32_t>(e.point_id));
  h = Mix64(h ^ static_cast<uint32_t>(e.time.seconds));
  h = Mix64(h ^ static_cast<uint32_t>(e.time.microseconds));
  h = Mix64(h ^ static_cast<uint32_t>(e.status));
  h = Mix64(h ^ FloatBits(e.value));
  // An empty payload still takes this extra mixing step, which sets it apart from an event that
  // has no payload at all.
  if (e.has_payload) h = Mix64(h ^ HashBytes(e.payload, e.payload_length) ^ e.payload_length);
  AddWord(h);
}

double Rates::Median() const {
  if (rates.empty()) return 0;
  // Sorts a copy, so rates keeps its run order. Rates 30, 10, 20 give 20; an even count averages
  // the middle two, so 10 and 20 give 15.
  std::vector<double> r = rates;
  std::sort(r.begin(), r.end());
  const size_t n = r.size();
  return n % 2 == 1 ? r[n / 2] : (r[n / 2 - 1] + r[n / 2]) / 2;
}

double Rates::Spread() const {
  if (rates.size() < 2) return 0;
  const auto [lo, hi] = std::minmax_element(rates.begin(), rates.end());
  const double m = Median();
  // Rates 90, 100 and 120 give (120 - 90) / 100 = 0.3, shown as 30% in the table. A median of 0
  // would divide by zero, hence the test.
  return m > 0 ? (*hi - *lo) / m : 0;
}

Rates Repeat(int times, const std::function<double()>& run) {
  Rates r;
  for (int i = 0; i < times; ++i) {
    const double rate = run();
    // Rates gathered before the failure stay in r, but SetSide ignores them all once ok is false.
    if (rate < 0) {
      r.ok = false;
      break;
    }
    r.Add(rate);
  }
  return r;
}

void SetSide(const Rates& r, std::optional<double>* rate, double* spread) {
  // Leaves both targets untouched, so a side that was empty before still prints as n/a.
  if (!r.ok || r.rates.empty()) return;
  *rate = r.Median();
  *spread = r.Spread();
}

namespace {

std::string Spread(const std::optional<double>& v, double spread) {
  if (!v || spread <= 0) return "";
  char text[16];
  std::snprintf(text, sizeof text, "%.0f%%", spread * 100);
  return text;
}

}  // namespace

void PrintTable(const SizeReport& report, std::FILE* out) {
  std::fprintf(out, "\n== %s ==\n", report.title.c_str());
  std::fprintf(out, "%-26s %-10s %10s %4s %10s %4s %10s %4s %8s %8s %10s %8s  %s\n", "measure",
               "unit", "library", "+-", "sqlite", "+-", "lmdb", "+-", "lib/sql", "lib/lmdb",
               "limit", "lib/lim", "check");
  for (const Measure& m : report.measures) {
    // A measure that is not a rate gets blank ratio columns, while a rate with a missing side gets
    // n/a.
    const std::string vs_sqlite = m.rate ? Ratio(m.library, m.sqlite) : "";
    const std::string vs_lmdb = m.rate ? Ratio(m.library, m.lmdb) : "";
    const std::string vs_limit = m.rate ? Ratio(m.library, m.limit) : "";
    std::fprintf(out, "%-26s %-10s %10s %4s %10s %4s %10s %4s %8s %8s %10s %8s  %s%s\n",
                 m.name.c_str(), m.unit.c_str(), Number(m.library).c_str(),
                 Spread(m.library, m.library_spread).c_str(), Number(m.sqlite).c_str(),
                 Spread(m.sqlite, m.sqlite_spread).c_str(), Number(m.lmdb).c_str(),
                 Spread(m.lmdb, m.lmdb_spread).c_str(), vs_sqlite.c_str(), vs_lmdb.c_str(),
                 Number(m.limit).c_str(), vs_limit.c_str(), m.failed ? "FAILED: " : "",
                 m.check.c_str());
  }
  for (const std::string& note : report.notes) std::fprintf(out, "  %s\n", note.c_str());
}

void PrintScriptLines(const std::vector<SizeReport>& reports, std::FILE* out) {
  std::fprintf(out, "\n# name value\n");
  for (const SizeReport& r : reports) {
    for (const Measure& m : r.measures) {
      const std::string base = r.label + "." + m.name + ".";
      ScriptLine(out, base + "library", m.library);
      ScriptLine(out, base + "sqlite", m.sqlite);
      ScriptLine(out, base + "lmdb", m.lmdb);
      ScriptLine(out, base + "limit", m.limit);
      if (m.rate) {
        // The spread is a plain double that defaults to 0, so it is printed only beside an
        // existing rate; otherwise a side that did not run would look perfectly steady.
        ScriptLine(out, base + "library_spread", m.library ? std::optional<double>(m.library_spread) : std::nullopt);
        ScriptLine(out, base + "sqlite_spread", m.sqlite ? std::optional<double>(m.sqlite_spread) : std::nullopt);
        ScriptLine(out, base + "lmdb_spread", m.lmdb ? std::optional<double>(m.lmdb_spread) : std::nullopt);
        ScriptLine(out, base + "library_per_sqlite", RatioValue(m.library, m.sqlite));
        ScriptLine(out, base + "library_per_lmdb", RatioValue(m.library, m.lmdb));
        ScriptLine(out, base + "library_per_limit", RatioValue(m.library, m.limit));
      }
      std::fprintf(out, "%sok %d\n", base.c_str(), m.failed ? 0 : 1);
    }
  }
}

bool AnyFailed(const std::vector<SizeReport>& reports) {
  for (const SizeReport& r : reports) {
    for (const Measure& m : r.measures) {
      if (m.failed) return true;
    }
  }
  return false;
}

}  // namespace zel::bench
