/*
 * Checks QVTaskManager, a table of pending requests keyed by id, each with a callback and a time
 * limit in seconds. A task leaves the table in one of four ways: Take hands it to an answering
 * thread, Clear completes it with a given error, its limit runs out, or Cleanup completes what
 * remains. The tests check that each callback runs exactly once, whichever way wins. Recorder
 * gathers what each callback saw, keyed by id, because Clear and time-outs complete on other
 * threads; Eventually waits for those completions.
 */
#include "QVTaskManager.h"

#include <atomic>
#include <functional>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "QVProtocolDefine.h"
#include "support/wait_until.h"

namespace {

using DEVezoROR::original::MsgHead;
using testsupport::WaitUntil;

// Deadline of every wait: generous, since sanitizer builds under parallel
// load pause whole processes for seconds.
bool Eventually(const std::function<bool()>& cond) { return WaitUntil(cond, std::chrono::seconds(20)); }

// The response type the table carries; only its text is checked.
struct Answer {
  std::string text;
};
using Table = DEVezoROR::QVTaskManager<MsgHead, Answer>;

// What one request's callback saw, from whichever thread ran it.
struct Outcome {
  int calls = 0;
  int code = 0;
  std::string text;
  std::string answer;
  // Copied from the head the completer passed; the race test expects 0 for every task completed by
  // Clear or a time-out.
  int serialNo = 0;
  std::thread::id thread;
};

// Shared by every callback of a test under one mutex, since pool workers and answering threads
// call in at once. It must outlive the table, which is why each test declares it before the table.
class Recorder {
 public:
  Table::Cbk For(const std::string& id) {
    return [this, id](Error err, MsgHead head, Answer res) {
      std::lock_guard<std::mutex> lock(mutex);
      Outcome& o = outcomes[id];
      ++o.calls;
      ++total;
      o.code = err->first;
      o.text = err->second;
      o.answer = res.text;
      o.serialNo = head.serialNo;  // a load: no reference to the packed field
      o.thread = std::this_thread::get_id();
    };
  }
  int Total() {
    std::lock_guard<std::mutex> lock(mutex);
    return total;
  }
  // Returns a copy. operator[] adds a default Outcome for an id that was never called, so a test
  // can read calls == 0 for a callback that never ran.
  Outcome Get(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex);
    return outcomes[id];
  }
  std::map<std::string, Outcome> All() {
    std::lock_guard<std::mutex> lock(mutex);
    return outcomes;
  }

 private:
  std::mutex mutex;
  std::map<std::string, Outcome> outcomes;
  int total = 0;
};

