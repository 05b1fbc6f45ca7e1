// zelhist's control requests: with no archiving process (nothing waits),
// with one that answers, and with one that does not.
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "tests/tools/zelhist_fixture.h"

namespace zel::test {
namespace {

// A stand-in for a repository's archiving process: this test process
// registers itself in the control words and answers them from a thread
// (pause_ack follows process_word; a shift request is carried out by
// on_shift and cleared), unless it is silent.
class FakeArchiver {
 public:
  // Fills the words before the thread starts, so the loop never sees them half set. The process
  // and run words are twice the pid plus a low bit: pid 1234 gives 2469. In the process word that
  // bit means processing, and a pause request clears it.
  FakeArchiver(arc_control* words, bool answers, std::function<void()> on_shift = nullptr)
      : words_(words), answers_(answers), on_shift_(std::move(on_shift)) {
    const int32_t pid = getpid();
    Word(&words_->archiver_pid).store(pid);
    Word(&words_->process_word).store(2 * pid + 1);
    Word(&words_->pause_ack).store(0);
    Word(&words_->run_word).store(2 * pid + 1);
    thread_ = std::thread([this] { Loop(); });
  }
  // The thread is joined before the words are cleared, so it cannot answer for a process that is
  // no longer registered. Whatever on_shift uses must outlive this object.
  ~FakeArchiver() {
    stop_ = true;
    thread_.join();
    Word(&words_->run_word).store(0);
    Word(&words_->archiver_pid).store(0);
  }

