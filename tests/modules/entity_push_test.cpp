// The direct pushes of categories, zones, tables and products against the
// fake backend, with the records and their queue rows stored by hand.

#include "outbox/outbox_fixture.hpp"

#include "modules/entity_push/members.hpp"
#include "outbox/direct.hpp"
#include "outbox/drain.hpp"

#include <gmock/gmock.h>

#include <functional>

namespace belmo::entity_push {
namespace {

using ::testing::HasSubstr;
using Json = nlohmann::json;

class EntityPushTest : public outbox::test::OutboxTest {
 public:
  using OutboxTest::exec;
  // A create row as a command queues it: due 20 s later.
  std::int64_t queue_create(std::string_view entity, std::string_view id, const Json& payload) {
    return queue_row(entity, id, "create", payload, util::now() + std::chrono::seconds(20));
  }
  std::int64_t count(const std::string& sql) { return scalar(sql); }
};

struct Member {
  std::string entity;
  std::string path;
  std::function<void(EntityPushTest&)> store;        // record "l1", a reference to it, its create row
  std::function<void()> push;                        // the create push of "l1"
  std::vector<std::string> references_to_server_id;  // COUNT(*) queries with {} for the id
};

std::vector<Member> members() {
  return {
      {"category", "categories",
       [](EntityPushTest& t) {
         t.exec("INSERT INTO categories (id, name) VALUES ('l1', 'Bebidas')");
         t.exec("INSERT INTO products (id, name, price, category) VALUES ('p9', 'Té', 100, 'l1')");
         t.queue_create("category", "l1", {{"id", "l1"}, {"name", "Bebidas"}, {"ordenIndex", nullptr}});
       },
       [] { categories::create({"l1", "Bebidas", std::nullopt}); },
       {"SELECT COUNT(*) FROM categories WHERE id = '{}'", "SELECT COUNT(*) FROM products WHERE category = '{}'"}},
      {"zone", "zones",
       [](EntityPushTest& t) {
         t.exec("INSERT INTO zones (id, name) VALUES ('l1', 'Terraza')");
         t.exec("INSERT INTO tables (id, name, zone_id) VALUES ('t9', 'Mesa 9', 'l1')");
         t.queue_create("zone", "l1", {{"id", "l1"}, {"name", "Terraza"}});
       },
       [] { zones::create({"l1", "Terraza"}); },
       {"SELECT COUNT(*) FROM zones WHERE id = '{}'", "SELECT COUNT(*) FROM tables WHERE zone_id = '{}'"}},
      {"table", "tables",
       [](EntityPushTest& t) {
         t.exec("INSERT INTO zones (id, name) VALUES ('z1', 'Salón')");
         t.exec("INSERT INTO tables (id, name, zone_id) VALUES ('l1', 'Mesa 1', 'z1')");
         t.queue_create("table", "l1", {{"id", "l1"}, {"name", "Mesa 1"}, {"zoneId", "z1"}});
       },
       [] { tables::create({"l1", "Mesa 1", "z1"}); },
       {"SELECT COUNT(*) FROM tables WHERE id = '{}'"}},
      {"product", "products",
       [](EntityPushTest& t) {
         t.exec("INSERT INTO products (id, name, price) VALUES ('l1', 'Café', 1500)");
         t.queue_create("product", "l1", {{"id", "l1"}, {"name", "Café"}, {"price", 1500}});
       },
       [] { products::create({"l1", "Café", 1500, {}, {}, {}, {}, {}}); },
       {"SELECT COUNT(*) FROM products WHERE id = '{}'"}},
  };
}

std::string with_id(std::string sql, std::string_view id) { return sql.replace(sql.find("{}"), 2, id); }

// Every member's create; the server keeps the ids or gives its own (each in
// a fixture of its own: the fake server remembers the ids it was sent).
class CreatePushTest : public EntityPushTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CreatePushTest, AdoptsTheServerIdOrKeepsTheLocalOne) {
  {
    const bool server_ids = GetParam();
    for (const Member& m : members()) {
      SCOPED_TRACE(m.entity + (server_ids ? " with a server id" : " keeping its id"));
      for (const char* table : {"outbox", "tables", "zones", "products", "categories"}) {
        exec(std::string("DELETE FROM ") + table);
      }
      server().assign_server_ids(m.path, server_ids);
      m.store(*this);
      // A later edit queued behind the create must follow the adopted id.
      const auto update = queue_row(m.entity, "l1", "update", {{"id", "l1"}}, util::now() + std::chrono::hours(1));
      output().clear();
      m.push();

      const std::string id = server_ids ? *server().server_id_for(outbox::test::kBusiness, m.path, "l1") : "l1";
      if (server_ids) EXPECT_THAT(id, HasSubstr("srv-" + m.path));
      for (const auto& sql : m.references_to_server_id) EXPECT_EQ(count(with_id(sql, id)), 1) << sql;
      const auto rows = outbox_rows();
      ASSERT_EQ(rows.size(), 1u) << "only the edit is left";
      EXPECT_EQ(rows[0].row.id, update);
      EXPECT_EQ(rows[0].row.entity_id, id);
      EXPECT_LE(rows[0].next_attempt_at, util::to_rfc3339(util::now())) << "brought forward when the create settled";
      EXPECT_FALSE(outbox::direct_attempt_in_flight(m.entity, "l1"));
      EXPECT_THAT(output().err(), ::testing::Not(HasSubstr("No se pudo")));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EntityPush, CreatePushTest, ::testing::Bool());

TEST_F(EntityPushTest, AFailedAdoptionKeepsTheCreateRowForTheDrain) {
  server().assign_server_ids("categories");
  exec("INSERT INTO categories (id, name) VALUES ('l1', 'Bebidas')");
  exec("CREATE TRIGGER no_rename BEFORE UPDATE OF id ON categories BEGIN SELECT RAISE(ABORT, 'sin cambio'); END");
  queue_create("category", "l1", {{"id", "l1"}, {"name", "Bebidas"}, {"ordenIndex", nullptr}});
  categories::create({"l1", "Bebidas", std::nullopt});

  EXPECT_THAT(output().out(), HasSubstr("Esta es la respuesta sa"));
  EXPECT_THAT(output().err(), HasSubstr("Reconcile category id error: "));
  EXPECT_THAT(output().err(), HasSubstr("No se pudo reconciliar id de categoría (l1 -> srv-categories-1): Unknown"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM categories WHERE id = 'l1'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox WHERE entity = 'category' AND entity_id = 'l1' AND op = 'create'"), 1);
  EXPECT_FALSE(outbox::direct_attempt_in_flight("category", "l1"));

  exec("DROP TRIGGER no_rename");
  make_rows_due();
  ASSERT_TRUE(outbox::drain().has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM categories WHERE id = 'srv-categories-1'"), 1) << "the drain adopts";
  EXPECT_EQ(outbox_count(), 0);
  EXPECT_EQ(server().create_count(outbox::test::kBusiness, "categories", "l1"), 1) << "the server maps the repeat";
}

TEST_F(EntityPushTest, WaitsLeaveTheRowQueuedAndSendNothing) {
  exec("INSERT INTO zones (id, name) VALUES ('z1', 'Salón')");
  exec("INSERT INTO tables (id, name, zone_id) VALUES ('t1', 'Mesa 1', 'z1')");
  queue_create("zone", "z1", {{"id", "z1"}, {"name", "Salón"}});
  queue_create("table", "t1", {{"id", "t1"}, {"name", "Mesa 1"}, {"zoneId", "z1"}});
  tables::create({"t1", "Mesa 1", "z1"});
  EXPECT_TRUE(server().writes(outbox::test::kBusiness).empty()) << "the table waits behind its zone";

  http::clear_user();
  zones::create({"z1", "Salón"});
  EXPECT_TRUE(server().writes(outbox::test::kBusiness).empty()) << "no session";
  EXPECT_EQ(outbox_count(), 2);
}

TEST_F(EntityPushTest, OutcomesOfTheDirectRequests) {
  exec("INSERT INTO products (id, name, price) VALUES ('p1', 'Café', 1500)");

  // 401 twice: one refresh, one resend, the create row stays.
  const auto create = queue_create("product", "p1", {{"id", "p1"}, {"name", "Café"}, {"price", 1500}});
  backend_.script("POST", "products").status(401).times(2);
  products::create({"p1", "Café", 1500, {}, {}, {}, {}, {}});
  EXPECT_TRUE(outbox_row(create).has_value());
  backend_.clear_scripts();

  // 409 "PRODUCT_DELETED" on the create: done, and the product is deleted here.
  server().refuse_with_code("POST", "products", 409, "PRODUCT_DELETED", "El producto fue eliminado");
  products::create({"p1", "Café", 1500, {}, {}, {}, {}, {}});
  EXPECT_FALSE(outbox_row(create).has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM products WHERE id = 'p1' AND deleted_at IS NOT NULL"), 1);

  // DELETE answered 404: Succeeded.
  const auto del = queue_row("category", "c1", "delete", "c1", util::now() + std::chrono::seconds(20));
  backend_.script("DELETE", "categories/{id}").status(404).once();
  categories::remove(del, "c1");
  EXPECT_FALSE(outbox_row(del).has_value());
  EXPECT_THAT(output().out(), HasSubstr("Succeeded"));

  // An empty 2xx DELETE reply does not read: the row stays.
  const auto empty = queue_row("zone", "z1", "delete", "z1", util::now() + std::chrono::seconds(20));
  backend_.script("DELETE", "zones/{id}").status(200).once();
  zones::remove(empty, "z1");
  EXPECT_TRUE(outbox_row(empty).has_value());
}

TEST_F(EntityPushTest, ASyncPartWithEventsAsksOnePull) {
  const Json event = {{"id", "ev-1"},
                      {"module", "ZONE"},
                      {"type", "UPDATE"},
                      {"createdAt", "2027-01-01T00:00:00Z"},
                      {"data", {{"id", "z2"}}}};
  exec("INSERT INTO zones (id, name) VALUES ('z1', 'Salón')");
  queue_create("zone", "z1", {{"id", "z1"}, {"name", "Salón"}});
  backend_.script("POST", "zones")
      .json({{"result", {{"id", "z1"}, {"name", "Salón"}}},
             {"sync", {{"isSynced", false}, {"staleVersion", false}, {"data", {event}}}}})
      .once();
  zones::create({"z1", "Salón"});
  EXPECT_TRUE(outbox::pull_requested().exchange(false));
  EXPECT_EQ(outbox_count(), 0);
}

TEST_F(EntityPushTest, UpdateSendsTheQueuedPayloadAndQueuesWithoutARow) {
  exec("INSERT INTO zones (id, name) VALUES ('z1', 'Salón')");
  ASSERT_TRUE(server().record(outbox::test::kBusiness, "zones", "z1") == std::nullopt);
  backend_.script("PUT", "zones/{id}").json({{"result", {{"id", "z1"}, {"name", "Patio"}}}}).once();
  const auto row = queue_row("zone", "z1", "update", {{"id", "z1"}, {"name", "Patio"}},
                             util::now() + std::chrono::seconds(20));
  zones::update(row, {"z1", "Otra cosa"});
  EXPECT_EQ(outbox_count(), 0);
  const auto requests = backend_.journal();
  ASSERT_FALSE(requests.empty());
  EXPECT_THAT(requests.back().body, HasSubstr("Patio")) << "the row's payload, not the push's record";

  zones::update(std::nullopt, {"z1", "Terraza"});
  const auto rows = outbox_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].row.op, "update");
  EXPECT_THAT(rows[0].row.payload, HasSubstr("Terraza"));
}

}  // namespace
}  // namespace belmo::entity_push
