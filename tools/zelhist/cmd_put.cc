// put: values queued for a repository's archiving process, one from the
// command line or many from a CSV file.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>

#include "command.h"
#include "progress.h"
#include "query.h"
#include "times.h"

namespace zelhist {
namespace {

// Both ways of running the command share these options. An empty csv selects PutOne, anything else
// PutCsv, where status and substatus serve as defaults for rows that give none.
struct PutOptions {
  std::string point;
  std::string value;
  std::string at;
  int status = 0;
  int substatus = 0;
  int type = 0;
  std::string csv;  // FILE, or "-" for standard input
};

// ---- Writing values -------------------------------------------------------------

// Queues values of one repository: builds a sample per data type, checks
// the repository's future limit, and holds the event-queue lock for a
// batch of values at a time.
class Writer {
 public:
  // The future limit is read once, for the life of the writer. It starts at 0, which TimeAccepted
  // takes as "no limit".
  explicit Writer(const Repository& rep) : rep_(rep) {
    int past = 0;
    zel_get_time_range(rep.index, &past, &future_limit_);
  }
  // Covers the early returns in PutCsv, which may leave while the lock is held. The writer is
  // declared after the connection there, so it is destroyed first and unlocks while the connection
  // still exists.
  ~Writer() { Unlock(); }

  // The sample of data_type, empty; 0 or the status of kor_build_samples.
  int Sample(int data_type, kor_sample** out) {
    // One sample per data type is built and then reused for later values. Callers therefore set
    // the value, time, status and substatus anew before each Put. The map owns the samples, so the
    // pointer stays valid while other types are added.
    auto& slot = samples_[data_type];
    if (!slot) {
      slot = std::make_unique<Samples>();
      if (const int s = slot->Build(data_type, 1); s != 0) {
        // Without this the map would keep the failed slot, and the next call for the type would
        // hand it out as if it had been built.
        samples_.erase(data_type);
        return s;
      }
    }
    *out = &(*slot)[0];
    return 0;
  }

  // Refuses a time that the archive would refuse: later than the clock plus
  // the repository's future limit.
  bool TimeAccepted(const kor_time& t, std::string* why) {
    if (future_limit_ <= 0) return true;
    kor_time now{};
    kor_get_time(&now);
    // The sum is made in 64 bits so that it can't overflow. With the clock at 1000 and a limit of
    // 600, second 1600 is accepted, whatever its microseconds, and 1601 is refused. A clock that
    // reads 0 seconds skips the check.
    if (now.seconds == 0 || int64_t{t.seconds} <= int64_t{now.seconds} + future_limit_) return true;
    *why = IsoTime(t, false, t.microseconds != 0) + " lies more than " + std::to_string(future_limit_) +
           " s ahead of the clock (the repository's future limit)";
    return false;
  }

  // Queues one value: 0 or a status (of the lock or of zel_put_value).
  int Put(int point_id, const kor_sample& sample) {
    // The lock is taken with the first value of a batch and kept for the next ones. If it can't be
    // had, nothing is queued and its status goes back to the caller.
    if (!locked_) {
      if (const int s = zel_lock_rep_queue(rep_.index); s != 0) return s;
      locked_ = true;
    }
    const int s = zel_put_value(rep_.index, point_id, 0, nullptr, &sample, 0);
    // A failed value does not count towards the batch and leaves the lock held, so the caller has
    // to call Unlock or let the destructor do it.
    if (s == 0 && ++in_batch_ >= kBatch) Unlock();
    return s;
  }

  // Releases the lock; then pauses as long as the queue's fill asks
  // writers to (the pause period, taken as microseconds, at most a second).
  void Unlock() {
    // Makes a second call harmless: PutOne and PutCsv unlock by hand, and the destructor calls
    // this again.
    if (!locked_) return;
    zel_unlock_rep_queue(rep_.index);
    locked_ = false;
    in_batch_ = 0;
    // The pause comes after the release, so that this writer does not hold the queue's lock while
    // it sleeps. A period of 2500000 is cut to 1000000, one second.
    const int pause = zel_PausePeriod();
    if (pause > 0) {
      kor_nap(std::min(pause, 1000000));
      zel_ZeroPausePeriod();
    }
  }

