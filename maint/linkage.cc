// The linkage repair (check_tree): walks the rebuilt key file in key order
// and makes the previous and next links of each point's records agree with
// it. The key file decides: a record that the key order places between two
// others is linked between them, whatever its links said before.
//
// The walk reads every node whole and goes at most 64 levels deep, visits
// no node twice and reads no more nodes than the file holds, so a damaged
// key file ends it with -1011 rather than a loop. The links of a record
// come from the scan's notes (KnownLinks) when it has them; a header is
// read whole only for a record it did not note or whose links must change.
// The last header read is kept, since each record is the later of one pair
// and the earlier of the next.
#include <algorithm>
#include <memory>
#include <unordered_set>
#include <vector>

#include "archive/file_io.h"
#include "maint/maint.h"
#include "maint/scan_internal.h"
#include "zelstatus.h"
#include "zeluser.h"

namespace zel::maint {

void KnownLinks::Note(const RecordHeader& h) {
  const int64_t at = h.position();
  if (links_.size() >= kMaxNoted || (!links_.empty() && links_.back().offset >= at)) return;
  links_.push_back({at, h.self, h.prev, h.next});
}

const KnownLinks::Links* KnownLinks::Find(int64_t offset) const {
  auto it = std::lower_bound(links_.begin(), links_.end(), offset,
                             [](const Links& l, int64_t at) { return l.offset < at; });
  return it != links_.end() && it->offset == offset ? &*it : nullptr;
}

void KnownLinks::Update(const RecordHeader& h) {
  const int64_t at = h.position();
  auto it = std::lower_bound(links_.begin(), links_.end(), at,
                             [](const Links& l, int64_t offset) { return l.offset < offset; });
  if (it != links_.end() && it->offset == at) *it = {at, h.self, h.prev, h.next};
}

namespace {

constexpr int kMaxDepth = 64;

class LinkageCheck {
 public:
  LinkageCheck(int data, int key, int64_t* fixed, KnownLinks* known)
      : data_(data), key_(key), fixed_(fixed), known_(known), options_(ProcessCheckOptions()) {}

  int Run(int* points) {
    zel_logmsg(1, "Verifying Record Linkage with BTree\n");
    KeyFileHeader header;
    const int64_t key_length = kor_lseek64(key_, 0, 0, 2);
    if (key_length < 0 || !ReadStructAt(key_, 0, &header).ok()) return Fail(ZEL_KEY_SEARCH);
    node_budget_ = key_length / kKeyNodeLength + 1;
    *points = 0;
    points_ = points;
    if (const int s = Walk(header.root, 0); s != ZEL_OK) return s;
    if (!has_previous_) return ZEL_OK;
    return CheckLast();
  }

 private:
  int Fail(int status) {
    switch (status) {
      case ZEL_KEY_SEARCH:
        zel_logmsg(1, "Cannot Read Key File\n");
        break;
      case ZEL_DATA_READ:
        zel_logmsg(1, "Cannot Read Data File\n");
        break;
      default:
        zel_logmsg(1, "Cannot Write Data File\n");
        break;
    }
    ReleaseHold();
    return status;
  }

  // In-order walk of the subtree at ref.
  int Walk(int32_t ref, int depth) {
    if (depth >= kMaxDepth || --node_budget_ < 0) return Fail(ZEL_KEY_SEARCH);
    if (levels_.size() <= static_cast<size_t>(depth)) levels_.push_back(std::make_unique<KeyNode>());
    KeyNode& node = *levels_[depth];
    const int64_t offset = DecodeNodeRef(ref);
    if (offset < static_cast<int64_t>(KeyFileHeader::kEncodedLength) ||
        !visited_.insert(offset).second || !ReadStructAt(key_, offset, &node).ok()) {
      return Fail(ZEL_KEY_SEARCH);
    }
    for (int i = 0; i <= node.count; ++i) {
      if (!node.is_leaf()) {
        if (const int s = Walk(node.children[i], depth + 1); s != ZEL_OK) return s;
      }
      if (i < node.count) {
        if (const int s = Visit(node.entries[i]); s != ZEL_OK) return s;
      }
    }
    return ZEL_OK;
  }

