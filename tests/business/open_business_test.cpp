// The open business through the dispatcher: "switch_local_business" (already
// open, switched with and without the backend's confirmation, refused by the
// data-folder guard or the lock runner with an error, closed to "_default"),
// "get_active_local_business" and the pending-upload count of a business's
// folder.
#include "business/open_business.hpp"
#include "commands/dispatcher.hpp"
#include "commands/handlers/business_handler.hpp"
#include "commands/handlers/sales_handler.hpp"
#include "commands/registration.hpp"
#include "db/business_folder.hpp"
#include "db/business_switch.hpp"
#include "db/sales_database.hpp"
#include "db/sync_database.hpp"
#include "outbox/direct.hpp"
#include "outbox/outbox_fixture.hpp"
#include "scope/scoped_passes.hpp"
#include "scope/switch_lock.hpp"
#include "support/background_tasks.hpp"
#include "support/eventually.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

namespace belmo::business {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using support::CapturedOutput;

// Runs the business commands through the dispatcher against real folders on disk and checks the
// setting, the files, the log and the background refresh. A switch passes a guard that looks at
// the session's token and at the databases of both businesses, then changes the setting, wakes
// waiters on the session signal and starts a refresh. The fixture replaces that refresh with a
// hook that notes the business scope it ran in. State shared with background threads sits behind
// one mutex, and tearing down waits for those threads first.
class OpenBusinessTest : public outbox::test::OutboxTest {
 protected:
  void SetUp() override {
    OutboxTest::SetUp();
    commands::register_business_commands();
    commands::register_session_commands();
    scope::hooks::testing::reset_hooks();
    scope::hooks::set_sync_company_then_fetch_business([this] {
      std::lock_guard lock(mutex_);
      // The scope is a pointer that is null outside a business scope; "(none)" makes such a
      // refresh visible in the comparison.
      const std::string* scope = http::kScopeBusiness.get();
      refreshed_in_.push_back(scope ? *scope : std::string("(none)"));
      refreshed_.notify_all();
    });
  }
  void TearDown() override {
    // A switch's business fetch runs on as a task of its own and reads the
    // settings store torn down below.
    support::wait_for_background_tasks();
    // Comes after the wait above, because the hook captures this fixture and a running task may
    // still call it.
    scope::hooks::testing::reset_hooks();
    commands::testing::reset_commands();
    OutboxTest::TearDown();
  }

  commands::Reply invoke(std::string_view name, json args) {
    // Shared with the responder, which may answer after the wait below has given up and this
    // function has returned.
    auto answered = std::make_shared<std::promise<commands::Reply>>();
    auto future = answered->get_future();
    auto once = std::make_shared<std::once_flag>();
    EXPECT_TRUE(commands::dispatch_command(name, std::move(args),
                                           commands::Responder(std::string(name), [answered, once](const commands::Reply& r) {
                                             // A promise accepts one value and throws on a second,
                                             // so a repeated answer is dropped here.
                                             std::call_once(*once, [&] { answered->set_value(r); });
                                           })));
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << name << ": no answer";
      return std::unexpected(json("no answer"));
    }
    return future.get();
  }
  // Returns void because ASSERT_TRUE needs it. Since its failure leaves just this helper, a test
  // goes on to its own checks.
  void switch_to(const json& business_id) {
    const commands::Reply reply = invoke("switch_local_business", {{"businessId", business_id}});
    ASSERT_TRUE(reply.has_value()) << reply.error().dump();
    EXPECT_EQ(*reply, json(nullptr));
  }
  // A switch that must be refused: its error text.
  std::string refused_switch_to(const json& business_id) {
    const commands::Reply reply = invoke("switch_local_business", {{"businessId", business_id}});
    if (reply.has_value()) {
      ADD_FAILURE() << "switch to " << business_id << " answered " << reply->dump();
      return {};
    }
    EXPECT_TRUE(reply.error().is_string()) << reply.error().dump();
    return reply.error().is_string() ? reply.error().get<std::string>() : std::string();
  }
  json active() {
    const commands::Reply reply = invoke("get_active_local_business", json::object());
    EXPECT_TRUE(reply.has_value());
    // A failed call becomes the text "error", which matches none of the expected ids and so fails
    // the comparison in the test.
    return reply.value_or(json("error"));
  }

  // Without an id this is the "_default" folder, the one in use while no business is open.
  fs::path folder(std::optional<std::string> id) { return db::business_dir(id); }

