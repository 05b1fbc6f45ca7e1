// zelhist put: single values and CSV imports reach the queue as given;
// refused rows are named; a killed import leaves whole entries; a failed
// queue write stops it and counts only what was queued.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "archiver/queue_consumer.h"
#include "tests/tools/zelhist_fixture.h"

namespace zel::test {
namespace {

// Writes the time in UTC, with the fraction only when there is one, so a time handed to the tool
// means the same instant whatever the local zone is and loses no microseconds.
std::string Iso(const kor_time& t) { return zelhist::IsoTime(t, true, t.microseconds != 0); }

// One queue entry decoded from its bytes. It owns a copy of the value, so it outlives the buffer
// it was read from.
struct Entry {
  int point = 0, type = 0, status = 0, substatus = 0;
  kor_time time{};
  std::vector<char> data;
  // Reads the first four bytes of the value, which for a group is its first field when that is a
  // float. The bytes are copied because a char buffer promises no float alignment. The length is
  // not checked here, so data must hold at least four bytes.
  float Float() const {
    float f = 0;
    std::memcpy(&f, data.data(), sizeof f);
    return f;
  }
};

// Copies instead of casting the pointer, since a field inside packed bytes may sit at any address.
// Four bytes must be readable at p.
int32_t Int32(const char* p) {
  int32_t v = 0;
  std::memcpy(&v, p, 4);  // little-endian hosts
  return v;
}

// Takes every entry out of repository 0's queue, oldest first.
std::vector<Entry> TakeQueue() {
  std::vector<char> bytes;
  // The queue is emptied under its lock, so the bytes are taken as one piece. The checks are
  // EXPECT and not ASSERT because ASSERT can only return from a void function.
  EXPECT_EQ(zel_lock_rep_queue_all(), 0);
  EXPECT_EQ(filer::TakeQueuedEntries(0, &bytes), 0);
  zel_unlock_rep_queue_all();
  std::vector<Entry> entries;
  // Each entry is a 36-byte header followed by its value, with no padding between entries. A float
  // entry takes 36 + 4 = 40 bytes, so the next header starts at offset 40. An empty queue or a
  // tail shorter than a header ends the loop.
  for (size_t at = 0; at + 36 <= bytes.size();) {
    const char* h = bytes.data() + at;
    Entry e;
    // The header words at offsets 8 and 20 are not decoded; the tests compare only the ones read
    // here.
    e.point = Int32(h);
    e.type = Int32(h + 4);
    e.time = kor_time{Int32(h + 12), Int32(h + 16)};
    e.status = Int32(h + 24);
    e.substatus = Int32(h + 28);
    // This length sets both how much is copied and how far the loop steps, so a wrong one would
    // misread every entry after it.
    const int length = Int32(h + 32);
    e.data.assign(h + 36, h + 36 + length);
    entries.push_back(std::move(e));
    at += 36 + static_cast<size_t>(length);
  }
  return entries;
}

class ZelhistPut : public ZelhistFixture {
 protected:
  // Takes the layout as an argument so that a derived fixture can bring up the system with another
  // one, as the small queue fixture below does.
  explicit ZelhistPut(const InstanceSpec& layout = Layout()) : ZelhistFixture(layout) {}
  // Files the queued values into history.
  void FileQueue() {
    // Opens a filer on repository 0, lets it consume the queue and closes it again. The ASSERTs
    // leave only this helper, so after a failure the calling test still runs on.
    std::unique_ptr<filer::Filer> f;
    ASSERT_EQ(filer::Filer::Open(0, filer::FilerOptions{}, &f), 0);
    filer::ConsumeResult result;
    ASSERT_EQ(filer::ConsumeQueue(*f, &result), 0);
    // A refused entry would be absent from history, so a caller that compares history afterwards
    // relies on this being zero.
    EXPECT_EQ(result.refused, 0);
    ASSERT_EQ(f->Close(), 0);
  }
  // Counts from one step past the last stored event of point 1, whose index is 2 * kMinutes - 1,
  // so the values put by these tests come after its history.
  kor_time Later(int seconds) { return kor_time{Point1Time(2 * kMinutes).seconds + seconds, 0}; }
};

TEST_F(ZelhistPut, OneValueReachesTheQueueAsGiven) {
  // Status and substatus get different values, so that swapping them on the way to the queue would
  // be noticed.
  ToolRun run = RunZelhist({"put", "1", "12.5", "--at", Iso(Later(5)), "--status", "1", "--substatus", "3"});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "PLANT: 1 value of point 1 queued for " + zelhist::IsoTime(Later(5), false, false) + "\n");
  run = RunZelhist({"put", "3", "{1.5; 7; a b}", "--at", Iso(Later(6))});
  ASSERT_EQ(run.code, 0) << run.err;
  // Point 9 has no history to take a data type from, so the type must be given; the same put
  // without --type is among the refused cases below.
  run = RunZelhist({"put", "9", "-4", "--type", std::to_string(int_type_), "--at", Iso(Later(7)), "-r", "PLANT"});
  ASSERT_EQ(run.code, 0) << run.err;
  std::vector<Entry> q = TakeQueue();
  // ASSERT, because the lines below index the entries. The queue gives the oldest first, so q[0]
  // to q[2] follow the order of the three commands.
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[0].point, 1);
  EXPECT_EQ(q[0].type, float_type_);
  EXPECT_TRUE(Same(q[0].time, Later(5)));
  EXPECT_EQ(q[0].status, 1);
  EXPECT_EQ(q[0].substatus, 3);
  EXPECT_EQ(q[0].Float(), 12.5f);
  // The group: float, int, then the text with its length prefix.
  ASSERT_EQ(q[1].data.size(), 4u + 4 + 4 + 3);
  // The fields lie packed: the float at offset 0, the int at 4, the text length at 8 and the text
  // from 12, which makes 15 bytes in all with no terminator after the text.
  EXPECT_EQ(q[1].Float(), 1.5f);
  EXPECT_EQ(Int32(q[1].data.data() + 4), 7);
  EXPECT_EQ(Int32(q[1].data.data() + 8), 3);
  EXPECT_EQ(std::string(q[1].data.data() + 12, 3), "a b");
  EXPECT_EQ(q[2].point, 9);
  EXPECT_EQ(Int32(q[2].data.data()), -4);

