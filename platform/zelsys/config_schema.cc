// The sections and keys of config.dat and tune.dat, and the conversion
// between their text and the records of zelsys.h.
//
// Each record kind has a table of fields (key, kind, byte offset, limits);
// parsing, checking and formatting all walk the same tables, so whatever is
// written reads back to the same bytes.
#include "platform/zelsys/config_schema.h"

#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include "platform/zelsys/config_text.h"

namespace zelsys::config {
namespace {

// ---- Field tables ------------------------------------------------------

enum class Kind { kInt, kFloat, kText };

// One row of a table: where a value sits in the record and what it may be. For texts, high and
// size differ on purpose: the repository name has 16 of 16 and may fill its field without a
// closing zero, while a path has 255 of 256 and keeps at least one zero. The key is only pointed
// to, so its characters must outlive the row.
struct Field {
  const char* key;
  Kind kind;
  size_t offset;  // byte offset in the record
  int32_t low;    // kInt: least value
  int32_t high;   // kInt: greatest value; kText: longest text in bytes
  size_t size;    // kText: bytes of the record's field
  int32_t multiple = 1;  // kInt: the value must be a multiple of this
};

// The default limits span the whole 32-bit range, so such a field accepts whatever ParseInt can
// deliver.
constexpr Field Int(const char* key, size_t offset, int32_t low = INT32_MIN,
                    int32_t high = INT32_MAX) {
  return Field{key, Kind::kInt, offset, low, high, 4};
}
// The least value 0 keeps negative counts out. The counts that size arrays also pass
// ZEL_CONFIG_MAX_COUNT as their greatest value, which bounds the allocations in BuildConfig.
constexpr Field Count(const char* key, size_t offset, int32_t high = INT32_MAX) {
  return Int(key, offset, 0, high);
}
// The byte size of an area of the shared memory. The layout has no padding,
// so a size that is not a multiple of 4 would leave every record after the
// area unaligned.
constexpr Field AreaSize(const char* key, size_t offset) {
  Field f = Count(key, offset);
  // With this step InRange accepts 4096 but refuses 4098 as "not a multiple of 4".
  f.multiple = 4;
  return f;
}
// The zero limits are placeholders: neither ParseValue nor CheckField compares a float with them.
constexpr Field Float(const char* key, size_t offset) {
  return Field{key, Kind::kFloat, offset, 0, 0, 4};
}
constexpr Field Text(const char* key, size_t offset, size_t size, int32_t longest) {
  return Field{key, Kind::kText, offset, 0, longest, size};
}

// Offsets inside kor_time. Added to the offset of fileset_start or fileset_end, they give each
// half of a time its own row and key.
constexpr size_t kSeconds = offsetof(kor_time, seconds);
constexpr size_t kMicros = offsetof(kor_time, microseconds);

// Row order sets the order of the written lines only; on reading, keys are looked up by name and
// may come in any order. CheckKeys demands each row, so adding one here makes existing files
// without that key fail with ZELSYS_CONFIG_MISSING.
const Field kHistoryFields[] = {
    Int("version", offsetof(zel_config_data, version)),
    Count("repository_count", offsetof(zel_config_data, repository_count), ZEL_CONFIG_MAX_COUNT),
    Int("default_repository", offsetof(zel_config_data, default_repository)),
    Count("max_maps", offsetof(zel_config_data, max_maps)),
    AreaSize("map_data_size", offsetof(zel_config_data, map_data_size)),
};

// In the order of the rep_data layout.
const Field kRepositoryFields[] = {
    Text("name", offsetof(rep_data, rep_name), 16, 16),
    Text("path", offsetof(rep_data, rep_path), 256, 255),
    Count("cache_slots", offsetof(rep_data, cache_slots)),
    Count("fileset_count", offsetof(rep_data, fileset_count), ZEL_CONFIG_MAX_COUNT),
    AreaSize("queue_size", offsetof(rep_data, queue_size)),
    Int("fileset_size", offsetof(rep_data, fileset_size)),
    Int("word_288", offsetof(rep_data, config_288)),
    Int("word_292", offsetof(rep_data, config_292)),
    Int("future_limit", offsetof(rep_data, future_limit)),
    Int("past_limit", offsetof(rep_data, past_limit)),
    Int("word_304", offsetof(rep_data, unused_304)),
    AreaSize("cache_record_size", offsetof(rep_data, cache_record_size)),
    Int("word_312", offsetof(rep_data, config_312)),
    Int("word_316", offsetof(rep_data, unused_316)),
    Int("backup_info", offsetof(rep_data, backup_info)),
    Text("path2", offsetof(rep_data, rep_path2), 256, 255),
    Count("empty_filesets", offsetof(rep_data, empty_filesets)),
};

// In the order of the arc_data layout.
const Field kFilesetFields[] = {
    Int("flags", offsetof(arc_data, fileset_flags)),
    Text("path", offsetof(arc_data, fileset_path), 256, 255),
    Int("start_seconds", offsetof(arc_data, fileset_start) + kSeconds),
    Int("start_microseconds", offsetof(arc_data, fileset_start) + kMicros),
    Int("end_seconds", offsetof(arc_data, fileset_end) + kSeconds),
    Int("end_microseconds", offsetof(arc_data, fileset_end) + kMicros),
    Int("fileset_size", offsetof(arc_data, fileset_size)),
    Float("word_280", offsetof(arc_data, fileset_280)),
    Int("word_284", offsetof(arc_data, fileset_284)),
};

// One row stands for each 4-byte word, so ZEL_TUNE_SIZE has to be a multiple of 4 for the table to
// reach the end of the record.
constexpr size_t kTuneWords = ZEL_TUNE_SIZE / 4;

// These three words are converted as floats and the rest as 32-bit integers. The header text in
// FormatTune names the same offsets and must follow a change here.
bool IsTuneFloat(size_t offset) { return offset == 124 || offset == 128 || offset == 132; }

// word_000 ... word_216: every word of the record by its byte offset.
struct TuneTable {
  // Storage for the key strings that fields points into. "word_" with three digits and the closing
  // zero takes 9 of the 12 bytes.
  std::array<char[12], kTuneWords> keys{};
  std::array<Field, kTuneWords> fields{};
  TuneTable() {
    for (size_t i = 0; i < kTuneWords; ++i) {
      const size_t offset = 4 * i;
      // For i = 31 the offset is 124, the key becomes "word_124", and the next line picks a float
      // row.
      std::snprintf(keys[i], sizeof keys[i], "word_%03zu", offset);
      fields[i] = IsTuneFloat(offset) ? Float(keys[i], offset) : Int(keys[i], offset);
    }
  }
  // A copy's rows would still point at the key strings of the original, so copying is ruled out.
  TuneTable(const TuneTable&) = delete;
  TuneTable& operator=(const TuneTable&) = delete;
};

std::span<const Field> TuneFields() {
  // Built on the first call and kept until the program ends, which keeps the returned span and its
  // key pointers valid for each caller.
  static const TuneTable table;
  return table.fields;
}

// ---- Record access -----------------------------------------------------

const char* At(const void* record, const Field& f) {
  return static_cast<const char*>(record) + f.offset;
}
char* At(void* record, const Field& f) { return static_cast<char*>(record) + f.offset; }

int32_t GetInt(const void* record, const Field& f) {
  int32_t v;
  // Copying bytes needs no alignment and no typed pointer into the record, as the record is
  // addressed only by byte offset.
  std::memcpy(&v, At(record, f), sizeof v);
  return v;
}

float GetFloat(const void* record, const Field& f) {
  float v;
  std::memcpy(&v, At(record, f), sizeof v);
  return v;
}

// A text field up to its first zero, never beyond the field.
std::string_view GetText(const void* record, const Field& f) {
  // The bound matters for a 16-byte repository name, which has no zero inside its field; the
  // result is then 16 bytes long.
  return std::string_view(At(record, f), strnlen(At(record, f), f.size));
}

// ---- Problems ----------------------------------------------------------

int Refuse(Problem* problem, int status, int line, std::string what) {
  *problem = Problem{status, line, std::move(what)};
  // Returning the status lets a check fail in one statement. A line of 0 means that no line
  // applies, and Fail then leaves the number out.
  return status;
}

std::string Range(const Field& f) {
  return std::to_string(f.low) + " .. " + std::to_string(f.high);
}

// Whether v lies in the field's range and is a multiple of its step; what is
// wrong otherwise.
bool InRange(const Field& f, int32_t v, std::string* what) {
  // Both limits are inclusive.
  if (v < f.low || v > f.high) {
    *what = "outside " + Range(f);
    return false;
  }
  // The step defaults to 1 in Field, so fields without a step pass here and the division is never
  // by zero.
  if (v % f.multiple != 0) {
    *what = "not a multiple of " + std::to_string(f.multiple);
    return false;
  }
  return true;
}

// ---- Values ------------------------------------------------------------

int ParseValue(const Field& f, std::string_view value, void* record, int line, Problem* problem) {
  const std::string key = f.key;
  switch (f.kind) {
    case Kind::kInt: {
      int32_t v = 0;
      if (!ParseInt(value, &v)) {
        return Refuse(problem, ZELSYS_CONFIG_SYNTAX, line, key + ": not a 32-bit integer");
      }
      // The limits are tested before the copy, so a refused number does not reach the record.
      if (std::string what; !InRange(f, v, &what)) {
        return Refuse(problem, ZELSYS_CONFIG_RANGE, line, key + ": " + what);
      }
      std::memcpy(At(record, f), &v, sizeof v);
      return 0;
    }
    case Kind::kFloat: {
      float v = 0;
      if (!ParseFloat(value, &v)) {
        return Refuse(problem, ZELSYS_CONFIG_SYNTAX, line, key + ": not a float");
      }
      std::memcpy(At(record, f), &v, sizeof v);
      return 0;
    }
    case Kind::kText: {
      std::string text;
      if (!UnquoteText(value, &text)) {
        return Refuse(problem, ZELSYS_CONFIG_SYNTAX, line, key + ": not a quoted text");
      }
      // This test also guards the copy below: in the tables, high is never greater than size, so
      // an accepted text fits its field.
      if (text.size() > static_cast<size_t>(f.high)) {
        return Refuse(problem, ZELSYS_CONFIG_RANGE, line,
                      key + ": " + std::to_string(text.size()) + " bytes, at most " +
                          std::to_string(f.high));
      }
      // Clearing the whole field first puts zeros behind a shorter text. They end the text for
      // GetText and leave no stale bytes in the record.
      std::memset(At(record, f), 0, f.size);
      std::memcpy(At(record, f), text.data(), text.size());
      return 0;
    }
  }
  return 0;
}

// Applies the limits of ParseValue to a record already in memory. There is no line to report, so
// the message carries the section title and the value, as in "[repository 2] cache_slots = -1:
// outside 0 .. 2147483647". Floats pass unchecked because they have no limits.
int CheckField(const void* record, const Field& f, const std::string& where, Problem* problem) {
  if (f.kind == Kind::kInt) {
    const int32_t v = GetInt(record, f);
    if (std::string what; !InRange(f, v, &what)) {
      return Refuse(problem, ZELSYS_CONFIG_RANGE, 0,
                    where + " " + f.key + " = " + std::to_string(v) + ": " + what);
    }
  } else if (f.kind == Kind::kText) {
    const size_t length = GetText(record, f).size();
    // A path without a zero in its 256 bytes measures 256 and is refused against 255, whereas a
    // name may use its full 16 bytes.
    if (length > static_cast<size_t>(f.high)) {
      return Refuse(problem, ZELSYS_CONFIG_RANGE, 0,
                    where + " " + f.key + ": " + std::to_string(length) + " bytes, at most " +
                        std::to_string(f.high));
    }
  }
  return 0;
}

int CheckFields(const void* record, std::span<const Field> fields, const std::string& where,
                Problem* problem) {
  for (const Field& f : fields) {
    if (const int status = CheckField(record, f, where, problem)) return status;
  }
  return 0;
}

// Writes the "key = value" form that ParseField takes back, using the Format or Quote counterpart
// of each parser in ParseValue.
void FormatField(const void* record, const Field& f, std::string* out) {
  *out += f.key;
  *out += " = ";
  switch (f.kind) {
    case Kind::kInt:
      *out += FormatInt(GetInt(record, f));
      break;
    case Kind::kFloat:
      *out += FormatFloat(GetFloat(record, f));
      break;
    case Kind::kText:
      *out += QuoteText(GetText(record, f));
      break;
  }
  *out += '\n';
}

// The leading newline sets sections apart by a blank line, which ParseLines skips.
void FormatSection(const std::string& title, const void* record, std::span<const Field> fields,
                   std::string* out) {
  *out += "\n" + title + "\n";
  for (const Field& f : fields) FormatField(record, f, out);
}

// Section numbers start at 1, so callers that hold an array index pass r + 1.
std::string RepositoryTitle(int r) { return "[repository " + std::to_string(r) + "]"; }
std::string FilesetTitle(int r, int f) {
  return "[fileset " + std::to_string(r) + "." + std::to_string(f) + "]";
}

// ---- Sections and lines ------------------------------------------------

// One section of the text being parsed: its record and the line of each key
// (0 = not seen yet).
struct Section {
  std::string title;
  // Doubles as the "already opened" mark: 0 means no header was seen, which works because
  // ParseLines counts lines from 1.
  int line = 0;
  std::span<const Field> fields;
  void* record = nullptr;
  std::vector<int> key_lines;

