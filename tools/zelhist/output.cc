// Tables, CSV, JSON and the failure lines.
#include "output.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "times.h"
#include "zelsys.h"

namespace zelhist {

// Turns values into cells, tables and JSON documents, and failures into a line on stderr with an
// exit code. A time cell keeps the time itself and gets its text only at output, when the zone and
// the need for microseconds are known. A table collects its rows until Print or, after Stream with
// CSV or JSON, writes each row as it is added and leaves Print only the closing. Stream must
// therefore come before the first AddRow, as rows collected earlier would not be written.
std::string FloatText(float value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

// Gives the shortest text that reads back as the same double. 64 bytes hold any such text, so the
// result needs no error test.
std::string DoubleText(double value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

namespace {

// A finite number as JSON; null for the others, which JSON cannot hold.
Json JsonNumber(double value, const std::string& text) {
  if (!std::isfinite(value)) return nullptr;
  // Read back from the shortest text, so that a float prints as it does in
  // the table (100.84148, not 100.84147644042969).
  return std::strtod(text.c_str(), nullptr);
}

}  // namespace

Cell TextCell(std::string text) {
  Cell c;
  c.kind = Cell::Kind::kText;
  // Copied before the move on the next line, which leaves text without its content.
  c.json = text;
  c.text = std::move(text);
  return c;
}

Cell IntCell(int64_t value) {
  Cell c;
  c.kind = Cell::Kind::kNumber;
  c.text = std::to_string(value);
  c.json = value;
  return c;
}

// Keeps the full digits for CSV and JSON and a rounded text for the aligned table: 0.1 + 0.2 has
// the text 0.30000000000000004 and the table text 0.3.
Cell RealCell(double value) {
  Cell c;
  c.kind = Cell::Kind::kNumber;
  c.text = DoubleText(value);
  c.json = JsonNumber(value, c.text);
  char shorter[64];
  std::snprintf(shorter, sizeof shorter, "%.10g", value);
  // Set only if rounding saves characters; otherwise table stays empty and Print falls back to
  // text.
  if (c.text.size() > std::strlen(shorter)) c.table = shorter;
  return c;
}

Cell FloatCell(float value) {
  Cell c;
  c.kind = Cell::Kind::kNumber;
  c.text = FloatText(value);
  c.json = JsonNumber(value, c.text);
  return c;
}

// text and json stay unset here, so each output path has to test for kTime before using them.
Cell TimeCell(const kor_time& t) {
  Cell c;
  c.kind = Cell::Kind::kTime;
  c.time = t;
  return c;
}

Cell NullCell() { return Cell{}; }

// The caller supplies both forms and has to keep them in agreement; nothing here compares them.
Cell ValueCell(std::string text, Json json, bool number) {
  Cell c;
  c.kind = number ? Cell::Kind::kNumber : Cell::Kind::kText;
  c.text = std::move(text);
  c.json = std::move(json);
  return c;
}

// One time with microseconds makes the whole column show them, so that its times line up and have
// one form.
bool Table::Micro(size_t column) const {
  for (const auto& row : rows_) {
    if (row[column].kind == Cell::Kind::kTime && row[column].time.microseconds != 0) return true;
  }
  return false;
}

std::string Table::Text(const Cell& cell, bool micro, const OutputOptions& options,
                        bool iso) const {
  // CSV and JSON ask for the ISO form, the aligned table for the plain one.
  if (cell.kind != Cell::Kind::kTime) return cell.text;
  return iso ? IsoTime(cell.time, options.utc, micro) : PlainTime(cell.time, options.utc, micro);
}

std::vector<bool> Table::Micros() const {
  std::vector<bool> micro;
  for (size_t i = 0; i < columns_.size(); ++i) micro.push_back(Micro(i));
  return micro;
}

Json Table::ToJson(const OutputOptions& options) const {
  const std::vector<bool> micro = Micros();
  Json rows = Json::array();
  for (const auto& row : rows_) {
    Json object = Json::object();
    // Walks the columns, not the cells, so every row needs at least as many cells as there are
    // columns.
    for (size_t i = 0; i < columns_.size(); ++i) {
      const Cell& cell = row[i];
      object[columns_[i].name] = cell.kind == Cell::Kind::kTime
                                     ? Json(Text(cell, micro[i], options, true))
                                     : cell.json;
    }
    rows.push_back(std::move(object));
  }
  return rows;
}

void Table::WriteRow(const std::vector<Cell>& row, const std::vector<bool>& micro, const OutputOptions& options,
                     std::FILE* out, bool first) const {
  auto micro_of = [&](size_t i) {
    // An empty micro means streaming: later rows are not known yet, so each time decides for
    // itself. A collected table uses the decision for its column.
    return micro.empty() ? row[i].kind == Cell::Kind::kTime && row[i].time.microseconds != 0 : micro[i];
  };
  if (options.format == Format::kCsv) {
    std::string line;
    for (size_t i = 0; i < columns_.size(); ++i) {
      line += (i ? "," : "") + CsvField(Text(row[i], micro_of(i), options, true));
    }
    std::fprintf(out, "%s\r\n", line.c_str());
    return;
  }
  // JSON: one object of the array, indented as PrintJson indents.
  Json object = Json::object();
  for (size_t i = 0; i < columns_.size(); ++i) {
    const Cell& cell = row[i];
    object[columns_[i].name] =
        cell.kind == Cell::Kind::kTime ? Json(Text(cell, micro_of(i), options, true)) : cell.json;
  }
  // Bytes that are not valid UTF-8 are replaced; the default handler would throw.
  std::string text = object.dump(2, ' ', false, Json::error_handler_t::replace);
  std::string indented = "  ";
  for (char c : text) {
    indented += c;
    if (c == '\n') indented += "  ";
  }
  // The comma goes before an object, not after it, because a streamed row cannot know whether
  // another follows.
  std::fprintf(out, "%s%s", first ? "" : ",\n", indented.c_str());
}

std::string Table::CsvHeader() const {
  std::string line;
  for (size_t i = 0; i < columns_.size(); ++i) line += (i ? "," : "") + CsvField(columns_[i].name);
  return line + "\r\n";
}

void Table::Stream(const OutputOptions& options, std::FILE* out) {
  // Aligned columns need the widths of all rows, so a table format is not streamed and AddRow goes
  // on collecting.
  if (options.format == Format::kTable) return;
  streaming_ = true;
  stream_options_ = options;
  stream_ = out;
  std::fprintf(out, "%s", options.format == Format::kCsv ? CsvHeader().c_str() : "[\n");
}

void Table::AddRow(std::vector<Cell> cells) {
  if (!streaming_) {
    rows_.push_back(std::move(cells));
    return;
  }
  // The counter is raised after the write, so the first row sees 0 and gets no comma in front.
  WriteRow(cells, {}, stream_options_, stream_, streamed_ == 0);
  ++streamed_;
}

void Table::Print(const OutputOptions& options, std::FILE* out, const std::string& indent) const {
  if (streaming_) {
    // The last object has no line end yet, so one is added before the bracket; with no rows the
    // opening line already ended with one.
    if (stream_options_.format == Format::kJson) std::fprintf(stream_, streamed_ ? "\n]\n" : "]\n");
    return;
  }
  if (options.format == Format::kJson) {
    PrintJson(ToJson(options), out);
    return;
  }
  const std::vector<bool> micro = Micros();
  if (options.format == Format::kCsv) {
    std::fprintf(out, "%s", CsvHeader().c_str());
    for (const auto& row : rows_) WriteRow(row, micro, options, out, true);
    return;
  }
  // Aligned columns: texts are measured in bytes, which is right for the
  // ASCII the system's names and numbers are made of.
  std::vector<size_t> shown;
  for (size_t i = 0; i < columns_.size(); ++i) {
    // Wide columns are left out of the aligned table only; CSV and JSON still carry them.
    if (!columns_[i].wide) shown.push_back(i);
  }
  std::vector<std::vector<std::string>> texts;
  std::vector<size_t> width;
  // Widths start at the header's length and only grow, so the padding computed in print can never
  // go below zero.
  for (size_t i : shown) width.push_back(columns_[i].name.size());
  for (const auto& row : rows_) {
    std::vector<std::string> line;
    for (size_t k = 0; k < shown.size(); ++k) {
      const Cell& cell = row[shown[k]];
      line.push_back(cell.table.empty() ? Text(cell, micro[shown[k]], options, false) : cell.table);
      width[k] = std::max(width[k], line.back().size());
    }
    texts.push_back(std::move(line));
  }
  auto print = [&](const std::vector<std::string>& line) {
    std::string text;
    for (size_t k = 0; k < shown.size(); ++k) {
      const std::string& cell = line[k];
      const std::string pad(width[k] - cell.size(), ' ');
      const bool last = k + 1 == shown.size();
      if (k > 0) text += "  ";
      if (columns_[shown[k]].right) {
        text += pad + cell;
      } else {
        text += cell;
        // The last column gets no padding, and blanks left at the end of a line are removed below.
        if (!last) text += pad;
      }
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    std::fprintf(out, "%s%s\n", indent.c_str(), text.c_str());
  };
  std::vector<std::string> header;
  for (size_t i : shown) header.push_back(columns_[i].name);
  print(header);
  for (const auto& line : texts) print(line);
}

void PrintJson(const Json& document, std::FILE* out) {
  const std::string text = document.dump(2, ' ', false, Json::error_handler_t::replace);
  std::fprintf(out, "%s\n", text.c_str());
}

Json JsonTime(const kor_time& t, const OutputOptions& options) {
  return IsoTime(t, options.utc, t.microseconds != 0);
}

// Quotes a field only if it holds a comma, a quote or a line break, and doubles inner quotes: a"b
// becomes "a""b".
std::string CsvField(std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

std::string StatusText(int status, std::string_view name) {
  std::string text = zel_get_message(status);
  // Only the first %s is replaced, as plain text and not through printf; a message without one
  // drops the name.
  const size_t at = text.find("%s");
  if (at != std::string::npos) text.replace(at, 2, name);
  return text;
}

int Fail(std::string_view command, std::string_view operation, int status, std::string_view name) {
  const std::string line = "zelhist: " + std::string(command) + ": " + std::string(operation) +
                           ": status " + std::to_string(status) + ": " + StatusText(status, name);
  // Flushed first, so that earlier output appears before the message when both streams go to the
  // same place.
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", line.c_str());
  return kExitFailed;
}

namespace {

void Line(std::string_view command, std::string_view message) {
  std::fflush(stdout);
  // A string_view need not end in a null byte, so the lengths are passed along.
  std::fprintf(stderr, "zelhist: %.*s: %.*s\n", static_cast<int>(command.size()), command.data(),
               static_cast<int>(message.size()), message.data());
}

}  // namespace

int BadInput(std::string_view command, std::string_view message) {
  Line(command, message);
  return kExitBadInput;
}

// Prints the same line as BadInput; only the exit code differs.
int FailMessage(std::string_view command, std::string_view message) {
  Line(command, message);
  return kExitFailed;
}

}  // namespace zelhist
