// The query frame shared by every exported query (target checks, cursor
// set-up with the map of the caller's data type) and the interpolation of
// one sample between two events.
#include <cstdint>
#include <cstdlib>

#include "archive/cursor.h"
#include "connection/connection.h"
#include "query/query.h"
#include "zelsys.h"
#include "zeluser.h"

namespace zel {
namespace {

// Groups nested deeper than this keep P's value below that depth; map
// descriptions never come near it, and it bounds the recursion.
constexpr int kMaxGroupDepth = 64;

// Copies src into o and stamps it with t.
int CopyAt(const kor_sample& src, const kor_time& t, kor_sample* o) {
  const int status = kor_copy_sample(o, &src);
  if (status != ZEL_OK) return status;
  o->time = t;
  return ZEL_OK;
}

bool MapsDiffer(const kor_sample& p, const kor_sample& n) {
  return p.data_type != n.data_type && zel_compare_maps(p.data_type, n.data_type) != 0;
}

// Interpolates the float elements of o (a copy of p) at fraction f of the
// way from p to n; every other element keeps p's value. Elements are paired
// by position; a pair whose types differ keeps p's value.
void InterpolateElements(kor_data_element* o, const kor_data_element* p, const kor_data_element* n,
                         double f, int depth) {
  if (o->type != p->type || o->type != n->type) return;
  switch (o->type) {
    case KOR_TYPE_FLOAT:
      o->value.f = static_cast<float>(p->value.f + (double{n->value.f} - p->value.f) * f);
      return;
    case KOR_TYPE_DOUBLE:
      o->value.d = p->value.d + (n->value.d - p->value.d) * f;
      return;
    case KOR_TYPE_GROUP: {
      if (depth >= kMaxGroupDepth) return;
      const int children = std::abs(o->count);
      if (std::abs(p->count) < children || std::abs(n->count) < children) return;
      if (o->value.group == nullptr || p->value.group == nullptr || n->value.group == nullptr)
        return;
      for (int i = 0; i < children; ++i) {
        InterpolateElements(&o->value.group[i], &p->value.group[i], &n->value.group[i], f,
                            depth + 1);
      }
      return;
    }
    default:
      return;
  }
}

}  // namespace

int CheckQueryTarget(int repository) {
  if (!IsOpen()) return ZEL_NOT_OPEN;
  int index = 0;
  return CheckRepository32(repository, &index);
}

int PrepareCursor(retrieval_cursor* cursor, const CursorSettings& settings, int32_t data_type) {
  InitCursor(cursor, settings);
  int words = 0, second = 0;
  const int status = kor_map_data(View(), data_type, cursor->map_buffer, &words, &second);
  if (status == ZEL_OK) cursor->decoder.Compile(cursor->map_buffer, words);
  return status;
}

int InterpolateSample(const kor_sample& p, const kor_sample& n, const kor_time& t, kor_sample* o) {
  if (o == nullptr || o == &p || o == &n) return ZEL_BAD_ARGUMENT;
  if (!kor_time_gt(&t, &p.time)) return CopyAt(p, t, o);
  if (!UsableStatus(p.status) || MapsDiffer(p, n)) return CopyAt(p, t, o);
  if (!kor_time_lt(&t, &n.time)) return CopyAt(n, t, o);
  if (!UsableStatus(n.status)) return CopyAt(n, t, o);
  const int status = CopyAt(p, t, o);
  if (status != ZEL_OK) return status;
  const double f = kor_time_diff(&t, &p.time) / kor_time_diff(&n.time, &p.time);
  InterpolateElements(&o->value, &p.value, &n.value, f, 0);
  o->status = p.status;
  o->substatus = p.substatus;
  return ZEL_OK;
}

}  // namespace zel
