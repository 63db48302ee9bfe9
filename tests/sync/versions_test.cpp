/*
 * Checks the version guard on incoming sync events: how a version is read from a payload, which
 * modules keep one in their table, and how the stored number decides whether an update is applied.
 * The fixture adds event builders and a row seeder to the outbox test base. A guard test seeds a
 * product row, passes an event to apply_with_version_guard, then looks at the grey log lines and
 * at the version read back. A grey line means the event was ignored.
 */
#include "outbox/outbox_fixture.hpp"

#include "records/sync_event.hpp"
#include "sync/versions.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>

namespace belmo::sync {
namespace {

using nlohmann::json;
using records::SyncEventType;
using records::SyncModule;

TEST(PayloadVersion, ReadsWholeNumbersAndDecimalTexts) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  struct Case {
    json data;
    std::optional<std::int64_t> version;
  };
  // Only JSON integers and texts holding one whole number give a version. A float is refused even
  // when it is whole: 8.0 gives nothing, while the text " 8 " gives 8. Both ends of the int64
  // range are accepted and one past the top is refused, as a number and as a text. The last two
  // rows are not objects, so there is no "version" member to look up.
  const std::vector<Case> cases = {
      {{{"version", 7}}, 7},
      {{{"version", -3}}, -3},
      {{{"version", max}}, max},
      {{{"version", static_cast<std::uint64_t>(max) + 1}}, std::nullopt},
      {{{"version", 8.0}}, std::nullopt},
      {{{"version", 8e0}}, std::nullopt},
      {{{"version", " 8 "}}, 8},
      {{{"version", "\t+8\n"}}, 8},
      {{{"version", "-8"}}, -8},
      {{{"version", "9223372036854775807"}}, max},
      {{{"version", "-9223372036854775808"}}, min},
      {{{"version", "9223372036854775808"}}, std::nullopt},
      {{{"version", "8.5"}}, std::nullopt},
      {{{"version", "8a"}}, std::nullopt},
      {{{"version", "+-8"}}, std::nullopt},
      {{{"version", "+"}}, std::nullopt},
      {{{"version", "  "}}, std::nullopt},
      {{{"version", true}}, std::nullopt},
      {{{"version", nullptr}}, std::nullopt},
      {{{"version", {{"n", 1}}}}, std::nullopt},
      {{{"id", "p1"}}, std::nullopt},
      {"8", std::nullopt},
      {json::array({{{"version", 8}}}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(payload_version(c.data), c.version) << c.data.dump();
}

class VersionGuardTest : public outbox::test::OutboxTest {
 protected:
  void TearDown() override {
    // The settling comes first, while everything OutboxTest::TearDown takes down is still in
    // place.
    settle_background_work();
    OutboxTest::TearDown();
  }

  // The id is fixed at "ev-9" because the expected grey line in the update test spells it out.
  static records::Event event(SyncModule module, SyncEventType type, json data) {
    records::Event e;
    e.id = "ev-9";
    e.module = module;
    e.type = type;
    e.created_at = "2026-01-01T10:00:00Z";
    e.data = std::move(data);
    e.seq = 12;
    return e;
  }
  // The version is a json, not an integer, so that a case can also pass a text or a float.
  static json product(const std::string& id, json version) {
    return {{"id", id}, {"name", "Café con leche"}, {"price", 4200}, {"version", std::move(version)}};
  }

  // The row is replaced whole, so the stored version is exactly the one given, whatever an earlier
  // case left behind; nullopt is stored as NULL. A failed ASSERT_TRUE leaves only this helper, and
  // the calling test goes on.
  void store_product(const std::string& id, std::optional<std::int64_t> version) {
    auto c = connect();
    ASSERT_TRUE(c.execute_with("INSERT OR REPLACE INTO products (id, name, price, version) VALUES (?, 'Café', 3500, ?)",
                               id, version));
  }

  // The colour can only be seen in the raw lines, while the expected texts are written without it.
  // So the raw line is tested for the grey prefix and the plain line at the same index is
  // returned, which needs both lists to line up.
  std::vector<std::string> grey_lines() {
    std::vector<std::string> out;
    const auto raw = output().lines(util::log::Stream::Out);
    const auto plain = output().plain_lines(util::log::Stream::Out);
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i].starts_with("\x1b[90m")) out.push_back(plain[i]);
    }
    return out;
  }
};

TEST_F(VersionGuardTest, EveryVersionedTableHasItsVersionColumn) {
  const std::vector<std::pair<SyncModule, std::optional<std::string_view>>> tables = {
      {SyncModule::Product, "products"},   {SyncModule::Category, "categories"}, {SyncModule::Customer, "customers"},
      {SyncModule::Order, "orders"},       {SyncModule::Zone, "zones"},          {SyncModule::Table, "tables"},
      {SyncModule::Ingredient, "ingredients"}, {SyncModule::Supplier, "suppliers"}, {SyncModule::Expense, "expenses"},
      {SyncModule::Sale, std::nullopt},    {SyncModule::Company, std::nullopt},  {SyncModule::StockMovement, std::nullopt},
      {SyncModule::Recipe, std::nullopt},  {SyncModule::IngredientYield, std::nullopt},
      {SyncModule::Unknown, std::nullopt}};
  for (const auto& [module, table] : tables) {
    EXPECT_EQ(versioned_table(module), table) << records::debug_name(module);
    // The modules paired with nullopt have no table to inspect, and *table below must not be read
    // for them.
    if (!table) continue;
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM pragma_table_info('" + std::string(*table) + "') WHERE name = 'version'"),
              1)
        << *table;
  }
}