  int Visit(const KeyEntry& entry) {
    int s = ZEL_OK;
    if (has_previous_ && entry.point_id == previous_.point_id) {
      s = CheckPair(previous_, entry);
    } else {
      if (has_previous_) s = CheckEnd(previous_, 1);
      if (s == ZEL_OK) s = CheckStart(entry);
      ++*points_;
    }
    previous_ = entry;
    has_previous_ = true;
    return s;
  }

  // The point's last record must not point on (type 1, or 4 at the end of
  // the tree).
  int CheckEnd(const KeyEntry& entry, int type) {
    KnownLinks::Links l;
    if (const int s = ReadLinks(entry.record(), &l); s != ZEL_OK) return s;
    if (l.next.addr_low == -1) return ZEL_OK;
    RecordHeader h;
    if (const int s = ReadHeader(entry.record(), &h); s != ZEL_OK) return s;
    if (h.next.addr_low == -1) return ZEL_OK;
    const int level = RecordLevel(options_, entry.point_id);
    if (type == 1) {
      zel_logmsg(level, "** Record Connection Invalid (Type 1) - Point ID %d (%d:%d) **\n",
                 entry.point_id, PointHigh(entry.point_id), PointLow(entry.point_id));
    } else {
      zel_logmsg(level, "** Record Connection Invalid (Type 4) - Point ID %d (%d:%d)**\n",
                 entry.point_id, PointHigh(entry.point_id), PointLow(entry.point_id));
    }
    zel_logmsg(level, "END -- Rec Addr  > %I64d  Rec Size  > %d\n",
               static_cast<long long>(h.position()), h.size());
    zel_logmsg(level, "       Next Addr > %I64d  Next Size > %d\n",
               static_cast<long long>(DecodeRecRefOffset(h.next)), DecodeRecRefSize(h.next));
    h.next = {-1, NewestSequence(h)};
    ++*fixed_;
    return WriteHeader(h);
  }

  // Word 32 of a point's last record holds the number of its newest event.
  // A record whose next link the repair removes held its successor there
  // instead; when that successor was the point's active record the filer
  // had just started (found unsound by the scan: nothing of it reached the
  // disk), its header still stands at the link and holds the number of its
  // first event, one after this record's newest. Otherwise the number is
  // not known: -1.
  int32_t NewestSequence(const RecordHeader& h) {
    const int64_t at = DecodeRecRefOffset(h.next);
    RecordHeader next;
    if (!IsValidRecRef(h.next) || !ReadStructAt(data_, at, &next).ok() || !next.CheckAt(at).ok() ||
        !next.is_active() || next.point_id != h.point_id || !SameRecRef(next.prev, h.self) ||
        next.next.addr_low != -1 || next.next.size_high < 0) {
      return -1;
    }
    return static_cast<int32_t>((static_cast<uint32_t>(next.next.size_high) - 1u) & 0x7FFFFFFFu);
  }

  // The point's first record must not point back (type 2).
  int CheckStart(const KeyEntry& entry) {
    KnownLinks::Links l;
    if (const int s = ReadLinks(entry.record(), &l); s != ZEL_OK) return s;
    if (l.prev.addr_low == -1) return ZEL_OK;
    RecordHeader h;
    if (const int s = ReadHeader(entry.record(), &h); s != ZEL_OK) return s;
    if (h.prev.addr_low == -1) return ZEL_OK;
    const int level = RecordLevel(options_, entry.point_id);
    zel_logmsg(level, "** Record Connection Invalid (Type 2) - Point ID %d (%d:%d)**\n",
               entry.point_id, PointHigh(entry.point_id), PointLow(entry.point_id));
    zel_logmsg(level, "START -- Rec Addr  > %I64d  Rec Size  > %d\n",
               static_cast<long long>(h.position()), h.size());
    zel_logmsg(level, "         Prev Addr > %I64d  Prev Size > %d\n",
               static_cast<long long>(DecodeRecRefOffset(h.prev)), DecodeRecRefSize(h.prev));
    h.prev = kNoRecord;
    ++*fixed_;
    return WriteHeader(h);
  }

