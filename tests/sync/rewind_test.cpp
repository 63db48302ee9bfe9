/*
 * Checks how an event received again after a sequence rewind is decided when its entity may no
 * longer exist. Each test prepares local rows, seeded server records or scripted replies, passes
 * an event to confirm_rewound_create, and compares the decision, the printed warnings and the
 * number of GETs. The outcomes are to skip the event as applied, to apply a CREATE built from the
 * server's record, or to leave it unapplied for a retried rewind. Verdicts, pauses between reads
 * and the retry flag carry over from one call to the next, so the order of calls within a test
 * matters.
 */
#include "sync/remote_entity_fixture.hpp"

#include "runtime/connectivity.hpp"
#include "sync/rewind.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>

namespace belmo::sync::test {
namespace {

using nlohmann::json;
using records::SyncEventType;
using records::SyncModule;
using Decision = RewindDecision::Kind;
using util::log::Stream;

// Also printed when the server could not be reached, not just when it answered that the entity is
// absent.
constexpr const char* kGoneMessage = "[sync] ventana rebobinada: {} {} no se inserta (el servidor no confirma que siga vivo)";
constexpr const char* kFailedMessage =
    "[sync] ventana rebobinada: {} {} no se inserta (el servidor respondió con error al confirmar)";
constexpr const char* kMissingReadMessage =
    "[sync] ventana rebobinada: {} {} sin confirmar (el backend no tiene todavía la lectura por id nueva); se "
    "reintenta el rebobinado cuando la tenga";

// The pattern arrives as a run-time pointer, so fmt::runtime is needed and its two placeholders
// are checked only when the line is formatted. Tests compare whole lines, so wording and
// punctuation must match exactly.
std::string line(const char* pattern, std::string_view module, std::string_view id) {
  return fmt::format(fmt::runtime(pattern), module, id);
}

class RewindTest : public RemoteEntityTest {
 protected:
  // The base fixture is set up first because the settings and the output capture come from it. The
  // output is cleared last so that setup messages are not counted as warnings.
  void SetUp() override {
    RemoteEntityTest::SetUp();
    ::belmo::sync::testing::set_rewind_clock([this] { return std::chrono::steady_clock::now() + skew(); });
    // A rewind was made and has its ceiling: a retry can be flagged.
    change_settings([](config::Config& c) {
      c.sync_seq = 300;
      c.seq_rewind_done = true;
      c.seq_rewind_ceiling = 2300;
    });
    output().clear();
  }

  // Offset added to the real steady clock. Real time still passes underneath, so tests stop at
  // least a second short of a limit and then step past it.
  std::chrono::steady_clock::duration skew() const { return std::chrono::seconds(monotonic_seconds_.load()); }
  void advance_monotonic(std::chrono::seconds by) { monotonic_seconds_ += by.count(); }

  RewindDecision confirm(SyncModule module, SyncEventType type, json data) {
    return confirm_rewound_create(event(module, type, std::move(data)));
  }
  std::vector<std::string> warnings() { return output().plain_lines(Stream::Err); }
  // Counts reads of any path, so zero proves that nothing was asked at all, which a count for one
  // collection would not.
  size_t all_gets() { return backend_.count("GET", support::PathPattern::any()); }
  bool retry_flagged() { return config::config_snapshot().seq_rewind_retry == true; }
  // Orders dated with this fall in the current business day; an older date would be skipped
  // locally before the server is asked.
  static std::string today() { return util::to_rfc3339(util::now()); }

