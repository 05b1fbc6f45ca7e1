// The creation of a file set's files in their initial state: an empty key
// file (create_keyfile and its export), and the three files of a new file
// set chosen for a repository that has no usable one.
//
// Files are opened with mode 0x302 (read and write, created, truncated) and
// permission 0666, and their permissions are set again by path (so that an
// existing read-only file becomes writable); both go through the process
// umask. Lengths are set with kor_truncatef, which extends with zeros.
#include <cerrno>
#include <cstdio>

#include "archive/consistency.h"
#include "archive/file_io.h"
#include "archive/key_journal.h"
#include "connection/connection.h"
#include "connection/hist_config.h"
#include "maint/maint.h"
#include "maint/scan_internal.h"
#include "zelstatus.h"
#include "zeluser.h"

namespace zel::maint {
namespace {

constexpr int64_t kMinPreallocated = kDataStart;
constexpr int64_t kMaxPreallocated = 10485760;

// The path for messages: the file set's path and the name, cut to fit.
struct ShownPath {
  ShownPath(int repository, int fileset, const char* name) {
    const arc_data& set = Repository(repository).arc_data[fileset];
    std::snprintf(text, sizeof text, "%.*s%s", static_cast<int>(sizeof set.fileset_path),
                  set.fileset_path, name);
  }
  char text[kPathSize + 8];
};

// Opens name of the file set with mode 0x302 and sets its permissions again.
int CreateSetFile(int repository, int fileset, const char* name, KorFile* file) {
  char path[kPathSize];
  if (!SetFilePath(repository, fileset, name, path)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  *file = KorFile(path, KOR_MODE_CREATE, KOR_PERM_ALL);
  if (!file->ok()) return -1;
  kor_chmodf(path, KOR_PERM_ALL);
  return 0;
}

// Logs a failure of the new file set with the system error number, releases
// the hold and returns status.
int ShiftFailure(const char* format, int error, int status) {
  zel_logmsg(1, format, error);
  ReleaseHold();
  return status;
}

// The file set for new data (steps 2 to 4 of the choice), or -1.
int ChooseFileset(const rep_entry& rep, kor_time* start) {
  const int count = rep.rep_data->fileset_count;
  int chosen = -1;
  bool all_have_paths = true;
  bool none_used = true;  // no flag bit 0 or 1 and no start with positive seconds
  for (int f = 0; f < count; ++f) {
    const arc_data& set = rep.arc_data[f];
    const bool has_path = set.fileset_path[0] != '\0';
    if (chosen < 0 && (set.fileset_flags & 3) == 0 && has_path) chosen = f;
    all_have_paths &= has_path;
    if ((set.fileset_flags & 3) != 0 || set.fileset_start.seconds > 0) none_used = false;
  }
  const rep_data& data = *rep.rep_data;
  if (count > 0 && all_have_paths && none_used && data.config_292 > data.past_limit) {
    const kor_time back{data.past_limit, 0};
    kor_time_subtract(start, &back);
  }
  if (chosen >= 0) return chosen;
  // Every usable file set is mounted or excluded: the oldest one not
  // excluded from reuse is reused. A file set without a path cannot hold
  // files, so it is never taken.
  for (int f = 0; f < count; ++f) {
    const arc_data& set = rep.arc_data[f];
    if ((set.fileset_flags & ZEL_FILESET_NO_REUSE) != 0 || set.fileset_path[0] == '\0') continue;
    if (!kor_time_lt(&set.fileset_start, start)) continue;
    if (chosen < 0 || kor_time_lt(&set.fileset_start, &rep.arc_data[chosen].fileset_start)) {
      chosen = f;
    }
  }
  return chosen;
}

}  // namespace

int64_t FilesetSizeBytes(const rep_data& rep, const arc_data& set) {
  const int64_t size = EffectiveFilesetSize(set.fileset_size, rep.fileset_size);
  return size > 0 ? size : 0;
}

int64_t PreallocatedLength(int64_t fileset_size) {
  const int64_t length = fileset_size / 100;
  if (length < kMinPreallocated) return kMinPreallocated;
  return length > kMaxPreallocated ? kMaxPreallocated : length;
}

int WriteEmptyKeyTree(int handle) {
  KeyFileHeader header;  // the root at offset 4
  KeyNode root;          // an empty leaf
  root.self_word = kKeyFileRootRef;
  if (!WriteStructAt(handle, 0, header).ok() ||
      !WriteStructAt(handle, header.RootOffset(), root).ok()) {
    return ZEL_KEY_WRITE;
  }
  return ZEL_OK;
}

int CreateKeyfile(int repository, int fileset, KorFile* key) {
  if (CreateSetFile(repository, fileset, "arc.key", key) != 0) {
    zel_logmsg(1, "Cannot Open Key File > %s\n", ShownPath(repository, fileset, "arc.key").text);
    ReleaseHold();
    return ZEL_KEY_OPEN;
  }
  if (WriteEmptyKeyTree(key->handle()) != ZEL_OK) {
    zel_logmsg(1, "Cannot Write To Key File > %s\n", ShownPath(repository, fileset, "arc.key").text);
    ReleaseHold();
    return ZEL_KEY_WRITE;
  }
  return ZEL_OK;
}

int CreateFileset(int repository, int* fileset) {
  const rep_entry& rep = Repository(repository);
  kor_time start{0, 0};
  kor_get_time(&start);
  const int f = ChooseFileset(rep, &start);
  if (f < 0) {
    zel_logmsg(1, "Cannot Shift Archives, no available filesets.\n");
    ReleaseHold();
    return ZEL_NO_FILESET;
  }
  {
    KorFile key;
    if (const int s = CreateKeyfile(repository, f, &key); s != ZEL_OK) return s;
  }
  {
    KorFile byte;
    if (CreateSetFile(repository, f, "arc.byte", &byte) != 0) {
      return ShiftFailure("Cannot Shift Archives, cannot open new byte file, errno = %d\n", errno,
                          ZEL_BYTE_OPEN);
    }
    if (kor_truncatef(byte.handle(), kDataStart) != 0) {
      return ShiftFailure("Cannot Shift Archives, cannot allocate new byte file, errno = %d\n",
                          errno, ZEL_SHIFT_SIZE);
    }
    if (!WriteStructAt(byte.handle(), 0, ByteFileHeader{}).ok()) {
      return ShiftFailure("Cannot Shift Archives, cannot write byte file header, errno = %d\n",
                          errno, ZEL_BYTE_HEADER);
    }
  }
  DataFileHeader header;  // state 0, end 0, last address 131072, version 45
  header.start_time = start;
  KorFile data;
  if (CreateSetFile(repository, f, "arc.dat", &data) != 0) {
    return ShiftFailure("Cannot Shift Archives, cannot open new data file, errno = %d\n", errno,
                        ZEL_DATA_OPEN);
  }
  const int64_t length = PreallocatedLength(FilesetSizeBytes(*rep.rep_data, rep.arc_data[f]));
  if (kor_truncatef(data.handle(), length) != 0) {
    return ShiftFailure("Cannot Shift Archives, cannot allocate new data file, errno = %d\n", errno,
                        ZEL_SHIFT_SIZE);
  }
  if (!WriteStructAt(data.handle(), 0, header).ok()) {
    return ShiftFailure("Cannot Shift Archives, cannot write new data file header, errno = %d\n",
                        errno, ZEL_DATA_WRITE);
  }
  *fileset = f;
  return ZEL_OK;
}

}  // namespace zel::maint

using namespace zel;

extern "C" int zel_create_keyfile_local(int repository, int fileset, int* key) {
  if (key != nullptr) *key = -1;
  if (!IsOpen()) return ZEL_NOT_OPEN;
  int r = 0;
  if (CheckRepository32(repository, &r) != ZEL_OK) return ZEL_BAD_REPOSITORY;
  if (fileset < 0 || fileset >= Repository(r).rep_data->fileset_count) return ZEL_BAD_FILESET;
  if (key == nullptr) return ZEL_NULL_ARGUMENT;
  // The file is truncated in place: no reader may be inside it.
  WriterSpan span(r);
  if (span.Exclusive() != ZEL_OK) return ZEL_LOCK_FAILED;
  if (const int s = CompleteKeyWriteLocked(r); s != ZEL_OK) return s;
  KorFile file;
  if (const int s = maint::CreateKeyfile(r, fileset, &file); s != ZEL_OK) return s;
  *key = file.Release();
  return ZEL_OK;
}
