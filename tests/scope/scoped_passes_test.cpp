// The scoped passes: what each runs in, what each says without a session of
// the open business, and how outcomes come back.
#include "scope_fixture.hpp"

#include "http/business_identity.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace belmo::scope::test {
namespace {

using http::CommandError;

// What a hooked operation saw of its task context when it ran.
struct Seen {
  // Runs add up here while the fields below keep only what the latest run saw, so a test that
  // calls a hook twice reads the second run's context.
  int calls = 0;
  std::optional<std::string> scope;
  // Three states matter: nothing means the task holds no side of the switch lock, false means it
  // holds the read side, and true means it is inside a switch.
  std::optional<bool> holds;
  std::vector<std::string> args;

  // The markers belong to the calling task, so this has to be called from within the hooked
  // operation; after the pass returns they are gone.
  void note(std::vector<std::string> given = {}) {
    ++calls;
    scope = local_value(http::kScopeBusiness);
    holds = local_value(kHoldsSwitchRead);
    args = std::move(given);
  }
};

using ScopedPassTest = ScopeTest;

TEST_F(ScopedPassTest, WithoutASessionForTheOpenBusinessNothingRunsAndEachPassSaysSoItsWay) {
  // The open business is b1 but the token names b2, so a session exists and still must not count.
  open_business("b1");
  sign_in("b2");  // a session of another business
  Seen drain, pull, fetch, refresh;
  hooks::set_drain_pending_sync([&](const std::string& b, const std::string&) -> PassResult {
    drain.note({b});
    return {};
  });
  hooks::set_sync_company_then_fetch_business([&] { fetch.note(); });
  const RefreshCompanySettings noted = [&](const std::string&, const std::string&, const nlohmann::json&) { refresh.note(); };

  EXPECT_TRUE(drain_pending_sync_entry(base()).has_value());
  // The pass would return a network error if it were called, so a result with a value also proves
  // that it was skipped.
  EXPECT_TRUE(run_sync_pass_locked([&](const std::string&) -> PassResult {
                pull.note();
                return std::unexpected(CommandError::network());
              }).has_value());
  fetch_business_after_switch();
  refresh_company_settings_task(nlohmann::json::object(), noted);

  // One sum covers the four operations, since a single run of any of them makes it non-zero.
  EXPECT_EQ(drain.calls + pull.calls + fetch.calls + refresh.calls, 0);
  // Only the drain and the sync pass report the skip, each with its own text; the business fetch
  // and the company refresh stay silent, so exactly two lines are expected, in call order.
  EXPECT_EQ(out_lines(), (std::vector<std::string>{"pending_sync: sin sesión para el negocio abierto, no se sube nada",
                                                   "[sync] omitido: la sesión no es del negocio abierto (o no hay sesión)"}));
  EXPECT_NE(output_->out().find("\x1b["), std::string::npos);  // the sync line is coloured
  EXPECT_TRUE(err_lines().empty());
  EXPECT_EQ(switches_waiting().load(), 0u);
}

TEST_F(ScopedPassTest, WithASessionThePassRunsInTheTrimmedBusinessUnderTheReadSide) {
  // The stored id has a leading space and the token's has none: the two must still match, and the
  // hooks must receive the id as "b1".
  open_business(" b1");
  sign_in("b1");
  Seen drain, pull, fetch;
  hooks::set_drain_pending_sync([&](const std::string& b, const std::string& url) -> PassResult {
    drain.note({b, url});
    return std::unexpected(CommandError::api_error("sin \"red\""));
  });
  hooks::set_sync_company_then_fetch_business([&] { fetch.note(); });

  auto drained = drain_pending_sync_entry("http://127.0.0.1:1/api/");
  ASSERT_FALSE(drained.has_value());
  // The entry point turns the hook's error into text, with the inner quotes escaped, whereas the
  // sync pass below hands back the error value itself.
  EXPECT_EQ(drained.error(), "ApiError(\"sin \\\"red\\\"\")");  // the debug text
  // The base address reaches the hook as given, its trailing slash included.
  EXPECT_EQ(drain.args, (std::vector<std::string>{"b1", "http://127.0.0.1:1/api/"}));
  EXPECT_EQ(drain.scope, "b1");
  EXPECT_EQ(drain.holds, false);

  auto pulled = run_sync_pass_locked([&](const std::string& b) -> PassResult {
    pull.note({b});
    return std::unexpected(CommandError::timeout());
  });
  EXPECT_EQ(pulled, PassResult(std::unexpected(CommandError::timeout())));
  EXPECT_EQ(pull.args, std::vector<std::string>{"b1"});
  EXPECT_EQ(pull.scope, "b1");

  fetch_business_after_switch();
  EXPECT_EQ(fetch.calls, 1);
  EXPECT_EQ(fetch.scope, "b1");
  EXPECT_TRUE(out_lines().empty());
  // The marker was set only while the passes ran; left behind, it would make later runners in this
  // task believe that they already hold the lock.
  EXPECT_FALSE(kHoldsSwitchRead.has_value());
}

TEST_F(ScopedPassTest, TheWorkIsMadeOnlyForASessionOfTheOpenBusiness) {
  int made = 0;
  // There are two stages: the outer call receives the business and makes the work, and the work
  // reads the scope when it runs. Counting in the outer stage shows that without a fitting session
  // the work is not even made.
  auto maker = [&](const std::string& business) {
    ++made;
    return [business] { return business + "|" + local_value(http::kScopeBusiness).value_or("-"); };
  };
  open_business("b1");
  EXPECT_EQ(in_session_scope(maker), std::nullopt);  // no session
  sign_in("b2");
  EXPECT_EQ(in_session_scope(maker), std::nullopt);  // a session of another business
  EXPECT_EQ(made, 0);
  open_business("b2 ");
  // The setting "b2 " is trimmed to "b2", which the maker receives and which the running work
  // finds as its scope, hence "b2|b2".
  EXPECT_EQ(in_session_scope(maker), std::optional<std::string>("b2|b2"));
  EXPECT_EQ(made, 1);
  EXPECT_FALSE(kHoldsSwitchRead.has_value());
  // The write side can be granted only when no reader is left, so this fails after five seconds if
  // the scope kept its read hold.
  EXPECT_TRUE(business_switch_lock().try_write_for(std::chrono::seconds(5)).has_value());
}

TEST_F(ScopedPassTest, TheMaintenanceCycleArchivesAndPrunesEvenWithoutASession) {
  Seen archive, reconcile, prune;
  // The archive always fails here, which lets the test check that the failure is printed and that
  // the prune after it still runs.
  const MaintenancePasses passes{.archive_old_sales = [&]() -> PassResult {
                                   archive.note();
                                   return std::unexpected(CommandError::network());
                                 },
                                 .reconcile_recent_days = [&] { reconcile.note(); },
                                 .prune_old_stock_movements = [&] { prune.note(); }};

  run_maintenance_cycle(passes);
  EXPECT_EQ(archive.calls, 1);
  EXPECT_EQ(archive.holds, false);  // the read side, no scope
  EXPECT_EQ(archive.scope, std::nullopt);
  // Reconciling is the one step of the three that needs a session of the open business, and there
  // is none yet.
  EXPECT_EQ(reconcile.calls, 0);
  EXPECT_EQ(prune.calls, 1);
  EXPECT_EQ(prune.holds, std::nullopt);  // no lock at all
  EXPECT_EQ(err_lines(), std::vector<std::string>{fmt::format("Archivado periódico de ventas falló: {}",
                                                              CommandError::network())});
  EXPECT_TRUE(out_lines().empty());

  open_business("b1");
  sign_in("b1");
  // The same passes run again with a session, so the counts go on from the first cycle;
  // reconciling now runs once, in the scope of b1.
  run_maintenance_cycle(passes);
  EXPECT_EQ(reconcile.calls, 1);
  EXPECT_EQ(reconcile.scope, "b1");
}

TEST_F(ScopedPassTest, TheCompanyRefreshNeedsAnOpenBusinessAndGetsBothIds) {
  Seen refresh;
  const RefreshCompanySettings noted = [&](const std::string& b, const std::string& t, const nlohmann::json& r) {
    refresh.note({b, t, r.dump()});
  };
  sign_in("b1");
  // A missing id and one made only of a space, a tab and a no-break space both count as no open
  // business, so trimming has to know more than ASCII blanks.
  for (std::optional<std::string> blank : {std::optional<std::string>(), std::optional<std::string>(" \t\u00a0")}) {
    open_business(blank);
    refresh_company_settings_task(nlohmann::json{{"id", "b1"}}, noted);
  }
  EXPECT_EQ(refresh.calls, 0);

  open_business("b1 ");
  refresh_company_settings_task(nlohmann::json{{"id", "b1"}}, noted);
  // Both ids arrive as "b1" although the setting is "b1 ", and the JSON is passed on unchanged.
  EXPECT_EQ(refresh.args, (std::vector<std::string>{"b1", "b1", R"({"id":"b1"})"}));
  EXPECT_EQ(refresh.scope, "b1");
}

TEST_F(ScopedPassTest, TheBackfillWaitsForASessionOfTheOpenBusiness) {
  open_business("b1");
  std::atomic<int> runs{0};
  std::optional<std::string> scope;
  const std::function<void()> backfill = [&] {
    scope = local_value(http::kScopeBusiness);
    ++runs;
  };
  // The backfill blocks until it is signalled, so it needs a thread of its own, with its own task
  // context.
  std::thread task([&backfill] {
    runtime::TaskContextScope fresh;
    backfill_at_start(backfill);
  });
  // A short quiet time shows that the open business alone does not start the backfill.
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(runs.load(), 0);
  // The session is in place before the signal, so the woken task finds what it waits for.
  sign_in("b1");
  runtime::signal_session();
  // The join also makes the plain `scope` string readable here, since the other thread wrote it
  // without a lock.
  task.join();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(scope, "b1");
}

TEST_F(ScopedPassTest, TheReconciliationTaskRunsForTheBusinessItCaptured) {
  open_business("b1");
  sign_in("b1");
  Seen seen;
  // The captured b2 differs from both the open business and the session, which are b1, so the
  // scope seen can only come from the argument.
  reconcile_entity_task(std::string("b2"), [&] { seen.note(); });
  EXPECT_EQ(seen.scope, "b2");  // no session test: the captured business is the scope
  EXPECT_EQ(seen.holds, false);
  // Without a captured business the work still runs under the read side, only with no scope set.
  reconcile_entity_task(std::nullopt, [&] { seen.note(); });
  EXPECT_EQ(seen.calls, 2);
  EXPECT_EQ(seen.scope, std::nullopt);
  EXPECT_EQ(seen.holds, false);
}

}  // namespace
}  // namespace belmo::scope::test
