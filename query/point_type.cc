// zel_get_point_type: the data type a point's history is stored in, read
// from the header of its newest record. A program that knows only a point
// id (the point cache holds no slot for it, as after a repair closed every
// active record) learns from it which samples to build for the queries.
#include <cstdint>

#include "archive/cursor.h"
#include "archive/engine.h"
#include "archive/file_io.h"
#include "archive/format.h"
#include "query/query.h"
#include "zelstatus.h"
#include "zeluser.h"

extern "C" int zel_get_point_type(int repository, int point_id, int* data_type) {
  if (data_type != nullptr) *data_type = 0;
  const int checked = zel::CheckQueryTarget(repository);
  if (checked != ZEL_OK) return checked;
  if (data_type == nullptr || point_id <= 0) return ZEL_BAD_ARGUMENT;
  zel::CursorSettings settings;
  settings.repository = repository;
  settings.point_id = point_id;
  zel::retrieval_cursor cursor;
  zel::InitCursor(&cursor, settings);
  zel::CursorCleanup cleanup(&cursor);
  return zel::RunStable(&cursor, zel::kWatchQuery, [&] { *data_type = 0; }, [&]() -> int {
    int32_t found = 1;
    if (const int s = zel::zel_find_last_arc_rec(&cursor, INT32_MAX, &found); s != ZEL_OK) return s;
    if (found < 2 || found > 4) return ZEL_OK;  // no record in the mounted file sets
    if (const int s = zel::zel_open_datafile(&cursor); s != ZEL_OK) return s;
    // The header is written before the key entry that names it, and its
    // type never changes.
    zel::RecordHeader header;
    const int64_t at = zel::DecodeRecRefOffset(cursor.record_ref);
    if (!zel::ReadStructAt(cursor.data_fd, at, &header).ok() || !header.CheckAt(at).ok() ||
        header.point_id != point_id || header.data_type <= 0) {
      return ZEL_DATA_READ;
    }
    *data_type = header.data_type;
    return ZEL_OK;
  });
}