// Four rounds of 300 tasks. In each round two threads answer even and odd indices forward, a third
// answers all indices backwards and a fourth clears 20 times, all released at once by go. Limits
// of 0.2 to 0.35 s also let time-outs join the race.
TEST(QVTaskManager, CompletesEveryRequestExactlyOnceWhenAnswerSweepAndClearRace) {
  Recorder rec;
  constexpr int kRounds = 4;
  constexpr int kPerRound = 300;
  int added = 0;
  {
    Table table;
    for (int round = 0; round < kRounds; ++round) {
      std::vector<std::string> ids;
      for (int i = 0; i < kPerRound; ++i) {
        std::string id = "r" + std::to_string(round) + "-" + std::to_string(i);
        // Limits around the sweep margin, so that the sweep takes some of them
        // while the answers and the clear go for the same ones.
        ASSERT_TRUE(table.Add(id, rec.For(id), 0.2 + 0.05 * (i % 4)));
        ids.push_back(id);
        ++added;
      }
      std::atomic<bool> go{false};
      auto answer = [&](int from, int step) {
        while (!go) std::this_thread::yield();
        for (int i = from; i < kPerRound; i += step) {
          // Only the thread whose Take returns the task may call it; null means an answer, Clear
          // or a time-out already removed it.
          if (auto task = table.Take(ids[i], true)) {
            MsgHead head;
            head.serialNo = i + 1;
            task->Call(MakeSuccess(), head, Answer{"answer " + ids[i]});
          }
        }
      };
      std::thread a(answer, 0, 2);
      std::thread b(answer, 1, 2);
      std::thread reverse([&] {
        while (!go) std::this_thread::yield();
        for (int i = kPerRound - 1; i >= 0; --i) {
          if (auto task = table.Take(ids[i], true)) task->Call(MakeSuccess(), MsgHead(), Answer{"late"});
        }
      });
      std::thread clearer([&] {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < 20; ++i) table.Clear(MakeError(false, "WaitForInit"));
      });
      go = true;
      a.join();
      b.join();
      reverse.join();
      clearer.join();
      // Both answer paths visit every id after the race starts, so once they have joined no task
      // can still be pending.
      EXPECT_EQ(table.Size(), 0u);
    }
    // Clear and time-outs complete on pool workers, possibly after the joins. Wait until all 1200
    // (4 × 300) calls are in before Cleanup and the table's destruction.
    ASSERT_TRUE(Eventually([&] { return rec.Total() >= added; }));
    table.Cleanup();
  }
  // Everything the table could still run has run: no second call anywhere.
  EXPECT_EQ(rec.Total(), added);
  for (const auto& entry : rec.All()) {
    const Outcome& o = entry.second;
    EXPECT_EQ(o.calls, 1) << entry.first;
    if (o.code == 0) {
      EXPECT_TRUE(o.answer == "answer " + entry.first || o.answer == "late") << entry.first;
    } else {
      // Any error came from the clearer or from a time-out, whose text begins with this prefix.
      EXPECT_TRUE(o.text == "WaitForInit" || o.text.rfind("timeout超时", 0) == 0) << entry.first << " " << o.text;
      EXPECT_EQ(o.answer, "");
      EXPECT_EQ(o.serialNo, 0);
    }
  }
}

// Limits of 0.0 and −3 seconds are accepted and complete, while the 0.7 s task times out on a pool
// worker with an error that reports the elapsed time.
TEST(QVTaskManager, TimesOutOnAPoolWorkerWithTheElapsedSecondsAndOnlyOnce) {
  Recorder rec;
  Table table;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(table.Add("slow", rec.For("slow"), 0.7));
  ASSERT_TRUE(table.Add("instant", rec.For("instant"), 0.0));
  ASSERT_TRUE(table.Add("negative", rec.For("negative"), -3));
  ASSERT_TRUE(Eventually([&] { return rec.Get("instant").calls == 1 && rec.Get("negative").calls == 1; }));
  ASSERT_TRUE(Eventually([&] { return rec.Get("slow").calls == 1; }));
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  const Outcome slow = rec.Get("slow");
  EXPECT_EQ(slow.code, -1);
  // "timeout超时<seconds with two decimals>sec"
  const std::string prefix = "timeout超时";
  ASSERT_EQ(slow.text.rfind(prefix, 0), 0u) << slow.text;
  // Needs at least seven bytes after the prefix: the shortest form is "0.50" plus "sec", 4 + 3.
  ASSERT_GE(slow.text.size(), prefix.size() + 7) << slow.text;
  const std::string number = slow.text.substr(prefix.size(), slow.text.size() - prefix.size() - 3);
  EXPECT_EQ(slow.text.substr(slow.text.size() - 3), "sec");
  ASSERT_EQ(number.find_first_not_of("0123456789."), std::string::npos) << slow.text;
  // Two decimals put the dot third from the end: in "0.71", size 4 minus index 1 is 3.
  ASSERT_EQ(number.size() - number.find('.'), 3u) << slow.text;  // two decimals
  const double elapsed = std::stod(number);
  EXPECT_GE(elapsed, 0.5);
  // The reported time must lie between a margin below the 0.7 s limit and the time this thread
  // waited, plus 0.01 for rounding to two decimals.
  EXPECT_LE(elapsed, waited + 0.01);
  EXPECT_NE(slow.thread, std::this_thread::get_id());
  // An answer after the time-out finds nothing.
  EXPECT_EQ(table.Take("slow", true), nullptr);
  EXPECT_EQ(table.Size(), 0u);
}

