// fileset_check.h - an invariant checker for filed file sets, and helpers
// that define the maps (data types) the filing tests use.
//
// The checker reads only the files of a repository's file sets and the
// shared memory of the open connection; it knows nothing of the code that
// wrote them. It proves what readers and maintenance rely on:
//
//   data file   header state 0, version 45, last address inside the file,
//               start and end equal to arc_data's; records back to back
//               from 131072 to the last address, each header sound at its
//               place; events that decode up to the used length, in
//               strictly rising time, as many as the count says, the first
//               and last times those of the header, not in the future;
//               zeros from the used length to the record's end;
//   byte file   header end inside the file; every byte reference locates a
//               sound byte record of the same point and data type, below
//               the header's end, holding the payload, and no byte record
//               serves two events;
//   key file    entries in strict key order, one per record, each equal to
//               its record's header fields;
//   chains      per point in key order: first record's previous link -1,
//               links both ways between neighbours, last record's next
//               link -1, rising times, only the last record active;
//   active      event count -1 and last time seconds -1 on disk; the
//               point's cache slot names the record and this file set, its
//               image agrees with the disk header, the tail fits; disk plus
//               tail decode to the slot's count; zeros after the tail's
//               place on disk;
//   cache       index sorted by point id without repeats, used flags and
//               slots in use agree, the free-slot hint not above the lowest
//               free slot, free slots all zero, every slot in use the slot
//               of an active record;
//   file sets   mounted ranges in order without overlap, at most one active
//               (the newest), every event inside its file set's range, a
//               closed set's end its newest event;
//   sequences   per point, the newest number of each file set equals the
//               one of the previous file set holding the point plus the
//               point's events in this one (modulo 2^31).
//
// Each broken invariant is one Violation whose kind is a stable name (see
// the kinds in fileset_check.cc) for tests to look for, with a detail text
// saying where. Needs an open connection; reads files with plain reads, no
// locks (call it while nothing writes the repository).
#ifndef ZEL_TESTS_SUPPORT_FILESET_CHECK_H
#define ZEL_TESTS_SUPPORT_FILESET_CHECK_H

#include <string>
#include <vector>

namespace zel::test {

struct Violation {
  std::string kind;    // e.g. "chain.prev", "record.event_count", "cache.tail_length"
  std::string detail;  // where and what was found
};

// Every mounted file set of the repository, its cache table, the ranges
// of its file sets and the sequence numbers across them. Empty = sound.
std::vector<Violation> CheckRepository(int repository);

// One file set (mounted or not) with the cache slots of its active records.
std::vector<Violation> CheckFileset(int repository, int fileset);

// One file set after the record scan rebuilt its key file. Its records are
// those the key file names: the scan leaves bad and duplicate records in the
// data file without an entry, and bad stretches between records. Each named
// record must be sound at its place, closed, below the last address, its
// events decodable up to its used length in rising time with the count its
// header says, zeros after them, and its byte references inside sound byte
// records within the byte file; the entries in strict key order, one per
// record, equal to the header; each point's chain linked both ways with
// records that do not overlap; the header sound and no event before the
// start.
std::vector<Violation> CheckScannedFileset(int repository, int fileset);

bool HasViolation(const std::vector<Violation>& violations, const std::string& kind);

// One line per violation, for failure messages.
std::string Describe(const std::vector<Violation>& violations);

// ---- Maps for the filing tests ---------------------------------------------

// Adds a map through zel_put_map (no field list entries); its id, or -1.
int DefineMap(const std::vector<short>& description);

// The data types the filing tests use, defined on the open connection.
struct TestMaps {
  int float_value = -1;  // {15}: one float, 4 bytes, fixed layout
  int int_pair = -1;     // {1, 2, 14, 14}: a group of two ints, 8 bytes, fixed
  int wide_fixed = -1;   // {60, 300}: a 300-byte field (fixed only with wide flags)
  int bytes_group = -1;  // {1, 2, 14, 52, 0}: an int and a variable byte array
  int text = -1;         // {51, 0}: a variable string, variable layout
};
TestMaps DefineTestMaps();

}  // namespace zel::test

#endif  // ZEL_TESTS_SUPPORT_FILESET_CHECK_H