 private:
  static std::atomic_ref<int32_t> Word(int32_t* w) { return std::atomic_ref<int32_t>(*w); }
  void Loop() {
    while (!stop_) {
      if (answers_) {
        // An even process word asks for a pause and is acknowledged with 1; an odd one takes the
        // acknowledgement back.
        Word(&words_->pause_ack).store((Word(&words_->process_word).load() & 1) ? 0 : 1);
        if (Word(&words_->shift_request).load() == 1) {
          // The shift is done before the request is cleared, so a requester that waits for the
          // clearing finds it complete.
          if (on_shift_) on_shift_();
          Word(&words_->shift_request).store(0);
        }
      }
      // Microseconds: the words are looked at about once a millisecond. A silent archiver does
      // nothing but sleep here.
      kor_nap(1000);
    }
  }
  arc_control* words_;
  bool answers_;
  std::function<void()> on_shift_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class ZelhistControl : public ZelhistFixture {
 protected:
  arc_control* words() { return instance_.view().repositories[0].arc_control; }
  // Puts n float values for point 1, a second apart and later than all the filed history. A failed
  // ASSERT leaves only this helper, not the test that called it.
  void Queue(int n) {
    kor_sample s{};
    s.data_type = float_type_;
    s.value.type = KOR_TYPE_FLOAT;
    s.value.count = 1;
    ASSERT_EQ(zel_lock_rep_queue_all(), 0);
    for (int i = 0; i < n; ++i) {
      s.time = kor_time{kBase + 200000 + i, 0};
      ASSERT_EQ(zel_put_value(0, 1, 0, nullptr, &s, 0), 0);
    }
    zel_unlock_rep_queue_all();
  }
  // The bytes waiting, from the read position to the write position. No process here drains the
  // queue, so in these tests it changes only through Queue and clear-queue.
  int QueuedBytes() {
    int state = 0, read = 0, write = 0, overflow = 0, disk_read = 0, disk_write = 0, size = 0;
    EXPECT_EQ(zel_get_rep_queue_info(0, &state, &read, &write, &overflow, &disk_read, &disk_write, &size), 0);
    return write - read;
  }
  std::string NotRunning() { return MessageText(ZEL_NOT_RUNNING, "PLANT"); }
};

TEST_F(ZelhistControl, WithoutAnArchivingProcessNothingWaits) {
  Queue(5);
  const int queued = QueuedBytes();
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  // Exit code 1 is for a request that the system's state does not allow, 2 for a command line that
  // is refused: clear-queue without --yes, or an unknown repository name.
  const Case cases[] = {
      {{"pause"}, 1, "zelhist: pause: zel_pause_local: status -2201: " + NotRunning() + "\n"},
      {{"resume", "PLANT"}, 1, "zelhist: resume: zel_process_local: status -2201: " + NotRunning() + "\n"},
      {{"shift", "1"}, 1, "zelhist: shift: archiving process: status -2201: " + NotRunning() + "\n"},
      {{"save"}, 1, "zelhist: save: zel_save_system_files: status -2201: " + NotRunning() + "\n"},
      {{"clear-queue"}, 2,
       "zelhist: clear-queue: this discards the " + std::to_string(queued) +
           " bytes queued for PLANT and event.dat; give --yes to do it\n"},
      {{"pause", "LABX"}, 2, "zelhist: pause: no repository 'LABX' (the system has 1 PLANT, 2 LAB)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const ToolRun run = RunZelhist(c.args);
    EXPECT_EQ(run.code, c.code);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(QueuedBytes(), queued) << "nothing changed";
    // With no process registered, a refused pause must not leave its request behind.
    EXPECT_EQ(words()->process_word, 0);
  }
  // Registered, but the process has gone: the request is made, nobody waits.
  const pid_t gone = StartChild([] { return 0; });
  // The child is collected so that its pid names no process; until then it would still exist as a
  // zombie.
  WaitChild(gone);
  words()->archiver_pid = gone;
  // With the run word set the process counts as registered, which takes the pause past the -2201
  // refusal above.
  words()->run_word = 2 * gone + 1;
  words()->process_word = 2 * gone + 1;
  ToolRun run = RunZelhist({"pause"});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.err, "zelhist: pause: PLANT: pause requested, but its archiving process (pid " +
                         std::to_string(gone) + ") does not exist to acknowledge it\n");
  // Taken off the register again, so that clear-queue finds no archiving process to pause.
  words()->run_word = 0;
  words()->archiver_pid = 0;
  // Without an archiving process the queue is cleared at once.
  run = RunZelhist({"clear-queue", "--yes"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "PLANT: queue cleared, " + std::to_string(queued) + " bytes discarded\n");
  EXPECT_EQ(QueuedBytes(), 0);
}

TEST_F(ZelhistControl, RequestsWaitForTheAnswer) {
  std::unique_ptr<filer::Filer> f;
  ASSERT_EQ(filer::Filer::Open(0, filer::FilerOptions{}, &f), 0);
  // The filer counts file sets from 0 and zelhist from 1: index 1 here is file set 2 in the
  // messages below.
  ASSERT_EQ(f->active_fileset(), 1);
  // Set by the archiving process's thread; atomic, so that the filer's
  // state it changed is seen by this thread once the status is.
  std::atomic<int> shift_status{-1};
  {
    // Lives in an inner block so that its thread, which calls into f, has ended before f is
    // closed.
    FakeArchiver archiver(words(), true, [&] { shift_status = f->Shift(2); });
    const std::string pid = std::to_string(getpid());
    struct Step {
      std::vector<std::string> args;
      std::string out;
    };
    // Each step starts from the state the one before it left, so the second pause and the second
    // resume find nothing to do.
    const Step steps[] = {
        {{"pause"}, "PLANT: paused (acknowledged by pid " + pid + ")\n"},
        {{"pause", "PLANT"}, "PLANT: already paused\n"},
        {{"resume"}, "PLANT: processing again (pid " + pid + ")\n"},
        {{"resume"}, "PLANT: already processing\n"},
        {{"shift"}, "PLANT: shifted from file set 2 to file set 3\n"},
    };
    for (const Step& s : steps) {
      SCOPED_TRACE(s.args[0]);
      const ToolRun run = RunZelhist(s.args);
      EXPECT_EQ(run.code, 0) << run.err;
      EXPECT_EQ(run.out, s.out);
    }
    EXPECT_EQ(shift_status.load(), 0);
    EXPECT_EQ(f->active_fileset(), 2);

    // The transfer copies: the queue is saved (the archiving process pauses
    // and is resumed).
    Queue(3);
    // The archiver answers requests but takes no values, so the three stay queued through the
    // save.
    const int queued = QueuedBytes();
    ToolRun run = RunZelhist({"save", "--json"});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.Json()["outcome"], "done");
    const std::string xfer = instance_.RepDir(0) + "XFER_save.dat";
    EXPECT_TRUE(std::filesystem::exists(xfer));
    EXPECT_NE(run.Json()["detail"].get<std::string>().find("XFER_save.dat (" + std::to_string(8 + queued) + " bytes)"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(words()->process_word & 1, 1) << "resumed";

    // clear-queue pauses the archiving process, which stays paused.
    run = RunZelhist({"clear-queue", "-y"});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, "PLANT: queue cleared, " + std::to_string(queued) +
                           " bytes discarded; the archiving process stays paused (zelhist resume PLANT)\n");
    EXPECT_EQ(QueuedBytes(), 0);
    EXPECT_EQ(words()->process_word & 1, 0);
    // clear-queue left the process paused; the dismount below is about a repository that is
    // processing.
    EXPECT_EQ(RunZelhist({"resume"}).code, 0);

    // The active file set of a running repository is not dismounted.
    run = RunZelhist({"dismount", "PLANT", "3"});
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.err.rfind("zelhist: dismount: zel_dismount_local: status -2200: ", 0), 0u) << run.err;
  }
  ASSERT_EQ(f->Close(), 0);
}

TEST_F(ZelhistControl, ASilentArchivingProcessIsWaitedForOnlyAsLongAsAsked) {
  FakeArchiver archiver(words(), false);
  // pause_ack stays at the 0 it was given at registration, so this wait can end only by its
  // timeout.
  ToolRun run = RunZelhist({"pause", "--wait", "0.2"});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.err, "zelhist: pause: pause acknowledgement (0.2 s): status -2204: " +
                         MessageText(ZEL_PAUSE_TIMEOUT, "PLANT") + "\n");
  EXPECT_EQ(words()->process_word & 1, 0) << "the request stays";
  run = RunZelhist({"shift", "--wait", "0.2"});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.err, "zelhist: shift: PLANT: shift requested; not carried out within 0.2 s (the request stays "
                     "until the archiving process takes it up)\n");
  EXPECT_EQ(words()->shift_request, 1);
  words()->shift_request = 0;
}

TEST_F(ZelhistControl, DismountTakesAFilesetOutOfTheQueries) {
  const std::string from = zelhist::IsoTime(Point1Time(0), true, false);
  // Index 120 is one minute past the last event, so the range covers all 120 events of point 1: 60
  // in file set 1 and 60 in file set 2.
  const std::string to = zelhist::IsoTime(Point1Time(2 * kMinutes), true, false);
  ASSERT_EQ(RunZelhist({"history", "1", "--from", from, "--to", to, "--json"}).Json().size(), 2u * kMinutes);
  ToolRun run = RunZelhist({"dismount", "PLANT", "1"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "PLANT: file set 1 dismounted\n");
  EXPECT_EQ(instance_.view().repositories[0].arc_data[0].fileset_flags, 0);
  EXPECT_EQ(RunZelhist({"history", "1", "--from", from, "--to", to, "--json"}).Json().size(), 1u * kMinutes);
  // The repository is given by its number this time. The set is no longer mounted, yet the command
  // still marks it.
  run = RunZelhist({"dismount", "1", "1", "--no-reuse"});
  EXPECT_EQ(run.out, "PLANT: file set 1 (not mounted) left dismounted; a shift will not reuse it\n");
  EXPECT_EQ(instance_.view().repositories[0].arc_data[0].fileset_flags, ZEL_FILESET_NO_REUSE);
  run = RunZelhist({"dismount", "PLANT", "9"});
  EXPECT_EQ(run.code, 2);
  EXPECT_EQ(run.err, "zelhist: dismount: PLANT has 3 file sets; no file set 9\n");
}

}  // namespace
}  // namespace zel::test
