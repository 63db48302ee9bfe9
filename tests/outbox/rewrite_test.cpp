/*
 * These tests cover the replacement of a record's local id by the one the server assigned, in the
 * entity_id and the payload of queued rows. Each test stores rows with raw, rewrites an id of one
 * kind, and compares the stored text exactly, so key order and untouched fields count too. The
 * same id text can belong to several kinds, so the kind being rewritten, the row's entity and the
 * field together decide what changes. rewrite_outbox_id_sync is used on its own, while
 * rewrite_outbox_id takes part in a transaction opened by its caller.
 */
#include "outbox/rewrite.hpp"

#include "db/transaction.hpp"
#include "outbox/outbox_fixture.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace belmo::outbox {
namespace {

using nlohmann::json;

class RewriteTest : public test::OutboxConnectionTest {
 protected:
  // A row with the payload text exactly as given.
  std::int64_t raw(const std::string& entity, const std::string& id, const std::string& op, const std::string& payload) {
    // The payload goes in unparsed, so a test controls its key order and can store a bare id. The
    // result holds an optional row id; a failure and a missing id both become -1.
    auto row = enqueue(db_, {entity, id, op, payload}, {.next_attempt_at = util::now()});
    EXPECT_TRUE(row.has_value());
    return row ? row->value_or(-1) : -1;
  }

  // A failed ASSERT leaves just this helper, so the test goes on to its own checks.
  void rewrite(const std::string& kind, const std::string& old_id, const std::string& new_id) {
    auto done = rewrite_outbox_id_sync(db_, kind, old_id, new_id);
    ASSERT_TRUE(done.has_value()) << done.error().text();
  }

