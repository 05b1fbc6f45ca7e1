// config_schema.h - the sections and keys of config.dat and tune.dat, and
// the conversion between those texts and the records of zelsys.h.
//
// config.dat:
//   [history]            version, repository_count, default_repository,
//                        max_maps, map_data_size
//   [repository R]       one per repository, R = 1 .. repository_count:
//                        the fields of rep_data by name; the words this
//                        system only copies by offset (word_288, ...)
//   [fileset R.F]        one per file set, F = 1 .. fileset_count of R:
//                        the fields of arc_data
// tune.dat:
//   [tuning]             word_000 ... word_216, every word of the record by
//                        its byte offset; 124, 128 and 132 are floats
//
// Every key of a section is required once; sections may come in any order
// but each only once. Pure functions; thread-safe.
#ifndef ZEL_PLATFORM_ZELSYS_CONFIG_SCHEMA_H
#define ZEL_PLATFORM_ZELSYS_CONFIG_SCHEMA_H

#include <string>
#include <string_view>

#include "zelsys.h"

namespace zelsys::config {

// Why a text or a record was refused: a ZELSYS_CONFIG_* status (or
// ZELSYS_NO_MEMORY), the line it concerns (0 = none) and what is wrong.
struct Problem {
  int status = 0;
  int line = 0;
  std::string what;
};

// Parses the text of config.dat. On success fills *out (records allocated
// with malloc, to be released by zel_free_config_data) and returns 0; on
// failure returns the status, fills *problem and leaves *out unchanged.
int ParseConfig(std::string_view text, zel_config_data* out, Problem* problem);

// Parses the text of tune.dat, like ParseConfig.
int ParseTune(std::string_view text, zel_tune_data* out, Problem* problem);

// Checks a configuration against the limits of the file (so that what is
// saved loads again): 0, or a status with *problem filled.
int CheckConfig(const zel_config_data& config, Problem* problem);

// The text of a configuration or tuning record. FormatConfig writes what it
// can reach of an unchecked record (no records behind a null pointer).
std::string FormatConfig(const zel_config_data& config);
std::string FormatTune(const zel_tune_data& tune);

}  // namespace zelsys::config

#endif  // ZEL_PLATFORM_ZELSYS_CONFIG_SCHEMA_H
