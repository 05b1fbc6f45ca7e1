// zelhist's queries (get, history, resample, stats) and catalog (types,
// points) against the library's own answers.
#include <cstdlib>
#include <cstring>

#include "tests/tools/zelhist_fixture.h"

namespace zel::test {
namespace {

using Rows = std::vector<std::map<std::string, std::string>>;

// Gives UTC text, with a fraction only when the time has one, so the tool reads back exactly the
// instant that the library call was given.
std::string Iso(const kor_time& t) { return zelhist::IsoTime(t, true, t.microseconds != 0); }

// A field of a packed record by value (its address may be misaligned).
template <typename T>
T V(T value) {
  return value;
}

class ZelhistQuery : public ZelhistFixture {
 protected:
  // The stored events of a point by the library (type 4).
  std::vector<kor_sample> Stored(int point, int type, const kor_time& from, const kor_time& to) {
    // The library builds the sample array and the caller must release it with the same count,
    // 5000. That number is also the limit passed to the query, so it cannot write past the array.
    kor_sample* s = nullptr;
    EXPECT_EQ(kor_build_samples(type, 5000, &s), 0);
    int count = 0;
    // Only EXPECT can be used here, as the function returns a value. The count starts at zero, so
    // a failed call gives an empty list.
    EXPECT_EQ(zel_get_events(0, point, 0, 0, &from, &to, nullptr, 0, 4, 0, 0, 5000, &count, s, nullptr, 0, 0), 0);
    std::vector<kor_sample> events(s, s + count);
    // Scalars only: the copies need nothing the array owns.
    kor_free_sample(5000, s);
    return events;
  }
};

TEST_F(ZelhistQuery, HistoryInEveryFormatIsTheLibrarysAnswer) {
  const kor_time from = Point1Time(0), to = Point1Time(2 * kMinutes - 1);
  const std::vector<kor_sample> expected = Stored(1, float_type_, from, to);
  // Makes sure that there is something to compare; without it, two empty answers would agree.
  ASSERT_EQ(expected.size(), 2u * kMinutes);
  // The same query is asked in the default table form, as CSV and as JSON, and each answer is
  // brought into the same rows of text, so one loop below checks all three.
  for (const char* format : {"", "--csv", "--json"}) {
    SCOPED_TRACE(format);
    std::vector<std::string> args = {"history", "1", "--from", Iso(from), "--to", Iso(to)};
    if (*format) args.push_back(format);
    const ToolRun run = RunZelhist(args);
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    Rows rows;
    if (std::string(format) == "--json") {
      for (const auto& o : run.Json()) {
        // The numbers are turned back into text to fit the row type shared with the other formats.
        // The value uses dump, which writes it as it stands in JSON.
        rows.push_back({{"time", o["time"]}, {"status", std::to_string(o["status"].get<int>())},
                        {"value", o["value"].dump()}});
      }
    } else {
      rows = *format ? ParseCsv(run.out) : ParseTable(run.out);
    }
    ASSERT_EQ(rows.size(), expected.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_TRUE(Same(expected[i].time, TimeOf(rows[i]["time"]))) << rows[i]["time"];
      EXPECT_EQ(std::atoi(rows[i]["status"].c_str()), expected[i].status);
      // Exact equality is meant: the tool must print enough digits for the text to read back as
      // the very same float.
      EXPECT_EQ(std::strtof(rows[i]["value"].c_str(), nullptr), expected[i].value.value.f) << rows[i]["value"];
    }
  }
  // --max, and a range of many pages (point 5), end to end.
  ToolRun run = RunZelhist({"history", "1", "--from", Iso(from), "--to", Iso(to), "--max", "7", "--json"});
  EXPECT_EQ(run.Json().size(), 7u);
  // The events of point 5 lie one second apart from dense_from on, so the last is at kDense - 1
  // seconds and the end of the range is one second past it.
  const kor_time dense_from = Point1Time(kMinutes), dense_to{dense_from.seconds + kDense, 0};
  run = RunZelhist({"history", "5", "--from", Iso(dense_from), "--to", Iso(dense_to), "--csv"});
  ASSERT_EQ(run.code, 0) << run.err;
  const Rows dense = ParseCsv(run.out);
  ASSERT_EQ(dense.size(), static_cast<size_t>(kDense));
  for (int i = 0; i < kDense; ++i) {
    // Checks each row against its index, so a row lost or repeated where one page of results meets
    // the next would shift all that follow. The values are multiples of 0.5, which a float holds
    // exactly.
    ASSERT_EQ(TimeOf(dense[i].at("time")).seconds, dense_from.seconds + i) << i;
    ASSERT_EQ(std::strtof(dense[i].at("value").c_str(), nullptr), i * 0.5f) << i;
  }
}

TEST_F(ZelhistQuery, GetAnswersAsTheLibraryDoes) {
  // Lies 20 seconds after event 3 and off the stored events, so the modes have to give different
  // answers there.
  const kor_time between{Point1Time(3).seconds + 20, 0};
  struct Case {
    const char* mode;
    kor_time at;
    int type;
  };
  // The number is the library's query type for the mode: 1 exact, 2 interpolated, 4 before, 5
  // after. The last cases sit on edges, at the first event and at the last one of the first
  // stretch.
  const Case cases[] = {
      {"exact", Point1Time(3), 1},  {"exact", between, 1},       {"interpolated", between, 2},
      {"before", between, 4},       {"after", between, 5},       {"before", Point1Time(0), 4},
      {"interpolated", Point1Time(kMinutes - 1), 2},
  };
  kor_sample* s = nullptr;
  // One sample serves all the library calls of this test. It is overwritten each time and released
  // only after its last comparison.
  ASSERT_EQ(kor_build_samples(float_type_, 1, &s), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + Iso(c.at));
    // The library is asked first, and the tool must then give the same status, time and value for
    // the same question.
    ASSERT_EQ(zel_get_event(0, 1, &c.at, c.type, 0, s, nullptr, 0, 0), 0);
    const ToolRun run = RunZelhist({"get", "1", "--at", Iso(c.at), "--mode", c.mode, "--json"});
    ASSERT_EQ(run.code, 0) << run.err;
    const nlohmann::json row = run.Json().at(0);
    EXPECT_EQ(row["status"], s->status);
    EXPECT_TRUE(Same(s->time, TimeOf(row["time"])));
    // With status -7 there is no value to show, so the tool must write null and not whatever
    // number the sample holds.
    if (s->status == -7) {
      EXPECT_TRUE(row["value"].is_null());
    } else {
      EXPECT_EQ(row["value"].get<float>(), s->value.value.f);
    }
  }
  // Without --at: the newest event and its number.
  int sequence = -1;
  // Both sides look up the newest event on their own, which agrees only because nothing is written
  // to the point in between.
  ASSERT_EQ(zel_get_event_last(0, 1, &sequence, s, 0), 0);
  const ToolRun run = RunZelhist({"get", "1", "--csv"});
  ASSERT_EQ(run.code, 0) << run.err;
  Rows rows = ParseCsv(run.out);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["sequence"], std::to_string(sequence));
  EXPECT_EQ(std::strtof(rows[0]["value"].c_str(), nullptr), s->value.value.f);
  kor_free_sample(1, s);
  // A group and an int, as text and as JSON.
  ToolRun group = RunZelhist({"get", "3"});
  EXPECT_NE(group.out.find("{2; 104; text 4}"), std::string::npos) << group.out;
  group = RunZelhist({"get", "3", "--json"});
  // The JSON form keeps the type of each field, so the group becomes an array of two numbers and a
  // string, not the braced text above.
  EXPECT_EQ(group.Json().at(0)["value"], nlohmann::json::parse(R"([2.0, 104, "text 4"])"));
  EXPECT_EQ(RunZelhist({"get", "4", "--json"}).Json().at(0)["value"], -28);
}