  // The open business's database.sqlite made larger than the guard's limit.
  void give_open_business_data() {
    exec("CREATE TABLE IF NOT EXISTS padding (x BLOB)");
    exec("INSERT INTO padding VALUES (zeroblob(100000))");
    // Recent writes may still sit in the write-ahead log; the checkpoint moves them into
    // database.sqlite, whose size is measured next.
    exec("PRAGMA wal_checkpoint(TRUNCATE)");
    ASSERT_GT(fs::file_size(folder(config::config_snapshot().business_id) / "database.sqlite"),
              db::BUSINESS_DATA_BYTES);
  }
  // An empty database.sqlite in `id`'s folder: the business was opened here.
  void give_database(std::optional<std::string> id) {
    fs::create_directories(folder(id));
    // The temporary stream creates the file and closes it at once. An empty file is enough, as the
    // guard asks whether the target has a database and not what it holds.
    std::ofstream(folder(id) / "database.sqlite");
  }

  // Waits up to ten seconds for that many refreshes and returns a copy made under the lock. With 0
  // it returns at once with what has been noted so far.
  std::vector<std::string> refreshes(std::size_t at_least) {
    std::unique_lock lock(mutex_);
    refreshed_.wait_for(lock, std::chrono::seconds(10), [&] { return refreshed_in_.size() >= at_least; });
    return refreshed_in_;
  }

  // A thread waiting on the session signal; `woken()` says whether it was
  // woken within the wait.
  struct SessionWaiter {
    // Taken when the waiter is built, so a test builds it before the switch it wants to observe.
    runtime::Notify::Ticket ticket = runtime::session_signal()->ticket();
    bool woken(std::chrono::milliseconds within) { return ticket.wait_for(within); }
  };

  std::mutex mutex_;
  std::condition_variable refreshed_;
  std::vector<std::string> refreshed_in_;
};

TEST_F(OpenBusinessTest, TheOpenBusinessIsNotSwitchedAgain) {
  struct Case {
    std::optional<std::string> open;
    json requested;
  };
  // Ids are compared after trimming: "  biz-1\t" is the open biz-1, and a blank id means the same
  // as having no business open.
  const std::vector<Case> cases = {
      {"biz-1", "biz-1"}, {"biz-1", "  biz-1\t"}, {std::nullopt, ""}, {std::nullopt, "   "}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested.dump());
    change_settings([&](config::Config& s) { s.business_id = c.open; });
    SessionWaiter waiter;
    // The test holds the read side: a switch that took the write side would
    // never answer.
    scope::with_switch_read_lock([&] { switch_to(c.requested); });
    EXPECT_EQ(config::config_snapshot().business_id, c.open);
    // Switching to what is already open has no side effects: the session signal stays silent and
    // no refresh starts.
    EXPECT_FALSE(waiter.woken(std::chrono::milliseconds(0)));
  }
  EXPECT_TRUE(refreshes(0).empty());
}

TEST_F(OpenBusinessTest, SwitchToABusinessOpenedHereBeforeWithAnotherBusinessSession) {
  give_open_business_data();
  // The session belongs to another business, so nothing confirms biz-2. The database already in
  // its folder is what lets the switch through.
  give_database("biz-2");
  SessionWaiter waiter;

  switch_to(" biz-2 ");
  EXPECT_EQ(config::config_snapshot().business_id, std::optional<std::string>("biz-2"));
  EXPECT_EQ(active(), json("biz-2"));
  EXPECT_TRUE(waiter.woken(std::chrono::seconds(10)));
}

TEST_F(OpenBusinessTest, ConfirmedSwitchOpensANewBusinessAndRefreshesItInItsScope) {
  give_open_business_data();
  // biz-3 has no database here while the open business holds data, so the token's claim is the one
  // thing that allows this switch.
  sign_in("biz-3");
  SessionWaiter waiter;

  switch_to("biz-3");
  EXPECT_EQ(active(), json("biz-3"));
  EXPECT_TRUE(waiter.woken(std::chrono::seconds(10)));
  // The refresh has to run in the scope of the new business; running in the old one would fetch
  // data for biz-1.
  EXPECT_EQ(refreshes(1), std::vector<std::string>{"biz-3"});
}

