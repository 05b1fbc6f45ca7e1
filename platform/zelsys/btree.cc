// btree.cc - the key-file B-tree: search, last search, insert, update.
//
// The node layout, the entry layout and the node_ref encoding are those of
// archive/format.h; docs/btree.md gives the behaviour. In short:
//
//  * Every node is read with one 5096-byte positioned read and used only when
//    whole and sound (entry count 0 to 127, leaf flag 0 or 1, offset not
//    inside the 4-byte header). A descent goes at most kMaxDepth levels and
//    fails when it meets a node it has already visited, so a damaged file
//    ends in a failure status, never in a loop or a read past a buffer.
//  * Searches descend once from the root, keeping the largest entry not after
//    the target and the smallest entry after it; the statuses follow from
//    those two neighbours. A search compares keys in the node's bytes and
//    decodes only those two entries and the child it takes.
//  * Insert is copy-on-write along the split path: a node that splits is
//    written anew as two nodes at the end of the file, and only the topmost
//    changed node (or the header, when the root grows) is written in place,
//    last. A failed write leaves the old tree, or the new one, reachable
//    from the root; the replaced nodes stay as unreferenced space. The one
//    write in place is 5096 bytes, so a process killed inside it can leave
//    the node torn at a page boundary; the journaled forms keep each node
//    write redoable until it is whole (the 4-byte header write cannot tear).
//  * An insert session runs the same insert on nodes kept in memory: each
//    node is read from the file once, and the changed ones are written out
//    together (new nodes first, then those rewritten in place, then the
//    header), so that the file ends as the same inserts one by one leave it.
#include <endian.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "archive/format.h"
#include "kor.h"
#include "platform/kor/kor_time_inline.h"
#include "zelstatus.h"
#include "zelsys.h"

namespace {

using zel::CompareKeys;
using zel::KeyEntry;
using zel::KeyFileHeader;
using zel::KeyNode;

constexpr int kMaxDepth = 64;
constexpr int kNodeBytes = static_cast<int>(KeyNode::kEncodedLength);

// Search statuses (zelsys.h).
constexpr int kSearchFailed = -1;
constexpr int kNoEntry = 1;
constexpr int kAllAfter = 2;
constexpr int kCovering = 3;
constexpr int kCoveringLast = 4;

// ---- Node input and output ----------------------------------------------------

bool ReadRootRef(int handle, int32_t* root) {
  char bytes[KeyFileHeader::kEncodedLength];
  if (kor_preadf(handle, bytes, sizeof bytes, 0) != static_cast<int>(sizeof bytes)) return false;
  KeyFileHeader header;
  if (!header.DecodeFrom(bytes, sizeof bytes).ok()) return false;
  *root = header.root;
  return true;
}

// The bytes of the node at ref, read whole, and its byte offset.
bool ReadNodeBytes(int handle, int32_t ref, char (&bytes)[kNodeBytes], int64_t* offset) {
  *offset = zel::DecodeNodeRef(ref);
  if (*offset < static_cast<int64_t>(KeyFileHeader::kEncodedLength)) return false;
  return kor_preadf(handle, bytes, kNodeBytes, *offset) == kNodeBytes;
}

// The node at ref, whole and sound, and its byte offset.
bool ReadNode(int handle, int32_t ref, KeyNode* node, int64_t* offset) {
  char bytes[kNodeBytes];
  if (!ReadNodeBytes(handle, ref, bytes, offset)) return false;
  return node->DecodeFrom(bytes, sizeof bytes).ok();
}

// A node read for a search, used in place: only its count and leaf flag are
// decoded (and checked as KeyNode::DecodeFrom checks them), then only the
// entries the search compares and the child it takes. The bytes are the
// node's own copy (read from a handle) or the bytes of a key file image in
// memory, which another process may be rewriting: the count and the leaf
// flag are loaded once, and every offset taken from the bytes is checked
// where it is used.
class NodeView {
 public:
  // The node at ref, whole and sound, and its byte offset.
  bool Read(int handle, int32_t ref, int64_t* offset) {
    if (!ReadNodeBytes(handle, ref, own_, offset)) return false;
    bytes_ = own_;
    return Check();
  }

