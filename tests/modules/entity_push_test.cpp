// The direct pushes of categories, zones, tables and products against the
// fake backend, with the records and their queue rows stored by hand.

#include "outbox/outbox_fixture.hpp"

#include "modules/entity_push/launch.hpp"
#include "modules/entity_push/members.hpp"
#include "modules/factories.hpp"
#include "modules/zones/services.hpp"
#include "outbox/direct.hpp"
#include "outbox/drain.hpp"
#include "scope/switch_lock.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <thread>
#include <utility>

namespace belmo::entity_push {
namespace {

using ::testing::HasSubstr;
using Json = nlohmann::json;

class EntityPushTest : public outbox::test::OutboxTest {
 public:
  using OutboxTest::exec;
  using OutboxTest::insert_sale;
  using OutboxTest::queue_row;
  // Pushes launched in the background end before the world goes.
  void TearDown() override {
    settle_background_work();
    OutboxTest::TearDown();
  }
  // A create row as a command queues it: due 20 s later.
  std::int64_t queue_create(std::string_view entity, std::string_view id, const Json& payload) {
    return queue_row(entity, id, "create", payload, util::now() + std::chrono::seconds(20));
  }
  std::int64_t count(const std::string& sql) { return scalar(sql); }
};

struct Member {
  std::string entity;
  std::string path;
  std::string table;  // where the record is stored
  // The record "l1" with the references to it and its create row.
  std::function<void(EntityPushTest&)> store;
  // Queues a row of another entity whose payload names "l1"; gives its id and
  // the payload key (a JSON pointer) that must end on the adopted id.
  std::function<std::pair<std::int64_t, std::string>(EntityPushTest&)> queue_reference;
  // Stores the server's copy under `id` (a pull brought it).
  std::function<void(EntityPushTest&, const std::string& id)> store_server_copy;
  std::function<void()> push;                        // the create push of "l1"
  std::vector<std::string> references_to_server_id;  // COUNT(*) queries with {} for the id
  std::string adoption_line;                         // the member's line up to its ids
  Json reply;                                        // the server's record, id aside
};

std::vector<Member> members() {
  return {
      {"category", "categories", "categories",
       [](EntityPushTest& t) {
         t.exec("INSERT INTO categories (id, name) VALUES ('l1', 'Bebidas')");
         t.exec("INSERT INTO products (id, name, price, category) VALUES ('p9', 'Té', 100, 'l1')");
         t.queue_create("category", "l1", {{"id", "l1"}, {"name", "Bebidas"}, {"ordenIndex", nullptr}});
       },
       [](EntityPushTest& t) {
         return std::pair{t.queue_row("product", "p9", "update", {{"id", "p9"}, {"category", "l1"}}), "/category"};
       },
       [](EntityPushTest& t, const std::string& id) {
         t.exec("INSERT INTO categories (id, name) VALUES ('" + id + "', 'Bebidas')");
       },
       [] { categories::create({"l1", "Bebidas", std::nullopt}); },
       {"SELECT COUNT(*) FROM categories WHERE id = '{}'", "SELECT COUNT(*) FROM products WHERE category = '{}'"},
       "No se pudo reconciliar id de categoría",
       {{"name", "Bebidas"}, {"ordenIndex", nullptr}}},
      {"zone", "zones", "zones",
       [](EntityPushTest& t) {
         t.exec("INSERT INTO zones (id, name) VALUES ('l1', 'Terraza')");
         t.exec("INSERT INTO tables (id, name, zone_id) VALUES ('t9', 'Mesa 9', 'l1')");
         t.queue_create("zone", "l1", {{"id", "l1"}, {"name", "Terraza"}});
       },
       [](EntityPushTest& t) {
         return std::pair{t.queue_row("table", "t9", "update", {{"id", "t9"}, {"name", "Mesa 9"}, {"zoneId", "l1"}}),
                          "/zoneId"};
       },
       [](EntityPushTest& t, const std::string& id) {
         t.exec("INSERT INTO zones (id, name) VALUES ('" + id + "', 'Terraza')");
       },
       [] { zones::create({"l1", "Terraza"}); },
       {"SELECT COUNT(*) FROM zones WHERE id = '{}'", "SELECT COUNT(*) FROM tables WHERE zone_id = '{}'"},
       "No se pudo adoptar el id del servidor para la zona",
       {{"name", "Terraza"}}},
      {"table", "tables", "tables",
       [](EntityPushTest& t) {
         t.exec("INSERT INTO zones (id, name) VALUES ('z1', 'Salón')");
         t.exec("INSERT INTO tables (id, name, zone_id) VALUES ('l1', 'Mesa 1', 'z1')");
         t.exec("INSERT INTO orders (id, created_at, destination) VALUES ('o1', '2027-01-15T12:00:00Z', 'Mesa')");
         t.exec("INSERT INTO order_details (order_id, table_id) VALUES ('o1', 'l1')");
         t.queue_create("table", "l1", {{"id", "l1"}, {"name", "Mesa 1"}, {"zoneId", "z1"}});
       },
       [](EntityPushTest& t) {
         return std::pair{t.queue_row("order", "o1", "update", {{"id", "o1"}, {"details", {{"tableId", "l1"}}}}),
                          "/details/tableId"};
       },
       [](EntityPushTest& t, const std::string& id) {
         t.exec("INSERT INTO tables (id, name, zone_id) VALUES ('" + id + "', 'Mesa 1', 'z1')");
       },
       [] { tables::create({"l1", "Mesa 1", "z1"}); },
       {"SELECT COUNT(*) FROM tables WHERE id = '{}'", "SELECT COUNT(*) FROM order_details WHERE table_id = '{}'"},
       "No se pudo adoptar el id del servidor para la mesa",
       {{"name", "Mesa 1"}, {"zoneId", "z1"}}},
      {"product", "products", "products",
       [](EntityPushTest& t) {
         t.exec("INSERT INTO products (id, name, price) VALUES ('l1', 'Café', 1500)");
         t.exec("INSERT INTO ingredients (id, name) VALUES ('milk', 'Leche')");
         t.exec("INSERT INTO recipes (product_id, ingredient_id, quantity) VALUES ('l1', 'milk', 2)");
         t.insert_sale("s1");
         t.exec("INSERT INTO sale_items (id, sale_id, product_id, quantity) VALUES ('si1', 's1', 'l1', 1)");
         t.exec("INSERT INTO orders (id, created_at, destination) VALUES ('o1', '2027-01-15T12:00:00Z', 'Mesa')");
         t.exec("INSERT INTO order_items (order_id, product_id, quantity, destination) VALUES ('o1', 'l1', 1, 'Mesa')");
         t.queue_create("product", "l1", {{"id", "l1"}, {"name", "Café"}, {"price", 1500}});
       },
       [](EntityPushTest& t) {
         return std::pair{t.queue_row("recipe", "l1", "update",
                                      {{"productId", "l1"}, {"components", {{{"ingredientId", "milk"}, {"quantity", 2}}}}}),
                          "/productId"};
       },
       [](EntityPushTest& t, const std::string& id) {
         t.exec("INSERT INTO products (id, name, price) VALUES ('" + id + "', 'Café', 1500)");
       },
       [] { products::create({"l1", "Café", 1500, {}, {}, {}, {}, {}}); },
       {"SELECT COUNT(*) FROM products WHERE id = '{}'", "SELECT COUNT(*) FROM recipes WHERE product_id = '{}'",
        "SELECT COUNT(*) FROM sale_items WHERE product_id = '{}'",
        "SELECT COUNT(*) FROM order_items WHERE product_id = '{}'"},
       "No se pudo reconciliar id de producto",
       {{"name", "Café"}, {"price", 1500}}},
  };
}

// g++ 12, inlining std::string::replace under -O3, sees a copy of more than
// PTRDIFF_MAX bytes here: a false positive.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wrestrict"
#pragma GCC diagnostic ignored "-Warray-bounds"
std::string with_id(std::string sql, std::string_view id) { return sql.replace(sql.find("{}"), 2, id); }
#pragma GCC diagnostic pop

void clear_tables(EntityPushTest& t) {
  for (const char* table : {"outbox", "order_items", "order_details", "orders", "sale_items", "sales", "recipes",
                            "ingredients", "tables", "zones", "products", "categories"}) {
    t.exec(std::string("DELETE FROM ") + table);
  }
}

// How the server answers a create.
enum class ServerId {
  Kept,    // the client's id
  New,     // an id of its own
  Stored,  // an id of its own whose record a pull already stored here
};

// Every member's create under each answer (each in a fixture of its own: the
// fake server remembers the ids it was sent). The record, its references and
// the queued rows that name it end on the server's id; no local copy stays.
class CreatePushTest : public EntityPushTest, public ::testing::WithParamInterface<ServerId> {};

TEST_P(CreatePushTest, AdoptsTheServerIdOrKeepsTheLocalOne) {
  const ServerId answer = GetParam();
  for (const Member& m : members()) {
    SCOPED_TRACE(m.entity);
    clear_tables(*this);
    server().assign_server_ids(m.path, answer == ServerId::New);
    m.store(*this);
    // A later edit queued behind the create must follow the adopted id.
    const auto update = queue_row(m.entity, "l1", "update", {{"id", "l1"}}, util::now() + std::chrono::hours(1));
    const auto [reference, pointer] = m.queue_reference(*this);
    if (answer == ServerId::Stored) {
      m.store_server_copy(*this, "srv-stored");
      Json result = m.reply;
      result["id"] = "srv-stored";
      backend_.script("POST", m.path).json({{"result", result}}).once();
    }
    output().clear();
    m.push();

    std::string id = "l1";
    if (answer == ServerId::New) id = server().server_id_for(outbox::test::kBusiness, m.path, "l1").value_or("?");
    if (answer == ServerId::Stored) id = "srv-stored";
    if (answer == ServerId::New) {
      EXPECT_THAT(id, HasSubstr("srv-" + m.path));
    }
    for (const auto& sql : m.references_to_server_id) EXPECT_EQ(count(with_id(sql, id)), 1) << sql;
    if (id != "l1") {
      for (const auto& sql : m.references_to_server_id) EXPECT_EQ(count(with_id(sql, "l1")), 0) << sql;
    }
    EXPECT_EQ(outbox_count(), 2) << "the create row is settled";
    const auto edit = outbox_row(update);
    ASSERT_TRUE(edit.has_value());
    EXPECT_EQ(edit->row.entity_id, id);
    EXPECT_LE(edit->next_attempt_at, util::to_rfc3339(util::now())) << "brought forward when the create settled";
    const auto referring = outbox_row(reference);
    ASSERT_TRUE(referring.has_value());
    EXPECT_EQ(Json::parse(referring->row.payload).at(Json::json_pointer(pointer)), id) << referring->row.payload;
    EXPECT_FALSE(outbox::direct_attempt_in_flight(m.entity, "l1"));
    EXPECT_THAT(output().err(), ::testing::Not(HasSubstr("No se pudo")));
  }
}

INSTANTIATE_TEST_SUITE_P(EntityPush, CreatePushTest,
                         ::testing::Values(ServerId::Kept, ServerId::New, ServerId::Stored));

// A trigger that refuses the rename fails each member's adoption: its line,
// the record and the create row stay under the local id, and the drain posts
// again (the server maps the repeat) and adopts.
TEST_F(EntityPushTest, AFailedAdoptionKeepsTheCreateRowForTheDrain) {
  for (const Member& m : members()) {
    SCOPED_TRACE(m.entity);
    clear_tables(*this);
    server().assign_server_ids(m.path);
    m.store(*this);
    exec("CREATE TRIGGER no_rename BEFORE UPDATE OF id ON " + m.table +
         " BEGIN SELECT RAISE(ABORT, 'sin cambio'); END");
    output().clear();
    m.push();

    const std::string id = server().server_id_for(outbox::test::kBusiness, m.path, "l1").value_or("?");
    EXPECT_THAT(output().err(), HasSubstr(m.adoption_line + " (l1 -> " + id + "): "));
    if (m.entity == "category" || m.entity == "product") {
      // The pool-side adoptions print their failed step and give Unknown.
      EXPECT_THAT(output().err(), HasSubstr("Reconcile " + m.entity + " id error: "));
      EXPECT_THAT(output().err(), HasSubstr(m.adoption_line + " (l1 -> " + id + "): Unknown"));
    }
    if (m.entity == "category") {
      EXPECT_THAT(output().out(), HasSubstr("Esta es la respuesta sa"));
    }
    for (const auto& sql : m.references_to_server_id) EXPECT_EQ(count(with_id(sql, "l1")), 1) << sql;
    EXPECT_EQ(count("SELECT COUNT(*) FROM outbox WHERE entity = '" + m.entity +
                    "' AND entity_id = 'l1' AND op = 'create' AND dead_at IS NULL"),
              1);
    EXPECT_FALSE(outbox::direct_attempt_in_flight(m.entity, "l1"));

    exec("DROP TRIGGER no_rename");
    make_rows_due();
    ASSERT_TRUE(outbox::drain().has_value());
    for (const auto& sql : m.references_to_server_id) EXPECT_EQ(count(with_id(sql, id)), 1) << sql << " (drain)";
    EXPECT_EQ(outbox_count(), 0);
    EXPECT_EQ(server().create_count(outbox::test::kBusiness, m.path, "l1"), 1) << "the server maps the repeat";
  }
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

// Pushes launched for biz-1 that start once biz-2 is open: nothing is sent,
// the yellow lines name each change, and every row stays in biz-1's queue
// (a change queued by the push itself too).
TEST_F(EntityPushTest, ABusinessSwitchedSinceTheCommandLeavesTheRowsInTheirBusiness) {
  exec("INSERT INTO zones (id, name) VALUES ('z1', 'Salón')");
  const auto create = queue_create("zone", "z1", {{"id", "z1"}, {"name", "Salón"}});
  const auto update = queue_row("category", "c1", "update", {{"id", "c1"}, {"name", "Bebidas"}},
                                util::now() + std::chrono::seconds(20));
  const auto remove = queue_row("table", "t1", "delete", "t1", util::now() + std::chrono::seconds(20));
  {
    // The switch holds its lock: the pushes, launched first, start after it.
    auto switching = scope::business_switch_lock().write();
    launch(&zones::create, records::Zone{"z1", "Salón"});
    launch(&categories::update, std::optional<std::int64_t>(update), records::Category{"c1", "Bebidas", std::nullopt});
    launch(&tables::remove, std::optional<std::int64_t>(remove), std::string("t1"));
    launch(&zones::update, std::optional<std::int64_t>(), records::Zone{"z2", "Patio"});
    open_business("biz-2");
    sign_in("biz-2");
  }
  settle_background_work();

  const std::string out = output().out();
  EXPECT_THAT(out, HasSubstr("Outbox: create zone (z1) se lanzó con otro negocio abierto; queda en la cola de su negocio"));
  for (const auto& [row, change] : {std::pair{update, "update category (c1)"}, std::pair{remove, "delete table (t1)"}}) {
    EXPECT_THAT(out, HasSubstr(fmt::format("Outbox #{}: {} se lanzó con otro negocio abierto; queda en la cola de su "
                                           "negocio",
                                           row, change)));
  }
  EXPECT_EQ(backend_.count("*", support::PathPattern::regex("(zones|tables|categories).*")), 0u);
  EXPECT_EQ(outbox_count(), 0) << "nothing reached biz-2's queue";

  open_business("biz-1");
  for (const auto id : {create, update, remove}) EXPECT_TRUE(outbox_row(id).has_value()) << id;
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox WHERE entity = 'zone' AND entity_id = 'z2' AND op = 'update'"), 1)
      << "the push queued its change in the business of its command";
}

// A POST still on the wire when its row falls due: the drain leaves the row
// to the push holding its ticket, and the zone is created once.
TEST_F(EntityPushTest, APostHeldPastTheHeadStartIsCreatedOnce) {
  clock(util::now());
  server().assign_server_ids("zones");
  exec("INSERT INTO zones (id, name) VALUES ('z1', 'Salón')");
  queue_create("zone", "z1", {{"id", "z1"}, {"name", "Salón"}});
  backend_.script("POST", "zones").delay(std::chrono::seconds(2)).once();
  std::thread push([] { zones::create({"z1", "Salón"}); });
  ASSERT_TRUE(backend_.wait_for("POST", "zones", 1));
  clock().advance(std::chrono::seconds(21));
  const auto drained = outbox::drain();
  push.join();

  ASSERT_TRUE(drained.has_value());
  EXPECT_EQ(backend_.count("POST", "zones"), 1u);
  const auto id = server().server_id_for(outbox::test::kBusiness, "zones", "z1");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM zones WHERE id = '" + *id + "'"), 1);
  EXPECT_EQ(outbox_count(), 0);
}

// A product the server deleted: an update is refused for good (row dead), a
// delete is done already (row gone); either way the product is deleted here.
TEST_F(EntityPushTest, AProductDeletedOnTheServer) {
  struct Case {
    const char* op;
    bool dead;
  };
  for (const Case& c : {Case{"update", true}, Case{"delete", false}}) {
    SCOPED_TRACE(c.op);
    exec("DELETE FROM outbox; DELETE FROM products");
    exec("INSERT INTO products (id, name, price) VALUES ('p1', 'Café', 1500)");
    const bool update = std::string_view(c.op) == "update";
    const Json payload = update ? Json{{"id", "p1"}, {"name", "Café"}, {"price", 1600}} : Json("p1");
    const auto row = queue_row("product", "p1", c.op, payload, util::now() + std::chrono::seconds(20));
    server().refuse_with_code(update ? "PUT" : "DELETE", "products/{id}", 409, "PRODUCT_DELETED",
                              "El producto fue eliminado");
    if (update) {
      products::update(row, {"p1", "Café", 1600, {}, {}, {}, {}, {}});
    } else {
      products::remove(row, "p1");
    }
    const auto stored = outbox_row(row);
    EXPECT_EQ(stored.has_value(), c.dead);
    if (stored) {
      EXPECT_TRUE(stored->dead_at.has_value());
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM products WHERE id = 'p1' AND deleted_at IS NOT NULL"), 1);
  }
}

// A second edit while the first one's PUT runs: queued as a row of its own,
// its push makes no attempt and prints nothing, and the row is due as soon as
// the first upload succeeds; the drain then sends it.
TEST_F(EntityPushTest, AnEditWhileItsPutRunsWaitsAndIsDueWhenItEnds) {
  exec("INSERT INTO zones (id, name) VALUES ('z1', 'Salón')");
  queue_create("zone", "z1", {{"id", "z1"}, {"name", "Salón"}});
  zones::create({"z1", "Salón"});
  ASSERT_EQ(outbox_count(), 0);
  auto controller = modules::build_zone_controller();
  ASSERT_TRUE(controller.has_value());
  const auto edit = [&](const std::string& name) {
    auto [stored, row] = outbox::track_command_changes(
        [&] { return ::belmo::zones::services::update(*controller, "z1", records::Zone{"z1", name}); });
    EXPECT_TRUE(stored.has_value() && row.has_value()) << name;
    return std::pair{stored.value_or(records::Zone{}), row.value_or(-1)};
  };

  const auto [first, first_row] = edit("Patio");
  backend_.script("PUT", "zones/{id}").delay(std::chrono::milliseconds(1500)).once();
  std::thread push([&, first = first, first_row = first_row] { zones::update(first_row, first); });
  ASSERT_TRUE(backend_.wait_for("PUT", "zones/{id}", 1));
  const auto [second, second_row] = edit("Terraza");
  EXPECT_NE(second_row, first_row) << "not merged into the row on the wire";
  output().clear();
  zones::update(second_row, second);
  EXPECT_EQ(backend_.count("PUT", "zones/{id}"), 1u);
  EXPECT_THAT(output().out(), ::testing::Not(HasSubstr("(update zone)"))) << "no decision, no line";
  push.join();

  EXPECT_FALSE(outbox_row(first_row).has_value());
  const auto waiting = outbox_row(second_row);
  ASSERT_TRUE(waiting.has_value());
  EXPECT_LE(waiting->next_attempt_at, util::to_rfc3339(util::now())) << "due when the first upload ended";
  ASSERT_TRUE(outbox::drain().has_value());
  EXPECT_EQ(outbox_count(), 0);
  EXPECT_EQ(server().record(outbox::test::kBusiness, "zones", "z1").value_or(Json{}).value("name", ""), "Terraza");
}

// A later row of the entity that an earlier failure postponed is due once
// the direct upload settles, whatever put it off.
TEST_F(EntityPushTest, ARowPostponedBehindADirectUploadIsDueWhenItSettles) {
  exec("INSERT INTO zones (id, name) VALUES ('z1', 'Salón')");
  queue_create("zone", "z1", {{"id", "z1"}, {"name", "Salón"}});
  zones::create({"z1", "Salón"});
  auto controller = modules::build_zone_controller();
  ASSERT_TRUE(controller.has_value());
  auto [stored, row] = outbox::track_command_changes(
      [&] { return ::belmo::zones::services::update(*controller, "z1", records::Zone{"z1", "Patio"}); });
  ASSERT_TRUE(stored.has_value() && row.has_value());
  backend_.script("PUT", "zones/{id}").delay(std::chrono::milliseconds(300)).once();
  std::thread push([&, zone = *stored, id = *row] { zones::update(id, zone); });
  ASSERT_TRUE(backend_.wait_for("PUT", "zones/{id}", 1));
  const auto later = queue_row("zone", "z1", "delete", {{"id", "z1"}}, util::now() + std::chrono::minutes(10));
  exec(fmt::format("UPDATE outbox SET attempts = 1, last_error = 'Network' WHERE id = {}", later));
  push.join();

  EXPECT_FALSE(outbox_row(*row).has_value());
  const auto waiting = outbox_row(later);
  ASSERT_TRUE(waiting.has_value());
  EXPECT_LE(waiting->next_attempt_at, util::to_rfc3339(util::now())) << "still postponed";
}

// Two edits queued before either push decides: the first is superseded, the
// second waits behind it; neither sends, and the drain uploads the last one.
TEST_F(EntityPushTest, TwoEditsBeforeEitherDecidesLeaveBothToTheDrain) {
  backend_.with_state(outbox::test::kBusiness, [](support::BusinessState& state) {
    state.upsert("categories", "c1", {{"id", "c1"}, {"name", "Bebidas"}});
  });
  exec("INSERT INTO categories (id, name) VALUES ('c1', 'Refrescos')");
  const auto later = util::now() + std::chrono::seconds(20);
  const auto first = queue_row("category", "c1", "update", {{"id", "c1"}, {"name", "Jugos"}}, later);
  const auto second = queue_row("category", "c1", "update", {{"id", "c1"}, {"name", "Refrescos"}}, later);
  categories::update(first, {"c1", "Jugos", std::nullopt});
  categories::update(second, {"c1", "Refrescos", std::nullopt});

  const std::string out = output().out();
  EXPECT_THAT(out, HasSubstr(fmt::format("Outbox #{} (update category): sin intento directo (Superseded), queda para "
                                         "el drenaje",
                                         first)));
  EXPECT_THAT(out, HasSubstr(fmt::format("Outbox #{} (update category): sin intento directo (Blocked), queda para "
                                         "el drenaje",
                                         second)));
  EXPECT_EQ(backend_.count("PUT", "categories/{id}"), 0u);
  EXPECT_EQ(outbox_count(), 2);

  make_rows_due();
  ASSERT_TRUE(outbox::drain().has_value());
  EXPECT_EQ(outbox_count(), 0);
  EXPECT_EQ(server().record(outbox::test::kBusiness, "categories", "c1").value_or(Json{}).value("name", ""),
            "Refrescos");
}

}  // namespace
}  // namespace belmo::entity_push