TEST_F(ZelhistQuery, ResampleAndStatsAreTheLibrarysAnswers) {
  const kor_time from = Point1Time(0), to = Point1Time(2 * kMinutes - 1), period{300, 0};
  // resample --every 5m: type 2 with the period, points across the gap.
  const ToolRun run = RunZelhist({"resample", "1", "--from", Iso(from), "--to", Iso(to), "--every", "5m", "--csv"});
  ASSERT_EQ(run.code, 0) << run.err;
  const Rows rows = ParseCsv(run.out);
  kor_sample* s = nullptr;
  ASSERT_EQ(kor_build_samples(float_type_, 100, &s), 0);
  int count = 0;
  // The period of 300 seconds is the 5m given to the tool, and 100 is the size of the sample array
  // built above.
  ASSERT_EQ(zel_get_events(0, 1, 0, 0, &from, &to, &period, 0, 2, 0, 0, 100, &count, s, nullptr, 0, 0), 0);
  ASSERT_EQ(rows.size(), static_cast<size_t>(count));
  int no_data = 0;
  for (int i = 0; i < count; ++i) {
    SCOPED_TRACE(i);
    // The times follow the grid and not the stored events: point 3 is 900 seconds after the start
    // whether or not data lies there.
    EXPECT_EQ(TimeOf(rows[i].at("time")).seconds, from.seconds + 300 * i);
    EXPECT_EQ(std::atoi(rows[i].at("status").c_str()), s[i].status);
    // Status -1 marks a grid point without data. The field is compared as text, because strtof
    // would turn a missing number into 0 and hide the difference.
    if (s[i].status == -1) {
      ++no_data;
      EXPECT_EQ(rows[i].at("value"), "");
    } else {
      EXPECT_EQ(std::strtof(rows[i].at("value").c_str(), nullptr), s[i].value.value.f);
    }
  }
  EXPECT_GT(no_data, 0) << "the gap leaves points without data";
  kor_free_sample(100, s);

  // stats --every 15m, event- and time-weighted.
  for (bool weighted : {false, true}) {
    SCOPED_TRACE(weighted);
    std::vector<std::string> args = {"stats", "1", "--from", Iso(from), "--to", Iso(to), "--every", "15m", "--json"};
    if (weighted) args.push_back("--time-weighted");
    const ToolRun stats = RunZelhist(args);
    ASSERT_EQ(stats.code, 0) << stats.err;
    const nlohmann::json periods = stats.Json();
    zel_qlevel_threshold(0, 0);
    stat_record* records = nullptr;
    const kor_time quarter{900, 0};
    // The library allocates the records and the caller frees them at the end of each round. The
    // period of 900 seconds matches the 15m given to the tool.
    ASSERT_EQ(zel_get_statistics(0, 1, nullptr, &from, &to, &quarter, 0, float_type_, weighted, 0, -1, -1, 100,
                                 nullptr, 0, &records, &count, 0),
              0);
    ASSERT_EQ(periods.size(), static_cast<size_t>(count));
    int empty = 0;
    // The library's records count from 1 and the JSON array from 0, hence the i - 1 below.
    // Starting at 0 here would compare neighbouring periods.
    for (int i = 1; i <= count; ++i) {
      stat_record r;
      // Works on an aligned copy of the record. Its fields are packed, so V passes each one on by
      // value, since the EXPECT macros bind references to their arguments.
      std::memcpy(&r, &records[i], sizeof r);
      const nlohmann::json& p = periods[i - 1];
      EXPECT_EQ(TimeOf(p["end"]).seconds, V(r.period_time.seconds));
      // The weight is a length of time or a number of events, depending on the weighting, and the
      // tool names the field to match.
      EXPECT_EQ(p[weighted ? "seconds" : "values"].get<double>(), V(r.weight));
      EXPECT_EQ(p["quality"], V(r.quality_level));
      // A period of zero weight has no data. Its mean must be null, and the remaining fields are
      // not compared.
      if (V(r.weight) == 0) {
        ++empty;
        EXPECT_TRUE(p["mean"].is_null());
        continue;
      }
      EXPECT_EQ(p["min"].get<double>(), V(r.min_value));
      EXPECT_EQ(p["max"].get<double>(), V(r.max_value));
      EXPECT_EQ(p["mean"].get<double>(), V(r.mean));
      EXPECT_EQ(TimeOf(p["max_time"]).seconds, V(r.max_time.seconds));
    }
    EXPECT_GT(empty, 0) << "a period inside the gap";
    std::free(records);
  }
  // A group's first float, and an int that statistics cannot take.
  ToolRun group = RunZelhist({"stats", "3", "--from", Iso(from), "--to", Iso(to), "--every", "1h", "--json"});
  ASSERT_EQ(group.code, 0) << group.err;
  // The last period ends with the group's newest value, whose first field is 2, as the get test
  // also shows.
  EXPECT_EQ(group.Json().back()["max"], 2.0);
  ToolRun integer = RunZelhist({"stats", "4", "--from", Iso(from), "--to", Iso(to), "--every", "1h"});
  // The type of the point is known only after looking it up, yet the refusal still counts as wrong
  // input, with code 2, and not as a failure of the system.
  EXPECT_EQ(integer.code, 2);
  EXPECT_EQ(integer.err, "zelhist: stats: point 4: the value is not a float, a double or a bit field, the numbers "
                         "statistics and plots take\n");
}

