/*
 * Exercises the direct push of one queued update. A row goes into the outbox, decide_direct_update
 * gives a ticket for it, and push_direct_update consumes the ticket and sends one PUT or nothing.
 * The outcome is read in three places: the requests the backend saw, the row left in the outbox,
 * and the follow-ups recorded by a hook. Whether the marker fields travel depends on the sequence
 * capability, so that is reset around each test.
 */
#include "outbox/update_push.hpp"

#include "outbox/base.hpp"
#include "outbox/direct.hpp"
#include "outbox/outbox_fixture.hpp"
#include "outbox/sequence_capability.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>

namespace belmo::outbox {
namespace {

using support::PathPattern;

class UpdatePushTest : public test::OutboxTest {
 protected:
  void SetUp() override {
    OutboxTest::SetUp();
    outbox::testing::reset_capabilities();
    outbox::testing::clear_in_flight_rows();
    // Records the follow-ups instead of acting on them; the mutex lets the hook run on another
    // thread than the test's.
    hooks::set_resolve_deferred_after_upload([this](const hooks::UploadFollowUp& f) {
      std::lock_guard lock(mutex_);
      follow_ups_.push_back(f);
    });
    // The stored price of 3000 is the one marked() names as its base, so the queued edits start
    // from what the backend holds.
    backend_.with_state(test::kBusiness, [](support::BusinessState& s) {
      s.upsert("products", "p1", {{"id", "p1"}, {"name", "Café"}, {"price", 3000}});
    });
  }
  void TearDown() override {
    outbox::testing::reset_capabilities();
    OutboxTest::TearDown();
  }

  // An update with its marker: "base", "editedAt" and "editId" travel or are dropped together,
  // while name and price are the change itself.
  static nlohmann::json marked(int price) {
    return {{"name", "Café"}, {"price", price}, {"base", {{"price", 3000}}}, {"editedAt", "2027-01-01T00:00:00+00:00"},
            {"editId", "e-1"}};
  }

  // Queues an update of p1 and pushes it through its ticket.
  std::int64_t push(const nlohmann::json& payload) {
    const auto id = queue_row("product", "p1", "update", payload);
    auto ticket = decide_direct_update(id, "product", "p1", "update", "");
    EXPECT_TRUE(ticket.has_value());
    // EXPECT does not stop the function, and ASSERT cannot be used in one that returns a value, so
    // an empty ticket is kept from being dereferenced here.
    if (ticket) push_direct_update(std::move(*ticket), *direct_update_path("product", "p1"));
    // Checked after each push, whether it settled, failed or sent nothing: neither the entity nor
    // the row may stay marked as in flight.
    EXPECT_FALSE(direct_attempt_in_flight("product", "p1"));
    EXPECT_TRUE(in_flight_outbox_ids().empty());
    return id;
  }

  std::vector<support::Request> puts() const { return backend_.requests("PUT", "products/{id}"); }

  std::vector<hooks::UploadFollowUp> follow_ups() {
    std::lock_guard lock(mutex_);
    return follow_ups_;
  }

