// The record scan of the archive check over a file set of about 1 GB,
// against the raw sequential read of the same data file.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "archive/file_io.h"
#include "archiver/filer.h"
#include "bench/instance.h"
#include "bench/machine_limits.h"
#include "bench/measures.h"
#include "bench/samples.h"
#include "maint/maint.h"
#include "write/kor_file.h"
#include "zeluser.h"

namespace zel::bench {
namespace {

// Files the data set as values arrive: every point's event i in time order,
// then i + 1; 0 or the failing status.
int FileAll(const Dataset& data, int float_type, int group_type, int repository) {
  std::unique_ptr<filer::Filer> f;
  int status = filer::Filer::Open(repository, filer::FilerOptions{}, &f);
  std::vector<char> value;
  // Pairs compare by time and then by point id, so sorting them gives one fixed order even when
  // two points share a time.
  std::vector<std::pair<int64_t, int>> second;  // (time, point) of step i
  for (int i = 0; status == 0 && i < data.events_per_point(); ++i) {
    second.clear();
    for (int p = 0; p < data.points(); ++p) {
      const int id = Dataset::PointId(p);
      second.emplace_back(Micros(data.TimeOf(id, i)), id);
    }
    // Points have different times for the same step, so without the sort the filer would see time
    // jump back and forth within a step. The sort orders one step only; the steps themselves
    // follow in index order.
    std::sort(second.begin(), second.end());
    for (size_t k = 0; status == 0 && k < second.size(); ++k) {
      const int id = second[k].second;
      const Event e = data.At(id, i);
      // The buffer is resized to the exact encoded length for each event, so value.size() below is
      // the length of this value and not of a longer earlier one.
      EncodeEvent(id, e, &value);
      status = f->AppendEncoded(id, Dataset::IsGroupPoint(id) ? group_type : float_type, e.time,
                                e.status, 0, value.data(), static_cast<int>(value.size()));
    }
  }
  // Close runs only when every append succeeded; otherwise the first failing status goes back to
  // the caller unchanged.
  if (status == 0) status = f->Close();
  return status;
}

// One scan as the archive check runs it: an empty key file, then the scan.
// *seconds is the time of the scan alone.
int ScanOnce(const BenchInstance& instance, int repository, double* seconds) {
  // The directory is used as a plain prefix, so FilesetDir has to end in a path separator.
  const std::string dir = instance.FilesetDir(0);
  KorFile data((dir + "arc.dat").c_str(), KOR_MODE_UPDATE, 0);
  KorFile byte((dir + "arc.byte").c_str(), KOR_MODE_UPDATE, 0);
  if (!data.ok() || !byte.ok()) return ZEL_DATA_OPEN;
  DataFileHeader header;
  ByteFileHeader byte_header;
  if (ReadStructAt(data.handle(), 0, &header).IsShort() ||
      ReadStructAt(byte.handle(), 0, &byte_header).IsShort()) {
    return ZEL_DATA_READ;
  }
  // CreateKeyfile fills in this handle. It runs before the stopwatch starts, so its cost stays out
  // of *seconds, and running it in every call lets each pass begin with an empty key file.
  KorFile key;
  if (int s = maint::CreateKeyfile(repository, 0, &key); s != 0) return s;
  int points = 0;
  Stopwatch watch;
  const int s = maint::CheckArchive(repository, 0, data.handle(), byte.handle(), key.handle(), &header,
                                    &byte_header, &points);
  *seconds = watch.Seconds();
  return s;
}

}  // namespace

// Builds an instance of its own, files the data set, takes the end of the records from the data
// file header, measures the raw read and then times kRepeats scans. Both rows come from the same
// passes and differ only in the unit. The statistics are compared with the number of events filed
// before the rows count as good.
std::vector<Measure> MeasureScan(const std::string& parent, uint64_t seed, bool quick,
                                 std::string* title) {
  // 33.8 bytes per event on average: 1000 x 32000 events make about 1.08 GB
  // of records; the quick run about 34 MB.
  const DataSize size = quick ? DataSize{50, 20000} : DataSize{1000, 32000};
  Measure events{"scan", "events/s"};
  Measure bytes{"scan_bytes", "bytes/s"};
  // Marks both rows with the same reason, so every early return still hands the caller its two
  // rows.
  auto fail = [&](const std::string& why) {
    events.failed = bytes.failed = true;
    events.check = bytes.check = why;
    return std::vector<Measure>{events, bytes};
  };
  InstanceOptions io;
  io.parent = parent;
  // One slot per point and 16 more: 1016 in the full run, 66 in the quick one.
  io.cache_slots = size.points + 16;
  std::unique_ptr<BenchInstance> instance;
  if (int s = BenchInstance::Create(io, &instance); s != 0) return fail("instance: " + std::to_string(s));
  const Dataset data(seed, size);
  // FileAll closes the filer before it returns 0, so the header read below comes after the close.
  if (int s = FileAll(data, instance->float_type(), instance->group_type(), 0); s != 0) {
    return fail("filer: " + std::to_string(s));
  }
  const std::string path = instance->FilesetDir(0) + "arc.dat";
  int64_t end = 0;
  {
    // The block ends the life of this read handle before ScanOnce opens the same file for update;
    // only the end address is carried out of it.
    KorFile f(path.c_str(), KOR_MODE_READ, 0);
    DataFileHeader header;
    if (!ReadStructAt(f.handle(), 0, &header).ok()) return fail("data file header");
    end = header.LastAddress();
  }
  // Length of the record area alone, without what lies before kDataStart. Shifting it right by 20
  // rounds down to whole MiB: 1,081,600,000 bytes show as 1031.
  const int64_t record_bytes = end - kDataStart;
  *title = "scan of a file set of " + std::to_string(record_bytes >> 20) + " MiB: " +
           std::to_string(size.events()) + " events";
  // Reads exactly the bytes that hold the records, from kDataStart for record_bytes, so the limit
  // and the scan rates divide the same amount of data by time.
  const FileReadRate raw = PageCacheReadRate({FilePart{path, kDataStart, record_bytes}}, 3);
  if (!raw.ok) return fail("the data file could not be read");
  zel_set_logmsg_mode(nullptr, 0);  // the report is not written
  Rates event_rates, byte_rates;
  for (int pass = 0; pass < kRepeats; ++pass) {
    double seconds = 0;
    if (int s = ScanOnce(*instance, 0, &seconds); s != 0) return fail("check_archive: " + std::to_string(s));
    // One timing feeds both rates. A pass of 2 seconds over 32,000,000 events adds 16,000,000
    // events/s here, and record_bytes / 2 to the other row.
    event_rates.Add(static_cast<double>(size.events()) / seconds);
    byte_rates.Add(static_cast<double>(record_bytes) / seconds);
  }
  // Read after the loop, so the comparison below rests on the statistics left by the last pass.
  const maint::CheckStatistics& st = maint::LastCheckStatistics();
  const double per_event = static_cast<double>(record_bytes) / static_cast<double>(size.events());
  SetSide(event_rates, &events.library, &events.library_spread);
  // Turns the byte limit into events: at 33.8 bytes per event, a raw read of 10 GB/s allows about
  // 296 million events/s.
  events.limit = raw.bytes_per_second / per_event;
  SetSide(byte_rates, &bytes.library, &bytes.library_spread);
  bytes.limit = raw.bytes_per_second;
  // A fast scan that missed events must not pass as a result: the good events have to equal the
  // number filed exactly, with no duplicates and nothing counted under bad_records 1 and 5. On
  // failure the rows keep the rates set above but are marked failed.
  if (st.good_events != size.events() || st.duplicate_records != 0 || st.bad_records[1] + st.bad_records[5] != 0) {
    return fail("the scan found " + std::to_string(st.good_events) + " good events of " +
                std::to_string(size.events()));
  }
  events.check = std::to_string(st.good_records) + " records, every event good; median of 3";
  bytes.check = "limit: sequential read of the same records, best of 3; the scan: median of 3";
  return {events, bytes};
}

}  // namespace zel::bench