  // The node at ref of a key file image of length bytes.
  bool View(const char* image, int64_t length, int32_t ref, int64_t* offset) {
    *offset = zel::DecodeNodeRef(ref);
    if (*offset < static_cast<int64_t>(KeyFileHeader::kEncodedLength) || *offset > length - kNodeBytes) {
      return false;
    }
    const char* node = image + *offset;
    if ((reinterpret_cast<uintptr_t>(node) & 3u) != 0) {
      // Never where the tree places nodes: a damaged reference, read as a
      // copy like any other.
      std::memcpy(own_, node, kNodeBytes);
      bytes_ = own_;
    } else {
      bytes_ = node;
    }
    return Check();
  }

  int count() const { return count_; }
  bool is_leaf() const { return leaf_ == 1; }

  // Negative, zero or positive as the key of entry i sorts before, with or
  // after (point, time); the order of zel::CompareKeys.
  int CompareEntry(int i, int32_t point, const kor_time& time) const {
    const char* e = Entry(i);
    const int32_t p = zel::DecodeInt32(e + KeyEntry::kPointOffset);
    if (p != point) return p < point ? -1 : 1;
    return kor_inline::TimeCompare(zel::DecodeTime(e + KeyEntry::kFirstOffset), time);
  }

  KeyEntry DecodeEntry(int i) const {
    KeyEntry entry;
    KeyEntry::Decode(Entry(i), &entry);
    return entry;
  }

  int32_t Child(int i) const { return zel::DecodeInt32(bytes_ + KeyNode::kChildrenOffset + 4 * i); }

 private:
  bool Check() {
    count_ = Word(KeyNode::kCountOffset);
    leaf_ = Word(KeyNode::kLeafOffset);
    return count_ >= 0 && count_ <= KeyNode::kMaxEntries && (leaf_ == 0 || leaf_ == 1);
  }

  int32_t Word(int at) const {
    int32_t v = 0;
    if (bytes_ == own_) {
      std::memcpy(&v, bytes_ + at, 4);
    } else {
      v = static_cast<int32_t>(__atomic_load_n(reinterpret_cast<const uint32_t*>(bytes_ + at), __ATOMIC_RELAXED));
    }
    return static_cast<int32_t>(le32toh(static_cast<uint32_t>(v)));
  }

  const char* Entry(int i) const {
    return bytes_ + KeyNode::kEntriesOffset + i * static_cast<int>(KeyEntry::kEncodedLength);
  }

  char own_[kNodeBytes];
  const char* bytes_ = own_;
  int32_t count_ = 0;
  int32_t leaf_ = 0;
};

static_assert(kNodeBytes == ZEL_BTREE_NODE_BYTES);

// One node write; with a journal the node's offset and bytes are pending in
// it for exactly as long as the write may be incomplete.
bool WriteNode(int handle, int64_t offset, const KeyNode& node, zel_btree_journal* journal = nullptr) {
  if (journal == nullptr) {
    char bytes[kNodeBytes];
    node.EncodeTo(bytes);
    return kor_pwritef(handle, bytes, kNodeBytes, offset) == kNodeBytes;
  }
  node.EncodeTo(reinterpret_cast<char*>(journal->image));
  journal->offset = offset;
  __atomic_store_n(&journal->pending, 1u, __ATOMIC_RELEASE);
  if (kor_pwritef(handle, reinterpret_cast<const char*>(journal->image), kNodeBytes, offset) != kNodeBytes) {
    // A failed write may have changed part of the node: it stays pending,
    // for the next writer to redo.
    return false;
  }
  __atomic_store_n(&journal->pending, 0u, __ATOMIC_RELEASE);
  return true;
}

bool WriteRootRef(int handle, int32_t root) {
  char bytes[KeyFileHeader::kEncodedLength];
  KeyFileHeader header;
  header.root = root;
  header.EncodeTo(bytes);
  return kor_pwritef(handle, bytes, sizeof bytes, 0) == static_cast<int>(sizeof bytes);
}

// The offsets of the nodes met so far on one walk over a subtree (any
// number of nodes); a node met twice means the file links back to itself.
class VisitedNodes {
 public:
  bool Add(int64_t offset) {
    for (int64_t seen : offsets_) {
      if (seen == offset) return false;
    }
    offsets_.push_back(offset);
    return true;
  }

