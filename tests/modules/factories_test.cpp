// The controller factories: the pool a controller holds is the one of the
// business open when it was built, shared by every controller built before
// the next switch.

#include "outbox/outbox_fixture.hpp"

#include "db/business_switch.hpp"
#include "modules/factories.hpp"
#include "modules/categories/services.hpp"
#include "modules/zones/services.hpp"
#include "modules/tables/services.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <thread>

namespace belmo::modules {
namespace {

using FactoriesTest = outbox::test::OutboxTest;

// Commands that start together while no pool exists yet (just after a
// switch) build their controllers on one pool, the one later commands get.
TEST_F(FactoriesTest, TwoCommandsBeforeAnyPoolShareOne) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    db::close_pools();
    std::latch start(2);
    Built<zones::ZoneController> zones;
    Built<categories::CategoryController> categories;
    std::thread a([&] {
      start.arrive_and_wait();
      zones = build_zone_controller();
    });
    std::thread b([&] {
      start.arrive_and_wait();
      categories = build_category_controller();
    });
    a.join();
    b.join();
    ASSERT_TRUE(zones.has_value());
    ASSERT_TRUE(categories.has_value());
    EXPECT_EQ((*zones)->pool().get(), (*categories)->pool().get());
    auto later = build_table_controller();
    ASSERT_TRUE(later.has_value());
    EXPECT_EQ((*later)->pool().get(), (*zones)->pool().get());
  }
}

// A command that built its controller before a switch writes the record and
// its outbox row into the business it began with; a command after the switch
// writes into the new one.
TEST_F(FactoriesTest, ACommandAcrossASwitchEndsOnTheOldBusiness) {
  const auto old_file = db::business_db_path("database.sqlite");
  auto before = build_zone_controller();
  ASSERT_TRUE(before.has_value());

  // As the application's hook does, the switch opens (and migrates) the new
  // business's database.
  db::set_reopen_databases_hook([] { (void)db::open_database(); });
  const bool switched = db::switch_business_db("biz-2", true, "biz-2");
  db::set_reopen_databases_hook({});
  ASSERT_TRUE(switched);
  auto made = zones::services::create(*before, records::ZoneCreate{std::string("z-old"), "Terraza"});
  ASSERT_TRUE(made.has_value());
  auto after = build_zone_controller();
  ASSERT_TRUE(after.has_value());
  ASSERT_TRUE(zones::services::create(*after, records::ZoneCreate{std::string("z-new"), "Patio"}).has_value());

  EXPECT_EQ(scalar("SELECT COUNT(*) FROM zones WHERE id = 'z-new'"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM zones WHERE id = 'z-old'"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM outbox WHERE entity_id = 'z-old'"), 0);
  auto old_db = db::Connection::open(old_file.string());
  ASSERT_TRUE(old_db.has_value());
  const auto old_count = [&](const char* sql) {
    return old_db->query_one(sql, [](const db::Row& r) { return r.int64(0); }).value_or(-1);
  };
  EXPECT_EQ(old_count("SELECT COUNT(*) FROM zones WHERE id = 'z-old'"), 1);
  EXPECT_EQ(old_count("SELECT COUNT(*) FROM outbox WHERE entity = 'zone' AND entity_id = 'z-old' AND op = 'create'"),
            1);
  EXPECT_EQ(old_count("SELECT COUNT(*) FROM zones WHERE id = 'z-new'"), 0);
}

}  // namespace
}  // namespace belmo::modules
