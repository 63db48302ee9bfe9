/*
 * Follows a failed send from its error to what is stored on the outbox row. The first half needs
 * no database: classify_sync_error maps operation, error and queue facts to a class, and further
 * tests cover the stored error text, the back-off and the choice of sales for a batch. The second
 * half writes rows through the fixture, applies a failure, a postponement or a settlement, and
 * reads them back. The facts have to be gathered before the classification, since the same error
 * can block, retry or kill a row depending on them.
 */
#include "outbox/classify.hpp"

#include "outbox/direct.hpp"
#include "outbox_fixture.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <vector>

namespace belmo::outbox::test {
namespace {

using http::CommandError;
using C = SyncErrorClass;

// ---- the classification as a pure table ----

struct ClassCase {
  CommandError error;
  std::string op;
  // Facts about the queue and the local tables, handed in ready-made so that the table needs
  // neither.
  ClassifyFacts facts;
  SyncErrorClass expected;
};

const ClassifyFacts kNone{};
const ClassifyFacts kOwnCreate{.own_create_queued = true};
// Both facts are set on purpose: the table expects Blocked here, so a queued create outranks local
// existence, which alone gives Retry.
const ClassifyFacts kMissingQueued{.missing_create_queued = true, .missing_exists_locally = true};
const ClassifyFacts kMissingLocal{.missing_exists_locally = true};
const ClassifyFacts kAll{true, true, true};

// Precedence is what this table protects. A bare 500 is retried, but a 500 whose text names a
// missing reference is DeadNow when no fact supports it, and a 500 whose text carries
// business_id_required pauses for the session. The text therefore has to be examined before the
// status code.
TEST(ClassifySyncError, FollowsTheTableForEveryVariantAndOp) {
  // Some neighbouring rows differ on purpose. The conflict variant makes a delete Succeeded, while
  // a bare 409 makes it DeadNow. A text with both ORDER_FINISHED and PRODUCT_DELETED kills a
  // create, though PRODUCT_DELETED alone settles it, so the order code is decided first. A create
  // that gets NotFound dies even when kOwnCreate is given, whereas an update is then Blocked.
  const std::vector<ClassCase> cases = {
      // Session failures win over everything.
      {CommandError::unauthorized(), "create", kAll, C::PauseForSession},
      {CommandError::unauthorized(), "update", kNone, C::PauseForSession},
      {CommandError::api_error("business_id_required"), "create", kNone, C::PauseForSession},
      {CommandError::forbidden_because("No se pudo determinar el negocio"), "delete", kNone, C::PauseForSession},
      {CommandError::http_status(500, "x business_id_required"), "update", kNone, C::PauseForSession},
      // Missing references named in the text.
      {CommandError::api_error("Producto no encontrado: p1, p2"), "create", kMissingQueued, C::Blocked},
      {CommandError::api_error("Producto no encontrado: p1, p2"), "create", kMissingLocal, C::Retry},
      {CommandError::api_error("Producto no encontrado: p1, p2"), "create", kNone, C::DeadNow},
      {CommandError::http_status(409, "Insumo(s) no encontrado(s): i1"), "create", kMissingLocal, C::Retry},
      {CommandError::http_status(500, "Insumo(s) no encontrado(s): i1"), "create", kNone, C::DeadNow},
      // NotFound and its 404 form.
      {CommandError::not_found(), "create", kOwnCreate, C::DeadNow},
      {CommandError::not_found(), "update", kOwnCreate, C::Blocked},
      {CommandError::not_found(), "update", kNone, C::DeadNow},
      {CommandError::not_found(), "delete", kNone, C::Succeeded},
      {CommandError::not_found(), "finish", kOwnCreate, C::Blocked},
      {CommandError::not_found(), "finish", kNone, C::DeadNow},
      {CommandError::not_found(), "connect", kOwnCreate, C::DeadNow},
      {CommandError::http_status(404), "delete", kNone, C::Succeeded},
      {CommandError::http_status(404, "gone"), "update", kOwnCreate, C::Blocked},
      // Conflict.
      {CommandError::conflict(), "create", kNone, C::Succeeded},
      {CommandError::conflict(), "update", kOwnCreate, C::Blocked},
      {CommandError::conflict(), "update", kNone, C::DeadNow},
      {CommandError::conflict(), "delete", kNone, C::Succeeded},
      {CommandError::conflict(), "finish", kNone, C::Succeeded},
      {CommandError::conflict(), "reconcile", kNone, C::DeadNow},
      // Transient variants.
      {CommandError::unknown(), "create", kNone, C::Retry},
      {CommandError::network(), "update", kNone, C::Retry},
      {CommandError::timeout(), "delete", kNone, C::Retry},
      {CommandError::parse_error(), "finish", kNone, C::Retry},
      {CommandError::business_changed(), "connect", kNone, C::Retry},
      // Refusals.
      {CommandError::forbidden(), "create", kOwnCreate, C::DeadNow},
      {CommandError::api_error("precio inválido"), "update", kNone, C::DeadNow},
      {CommandError::forbidden_because("rol sin permiso"), "delete", kNone, C::DeadNow},
      // Coded 409s.
      {CommandError::http_status(409), "delete", kNone, C::DeadNow},
      {CommandError::http_status(409, "ORDER_FINISHED: ya cerrada"), "finish", kNone, C::Succeeded},
      {CommandError::http_status(409, "ORDER_FINISHED: ya cerrada"), "delete", kNone, C::Succeeded},
      {CommandError::http_status(409, "ORDER_FINISHED: ya cerrada"), "update", kOwnCreate, C::DeadNow},
      {CommandError::http_status(409, "ORDER_FINISHED PRODUCT_DELETED"), "create", kNone, C::DeadNow},
      {CommandError::http_status(409, "PRODUCT_DELETED: borrado"), "create", kNone, C::Succeeded},
      {CommandError::http_status(409, "PRODUCT_DELETED: borrado"), "delete", kNone, C::Succeeded},
      {CommandError::http_status(409, "PRODUCT_DELETED: borrado"), "update", kNone, C::DeadNow},
      {CommandError::http_status(409, "PRODUCT_DELETED: borrado"), "finish", kNone, C::DeadNow},
      {CommandError::http_status(409, "ORDER_ALREADY_CHARGED: otra caja"), "create", kNone, C::DeadNow},
      // Other statuses.
      {CommandError::http_status(500), "create", kNone, C::Retry},
      {CommandError::http_status(503, "mantenimiento"), "update", kNone, C::Retry},
      {CommandError::http_status(408), "delete", kNone, C::Retry},
      {CommandError::http_status(429), "finish", kNone, C::Retry},
      {CommandError::http_status(400), "create", kNone, C::DeadNow},
      {CommandError::http_status(422, "inválido"), "update", kOwnCreate, C::DeadNow},
  };
  // The entity is fixed to product, so these rows vary the operation, the error and the facts but
  // say nothing about other entities.
  for (const auto& c : cases) {
    EXPECT_EQ(classify_sync_error("product", c.op, c.error, c.facts), c.expected)
        << http::command_error_debug_fmt(c.error) << " op " << c.op;
  }
}

TEST(ClassifySyncError, OpIsCaseSensitiveAndClassesPrintTheirNames) {
  // Written with a capital, the operation is not taken for a delete, so NotFound gives DeadNow
  // here and not the Succeeded of the table.
  EXPECT_EQ(classify_sync_error("product", "Delete", CommandError::not_found(), kNone), C::DeadNow);
  EXPECT_EQ(sync_error_class_name(C::Succeeded), "Succeeded");
  EXPECT_EQ(sync_error_class_name(C::PauseForSession), "PauseForSession");
  // The numeric value is pinned as well, so moving Blocked within the enumeration fails here even
  // if its name stays the same.
  EXPECT_EQ(static_cast<int>(C::Blocked), 4);
}

TEST(OutboxErrorText, KeepsMissingReferenceMessagesAndOtherwiseTheDiagnosticForm) {
  // For a missing reference the variant name, the quotes and the surrounding white space are
  // dropped, leaving the bare message.
  EXPECT_EQ(outbox_error_text(CommandError::api_error("  Producto no encontrado: p1, p2 \n")),
            "Producto no encontrado: p1, p2");
  // The status code is lost in the stored text: this 409 reads just like an ApiError with the same
  // message.
  EXPECT_EQ(outbox_error_text(CommandError::http_status(409, "Insumo(s) no encontrado(s): i1")),
            "Insumo(s) no encontrado(s): i1");
  EXPECT_EQ(outbox_error_text(CommandError::network()), "Network");
  // This form is read back later: is_sale_batch_candidate decides on stored texts such as
  // HttpStatus(503, None), so a change of the format here also affects which sales may be batched.
  EXPECT_EQ(outbox_error_text(CommandError::http_status(503)), "HttpStatus(503, None)");
  EXPECT_EQ(outbox_error_text(CommandError::api_error("dice \"no\"")), "ApiError(\"dice \\\"no\\\"\")");
}

TEST(RetryDelay, DoublesFromThirtySecondsUpToFiveMinutes) {
  // The wait is 30 seconds times two to the power of the attempts, capped at 300: three attempts
  // give 240, and four would give 480 but stop at the cap. A negative count is treated as zero,
  // and 1000 must reach the cap without overflowing on the way.
  const std::vector<std::pair<std::int64_t, std::int64_t>> cases = {
      {0, 30}, {1, 60}, {2, 120}, {3, 240}, {4, 300}, {10, 300}, {1000, 300}, {-3, 30}};
  for (const auto& [attempts, seconds] : cases) EXPECT_EQ(retry_delay(attempts).count(), seconds) << attempts;
}

// ---- the batch choice ----

OutboxRow sale_row(std::int64_t id, std::int64_t seq, std::int64_t attempts, std::optional<std::string> last_error) {
  // The id also forms the entity id, so two rows built here belong to different sales unless a
  // test overwrites entity_id.
  OutboxRow row;
  row.id = id;
  row.seq = seq;
  row.entity = "sale";
  row.entity_id = fmt::format("s{}", id);
  row.op = "create";
  row.payload = "{}";
  row.attempts = attempts;
  row.last_error = std::move(last_error);
  return row;
}

TEST(SaleBatchCandidate, AdmitsFreshRowsAndOnlyTransientFailuresAfterThreeAttempts) {
  struct Case {
    std::int64_t attempts;
    std::optional<std::string> last_error;
    bool expected;
  };
  // With two attempts even Forbidden is admitted; from three on, the stored error text decides.
  // The rule is narrower than the Retry class: a 500 and Unknown are retried by
  // classify_sync_error but do not return to the batch. Spaces around the status are tolerated, as
  // in HttpStatus( 502 ), while a status that is not a number, or no error at all, shuts the row
  // out.
  const std::vector<Case> cases = {
      {2, "Forbidden", true},
      {5, "Network", true},
      {5, "Timeout", true},
      {3, "ParseError", true},
      {3, "Unauthorized", true},
      {3, "BusinessChanged", true},
      {3, "HttpStatus(503, None)", true},
      {3, "HttpStatus(429, Some(\"x\"))", true},
      {3, "HttpStatus( 502 )", true},
      {5, "Forbidden", false},
      {3, "HttpStatus(500, None)", false},
      {3, "HttpStatus(abc, None)", false},
      {3, "Unknown", false},
      {3, std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_sale_batch_candidate(sale_row(1, 1, c.attempts, c.last_error), std::nullopt), c.expected)
        << c.attempts << " " << c.last_error.value_or("<none>");
  }
  // Zero attempts and no bound rule out the other grounds for refusal, so the dead flag alone
  // decides here, and the entity alone decides for the product below.
  auto dead = sale_row(1, 1, 0, std::nullopt);
  dead.dead = true;
  EXPECT_FALSE(is_sale_batch_candidate(dead, std::nullopt));
  auto product = sale_row(1, 1, 0, std::nullopt);
  product.entity = "product";
  EXPECT_FALSE(is_sale_batch_candidate(product, std::nullopt));
}

TEST(SaleBatchCandidate, StaysAheadOfTheBound) {
  // Mind the argument order: sale_row takes the id before the seq, while QueuePosition takes the
  // seq before the id. This row is at {4, 9}, ahead of {5, 1} because the seq is compared first.
  EXPECT_TRUE(is_sale_batch_candidate(sale_row(9, 4, 0, std::nullopt), QueuePosition{5, 1}));
  EXPECT_TRUE(is_sale_batch_candidate(sale_row(2, 5, 0, std::nullopt), QueuePosition{5, 3}));
  // A row exactly at the bound is not ahead of it, so the comparison has to be strict.
  EXPECT_FALSE(is_sale_batch_candidate(sale_row(3, 5, 0, std::nullopt), QueuePosition{5, 3}));
  EXPECT_FALSE(is_sale_batch_candidate(sale_row(1, 6, 0, std::nullopt), QueuePosition{5, 3}));
}

TEST(SplitSaleBatchCandidates, SendsHeldBackSalesOneByOneInInputOrder) {
  // s2 has an older live row of its own (a held-back sale); p1 is no sale.
  auto s1 = sale_row(1, 1, 0, std::nullopt);
  auto older = sale_row(2, 2, 0, std::nullopt);
  older.op = "update";
  auto s2 = sale_row(3, 3, 0, std::nullopt);
  s2.entity_id = older.entity_id;
  auto tired = sale_row(4, 4, 7, "Forbidden");
  OutboxRow product = sale_row(5, 5, 0, std::nullopt);
  product.entity = "product";
  // The older row is left out of this list but is part of the index below. It is therefore not
  // returned in either half, yet it still holds back s2, which shares its entity id.
  const std::vector<OutboxRow> rows = {s1, s2, tired, product};
  const QueueIndex index = build_queue_index({s1, older, s2, tired, product});
  // No bound is given, so the three refusals come from the rows themselves: an older row of the
  // same sale, seven attempts ending in Forbidden, and an entity that is no sale.
  const auto split = split_sale_batch_candidates(rows, std::nullopt, index);
  ASSERT_EQ(split.batch.size(), 1u);
  EXPECT_EQ(split.batch[0].id, 1);
  ASSERT_EQ(split.one_by_one.size(), 3u);
  // The ids 3, 4 and 5 follow the order of the input list; grouping them by the reason for their
  // refusal would break this.
  EXPECT_EQ(split.one_by_one[0].id, 3);
  EXPECT_EQ(split.one_by_one[1].id, 4);
  EXPECT_EQ(split.one_by_one[2].id, 5);
}

// ---- the row updates, on a real database ----

class ClassifyRowsTest : public OutboxTest {
 protected:
  void SetUp() override {
    // The base set-up runs first, because the clock belongs to the fixture it prepares.
    OutboxTest::SetUp();
    clock();  // every test of the suite runs on the fixture's settable clock
  }
  util::Instant start() { return util::now(); }
  // The clock is read when the expectation is evaluated, which is after the row was written. The
  // exact comparisons below hold only while the clock stands still in between.
  std::string at(std::chrono::seconds offset) { return util::to_rfc3339(start() + offset); }
};

// The count passed in is stored as it is, not added to the old one, so a caller has to include the
// failure it is recording. The wait follows from that same count: 1 gives 60 seconds, while 4 and
// 1000 both give the cap of 300.
TEST_F(ClassifyRowsTest, RecordFailureStoresTheCountTheTextAndTheBackOff) {
  const auto a = queue_row("product", "p1", "update", {{"name", "x"}});
  const auto b = queue_row("product", "p2", "update", {{"name", "y"}});
  const auto c = queue_row("product", "p3", "update", {{"name", "z"}});
  auto conn = connect();
  ASSERT_TRUE(record_failure(conn, a, 1, "Network").has_value());
  ASSERT_TRUE(record_failure(conn, b, 4, "Timeout").has_value());
  ASSERT_TRUE(record_failure(conn, c, 1000, "Unknown").has_value());
  EXPECT_EQ(outbox_row(a)->next_attempt_at, at(std::chrono::seconds(60)));
  EXPECT_EQ(outbox_row(a)->row.attempts, 1);
  EXPECT_EQ(outbox_row(a)->row.last_error, "Network");
  EXPECT_EQ(outbox_row(b)->next_attempt_at, at(std::chrono::seconds(300)));
  EXPECT_EQ(outbox_row(c)->next_attempt_at, at(std::chrono::seconds(300)));
  EXPECT_EQ(outbox_row(c)->row.attempts, 1000);
}

TEST_F(ClassifyRowsTest, PostponingSpendsNoAttemptAndKeepsTheErrorWithoutAText) {
  const auto id = queue_row("product", "p1", "update", {{"name", "x"}});
  auto conn = connect();
  ASSERT_TRUE(record_failure(conn, id, 2, "Network").has_value());
  // Postponing uses a fixed wait of 60 seconds and replaces the back-off already stored, which for
  // two attempts was 120. Without a text the previous error stays in place.
  ASSERT_TRUE(postpone_row(conn, id, std::nullopt).has_value());
  EXPECT_EQ(outbox_row(id)->row.attempts, 2);
  EXPECT_EQ(outbox_row(id)->row.last_error, "Network");
  EXPECT_EQ(outbox_row(id)->next_attempt_at, at(std::chrono::seconds(60)));
  // Given a text, the error is replaced, but the count still stays at 2, so waiting for a session
  // does not bring the row closer to a longer back-off.
  ASSERT_TRUE(postpone_row_with_error(conn, id, "Unauthorized").has_value());
  EXPECT_EQ(outbox_row(id)->row.attempts, 2);
  EXPECT_EQ(outbox_row(id)->row.last_error, "Unauthorized");
}

// Two updates of one product are settled in turn, and both rows leave the queue. The second must
// find the note of the first and add no other, hence the count of one.
TEST_F(ClassifyRowsTest, RemovingASettledUpdateLeavesOneReconciliationNote) {
  const auto first = queue_row("product", "p1", "update", {{"name", "x"}});
  const auto second = queue_row("product", "p1", "update", {{"name", "y"}});
  auto conn = connect();
  remove_settled_row(conn, first, "product", "p1", "update", "ya estaba en el servidor");
  remove_settled_row(conn, second, "product", "p1", "update", "ya estaba en el servidor");
  EXPECT_EQ(outbox_count(), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM remote_deferred WHERE entity = 'product' AND entity_id = 'p1' "
                   "AND event_id = 'needs-reconcile'"),
            1);
  // A settled create leaves no note, unlike the updates above.
  const auto create = queue_row("zone", "z1", "create", {{"name", "Patio"}});
  remove_settled_row(conn, create, "zone", "z1", "create", "ya estaba en el servidor");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM remote_deferred WHERE entity = 'zone'"), 0);
}

TEST_F(ClassifyRowsTest, PostponingManyRowsKeepsAttemptsAndSaysSoOnce) {
  const auto a = queue_row("sale", "s1", "create", sale_payload("s1"));
  const auto b = queue_row("sale", "s2", "create", sale_payload("s2"));
  auto conn = connect();
  ASSERT_TRUE(record_failure(conn, a, 1, "Network").has_value());
  // Clearing the captured output lets the searches below see just what the postponing calls print.
  output().clear();
  // An empty list must stay silent. The check has to come before the next call, which does print
  // the line.
  postpone_rows_without_attempt(conn, {}, CommandError::network());
  EXPECT_EQ(output().out().find("sin red"), std::string::npos);
  postpone_rows_without_attempt(conn, {outbox_row(a)->row, outbox_row(b)->row}, CommandError::timeout());
  EXPECT_EQ(outbox_row(a)->row.attempts, 1);
  // The second row had not failed before, so its count stays at zero while it still receives the
  // error text and the wait.
  EXPECT_EQ(outbox_row(b)->row.attempts, 0);
  EXPECT_EQ(outbox_row(b)->row.last_error, "Timeout");
  EXPECT_EQ(outbox_row(b)->next_attempt_at, at(std::chrono::seconds(60)));
  std::vector<std::string> said;
  for (const auto& line : output().plain_lines(support::CapturedOutput::Stream::Out)) {
    if (line.find("sin red") != std::string::npos) said.push_back(line);
  }
  // One line covers both rows and carries their number, so a long queue does not fill the log.
  EXPECT_EQ(said, (std::vector<std::string>{
                      "Outbox: sin red (Timeout), 2 fila(s) esperan a la próxima vuelta sin gastar intento"}));
}

// A queue grown while the backend hung is postponed in slices, a waiting
// writer let in between them: every row waits, and the line counts them all.
TEST_F(ClassifyRowsTest, PostponingALongQueueGoesInSlicesAndMissesNoRow) {
  std::vector<OutboxRow> rows;
  for (int i = 0; i < 600; ++i) {
    const std::string id = fmt::format("s{}", i);
    rows.push_back(outbox_row(queue_row("sale", id, "create", sale_payload(id)))->row);
  }
  auto conn = connect();
  output().clear();
  int between = 0;
  // The callback runs between slices, not after the last one: two calls for 600 rows mean three
  // slices. It must find no open transaction, or another writer would still be kept waiting by the
  // slice just written.
  postpone_rows_without_attempt(conn, rows, CommandError::network(), [&] {
    EXPECT_FALSE(conn.in_transaction()) << "a slice is committed before the next writer goes in";
    ++between;
  });
  EXPECT_EQ(between, 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM outbox WHERE last_error = 'Network' AND attempts = 0"), 600);
  // One distinct time shows that the slices share the same moment to try again. SQL leaves nulls
  // out of this count, so the query above is the one that proves that the 600 rows were reached.
  EXPECT_EQ(scalar("SELECT COUNT(DISTINCT next_attempt_at) FROM outbox"), 1);
  EXPECT_NE(output().out().find("Outbox: sin red (Network), 600 fila(s) esperan"), std::string::npos);
}

TEST_F(ClassifyRowsTest, LocalExistenceLooksOnlyAtKnownKindsAndLiveProducts) {
  insert_product("p1");
  insert_product("p2");
  // The product row stays in its table with deleted_at set, so a lookup by id alone would wrongly
  // find p2.
  exec("UPDATE products SET deleted_at = '2027-01-01T00:00:00+00:00' WHERE id = 'p2'");
  exec("INSERT INTO zones (id, name) VALUES ('z1', 'Patio')");
  auto conn = connect();
  EXPECT_TRUE(reference_exists_locally(conn, "product", "p1"));
  EXPECT_FALSE(reference_exists_locally(conn, "product", "p2"));
  EXPECT_TRUE(reference_exists_locally(conn, "zone", "z1"));
  // The id z1 does exist, but as a zone: the kind decides where to look, and an id of another kind
  // is no match.
  EXPECT_FALSE(reference_exists_locally(conn, "table", "z1"));
  EXPECT_FALSE(reference_exists_locally(conn, "category", "p1"));
  // A lookup that cannot run (no such table) answers true.
  auto empty = db::Connection::open(":memory:");
  ASSERT_TRUE(empty.has_value());
  // In the table at the top, a missing reference that exists locally gives Retry where no fact at
  // all gives DeadNow. Answering true on a failed lookup thus leans towards keeping the row.
  EXPECT_TRUE(reference_exists_locally(*empty, "ingredient", "i1"));
}

TEST_F(ClassifyRowsTest, RejectionFactsComeFromTheIndexAndTheLocalTables) {
  insert_product("p1");
  // These rows exist just in memory: the index is built from them, while the local check reads the
  // products table through the connection.
  OutboxRow failing;
  failing.id = 10;
  failing.seq = 10;
  failing.entity = "sale";
  failing.entity_id = "s1";
  failing.op = "create";
  OutboxRow p2_create;
  p2_create.id = 3;
  p2_create.seq = 3;
  p2_create.entity = "product";
  p2_create.entity_id = "p2";
  p2_create.op = "create";
  auto conn = connect();
  const auto error = CommandError::api_error("Producto no encontrado: p1, p2");

  // The error names two products, and one is enough for each fact: p2 has its create queued at
  // position 3, ahead of the sale at 10, and p1 is in the local table.
  const auto queued = check_rejection_dependencies(build_queue_index({p2_create, failing}), failing, error, conn);
  EXPECT_EQ(queued, (ClassifyFacts{false, true, true}));
  EXPECT_EQ(classify_sync_error("sale", "create", error, queued), C::Blocked);

  // Without the create of p2 in the index, p1 still satisfies the local fact, so the class moves
  // from Blocked to Retry.
  const auto local = check_rejection_dependencies(build_queue_index({failing}), failing, error, conn);
  EXPECT_EQ(local, (ClassifyFacts{false, false, true}));
  EXPECT_EQ(classify_sync_error("sale", "create", error, local), C::Retry);

  // With the table emptied and no create queued, no fact is left to support waiting, and the same
  // error becomes final.
  exec("DELETE FROM products");
  const auto none = check_rejection_dependencies(build_queue_index({failing}), failing, error, conn);
  EXPECT_EQ(classify_sync_error("sale", "create", error, none), C::DeadNow);

  // The row's own create counts only when it is another row.
  OutboxRow own = failing;
  // Copied from the failing create, this row keeps its entity and entity id, so the create at
  // position 10 counts as its own create. In the second check the failing create is alone in the
  // index and must not count itself.
  own.op = "update";
  own.id = 11;
  own.seq = 11;
  EXPECT_TRUE(check_rejection_dependencies(build_queue_index({failing, own}), own, CommandError::not_found(), conn)
                  .own_create_queued);
  EXPECT_FALSE(
      check_rejection_dependencies(build_queue_index({failing}), failing, CommandError::not_found(), conn)
          .own_create_queued);
}

TEST_F(ClassifyRowsTest, ARejectedSaleClassedAsASessionPauseWaitsInsteadOfDying) {
  const auto id = queue_row("sale", "s1", "create", sale_payload("s1"));
  auto row = outbox_row(id)->row;
  auto conn = connect();
  // Empty facts would make an ordinary refusal final, but the session text is recognised first.
  // The row stays alive, spends no attempt and waits the fixed 60 seconds.
  EXPECT_EQ(settle_rejected_sale(conn, row, "business_id_required", {}), RejectedSaleOutcome::Paused);
  const auto stored = outbox_row(id);
  EXPECT_FALSE(stored->dead_at.has_value());
  EXPECT_EQ(stored->row.attempts, 0);
  EXPECT_EQ(stored->next_attempt_at, at(std::chrono::seconds(60)));
  // The server's message is stored in the ApiError form here, unlike the missing-reference
  // messages in the next test, which are stored bare.
  EXPECT_EQ(stored->row.last_error, "ApiError(\"business_id_required\")");
}

TEST_F(ClassifyRowsTest, ARejectedSaleIsPostponedRetriedOrKilledByItsClass) {
  insert_product("p1");
  const auto blocked = queue_row("sale", "s1", "create", sale_payload("s1"));
  const auto retried = queue_row("sale", "s2", "create", sale_payload("s2"));
  const auto refused = queue_row("sale", "s3", "create", sale_payload("s3"));
  auto conn = connect();
  const std::string missing = "Producto no encontrado: p9";
  // The facts are handed in directly, so p9 need not exist anywhere. The same message leads to two
  // outcomes: a queued create postpones the sale without spending an attempt, and local existence
  // alone retries it and counts one.
  EXPECT_EQ(settle_rejected_sale(conn, outbox_row(blocked)->row, missing, {false, true, false}),
            RejectedSaleOutcome::Postponed);
  EXPECT_EQ(settle_rejected_sale(conn, outbox_row(retried)->row, missing, {false, false, true}),
            RejectedSaleOutcome::Retried);
  // With no facts and an ordinary refusal the sale is marked dead but its row stays in the queue
  // table, with the server's message stored without the ApiError wrapper.
  EXPECT_EQ(settle_rejected_sale(conn, outbox_row(refused)->row, "precio inválido", {}), RejectedSaleOutcome::Dead);
  EXPECT_EQ(outbox_row(blocked)->row.attempts, 0);
  EXPECT_EQ(outbox_row(blocked)->row.last_error, missing);
  EXPECT_EQ(outbox_row(retried)->row.attempts, 1);
  EXPECT_EQ(outbox_row(retried)->row.last_error, missing);
  EXPECT_EQ(outbox_row(refused)->dead_at.has_value(), true);
  EXPECT_EQ(outbox_row(refused)->row.last_error, "precio inválido");
  // The message goes to the error stream and names the row by its outbox id, so the killed sale
  // can be found again.
  EXPECT_TRUE(output().wait_for_line(support::CapturedOutput::Stream::Err,
                                     "Outbox #" + std::to_string(refused) +
                                         ": venta rechazada por el servidor, se marca como muerta"));
}

}  // namespace
}  // namespace belmo::outbox::test