 private:
  std::vector<int64_t> offsets_;
};

// The same for one descent from the root, which takes at most kMaxDepth
// steps: kept on the stack, as a search runs on every query.
class DescentNodes {
 public:
  bool Add(int64_t offset) {
    for (int i = 0; i < count_; ++i) {
      if (offsets_[i] == offset) return false;
    }
    if (count_ == kMaxDepth) return false;  // not reached: the descent stops first
    offsets_[count_++] = offset;
    return true;
  }

 private:
  int64_t offsets_[kMaxDepth];
  int count_ = 0;
};

// ---- Position inside a node ---------------------------------------------------

// The number of entries whose key is not after (point, time).
int UpperBound(const KeyNode& node, int32_t point, const kor_time& time) {
  int lo = 0, hi = node.count;
  while (lo < hi) {
    const int mid = lo + (hi - lo) / 2;
    const KeyEntry& e = node.entries[mid];
    if (CompareKeys(e.point_id, e.first_time, point, time) <= 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// The number of entries whose key is before (point, time).
int LowerBound(const KeyNode& node, int32_t point, const kor_time& time) {
  int lo = 0, hi = node.count;
  while (lo < hi) {
    const int mid = lo + (hi - lo) / 2;
    const KeyEntry& e = node.entries[mid];
    if (CompareKeys(e.point_id, e.first_time, point, time) < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// The number of entries of a viewed node whose key is not after (point, time).
int UpperBound(const NodeView& node, int32_t point, const kor_time& time) {
  int lo = 0, hi = node.count();
  while (lo < hi) {
    const int mid = lo + (hi - lo) / 2;
    if (node.CompareEntry(mid, point, time) <= 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// ---- Search -------------------------------------------------------------------------

// The entries on either side of a target key.
struct Neighbours {
  bool has_floor = false;    // the largest entry whose key is not after the target
  KeyEntry floor;
  bool has_ceiling = false;  // the smallest entry whose key is after it
  KeyEntry ceiling;
};

// Where a search reads the tree: an open handle, or an image of the key
// file in memory (length bytes).
struct TreeSource {
  int handle = -1;
  const char* image = nullptr;
  int64_t length = 0;

  bool Root(int32_t* root) const {
    if (image == nullptr) return ReadRootRef(handle, root);
    if (length < static_cast<int64_t>(KeyFileHeader::kEncodedLength)) return false;
    KeyFileHeader header;
    char bytes[KeyFileHeader::kEncodedLength];
    std::memcpy(bytes, image, sizeof bytes);
    if (!header.DecodeFrom(bytes, sizeof bytes).ok()) return false;
    *root = header.root;
    return true;
  }

  bool Node(NodeView* node, int32_t ref, int64_t* offset) const {
    return image == nullptr ? node->Read(handle, ref, offset) : node->View(image, length, ref, offset);
  }
};

// One descent from the root to a leaf. Entries of a child lie between the two
// parent entries around it, so the neighbours met deeper are the closer ones.
bool FindNeighbours(const TreeSource& source, int32_t point, const kor_time& time, Neighbours* out) {
  int32_t ref = 0;
  if (!source.Root(&ref)) return false;
  DescentNodes visited;
  NodeView node;
  for (int depth = 0; depth < kMaxDepth; ++depth) {
    int64_t offset = 0;
    if (!source.Node(&node, ref, &offset) || !visited.Add(offset)) return false;
    const int i = UpperBound(node, point, time);
    if (i > 0) {
      out->has_floor = true;
      out->floor = node.DecodeEntry(i - 1);
    }
    if (i < node.count()) {
      out->has_ceiling = true;
      out->ceiling = node.DecodeEntry(i);
    }
    if (node.is_leaf()) return true;
    ref = node.Child(i);
  }
  return false;
}

constexpr kor_time kEndOfTime{INT32_MAX, INT32_MAX};

}  // namespace

namespace {

int Search(const TreeSource& source, int point_id, const kor_time* time, zel_key_entry* entry) {
  if (time == nullptr || entry == nullptr) return kSearchFailed;
  Neighbours n;
  if (!FindNeighbours(source, point_id, *time, &n)) return kSearchFailed;
  const bool ceiling_is_point = n.has_ceiling && n.ceiling.point_id == point_id;
  if (n.has_floor && n.floor.point_id == point_id) {
    *entry = n.floor;
    return ceiling_is_point ? kCovering : kCoveringLast;
  }
  if (ceiling_is_point) {
    *entry = n.ceiling;
    return kAllAfter;
  }
  return kNoEntry;
}

int LastSearch(const TreeSource& source, int point_id, zel_key_entry* entry) {
  if (entry == nullptr) return kSearchFailed;
  Neighbours n;
  if (!FindNeighbours(source, point_id, kEndOfTime, &n)) return kSearchFailed;
  if (!n.has_floor || n.floor.point_id != point_id) return kNoEntry;
  *entry = n.floor;
  return kCoveringLast;
}

TreeSource ImageSource(const void* image, int64_t length) {
  TreeSource source;
  source.image = static_cast<const char*>(image);
  source.length = image == nullptr ? 0 : length;
  return source;
}

}  // namespace

extern "C" int zel_btree_search_lock(int handle, int point_id, const kor_time* time,
                                     zel_key_entry* entry) {
  TreeSource source;
  source.handle = handle;
  return Search(source, point_id, time, entry);
}

extern "C" int zel_btree_last_search_lock(int handle, int point_id, zel_key_entry* entry) {
  TreeSource source;
  source.handle = handle;
  return LastSearch(source, point_id, entry);
}

extern "C" int zelsys_btree_search_image(const void* image, int64_t length, int point_id,
                                         const kor_time* time, zel_key_entry* entry) {
  if (image == nullptr) return kSearchFailed;
  return Search(ImageSource(image, length), point_id, time, entry);
}

extern "C" int zelsys_btree_last_search_image(const void* image, int64_t length, int point_id,
                                              zel_key_entry* entry) {
  if (image == nullptr) return kSearchFailed;
  return LastSearch(ImageSource(image, length), point_id, entry);
}

// ---- Insert -----------------------------------------------------------------------

namespace {

// Where an insert finds its nodes and puts them: the file itself (each call
// reads and writes it), or the memory of a session. The insert is the same
// on both, so a session leaves the file as the inserts one by one would.
class NodeStore {
 public:
  virtual ~NodeStore() = default;
  virtual bool RootRef(int32_t* ref) = 0;
  // The node at ref, whole and sound, and its byte offset; null when it
  // cannot be had. The store keeps it until the insert ends; the insert may
  // change it and then Put it back.
  virtual KeyNode* Node(int32_t ref, int64_t* offset) = 0;
  // The node at offset is now `node` (one of Node's, changed, or a new one).
  virtual bool Put(int64_t offset, const KeyNode& node) = 0;
  virtual bool PutRootRef(int32_t ref) = 0;
  // Where new nodes begin.
  virtual bool EndOfFile(int64_t* end) = 0;
};

// Keeps the handle's file position across the calls that must move it (the
// size of the file is found by seeking to its end).
class PositionKeeper {
 public:
  explicit PositionKeeper(int handle) : handle_(handle), position_(kor_lseek64(handle, 0, 0, 1)) {}
  ~PositionKeeper() {
    if (position_ >= 0) {
      kor_lseek64(handle_, static_cast<int>(static_cast<uint32_t>(position_)),
                  static_cast<int>(position_ >> 32), 0);
    }
  }
  PositionKeeper(const PositionKeeper&) = delete;
  PositionKeeper& operator=(const PositionKeeper&) = delete;

 private:
  int handle_;
  int64_t position_;
};

int64_t FileLength(int handle) {
  PositionKeeper keep(handle);
  return kor_lseek64(handle, 0, 0, 2);
}

// The file itself: every node read and written as the insert meets it.
class FileStore final : public NodeStore {
 public:
  explicit FileStore(int handle, zel_btree_journal* journal = nullptr) : handle_(handle), journal_(journal) {}

  bool RootRef(int32_t* ref) override { return ReadRootRef(handle_, ref); }

  KeyNode* Node(int32_t ref, int64_t* offset) override {
    if (used_ == nodes_.size()) nodes_.push_back(std::make_unique<KeyNode>());
    KeyNode* node = nodes_[used_++].get();
    return ReadNode(handle_, ref, node, offset) ? node : nullptr;
  }

  bool Put(int64_t offset, const KeyNode& node) override { return WriteNode(handle_, offset, node, journal_); }
  // Four bytes inside one page: whole or not at all.
  bool PutRootRef(int32_t ref) override { return WriteRootRef(handle_, ref); }

  bool EndOfFile(int64_t* end) override {
    *end = FileLength(handle_);
    return *end >= 0;
  }

 private:
  int handle_;
  zel_btree_journal* journal_;
  std::vector<std::unique_ptr<KeyNode>> nodes_;  // the path read so far
  size_t used_ = 0;
};

// One node of the path from the root to the leaf of an insert. Filled by
// the descent (no initializers: an insert keeps 64 of them on its stack).
struct PathStep {
  KeyNode* node;
  int64_t offset;
  int child;  // the child taken (inner nodes), or the insert place (leaf)
};

// A node with one entry too many: the unit a split works on.
struct WideNode {
  std::vector<KeyEntry> entries;
  std::vector<int32_t> children;  // entries + 1 of them in an inner node
  bool leaf = true;
};

// Hands out places for new nodes at the end of the file.
class NodeAllocator {
 public:
  explicit NodeAllocator(int64_t end_of_file) : next_(end_of_file) {}

  // The offset and node_ref of the next new node; false when no node_ref can
  // reach it.
  bool Next(int64_t* offset, int32_t* ref) {
    *offset = zel::PlaceNode(next_);
    if (!zel::EncodeNodeRef(*offset, ref)) return false;
    next_ = *offset + zel::kKeyNodeLength;
    return true;
  }

 private:
  int64_t next_;
};

// Descends to the leaf where the entry belongs (after entries of an equal
// key), recording the path in path[0 .. *depth). False when a node cannot
// be read or the tree is damaged.
bool DescendForInsert(NodeStore* store, const zel_key_entry& entry, PathStep (&path)[kMaxDepth],
                      int* depth) {
  int32_t ref = 0;
  if (!store->RootRef(&ref)) return false;
  DescentNodes visited;
  for (*depth = 0; *depth < kMaxDepth;) {
    PathStep& step = path[(*depth)++];
    step.node = store->Node(ref, &step.offset);
    if (step.node == nullptr || !visited.Add(step.offset)) return false;
    step.child = UpperBound(*step.node, entry.point_id, entry.first_time);
    if (step.node->is_leaf()) return true;
    ref = step.node->children[step.child];
  }
  return false;
}

WideNode Widen(const KeyNode& node) {
  WideNode w;
  w.leaf = node.is_leaf();
  w.entries.assign(node.entries, node.entries + node.count);
  if (!w.leaf) w.children.assign(node.children, node.children + node.count + 1);
  return w;
}

// A node holding entries [from, to) of w and, inner, children [from, to].
KeyNode Slice(const WideNode& w, int from, int to, int32_t own_ref) {
  KeyNode node;
  node.self_word = own_ref;
  node.leaf = w.leaf ? 1 : 0;
  node.count = to - from;
  for (int i = from; i < to; ++i) node.entries[i - from] = w.entries[i];
  if (!w.leaf) {
    for (int i = from; i <= to; ++i) node.children[i - from] = w.children[i];
  }
  return node;
}

// The result of splitting one overfull node into two new nodes.
struct SplitResult {
  int32_t left = 0;
  KeyEntry median;
  int32_t right = 0;
};

// Puts the two halves of w as new nodes; the median goes up.
int SplitToNewNodes(NodeStore* store, const WideNode& w, NodeAllocator* alloc, SplitResult* out) {
  const int half = static_cast<int>(w.entries.size()) / 2;
  const int total = static_cast<int>(w.entries.size());
  int64_t left_offset = 0, right_offset = 0;
  if (!alloc->Next(&left_offset, &out->left) || !alloc->Next(&right_offset, &out->right)) {
    return ZEL_KEY_WRITE;
  }
  out->median = w.entries[half];
  if (!store->Put(left_offset, Slice(w, 0, half, out->left))) return ZEL_KEY_WRITE;
  if (!store->Put(right_offset, Slice(w, half + 1, total, out->right))) return ZEL_KEY_WRITE;
  return ZEL_OK;
}

// Replaces the child at index i of the parent by left, median, right.
void AbsorbSplit(WideNode* parent, int i, const SplitResult& s) {
  parent->children[i] = s.left;
  parent->entries.insert(parent->entries.begin() + i, s.median);
  parent->children.insert(parent->children.begin() + i + 1, s.right);
}

KeyNode Narrow(const WideNode& w, int32_t self_word) {
  return Slice(w, 0, static_cast<int>(w.entries.size()), self_word);
}

// The root itself split: a new root above the two halves, then the header.
int GrowRoot(NodeStore* store, const SplitResult& s, NodeAllocator* alloc) {
  int64_t offset = 0;
  int32_t ref = 0;
  if (!alloc->Next(&offset, &ref)) return ZEL_KEY_WRITE;
  KeyNode root;
  root.self_word = ref;
  root.leaf = 0;
  root.count = 1;
  root.entries[0] = s.median;
  root.children[0] = s.left;
  root.children[1] = s.right;
  if (!store->Put(offset, root)) return ZEL_KEY_WRITE;
  return store->PutRootRef(ref) ? ZEL_OK : ZEL_KEY_WRITE;
}

// The leaf on the path overflowed: split upwards until a node has room, which
// is then written in place; or grow the root. The nodes that split are not
// changed: they keep what they held before this insert.
int SplitUpwards(NodeStore* store, PathStep (&path)[kMaxDepth], int depth, WideNode node) {
  int64_t end_of_file = 0;
  if (!store->EndOfFile(&end_of_file)) return ZEL_KEY_SEARCH;
  NodeAllocator alloc(end_of_file);
  for (int level = depth - 1; level >= 0; --level) {
    SplitResult split;
    if (int rc = SplitToNewNodes(store, node, &alloc, &split); rc != ZEL_OK) return rc;
    if (level == 0) return GrowRoot(store, split, &alloc);
    const PathStep& parent = path[level - 1];
    node = Widen(*parent.node);
    AbsorbSplit(&node, parent.child, split);
    if (static_cast<int>(node.entries.size()) <= KeyNode::kMaxEntries) {
      return store->Put(parent.offset, Narrow(node, parent.node->self_word)) ? ZEL_OK : ZEL_KEY_WRITE;
    }
  }
  return ZEL_KEY_SEARCH;  // not reached: level 0 always returns
}

// The insert: into the leaf in place when it has room (one node written),
// else the split upwards.
int InsertEntry(NodeStore* store, const zel_key_entry& entry) {
  PathStep path[kMaxDepth];
  int depth = 0;
  if (!DescendForInsert(store, entry, path, &depth)) return ZEL_KEY_SEARCH;
  const PathStep& leaf = path[depth - 1];
  KeyNode& node = *leaf.node;
  if (node.count < KeyNode::kMaxEntries) {
    std::copy_backward(node.entries + leaf.child, node.entries + node.count, node.entries + node.count + 1);
    node.entries[leaf.child] = KeyEntry(entry);
    ++node.count;
    return store->Put(leaf.offset, node) ? ZEL_OK : ZEL_KEY_WRITE;
  }
  WideNode wide = Widen(node);
  wide.entries.insert(wide.entries.begin() + leaf.child, KeyEntry(entry));
  return SplitUpwards(store, path, depth, std::move(wide));
}

// ---- The session's memory ----------------------------------------------------------

constexpr int kDefaultSessionNodes = 12288;  // about 60 MiB of nodes
constexpr int kNodesPerWrite = 128;         // one write-out call covers up to 128 adjacent nodes

// The nodes a session has met, by offset: read once from the file, then
// read and changed in memory; the changed ones are written out together.
// Nodes that a split replaced stay until the next write-out: the inserts
// one by one leave their last state in the file too.
class SessionStore final : public NodeStore {
 public:
  SessionStore(int handle, int max_nodes)
      : handle_(handle), max_nodes_(static_cast<size_t>(max_nodes > 0 ? max_nodes : kDefaultSessionNodes)) {}

  // Reads the header and the file's length. False when either cannot be had.
  bool Open() {
    end_ = FileLength(handle_);
    written_end_ = end_;
    return end_ >= 0 && ReadRootRef(handle_, &root_);
  }

  int Insert(const zel_key_entry& entry) {
    if (failed_) return ZEL_KEY_WRITE;
    if (nodes_.size() >= max_nodes_) {
      if (const int s = WriteOut(); s != ZEL_OK) return s;
      nodes_.clear();
    }
    return InsertEntry(this, entry);
  }

  // Writes every changed node and then the header when the root moved: the
  // new nodes first (at the end of the file, where nothing on disk points
  // yet), then the nodes rewritten in place, in the order of their offsets,
  // adjacent nodes in one call. After a failure the session takes nothing
  // more.
  int WriteOut() {
    if (failed_) return ZEL_KEY_WRITE;
    std::vector<std::pair<int64_t, const KeyNode*>> dirty;
    for (const auto& [offset, cached] : nodes_) {
      if (cached->dirty) dirty.emplace_back(offset, &cached->node);
    }
    std::sort(dirty.begin(), dirty.end());
    const auto first_new = std::partition_point(
        dirty.begin(), dirty.end(), [this](const auto& d) { return d.first < written_end_; });
    if (!WriteRuns(first_new, dirty.end()) || !WriteRuns(dirty.begin(), first_new) ||
        (root_moved_ && !WriteRootRef(handle_, root_))) {
      failed_ = true;
      return ZEL_KEY_WRITE;
    }
    for (auto& [offset, cached] : nodes_) cached->dirty = false;
    root_moved_ = false;
    written_end_ = end_;
    return ZEL_OK;
  }

  bool RootRef(int32_t* ref) override {
    *ref = root_;
    return true;
  }

  KeyNode* Node(int32_t ref, int64_t* offset) override {
    *offset = zel::DecodeNodeRef(ref);
    if (auto it = nodes_.find(*offset); it != nodes_.end()) return &it->second->node;
    auto cached = std::make_unique<Cached>();
    if (!ReadNode(handle_, ref, &cached->node, offset)) return nullptr;
    KeyNode* node = &cached->node;
    nodes_.emplace(*offset, std::move(cached));
    return node;
  }

  bool Put(int64_t offset, const KeyNode& node) override {
    std::unique_ptr<Cached>& cached = nodes_[offset];
    if (cached == nullptr) cached = std::make_unique<Cached>();
    if (&cached->node != &node) cached->node = node;
    cached->dirty = true;
    end_ = std::max(end_, offset + zel::kKeyNodeLength);
    return true;
  }

  bool PutRootRef(int32_t ref) override {
    root_ = ref;
    root_moved_ = true;
    return true;
  }

  bool EndOfFile(int64_t* end) override {
    *end = end_;
    return true;
  }

 private:
  struct Cached {
    KeyNode node;
    bool dirty = false;
  };
  using Dirty = std::vector<std::pair<int64_t, const KeyNode*>>::const_iterator;

  // The nodes [from, to) (in offset order), runs of adjacent ones in one write.
  bool WriteRuns(Dirty from, Dirty to) {
    if (from == to) return true;
    std::vector<char> bytes(static_cast<size_t>(kNodesPerWrite) * kNodeBytes);
    while (from != to) {
      const int64_t start = from->first;
      int n = 0;
      for (; from != to && n < kNodesPerWrite && from->first == start + int64_t{n} * kNodeBytes; ++from, ++n) {
        from->second->EncodeTo(bytes.data() + static_cast<size_t>(n) * kNodeBytes);
      }
      const int count = n * kNodeBytes;
      if (kor_pwritef(handle_, bytes.data(), count, start) != count) return false;
    }
    return true;
  }

  int handle_;
  size_t max_nodes_;
  int32_t root_ = 0;
  bool root_moved_ = false;
  int64_t end_ = 0;          // where new nodes begin
  int64_t written_end_ = 0;  // the end of the file at the last write-out
  bool failed_ = false;
  std::unordered_map<int64_t, std::unique_ptr<Cached>> nodes_;
};

}  // namespace

extern "C" int zel_btree_insert_lock(int handle, const zel_key_entry* entry) {
  return zel_btree_insert_journal(handle, entry, nullptr);
}

extern "C" int zel_btree_insert_journal(int handle, const zel_key_entry* entry, zel_btree_journal* journal) {
  if (entry == nullptr || entry->point_id <= 0) return ZEL_BAD_ARGUMENT;
  FileStore store(handle, journal);
  return InsertEntry(&store, *entry);
}

extern "C" int zel_btree_journal_replay(int handle, zel_btree_journal* journal) {
  if (journal == nullptr) return ZEL_BAD_ARGUMENT;
  if (__atomic_load_n(&journal->pending, __ATOMIC_ACQUIRE) == 0) return ZEL_OK;
  if (journal->offset < static_cast<int64_t>(KeyFileHeader::kEncodedLength) ||
      kor_pwritef(handle, reinterpret_cast<const char*>(journal->image), kNodeBytes, journal->offset) !=
          kNodeBytes) {
    return ZEL_KEY_WRITE;
  }
  __atomic_store_n(&journal->pending, 0u, __ATOMIC_RELEASE);
  return ZEL_OK;
}

// ---- Insert sessions ---------------------------------------------------------------

struct zel_btree_session {
  zel_btree_session(int handle, int max_nodes) : store(handle, max_nodes) {}
  SessionStore store;
};

extern "C" int zel_btree_session_open(int handle, int max_nodes, zel_btree_session** session) {
  if (session == nullptr) return ZEL_BAD_ARGUMENT;
  *session = nullptr;
  auto s = std::make_unique<zel_btree_session>(handle, max_nodes);
  if (!s->store.Open()) return ZEL_KEY_SEARCH;
  *session = s.release();
  return ZEL_OK;
}

extern "C" int zel_btree_session_insert(zel_btree_session* session, const zel_key_entry* entry) {
  if (session == nullptr || entry == nullptr || entry->point_id <= 0) return ZEL_BAD_ARGUMENT;
  return session->store.Insert(*entry);
}

extern "C" int zel_btree_session_write(zel_btree_session* session) {
  if (session == nullptr) return ZEL_BAD_ARGUMENT;
  return session->store.WriteOut();
}

extern "C" void zel_btree_session_close(zel_btree_session* session) { delete session; }

// ---- Update ------------------------------------------------------------------------

namespace {

// Where an entry lives.
struct EntryPlace {
  int64_t offset = 0;
  int index = 0;
  KeyNode node;
};

// Finds the entry equal to old in all its bytes. Entries of its key lie in
// the run of equal keys of a node and in the children around that run, which
// the walk visits depth first. 1 found, 0 not found, -1 unreadable or
// damaged.
int FindExact(int handle, const zel_key_entry& old, EntryPlace* place) {
  struct Pending {
    int32_t ref;
    int depth;
  };
  int32_t root = 0;
  if (!ReadRootRef(handle, &root)) return -1;
  std::vector<Pending> stack{{root, 0}};
  VisitedNodes visited;
  while (!stack.empty()) {
    const Pending p = stack.back();
    stack.pop_back();
    if (p.depth >= kMaxDepth) return -1;
    if (!ReadNode(handle, p.ref, &place->node, &place->offset) || !visited.Add(place->offset)) {
      return -1;
    }
    const KeyNode& node = place->node;
    int i = LowerBound(node, old.point_id, old.first_time);
    if (!node.is_leaf()) stack.push_back({node.children[i], p.depth + 1});
    for (; i < node.count && CompareKeys(node.entries[i], old) == 0; ++i) {
      if (zel::SameKeyEntry(node.entries[i], old)) {
        place->index = i;
        return 1;
      }
      if (!node.is_leaf()) stack.push_back({node.children[i + 1], p.depth + 1});
    }
  }
  return 0;
}

}  // namespace

extern "C" int zel_btree_update_lock(int handle, const zel_key_entry* new_entry,
                                     const zel_key_entry* old_entry) {
  return zel_btree_update_journal(handle, new_entry, old_entry, nullptr);
}

extern "C" int zel_btree_update_journal(int handle, const zel_key_entry* new_entry,
                                        const zel_key_entry* old_entry, zel_btree_journal* journal) {
  if (new_entry == nullptr || old_entry == nullptr) return ZEL_BAD_ARGUMENT;
  if (CompareKeys(*new_entry, *old_entry) != 0) return ZEL_BAD_ARGUMENT;
  auto place = std::make_unique<EntryPlace>();
  const int found = FindExact(handle, *old_entry, place.get());
  if (found < 0) return ZEL_KEY_SEARCH;
  if (found == 0) return ZEL_BAD_ARGUMENT;
  place->node.entries[place->index] = KeyEntry(*new_entry);
  return WriteNode(handle, place->offset, place->node, journal) ? ZEL_OK : ZEL_KEY_WRITE;
}
