// record_builder.h - a file set written by hand, record by record, for the
// cases the filer never writes (equal times, overlapping records, events
// before the start, links that disagree): the three files of a file set,
// history records of float events (fixed layout, 20 bytes each: time,
// microseconds, 4-byte status and substatus, the float) encoded by the
// system's event encoder, and raw bytes anywhere.
#ifndef ZEL_TESTS_MAINT_RECORD_BUILDER_H
#define ZEL_TESTS_MAINT_RECORD_BUILDER_H

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "archive/file_io.h"
#include "maint/maint.h"
#include "tests/maint/maint_fixture.h"
#include "tests/support/damage.h"
#include "write/kor_file.h"
#include "zelsys.h"

namespace zel::test {

class RecordBuilder {
 public:
  static constexpr uint32_t kFlags = 0x1u | (4u << 16) | (4u << 19);
  static constexpr int kEventSize = 20;

  // A fresh file set in dir (POSIX, with '/'): an empty byte file, no key
  // file, and a data file whose header says state 1 and start.
  RecordBuilder(const std::string& dir, int float_type, const kor_time& start)
      : dir_(dir), type_(float_type) {
    header_.state = 1;
    header_.start_time = start;
    KorFile data((dir + "arc.dat").c_str(), KOR_MODE_CREATE, KOR_PERM_ALL);
    KorFile byte((dir + "arc.byte").c_str(), KOR_MODE_CREATE, KOR_PERM_ALL);
    EXPECT_TRUE(data.ok() && byte.ok());
    kor_truncatef(data.handle(), kDataStart);
    kor_truncatef(byte.handle(), kDataStart);
    EXPECT_TRUE(WriteStructAt(byte.handle(), 0, ByteFileHeader{}).ok());
    kor_removef((dir + "arc.key").c_str());
    WriteHeader();
  }

  std::string data_path() const { return dir_ + "arc.dat"; }
  int64_t end() const { return end_; }

  // The next record of `size` bytes at end(): point's float events at
  // times, the header as the filer closes a record (links from the point's
  // previous record here unless told otherwise).
  RecordPlace Add(int point, const std::vector<kor_time>& times, int size = 256) {
    RecordPlace r;
    r.offset = end_;
    RecordHeader& h = r.header;
    EXPECT_TRUE(EncodeRecRef(end_, size, &h.self));
    h.point_id = point;
    h.data_type = type_;
    h.layout_flags = kFlags;
    h.event_count = static_cast<int32_t>(times.size());
    h.used = static_cast<int32_t>(RecordHeader::kEncodedLength) + kEventSize * h.event_count;
    h.first_time = times.empty() ? kor_time{0, 0} : times.front();
    h.last_time = times.empty() ? kor_time{-1, 0} : times.back();
    h.next = {-1, 0};
    h.prev = kNoRecord;
    std::string bytes(static_cast<size_t>(size), '\0');
    int offset = static_cast<int>(RecordHeader::kEncodedLength);
    h.EncodeTo(bytes.data());
    for (const kor_time& t : times) {
      EXPECT_LE(offset + kEventSize, size);
      event_header_info info{};
      info.time = t;
      info.inline_length = 4;
      int header_length = 0;
      EXPECT_EQ(zel_write_event_header(bytes.data(), size, offset, &info, nullptr, 4, &header_length), 0);
      const float v = static_cast<float>(t.seconds % 100000);
      std::memcpy(bytes.data() + offset + header_length, &v, 4);
      offset += kEventSize;
    }
    auto last = last_of_point_.find(point);
    if (last != last_of_point_.end()) {
      h.prev = last->second.header.self;
      RecordPlace& previous = last->second;
      previous.header.next = h.self;
      Write(previous.offset, HeaderBytes(previous.header));
    }
    Write(r.offset, HeaderBytes(h) + bytes.substr(RecordHeader::kEncodedLength));
    last_of_point_[point] = r;
    end_ += size;
    header_.SetLastAddress(end_);
    WriteHeader();
    return r;
  }

  // Raw bytes at end() (a stretch the scan must step over).
  void Skip(const std::string& bytes) {
    Write(end_, bytes);
    end_ += static_cast<int64_t>(bytes.size());
  }

  // Rewrites a record's header.
  void Rewrite(const RecordPlace& r) { Write(r.offset, HeaderBytes(r.header)); }

  DataFileHeader& header() { return header_; }
  void WriteHeader() {
    KorFile data((dir_ + "arc.dat").c_str(), KOR_MODE_UPDATE, 0);
    EXPECT_TRUE(WriteStructAt(data.handle(), 0, header_).ok());
  }

 private:
  static std::string HeaderBytes(const RecordHeader& h) {
    std::string b(RecordHeader::kEncodedLength, '\0');
    h.EncodeTo(b.data());
    return b;
  }
  void Write(int64_t at, const std::string& bytes) {
    KorFile data((dir_ + "arc.dat").c_str(), KOR_MODE_UPDATE, 0);
    EXPECT_TRUE(data.WriteAt(at, bytes.data(), static_cast<int>(bytes.size())));
  }

  std::string dir_;
  int type_;
  DataFileHeader header_;
  int64_t end_ = kDataStart;
  std::map<int, RecordPlace> last_of_point_;
};

// The maintenance fixture with file set 0 written by hand from a start of 0.
class HandBuiltTest : public MaintFixture {
 protected:
  void SetUp() override {
    MaintFixture::SetUp();
    if (HasFatalFailure()) return;
    builder_ = std::make_unique<RecordBuilder>(instance_.FilesetDir(0, 0), float_type_, At(0));
  }

  RecordBuilder& b() { return *builder_; }

  std::unique_ptr<RecordBuilder> builder_;
};

}  // namespace zel::test

#endif  // ZEL_TESTS_MAINT_RECORD_BUILDER_H
