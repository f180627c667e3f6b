#include "base/frame_pool.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <utility>

namespace vantera {
namespace {

struct Counted {
  int value = 0;
};

// take() through a counter of what it makes.
struct Maker {
  int made = 0;
  std::optional<Counted> operator()() {
    ++made;
    return Counted{made};
  }
};

TEST(FramePool, HandsOutAFrameLetGoOfInsteadOfNewMemory) {
  const FramePool<Counted> pool;
  Maker make;
  Pooled<Counted> first = pool.take([&] { return make(); });
  Pooled<Counted> second = pool.take([&] { return make(); });
  ASSERT_TRUE(first && second);
  EXPECT_EQ(make.made, 2);
  Counted* memory = first.get();
  first->value = 17;
  first = {};
  EXPECT_FALSE(first);
  Pooled<Counted> again = pool.take([&] { return make(); });
  EXPECT_EQ(make.made, 2);
  EXPECT_EQ(again.get(), memory);
  // Its contents as its last holder left them.
  EXPECT_EQ(again->value, 17);
  EXPECT_FALSE(pool.reuse());
}

TEST(FramePool, GivesNoneWhenNoMemoryCanBeHad) {
  const FramePool<Counted> pool;
  EXPECT_FALSE(pool.take([]() -> std::optional<Counted> { return std::nullopt; }));
  EXPECT_FALSE(pool.reuse());
}

// Moving hands the frame on without giving it back; assigning over a token gives its frame back.
TEST(FramePool, MovingHandsTheFrameOnAndAssigningOverGivesItBack) {
  const FramePool<Counted> pool;
  Pooled<Counted> token = pool.adopt(Counted{1});
  Pooled<Counted> moved = std::move(token);
  EXPECT_FALSE(token);  // NOLINT(bugprone-use-after-move): moved-from tokens are empty
  ASSERT_TRUE(moved);
  EXPECT_FALSE(pool.reuse());
  moved = pool.adopt(Counted{2});
  const Pooled<Counted> back = pool.reuse();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->value, 1);
  EXPECT_EQ(moved->value, 2);
}

TEST(FramePool, ASharedFrameGoesBackOnceEveryTokenLetsGo) {
  const FramePool<Counted> pool;
  Pooled<Counted> holder = pool.adopt(Counted{5});
  Pooled<Counted> reader = holder.share();
  EXPECT_EQ(reader.get(), holder.get());
  holder = {};
  EXPECT_FALSE(pool.reuse());
  EXPECT_EQ(reader->value, 5);
  reader.letGo();
  EXPECT_TRUE(pool.reuse());
  EXPECT_FALSE(Pooled<Counted>().share());
}

// A frame may be let go of on another thread, and after the pool that made it has ended.
TEST(FramePool, TokensMayOutliveThePoolAndBeLetGoOfAnywhere) {
  Pooled<Counted> kept;
  {
    const FramePool<Counted> pool;
    kept = pool.adopt(Counted{3});
    Pooled<Counted> shared = kept.share();
    std::thread other([token = std::move(shared)]() mutable { token.letGo(); });
    other.join();
  }
  EXPECT_EQ(kept->value, 3);
  std::thread other([token = std::move(kept)]() mutable { token.letGo(); });
  other.join();
  EXPECT_FALSE(kept);  // NOLINT(bugprone-use-after-move): moved-from tokens are empty
}

}  // namespace
}  // namespace vantera