  // Ties the section to its table and record. key_lines gets one zero for each row, so index i
  // means the same key in both fields and key_lines.
  void Init(std::string t, int at, std::span<const Field> f, void* r) {
    title = std::move(t);
    line = at;
    fields = f;
    record = r;
    key_lines.assign(f.size(), 0);
  }
  // Lets a cross-check point at the line that set a count. It yields 0 for a key that was not seen
  // or is not in the table.
  int KeyLine(const char* key) const {
    for (size_t i = 0; i < fields.size(); ++i) {
      if (std::strcmp(fields[i].key, key) == 0) return key_lines[i];
    }
    return 0;
  }
};

// Finds the section that a header line opens; 0 or a status.
using OpenSection = std::function<int(const Line&, int line, Section**, Problem*)>;

// Looks the key up in the open section's table, refuses a repeat, notes the line and has
// ParseValue store the value in the section's record. A key outside the table is an error rather
// than being skipped, so a misspelt key cannot pass unnoticed.
int ParseField(const Line& l, int line, Section* section, Problem* problem) {
  // The current section stays null until the first header has been opened.
  if (section == nullptr) {
    return Refuse(problem, ZELSYS_CONFIG_SYNTAX, line, "a field before the first section");
  }
  for (size_t i = 0; i < section->fields.size(); ++i) {
    const Field& f = section->fields[i];
    if (l.key != f.key) continue;
    if (section->key_lines[i] != 0) {
      return Refuse(problem, ZELSYS_CONFIG_DUPLICATE, line,
                    std::string(f.key) + " appears twice in " + section->title + " (first on line " +
                        std::to_string(section->key_lines[i]) + ")");
    }
    section->key_lines[i] = line;
    return ParseValue(f, l.value, section->record, line, problem);
  }
  return Refuse(problem, ZELSYS_CONFIG_UNKNOWN, line,
                "unknown key " + std::string(l.key) + " in " + section->title);
}

// Walks the text once and stops at the first problem. It knows no section names itself: the open
// callback decides which section a header starts, and the fields that follow go to that section
// until the next header.
int ParseLines(std::string_view text, const OpenSection& open, Problem* problem) {
  Section* current = nullptr;
  int line = 0;
  for (size_t start = 0; start < text.size();) {
    // The last line may lack its newline: find then gives npos and the minimum falls back to the
    // text's end. For "a\nb" the lines are 0..1 and 2..3, after which start is 4 and the loop
    // ends. A final newline adds no extra line.
    const size_t end = std::min(text.find('\n', start), text.size());
    const Line l = ClassifyLine(text.substr(start, end - start));
    start = end + 1;
    ++line;
    int status = 0;
    switch (l.kind) {
      case LineKind::kBlank:
        break;
      case LineKind::kMalformed:
        status = Refuse(problem, ZELSYS_CONFIG_SYNTAX, line,
                        "not a section, a key = value line or a comment");
        break;
      case LineKind::kSection:
        // On success the callback points current at the new section.
        status = open(l, line, &current, problem);
        break;
      case LineKind::kField:
        status = ParseField(l, line, current, problem);
        break;
    }
    if (status != 0) return status;
  }
  return 0;
}

// Run after the whole text is parsed, when a 0 in key_lines means the key never came. The message
// uses the header's line, as a missing key has none of its own.
int CheckKeys(const Section& section, Problem* problem) {
  for (size_t i = 0; i < section.fields.size(); ++i) {
    if (section.key_lines[i] == 0) {
      return Refuse(problem, ZELSYS_CONFIG_MISSING, section.line,
                    section.title + " has no " + section.fields[i].key);
    }
  }
  return 0;
}

// A section number: an integer in 1 .. ZEL_CONFIG_MAX_COUNT.
int ParseNumber(std::string_view text, int line, int* out, Problem* problem) {
  int32_t v = 0;
  if (!ParseInt(text, &v)) {
    return Refuse(problem, ZELSYS_CONFIG_SYNTAX, line, "the section number is not an integer");
  }
  // The upper limit equals that of repository_count and fileset_count, so a number beyond it could
  // not match a valid count.
  if (v < 1 || v > ZEL_CONFIG_MAX_COUNT) {
    return Refuse(problem, ZELSYS_CONFIG_RANGE, line,
                  "section number outside 1 .. " + std::to_string(ZEL_CONFIG_MAX_COUNT));
  }
  *out = v;
  return 0;
}

// Opens a section that may occur once and has no number, such as [history] or [tuning]. The caller
// owns the section and its record, and both must outlive the parsing.
int OpenSingle(const Line& l, int line, std::string_view word, Section* section,
               std::span<const Field> fields, void* record, Problem* problem) {
  if (!l.number.empty()) {
    return Refuse(problem, ZELSYS_CONFIG_SYNTAX, line, "[" + std::string(word) + "] takes no number");
  }
  if (section->line != 0) {
    return Refuse(problem, ZELSYS_CONFIG_DUPLICATE, line,
                  "[" + std::string(word) + "] appears twice (first on line " +
                      std::to_string(section->line) + ")");
  }
  // Runs only after both refusals, so a repeated header leaves the first section's line and keys
  // intact.
  section->Init("[" + std::string(word) + "]", line, fields, record);
  return 0;
}

int UnknownSection(const Line& l, int line, Problem* problem) {
  return Refuse(problem, ZELSYS_CONFIG_UNKNOWN, line, "unknown section [" + std::string(l.section) + "]");
}

int DuplicateSection(const Section& first, int line, Problem* problem) {
  return Refuse(problem, ZELSYS_CONFIG_DUPLICATE, line,
                first.title + " appears twice (first on line " + std::to_string(first.line) + ")");
}

// ---- config.dat --------------------------------------------------------

struct RepoSection {
  rep_data data{};
  // Its record pointer refers to data in the same object, so an entry must not be copied or moved
  // once it is opened.
  Section section;
};
struct FilesetSection {
  arc_data data{};
  Section section;
};

// Collects the parsed text before anything is allocated for the caller. Keying by number lets
// sections come in any order, even a file set before its repository. A std::map keeps its entries
// in place while others are added, so the section pointers held during parsing stay valid.
struct ConfigDoc {
  zel_config_data header{};
  Section history;
  std::map<int, RepoSection> repos;
  std::map<std::pair<int, int>, FilesetSection> filesets;
};

int OpenRepository(ConfigDoc* doc, const Line& l, int line, Section** out, Problem* problem) {
  int r = 0;
  if (const int status = ParseNumber(l.number, line, &r, problem)) return status;
  // If the number is taken, try_emplace changes nothing and returns the existing entry, whose line
  // the message then quotes.
  auto [it, added] = doc->repos.try_emplace(r);
  if (!added) return DuplicateSection(it->second.section, line, problem);
  it->second.section.Init(RepositoryTitle(r), line, kRepositoryFields, &it->second.data);
  *out = &it->second.section;
  return 0;
}

int OpenFileset(ConfigDoc* doc, const Line& l, int line, Section** out, Problem* problem) {
  // In "2.3" the dot is at index 1, so r is read from "2" and f from "3". The existence of
  // repository 2 is not tested here, because its section may still follow.
  const size_t dot = l.number.find('.');
  if (dot == std::string_view::npos) {
    return Refuse(problem, ZELSYS_CONFIG_SYNTAX, line, "a file set section is [fileset R.F]");
  }
  int r = 0;
  int f = 0;
  if (const int status = ParseNumber(l.number.substr(0, dot), line, &r, problem)) return status;
  if (const int status = ParseNumber(l.number.substr(dot + 1), line, &f, problem)) return status;
  // The pair is the key, so [fileset 1.1] and [fileset 2.1] are separate entries.
  auto [it, added] = doc->filesets.try_emplace(std::make_pair(r, f));
  if (!added) return DuplicateSection(it->second.section, line, problem);
  it->second.section.Init(FilesetTitle(r, f), line, kFilesetFields, &it->second.data);
  *out = &it->second.section;
  return 0;
}

// The callback behind ParseConfig: chooses the record kind by the section word and leaves numbers
// and duplicates to the function for that kind.
int OpenConfigSection(ConfigDoc* doc, const Line& l, int line, Section** out, Problem* problem) {
  if (l.section == "history") {
    *out = &doc->history;
    return OpenSingle(l, line, "history", &doc->history, kHistoryFields, &doc->header, problem);
  }
  if (l.section == "repository") return OpenRepository(doc, l, line, out, problem);
  if (l.section == "fileset") return OpenFileset(doc, l, line, out, problem);
  return UnknownSection(l, line, problem);
}

// Makes the sections match the count in both directions. Numbers are at least 1 by ParseNumber, so
// once none exceeds the count and none from 1 to the count is absent, they are exactly 1 .. count.
int CheckRepositories(const ConfigDoc& doc, Problem* problem) {
  const int count = doc.header.repository_count;
  for (const auto& [r, repo] : doc.repos) {
    if (r > count) {
      return Refuse(problem, ZELSYS_CONFIG_RANGE, repo.section.line,
                    repo.section.title + " but repository_count is " + std::to_string(count));
    }
    // Must pass before CheckFilesets runs, because that function relies on fileset_count having
    // come from the text and not from the zeroed record.
    if (const int status = CheckKeys(repo.section, problem)) return status;
  }
  for (int r = 1; r <= count; ++r) {
    if (doc.repos.count(r) == 0) {
      // Reported at the line of repository_count, since the absent section has no line to show.
      return Refuse(problem, ZELSYS_CONFIG_MISSING, doc.history.KeyLine("repository_count"),
                    "repository_count is " + std::to_string(count) + " but there is no " +
                        RepositoryTitle(r));
    }
  }
  return 0;
}

// Does for file sets what CheckRepositories does for repositories. With fileset_count = 2 in
// repository 1, [fileset 1.3] is refused by the first loop, and a missing [fileset 1.2] by the
// second.
int CheckFilesets(const ConfigDoc& doc, Problem* problem) {
  for (const auto& [key, set] : doc.filesets) {
    const auto repo = doc.repos.find(key.first);
    if (repo == doc.repos.end()) {
      return Refuse(problem, ZELSYS_CONFIG_RANGE, set.section.line,
                    set.section.title + " but there is no " + RepositoryTitle(key.first));
    }
    if (key.second > repo->second.data.fileset_count) {
      return Refuse(problem, ZELSYS_CONFIG_RANGE, set.section.line,
                    set.section.title + " but fileset_count of " + repo->second.section.title +
                        " is " + std::to_string(repo->second.data.fileset_count));
    }
    if (const int status = CheckKeys(set.section, problem)) return status;
  }
  for (const auto& [r, repo] : doc.repos) {
    for (int f = 1; f <= repo.data.fileset_count; ++f) {
      if (doc.filesets.count({r, f}) == 0) {
        return Refuse(problem, ZELSYS_CONFIG_MISSING, repo.section.KeyLine("fileset_count"),
                      "fileset_count of " + repo.section.title + " is " +
                          std::to_string(repo.data.fileset_count) + " but there is no " +
                          FilesetTitle(r, f));
      }
    }
  }
  return 0;
}

// The order counts: the history keys are confirmed before repository_count is used, and the
// repositories before their fileset_count values are.
int CheckComplete(const ConfigDoc& doc, Problem* problem) {
  if (doc.history.line == 0) return Refuse(problem, ZELSYS_CONFIG_MISSING, 0, "no [history] section");
  if (const int status = CheckKeys(doc.history, problem)) return status;
  if (const int status = CheckRepositories(doc, problem)) return status;
  return CheckFilesets(doc, problem);
}

// Releases a configuration being built unless it was handed over.
class BuildGuard {
 public:
  // Holds the address only, so the guarded record must outlive the guard. In BuildConfig the
  // record is declared first and therefore destroyed last.
  explicit BuildGuard(zel_config_data* config) : config_(config) {}
  ~BuildGuard() {
    if (config_ != nullptr) zel_free_config_data(config_);
  }
  BuildGuard(const BuildGuard&) = delete;
  BuildGuard& operator=(const BuildGuard&) = delete;
  void Release() { config_ = nullptr; }