TEST_F(ZelhistQuery, BadInputGetsOneLineAndChangesNothing) {
  const std::string from = Iso(Point1Time(0)), to = Iso(Point1Time(10));
  struct Case {
    std::vector<std::string> args;
    const char* err;
  };
  // These texts are the tool's wording. The one for the backwards range stops before the times,
  // which the comparison allows because it looks only at the start of the message.
  const Case cases[] = {
      {{"get", "77"}, "zelhist: get: point 77 has no history in repository PLANT; give its data type with --type\n"},
      {{"get", "x1"}, "zelhist: get: 'x1' is not a point id (a positive number, or A:B)\n"},
      {{"get", "1", "--type", "999"}, "zelhist: get: data type 999 is not in the map table (zelhist types lists it)\n"},
      {{"get", "1", "--at", "yesterday"}, "zelhist: get: --at: cannot read time 'yesterday': expected YYYY-MM-DD\n"},
      {{"history", "1", "--from", to, "--to", from}, "zelhist: history: the range runs backwards: --from "},
      {{"history", "1", "--from", "2021-02-30", "--to", to},
       "zelhist: history: --from: cannot read time '2021-02-30': no such date\n"},
      {{"history", "1", "--from", from, "-r", "NOPE"},
       "zelhist: history: no repository 'NOPE' (the system has 1 PLANT, 2 LAB)\n"},
      {{"resample", "1", "--from", from, "--to", to, "--every", "0s"},
       "zelhist: resample: --every: the duration must be positive\n"},
      {{"resample", "1", "--from", from, "--to", to, "--every", "500ms"},
       "zelhist: resample: --every: 500ms is shorter than 1s\n"},
      {{"stats", "1", "--from", from, "--to", to, "--every", "5x"},
       "zelhist: stats: --every: cannot read duration '5x': unknown unit (us, ms, s, m, h, d, w)\n"},
      {{"history", "1", "--from", from, "--bogus"},
       "zelhist: The following argument was not expected: --bogus (see zelhist --help)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const ToolRun run = RunZelhist(c.args);
    EXPECT_EQ(run.code, 2);
    // Nothing may reach the output before the refusal, so a script that reads it never sees half
    // an answer.
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind(c.err, 0), 0u) << run.err;
  }
}

