// The running table behind the idle check.

#include "app/jobs/processing.hpp"
#include "app/interface/registry.hpp"

#include <gtest/gtest.h>

namespace tovana::app {
namespace {

TEST(Processing, BusyFromRegistrationUntilTheJobLeaves) {
  runtime::Runtime rt(runtime::RuntimeOptions::small());
  AppHandle app(rt);
  auto processing = std::make_shared<Processing>();
  app.state().manage(processing);
  EXPECT_TRUE(ensure_idle(app));

  const JobId first = JobId::make(), second = JobId::make();
  EXPECT_NE(first, second);
  EXPECT_EQ(first.uuid().version(), 4);
  EXPECT_EQ(first.to_string().size(), 36u);
  ASSERT_TRUE(processing->add_running(first, pipeline::StopToken()));
  EXPECT_FALSE(processing->add_running(first, pipeline::StopToken()));
  // A follow-up registers while the job it follows is finishing.
  ASSERT_TRUE(processing->add_running(second, pipeline::StopToken()));
  for (const JobId& job : {first, second}) {
    auto busy = ensure_idle(app);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().display(), "another process is already running");
    processing->remove_running(job);
  }
  EXPECT_TRUE(ensure_idle(app));
  processing->remove_running(first);  // gone already: nothing happens
  EXPECT_TRUE(processing->idle());
}

}  // namespace
}  // namespace tovana::app