TEST_F(VersionGuardTest, StoredVersionsReadBackAndNeverGoDown) {
  store_product("p1", std::nullopt);
  EXPECT_EQ(read_entity_version(SyncModule::Product, "p1"), std::nullopt);  // NULL
  // The stored number goes from NULL to 5 and then stays: 3 is lower, and "x" holds no version to
  // save.
  save_entity_version(SyncModule::Product, "p1", {{"version", 5}});
  EXPECT_EQ(read_entity_version(SyncModule::Product, "p1"), 5);
  save_entity_version(SyncModule::Product, "p1", {{"version", 3}});
  EXPECT_EQ(read_entity_version(SyncModule::Product, "p1"), 5);
  save_entity_version(SyncModule::Product, "p1", {{"version", "x"}});
  EXPECT_EQ(read_entity_version(SyncModule::Product, "p1"), 5);

  // Saving a version changes an existing row only. An absent id gets no new row, so the table
  // still counts one product.
  save_entity_version(SyncModule::Product, "absent", {{"version", 5}});
  EXPECT_EQ(read_entity_version(SyncModule::Product, "absent"), std::nullopt);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM products"), 1);
  // An id with quotes is bound, never spliced into the statement.
  EXPECT_EQ(read_entity_version(SyncModule::Product, "p1' OR '1'='1"), std::nullopt);
  EXPECT_EQ(read_entity_version(SyncModule::Sale, "p1"), std::nullopt);
  // An absent row, a NULL version and a module without a versioned table are ordinary answers and
  // leave nothing on the error stream.
  EXPECT_EQ(output().err(), "");
}

TEST_F(VersionGuardTest, AnUpdateOlderThanTheLocalVersionIsIgnored) {
  struct Case {
    json version;
    bool ignored;
    std::int64_t stored_after;
  };
  // Each case starts from a stored 7. A 6 is older and is ignored, an equal 7 is still applied,
  // and 8 is applied and raises the stored number to 8. The float 5.0 is below 7 but counts as no
  // version, so it is applied and 7 stays.
  const std::vector<Case> cases = {
      {6, true, 7},     {7, false, 7},     {8, false, 8},
      {" 8 ", false, 8},                          // a text counts as its number
      {"6", true, 7},
      {5.0, false, 7},  {"5.5", false, 7},  // no version: always applied, nothing stored
  };
  for (const auto& c : cases) {
    store_product("p1", 7);
    // Clearing here leaves only this case's lines for grey_lines to find.
    output().clear();
    auto applied = apply_with_version_guard(event(SyncModule::Product, SyncEventType::UPDATE, product("p1", c.version)));
    EXPECT_TRUE(applied.has_value()) << c.version.dump();
    const auto grey = grey_lines();
    // The dereference of payload_version below relies on this branch: only a version that could be
    // read can be older. The line shows the number read, so the text "6" is printed as 6.
    if (c.ignored) {
      EXPECT_EQ(grey, std::vector<std::string>{fmt::format(
                          "[sync] evento ev-9 (Product): versión {} más vieja que la local; se ignora",
                          *payload_version(json{{"version", c.version}}))})
          << c.version.dump();
    } else {
      EXPECT_TRUE(grey.empty()) << c.version.dump();
    }
    EXPECT_EQ(read_entity_version(SyncModule::Product, "p1"), c.stored_after) << c.version.dump();
  }
  // Applying events that came in queues nothing to be sent out.
  EXPECT_EQ(outbox_count(), 0);
}

TEST_F(VersionGuardTest, CreatesAreNeverTestedAndOnlyRaiseTheVersion) {
  store_product("p1", 5);
  // As an update, 3 against a stored 5 would be ignored. A create goes through without a grey
  // line, yet the stored 5 stays because saving never lowers it.
  EXPECT_TRUE(apply_with_version_guard(event(SyncModule::Product, SyncEventType::CREATE, product("p1", 3))));
  EXPECT_TRUE(grey_lines().empty());
  EXPECT_EQ(read_entity_version(SyncModule::Product, "p1"), 5);

  store_product("p2", std::nullopt);
  EXPECT_TRUE(apply_with_version_guard(event(SyncModule::Product, SyncEventType::CREATE, product("p2", 3))));
  EXPECT_EQ(read_entity_version(SyncModule::Product, "p2"), 3);
}

TEST_F(VersionGuardTest, DeletesAndEventsWithoutATextIdNeitherTestNorRecord) {
  // The id 5 is a number: no entity id, so the stored version of "5" is
  // neither compared nor raised.
  store_product("5", 9);
  (void)apply_with_version_guard(
      event(SyncModule::Product, SyncEventType::UPDATE, {{"id", 5}, {"orderId", "5"}, {"version", 1}}));
  // Version 1 is below the stored 9, so a grey line here would mean that the number 5, or the text
  // in orderId, had been taken as the id.
  EXPECT_TRUE(grey_lines().empty());
  EXPECT_EQ(read_entity_version(SyncModule::Product, "5"), 9);

  store_product("p3", 4);
  // The data of this delete is the bare id, with no version to compare. The row can still be read
  // afterwards with its 4.
  EXPECT_TRUE(apply_with_version_guard(event(SyncModule::Product, SyncEventType::DELETE, "p3")));
  EXPECT_TRUE(grey_lines().empty());
  EXPECT_EQ(read_entity_version(SyncModule::Product, "p3"), 4);
}

}  // namespace
}  // namespace belmo::sync
