#include "um_common/singleton.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

namespace {

// Counts its constructions; each test uses a type of its own, so its first run sees a first use
// (and a repeated run finds the instance built).
template <int Tag>
class Counted {
 public:
  static inline std::atomic<int> built{0};

  Counted() { ++built; }
  virtual ~Counted() = default;
  virtual int tag() const { return Tag; }
};

TEST(SingletonTest, BuiltOnFirstUseAndKeptAfterwards) {
  Counted<1>& first = stdex::singleton<Counted<1>>::Instance();
  EXPECT_EQ(Counted<1>::built.load(), 1);
  EXPECT_EQ(&stdex::singleton<Counted<1>>::Instance(), &first);
  EXPECT_EQ(Counted<1>::built.load(), 1);
  // Its virtual operations are those of the class it stands for.
  EXPECT_EQ(first.tag(), 1);
}

TEST(SingletonTest, ConcurrentFirstUseBuildsOneInstance) {
  constexpr int kThreads = 8;
  std::vector<Counted<2>*> seen(kThreads, nullptr);
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&seen, &start, i] {
      start.arrive_and_wait();
      seen[i] = &stdex::singleton<Counted<2>>::Instance();
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(Counted<2>::built.load(), 1);
  for (Counted<2>* instance : seen) {
    EXPECT_EQ(instance, seen[0]);
  }
}

}  // namespace
