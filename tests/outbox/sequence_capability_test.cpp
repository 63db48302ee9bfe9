/*
 * Exercises the cached answer to whether the backend speaks sequences, and the credit note answer
 * that comes out of the same health reply. The fixture replaces the monotonic clock with a counter
 * moved by hand, so cache lifetimes are checked without sleeping. A test sets the fake server's
 * health reply, asks for a capability, and where caching matters counts the health requests to
 * tell a stored answer from a fresh one. Capability state is reset around each test, so no verdict
 * carries over.
 */
#include "outbox/sequence_capability.hpp"

#include "http/reply_reader.hpp"
#include "outbox_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <string>

namespace belmo::outbox::test {
namespace {

using namespace std::chrono_literals;
using Cap = SequenceCapability;
using Credit = VoidCreditNoteCapability;

class SequenceCapabilityTest : public OutboxTest {
 protected:
  void SetUp() override {
    OutboxTest::SetUp();
    testing::reset_capabilities();
    // Starts at the real time; from here on the clock moves only through advance().
    now_.store(std::chrono::steady_clock::now().time_since_epoch().count());
    testing::set_monotonic_clock([this] {
      return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(now_.load()));
    });
  }
  void TearDown() override {
    // The clock lambda captured this and reads now_, so it has to be replaced before the fixture
    // is destroyed.
    testing::set_monotonic_clock({});
    testing::reset_capabilities();
    // One test chains a lambda that refers to a local of its own body; left installed, a later
    // sequence header would write to a dead variable.
    http::set_write_seq_listener({});
    OutboxTest::TearDown();
  }
  // now_ holds raw steady_clock ticks, so the seconds are converted before they are added.
  void advance(std::chrono::seconds by) {
    now_.fetch_add(std::chrono::duration_cast<std::chrono::steady_clock::duration>(by).count());
  }
  std::size_t health_requests() const { return backend_.requests("GET", "sync/health").size(); }

