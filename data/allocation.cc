// The three allocation families of the value records and the fast arena.
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "data/elements.h"

namespace zel {
namespace {

// The fast arena. Aligned so that pieces taken at aligned offsets are
// aligned in memory.
struct Arena {
  alignas(16) unsigned char block[kArenaSize];
  // Offset of the first free byte; it moves forward with each piece taken and goes back to 0 only
  // in ResetArena.
  int used = 0;
};

Arena g_arena;

constexpr int64_t kMaxAllocation = std::numeric_limits<int32_t>::max();

}  // namespace

kor_data_element* AllocElements(Family family, int64_t n) {
  // Dividing the limit, rather than multiplying n, keeps the check itself from overflowing. With
  // 16-byte elements the largest n accepted is 2147483647 / 16 = 134217727.
  if (n < 1 || n > kMaxAllocation / static_cast<int64_t>(sizeof(kor_data_element))) {
    return nullptr;
  }
  const auto count = static_cast<size_t>(n);
  switch (family) {
    case Family::kPlain:
      return static_cast<kor_data_element*>(std::calloc(count, sizeof(kor_data_element)));
    case Family::kArrayNew:
      // The trailing () zero-initializes the elements, matching calloc in the plain case, and
      // nothrow turns a failed allocation into null instead of an exception.
      return new (std::nothrow) kor_data_element[count]();
    case Family::kArena:
      return static_cast<kor_data_element*>(ArenaAllocate(
          n * static_cast<int64_t>(sizeof(kor_data_element)), alignof(kor_data_element)));
  }
  return nullptr;
}

void* AllocBytes(Family family, int64_t size) {
  if (size < 1 || size > kMaxAllocation) return nullptr;
  switch (family) {
    case Family::kPlain:
      return std::calloc(static_cast<size_t>(size), 1);
    case Family::kArrayNew:
      return new (std::nothrow) char[static_cast<size_t>(size)]();
    case Family::kArena:
      // Aligned for the widest item (a double), which the arena's own
      // unpadded pieces would not guarantee.
      return ArenaAllocate(size, alignof(double));
  }
  return nullptr;
}

// Family must be the one that allocated the storage, since free and delete[] are not
// interchangeable. Arena storage matches neither branch and stays in use until the next
// ResetArena.
void ReleaseElements(Family family, kor_data_element* elements) {
  if (family == Family::kPlain) {
    std::free(elements);
  } else if (family == Family::kArrayNew) {
    delete[] elements;
  }
}

void ReleaseBytes(Family family, void* bytes) {
  if (family == Family::kPlain) {
    std::free(bytes);
  } else if (family == Family::kArrayNew) {
    // The cast restores the type used by new char[] in AllocBytes; delete[] on a void pointer is
    // undefined.
    delete[] static_cast<char*>(bytes);
  }
}

kor_sample* AllocSamples(Family family, int64_t count) {
  if (count < 1 || count > kMaxAllocation / static_cast<int64_t>(sizeof(kor_sample))) {
    return nullptr;
  }
  const auto n = static_cast<size_t>(count);
  switch (family) {
    case Family::kPlain:
      return static_cast<kor_sample*>(std::calloc(n, sizeof(kor_sample)));
    case Family::kArrayNew:
      return new (std::nothrow) kor_sample[n]();
    case Family::kArena:
      return static_cast<kor_sample*>(
          ArenaAllocate(count * static_cast<int64_t>(sizeof(kor_sample)), alignof(kor_sample)));
  }
  return nullptr;
}

void ReleaseSamples(Family family, kor_sample* samples) {
  if (family == Family::kPlain) {
    std::free(samples);
  } else if (family == Family::kArrayNew) {
    delete[] samples;
  }
}

// Nothing is cleared here, so earlier pieces keep their bytes until later allocations overwrite
// them. Pointers into the arena must therefore be dropped before a reset.
void ResetArena() { g_arena.used = 0; }

int ArenaUsed() { return g_arena.used; }

void* ArenaAllocate(int64_t size, int64_t align) {
  if (size < 0 || align < 1) return nullptr;
  // Rounds the first free offset up to a multiple of align: with 13 bytes used and align 8, (13 +
  // 7) / 8 * 8 gives 16, and the 3 bytes between are skipped.
  const int64_t start = (g_arena.used + align - 1) / align * align;
  if (start + size > kArenaSize) return nullptr;
  unsigned char* piece = g_arena.block + start;
  // Needed because the block may still hold data from before a reset.
  std::memset(piece, 0, static_cast<size_t>(size));
  g_arena.used = static_cast<int>(start + size);
  return piece;
}

}  // namespace zel

extern "C" void* my_malloc(int len) { return zel::ArenaAllocate(len, 1); }
