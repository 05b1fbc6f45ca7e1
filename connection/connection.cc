// The process-wide connection, the repository lookups and the index rules.
#include "connection/connection.h"

#include <cstring>

#include "archive/handle_cache.h"
#include "data/map_table.h"
#include "pointshare/pointshare.h"
#include "zelsys.h"
#include "zeluser.h"

namespace zel {
namespace {

// The connection state. Opening and closing are not concurrent with other
// operations of the process, so plain variables suffice.
struct Connection {
  int32_t open = 0;
  zel_shm_view view{};
  int32_t pause_period = 0;
};

Connection g_connection;

// A view a caller mapped itself: every operation follows its header and map
// pointers, and its repository table whenever the header counts one.
bool ViewUsable(const zel_shm_view& view) {
  if (view.shm_header == nullptr || view.map_header == nullptr || view.map_index == nullptr ||
      view.map_data == nullptr) {
    return false;
  }
  return view.repositories != nullptr || view.shm_header->repository_count <= 0;
}

int CheckIndex(int index, int count, int out_of_range, int* out) {
  if (index < 0 || index >= count) return out_of_range;
  *out = index;
  return ZEL_OK;
}

// The default repository index, or -1 when it is not valid.
int DefaultIndex() {
  if (!IsOpen()) return -1;
  const shm_header* header = g_connection.view.shm_header;
  const int index = header->default_repository;
  if (index < 0 || index >= header->repository_count) return -1;
  return index;
}

}  // namespace

bool IsOpen() { return g_connection.open != 0; }

zel_shm_view* View() { return &g_connection.view; }

void MarkOpen() {
  // Compare answers belong to one instance's map table.
  ResetMapCompareCache();
  g_connection.open = 1;
}

int32_t& PausePeriod() { return g_connection.pause_period; }

int RepositoryCount() {
  if (!IsOpen() || g_connection.view.shm_header == nullptr) return 0;
  return g_connection.view.shm_header->repository_count;
}

rep_entry& Repository(int index) { return g_connection.view.repositories[index]; }

void EmptyCacheTable(rep_entry& rep) {
  const size_t slots = static_cast<size_t>(rep.rep_data->cache_slots);
  std::memset(rep.cache_index, 0, slots * sizeof(int32_t));
  std::memset(rep.cache_slot_used, 0, slots * sizeof(int32_t));
  std::memset(rep.cache_headers, 0, slots * sizeof(cache_slot_header));
  std::memset(rep.cache_data, 0, slots * static_cast<size_t>(rep.rep_data->cache_record_size));
  rep.cache_control->slots_in_use = 0;
  rep.cache_control->free_slot_hint = 0;
}

int CheckRepository16(int argument, int count, int* index) {
  return CheckIndex(Low16(argument), count, ZEL_BAD_REPOSITORY, index);
}

int CheckRepository32(int argument, int count, int* index) {
  return CheckIndex(argument, count, ZEL_BAD_REPOSITORY, index);
}

int CheckRepository16(int argument, int* index) {
  return CheckRepository16(argument, RepositoryCount(), index);
}

int CheckRepository32(int argument, int* index) {
  return CheckRepository32(argument, RepositoryCount(), index);
}

int CheckFileset16(int argument, int fileset_count, int* index) {
  return CheckIndex(Low16(argument), fileset_count, ZEL_BAD_FILESET, index);
}

}  // namespace zel

using zel::g_connection;

extern "C" int x_zel_open(zel_shm_view* view) {
  if (g_connection.open) return ZEL_ALREADY_OPEN;
  if (view != nullptr) {
    if (!zel::ViewUsable(*view)) return ZEL_BAD_ARGUMENT;
    g_connection.view = *view;
  } else {
    zel_shm_view mapped{};
    const int status = zel_internal_open(&mapped);
    if (status != 0) return status;
    g_connection.view = mapped;
  }
  g_connection.pause_period = 0;
  zel::MarkOpen();
  return ZEL_OK;
}

extern "C" int zel_open(void) { return x_zel_open(nullptr); }

extern "C" int zel_close(void) {
  if (!g_connection.open) return ZEL_NOT_OPEN;
  // The point share belongs to this instance too, and so do the files the
  // queries kept open.
  zel::ReleasePointShare();
  zel::ReleaseHandleCache();
  const int status = zel_internal_close(g_connection.view.shm_header, &g_connection.view);
  g_connection.open = 0;
  g_connection.view = zel_shm_view{};
  return status;
}

extern "C" char* zel_default_repository(void) {
  const int index = zel::DefaultIndex();
  if (index < 0) return nullptr;
  return zel::Repository(index).rep_data->rep_name;
}

extern "C" int zel_default_repository_id(void) { return zel::DefaultIndex(); }

extern "C" int zel_find_repository_id(int designation) {
  if (!zel::IsOpen()) return ZEL_NOT_OPEN;
  return zel_find_repository(designation, zel::View());
}

extern "C" char* zel_repository_name(int index) {
  int checked = 0;
  if (zel::CheckRepository32(index, &checked) != ZEL_OK) return nullptr;
  return zel::Repository(checked).rep_data->rep_name;
}
