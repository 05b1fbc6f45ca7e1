// hist_config.h - the file set size encoding, and the process's copy of the
// configuration for the library's own use.
//
// The exported getters and setters are declared in zeluser.h.
#ifndef ZEL_CONNECTION_HIST_CONFIG_H
#define ZEL_CONNECTION_HIST_CONFIG_H

#include <cstdint>

#include "archive/format.h"

namespace zel {

// A file set size as configured: a value above -2047 counts bytes; -2047 or
// less counts mebibytes, negated (-4096 = 4096 * 1048576 bytes).
inline int64_t DecodeFilesetSize(int32_t value) { return DecodeLargeValue(value); }

// The size in bytes that applies to a file set: its own decoded size when
// positive, else the repository's decoded fileset_size (which may itself be
// zero or negative: no size).
inline int64_t EffectiveFilesetSize(int32_t fileset_size, int32_t repository_size) {
  const int64_t own = DecodeFilesetSize(fileset_size);
  return own > 0 ? own : DecodeFilesetSize(repository_size);
}

// Releases the copy and clears its loaded flag, so that the next operation
// that needs it reads the files again (a process that points
// $VRAX_REPOSITORY_DAT elsewhere; tests).
void UnloadHistConfig();

}  // namespace zel

#endif  // ZEL_CONNECTION_HIST_CONFIG_H
