// connection.h - the process's connection to the history shared memory, and
// the argument rules that every exported operation follows.
//
// The connection is process-wide and carries no lock of its own: opening and
// closing must not run concurrently with other operations of the process.
// While it is open, View() and the records it points to stay valid.
#ifndef ZEL_CONNECTION_CONNECTION_H
#define ZEL_CONNECTION_CONNECTION_H

#include <cstdint>

#include "zelshm.h"
#include "zelstatus.h"

namespace zel {

// True while the connection is open.
bool IsOpen();

// The connection's view; its pointers are meaningful only while IsOpen().
zel_shm_view* View();

// Marks the connection open on a view that the caller has filled (used by the
// creation of the shared memory, which maps the memory it has just made).
void MarkOpen();

// The pause period accumulator of value writing; reset when the connection
// opens.
int32_t& PausePeriod();

// The number of repositories of the open connection (0 when closed).
int RepositoryCount();

// The repository table entry of a checked index. Only for 0 <= index <
// RepositoryCount() on an open connection.
rep_entry& Repository(int index);

// Empties a repository's cache table: every slot free and zero, the index
// empty, slots_in_use and the free-slot hint 0. The caller keeps others
// away (the arc-control lock, or no process attached yet).
void EmptyCacheTable(rep_entry& rep);

// Repository index rules. The 16-bit rule takes the low 16 bits of the
// argument as a signed number; the 32-bit rule the whole value. Both store
// the index and return 0, or return -103 when it is negative or not below
// count. A closed connection counts as zero repositories.
int CheckRepository16(int argument, int count, int* index);
int CheckRepository32(int argument, int count, int* index);
// The same against the open connection's repository_count.
int CheckRepository16(int argument, int* index);
int CheckRepository32(int argument, int* index);

// File set index rule: the low 16 bits, signed, against fileset_count of the
// repository; returns 0, or -2000 when out of range.
int CheckFileset16(int argument, int fileset_count, int* index);

// The low 16 bits of a value as a signed number.
inline int Low16(int value) { return static_cast<int16_t>(static_cast<uint16_t>(value)); }

}  // namespace zel

#endif  // ZEL_CONNECTION_CONNECTION_H