 private:
  // Values queued under one lock. An import of 300 values takes the lock twice, for 256 and then
  // for 44.
  static constexpr int kBatch = 256;
  Repository rep_;
  int future_limit_ = 0;
  bool locked_ = false;
  int in_batch_ = 0;
  std::map<int, std::unique_ptr<Samples>> samples_;
};

int PutOne(const Context& ctx, const PutOptions& o) {
  const char* cmd = "put";
  if (o.point.empty() || o.value.empty()) return BadInput(cmd, "give POINT and VALUE, or --csv FILE");
  kor_time at{};
  if (int code = ReadTimeOption(cmd, "--at", o.at.empty() ? "now" : o.at, &at); code != kExitOk) return code;
  QueryTarget q;
  if (int code = OpenQuery(ctx, cmd, o.point, o.type, &q); code != kExitOk) return code;
  // Created before the value is parsed because it supplies both the time check and the sample to
  // parse into. The lock is not taken until Put.
  Writer writer(q.repository);
  std::string why;
  if (!writer.TimeAccepted(at, &why)) return BadInput(cmd, "--at: " + why);
  kor_sample* sample = nullptr;
  if (const int s = writer.Sample(q.point.data_type, &sample); s != 0) return Fail(cmd, "kor_build_samples", s);
  // Declared at this level so that whatever ParseSampleValue keeps in it lasts until Put has
  // returned.
  ValueStorage storage;
  if (!ParseSampleValue(o.value, sample, &storage, &why)) {
    return BadInput(cmd, "VALUE: " + why + " (the type is " + LayoutText(q.point.desc) + ")");
  }
  sample->time = at;
  sample->status = o.status;
  sample->substatus = o.substatus;
  if (const int s = writer.Put(q.point.id, *sample); s != 0) {
    return Fail(cmd, "zel_put_value", s, WriteStatusName(q.repository, s));
  }
  // Releases the lock, and sits out any pause, before the result is printed.
  writer.Unlock();
  const OutputOptions out = ctx.output();
  if (out.format == Format::kJson) {
    PrintJson({{"repository", q.repository.name}, {"point", q.point.id}, {"time", JsonTime(at, out)}, {"written", 1}});
  } else {
    std::printf("%s: 1 value of point %d queued for %s\n", q.repository.name.c_str(), q.point.id,
                IsoTime(at, out.utc, at.microseconds != 0).c_str());
  }
  return kExitOk;
}

// ---- CSV files -----------------------------------------------------------------

// Reads RFC 4180 records: fields separated by commas, quoted fields may
// hold commas, quotes (doubled) and line breaks; CRLF or LF ends a record.
// A byte order mark at the start of the file is skipped.
class CsvReader {
 public:
  explicit CsvReader(std::FILE* in) : in_(in) {
    // Left in place, the three bytes would become part of the first field, and a header name there
    // would not be recognised. They still count in offset().
    if (Peek(0) == 0xEF && Peek(1) == 0xBB && Peek(2) == 0xBF) at_ += 3;
  }

  // The next record and the line it starts on; false at the end.
  bool Next(std::vector<std::string>* fields, long* line) {
    fields->clear();
    // A line break at the very end of the file does not produce an extra empty record. A blank
    // line elsewhere gives a record with one empty field, which PutCsv skips.
    if (Peek(0) == EOF) return false;
    *line = line_;
    std::string field;
    bool quoted = false, was_quoted = false;
    for (;;) {
      const int c = Take();
      if (quoted) {
        // The input ended inside quotes: what was read so far becomes the last field.
        if (c == EOF) break;
        // A doubled quote stands for one quote, a single one closes the field: "a""b",c is read as
        // a"b and c.
        if (c == '"' && Peek(0) == '"') {
          Take();
          field += '"';
        } else if (c == '"') {
          quoted = false;
        } else {
          // Breaks inside quotes are counted too, so that later records report their true line.
          // The record itself keeps the line it started on.
          if (c == '\n') ++line_;
          field += static_cast<char>(c);
        }
        continue;
      }
      if (c == '"' && field.empty() && !was_quoted) {
        quoted = was_quoted = true;
        continue;
      }
      if (c == ',') {
        fields->push_back(std::move(field));
        field.clear();
        was_quoted = false;
        continue;
      }
      // Drops the CR of a CRLF, or one at the very end of the input. Any other CR outside quotes
      // stays in the field as data.
      if (c == '\r' && (Peek(0) == '\n' || Peek(0) == EOF)) continue;
      if (c == '\n') ++line_;
      if (c == '\n' || c == EOF) break;
      field += static_cast<char>(c);
    }
    fields->push_back(std::move(field));
    return true;
  }

