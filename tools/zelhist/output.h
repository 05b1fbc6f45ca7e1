// output.h - what the tool prints: tables for people, CSV and JSON for
// scripts, the failure lines and the exit codes.
//
// Every command builds its result as a Table (rows of typed cells) or a
// JSON document and prints it in the format chosen on the command line:
//   table  aligned columns under a header line (numbers to the right)
//   csv    RFC 4180: a header line, fields quoted when they hold a comma, a
//          quote or a line break
//   json   an array of objects, one per row, keyed by the column names
// Times are ISO 8601 with their offset in CSV and JSON, plain local (or
// UTC) text in tables; microseconds are shown when any time of the column
// has them. Columns marked wide appear in CSV and JSON only.
//
// Failures go to standard error as one line: "zelhist: COMMAND: OPERATION:
// status N: TEXT" for a status of the system (TEXT from zel_get_message) and
// "zelhist: COMMAND: MESSAGE" for input the tool refuses.
#ifndef ZEL_TOOLS_ZELHIST_OUTPUT_H
#define ZEL_TOOLS_ZELHIST_OUTPUT_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kor.h"

namespace zelhist {

// JSON objects keep their keys in the order they were written.
using Json = nlohmann::ordered_json;

// Exit codes.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;    // an operation of the system failed
inline constexpr int kExitBadInput = 2;  // refused input or usage; nothing changed

enum class Format { kTable, kCsv, kJson };

struct OutputOptions {
  Format format = Format::kTable;
  bool utc = false;  // times in UTC instead of local time
};

// One value of a row.
struct Cell {
  enum class Kind { kText, kNumber, kTime, kNull };
  Kind kind = Kind::kNull;
  std::string text;     // as printed in CSV, and in a table unless table is set
  std::string table;    // a shorter form for people (doubles)
  Json json;  // as written in JSON
  kor_time time{};      // kTime
};

Cell TextCell(std::string text);
Cell IntCell(int64_t value);
Cell RealCell(double value);   // shortest text that reads back to the double;
                               // 10 significant digits in a table
Cell FloatCell(float value);   // shortest text that reads back to the float
Cell TimeCell(const kor_time& t);
Cell NullCell();               // empty in tables and CSV, null in JSON
// A cell with its own table text and JSON form (a structured value).
Cell ValueCell(std::string text, Json json, bool number);

// The shortest decimal texts that read back to the same value ("nan",
// "inf" and "-inf" for the others).
std::string FloatText(float value);
std::string DoubleText(double value);

struct Column {
  std::string name;
  bool right = false;  // aligned to the right in a table
  bool wide = false;   // CSV and JSON only
};

class Table {
 public:
  explicit Table(std::vector<Column> columns) : columns_(std::move(columns)) {}

  // CSV and JSON rows are then written as they are added (a table still
  // waits for all its rows, to align them); Print ends the output. Times
  // show microseconds where they have any.
  void Stream(const OutputOptions& options, std::FILE* out = stdout);

  // A row holds one cell per column.
  void AddRow(std::vector<Cell> cells);
  size_t size() const { return rows_.size() + streamed_; }

  // indent goes before every line of a table.
  void Print(const OutputOptions& options, std::FILE* out = stdout, const std::string& indent = "") const;
  // The rows as a JSON array (times as in Print).
  Json ToJson(const OutputOptions& options) const;

 private:
  std::string Text(const Cell& cell, bool micro, const OutputOptions& options, bool iso) const;
  bool Micro(size_t column) const;
  std::vector<bool> Micros() const;

  std::string CsvHeader() const;
  void WriteRow(const std::vector<Cell>& row, const std::vector<bool>& micro, const OutputOptions& options,
                std::FILE* out, bool first) const;

  std::vector<Column> columns_;
  std::vector<std::vector<Cell>> rows_;
  // Streaming.
  bool streaming_ = false;
  OutputOptions stream_options_;
  std::FILE* stream_ = nullptr;
  size_t streamed_ = 0;
};

// A JSON document, indented, with a final line break.
void PrintJson(const Json& document, std::FILE* out = stdout);

// A time as a JSON string (ISO 8601; microseconds when there are any).
Json JsonTime(const kor_time& t, const OutputOptions& options);

// CSV quoting of one field.
std::string CsvField(std::string_view text);

// The text of a status with name in the place of its %s.
std::string StatusText(int status, std::string_view name);

// Prints "zelhist: COMMAND: OPERATION: status N: TEXT"; returns kExitFailed.
int Fail(std::string_view command, std::string_view operation, int status,
         std::string_view name = "");

// Prints "zelhist: COMMAND: MESSAGE"; returns kExitBadInput.
int BadInput(std::string_view command, std::string_view message);

// Prints "zelhist: COMMAND: MESSAGE" for a failure that has no status of
// the system (a request nobody answers); returns kExitFailed.
int FailMessage(std::string_view command, std::string_view message);

}  // namespace zelhist

#endif  // ZEL_TOOLS_ZELHIST_OUTPUT_H
