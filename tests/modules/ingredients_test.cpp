// Ingredients: the row operations and the commands' operations on a
// connection of the test's own, the remote changes and the resync step, and
// the direct uploads against the fake backend.

#include "outbox/outbox_fixture.hpp"

#include "json/write.hpp"
#include "modules/entity_push/launch.hpp"
#include "modules/ingredients/push.hpp"
#include "modules/ingredients/remote.hpp"
#include "modules/ingredients/repository.hpp"
#include "outbox/drain.hpp"
#include "scope/switch_lock.hpp"
#include "util/uuid.hpp"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include <regex>

namespace belmo::ingredients {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Json = nlohmann::json;

// Fields are filled by position: id, name, stock, critical stock 1.25, stokeable, unit. The
// defaults 4.5 and 1.25 are exact in binary, so tests can compare them with plain equality after a
// trip through SQLite or JSON.
records::Ingredient ingredient(std::optional<std::string> id, std::string name = "Leche", double stock = 4.5) {
  return records::Ingredient{std::move(id), std::move(name), stock, 1.25, true, "l"};
}

class IngredientsTest : public outbox::test::OutboxConnectionTest {
 protected:
  // Background work is settled first, so no push still runs while the fixture is taken down. The
  // sequence-capable flag is then lowered because one test raises it and a later test would find
  // every payload versioned.
  void TearDown() override {
    settle_background_work();
    testing::lower_server_seq_capable();
    OutboxConnectionTest::TearDown();
  }

  // A missing row is reported but doesn't stop the test. The -1 then matches none of the stocks
  // used here, so the caller's comparison fails as well instead of passing by chance.
  double stock_of(const std::string& id) {
    auto value = db_.query_one("SELECT stock FROM ingredients WHERE id = ?",
                               [](const db::Row& r) { return r.get<double>(0); }, id);
    EXPECT_TRUE(value.has_value()) << id;
    return value ? *value : -1;
  }
  std::int64_t count(const std::string& sql) { return scalar(sql); }

  // An ingredient "i1" with one recipe line and one kardex row.
  void store_with_references(const std::string& id) {
    // Parents go in before the rows that name them: the ingredient and the product first, then the
    // recipe line and the movement. The inserts therefore hold with foreign keys enforced too.
    exec("INSERT INTO ingredients (id, name, stock) VALUES ('" + id + "', 'Leche', 3)");
    insert_product("p1");
    exec("INSERT INTO recipes (product_id, ingredient_id, quantity) VALUES ('p1', '" + id + "', 2)");
    exec("INSERT INTO stock_movements (id, ingredient_id, type, quantity, created_at) VALUES ('m1', '" + id +
         "', 'in', '3', '2027-01-15T12:00:00+00:00')");
  }
};

// ---- the commands' operations ----

TEST_F(IngredientsTest, ACreateStoresTheRowAndQueuesItsCreateBehindTheHeadStart) {
  // The due time is compared for exact equality further down, so the clock is set before the
  // create and both sides count their 20 seconds from the same instant.
  clock(util::now());
  auto created = create_ingredient_with_outbox(db_, ingredient(std::nullopt));
  ASSERT_TRUE(created.has_value());
  ASSERT_TRUE(created->id.has_value());
  // The new id must be a lowercase version 4 UUID: the third group starts with 4 and the fourth
  // with 8, 9, a or b. regex_match covers the whole text, so extra characters fail it.
  EXPECT_TRUE(std::regex_match(*created->id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << *created->id;
  EXPECT_EQ(stock_of(*created->id), 4.5) << "the initial stock is written as given";

  auto rows = outbox_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].row.entity, "ingredient");
  EXPECT_EQ(rows[0].row.entity_id, *created->id);
  EXPECT_EQ(rows[0].row.op, "create");
  // Both sides are parsed, so key order and spacing don't matter, but a missing, extra or renamed
  // key does. The id in the payload has to be the one the create generated.
  EXPECT_EQ(Json::parse(rows[0].row.payload),
            Json::parse(R"({"id":")" + *created->id +
                        R"(","name":"Leche","stock":4.5,"criticalStock":1.25,"stokeable":true,"unit":"l"})"));
  EXPECT_EQ(rows[0].next_attempt_at, util::to_rfc3339(util::now() + std::chrono::seconds(20)));

