// The tool's ordered pipeline: how far its workers run ahead of the thread
// that takes the items.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "common/ordered_pipeline.h"

namespace zpk::cli {
namespace {

using namespace std::chrono_literals;

constexpr size_t kItems = 64;
constexpr unsigned kThreads = 4;

// The states of this process's threads but the caller's (the workers: the
// test starts no others), from /proc.
std::vector<char> OtherThreadStates() {
  std::vector<char> states;
  const std::string self = std::to_string(::gettid());
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    if (task.path().filename() == self) continue;
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // "tid (name) STATE ...": the name may hold anything but ends at the last ')'.
    const size_t end = line.rfind(')');
    if (end != std::string::npos && end + 2 < line.size()) states.push_back(line[end + 2]);
  }
  return states;
}

// Every worker asleep (waiting on the pipeline, since they wait on nothing
// else) and none made an item while they were looked at, twice in a row.
bool WorkersIdle(const std::atomic<size_t>& made) {
  for (int look = 0; look < 2; ++look) {
    const size_t before = made;
    const std::vector<char> states = OtherThreadStates();
    if (states.size() != kThreads || made != before ||
        std::count(states.begin(), states.end(), 'S') != ptrdiff_t(kThreads))
      return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Items made before any is taken, once at least until are made and the
// workers have all stopped to wait: however slowly they were scheduled,
// they made all they may.  A minute at most.
size_t MadeAhead(OrderedPipeline<size_t>& pipeline, const std::atomic<size_t>& made, size_t until) {
  pipeline.StartWorkers(kThreads);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while ((made < until || !WorkersIdle(made)) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(WorkersIdle(made)) << "the workers did not stop within a minute";
  return made;
}

size_t TakeAll(OrderedPipeline<size_t>& pipeline) {
  size_t inOrder = 0;
  for (size_t i = 0; i < kItems; ++i) inOrder += pipeline.Take(i) == i;
  return inOrder;
}

TEST(OrderedPipeline, WorkersStayWithinTheItemWindow) {
  std::atomic<size_t> made = 0;
  OrderedPipeline<size_t> pipeline(
      kItems, kThreads, [&](size_t i) { return ++made, i; }, [](size_t) { return 1; }, {}, 2);
  EXPECT_EQ(MadeAhead(pipeline, made, kThreads * 2), kThreads * 2);
  EXPECT_EQ(TakeAll(pipeline), kItems);
}

// Items that hold far more than their input once made: the budget counts
// what they hold, so few wait however large the window.
TEST(OrderedPipeline, MadeItemsCountByTheirWeight) {
  std::atomic<size_t> made = 0;
  OrderedPipeline<size_t> pipeline(
      kItems, kThreads, [&](size_t i) { return ++made, i; }, [](size_t) { return 1; },
      [](const size_t&) { return uint64_t(20) << 20; }, 16);
  // Two fit the budget of 32 MiB; each worker may have begun one more.
  const size_t ahead = MadeAhead(pipeline, made, 2);
  EXPECT_GE(ahead, 2u);
  EXPECT_LE(ahead, 2 + kThreads);
  EXPECT_EQ(TakeAll(pipeline), kItems);
}

}  // namespace
}  // namespace zpk::cli