 private:
  zel_config_data* config_;
};

// Turns the checked document into the arrays of zelsys.h. It must run after CheckComplete, which
// ensures that each section looked up here exists. On failure the guard frees what was allocated
// and out keeps its old value.
int BuildConfig(const ConfigDoc& doc, zel_config_data* out, Problem* problem) {
  zel_config_data built = doc.header;
  // The copied header already carries the count from the text. It is reset until the array exists,
  // so that the count never promises records that are not there.
  built.repository_count = 0;
  built.repositories = nullptr;
  BuildGuard guard(&built);
  const int count = doc.header.repository_count;
  if (count > 0) {
    // Zeroed memory matters for cleanup: records not filled yet have a null filesets, which
    // zel_free_config_data can pass to free.
    built.repositories = static_cast<zel_rep_record*>(std::calloc(count, sizeof(zel_rep_record)));
    if (built.repositories == nullptr) return Refuse(problem, ZELSYS_NO_MEMORY, 0, "out of memory");
    built.repository_count = count;
  }
  for (int r = 0; r < count; ++r) {
    zel_rep_record& record = built.repositories[r];
    // Arrays count from 0 and sections from 1, so record 0 takes its data from [repository 1].
    record.data = doc.repos.at(r + 1).data;
    const int sets = record.data.fileset_count;
    // An empty repository keeps a null filesets. Calling calloc with 0 may return null as well,
    // which would look like a lack of memory.
    if (sets == 0) continue;
    record.filesets = static_cast<arc_data*>(std::calloc(sets, sizeof(arc_data)));
    if (record.filesets == nullptr) return Refuse(problem, ZELSYS_NO_MEMORY, 0, "out of memory");
    for (int f = 0; f < sets; ++f) record.filesets[f] = doc.filesets.at({r + 1, f + 1}).data;
  }
  // From here the arrays belong to out. Without the release, the guard would free them on return
  // and leave out with dangling pointers.
  guard.Release();
  *out = built;
  return 0;
}

}  // namespace

// Works in three stages: ParseLines fills the document, CheckComplete compares sections, keys and
// counts, and BuildConfig allocates the result. Only the last stage writes to out, and only on
// success. The caller then owns the arrays and frees them with zel_free_config_data.
int ParseConfig(std::string_view text, zel_config_data* out, Problem* problem) {
  ConfigDoc doc;
  const OpenSection open = [&doc](const Line& l, int line, Section** section, Problem* p) {
    return OpenConfigSection(&doc, l, line, section, p);
  };
  if (const int status = ParseLines(text, open, problem)) return status;
  if (const int status = CheckComplete(doc, problem)) return status;
  return BuildConfig(doc, out, problem);
}

// The simpler sibling of ParseConfig: one section, one flat record and no allocation for the
// caller. Values gather in a local record that is copied to out after the keys are known to be
// complete.
int ParseTune(std::string_view text, zel_tune_data* out, Problem* problem) {
  zel_tune_data tune{};
  Section section;
  // Captures by reference, which is sound because ParseLines calls it only while these locals are
  // alive.
  const OpenSection open = [&](const Line& l, int line, Section** current, Problem* p) {
    if (l.section != "tuning") return UnknownSection(l, line, p);
    *current = &section;
    return OpenSingle(l, line, "tuning", &section, TuneFields(), &tune, p);
  };
  if (const int status = ParseLines(text, open, problem)) return status;
  // Tested before CheckKeys: a section that was never opened has an empty table, so CheckKeys
  // would find nothing missing.
  if (section.line == 0) return Refuse(problem, ZELSYS_CONFIG_MISSING, 0, "no [tuning] section");
  if (const int status = CheckKeys(section, problem)) return status;
  *out = tune;
  return 0;
}

// Tests a record from the caller against the limits a load applies, so that a save does not write
// values a later load would refuse. Titles are built from index + 1 to match the written sections.
int CheckConfig(const zel_config_data& config, Problem* problem) {
  // Comes first because it also proves repository_count to lie in 0 .. ZEL_CONFIG_MAX_COUNT before
  // the loop below trusts it.
  if (const int status = CheckFields(&config, kHistoryFields, "[history]", problem)) return status;
  // A null array is accepted with a count of 0, which is how BuildConfig leaves an empty
  // configuration.
  if (config.repository_count > 0 && config.repositories == nullptr) {
    return Refuse(problem, ZELSYS_CONFIG_INVALID, 0, "repository_count without repository records");
  }
  for (int r = 0; r < config.repository_count; ++r) {
    const zel_rep_record& repo = config.repositories[r];
    if (const int status = CheckFields(&repo.data, kRepositoryFields, RepositoryTitle(r + 1), problem)) {
      return status;
    }
    // The repository's own fields have passed by now, so fileset_count is in range and only the
    // pointer remains to be tested before the loop reads through it.
    if (repo.data.fileset_count > 0 && repo.filesets == nullptr) {
      return Refuse(problem, ZELSYS_CONFIG_INVALID, 0,
                    RepositoryTitle(r + 1) + ": fileset_count without file set records");
    }
    for (int f = 0; f < repo.data.fileset_count; ++f) {
      if (const int status =
              CheckFields(&repo.filesets[f], kFilesetFields, FilesetTitle(r + 1, f + 1), problem)) {
        return status;
      }
    }
  }
  return 0;
}

// Checks no limits, so that zel_print_config_data can also show a record that a save would refuse.
// The counts must still match the arrays, because the loops trust them.
std::string FormatConfig(const zel_config_data& config) {
  std::string out =
      "# History configuration: repositories and their file sets.\n"
      "# One field per line; the format is described in docs/config_files.md.\n";
  FormatSection("[history]", &config, kHistoryFields, &out);
  // A null array ends the output early or, for file sets, skips one repository's sets, whatever
  // the count says.
  if (config.repositories == nullptr) return out;
  for (int r = 0; r < config.repository_count; ++r) {
    const zel_rep_record& repo = config.repositories[r];
    FormatSection(RepositoryTitle(r + 1), &repo.data, kRepositoryFields, &out);
    if (repo.filesets == nullptr) continue;
    // File sets follow directly after their own repository, giving [repository 1], [fileset 1.1],
    // [fileset 1.2], [repository 2] and so on.
    for (int f = 0; f < repo.data.fileset_count; ++f) {
      FormatSection(FilesetTitle(r + 1, f + 1), &repo.filesets[f], kFilesetFields, &out);
    }
  }
  return out;
}

// Writes one line for each row of TuneFields, the table ParseTune reads with, so the two cannot
// disagree on keys or types.
std::string FormatTune(const zel_tune_data& tune) {
  std::string out =
      "# History tuning values: every word of the tuning record by its byte offset.\n"
      "# word_124, word_128 and word_132 are floats; see docs/config_files.md.\n";
  FormatSection("[tuning]", &tune, TuneFields(), &out);
  return out;
}

}  // namespace zelsys::config
