// Background jobs: the origin captured at launch, the scope the job runs in,
// nothing inherited from the launcher, and a job launched during a switch.
#include "scope_fixture.hpp"

#include "http/business_identity.hpp"
#include "runtime/background.hpp"
#include "scope/background_task.hpp"

#include <future>
#include <memory>

namespace belmo::scope::test {
namespace {

// What the job saw of its task context.
struct JobView {
  std::optional<std::optional<std::string>> origin;
  std::optional<std::string> scope;
  std::optional<bool> holds;
  std::optional<std::optional<std::string>> switched;
  runtime::WorkKind kind = runtime::WorkKind::Command;
};

JobView look() {
  return {local_value(http::kOriginBusiness), local_value(http::kScopeBusiness), local_value(kHoldsSwitchRead),
          http::origin_business_if_switched(), runtime::work_kind()};
}

using BackgroundTaskTest = ScopeTest;

TEST_F(BackgroundTaskTest, AJobRunsForTheBusinessOpenAtLaunchAndInheritsNothingElse) {
  open_business(" b1 ");
  auto seen = std::make_shared<std::promise<JobView>>();
  std::future<JobView> view = seen->get_future();
  // A move-only job whose error result is dropped unread.
  auto owned = std::make_unique<int>(7);
  run_in_business_scope("launcher", [&] {
    spawn_background_task([seen, owned = std::move(owned)]() -> std::expected<void, http::CommandError> {
      seen->set_value(look());
      return std::unexpected(http::CommandError::network());
    });
  });
  ASSERT_EQ(view.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const JobView v = view.get();
  EXPECT_EQ(v.origin, std::optional<std::optional<std::string>>(std::string(" b1 ")));  // untrimmed
  EXPECT_EQ(v.scope, " b1 ");
  EXPECT_EQ(v.holds, false);
  EXPECT_EQ(v.switched, std::nullopt);  // ' b1 ' is the open 'b1 '
  // Nobody awaits it: its writes go behind the commands' at the write gate.
  EXPECT_EQ(v.kind, runtime::WorkKind::Job);
  EXPECT_TRUE(output_->err().empty());
}

TEST_F(BackgroundTaskTest, BeforeTheShellHandleIsSetTheOriginIsNone) {
  open_business("b1");
  EXPECT_EQ(launch_origin(), "b1");
  shell::testing::reset_globals();
  EXPECT_EQ(launch_origin(), std::nullopt);

  std::promise<JobView> seen;
  spawn_with_origin(std::nullopt, [&] { seen.set_value(look()); });
  auto view = seen.get_future();
  ASSERT_EQ(view.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const JobView v = view.get();
  EXPECT_EQ(v.origin, std::optional<std::optional<std::string>>(std::optional<std::string>()));
  EXPECT_EQ(v.scope, std::nullopt);  // every token passes
  EXPECT_EQ(v.holds, false);
  // A business is open now: the job counts as switched, with no origin.
  EXPECT_EQ(v.switched, std::optional<std::optional<std::string>>(std::optional<std::string>()));
}

TEST_F(BackgroundTaskTest, AJobLaunchedDuringASwitchRunsAfterItForItsOldBusiness) {
  open_business("b1");
  Gate finish_switch;
  std::promise<void> holding;
  std::thread switcher([&] {
    runtime::TaskContextScope fresh;
    (void)with_switch_write_lock([&] {
      holding.set_value();
      finish_switch.wait();
      open_business("b2");
    });
  });
  holding.get_future().wait();

  std::atomic<bool> ran{false};
  auto seen = std::make_shared<std::promise<JobView>>();
  spawn_background_task([seen, &ran] {
    ran = true;
    seen->set_value(look());
  });
  ASSERT_TRUE(eventually([] { return business_switch_lock().waiting() == 1; }));
  std::this_thread::sleep_for(kQuiet);
  EXPECT_FALSE(ran.load());
  finish_switch.open();
  switcher.join();

  auto view = seen->get_future();
  ASSERT_EQ(view.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const JobView v = view.get();
  EXPECT_EQ(v.scope, "b1");
  EXPECT_EQ(v.switched, std::optional<std::optional<std::string>>(std::string("b1")));
}

}  // namespace
}  // namespace belmo::scope::test
