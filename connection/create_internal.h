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
void LocalFormOfPath(const char* path, char* out, size_t out_size);

}  // namespace zel

#endif  // ZEL_CONNECTION_CREATE_INTERNAL_H