  // Refused values change nothing.
  struct Case {
    std::vector<std::string> args;
    const char* err;
  };
  const Case cases[] = {
      {{"put", "1", "abc"}, "zelhist: put: VALUE: 'abc' is not a number (the type is float)\n"},
      {{"put", "4", "1.5"}, "zelhist: put: VALUE: '1.5' is not an integer (the type is int)\n"},
      {{"put", "3", "1; 2"}, "zelhist: put: VALUE: the value is a group of 3 (give them as a; b; ...), not 2 (the "
                             "type is group(float, int, text[]))\n"},
      {{"put", "9", "1"}, "zelhist: put: point 9 has no history in repository PLANT"},
      {{"put", "1", "1", "--at", "now+2h"}, "zelhist: put: --at: "},
      {{"put", "1"}, "zelhist: put: give POINT and VALUE, or --csv FILE\n"},
  };
  // A refused command line exits with 2. The message is compared only at its start, because some
  // texts run on past what the table gives.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + (c.args.size() > 2 ? c.args[2] : ""));
    run = RunZelhist(c.args);
    EXPECT_EQ(run.code, 2);
    EXPECT_EQ(run.err.rfind(c.err, 0), 0u) << run.err;
  }
  EXPECT_NE(RunZelhist({"put", "1", "1", "--at", "now+2h"}).err.find("ahead of the clock (the repository's future "
                                                                    "limit)"),
            std::string::npos);
  // The queue was emptied before the refused cases ran, so an entry found here could only have
  // come from one of them.
  EXPECT_TRUE(TakeQueue().empty());
}