  // Reads the row afresh on each call, so the same call shows the state before and after a
  // rewrite. The row must exist.
  std::string entity_id(std::int64_t id) { return outbox_row(id)->row.entity_id; }
  std::string payload(std::int64_t id) { return outbox_row(id)->row.payload; }

};

TEST_F(RewriteTest, EqualIdsChangeNothingAndADeleteKeepsItsBareIdForm) {
  // The payload of a delete is the id itself, not JSON, so the rewrite has to replace the whole
  // text instead of looking for fields.
  const auto del = raw("category", "c-1", "delete", "c-1");
  rewrite("category", "c-1", "c-1");
  EXPECT_EQ(entity_id(del), "c-1");
  rewrite("category", "c-1", "srv-7");
  EXPECT_EQ(entity_id(del), "srv-7");
  EXPECT_EQ(payload(del), "srv-7");
}

TEST_F(RewriteTest, ACategoryIdIsRewrittenWhereItNamesACategoryOnly) {
  const auto own = raw("category", "c-1", "update", R"({"id":"c-1","name":"c-1","base":{"id":"c-1"}})");
  const auto product = raw("product", "p-1", "update",
                           R"({"id":"p-1","name":"c-1","category":"c-1","base":{"category":"c-1"}})");
  // Both values contain c-1, as the start of c-10 and the end of "x c-1", but neither equals it.
  // Replacing by substring would corrupt them.
  const auto longer = raw("product", "p-2", "update", R"({"id":"p-2","category":"c-10","code":"x c-1"})");
  // The same key in an expense is not a reference to a product category, so it must keep its value
  // even though the text is equal.
  const auto expense = raw("expense", "e-1", "create", R"({"id":"e-1","category":"c-1"})");
  const auto same_id_other_kind = raw("product", "c-1", "delete", "c-1");
  // Dead rows are rewritten as well; otherwise one that is sent again later would still carry the
  // old id.
  const auto dead = raw("product", "p-3", "update", R"({"category":"c-1"})");
  ASSERT_TRUE(db_.execute_with("UPDATE outbox SET dead_at = ? WHERE id = ?", "2026-01-01T00:00:00+00:00", dead));

  rewrite("category", "c-1", "srv-1");

  EXPECT_EQ(entity_id(own), "srv-1");
  // Key order is kept; a name that happens to equal the id is not an id.
  EXPECT_EQ(payload(own), R"({"id":"srv-1","name":"c-1","base":{"id":"srv-1"}})");
  EXPECT_EQ(entity_id(product), "p-1");
  EXPECT_EQ(payload(product), R"({"id":"p-1","name":"c-1","category":"srv-1","base":{"category":"srv-1"}})");
  EXPECT_EQ(payload(longer), R"({"id":"p-2","category":"c-10","code":"x c-1"})");
  EXPECT_EQ(payload(expense), R"({"id":"e-1","category":"c-1"})");
  EXPECT_EQ(entity_id(same_id_other_kind), "c-1");
  EXPECT_EQ(payload(same_id_other_kind), "c-1");
  EXPECT_EQ(payload(dead), R"({"category":"srv-1"})");
}

// The id 1 is at once a table, a zone, a station and a product. Three places may change: the table
// row's entity_id, the id in its payload, and details.tableId in the order.
TEST_F(RewriteTest, ATableIsNotConfusedWithAStationOrAZoneOfTheSameId) {
  const auto table = raw("table", "1", "update", R"({"id":"1","name":"Mesa 1","zoneId":"1"})");
  const auto order = raw("order", "o-1", "update",
                         R"({"id":"o-1","details":{"tableId":"1"},"items":[{"productId":"1","stationId":"1"}]})");
  const auto zone = raw("zone", "1", "delete", "1");
  const auto product = raw("product", "1", "update", R"({"id":"1","stationId":"1"})");

  rewrite("table", "1", "srv-t");

  EXPECT_EQ(entity_id(table), "srv-t");
  EXPECT_EQ(payload(table), R"({"id":"srv-t","name":"Mesa 1","zoneId":"1"})");
  EXPECT_EQ(payload(order), R"({"id":"o-1","details":{"tableId":"srv-t"},"items":[{"productId":"1","stationId":"1"}]})");
  EXPECT_EQ(entity_id(zone), "1");
  EXPECT_EQ(payload(zone), "1");
  EXPECT_EQ(entity_id(product), "1");
  EXPECT_EQ(payload(product), R"({"id":"1","stationId":"1"})");
}

TEST_F(RewriteTest, EachAdoptedKindReachesTheReferencesOfItsPayloadShapes) {
  const auto recipe = raw("recipe", "p-1", "update",
                          R"({"productId":"p-1","components":[{"ingredientId":"i-1","quantity":2}]})");
  const auto sale = raw("sale", "s-1", "create", R"({"id":"s-1","items":[{"productId":"p-1","quantity":1}]})");
  // The items appear twice, in the edit and in its base. Both must change, or the base would name
  // another product than the edit does.
  const auto order = raw("order", "o-1", "update",
                         R"({"items":[{"productId":"p-1"}],"base":{"items":[{"productId":"p-1"}]}})");
  // refId equals the product's old id, but it is not among the fields that are rewritten, so p-1
  // stays there.
  const auto movement = raw("stock_movement", "m-1", "create", R"({"id":"m-1","ingredientId":"i-1","refId":"p-1"})");
  const auto ingredient = raw("ingredient", "i-1", "update", R"({"id":"i-1","name":"Leche"})");
  const auto table = raw("table", "t-1", "create", R"({"id":"t-1","zone_id":"z-1"})");

  rewrite("product", "p-1", "P");
  rewrite("ingredient", "i-1", "I");
  rewrite("zone", "z-1", "Z");

  EXPECT_EQ(entity_id(recipe), "P");
  EXPECT_EQ(payload(recipe), R"({"productId":"P","components":[{"ingredientId":"I","quantity":2}]})");
  EXPECT_EQ(payload(sale), R"({"id":"s-1","items":[{"productId":"P","quantity":1}]})");
  EXPECT_EQ(payload(order), R"({"items":[{"productId":"P"}],"base":{"items":[{"productId":"P"}]}})");
  EXPECT_EQ(payload(movement), R"({"id":"m-1","ingredientId":"I","refId":"p-1"})");
  EXPECT_EQ(entity_id(ingredient), "I");
  EXPECT_EQ(payload(ingredient), R"({"id":"I","name":"Leche"})");
  EXPECT_EQ(payload(table), R"({"id":"t-1","zone_id":"Z"})");
}

TEST_F(RewriteTest, AnUnsafeServerIdIsRefusedBeforeAnythingIsWritten) {
  const auto del = raw("zone", "z-1", "delete", "z-1");
  // Refused are empty text, outer spaces, one character too many, control characters and broken
  // UTF-8. The NUL case gives its length of 3, as the string would otherwise end at "a" and be
  // valid. The last two are a lead byte with nothing after it and the control character U+0085.
  const std::vector<std::string> bad = {"", " z", "z ", std::string(MAX_SERVER_ID_LENGTH + 1, 'a'), "a\nb",
                                        std::string("a\0b", 3), "a\x7f", "\xc3", "\xc2\x85"};
  for (const std::string& id : bad) {
    EXPECT_FALSE(is_valid_server_id(id)) << id;
    EXPECT_FALSE(rewrite_outbox_id_sync(db_, "zone", "z-1", id).has_value()) << id;
  }
  EXPECT_EQ(entity_id(del), "z-1");
  EXPECT_EQ(payload(del), "z-1");
  for (const std::string id : {"42", "65f0c2a9e13b4c5d6e7f8091", "3f2b8c1e-9a4d-4e7f-b2c5-0d1e6a7b8c9f", "Café-1"}) {
    EXPECT_TRUE(is_valid_server_id(id)) << id;
  }
  // Exactly the maximum length is still accepted; the list above holds the case one beyond it.
  EXPECT_TRUE(is_valid_server_id(std::string(MAX_SERVER_ID_LENGTH, 'a')));

  // Cleared so that the message found below can only come from the next call, not from the
  // refusals in the loop.
  output().clear();
  auto refused = rewrite_outbox_id(db_, "zone", "z-1", "bad\tid");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), http::CommandError::unknown());
  EXPECT_NE(output().err().find("No se pudo reescribir un id en outbox (tx): "), std::string::npos);
}

TEST_F(RewriteTest, TheTransactionalRewriteIsUndoneWithItsCallersTransaction) {
  const auto row = raw("product", "p-1", "update", R"({"id":"p-1","category":"c-1"})");
  {
    // The block ends without a commit, so the transaction is rolled back when tx is destroyed, and
    // the rewrite must go with it.
    auto tx = db::Transaction::begin(db_, db::TransactionKind::Immediate);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(rewrite_outbox_id(db_, "category", "c-1", "srv-1").has_value());
    EXPECT_EQ(payload(row), R"({"id":"p-1","category":"c-1"})");  // other readers see nothing yet
  }
  EXPECT_EQ(payload(row), R"({"id":"p-1","category":"c-1"})");
  ASSERT_TRUE(db_.execute("CREATE TRIGGER no_rewrite BEFORE UPDATE OF payload ON outbox "
                          "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  // After the rollback the row names c-1 again, so this call has a payload to update and runs into
  // the trigger. The trigger's text must reach the error stream.
  auto failed = rewrite_outbox_id(db_, "category", "c-1", "srv-1");
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(output().err().find("reescribir un id en outbox (tx): refused"), std::string::npos);
}

}  // namespace
}  // namespace belmo::outbox