TEST_F(ZelhistQuery, FailuresOfTheSystemGiveTheStatusAndItsText) {
  // A directory that exists but holds no system. The command line itself is right, so the code is
  // 1, where bad input gives 2.
  TempDir empty;
  const ToolRun run = RunZelhist({"-s", empty.path(), "history", "1", "--from", "2021-03-01"});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.err, "zelhist: history: zel_open: status -3001: " + MessageText(ZELSYS_NO_INSTANCE, empty.path()) + "\n");
}

// Points without a slot in the point cache (every record closed, here by
// a shift, as a repair closes them) are read in the type of their newest
// stored record, without --type.
TEST_F(ZelhistQuery, PointsWithoutACachedRecordAreReadInTheirStoredType) {
  // Both answers are kept from before the shift, while the points still have cached records, as
  // the measure for the answers after it.
  const std::string before_float = RunZelhist({"get", "1", "--csv"}).out;
  const std::string before_group = RunZelhist({"get", "3", "--json"}).out;
  {
    filer::FilerOptions options;
    options.record_size = 1024;
    std::unique_ptr<filer::Filer> f;
    ASSERT_EQ(filer::Filer::Open(0, options, &f), 0);
    // The shift starts one hour past the end of the data of point 1, so none of its events lies
    // after the gap time.
    const kor_time gap{Point1Time(2 * kMinutes).seconds + 3600, 0};
    ASSERT_EQ(f->Shift(2, &gap), 0);
    // The filer is closed and gone before the tool runs again, so the tool reads a finished state.
    ASSERT_EQ(f->Close(), 0);
  }
  // The heart of the setup: if a slot were still in use, the tool could take the type from the
  // cache and the comparisons below would prove nothing.
  ASSERT_EQ(instance_.view().repositories[0].cache_control->slots_in_use, 0);
  const ToolRun got = RunZelhist({"get", "1", "--csv"});
  ASSERT_EQ(got.code, 0) << got.err;
  EXPECT_EQ(got.out, before_float);
  EXPECT_EQ(RunZelhist({"get", "3", "--json"}).out, before_group);
}

