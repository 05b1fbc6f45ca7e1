// Damage to a file set's files, and the repair of a file set around the
// record scan.
#include "tests/support/damage.h"

#include <cstring>

#include "archive/file_io.h"
#include "connection/connection.h"
#include "connection/locks.h"
#include "maint/maint.h"
#include "tests/support/test_env.h"
#include "write/kor_file.h"
#include "zelstatus.h"

namespace zel::test {

// Each header gives the size of its record and so the place of the next one. The walk stops at the
// first header that fails its check or whose record would run past the end; a file that does not
// open gives an empty list.
std::vector<RecordPlace> ListRecords(const std::string& data_path, bool to_last_address) {
  std::vector<RecordPlace> out;
  KorFile f(data_path.c_str(), KOR_MODE_READ, 0);
  if (!f.ok()) return out;
  DataFileHeader header;
  int64_t end = f.Size();
  // The last address can only lower the end: in a file of 200000 bytes, 150000 ends the walk
  // there, while 250000 leaves it at 200000.
  if (to_last_address && ReadStructAt(f.handle(), 0, &header).ok() && header.LastAddress() < end) {
    end = header.LastAddress();
  }
  for (int64_t at = kDataStart; at + static_cast<int64_t>(RecordHeader::kEncodedLength) <= end;) {
    RecordPlace r;
    r.offset = at;
    ReadStructAt(f.handle(), at, &r.header);
    if (!r.header.CheckAt(at).ok() || r.end() > end) break;
    out.push_back(r);
    at = r.end();
  }
  return out;
}

bool ZeroStretch(const std::string& path, int64_t offset, int64_t length) {
  KorFile f(path.c_str(), KOR_MODE_UPDATE, 0);
  // A negative length has to be refused before the cast to size_t, which would turn it into a huge
  // one.
  if (!f.ok() || length < 0) return false;
  const std::string zeros(static_cast<size_t>(length), '\0');
  return f.WriteAt(offset, zeros.data(), static_cast<int>(length));
}

// With a record of 100 bytes at 131072 and keep 30, the 70 bytes from 131102 on become zero. Keep
// 0 wipes the whole record, and keep equal to its size changes nothing.
bool TearRecord(const std::string& data_path, const RecordPlace& record, int32_t keep) {
  if (keep < 0 || keep > record.size()) return false;
  return ZeroStretch(data_path, record.offset + keep, record.size() - keep);
}

// One mask per byte from offset on: 0x41 with mask 0x01 becomes 0x40, and a zero mask leaves its
// byte alone. The same masks applied a second time bring the old bytes back.
bool FlipBytes(const std::string& path, int64_t offset, const std::vector<uint8_t>& masks) {
  KorFile f(path.c_str(), KOR_MODE_UPDATE, 0);
  if (!f.ok()) return false;
  std::string bytes(masks.size(), '\0');
  if (!f.ReadAt(offset, bytes.data(), static_cast<int>(bytes.size()))) return false;
  for (size_t i = 0; i < masks.size(); ++i) bytes[i] = static_cast<char>(bytes[i] ^ masks[i]);
  return f.WriteAt(offset, bytes.data(), static_cast<int>(bytes.size()));
}

bool DuplicateRecord(const std::string& data_path, const RecordPlace& record, int64_t to) {
  KorFile f(data_path.c_str(), KOR_MODE_UPDATE, 0);
  if (!f.ok()) return false;
  std::string bytes(static_cast<size_t>(record.size()), '\0');
  if (!f.ReadAt(record.offset, bytes.data(), record.size())) return false;
  RecRef self;
  // A place that cannot be encoded is refused here, before anything is written.
  if (!EncodeRecRef(to, record.size(), &self)) return false;
  // The first eight bytes of a record hold its own location as two 32-bit words; the rest of the
  // copy stays identical to the source.
  EncodeInt32(bytes.data(), self.addr_low);
  EncodeInt32(bytes.data() + 4, self.size_high);
  return f.WriteAt(to, bytes.data(), record.size());
}

bool RemoveFile(const std::string& path) { return kor_removef(path.c_str()) == 0; }

int64_t FileLength(const std::string& path) { return kor_file_size(path.c_str()); }

std::optional<std::string> FileBytes(const std::string& path) {
  KorFile f(path.c_str(), KOR_MODE_READ, 0);
  if (!f.ok()) return std::nullopt;
  const int64_t size = f.Size();
  if (size < 0) return std::nullopt;
  std::string bytes(static_cast<size_t>(size), '\0');
  if (!f.ReadAt(0, bytes.data(), static_cast<int>(size))) return std::nullopt;
  return bytes;
}

bool RestoreFile(const std::string& path, const std::string& bytes) {
  KorFile f(path.c_str(), KOR_MODE_CREATE, KOR_PERM_ALL);
  return f.ok() && f.WriteAt(0, bytes.data(), static_cast<int>(bytes.size()));
}

namespace {

// Returns the first status that is not ZEL_OK. The shared file set entry and the cache are touched
// only after the scan and both header writes have succeeded.
int Repair(int repository, int fileset, RepairOutcome* out) {
  arc_data& set = Repository(repository).arc_data[fileset];
  char path[300];
  if (!FilesetFilePath(set, "arc.dat", path, sizeof path)) return ZEL_NO_FILESET_PATH;
  KorFile data(path, KOR_MODE_UPDATE, 0);
  if (!data.ok()) return ZEL_DATA_OPEN;
  DataFileHeader header;
  // Only a short read ends the repair; a header read whole goes on to the scan whatever else
  // ReadStructAt reports about it.
  if (ReadStructAt(data.handle(), 0, &header).IsShort()) return ZEL_DATA_READ;
  // State 1 reaches the file before the scan, so a repair that stops on the way leaves the data
  // file marked.
  header.state = 1;
  if (const int s = maint::WriteDataFileHeader(data.handle(), header); s != ZEL_OK) return s;
  if (!FilesetFilePath(set, "arc.byte", path, sizeof path)) return ZEL_NO_FILESET_PATH;
  KorFile byte(path, KOR_MODE_UPDATE, 0);
  if (!byte.ok()) return ZEL_BYTE_OPEN;
  ByteFileHeader byte_header;
  if (ReadStructAt(byte.handle(), 0, &byte_header).IsShort()) return ZEL_BYTE_READ;
  KorFile key;
  // Nothing touches the key file until both other files are open and their headers read.
  if (const int s = maint::CreateKeyfile(repository, fileset, &key); s != ZEL_OK) return s;
  if (const int s = maint::CheckArchive(repository, fileset, data.handle(), byte.handle(),
                                        key.handle(), &header, &byte_header, &out->points);
      s != ZEL_OK) {
    return s;
  }
  header.state = 0;
  // The byte file header goes first, so the data file shows state 0 only once this write has
  // succeeded.
  if (const int s = maint::WriteByteFileHeader(byte.handle(), byte_header); s != ZEL_OK) return s;
  if (const int s = maint::WriteDataFileHeader(data.handle(), header); s != ZEL_OK) return s;
  set.fileset_start = header.start_time;
  set.fileset_end = header.end_time;
  set.fileset_flags |= ZEL_FILESET_MOUNTED;
  // The records are closed now; their cached tails are not merged here.
  rep_entry& rep = Repository(repository);
  const int slots = rep.rep_data->cache_slots;
  rep.cache_control->slots_in_use = 0;
  rep.cache_control->free_slot_hint = 0;
  std::memset(rep.cache_slot_used, 0, sizeof(int32_t) * static_cast<size_t>(slots));
  std::memset(rep.cache_headers, 0, sizeof(cache_slot_header) * static_cast<size_t>(slots));
  // Both factors are widened before they are multiplied: 100000 slots of 32768 bytes make
  // 3276800000, more than a 32-bit int can hold.
  std::memset(rep.cache_data, 0,
              static_cast<size_t>(slots) * static_cast<size_t>(rep.rep_data->cache_record_size));
  // Mounted again: a change of the file set table, as maintenance's.
  return FilesChanged(repository);
}

}  // namespace

RepairOutcome RepairFileset(int repository, int fileset, bool hold) {
  RepairOutcome out;
  if (hold) {
    // The lock ends with this block; the repair itself runs under the hold alone.
    ArcControlLock lock(repository);
    if (!lock.ok()) {
      out.status = ZEL_LOCK_FAILED;
      return out;
    }
    if ((out.status = maint::HoldRepository(repository)) != ZEL_OK) return out;
  }
  out.status = Repair(repository, fileset, &out);
  // Repair reports failure by its status, so the hold is released after a failed repair too.
  if (hold) maint::ReleaseHold();
  return out;
}

}  // namespace zel::test