TEST_F(ZelhistPut, CsvImportQueuesTheGoodRowsAndNamesTheOthers) {
  TempDir scratch;
  const std::string csv = scratch.Join("values.csv");
  // A byte order mark, a header in another order, CRLF, a quoted group, a
  // blank line and five bad rows.
  const std::string text = "\xEF\xBB\xBFtime,point,value,status\r\n" +
                           Iso(Later(1)) + ",1,1.25,0\r\n" +      // line 2
                           Iso(Later(2)) + ",1,2.5,1\r\n" +       // 3
                           "soon,1,3,0\r\n" +                     // 4: time
                           Iso(Later(3)) + ",3,\"0.5; 9; x,y\"\r\n" +  // 5
                           Iso(Later(4)) + ",42,1,0\r\n" +        // 6: unknown point
                           Iso(Later(5)) + ",1,many,0\r\n" +      // 7: value
                           "\r\n" +                               // 8: blank
                           Iso(Later(6)) + ",1,4,bad\r\n" +       // 9: status
                           Iso(Later(7)) + ",4,-3,6\r\n" +        // 10
                           Iso(Later(8)) + ",x,1,0\r\n";          // 11: point id
  ASSERT_TRUE(WriteFile(csv, text));
  ToolRun run = RunZelhist({"put", "--csv", csv});
  // Exit code 1 tells an import that ran but left rows out from a wrong command line, which gives
  // 2.
  EXPECT_EQ(run.code, 1) << "rows were refused";
  EXPECT_EQ(run.out, "PLANT: 4 values queued from " + csv + ", 5 rows refused\n");
  const std::string prefix = "zelhist: put: " + csv + ":";
  EXPECT_EQ(run.err, prefix + "4: cannot read time 'soon': expected YYYY-MM-DD\n" + prefix +
                         "6: point 42 has no history in repository PLANT; give its data type with --type\n" +
                         prefix + "7: value: 'many' is not a number\n" + prefix + "9: status: 'bad' is not an integer\n" +
                         prefix + "11: 'x' is not a point id\n");
  std::vector<Entry> q = TakeQueue();
  ASSERT_EQ(q.size(), 4u);
  EXPECT_EQ(q[0].Float(), 1.25f);
  EXPECT_EQ(q[1].status, 1);
  // The quotes keep the comma inside the group's text. This row also ends before its status column
  // and is still queued.
  EXPECT_EQ(std::string(q[2].data.data() + 12, 3), "x,y");
  EXPECT_EQ(q[3].point, 4);
  EXPECT_EQ(q[3].status, 6);

  // JSON names the refused lines too; standard input works as a file.
  run = RunZelhist({"put", "--csv", "-", "--json"}, csv);
  EXPECT_EQ(run.code, 1);
  const nlohmann::json doc = run.Json();
  // The same file is read again, so the counts must match the first run. With --json the refused
  // rows go into the document, which is why the error stream stays empty.
  EXPECT_EQ(doc["written"], 4);
  ASSERT_EQ(doc["refused"].size(), 5u);
  EXPECT_EQ(doc["refused"][0]["line"], 4);
  EXPECT_EQ(doc["refused"][4]["line"], 11);
  EXPECT_EQ(run.err, "");
  TakeQueue();
}

TEST_F(ZelhistPut, HistoryAsCsvPutsBackIntoAnotherPoint) {
  // The stretch in the active file set (the filer files nothing earlier).
  const std::string from = Iso(Point1Time(kMinutes)), to = Iso(Point1Time(2 * kMinutes - 1));
  ToolRun history = RunZelhist({"history", "1", "--from", from, "--to", to, "--csv"});
  ASSERT_EQ(history.code, 0) << history.err;
  TempDir scratch;
  ASSERT_TRUE(WriteFile(scratch.Join("h.csv"), history.out));
  // The option --point sends every row to point 6, and --type is needed because that point has no
  // stored record to take a type from.
  ToolRun run = RunZelhist({"put", "--csv", scratch.Join("h.csv"), "--point", "6", "--type", std::to_string(float_type_)});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "PLANT: 60 values queued from " + scratch.Join("h.csv") + ", 0 rows refused\n");
  // A put only queues the values. They must be filed before the history command below can find
  // them.
  FileQueue();
  const ToolRun copy = RunZelhist({"history", "6", "--from", from, "--to", to, "--csv"});
  ASSERT_EQ(copy.code, 0) << copy.err;
  // Comparing the whole text checks times, statuses and the written form of the values together.
  EXPECT_EQ(copy.out, history.out);
}

TEST_F(ZelhistPut, AProgressBarOnlyOnATerminal) {
  TempDir scratch;
  std::string text;
  // These rows have no header: the time comes first, then the value, and row i carries the value
  // i.
  for (int i = 0; i < 3000; ++i) text += Iso(Later(i)) + "," + std::to_string(i) + "\n";
  const std::string csv = scratch.Join("v.csv");
  ASSERT_TRUE(WriteFile(csv, text));
  const std::vector<std::string> args = {"put", "--csv", csv, "--point", "1"};
  const std::string screen = OnTerminal(args);
  // The bar starts with a carriage return, which redraws it on one line of the terminal; the test
  // finds the bar by that character.
  EXPECT_NE(screen.find("\rput ["), std::string::npos) << screen;
  EXPECT_NE(screen.find("100.0%  "), std::string::npos) << screen;
  EXPECT_NE(screen.find("3000 values queued"), std::string::npos) << screen;
  EXPECT_EQ(TakeQueue().size(), 3000u);
  for (const std::vector<std::string>& more :
       {args, std::vector<std::string>{"put", "--csv", csv, "--point", "1", "--no-progress"}}) {
    // These two runs, with and without the switch, go through pipes, where neither may print a
    // bar.
    const ToolRun piped = RunZelhist(more);
    EXPECT_EQ(piped.err, "") << "no bar into a pipe";
    EXPECT_EQ(piped.out.find('\r'), std::string::npos);
  }
  EXPECT_EQ(OnTerminal({"put", "--csv", csv, "--point", "1", "--no-progress"}).find("\rput ["), std::string::npos);
  TakeQueue();
}