  std::atomic<std::chrono::steady_clock::rep> now_{0};
};

TEST_F(SequenceCapabilityTest, AHealthReplyWithPrunedThroughSeqMakesItSupportedForGood) {
  // The key is present with a null value: its presence decides, not what it holds.
  server().set_health(nlohmann::json{{"status", "ok"}, {"prunedThroughSeq", nullptr}});
  EXPECT_EQ(sequence_capability(), Cap::Unknown);
  EXPECT_EQ(probe_sequence_capability(), Cap::Supported);
  EXPECT_EQ(probe_sequence_capability(), Cap::Supported);
  advance(10000s);
  EXPECT_EQ(probe_sequence_capability(), Cap::Supported);
  EXPECT_EQ(health_requests(), 1u);
}

TEST_F(SequenceCapabilityTest, AReplyWithoutTheKeyIsNotSupportedUntilASequenceHeaderArrives) {
  server().set_health(support::FakeOutboxApi::health_reply(false, std::nullopt));
  EXPECT_EQ(probe_sequence_capability(), Cap::NotSupported);
  // A verdict drawn from a proper reply outlasts the 600 s after which one drawn from refusals is
  // asked again.
  advance(3600s);
  EXPECT_EQ(probe_sequence_capability(), Cap::NotSupported);
  EXPECT_EQ(health_requests(), 1u);
  // A reply carrying "x-sync-seq" reaches the listener the start-up installs.
  int chained = 0;
  install_sequence_capability_listener([&chained](std::int64_t, auto) { ++chained; });
  http::ReplyHeaders reply_headers;
  reply_headers.add("x-sync-seq", "12");
  http::report_sequence_headers(reply_headers);
  EXPECT_EQ(sequence_capability(), Cap::Supported);
  EXPECT_EQ(chained, 1);
}

TEST_F(SequenceCapabilityTest, ThreeRefusedProbesConcludeNotSupportedAndTheVerdictAgesOut) {
  server().set_health(std::nullopt);  // 404
  EXPECT_EQ(probe_sequence_capability(), Cap::Unknown);
  EXPECT_EQ(probe_sequence_capability(), Cap::Unknown);
  EXPECT_EQ(probe_sequence_capability(), Cap::NotSupported);
  EXPECT_EQ(health_requests(), 3u);
  // 599 s still answers from the cache; the one second added below makes 600 and lets the next
  // probe ask again.
  advance(599s);
  EXPECT_EQ(probe_sequence_capability(), Cap::NotSupported);
  EXPECT_EQ(health_requests(), 3u);
  advance(1s);
  server().set_health(support::FakeOutboxApi::health_reply(true));
  EXPECT_EQ(probe_sequence_capability(), Cap::Supported);
  EXPECT_EQ(health_requests(), 4u);
  EXPECT_EQ(testing::probe_failures(), 0u);
}

TEST_F(SequenceCapabilityTest, NetworkFailuresAndOfflineProbesNeverCount) {
  go_offline();
  EXPECT_EQ(probe_sequence_capability(), Cap::Unknown);
  EXPECT_EQ(testing::probe_failures(), 0u);
  go_online();
  // Offline is still set from the dropped connection: a refusal now does not
  // count either.
  ASSERT_TRUE(runtime::is_offline());
  backend_.script("GET", "sync/health").status(404).body("{}").once();
  EXPECT_EQ(probe_sequence_capability(), Cap::Unknown);
  EXPECT_EQ(testing::probe_failures(), 0u);
}

TEST_F(SequenceCapabilityTest, TheProbePassesOnTheCreditNoteCapability) {
  server().set_health(support::FakeOutboxApi::health_reply(true, true));
  probe_sequence_capability();
  EXPECT_EQ(void_credit_note_capability(), Credit::Present);
  testing::reset_capabilities();
  // The capability is the string "yes" here, not a boolean, and reads as absent although the key
  // is there.
  server().set_health(nlohmann::json{{"prunedThroughSeq", 1}, {"capabilities", {{"saleVoidCreditNote", "yes"}}}});
  probe_sequence_capability();
  EXPECT_EQ(void_credit_note_capability(), Credit::Absent);
}

TEST_F(SequenceCapabilityTest, TheCreditNoteAnswerIsCachedByItsKind) {
  server().set_health(support::FakeOutboxApi::health_reply(true, true));
  EXPECT_EQ(void_credit_note_capability(), Credit::Present);
  // Present is kept for 3600 s: 3599 gives no new request, one more second does.
  advance(3599s);
  EXPECT_EQ(void_credit_note_capability(), Credit::Present);
  EXPECT_EQ(health_requests(), 1u);
  advance(1s);
  server().set_health(support::FakeOutboxApi::health_reply(true, std::nullopt));
  EXPECT_EQ(void_credit_note_capability(), Credit::Absent);
  EXPECT_EQ(health_requests(), 2u);
  // Absent is kept for a shorter time, 600 s, checked on both sides in the same way.
  advance(599s);
  EXPECT_EQ(void_credit_note_capability(), Credit::Absent);
  EXPECT_EQ(health_requests(), 2u);
  advance(1s);
  // Unreachable: the cached value stands, and nobody asks again for 20 s.
  go_offline();
  EXPECT_EQ(void_credit_note_capability(), Credit::Absent);
  EXPECT_EQ(void_credit_note_capability(), Credit::Absent);
  go_online();
  runtime::testing::reset_connectivity();
  advance(19s);
  EXPECT_EQ(void_credit_note_capability(), Credit::Absent);
  // Taken after the quiet 19 s, so the final check counts one new request however many the
  // unreachable spell left in the journal.
  const auto asked = health_requests();
  advance(1s);
  server().set_health(support::FakeOutboxApi::health_reply(true, true));
  EXPECT_EQ(void_credit_note_capability(), Credit::Present);
  EXPECT_EQ(health_requests(), asked + 1);
}

}  // namespace
}  // namespace belmo::outbox::test