  // Reusing the generated id makes the insert fail, and the queue count staying at 1 shows that a
  // failed create leaves no second row to upload.
  EXPECT_FALSE(create_ingredient_with_outbox(db_, ingredient(*created->id)).has_value()) << "the id is taken";
  EXPECT_EQ(outbox_count(), 1);
}

TEST_F(IngredientsTest, AnUpdateKeepsTheStoredStockAndAnUnknownIdQueuesNothing) {
  exec("INSERT INTO ingredients (id, name, stock) VALUES ('i1', 'Leche', 7)");
  // The record passed in disagrees with the stored row on purpose. The id comes from the argument,
  // so "other" is ignored, and the stock stays 7 rather than 99, while the name and the remaining
  // fields are taken from the record.
  auto updated = update_ingredient_with_outbox(db_, "i1", ingredient("other", "Leche entera", 99));
  ASSERT_TRUE(updated.has_value());
  EXPECT_EQ(updated->ingredient, (records::Ingredient{"i1", "Leche entera", 7, 1.25, true, "l"}));
  EXPECT_EQ(stock_of("i1"), 7);
  ASSERT_TRUE(updated->row_id.has_value());
  auto row = outbox_row(*updated->row_id);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->row.op, "update");
  // The queued payload has to carry the stored 7 as well; sending the caller's 99 would give the
  // server a stock that this database never held.
  EXPECT_EQ(Json::parse(row->row.payload)["stock"], 7);

  // A second update is a plain insert, no merging.
  ASSERT_TRUE(update_ingredient_with_outbox(db_, "i1", ingredient("i1")).has_value());
  EXPECT_EQ(outbox_count(), 2);

  // Captured output is emptied so that the message found below can only come from the update of
  // the unknown id. The caller gets the general error, and the detail goes to the error output.
  output().clear();
  auto missing = update_ingredient_with_outbox(db_, "x", ingredient("x"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), http::CommandError::unknown());
  EXPECT_THAT(output().err(), HasSubstr("No se pudo editar el insumo: El insumo x no existe"));
  EXPECT_EQ(outbox_count(), 2);
}