// Clear takes every task out before it returns, so Size and Take see nothing at once. The
// callbacks run later on other threads, with code −1 and the given text.
TEST(QVTaskManager, ClearEmptiesAtOnceAndCompletesEachTaskWithTheGivenError) {
  Recorder rec;
  Table table;
  table.Clear(MakeError(false, "Closed"));  // empty: nothing happens
  for (const char* id : {"b", "a", "c"}) ASSERT_TRUE(table.Add(id, rec.For(id), 30));
  // A task without a callback is accepted and cleared; only the three recorded callbacks count
  // towards Total.
  ASSERT_TRUE(table.Add("no-callback", Table::Cbk(), 30));
  table.Clear(MakeError(false, "Closed"));
  EXPECT_EQ(table.Size(), 0u);
  EXPECT_EQ(table.Take("a", true), nullptr);
  ASSERT_TRUE(Eventually([&] { return rec.Total() == 3; }));
  for (const char* id : {"a", "b", "c"}) {
    EXPECT_EQ(rec.Get(id).calls, 1);
    EXPECT_EQ(rec.Get(id).code, -1);
    EXPECT_EQ(rec.Get(id).text, "Closed");
    EXPECT_NE(rec.Get(id).thread, std::this_thread::get_id());
  }
}

// A second Add under a pending id returns false and keeps the first callback. A taken task runs
// its callback only on the first Call.
TEST(QVTaskManager, RefusesAPendingIdAndKeepsTheFirstTask) {
  Recorder rec;
  Table table;
  ASSERT_TRUE(table.Add("same", rec.For("first"), 30));
  EXPECT_FALSE(table.Add("same", rec.For("second"), 30));
  auto task = table.Take("same", true);
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(task->RequestId(), "same");
  task->Call(MakeSuccess(), MsgHead(), Answer{"ok"});
  task->Call(MakeError(false, "again"), MsgHead(), Answer{"again"});
  EXPECT_EQ(rec.Get("first").calls, 1);
  EXPECT_EQ(rec.Get("first").answer, "ok");
  EXPECT_EQ(rec.Get("second").calls, 0);
  // Free again once taken.
  EXPECT_TRUE(table.Add("same", rec.For("third"), 30));
}

// The callback adds to and clears the same table, which would deadlock if completions ran under
// the table lock. The nested Clear completes "second" with its own text.
TEST(QVTaskManager, ACallbackMayUseTheTableThatCompletesIt) {
  Recorder rec;
  Table table;
  std::atomic<bool> chained{false};
  ASSERT_TRUE(table.Add("first",
                        [&](Error, MsgHead, Answer) {
                          // From a pool worker: the table lock is not held here.
                          chained = table.Add("second", rec.For("second"), 30);
                          table.Clear(MakeError(false, "Closing"));
                        },
                        30));
  table.Clear(MakeError(false, "Closed"));
  ASSERT_TRUE(Eventually([&] { return rec.Get("second").calls == 1; }));
  EXPECT_TRUE(chained);
  EXPECT_EQ(rec.Get("second").text, "Closing");
}

// Unlike Clear, Cleanup runs pending callbacks before it returns, so no wait is needed. Afterwards
// Add returns false, and the refused callback is never called, not even when the table is
// destroyed.
TEST(QVTaskManager, CleanupCompletesWhatIsStillPendingAndRefusesLaterRequests) {
  Recorder rec;
  auto table = std::make_unique<Table>();
  ASSERT_TRUE(table->Add("left", rec.For("left"), 60));
  table->Cleanup();
  // Every completion has run by the time Cleanup returns.
  EXPECT_EQ(rec.Get("left").calls, 1);
  EXPECT_EQ(rec.Get("left").code, -1);
  EXPECT_FALSE(table->Add("late", rec.For("late"), 60));
  table.reset();
  EXPECT_EQ(rec.Get("late").calls, 0);
}

}  // namespace