TEST_F(OpenBusinessTest, UnconfirmedSwitchFromDataToANeverOpenedBusinessIsRefused) {
  give_open_business_data();
  SessionWaiter waiter;
  // Drops earlier output so that the single error line expected below belongs to this switch.
  output().clear();

  // The refusal needs all three facts the text names: no confirmation, data in the open business
  // and no database for the target.
  EXPECT_EQ(refused_switch_to("biz-9"),
            "the switch to business \"biz-9\" was refused: the backend has not confirmed it, business \"biz-1\" "
            "holds data and business \"biz-9\" has no database on this machine yet; business \"biz-1\" stays open");
  EXPECT_EQ(active(), json("biz-1"));
  // The refused switch must not leave a database behind, or the next attempt would pass the guard
  // as a business opened here before.
  EXPECT_FALSE(fs::exists(folder("biz-9") / "database.sqlite"));
  const std::vector<std::string> err = output().plain_lines(CapturedOutput::Stream::Err);
  ASSERT_EQ(err.size(), 1u);
  EXPECT_NE(err[0].find("[datos] Se ignora el cambio de negocio a Some(\"biz-9\")"), std::string::npos) << err[0];
  EXPECT_FALSE(waiter.woken(std::chrono::milliseconds(0)));
  EXPECT_TRUE(refreshes(0).empty());
}

TEST_F(OpenBusinessTest, BlankIdClosesTheBusinessOnlyWhenDefaultMayOpen) {
  give_open_business_data();
  EXPECT_THAT(refused_switch_to("  "), ::testing::StartsWith("the switch to the \"_default\" folder was refused: "));
  EXPECT_EQ(active(), json("biz-1")) << "refused: biz-1 has data and _default has no database";

  // With a database in "_default" one of the reasons for the refusal is gone, and the same request
  // passes.
  give_database(std::nullopt);
  switch_to("");
  EXPECT_EQ(active(), json(nullptr));
  EXPECT_FALSE(config::config_snapshot().business_id.has_value());
}

TEST_F(OpenBusinessTest, SwitchFromATaskHoldingTheReadSideIsRefusedAndChangesNothing) {
  // The guard would let this switch through, so the refusal can come from the lock alone.
  give_database("biz-2");
  output().clear();
  // Called directly and not through invoke, so it runs on the thread that holds the read side.
  // Waiting there for the write side would never end, hence an error instead of a wait.
  const auto switched = scope::with_switch_read_lock([&] { return switch_local_business("biz-2"); });
  ASSERT_FALSE(switched.has_value());
  EXPECT_THAT(switched.error(), ::testing::StartsWith("the switch to business \"biz-2\" was refused: "));
  EXPECT_THAT(switched.error(), ::testing::EndsWith("; business \"biz-1\" stays open"));
  EXPECT_EQ(active(), json("biz-1"));
  EXPECT_FALSE(output().plain_lines(CapturedOutput::Stream::Err).empty());
}

// The front end goes on after a refused switch: what it records next must
// land in the business that is still open, never in the refused one.
TEST_F(OpenBusinessTest, ASaleAfterARefusedSwitchLandsInTheOpenBusiness) {
  commands::register_sales_commands();
  auto history = db::init_sales_database();
  ASSERT_TRUE(history.has_value()) << history.error();
  insert_product("p1");
  // Gives biz-1 enough data for the guard to refuse biz-2, which has neither a confirmation nor a
  // database.
  give_open_business_data();

  EXPECT_FALSE(refused_switch_to("biz-2").empty());
  const commands::Reply sale = invoke(
      "create_sale", {{"sale", {{"id", "after-refusal"},
                                {"items", json::array({{{"productId", "p1"}, {"productName", "Café"},
                                                        {"productUnitPrice", 3500}, {"quantity", 1}}})},
                                {"destination", "Mesa"}}}});
  ASSERT_TRUE(sale.has_value()) << sale.error().dump() << output().err();
  EXPECT_EQ(config::config_snapshot().business_id, std::optional<std::string>("biz-1"));
  // Read from the database of biz-1, still the open one; the next check shows that no database was
  // created for biz-2.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sales WHERE id = 'after-refusal'"), 1);
  EXPECT_FALSE(fs::exists(folder("biz-2") / "database.sqlite"));
  // Its push goes up for biz-1 before the world goes.
  EXPECT_TRUE(support::eventually([&] { return server().sale_recorded_count("biz-1", "after-refusal") == 1; }));
  // and settles before the world goes.
  EXPECT_TRUE(support::eventually([&] {
    // The server having the sale is not the end of the push: the row has to go, the registry of
    // running pushes has to empty and the sale has to get its sync time.
    return outbox_count() == 0 && outbox::testing::registry_size() == 0 && sale_synced_at("after-refusal").has_value();
  }));
  settle_background_work();
}