  std::mutex mutex_;
  std::vector<hooks::UploadFollowUp> follow_ups_;
};

TEST(DirectUpdatePath, EntityPaths) {
  EXPECT_EQ(direct_update_path("category", "k1"), "categories/k1");
  // The slash in the id is escaped, so "o/1" stays one path segment; an entity without a direct
  // path, such as a sale, gives nullopt.
  EXPECT_EQ(direct_update_path("order", "o/1"), "orders/o%2F1");
  EXPECT_EQ(direct_update_path("table", "t1"), "tables/t1");
  EXPECT_EQ(direct_update_path("sale", "s1"), std::nullopt);
}

TEST_F(UpdatePushTest, MarkerTravelsOnlyWhenTheBackendSpeaksSequences) {
  struct Case {
    const char* name;
    std::optional<nlohmann::json> health;
    nlohmann::json payload;
    bool keeps_marker;
    size_t health_requests;
  };
  // In the last case the health endpoint has no reply to give, and the expected count of 0 shows
  // that a payload without a marker is sent without asking.
  const std::vector<Case> cases = {
      {"supported", support::FakeOutboxApi::health_reply(true), marked(3100), true, 1},
      {"not supported", support::FakeOutboxApi::health_reply(false), marked(3200), false, 1},
      {"no marker: no probe, sent as is", std::nullopt, {{"name", "Café"}, {"price", 3300}}, false, 0},
  };
  for (const auto& c : cases) {
    // Without the reset the first case's Supported verdict would answer for the second; the
    // cleared journal keeps the request counts to one case.
    outbox::testing::reset_capabilities();
    backend_.clear_journal();
    server().set_health(c.health);
    follow_ups_.clear();
    const auto id = push(c.payload);

    ASSERT_EQ(puts().size(), 1u) << c.name;
    const nlohmann::json sent = puts()[0].json_body();
    nlohmann::json expected = c.payload;
    // For the payload that never had a marker, erasing the absent keys changes nothing.
    if (!c.keeps_marker) {
      expected.erase("base");
      expected.erase("editedAt");
      expected.erase("editId");
    }
    EXPECT_EQ(sent, expected) << c.name;
    EXPECT_EQ(backend_.count("GET", "sync/health"), c.health_requests) << c.name;
    EXPECT_FALSE(outbox_row(id).has_value()) << c.name << ": the row is settled";

    const auto f = follow_ups();
    ASSERT_EQ(f.size(), 1u) << c.name;
    EXPECT_FALSE(f[0].rejected);
    EXPECT_EQ(f[0].op, "update");
    EXPECT_EQ(f[0].entity_id, "p1");
    // Text can be compared because nlohmann::json keeps object keys sorted; the marker is still in
    // it even when the PUT went without.
    EXPECT_EQ(f[0].payload, c.payload.dump()) << "the follow-up gets the payload as queued";
    ASSERT_TRUE(f[0].reply.has_value());
    EXPECT_EQ((*f[0].reply)["result"]["price"], c.payload["price"]);
  }
}

TEST_F(UpdatePushTest, UnknownCapabilityLeavesTheRowForTheDrain) {
  // With each health request dropped, the capability stays Unknown, and a marked payload can be
  // sent neither with nor without its marker.
  backend_.script("GET", "sync/health").drop_connection().persistent();
  const auto id = push(marked(3100));
  EXPECT_TRUE(puts().empty());
  const auto stored = outbox_row(id);
  ASSERT_TRUE(stored.has_value());
  // Nothing was sent, so no attempt is counted and the row waits as if the direct push had not
  // happened.
  EXPECT_EQ(stored->row.attempts, 0);
  EXPECT_FALSE(stored->dead_at.has_value());
  EXPECT_TRUE(follow_ups().empty());
}

TEST_F(UpdatePushTest, MergedRowSendsNothing) {
  const auto id = queue_row("product", "p1", "update", marked(3100));
  auto ticket = decide_direct_update(id, "product", "p1", "update", "");
  ASSERT_TRUE(ticket.has_value());
  // The ticket is already out when its row disappears, so the push has to look at the row again
  // before sending.
  exec("DELETE FROM outbox WHERE id = " + std::to_string(id));  // merged by the drain meanwhile
  // Only what the push itself prints is searched below.
  output().clear();
  push_direct_update(std::move(*ticket), "products/p1");
  EXPECT_TRUE(puts().empty());
  EXPECT_NE(output().out().find(fmt::format(
                "Outbox #{}: la fila ya no está (fusionada o resuelta); el intento directo no envía nada", id)),
            std::string::npos);
  // The early exit has to release the claim taken with the ticket, just as a completed push does.
  EXPECT_FALSE(direct_attempt_in_flight("product", "p1"));
  EXPECT_TRUE(in_flight_outbox_ids().empty());
}

TEST_F(UpdatePushTest, PiggybackedEventsRequestAPull) {
  mark_sequence_supported();
  push({{"price", 3100}});
  // Looks at the flag without taking it, before the second push gets a reply that carries an
  // event.
  EXPECT_FALSE(pull_requested().load()) << "a reply without \"sync\" asks for nothing";

  const nlohmann::json event = {{"id", "ev-1"},
                                {"module", "PRODUCT"},
                                {"type", "UPDATE"},
                                {"createdAt", "2027-01-01T00:00:00Z"},
                                {"data", {{"id", "p2"}}}};
  // Answers just the next PUT: its "sync" part says the client is not synced and brings one event
  // about another product, p2.
  backend_.script("PUT", "products/{id}")
      .json({{"result", {{"id", "p1"}}}, {"sync", {{"isSynced", false}, {"staleVersion", false}, {"data", {event}}}}})
      .once();
  push({{"price", 3200}});
  EXPECT_TRUE(take_pull_requested());
}

TEST_F(UpdatePushTest, RefusedUpdateGoesDeadAndResolvesTheDeferredChangeAsRejected) {
  mark_sequence_supported();
  // A refusal with a code is final: the row stays in the outbox but gets dead_at, and the
  // follow-up is marked rejected and has no reply.
  server().refuse_with_code("PUT", "products/{id}", 409, "PRODUCT_DELETED", "El producto fue eliminado");
  const auto id = push({{"price", 3100}});
  const auto stored = outbox_row(id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->dead_at.has_value());
  const auto f = follow_ups();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_TRUE(f[0].rejected);
  EXPECT_FALSE(f[0].reply.has_value());
}

TEST_F(UpdatePushTest, TransientFailureKeepsTheSentAttemptAndNoFollowUp) {
  mark_sequence_supported();
  // A 503 is worth another try, so the row stays alive; a follow-up now would settle the change
  // too early.
  backend_.script("PUT", "products/{id}").status(503).once();
  const auto id = push(marked(3100));
  const auto stored = outbox_row(id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->row.attempts, 1) << "counted once, when the marked row was sent";
  EXPECT_FALSE(stored->dead_at.has_value());
  EXPECT_TRUE(follow_ups().empty());
}

}  // namespace
}  // namespace belmo::outbox