TEST_F(ZelhistQuery, TypesAndPointsListWhatTheSystemHolds) {
  ToolRun run = RunZelhist({"types", "--json"});
  ASSERT_EQ(run.code, 0) << run.err;
  std::map<int, std::pair<std::string, nlohmann::json>> types;
  // The size stays a JSON value because it is a number for fixed types and the word varies for
  // those with a text or array of open length.
  for (const auto& t : run.Json()) types[t["type"]] = {t["layout"], t["bytes"]};
  EXPECT_EQ(types[float_type_].first, "float");
  EXPECT_EQ(types[float_type_].second, 4);
  EXPECT_EQ(types[group_type_].first, "group(float, int, text[])");
  EXPECT_EQ(types[group_type_].second, "varies");

  // --add finds a type the table has, adds one it has not, refuses others.
  run = RunZelhist({"types", "--add", "float", "--json"});
  ASSERT_EQ(run.code, 0) << run.err;
  // The answer must carry the number the table already had; a second float entry would give
  // another number.
  EXPECT_EQ(run.Json(), (nlohmann::json{{"type", float_type_}, {"layout", "float"}, {"added", false}}));
  run = RunZelhist({"types", "--add", "long"});
  ASSERT_EQ(run.code, 0) << run.err;
  int added = 0;
  // Takes the new number out of the message, so that the next lines can ask the library for that
  // very type.
  ASSERT_EQ(std::sscanf(run.out.c_str(), "type %d: long (added to the map table)\n", &added), 1) << run.out;
  short desc[KOR_MAP_MAX_WORDS] = {};
  int n_desc = 0, attribute = 0, n_fields = 0;
  // Reads the map table directly, so the test does not rest on the tool's word that the type was
  // added. A plain long is described by a single word.
  ASSERT_EQ(zel_get_map(added, desc, &n_desc, &attribute, nullptr, &n_fields), 0);
  EXPECT_EQ(n_desc, 1);
  EXPECT_EQ(desc[0], KOR_TYPE_LONG);
  // Adding it once more must find the same number, which shows that repeating the command does not
  // grow the table.
  EXPECT_EQ(RunZelhist({"types", "--add", "long"}).out, "type " + std::to_string(added) + ": long (in the map table already)\n");
  run = RunZelhist({"types", "--add", "complex"});
  EXPECT_EQ(run.code, 2);
  EXPECT_EQ(run.err, "zelhist: types: cannot add a type 'complex': one of char, byte, short, int, float, double, long\n");

  run = RunZelhist({"points", "-r", "PLANT", "--csv"});
  ASSERT_EQ(run.code, 0) << run.err;
  const Rows rows = ParseCsv(run.out);
  ASSERT_EQ(rows.size(), 5u);
  // The types of points 1 to 5 in that order, so point p is found at p - 1, as is its row in the
  // listing.
  const int types_of[] = {float_type_, double_type_, group_type_, int_type_, float_type_};
  const rep_entry& rep = instance_.view().repositories[0];
  for (int p = 1; p <= 5; ++p) {
    const auto& row = rows[p - 1];
    EXPECT_EQ(row.at("point"), std::to_string(p));
    EXPECT_EQ(row.at("type"), std::to_string(types_of[p - 1]));
    EXPECT_EQ(row.at("fileset"), "2") << "after the shift";
    // Starts at -1, so a point with no slot in the cache makes the comparison fail instead of
    // passing on a leftover number.
    int sequence = -1;
    for (int k = 0; k < rep.cache_control->slots_in_use; ++k) {
      // The index lists the slots in use, and each entry leads to a header. The search goes by
      // point id because the order of the index is not assumed.
      const cache_slot_header& h = rep.cache_headers[rep.cache_index[k]];
      if (h.point_id == p) sequence = h.last_sequence;
    }
    EXPECT_EQ(row.at("sequence"), std::to_string(sequence));
  }
  // Event numbers start at 0, so the kDense events of point 5 end at kDense - 1.
  EXPECT_EQ(std::atoi(rows[4].at("sequence").c_str()), kDense - 1);
  // Every repository without -r; LAB has none.
  run = RunZelhist({"points", "--json"});
  EXPECT_EQ(run.Json().size(), 5u);
}

}  // namespace
}  // namespace zel::test
