/*
 * These tests cover the repair that reads the refusals stored in last_error, finds which products
 * and ingredients the server said it lacks, and queues a create for those that exist locally. The
 * parsing is tested alone through refs_of. RepairTest plants refused sales and local records, runs
 * enqueue_missing_references, and inspects the new rows with queued_creates. The creates must get
 * a lower seq than the rows already queued, so that the server receives the missing record before
 * the sale that needs it.
 */
#include "outbox/repair.hpp"

#include "outbox_fixture.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <utility>

namespace belmo::outbox::test {
namespace {

using Refs = std::vector<std::pair<std::string, std::string>>;

// Flattens the references to (entity, id) pairs in the order they are found, so the comparison
// below also checks order and repeats.
Refs refs_of(std::string_view text) {
  Refs out;
  for (const MissingRef& ref : missing_reference_text(text)) out.emplace_back(ref.kind->entity, ref.id);
  return out;
}

TEST(MissingReferenceText, ReadsTheIdsARefusalNames) {
  // Ids are split at commas, trimmed (the no-break space included), and dropped when empty. The
  // phrase is also found inside the HttpStatus and ApiError wrappers. Otherwise it must match in
  // case and from the first character: a lower-case p or a leading space gives no references.
  const std::vector<std::pair<std::string, Refs>> cases{
      {"Producto no encontrado: a, b", {{"product", "a"}, {"product", "b"}}},
      {"Producto no encontrado: ,  , a ,,\u00a0", {{"product", "a"}}},
      {"Insumo(s) no encontrado(s): i1", {{"ingredient", "i1"}}},
      {R"(HttpStatus(422, Some("Producto no encontrado: p1")))", {{"product", "p1"}}},
      {R"(ApiError("Insumo(s) no encontrado(s): i1,i2"))", {{"ingredient", "i1"}, {"ingredient", "i2"}}},
      {"producto no encontrado: a", {}},
      {" Producto no encontrado: a", {}},
      {"Producto no encontrado:", {}},
      {"NotFound", {}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(refs_of(text), expected) << text;
}

class RepairTest : public OutboxTest {
 protected:
  // Inserts directly instead of going through queue_row, so that seq, the error text and the dead
  // mark are exactly what the test asks for. The row is always a create of sale s1 with one
  // attempt behind it.
  std::int64_t refused_row(std::string last_error, std::int64_t seq, bool dead = false) {
    auto c = connect();
    const std::string now = util::to_rfc3339(util::now());
    auto done = c.execute_with(
        "INSERT INTO outbox (entity, entity_id, op, payload, seq, attempts, last_error, next_attempt_at, created_at, "
        "dead_at) VALUES ('sale', 's1', 'create', '{}', ?, 1, ?, ?, ?, ?)",
        seq, last_error, now, now, dead ? std::optional<std::string>(now) : std::nullopt);
    EXPECT_TRUE(done.has_value()) << done.error().text();
    return c.last_insert_rowid();
  }

  // Without a unit the column is left out of the INSERT and the schema decides what is stored. A
  // failed ASSERT here ends just this helper, not the test that called it.
  void ingredient(const std::string& id, const std::string& name, std::optional<std::string> unit) {
    auto c = connect();
    auto done = unit ? c.execute_with("INSERT INTO ingredients (id, name, unit) VALUES (?, ?, ?)", id, name, *unit)
                     : c.execute_with("INSERT INTO ingredients (id, name) VALUES (?, ?)", id, name);
    ASSERT_TRUE(done.has_value()) << done.error().text();
  }

  // The creates the repair queued: entity id -> (seq, payload).
  std::map<std::string, std::pair<std::int64_t, std::string>> queued_creates() {
    std::map<std::string, std::pair<std::int64_t, std::string>> out;
    for (const StoredRow& r : outbox_rows()) {
      // Sales are the planted refusals, so they are skipped. Two rows for one record would share a
      // key and look like one here, which is why the tests also check the count that the repair
      // returns.
      if (r.row.entity != "sale") out[r.row.entity + ":" + r.row.entity_id] = {r.row.seq, r.row.payload};
    }
    return out;
  }
};

TEST_F(RepairTest, NothingToRepairQueuesNothingAndSaysNothing) {
  // This error names no record, so even a dead row gives the repair nothing to do, and no event is
  // sent.
  refused_row("NotFound", 1, true);
  auto queued = enqueue_missing_references();
  ASSERT_TRUE(queued.has_value());
  EXPECT_EQ(*queued, 0u);
  EXPECT_EQ(outbox_count(), 1);
  EXPECT_TRUE(events("sync-queue-changed").empty());
}

TEST_F(RepairTest, QueuesEachMissingLocalRecordOnceAheadOfTheQueue) {
  clock();
  insert_product("A", "Café", 250);
  insert_product("B", "Té", 12.5);
  ingredient("I", "Leche", std::nullopt);
  refused_row("Producto no encontrado: A, B", 5, /*dead=*/true);
  refused_row(R"(HttpStatus(422, Some("Producto no encontrado: B")))", 7);
  // No local ingredient has the id gone, so there is nothing to upload for it. B is named by two
  // refusals but queued once, which makes three creates: A, B and I.
  refused_row(R"(ApiError("Insumo(s) no encontrado(s): I, gone"))", 9);

  auto queued = enqueue_missing_references();
  ASSERT_TRUE(queued.has_value());
  EXPECT_EQ(*queued, 3u);

  const auto creates = queued_creates();
  ASSERT_EQ(creates.size(), 3u);
  EXPECT_EQ(creates.at("product:A").second, R"({"id":"A","name":"Café","price":250})");
  EXPECT_EQ(creates.at("product:B").second, R"({"id":"B","name":"Té","price":12.5})");
  EXPECT_EQ(creates.at("ingredient:I").second, R"({"id":"I","name":"Leche","unit":"u"})");
  std::set<std::int64_t> seqs;
  for (const auto& [key, value] : creates) seqs.insert(value.first);
  // The lowest seq in the queue is 5, so three creates take 5-3=2 up to 4. They are compared as a
  // set because the test does not fix which record gets which number.
  EXPECT_EQ(seqs, (std::set<std::int64_t>{2, 3, 4}));

  for (const StoredRow& r : outbox_rows()) {
    if (r.row.entity == "sale") continue;
    EXPECT_EQ(r.row.op, "create");
    EXPECT_EQ(r.row.attempts, 0);
    EXPECT_EQ(r.row.last_error, std::nullopt);
    EXPECT_EQ(r.next_attempt_at, util::to_rfc3339(util::now()));  // ready at once
  }
  // Three creates give two events, so the event is not sent once per row.
  EXPECT_EQ(events("sync-queue-changed").size(), 2u);
  EXPECT_NE(output().out().find("Cola muerta: el producto (A) encolado para subir al servidor"), std::string::npos);
  EXPECT_NE(output().out().find("Cola muerta: el ingrediente (I) encolado para subir al servidor"), std::string::npos);

  // A second run finds every create queued already.
  auto again = enqueue_missing_references();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, 0u);
}

TEST_F(RepairTest, DeletedProductsAndQueuedCreatesAreLeftAlone) {
  insert_product("gone", "Viejo", 100);
  insert_product("queued", "Nuevo", 100);
  exec("UPDATE products SET deleted_at = '2026-01-01T00:00:00+00:00' WHERE id = 'gone'");
  ingredient("old", "Sal", "g");
  // Negative stock does not hold an ingredient back; it is still queued below.
  exec("UPDATE ingredients SET stock = -4 WHERE id = 'old'");
  queue_row("product", "queued", "create", {{"id", "queued"}});
  // At this point the queued create is the only row, so the missing WHERE touches nothing else.
  // Even dead, it must keep the repair from queuing a second create for the same product.
  exec("UPDATE outbox SET dead_at = created_at, last_error = 'Conflict'");
  refused_row("Producto no encontrado: gone, queued", 1);
  refused_row("Insumo(s) no encontrado(s): old", 2);

  auto queued = enqueue_missing_references();
  ASSERT_TRUE(queued.has_value());
  // Of the three ids named, gone is deleted locally and queued already has its create, which
  // leaves old.
  EXPECT_EQ(*queued, 1u);
  const auto creates = queued_creates();
  EXPECT_EQ(creates.count("product:gone"), 0u);
  EXPECT_EQ(creates.count("ingredient:old"), 1u);
  EXPECT_EQ(creates.at("ingredient:old").first, 0);  // one below the lowest seq, 1
}

TEST_F(RepairTest, AFailingInsertSkipsOnlyThatReference) {
  insert_product("A", "Café", 250);
  insert_product("B", "Té", 300);
  refused_row("Producto no encontrado: A, B", 3);
  // The trigger refuses A alone. The repair must go on to B and still succeed with a count of 1,
  // and the refusal shows up just as a line on the error stream.
  exec("CREATE TRIGGER refuse_a BEFORE INSERT ON outbox WHEN NEW.entity_id = 'A' "
       "BEGIN SELECT RAISE(ABORT, 'no A'); END");
  auto queued = enqueue_missing_references();
  ASSERT_TRUE(queued.has_value());
  EXPECT_EQ(*queued, 1u);
  EXPECT_EQ(queued_creates().count("product:B"), 1u);
  EXPECT_NE(output().err().find("No se pudo encolar product A: no A"), std::string::npos) << output().err();
}

TEST_F(RepairTest, AnUnreadableQueueFailsWithUnknown) {
  // Without the table the first read fails. The caller gets the general unknown error, while the
  // database's own message goes to the error stream.
  exec("DROP TABLE outbox");
  auto queued = enqueue_missing_references();
  ASSERT_FALSE(queued.has_value());
  EXPECT_EQ(queued.error(), http::CommandError::unknown());
  EXPECT_NE(output().err().find("No se pudo leer la cola: "), std::string::npos) << output().err();
}

}  // namespace
}  // namespace belmo::outbox::test