  // Bytes read so far.
  int64_t offset() const { return consumed_ + static_cast<int64_t>(at_); }
  // A read error looks like the end of the input to Next, so the caller has to ask here once Next
  // has returned false.
  bool failed() const { return std::ferror(in_) != 0; }

 private:
  // The byte k places ahead, as an unsigned char, or EOF.
  int Peek(size_t k) {
    // Refills when the wanted byte is not buffered yet, and first drops the part already taken, so
    // that memory does not grow with the file. It loops because one read may bring fewer bytes
    // than the look-ahead needs.
    while (at_ + k >= buffer_.size()) {
      if (at_ > 0) {
        consumed_ += static_cast<int64_t>(at_);
        buffer_.erase(0, at_);
        at_ = 0;
      }
      char chunk[65536];
      const size_t n = std::fread(chunk, 1, sizeof chunk, in_);
      if (n == 0) return EOF;
      buffer_.append(chunk, n);
    }
    // The cast keeps byte 0xFF at 255, apart from EOF, which is negative.
    return static_cast<unsigned char>(buffer_[at_ + k]);
  }
  int Take() {
    const int c = Peek(0);
    if (c != EOF) ++at_;
    return c;
  }

  std::FILE* in_;
  std::string buffer_;
  size_t at_ = 0;
  // Bytes already dropped from the front of buffer_; with at_ added, this is the position in the
  // input.
  int64_t consumed_ = 0;
  long line_ = 1;
};

// Removes spaces and tabs everywhere, not just at the ends, so " Sub Status" becomes "substatus".
// PutCsv also uses it to recognise blank lines.
std::string Lower(std::string s) {
  std::string t;
  for (char c : s) {
    if (c != ' ' && c != '\t') t += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return t;
}

struct Refusal {
  long line;
  std::string reason;
};

// A row that can't be read is noted and the import goes on, while a failure to queue a value ends
// it. Rows are queued as they are read, so those before a failure have already gone out.
int PutCsv(const Context& ctx, const PutOptions& o) {
  const char* cmd = "put";
  if (!o.value.empty() || (!o.point.empty() && o.csv.empty())) {
    return BadInput(cmd, "give POINT and VALUE, or --csv FILE (with --point for files without a point column)");
  }
  if (!o.at.empty()) return BadInput(cmd, "--at does not apply to --csv: the file gives the times");
  const bool from_stdin = o.csv == "-";
  // Standard input is not opened here, so its deleter does nothing. The plus sign turns the lambda
  // into a function pointer, which gives both branches one type.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(from_stdin ? stdin : std::fopen(o.csv.c_str(), "rb"),
                                                        from_stdin ? +[](std::FILE*) { return 0; } : &std::fclose);
  if (!file) return BadInput(cmd, "--csv: cannot open " + o.csv + ": " + std::strerror(errno));
  // Stays 0 for standard input and for anything but a regular file, where no total is known for
  // the progress display.
  int64_t size = 0;
  struct stat info {};
  if (!from_stdin && fstat(fileno(file.get()), &info) == 0 && S_ISREG(info.st_mode)) size = info.st_size;

  std::string dir;
  if (int code = UseSystemDirectory(ctx, "", cmd, &dir); code != kExitOk) return code;
  Connection connection;
  if (int code = connection.OpenOrFail(cmd, dir); code != kExitOk) return code;
  Repository rep;
  if (int code = FindRepository(ctx.repository, cmd, &rep); code != kExitOk) return code;
  PointRef fixed;
  if (!o.point.empty()) {
    if (int code = ResolvePoint(connection, rep, o.point, o.type, cmd, &fixed); code != kExitOk) return code;
  }

  CsvReader reader(file.get());
  std::vector<std::string> fields;
  long line = 0;
  // Columns: from a header line, else point (without --point), time,
  // value, status, substatus.
  std::map<std::string, size_t> column;
  bool first = true;
  std::vector<Refusal> refused;
  int64_t written = 0;
  Writer writer(rep);
  std::map<int, PointRef> points;
  // Remembers failed lookups as well, so a file with a thousand rows of one unknown point asks for
  // it once. Each of those rows is still listed as refused.
  std::map<int, std::string> unknown;  // point id -> why
  ValueStorage storage;
  int failure = 0;  // the status that stopped the import
  long failed_line = 0;
  Progress progress(ctx.progress(), "put", size);
  while (reader.Next(&fields, &line)) {
    progress.Update(reader.offset());
    // Comes before the header test, so blank lines at the top do not hide the header.
    if (fields.size() == 1 && Lower(fields[0]).empty()) continue;  // a blank line
    if (first) {
      first = false;
      static const char* kNames[] = {"point", "time", "value", "status", "substatus"};
      bool header = true;
      // The line is a header just when each of its fields is a known name. "Time, Value"
      // qualifies; one other name among them makes the line a data row.
      for (const std::string& f : fields) {
        header = header && std::find_if(std::begin(kNames), std::end(kNames),
                                        [&](const char* n) { return Lower(f) == n; }) != std::end(kNames);
      }
      if (header) {
        // Columns may come in any order; if a name appears twice, the later column is used.
        for (size_t i = 0; i < fields.size(); ++i) column[Lower(fields[i])] = i;
        if (!column.count("time") || !column.count("value")) {
          return BadInput(cmd, o.csv + ":" + std::to_string(line) + ": the header names no time or no value column");
        }
        if (!column.count("point") && o.point.empty()) {
          return BadInput(cmd, o.csv + ":" + std::to_string(line) + ": the header names no point column; give --point");
        }
        continue;
      }
      // Without --point the positions are point 0, time 1, value 2, status 3, substatus 4; with
      // it, time moves to 0 and value to 1. There is no continue here, because this first row
      // already holds data.
      size_t i = 0;
      for (const char* n : {"point", "time", "value", "status", "substatus"}) {
        if (std::string(n) == "point" && !o.point.empty()) continue;
        column[n] = i++;
      }
    }
    // Null means that the file has no such column or that this row is too short. Time and value
    // are then refused, while status and substatus fall back to the options.
    auto field = [&](const char* name) -> const std::string* {
      const auto c = column.find(name);
      return c == column.end() || c->second >= fields.size() ? nullptr : &fields[c->second];
    };
    auto refuse = [&](std::string reason) { refused.push_back(Refusal{line, std::move(reason)}); };
    // The point and its data type.
    const PointRef* point = &fixed;
    if (o.point.empty()) {
      const std::string* text = field("point");
      int id = 0;
      if (text == nullptr || !ParsePointId(*text, &id)) {
        refuse("'" + (text ? *text : std::string()) + "' is not a point id");
        continue;
      }
      if (unknown.count(id)) {
        refuse(unknown[id]);
        continue;
      }
      auto known = points.find(id);
      if (known == points.end()) {
        PointRef ref;
        std::string why;
        const int s = LookupPoint(connection, rep, *text, o.type, &ref, &why);
        // Status 1 concerns this point alone and costs the row; any other status but 0 ends the
        // command.
        if (s == 1) {
          unknown[id] = why;
          refuse(why);
          continue;
        }
        if (s != 0) return Fail(cmd, "point lookup", s, rep.name);
        known = points.emplace(id, std::move(ref)).first;
      }
      point = &known->second;
    }
    std::string why;
    kor_time t{};
    const std::string* time_text = field("time");
    if (time_text == nullptr || !ParseTime(*time_text, &t, &why)) {
      refuse("cannot read time '" + (time_text ? *time_text : std::string()) + "': " + (why.empty() ? "missing" : why));
      continue;
    }
    if (!writer.TimeAccepted(t, &why)) {
      refuse(why);
      continue;
    }
    kor_sample* sample = nullptr;
    if (const int s = writer.Sample(point->data_type, &sample); s != 0) return Fail(cmd, "kor_build_samples", s);
    // Empties the buffers so that nothing from the row before carries over into this one.
    storage.buffers.clear();
    const std::string* value = field("value");
    if (value == nullptr || !ParseSampleValue(*value, sample, &storage, &why)) {
      refuse("value: " + (value ? why : std::string("missing")));
      continue;
    }
    int status = o.status, substatus = o.substatus;
    bool bad = false;
    for (auto [name, target] : {std::pair{"status", &status}, std::pair{"substatus", &substatus}}) {
      const std::string* text = field(name);
      if (text == nullptr || text->empty()) continue;
      char* end = nullptr;
      const long v = std::strtol(text->c_str(), &end, 10);
      // The whole text must be a number in the 32-bit range: "12x" stops at x and is refused, as
      // is 3000000000. An empty field was skipped above and keeps the default.
      if (*end != '\0' || v < INT32_MIN || v > INT32_MAX) {
        refuse(std::string(name) + ": '" + *text + "' is not an integer");
        // A continue in this inner loop would merely move on to substatus, so the flag carries the
        // refusal out to the row loop.
        bad = true;
        break;
      }
      *target = static_cast<int>(v);
    }
    if (bad) continue;
    sample->time = t;
    sample->status = status;
    sample->substatus = substatus;
    if (const int s = writer.Put(point->id, *sample); s != 0) {
      failure = s;
      failed_line = line;
      break;
    }
    ++written;
  }
  writer.Unlock();
  progress.Finish();
  // A read error leaves failed_line at 0, while a failed Put sets it to 1 or more. The output and
  // the exit code below tell the two apart by this.
  if (failure == 0 && reader.failed()) failure = ZEL_FILE_IO;

  // What was queued, then the rows refused, then what stopped the import.
  const OutputOptions out = ctx.output();
  if (out.format == Format::kJson) {
    Json list = Json::array();
    for (const Refusal& r : refused) list.push_back({{"line", r.line}, {"reason", r.reason}});
    Json doc = {{"repository", rep.name}, {"file", o.csv}, {"written", written}, {"refused", list}};
    if (failure != 0) doc["stopped_at_line"] = failed_line;
    PrintJson(doc);
  } else {
    std::printf("%s: %lld values queued from %s, %zu rows refused%s\n", rep.name.c_str(),
                static_cast<long long>(written), o.csv.c_str(), refused.size(),
                failure != 0 && failed_line > 0 ? ("; stopped at line " + std::to_string(failed_line)).c_str() : "");
    // In text form the refused rows go to standard error, apart from the summary; the JSON
    // document holds them itself.
    for (const Refusal& r : refused) {
      std::fprintf(stderr, "zelhist: put: %s:%ld: %s\n", o.csv.c_str(), r.line, r.reason.c_str());
    }
  }
  if (failure == ZEL_FILE_IO && failed_line == 0) return Fail(cmd, "read", failure, o.csv);
  if (failure != 0) return Fail(cmd, "zel_put_value", failure, WriteStatusName(rep, failure));
  // One refused row is enough for kExitFailed, even though the other rows were queued.
  return refused.empty() ? kExitOk : kExitFailed;
}

void AddPut(CLI::App& app, Context& ctx) {
  // Static because the callback uses the options after this function has returned.
  static PutOptions o;
  CLI::App* put = app.add_subcommand(
      "put", "queue a value for the archiving process, or the values of a CSV file (--csv)");
  put->add_option("POINT", o.point, "point id (with --csv: the point of every row)");
  put->add_option("VALUE", o.value, "the value, in the form of the point's data type");
  put->add_option("--at", o.at, "the value's time (default: now)");
  put->add_option("--status", o.status, "the value's status (default 0; with --csv for rows without one)");
  put->add_option("--substatus", o.substatus, "the value's substatus (default 0)");
  put->add_option("--type", o.type, "data type (map id); needed for a point without history")
      ->check(CLI::PositiveNumber);
  put->add_option("--csv", o.csv,
                  "a CSV file ('-': standard input): a header line naming the columns point, time, "
                  "value, status, substatus, or rows of point,time,value[,status[,substatus]]");
  // Writes to the same field as POINT, so PutCsv does not see which of the two was used.
  put->add_option("--point", o.point, "with --csv: the point of every row (the file has no point column)");
  put->callback([&ctx] { ctx.Run([&ctx] { return o.csv.empty() ? PutOne(ctx, o) : PutCsv(ctx, o); }); });
}

}  // namespace
}  // namespace zelhist

ZELHIST_COMMANDS(90, zelhist::AddPut);
