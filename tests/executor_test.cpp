// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// The executor: when it starts threads, what its task groups wait for, the
// write-behind over it, and the ordered stage whose loops run as its tasks.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "common/executor.h"
#include "common/ordered_stage.h"
#include "fixtures.h"

namespace zpk {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

// How long anything awaited may take on a busy machine before a test fails.
constexpr auto kBound = 60s;

// Where tasks stop until the test opens it (or kBound passes), counting
// those that reached it.
class Gate {
 public:
  void Pass() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    changed_.wait_for(lock, kBound, [&] { return open_; });
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool AwaitArrivals(size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kBound, [&] { return arrived_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t arrived_ = 0;
  bool open_ = false;
};

// Whether every thread of this process but the caller's is asleep (waiting:
// the tests' threads wait on nothing but the executor, the stage and the
// test), twice in a row with progress unchanged, from /proc.
bool OthersAsleepOnce() {
  const std::string self = std::to_string(::gettid());
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    if (task.path().filename() == self) continue;
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // "tid (name) STATE ...": the name may hold anything but ends at the last ')'.
    const size_t end = line.rfind(')');
    if (end == std::string::npos || end + 2 >= line.size() || line[end + 2] != 'S') return false;
  }
  return true;
}
bool AwaitOthersAsleep(const std::atomic<size_t>& progress) {
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (std::chrono::steady_clock::now() < deadline) {
    const size_t before = progress;
    if (OthersAsleepOnce()) {
      std::this_thread::sleep_for(1ms);
      if (OthersAsleepOnce() && progress == before) return true;
    }
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

class ExecutorTasks : public testing::TestWithParam<unsigned> {};

// Each task runs once, and what it wrote is seen once its group is waited
// for, or once the executor is gone with tasks still queued.
TEST_P(ExecutorTasks, BeforeWaitOrTheDestructorReturns) {
  constexpr size_t kTasks = 200;
  std::vector<int> byGroup(kTasks), byDestructor(kTasks);
  {
    Executor executor(GetParam());
    TaskGroup group(executor);
    for (size_t i = 0; i < kTasks; ++i)
      group.Submit([&byGroup, i] {
        std::this_thread::sleep_for(20us);  // so that a wait that returns early misses some
        ++byGroup[i];
      });
    group.Wait();
    EXPECT_EQ(std::count(byGroup.begin(), byGroup.end(), 1), ptrdiff_t(kTasks));
    for (size_t i = 0; i < kTasks; ++i)
      executor.Submit([&byDestructor, i] {
        std::this_thread::sleep_for(20us);
        ++byDestructor[i];
      });
  }
  EXPECT_EQ(std::count(byDestructor.begin(), byDestructor.end(), 1), ptrdiff_t(kTasks));
}

INSTANTIATE_TEST_SUITE_P(Threads, ExecutorTasks, testing::Values(0u, 1u, 3u, 16u));

struct StartCase {
  const char* name;
  unsigned maxThreads;
  size_t tasks;
  bool together;  // all held running at once; else each run and its thread asleep before the next
  size_t threads;  // distinct threads the tasks ran on
};

class ExecutorThreads : public testing::TestWithParam<StartCase> {};

// A thread is started only for a task that finds no thread waiting, and
// never more than maxThreads; with none, tasks run on the submitter's.
TEST_P(ExecutorThreads, StartOnlyWhenNoneIsFree) {
  const StartCase& c = GetParam();
  Executor executor(c.maxThreads);
  TaskGroup group(executor);
  Gate gate;
  if (c.maxThreads == 0 || !c.together) gate.Open();
  std::mutex mutex;
  std::set<std::thread::id> ids;
  std::atomic<size_t> done = 0;
  auto task = [&] {
    {
      std::lock_guard lock(mutex);
      ids.insert(std::this_thread::get_id());
    }
    gate.Pass();
    ++done;
  };
  for (size_t i = 0; i < c.tasks; ++i) {
    group.Submit(task);
    if (!c.together) {
      group.Wait();
      ASSERT_TRUE(AwaitOthersAsleep(done)) << "the executor's thread did not go back to wait";
    }
  }
  if (c.together) {
    ASSERT_TRUE(gate.AwaitArrivals(std::min<size_t>(c.tasks, std::max(c.maxThreads, 1u))));
    gate.Open();
  }
  group.Wait();
  EXPECT_EQ(done, c.tasks);
  EXPECT_EQ(ids.size(), c.threads);
  EXPECT_EQ(ids.count(std::this_thread::get_id()), c.maxThreads == 0 ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ExecutorThreads,
                         testing::Values(StartCase{"NoneFiveTasks", 0, 5, true, 1},
                                         StartCase{"OneFiveTasks", 1, 5, true, 1},
                                         StartCase{"ThreeTwoTasks", 3, 2, true, 2},
                                         StartCase{"ThreeTenTasks", 3, 10, true, 3},
                                         StartCase{"EightEightTasks", 8, 8, true, 8},
                                         StartCase{"FourOneTaskAtATime", 4, 12, false, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// A group's Wait returns once its own tasks have run, while another group's
// task is still held.
TEST(TaskGroup, WaitsOnlyForItsOwnTasks) {
  Executor executor(3);
  Gate gate;
  std::atomic<bool> longDone = false;
  TaskGroup other(executor);
  other.Submit([&] {
    gate.Pass();
    longDone = true;
  });
  ASSERT_TRUE(gate.AwaitArrivals(1));
  {
    TaskGroup mine(executor);
    std::atomic<int> ran = 0;
    for (int i = 0; i < 50; ++i) mine.Submit([&] { ++ran; });
    mine.Wait();
    EXPECT_EQ(ran, 50);
    EXPECT_FALSE(longDone) << "Wait waited for the other group's task";
  }
  gate.Open();
  other.Wait();
  EXPECT_TRUE(longDone);
}

class ExecutorWriteBehind : public testing::TestWithParam<unsigned> {};

// The write-behind over an executor runs each job before Wait returns, off
// the caller's thread when the executor has threads, and a file written
// behind through it holds what was appended.
TEST_P(ExecutorWriteBehind, RunsEachJobAndWritesTheFile) {
  Executor executor(GetParam());
  ExecutorBackgroundWriter writer(executor);
  std::vector<std::thread::id> ranOn;
  for (int job = 0; job < 20; ++job) {
    writer.Start([&] {
      std::this_thread::sleep_for(100us);
      ranOn.push_back(std::this_thread::get_id());
    });
    writer.Wait();
    ASSERT_EQ(ranOn.size(), size_t(job) + 1);
    EXPECT_EQ(ranOn.back() == std::this_thread::get_id(), GetParam() == 0);
  }

  TempDir dir;
  std::optional<AtomicFile> file = AtomicFile::Create(dir.File("lib.zrb"));
  ASSERT_TRUE(file);
  file->WriteBehind(&writer);
  Bytes expected;
  for (uint8_t part = 0; part < 40; ++part) {
    const Bytes bytes = test::Pattern(size_t(part) * 37000 + 1, part);
    ASSERT_TRUE(file->Write(bytes));
    expected.insert(expected.end(), bytes.begin(), bytes.end());
  }
  ASSERT_TRUE(file->Commit());
  EXPECT_TRUE(test::ReadFile(dir.File("lib.zrb")) == expected);
}

INSTANTIATE_TEST_SUITE_P(Threads, ExecutorWriteBehind, testing::Values(0u, 1u));

class OrderedStageOrder : public testing::TestWithParam<unsigned> {};

// Items that take scrambled times come out in index order, each made once;
// with one thread all on the consumer's.
TEST_P(OrderedStageOrder, HandsOutItemsInIndexOrder) {
  const unsigned threads = GetParam();
  constexpr size_t kItems = 300;
  Executor executor(threads);
  std::vector<std::atomic<int>> made(kItems);
  std::atomic<size_t> madeOffCaller = 0;
  const std::thread::id caller = std::this_thread::get_id();
  OrderedStage<std::vector<size_t>> stage(
      executor, kItems, threads,
      [&](size_t i) {
        std::this_thread::sleep_for(std::chrono::microseconds((i * 37) % 11 * 30));
        ++made[i];
        if (std::this_thread::get_id() != caller) ++madeOffCaller;
        return std::vector<size_t>{i, i * i};
      },
      [](size_t) { return 1000; });
  // One loop now, so that items are ready ahead of the first Take; Take
  // starts the others.
  stage.StartWorkers(1);
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (threads > 1 && madeOffCaller == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  size_t inOrder = 0;
  for (size_t i = 0; i < kItems; ++i) inOrder += stage.Take(i) == std::vector<size_t>{i, i * i};
  EXPECT_EQ(inOrder, kItems);
  EXPECT_EQ(std::count(made.begin(), made.end(), 1), ptrdiff_t(kItems));
  if (threads == 1)
    EXPECT_EQ(madeOffCaller, 0u);
  else
    EXPECT_GT(madeOffCaller, 0u);
}

INSTANTIATE_TEST_SUITE_P(Threads, OrderedStageOrder, testing::Values(1u, 2u, 8u));

struct BudgetCase {
  const char* name;
  bool lightOnceMade;  // items made hold one byte (weight), however much they cost
};

class OrderedStageBudget : public testing::TestWithParam<BudgetCase> {};

// What the loops hold, observed from produce: the items begun on a loop and
// not yet taken, each counted at its cost until made and at its weight once
// made, never exceed the budget but for one item let through alone; and
// when the loops all stop to wait, it is because the window or the budget is
// full.
TEST_P(OrderedStageBudget, BoundsWhatTheLoopsHold) {
  const bool light = GetParam().lightOnceMade;
  constexpr unsigned kThreads = 8;
  constexpr size_t kPerThread = 4, kWindow = kThreads * kPerThread, kItems = 200;
  constexpr uint64_t kBudget = OrderedStage<size_t>::kBudget;
  // Without weights some cost more than the budget, to be let through alone;
  // with them the window binds, the items made holding next to nothing.
  auto cost = [light](size_t i) -> uint64_t {
    return !light && i % 23 == 5 ? uint64_t(40) << 20 : ((i * 7) % 13 + 1) << 20;
  };
  auto weight = [&](size_t i) { return light ? 1 : cost(i); };

  const std::thread::id caller = std::this_thread::get_id();
  std::mutex mutex;
  std::vector<bool> onLoop(kItems), taken(kItems);
  uint64_t held = 0;  // of the items begun on a loop, not yet taken
  size_t heldItems = 0, begun = 0, overBudget = 0;
  std::atomic<size_t> progress = 0;
  Executor executor(kThreads);
  OrderedStage<size_t> stage(
      executor, kItems, kThreads,
      [&](size_t i) {
        std::lock_guard lock(mutex);
        ++begun;
        // The stage counts an item before it calls produce and takes it off
        // in Take, after the test has: what is seen here is never more than
        // the stage saw when it let the item start.
        if (std::this_thread::get_id() != caller && !taken[i]) {
          onLoop[i] = true;
          held += cost(i);
          ++heldItems;
          if (held > kBudget && heldItems > 1) ++overBudget;
          held = held - cost(i) + weight(i);  // before the stage does: never more than it saw
        }
        ++progress;
        return i;
      },
      cost, light ? std::function<uint64_t(const size_t&)>([&](const size_t& i) { return weight(i); })
                  : nullptr,
      kPerThread);

  stage.StartWorkers(kThreads);
  for (size_t i = 0; i < kItems; ++i) {
    // Every few items, right after a Take that woke the loops (the stage
    // wakes them a batch of kThreads items at a time), and before each item
    // above the budget (all before it taken, the loops were woken or it is
    // begun): once they all wait, either nothing more may start or nothing
    // is left.
    if (i % (2 * kThreads) == 0 || cost(i) > kBudget) {
      ASSERT_TRUE(AwaitOthersAsleep(progress)) << "the loops did not stop";
      std::lock_guard lock(mutex);
      const bool windowFull = begun - i == kWindow;
      const bool budgetFull = held > 0 && held + cost(begun) > kBudget;
      EXPECT_TRUE(begun == kItems || windowFull || budgetFull)
          << "at item " << i << ": " << begun - i << " begun, " << held << " bytes held";
    }
    {
      std::lock_guard lock(mutex);
      taken[i] = true;
      if (onLoop[i]) held -= weight(i), --heldItems;
    }
    EXPECT_EQ(stage.Take(i), i);
  }
  EXPECT_EQ(overBudget, 0u) << "items begun beyond the budget";
}

INSTANTIATE_TEST_SUITE_P(Cases, OrderedStageBudget,
                         testing::Values(BudgetCase{"ByCost", false},
                                         BudgetCase{"ByWeightOnceMade", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A stage destroyed with items untaken, its loops busy, returns without
// waiting for the executor's other task, and no item is made after it.
TEST(OrderedStage, DestroyedMidwayStopsItsLoopsOnly) {
  test::Watchdog watchdog(2 * 60);
  constexpr size_t kItems = 10000, kTaken = 20, kWindow = 8 * 4;
  std::optional<Executor> executor(std::in_place, 9);
  Gate gate;
  std::atomic<bool> longDone = false;
  TaskGroup other(*executor);
  other.Submit([&] {
    gate.Pass();
    longDone = true;
  });
  ASSERT_TRUE(gate.AwaitArrivals(1));
  std::atomic<size_t> made = 0;
  {
    OrderedStage<std::vector<char>> stage(
        *executor, kItems, 8,
        [&](size_t) {
          std::this_thread::sleep_for(200us);
          ++made;
          return std::vector<char>(64 << 10);
        },
        [](size_t) { return 64 << 10; });
    stage.StartWorkers(8);
    for (size_t i = 0; i < kTaken; ++i) EXPECT_EQ(stage.Take(i).size(), size_t(64) << 10);
  }
  const size_t madeByThen = made;
  EXPECT_LE(madeByThen, kTaken + kWindow);
  EXPECT_FALSE(longDone) << "the stage waited for a task not its own";
  gate.Open();
  other.Wait();
  executor.reset();  // joins every thread it started
  EXPECT_EQ(made, madeByThen) << "an item was made after the stage went";
}

}  // namespace
}  // namespace zpk
