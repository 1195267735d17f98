// The tool's ordered pipeline: how far its workers run ahead of the thread
// that takes the items.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "ordered_pipeline.h"

namespace zpk::cli {
namespace {

using namespace std::chrono_literals;

constexpr size_t kItems = 64;
constexpr unsigned kThreads = 4;

// Items made before any is taken, once the workers have stopped or time is up.
size_t MadeAhead(OrderedPipeline<size_t>& pipeline, const std::atomic<size_t>& made, size_t until) {
  pipeline.StartWorkers(kThreads);
  for (int i = 0; i < 500 && made < until; ++i) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);  // any worker that could go on has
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
  EXPECT_LE(MadeAhead(pipeline, made, 2), 2 + kThreads);
  EXPECT_EQ(TakeAll(pipeline), kItems);
}

}  // namespace
}  // namespace zpk::cli
