#include "app/shell/stack_thread.hpp"
#include "app/shell/context.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace tovana::app {
namespace {

struct Seen {
  std::size_t stack_bytes = 0;
  std::string name;
};

// What the running thread reports about itself.
Seen look_at_this_thread() {
  Seen seen;
  pthread_attr_t attr;
  EXPECT_EQ(::pthread_getattr_np(::pthread_self(), &attr), 0);
  EXPECT_EQ(::pthread_attr_getstacksize(&attr, &seen.stack_bytes), 0);
  ::pthread_attr_destroy(&attr);
  char name[16] = {};
  EXPECT_EQ(::pthread_getname_np(::pthread_self(), name, sizeof name), 0);
  seen.name = name;
  return seen;
}

TEST(StackThread, TheContextIsBuiltOnANamedThreadWithAnEightMebibyteStack) {
  Seen seen;
  std::optional<Context> context;
  auto ran = run_on_thread_with_stack(kContextThreadName, kContextStackBytes, [&] {
    seen = look_at_this_thread();
    context = generate_context();
  });
  ASSERT_TRUE(ran) << ran.error().display();
  // The C library may hand out a cached stack somewhat larger than asked for, never a smaller one.
  EXPECT_EQ(kContextStackBytes, std::size_t{8'388'608});
  EXPECT_GE(seen.stack_bytes, kContextStackBytes);
  EXPECT_EQ(seen.name, kContextThreadName);
  ASSERT_TRUE(context);
  ASSERT_EQ(context->windows.size(), 1u);
  const WindowConfig& main = context->windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.url, "index.html");
  EXPECT_EQ(main.width, 1280u);
  EXPECT_EQ(main.height, 800u);
  EXPECT_EQ(main.min_width, 900u);
  EXPECT_EQ(main.min_height, 600u);
}

// The default thread stack is often 8 MiB already, so a larger size shows that the asked one is
// used; a long name is cut to what the platform keeps.
TEST(StackThread, TheStackSizeAskedForIsUsedAndALongNameIsCut) {
  Seen seen;
  const std::size_t sixteen_mib = 16 * 1024 * 1024;
  auto ran = run_on_thread_with_stack("a-rather-long-thread-name", sixteen_mib,
                                      [&] { seen = look_at_this_thread(); });
  ASSERT_TRUE(ran) << ran.error().display();
  EXPECT_GE(seen.stack_bytes, sixteen_mib);
  EXPECT_EQ(seen.name, "a-rather-long-t");
}

TEST(StackThread, AStackThatCannotBeHadIsAnErrorAndTheBodyDoesNotRun) {
  const std::size_t sizes[] = {1, std::numeric_limits<std::size_t>::max() / 2};
  for (std::size_t size : sizes) {
    bool ran_body = false;
    auto ran = run_on_thread_with_stack("absurd", size, [&] { ran_body = true; });
    EXPECT_FALSE(ran) << size;
    EXPECT_FALSE(ran_body) << size;
  }
}

}  // namespace
}  // namespace tovana::app