  // Moves only the clock used by the rewind code. The wall clock that sets the business day is
  // changed separately through clock().
  std::atomic<std::int64_t> monotonic_seconds_{0};
};

TEST_F(RewindTest, EventsDecidedLocallyAreRecordedWithoutAsking) {
  // The business day is cut in local time, so without a fixed zone the order cases would depend on
  // the machine running them.
  belmo::test::ScopedTimeZone zone("America/Bogota");
  clock().set(*util::parse_rfc3339("2026-03-10T14:00:00Z"));  // 09:00 local
  insert_product("p-here");
  queue_row("product", "p-deleted", "delete", {{"id", "p-deleted"}});
  // The row id is kept to mark this delete as dead below. A delete that was given up on still
  // counts as a local deletion, so its order must not come back.
  const auto dead = queue_row("order", "o-deleted", "delete", {{"id", "o-deleted"}});
  exec("UPDATE outbox SET dead_at = '2026-03-10T13:00:00+00:00' WHERE id = " + std::to_string(dead));

  struct Case {
    const char* what;
    SyncModule module;
    SyncEventType type;
    json data;
  };
  // Each row must be settled without a read. The "no id" row carries the number 4 where a text id
  // is expected, and the delete carries a bare string instead of an object. The rows from category
  // to recipe are skipped even though nothing was asked about them.
  const std::vector<Case> cases = {
      {"exists here", SyncModule::Product, SyncEventType::UPDATE, {{"id", "p-here"}, {"name", "Otro"}}},
      {"company", SyncModule::Company, SyncEventType::UPDATE, {{"id", "c"}}},
      {"no id", SyncModule::Product, SyncEventType::CREATE, {{"id", 4}}},
      {"no local table", SyncModule::StockMovement, SyncEventType::CREATE, {{"id", "m1"}}},
      {"unknown module", SyncModule::IngredientYield, SyncEventType::CREATE, {{"id", "y1"}}},
      {"delete", SyncModule::Supplier, SyncEventType::DELETE, "s-missing"},
      {"deleted here", SyncModule::Product, SyncEventType::UPDATE, {{"id", "p-deleted"}}},
      {"delete died here", SyncModule::Order, SyncEventType::CREATE, {{"id", "o-deleted"}, {"createdAt", today()}}},
      {"order of an earlier business day", SyncModule::Order, SyncEventType::CREATE,
       {{"id", "o-old"}, {"createdAt", "2026-03-10T07:59:59Z"}}},  // 02:59 local: the 9th
      {"category", SyncModule::Category, SyncEventType::CREATE, {{"id", "cat-1"}, {"name", "Bebidas"}}},
      {"customer", SyncModule::Customer, SyncEventType::CREATE, {{"id", "c1"}, {"name", "Ana"}}},
      {"zone", SyncModule::Zone, SyncEventType::CREATE, {{"id", "z1"}}},
      {"table", SyncModule::Table, SyncEventType::CREATE, {{"id", "t1"}}},
      {"sale", SyncModule::Sale, SyncEventType::CREATE, {{"id", "v1"}}},
      {"ingredient", SyncModule::Ingredient, SyncEventType::CREATE, {{"id", "i1"}}},
      {"recipe", SyncModule::Recipe, SyncEventType::CREATE, {{"productId", "p-here"}}},
  };
  for (const auto& c : cases) {
    const auto decision = confirm(c.module, c.type, c.data);
    EXPECT_EQ(decision.kind, Decision::SkipAsApplied) << c.what;
    EXPECT_FALSE(decision.replacement.has_value()) << c.what;
  }
  // Checked before the order of today below, which does make a read.
  EXPECT_EQ(all_gets(), 0U);
  EXPECT_TRUE(warnings().empty());
  // The decision itself writes nothing: the event's name "Otro" has not reached the local product.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM products WHERE id = 'p-here' AND name = 'Café'"), 1);

  // The order of today (03:00 local or later) is asked for.
  seed("orders", "o-today", order("o-today", "pending", "2026-03-10T08:00:00Z"));
  // One second separates the two order cases: 07:59:59Z is 02:59:59 local and belongs to the 9th,
  // while 08:00:00Z is 03:00:00 and opens the business day of the 10th.
  EXPECT_EQ(confirm(SyncModule::Order, SyncEventType::CREATE, {{"id", "o-today"}, {"createdAt", "2026-03-10T08:00:00Z"}})
                .kind,
            Decision::ApplyReplacement);
}

TEST_F(RewindTest, AnEntityTheServerConfirmsIsCreatedFromItsCurrentRecord) {
  seed("suppliers", "s1", {{"name", "Lácteos del Valle"}, {"phone", "555"}});
  seed("expenses", "e1", {{"amount", 15000}, {"category", "rent"}});
  struct Case {
    SyncModule module;
    SyncEventType type;
    std::string id;
    std::string path;
  };
  // The expense arrives as an UPDATE to show that it too turns into a CREATE, since there is no
  // local row to update.
  for (const auto& c : std::vector<Case>{{SyncModule::Supplier, SyncEventType::CREATE, "s1", "suppliers"},
                                         {SyncModule::Expense, SyncEventType::UPDATE, "e1", "expenses"}}) {
    // The stale member exists only in the event. It would show up in the replacement if the
    // received data were merged with the server's record rather than replaced by it.
    const auto received = event(c.module, c.type, {{"id", c.id}, {"stale", true}});
    const auto decision = confirm_rewound_create(received);
    ASSERT_EQ(decision.kind, Decision::ApplyReplacement) << c.id;
    ASSERT_TRUE(decision.replacement.has_value());
    // Starting from a copy of the received event requires everything except type and data to pass
    // through unchanged.
    records::Event expected = received;
    expected.type = SyncEventType::CREATE;
    expected.data = *server_record(c.path, c.id);
    EXPECT_EQ(*decision.replacement, expected) << c.id;
  }
  EXPECT_TRUE(warnings().empty());
}

// The status must be exactly the text "pending": a capital letter, a number or a missing status
// all count as gone.
TEST_F(RewindTest, OnlyAPendingOrderIsAlive) {
  struct Case {
    std::string id;
    json status;  // null: the record has no status
    Decision decision;
  };
  const std::vector<Case> cases = {
      {"o-pending", "pending", Decision::ApplyReplacement}, {"o-finished", "finished", Decision::SkipAsApplied},
      {"o-canceled", "canceled", Decision::SkipAsApplied},  {"o-cancelled", "cancelled", Decision::SkipAsApplied},
      {"o-open", "Pending", Decision::SkipAsApplied},       {"o-number", 1, Decision::SkipAsApplied},
      {"o-none", nullptr, Decision::SkipAsApplied},
  };
  for (const auto& c : cases) {
    json record = order(c.id, "", today());
    // A record without a status is served by a one-time scripted reply, while the other cases are
    // seeded as server records.
    if (c.status.is_null()) {
      record.erase("status");
      backend_.script("GET", support::PathPattern("orders/" + c.id)).json({{"result", record}}).once();
    } else {
      record["status"] = c.status;
      seed("orders", c.id, record);
    }
    output().clear();
    const auto decision = confirm(SyncModule::Order, SyncEventType::UPDATE, {{"id", c.id}, {"createdAt", today()}});
    EXPECT_EQ(decision.kind, c.decision) << c.id;
    if (c.decision == Decision::SkipAsApplied) {
      EXPECT_EQ(warnings(), std::vector<std::string>{line(kGoneMessage, "Order", c.id)}) << c.id;
    } else {
      EXPECT_TRUE(warnings().empty());
      EXPECT_EQ(decision.replacement->data.value("status", ""), "pending");
    }
  }
  // One read per case shows that each order was judged by the server's record and not by a local
  // rule.
  EXPECT_EQ(gets("orders"), cases.size());
}

// Without the protocol, a missing product may only mean that the backend lacks the read by id, so
// absence proves nothing. The event stays unapplied and a retry is flagged. A missing supplier is
// already conclusive.
TEST_F(RewindTest, WithoutTheSequenceProtocolAMissingProductWaitsForARetriedRewind) {
  ASSERT_FALSE(retry_flagged());
  const auto first = confirm(SyncModule::Product, SyncEventType::CREATE, {{"id", "p1"}});
  EXPECT_EQ(first.kind, Decision::LeaveUnapplied);
  EXPECT_TRUE(retry_flagged());
  EXPECT_EQ(warnings(), std::vector<std::string>{line(kMissingReadMessage, "Product", "p1")});

  // The same product again in this rewind: no read, no message.
  output().clear();
  // The verdict belongs to the module and id, not to the event type: the CREATE was read, and this
  // UPDATE reuses its answer.
  EXPECT_EQ(confirm(SyncModule::Product, SyncEventType::UPDATE, {{"id", "p1"}}).kind, Decision::LeaveUnapplied);
  EXPECT_TRUE(warnings().empty());
  EXPECT_EQ(gets("products"), 1U);

  // A supplier the server lacks is gone, remembered as such.
  EXPECT_EQ(confirm(SyncModule::Supplier, SyncEventType::CREATE, {{"id", "s1"}}).kind, Decision::SkipAsApplied);
  EXPECT_EQ(warnings(), std::vector<std::string>{line(kGoneMessage, "Supplier", "s1")});
  output().clear();
  EXPECT_EQ(confirm(SyncModule::Supplier, SyncEventType::UPDATE, {{"id", "s1"}}).kind, Decision::SkipAsApplied);
  EXPECT_TRUE(warnings().empty());
  EXPECT_EQ(gets("suppliers"), 1U);

  // An empty reply cannot confirm anything either.
  backend_.script("GET", "expenses/{id}").status(200).body("").once();
  EXPECT_EQ(confirm(SyncModule::Expense, SyncEventType::CREATE, {{"id", "e1"}}).kind, Decision::LeaveUnapplied);

  // A retried rewind starts with no verdicts: the product is read again.
  clear_rewind_verdicts();
  seed("products", "p1", product("p1"));
  EXPECT_EQ(confirm(SyncModule::Product, SyncEventType::UPDATE, {{"id", "p1"}}).kind, Decision::ApplyReplacement);
  // The second read proves that the old verdict was dropped; had it been kept, the count would
  // still be 1.
  EXPECT_EQ(gets("products"), 2U);
}

// Once the protocol is supported, a product never seen, one removed on the server and an empty
// result object are all conclusive, so nothing waits for a retry.
TEST_F(RewindTest, WithTheSequenceProtocolAbsenceIsGone) {
  outbox::mark_sequence_supported();
  seed("products", "p-del", product("p-del"));
  entities().remove(outbox::test::kBusiness, "products", "p-del");
  backend_.script("GET", "expenses/{id}").status(200).body(R"({"result":{}})").once();
  const std::vector<std::pair<SyncModule, std::string>> cases = {
      {SyncModule::Product, "p-missing"}, {SyncModule::Product, "p-del"}, {SyncModule::Expense, "e-empty"}};
  for (const auto& [module, id] : cases) {
    EXPECT_EQ(confirm(module, SyncEventType::CREATE, {{"id", id}}).kind, Decision::SkipAsApplied) << id;
  }
  EXPECT_FALSE(retry_flagged());
  EXPECT_EQ(warnings().size(), cases.size());
}

TEST_F(RewindTest, AnUnansweredReadSparesTheNextMinuteOfReads) {
  // Every connection dropped: a retry on a fresh one must fail too.
  backend_.script("GET", "suppliers/{id}").drop_connection().persistent();
  EXPECT_EQ(confirm(SyncModule::Supplier, SyncEventType::CREATE, {{"id", "s1"}}).kind, Decision::SkipAsApplied);
  EXPECT_EQ(warnings(), std::vector<std::string>{line(kGoneMessage, "Supplier", "s1")});
  // The server answers normally again, so the skips that follow can come only from the pause and
  // not from another failed read.
  backend_.clear_scripts();
  runtime::testing::reset_connectivity();  // only the 60 s gate holds from here

  seed("suppliers", "s1", supplier("s1"));
  seed("products", "p2", product("p2"));
  advance_monotonic(std::chrono::seconds(59));
  output().clear();
  // Not remembered as a verdict: each event prints its own message, none reads.
  EXPECT_EQ(confirm(SyncModule::Supplier, SyncEventType::UPDATE, {{"id", "s1"}}).kind, Decision::SkipAsApplied);
  // The pause is shared by all modules tested here: a supplier's unanswered read also holds back
  // this product, which was never asked for.
  EXPECT_EQ(confirm(SyncModule::Product, SyncEventType::CREATE, {{"id", "p2"}}).kind, Decision::SkipAsApplied);
  EXPECT_EQ(warnings(), (std::vector<std::string>{line(kGoneMessage, "Supplier", "s1"), line(kGoneMessage, "Product", "p2")}));
  EXPECT_EQ(all_gets(), 1U);

  // 59 + 2 = 61 seconds, past the 60-second limit, so the supplier is read and found.
  advance_monotonic(std::chrono::seconds(2));
  EXPECT_EQ(confirm(SyncModule::Supplier, SyncEventType::UPDATE, {{"id", "s1"}}).kind, Decision::ApplyReplacement);
  EXPECT_EQ(all_gets(), 2U);
}

TEST_F(RewindTest, OfflineOrSlowServersAreUnreachable) {
  seed("products", "p1", product("p1"));
  runtime::record_network_failure();
  EXPECT_EQ(confirm(SyncModule::Product, SyncEventType::CREATE, {{"id", "p1"}}).kind, Decision::SkipAsApplied);
  EXPECT_EQ(all_gets(), 0U);
  runtime::testing::reset_connectivity();

  backend_.script("GET", "products/{id}").delay(std::chrono::seconds(4)).once();
  // Measured with the real clock, because the read has to give up by itself before the 4-second
  // reply arrives.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(confirm(SyncModule::Product, SyncEventType::CREATE, {{"id", "p1"}}).kind, Decision::SkipAsApplied);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(3900));
  // The output is not cleared between the two calls, so the offline skip and the slow one each
  // leave a line.
  EXPECT_EQ(warnings(), (std::vector<std::string>{line(kGoneMessage, "Product", "p1"), line(kGoneMessage, "Product", "p1")}));
  EXPECT_FALSE(retry_flagged());
}

// An error reply is an answer, so it has its own message and a shorter pause than a dropped
// connection.
TEST_F(RewindTest, AFailedReadSparesTheNextFifteenSeconds) {
  backend_.script("GET", "expenses/{id}").status(500).body(R"({"message":"boom"})").once();
  EXPECT_EQ(confirm(SyncModule::Expense, SyncEventType::CREATE, {{"id", "e1"}}).kind, Decision::SkipAsApplied);
  auto lines = warnings();
  ASSERT_EQ(lines.size(), 2U);
  // Only the start is compared, since the rest of the error text is not fixed here.
  EXPECT_TRUE(lines[0].starts_with("[sync] ventana rebobinada: error al confirmar expenses/e1: HttpStatus(500"))
      << lines[0];
  EXPECT_EQ(lines[1], line(kFailedMessage, "Expense", "e1"));

  seed("expenses", "e1", {{"amount", 1}});
  advance_monotonic(std::chrono::seconds(14));
  output().clear();
  EXPECT_EQ(confirm(SyncModule::Expense, SyncEventType::CREATE, {{"id", "e1"}}).kind, Decision::SkipAsApplied);
  // A single line this time: no read was made, so there is no new error to report, only the skip.
  EXPECT_EQ(warnings(), std::vector<std::string>{line(kFailedMessage, "Expense", "e1")});
  EXPECT_EQ(all_gets(), 1U);

  // 14 + 2 = 16 seconds, past the 15-second limit. The failure was never stored as a verdict, so
  // the same expense can now be confirmed.
  advance_monotonic(std::chrono::seconds(2));
  EXPECT_EQ(confirm(SyncModule::Expense, SyncEventType::CREATE, {{"id", "e1"}}).kind, Decision::ApplyReplacement);
}

}  // namespace
}  // namespace belmo::sync::test