TEST_F(IngredientsTest, ADeleteTakesRecipeLinesAndKardexRowsAndQueuesTheBareId) {
  store_with_references("i1");
  auto row_id = delete_ingredient_with_outbox(db_, "i1");
  // Two levels are checked before the double dereference: the outer one says the delete succeeded,
  // the inner one that a queue row was written. With the outbox suppressed the outer one is set
  // and the inner one is empty.
  ASSERT_TRUE(row_id.has_value() && row_id->has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM ingredients"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM recipes"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM stock_movements"), 0);
  EXPECT_EQ(outbox_row(**row_id)->row.payload, "i1");

  // Deleting an id with no local row is still a success and still queues a delete, so the server
  // is told even when there was nothing to remove here.
  auto unknown = delete_ingredient_with_outbox(db_, "never-stored");
  ASSERT_TRUE(unknown.has_value() && unknown->has_value());
  EXPECT_EQ(outbox_row(**unknown)->row.payload, "never-stored");
}

TEST_F(IngredientsTest, WhileSuppressedTheWritesHappenAndNothingIsQueued) {
  // An ASSERT that fails inside the lambda returns from the lambda only, so the two counts after
  // it run in either case.
  outbox::with_outbox_suppressed([&] {
    ASSERT_TRUE(create_ingredient_with_outbox(db_, ingredient("i1")).has_value());
    auto updated = update_ingredient_with_outbox(db_, "i1", ingredient("i1", "Nata"));
    ASSERT_TRUE(updated.has_value());
    EXPECT_FALSE(updated->row_id.has_value());
    auto deleted = delete_ingredient_with_outbox(db_, "i1");
    ASSERT_TRUE(deleted.has_value());
    EXPECT_FALSE(deleted->has_value());
  });
  EXPECT_EQ(count("SELECT COUNT(*) FROM ingredients"), 0);
  EXPECT_EQ(outbox_count(), 0);
}

// The row and its queue row are one transaction: a refused queue insert
// leaves no ingredient and no change behind.
TEST_F(IngredientsTest, AFailedQueueInsertRollsTheChangeBack) {
  exec("INSERT INTO ingredients (id, name, stock) VALUES ('i1', 'Leche', 7)");
  // RAISE(ABORT) undoes just the refused insert and leaves the surrounding transaction open. The
  // ingredient change disappears only if the operation rolls its transaction back, which is what
  // the counts below check.
  exec("CREATE TRIGGER refuse_outbox BEFORE INSERT ON outbox BEGIN SELECT RAISE(ABORT, 'no'); END");
  EXPECT_FALSE(create_ingredient_with_outbox(db_, ingredient("i2")).has_value());
  EXPECT_FALSE(update_ingredient_with_outbox(db_, "i1", ingredient("i1", "Nata")).has_value());
  EXPECT_FALSE(delete_ingredient_with_outbox(db_, "i1").has_value());
  // The unchanged name rules out the update and the surviving row rules out the delete; the total
  // of 1 that follows rules out a leftover "i2" from the create.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ingredients WHERE id = 'i1' AND name = 'Leche'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ingredients"), 1);
}

TEST_F(IngredientsTest, TheListingReadsNumbersAndFlagsAsStored) {
  // The stokeable value 5 has to read as true, so any nonzero number counts as set, and the
  // whole-number stock 2 has to read as the double 2.0.
  exec("INSERT INTO ingredients (id, name, stock, critical_stock, stokeable, unit) VALUES ('i1', 'Leche', 2, 0.5, 5, 'l')");
  auto listed = list_ingredients(db_);
  ASSERT_TRUE(listed.has_value());
  EXPECT_THAT(*listed, ElementsAre(records::Ingredient{"i1", "Leche", 2.0, 0.5, true, "l"}));

  // SQLite keeps text it can't convert to a number, so 'mucho' is stored as it stands and fails
  // only when read. The good row "i1" isn't returned on its own: one bad row fails the whole call.
  exec("INSERT INTO ingredients (id, name, stock) VALUES ('i2', 'Azúcar', 'mucho')");
  EXPECT_EQ(list_ingredients(db_).error(), http::CommandError::unknown()) << "an unreadable row fails the listing";
}

// ---- remote changes ----

TEST_F(IngredientsTest, AVersionedPayloadIsANumericVersionOrASequenceCapableServer) {
  // Only the JSON type of "version" counts: 3 and 3.5 pass, the text "3" and null don't. The array
  // checks that a payload which isn't an object gives false instead of throwing.
  const std::vector<std::pair<Json, bool>> cases = {
      {{{"version", 3}}, true},   {{{"version", 3.5}}, true}, {{{"version", "3"}}, false},
      {{{"version", nullptr}}, false}, {Json::object(), false},   {Json::array({3}), false},
  };
  for (const auto& [payload, versioned] : cases) EXPECT_EQ(remote_record_versioned(payload), versioned) << payload;
  raise_server_seq_capable();
  for (const auto& [payload, versioned] : cases) EXPECT_TRUE(remote_record_versioned(payload)) << payload;
}

TEST_F(IngredientsTest, ARemoteCreateOfAStoredIdKeepsTheStockOnlyWhenAsked) {
  exec("INSERT INTO ingredients (id, name, stock) VALUES ('i1', 'Leche', 7)");
  // The last argument protects the stock alone: the name becomes "Nata" while 7 stays in place of
  // the remote 50. The same call with false then writes the 50.
  ASSERT_TRUE(apply_remote_ingredient_create(db_, ingredient("i1", "Nata", 50), true).has_value());
  EXPECT_EQ(stock_of("i1"), 7);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ingredients WHERE name = 'Nata'"), 1);
  ASSERT_TRUE(apply_remote_ingredient_create(db_, ingredient("i1", "Nata", 50), false).has_value());
  EXPECT_EQ(stock_of("i1"), 50);

  ASSERT_TRUE(apply_remote_ingredient_create(db_, ingredient("i2", "Azúcar", 3), true).has_value());
  EXPECT_EQ(stock_of("i2"), 3) << "a new ingredient takes the server's stock";
  ASSERT_TRUE(apply_remote_ingredient_create(db_, ingredient(std::nullopt, "Sal", 1), true).has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM ingredients"), 3);

  // An update for an id not stored counts as success with either flag, so such a change doesn't
  // stop whoever applies it.
  for (const bool keep : {true, false}) {
    EXPECT_TRUE(apply_remote_ingredient_update(db_, "absent", ingredient("absent"), keep).has_value());
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM ingredients"), 3) << "an update of an unknown id creates nothing";
  // These changes come from the server, so queueing them would send them straight back.
  EXPECT_EQ(outbox_count(), 0);
}

TEST_F(IngredientsTest, TheSnapshotReadCoversMovementsCommittedAtOrBeforeIt) {
  // The blanks around the stored time are deliberate: the read has to trim them before parsing.
  exec("INSERT INTO ingredient_snapshot_reads (ingredient_id, read_at) VALUES ('i1', ' 2027-01-15T12:00:00.000000Z ')");
  // Instants are compared, not texts: 13:00+01:00 is 12:00Z and so is covered, though it sorts
  // after it as text. The bound is inclusive and exact to the microsecond: 12:00:00 is covered,
  // 12:00:00.000001 isn't. A time that can't be parsed is never covered.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"2027-01-15T12:00:00Z", true},
      {"2027-01-15T11:59:59.999999Z", true},
      {"2027-01-15T13:00:00+01:00", true},
      {"2027-01-15T12:00:00.000001Z", false},
      {"not a time", false},
  };
  for (const auto& [time, covered] : cases) EXPECT_EQ(ingredient_snapshot_read_at(db_, "i1", time), covered) << time;
  EXPECT_FALSE(ingredient_snapshot_read_at(db_, "i2", "2020-01-01T00:00:00Z")) << "no snapshot row";
}

TEST_F(IngredientsTest, SnapshotReadsAreRecordedWithMicrosecondsAndReplaced) {
  const auto read = util::parse_rfc3339("2027-01-15T12:00:00.5Z").value();
  // Without a read time, or without ids, nothing is written, so neither call leaves a row that
  // would cover a movement.
  record_ingredient_snapshot_reads({"i1", "i2"}, std::nullopt);
  record_ingredient_snapshot_reads({}, read);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ingredient_snapshot_reads"), 0);

  record_ingredient_snapshot_reads({"i1", "i2"}, read);
  record_ingredient_snapshot_reads({"i2"}, read + std::chrono::seconds(1));
  auto rows = db_.query_all("SELECT ingredient_id, read_at FROM ingredient_snapshot_reads ORDER BY ingredient_id",
                            [](const db::Row& r) { return r.get_all<std::string, std::string>(); });
  ASSERT_TRUE(rows.has_value());
  EXPECT_THAT(*rows, ElementsAre(std::tuple{"i1", "2027-01-15T12:00:00.500000Z"},
                                 std::tuple{"i2", "2027-01-15T12:00:01.500000Z"}));
}

TEST_F(IngredientsTest, TheResyncCreatesWhatIsMissingAndKeepsLocalValues) {
  exec("INSERT INTO ingredients (id, name, stock) VALUES ('i1', 'Leche', 7)");
  // The answer holds just the ids inserted by this run. "i1" is already stored, so neither its
  // name nor its stock changes, unlike a remote create, which would take the new name.
  auto created = resync_ingredients(
      {ingredient("i1", "Nata", 50), ingredient("i2", "Azúcar", 3), ingredient(std::nullopt, "Sin id", 1)});
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(*created, (std::set<std::string>{"i2"}));
  EXPECT_EQ(stock_of("i1"), 7);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ingredients WHERE id = 'i1' AND name = 'Leche'"), 1);
  EXPECT_EQ(stock_of("i2"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ingredients"), 2) << "an ingredient without id takes no part";

  auto again = resync_ingredients({ingredient("i1"), ingredient("i2")});
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->empty());
  EXPECT_EQ(outbox_count(), 0);
}

TEST_F(IngredientsTest, ARepeatedNewIdStopsTheResyncAndAnswersNothing) {
  // The repeated id gets as far as the insert and fails there on the unique key. The resync isn't
  // one transaction: "Uno" stays stored although the caller gets no set of created ids.
  auto created = resync_ingredients({ingredient("x", "Uno"), ingredient("x", "Dos")});
  EXPECT_FALSE(created.has_value());
  EXPECT_THAT(support::strip_ansi(output().err()),
              HasSubstr("sync_ingredients: no se pudo insertar el insumo Some(\"x\") (Dos): UNIQUE constraint failed"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM ingredients WHERE id = 'x' AND name = 'Uno'"), 1) << "the first stays";
}

// ---- uploads against the fake backend ----

// A create queued as the command queues it: due 20 s later.
class IngredientPushTest : public IngredientsTest {
 protected:
  std::int64_t queue_create(const records::Ingredient& stored) {
    return queue_row("ingredient", *stored.id, "create", Json::parse(json::to_json_text(stored)),
                     util::now() + std::chrono::seconds(20));
  }
};

TEST_F(IngredientPushTest, ACreateAnsweredWithAnotherIdMovesEverythingToIt) {
  server().assign_server_ids("ingredients");
  store_with_references("i1");
  const auto stored = ingredient("i1", "Leche", 3);
  queue_create(stored);
  // This update is queued under the local id before the create is answered, so adopting the
  // server's id must rewrite both its entity id and the id inside its payload while the row itself
  // stays the same.
  const auto update = queue_row("ingredient", "i1", "update", Json::parse(json::to_json_text(stored)),
                                util::now() + std::chrono::seconds(20));
  try_sync::push_ingredient_create(stored);

  EXPECT_EQ(backend_.count("POST", "ingredients"), 1u);
  const std::string srv = "srv-ingredients-1";
  EXPECT_EQ(count("SELECT COUNT(*) FROM ingredients WHERE id = '" + srv + "'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM recipes WHERE ingredient_id = '" + srv + "'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM stock_movements WHERE ingredient_id = '" + srv + "'"), 1);
  auto rows = outbox_rows();
  ASSERT_EQ(rows.size(), 1u) << "the create row is gone";
  EXPECT_EQ(rows[0].row.id, update);
  EXPECT_EQ(rows[0].row.entity_id, srv);
  EXPECT_EQ(Json::parse(rows[0].row.payload)["id"], srv);

  // The drain uploads the update under the server's id.
  make_rows_due();
  // The update was due 20 seconds ahead, so it is made due first for the drain to pick it up.
  ASSERT_TRUE(outbox::drain().has_value());
  EXPECT_EQ(backend_.count("PUT", "ingredients/" + srv), 1u);
  EXPECT_EQ(outbox_count(), 0);
}

TEST_F(IngredientPushTest, AFailedAdoptionLeavesTheCreateRowForTheDrain) {
  server().assign_server_ids("ingredients");
  store_with_references("i1");
  // The local references cannot follow the server's id.
  exec("CREATE TRIGGER refuse_recipe_move BEFORE UPDATE ON recipes BEGIN SELECT RAISE(ABORT, 'ocupado'); END");
  const auto stored = ingredient("i1", "Leche", 3);
  const auto create = queue_create(stored);
  try_sync::push_ingredient_create(stored);

  EXPECT_THAT(support::strip_ansi(output().err()),
              HasSubstr("No se pudo reconciliar id de ingrediente (i1 -> srv-ingredients-1): "));
  // The server has accepted the create, but the local rows still carry "i1". Keeping the create
  // row leaves the id change to be tried again; without it nothing would link the two ids.
  ASSERT_TRUE(outbox_row(create).has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM recipes WHERE ingredient_id = 'i1'"), 1) << "no id changed";
}

TEST_F(IngredientPushTest, NothingIsSentWithoutASessionOrForAnotherBusiness) {
  const auto stored = ingredient("i1");
  const auto create = queue_create(stored);
  http::clear_user();
  try_sync::push_ingredient_create(stored);
  EXPECT_EQ(backend_.count("POST", "ingredients"), 0u);
  EXPECT_TRUE(outbox_row(create).has_value());

  sign_in(outbox::test::kBusiness);
  {
    // The lock is held for writing from the launch until the second sign-in, so a push that needs
    // it for reading can't run halfway through the switch. The launch happens under the first
    // business and the work finds "biz-2" open.
    auto switching = scope::business_switch_lock().write();
    entity_push::launch(&try_sync::push_ingredient_create, stored);
    open_business("biz-2");
    sign_in("biz-2");
  }
  // Waiting comes after the block has released the lock; inside it, this would wait for work that
  // may itself be waiting for the lock.
  settle_background_work();
  EXPECT_EQ(backend_.count("POST", "ingredients"), 0u);
  open_business(outbox::test::kBusiness);
  EXPECT_TRUE(outbox_row(create).has_value()) << "the row stays in its business's queue";
}

TEST_F(IngredientPushTest, FailedRepliesAreSettledByTheOutbox) {
  const auto stored = ingredient("i1");
  const auto create = queue_create(stored);
  backend_.script("POST", "ingredients").json({{"sync", nullptr}}).once();
  try_sync::push_ingredient_create(stored);
  auto row = outbox_row(create);
  ASSERT_TRUE(row.has_value()) << "a reply without result is a failed request";
  // The row survives with no attempt counted against it and isn't marked dead, so the drain can
  // still send it.
  EXPECT_EQ(row->row.attempts, 0);
  EXPECT_FALSE(row->dead_at.has_value());

  const auto remove = queue_row("ingredient", "i9", "delete", "i9", util::now() + std::chrono::seconds(20));
  // The server not knowing the id is the state a delete wants, so the 404 settles the row instead
  // of leaving it to be retried.
  backend_.script("DELETE", "ingredients/{id}").status(404).once();
  try_sync::push_ingredient_delete(remove, "i9");
  EXPECT_FALSE(outbox_row(remove).has_value()) << "a 404 on a delete is done";
}

TEST_F(IngredientPushTest, AnUpdateAsksAPullForItsEventsADeleteDoesNot) {
  const Json event = {{"id", "ev-1"},
                      {"module", "INGREDIENT"},
                      {"type", "UPDATE"},
                      {"createdAt", "2027-01-01T00:00:00Z"},
                      {"data", {{"id", "i2"}}}};
  // Both replies carry these same events, so the different outcomes below come from the operation
  // and not from the reply.
  const Json events = {{"isSynced", false}, {"staleVersion", false}, {"data", {event}}};
  exec("INSERT INTO ingredients (id, name) VALUES ('a b', 'Leche')");
  const auto stored = ingredient("a b");
  const auto update = queue_row("ingredient", "a b", "update", Json::parse(json::to_json_text(stored)),
                                util::now() + std::chrono::seconds(20));
  backend_.script("PUT", "ingredients/{id}")
      .json({{"result", Json::parse(json::to_json_text(stored))}, {"sync", events}})
      .once();
  try_sync::push_ingredient_update(update, stored);
  ASSERT_EQ(backend_.requests("PUT", "ingredients/{id}").size(), 1u);
  // The blank in the id has to be percent-encoded in the path, giving a%20b, while the queue row
  // and the payload keep the plain id.
  EXPECT_EQ(backend_.requests("PUT", "ingredients/{id}")[0].target, "/api/ingredients/a%20b");
  EXPECT_FALSE(outbox_row(update).has_value());
  // Taking the request also clears it. The check after the delete relies on that, since a request
  // left over from the update would look like one made by the delete.
  EXPECT_TRUE(outbox::take_pull_requested());

  const auto remove = queue_row("ingredient", "a b", "delete", "a b", util::now() + std::chrono::seconds(20));
  backend_.script("DELETE", "ingredients/{id}").json({{"sync", events}}).once();
  try_sync::push_ingredient_delete(remove, "a b");
  EXPECT_FALSE(outbox_row(remove).has_value());
  EXPECT_FALSE(outbox::take_pull_requested());
}

}  // namespace
}  // namespace belmo::ingredients