TEST_F(OpenBusinessTest, ConfirmedOnlyWhenTheTokenClaimIsTheTarget) {
  auto token = [](std::optional<std::string> bid) {
    support::TokenClaims claims;
    claims.bid = std::move(bid);
    return support::mint_token(claims);
  };
  // The claim must equal the target exactly. " biz-2" with a space does not confirm, nor does a
  // token without a claim, a missing token or one that cannot be decoded.
  EXPECT_TRUE(switch_confirmed("biz-2", token("biz-2")));
  EXPECT_FALSE(switch_confirmed("biz-2", token("biz-1")));
  EXPECT_FALSE(switch_confirmed("biz-2", token(" biz-2")));
  EXPECT_FALSE(switch_confirmed("biz-2", token(std::nullopt)));
  EXPECT_FALSE(switch_confirmed("biz-2", std::nullopt));
  // Closing the business has no target to match, so no token can confirm it.
  EXPECT_FALSE(switch_confirmed(std::nullopt, token("biz-2")));
  EXPECT_FALSE(switch_confirmed("biz-2", std::string("not-a-token")));
}

TEST_F(OpenBusinessTest, ActiveBusinessIsTheTrimmedSettingOrNull) {
  struct Case {
    std::optional<std::string> stored;
    json expected;
  };
  // The stored text is trimmed on reading, and a text of blanks counts as no business open.
  for (const Case& c : std::vector<Case>{{" biz-1 ", "biz-1"}, {"\tbiz-2", "biz-2"}, {"   ", nullptr},
                                         {"", nullptr}, {std::nullopt, nullptr}}) {
    SCOPED_TRACE(c.stored.value_or("(absent)"));
    change_settings([&](config::Config& s) { s.business_id = c.stored; });
    EXPECT_EQ(active(), c.expected);
  }
}

TEST_F(OpenBusinessTest, BusinessIdMustBeAText) {
  for (const char* name : {"switch_local_business", "get_pending_uploads"}) {
    // Null is refused like a missing key or a number: closing the business takes a blank text, not
    // null.
    for (const json& args : {json::object(), json{{"businessId", 5}}, json{{"businessId", nullptr}}}) {
      SCOPED_TRACE(std::string(name) + " " + args.dump());
      const commands::Reply reply = invoke(name, args);
      ASSERT_FALSE(reply.has_value());
      EXPECT_TRUE(reply.error().get<std::string>().starts_with(std::string("invalid args `businessId` for command `") +
                                                               name + "`: "))
          << reply.error();
    }
  }
  EXPECT_EQ(active(), json("biz-1"));
}

TEST_F(OpenBusinessTest, PendingUploadsCountEveryOutboxRowAndTheLegacyQueue) {
  queue_row("sale", "s-1", "create", sale_payload("s-1"));
  queue_row("sale", "s-2", "create", sale_payload("s-2"));
  const std::int64_t dead = queue_row("sale", "s-3", "create", sale_payload("s-3"));
  // Marks the third row as given up; it still has to count, because its sale has not reached the
  // server.
  exec("UPDATE outbox SET dead_at = '2027-01-15T12:00:00Z', last_error = 'Forbidden' WHERE id = " +
       std::to_string(dead));
  {
    // The block closes this connection before the switch below changes the open folder.
    auto sync = db::init_sync_db();
    ASSERT_TRUE(sync.has_value()) << sync.error().text();
    for (int i = 0; i < 2; ++i) {
      auto done = sync->execute(
          "INSERT INTO pending_sync (action, url, data, created_at) VALUES ('create', 'sales', '{}', "
          "'2027-01-15T12:00:00Z')");
      ASSERT_TRUE(done.has_value()) << done.error().text();
    }
  }
  // The open business's folder is switched away from first: the count reads
  // any business's folder.
  give_database("biz-2");
  switch_to("biz-2");
  ASSERT_EQ(active(), json("biz-2"));

  // Three outbox rows, the dead one included, plus two legacy rows make 5. The padded id is
  // trimmed before its folder is looked up.
  EXPECT_EQ(invoke("get_pending_uploads", {{"businessId", " biz-1 "}}).value_or(json()), json(5));
  EXPECT_EQ(invoke("get_pending_uploads", {{"businessId", "never-here"}}).value_or(json()), json(0));
  // Counting must not create the folder of a business that was never opened here.
  EXPECT_FALSE(fs::exists(folder("never-here")));
}

}  // namespace
}  // namespace belmo::business