  // Consecutive records a, b of one point must link to each other (type 3).
  int CheckPair(const KeyEntry& earlier, const KeyEntry& later) {
    KnownLinks::Links la, lb;
    if (const int s = ReadLinks(earlier.record(), &la); s != ZEL_OK) return s;
    if (const int s = ReadLinks(later.record(), &lb); s != ZEL_OK) return s;
    if (SameRecRef(lb.prev, la.self) && SameRecRef(la.next, lb.self)) return ZEL_OK;
    RecordHeader a, b;
    if (const int s = ReadHeader(earlier.record(), &a); s != ZEL_OK) return s;
    if (const int s = ReadHeader(later.record(), &b); s != ZEL_OK) return s;
    if (SameRecRef(b.prev, a.self) && SameRecRef(a.next, b.self)) return ZEL_OK;
    zel_logmsg(0, "** Record Connection Invalid (Type 3) - Point ID %d (%d:%d)**\n",
               later.point_id, PointHigh(later.point_id), PointLow(later.point_id));
    zel_logmsg(0, "PREV -- Rec Addr  > %d  Rec Size  > %d\n", a.self.addr_low, a.self.size_high);
    zel_logmsg(0, "        Next Addr > %d  Next Size > %d\n", a.next.addr_low, a.next.size_high);
    zel_logmsg(0, "NEXT -- Rec Addr  > %d  Rec Size  > %d\n", b.self.addr_low, b.self.size_high);
    zel_logmsg(0, "        Prev Addr > %d  Prev Size > %d\n", b.prev.addr_low, b.prev.size_high);
    b.prev = a.self;
    a.next = b.self;
    ++*fixed_;
    if (const int s = WriteHeader(a); s != ZEL_OK) return s;
    return WriteHeader(b);
  }

  int CheckLast() { return CheckEnd(previous_, 4); }

  // The links of the record at ref: from the last header read or written,
  // from the scan's notes, or from its header.
  int ReadLinks(RecRef ref, KnownLinks::Links* l) {
    const int64_t at = DecodeRecRefOffset(ref);
    if (!(has_cached_ && cached_at_ == at) && known_ != nullptr) {
      if (const KnownLinks::Links* found = known_->Find(at); found != nullptr) {
        *l = *found;
        return ZEL_OK;
      }
    }
    RecordHeader h;
    if (const int s = ReadHeader(ref, &h); s != ZEL_OK) return s;
    *l = {at, h.self, h.prev, h.next};
    return ZEL_OK;
  }

  int ReadHeader(RecRef ref, RecordHeader* h) {
    const int64_t at = DecodeRecRefOffset(ref);
    if (has_cached_ && cached_at_ == at) {
      *h = cached_;
      return ZEL_OK;
    }
    // The fields are filled whenever the 60 bytes were read.
    if (ReadStructAt(data_, at, h).IsShort()) return Fail(ZEL_DATA_READ);
    Remember(at, *h);
    return ZEL_OK;
  }

  int WriteHeader(const RecordHeader& h) {
    has_cached_ = false;
    if (WriteRecordHeader(data_, h) != ZEL_OK) return Fail(ZEL_DATA_WRITE);
    if (known_ != nullptr) known_->Update(h);
    Remember(h.position(), h);
    return ZEL_OK;
  }

  void Remember(int64_t at, const RecordHeader& h) {
    cached_at_ = at;
    cached_ = h;
    has_cached_ = true;
  }

  int data_;
  int key_;
  int64_t* fixed_;
  KnownLinks* known_;
  const CheckOptions& options_;
  int* points_ = nullptr;
  std::vector<std::unique_ptr<KeyNode>> levels_;
  std::unordered_set<int64_t> visited_;
  int64_t node_budget_ = 0;
  KeyEntry previous_;
  bool has_previous_ = false;
  RecordHeader cached_;
  int64_t cached_at_ = -1;
  bool has_cached_ = false;
};

}  // namespace

int CheckTree(int data, int key, int* points, int64_t* fixed, KnownLinks* known) {
  *points = 0;
  return LinkageCheck(data, key, fixed, known).Run(points);
}

}  // namespace zel::maint