// The crash test: imports killed at random moments leave in the queue the
// whole entries of a prefix of the file, in order, and the queue usable.
TEST_F(ZelhistPut, AKilledImportLeavesAWholePrefix) {
  TempDir scratch;
  // Through the ring (6553 entries), the overflow area and event.dat.
  constexpr int kRows = 7500;
  std::string text = "time,value\n";
  for (int i = 0; i < kRows; ++i) text += Iso(Later(i)) + "," + std::to_string(i) + "\n";
  const std::string csv = scratch.Join("v.csv");
  ASSERT_TRUE(WriteFile(csv, text));
  // Counts the kills that left some rows but not all, which are the ones that really test the
  // promise.
  int partial = 0;
  // The first callback demands every row, the second accepts any number of them as long as they
  // form a prefix. Both empty the queue, so the next import starts from nothing.
  KillAtRandomMoments(
      {"put", "--csv", csv, "--point", "1", "--type", std::to_string(float_type_)}, 12345,
      [&] { ASSERT_EQ(TakeQueue().size(), static_cast<size_t>(kRows)); },
      [&] {
        const std::vector<Entry> q = TakeQueue();
        ASSERT_LE(q.size(), static_cast<size_t>(kRows));
        // Value and time both follow from the row number, so a lost, doubled or swapped row shows
        // at its position. If row 10 were missing, q[10] would hold 11. Floats represent whole
        // numbers of this size exactly.
        for (size_t i = 0; i < q.size(); ++i) {
          ASSERT_EQ(q[i].point, 1);
          ASSERT_EQ(q[i].data.size(), 4u);
          ASSERT_EQ(q[i].Float(), static_cast<float>(i)) << "row " << i;
          ASSERT_TRUE(Same(q[i].time, Later(static_cast<int>(i))));
        }
        // An empty queue or a complete import adds nothing here, since either could come from a
        // kill before the first row or after the last.
        partial += q.size() > 0 && q.size() < static_cast<size_t>(kRows);
      });
  EXPECT_GT(partial, 0) << "some kill fell in the middle of an import";
  // The lock a killed writer held is taken again, and values still go in.
  ASSERT_EQ(RunZelhist({"put", "1", "5", "--at", Iso(Later(kRows))}).code, 0);
  EXPECT_EQ(TakeQueue().size(), 1u);
}

class ZelhistPutSmallQueue : public ZelhistPut {
 protected:
  // Static, because it is called to build the argument of the base constructor, before the object
  // exists.
  static InstanceSpec SmallQueue() {
    InstanceSpec layout = Layout();
    layout.repos[0].queue_size = 4096;
    return layout;
  }
  ZelhistPutSmallQueue() : ZelhistPut(SmallQueue()) {}
  // Without stored history the test below takes its times from kBase and names the data type
  // itself.
  bool WithHistory() const override { return false; }
};

// A queue that cannot spill (event.dat cannot be opened) stops the import:
// the values queued before are counted, nothing after.
TEST_F(ZelhistPutSmallQueue, AFailedQueueWriteStopsTheImport) {
  // A directory in the place of the file makes opening it for writing fail, whatever the user's
  // permissions are.
  std::filesystem::create_directories(instance_.RepDir(0) + "event.dat");
  TempDir scratch;
  std::string text;
  for (int i = 0; i < 1000; ++i) text += Iso(kor_time{kBase + i, 0}) + "," + std::to_string(i) + "\n";
  ASSERT_TRUE(WriteFile(scratch.Join("v.csv"), text));
  const ToolRun run =
      RunZelhist({"put", "--csv", scratch.Join("v.csv"), "--point", "1", "--type", std::to_string(float_type_)});
  EXPECT_EQ(run.code, 1);
  const std::vector<Entry> q = TakeQueue();
  // The two bounds show that values went in before the failure and that the import did not reach
  // the end. The exact count is left open and taken from the queue.
  ASSERT_GT(q.size(), 100u);
  ASSERT_LT(q.size(), 1000u);
  for (size_t i = 0; i < q.size(); ++i) ASSERT_EQ(q[i].Float(), static_cast<float>(i));
  // The file has no header, so row i is on line i + 1, and after n queued values the failing line
  // is n + 1. The row that failed is not counted as refused.
  EXPECT_EQ(run.out, "PLANT: " + std::to_string(q.size()) + " values queued from " + scratch.Join("v.csv") +
                         ", 0 rows refused; stopped at line " + std::to_string(q.size() + 1) + "\n");
  EXPECT_EQ(run.err, "zelhist: put: zel_put_value: status -1030: " +
                         MessageText(ZEL_EVENT_OPEN, instance_.RepDir(0) + "event.dat") + "\n");
}

}  // namespace
}  // namespace zel::test
