// create_internal.h - pieces of the shared-memory creation that tests reach.
#ifndef ZEL_CONNECTION_CREATE_INTERNAL_H
#define ZEL_CONNECTION_CREATE_INTERNAL_H

#include <cstddef>

namespace zel {

// The local form of a path: a path that begins with two equal separators,
// this computer's name (COMPUTERNAME, compared without regard to case), the
// separator and a share name ended by the separator has that beginning
// replaced by the share's local directory (the separator after the share
// name is dropped when the directory ends in a backslash); a failed lookup
// prints a line and keeps the path. Then every slash becomes a backslash.
// The result is cut to out_size - 1 characters.
//
// The free space report (zel_archiver_free_space) brings paths to local
// form by a looser rule: the share name may also end the path, and a failed
// lookup keeps the path without a line.
struct LocalFormRule {
  bool share_may_end_path = false;
  bool report_failures = true;
};
void LocalFormOfPath(const char* path, char* out, size_t out_size, const LocalFormRule& rule = {});

}  // namespace zel

#endif  // ZEL_CONNECTION_CREATE_INTERNAL_H
