// The category and product repositories on the open business's database.
#include "modules/categories/repository.hpp"
#include "modules/factories.hpp"
#include "modules/categories/services.hpp"
#include "modules/products/services.hpp"
#include "modules/products/repository.hpp"
#include "outbox/outbox_fixture.hpp"
#include "json/write.hpp"
#include "util/uuid.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

namespace belmo {
namespace {

// Runs the product and category repositories on the base fixture's database and outbox. The tests
// call the repositories directly and then look at the stored rows, at what was queued and at what
// was printed.
class CatalogRepositoryTest : public outbox::test::OutboxTest {
 protected:
  // Builds the controller on first use, once the base fixture has the business open, and keeps it
  // for the rest of the test. The reference points into that kept controller.
  products::ProductRepository& products() {
    if (!products_) products_ = *modules::build_product_controller();
    return *products_;
  }
  categories::CategoryRepository& categories() {
    if (!categories_) categories_ = *modules::build_category_controller();
    return *categories_;
  }
  // Sets id, name and price and leaves the other fields unset, so a test sees what create fills in
  // by itself.
  records::ProductCreate form(std::string id, std::string name, std::uint32_t price = 100) {
    records::ProductCreate f;
    f.id = std::move(id);
    f.name = std::move(name);
    f.price = price;
    return f;
  }

  products::ProductController products_;
  categories::CategoryController categories_;
};

// Create is idempotent by id: a repeat returns the stored product and ignores the new name and
// price.
TEST_F(CatalogRepositoryTest, ProductCreateFillsDefaultsAndQueuesOnce) {
  auto stored = products().create(form("p1", "Café", 1500));
  ASSERT_TRUE(stored) << http::command_error_debug_fmt(stored.error());
  EXPECT_EQ(stored->code, "");
  // No delivery price was given, so it takes the normal price of 1500.
  EXPECT_EQ(stored->delivery_price, 1500u);
  EXPECT_EQ(stored->orden_index, 0);
  auto rows = outbox_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].row.entity, "product");
  EXPECT_EQ(rows[0].row.op, "create");

  // The same id again: unchanged reply, nothing queued.
  auto again = products().create(form("p1", "Otro", 9));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->name, "Café");
  EXPECT_EQ(outbox_count(), 1);
}

TEST_F(CatalogRepositoryTest, ProductCreateWithoutIdMakesUuid) {
  records::ProductCreate f;
  f.name = "X";
  auto stored = products().create(f);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(util::is_uuid(stored->id));
  // The length pins the hyphenated form, 32 hex digits and 4 hyphens.
  EXPECT_EQ(stored->id.size(), 36u);
}

// Creating a deleted id brings the old product back with its old values: the name stays "Café" and
// "Nuevo" is dropped.
TEST_F(CatalogRepositoryTest, DeletedProductIsRevivedUnchangedByCreate) {
  ASSERT_TRUE(products().create(form("p1", "Café", 1500)));
  // The wrapper returns a pair, the result of the call and the id of the row it queued, which is
  // empty if nothing was queued.
  auto tracked = outbox::track_command_changes([&] { return products().delete_("p1"); });
  ASSERT_TRUE(tracked.first);
  ASSERT_TRUE(tracked.second.has_value());
  EXPECT_TRUE(products().get_all()->empty());
  // Taken after the delete was queued, so the last check shows that the revival itself adds no
  // row.
  const auto queued = outbox_count();
  auto revived = products().create(form("p1", "Nuevo", 1));
  ASSERT_TRUE(revived);
  EXPECT_EQ(revived->name, "Café");
  EXPECT_EQ(products().get_all()->size(), 1u);
  EXPECT_EQ(outbox_count(), queued);
}

// A reference to a row that doesn't exist is dropped with a message instead of failing the create.
// The category exists and is kept, the station doesn't and becomes empty.
TEST_F(CatalogRepositoryTest, MissingReferencesAreStoredEmpty) {
  exec("INSERT INTO categories (id, name) VALUES ('c1', 'Bebidas')");
  auto f = form("p1", "Café");
  f.category = "c1";
  f.station_id = "nope";
  auto stored = products().create(f);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->category, "c1");
  EXPECT_EQ(stored->station_id, std::nullopt);
  EXPECT_NE(output().err().find("Referencia a stations.nope inexistente todavía; se guarda sin asignar"),
            std::string::npos);
}

TEST_F(CatalogRepositoryTest, ProductUpdateStoresZeroOrderAndTellsNotFound) {
  ASSERT_TRUE(products().create(form("p1", "Café")));
  records::Product data{"other", "Té", 200, std::nullopt, std::nullopt, std::nullopt, 5, std::nullopt};
  auto [stored, row] = outbox::track_command_changes([&] { return products().update("p1", data); });
  ASSERT_TRUE(stored) << http::command_error_debug_fmt(stored.error());
  // The id comes from the argument to update; the "other" inside the data has no effect.
  EXPECT_EQ(stored->id, "p1");
  EXPECT_EQ(stored->orden_index, 0);
  // The data holds no delivery price, so it follows the new price of 200.
  EXPECT_EQ(stored->delivery_price, 200u);
  EXPECT_TRUE(row.has_value());

  const auto queued = outbox_count();
  // Updating an unknown id must not create it: the call answers not found, and neither a product
  // nor an outbox row appears.
  auto [missing, none] = outbox::track_command_changes([&] { return products().update("ghost", data); });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), http::CommandError::not_found());
  EXPECT_FALSE(none.has_value());
  EXPECT_EQ(outbox_count(), queued);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM products WHERE id = 'ghost'"), 0);
  EXPECT_EQ(products().get_by_id("ghost").error(), http::CommandError::not_found());
}

TEST_F(CatalogRepositoryTest, ListOrdersByNumericCode) {
  const std::vector<std::pair<std::string, std::string>> codes = {
      {"a", "10"}, {"b", "2"}, {"c", "A"}, {"d", ""}, {"e", "-5"}, {"f", "+7"},
      {"g", " 7"}, {"h", "2147483648"}, {"i", "7"}, {"j", "007"}};
  for (const auto& [id, code] : codes) {
    auto f = form(id, id);
    f.code = code;
    ASSERT_TRUE(products().create(f));
  }
  std::vector<std::string> order;
  const auto all = products().get_all();
  ASSERT_TRUE(all.has_value());
  // The code can be read without a check, because create stores a missing code as an empty string.
  for (const auto& p : *all) order.push_back(*p.code);
  // Codes that don't read as a number come first, in text order. Among them are " 7", for its
  // leading space, and 2147483648, which is one above the largest signed 32-bit value. The numbers
  // follow, and equal ones keep their text order: "+7", "007", "7".
  const std::vector<std::string> want = {"", " 7", "2147483648", "A", "-5", "2", "+7", "007", "7", "10"};
  EXPECT_EQ(order, want);
}

// A longer list, whose permutation has long cycles: the order is the code's
// text order, stably sorted by the code's number.
TEST_F(CatalogRepositoryTest, AListOfManyIsStablySortedByTheNumberOfItsCode) {
  std::vector<std::string> codes;
  for (int i = 0; i < 300; ++i) {
    // Spreads the values over 0 to 52 and repeats them, so many codes share a number and the
    // stability of the sort matters.
    const int n = (i * 7919) % 53;
    switch (i % 4) {
      case 0: codes.push_back(std::to_string(n)); break;
      // One to five leading zeros: different text for the same number.
      case 1: codes.push_back(std::string(static_cast<std::size_t>(i % 5 + 1), '0') + std::to_string(n)); break;
      case 2: codes.push_back(fmt::format("x{}", i)); break;
      default: codes.push_back(fmt::format("+{}{}", n, std::string(static_cast<std::size_t>(i % 3), ' '))); break;
    }
  }
  // std::unique removes only neighbours, so the sort has to come first. Without duplicates, the
  // list of codes states the expected order unambiguously.
  std::ranges::sort(codes);
  codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
  for (std::size_t i = 0; i < codes.size(); ++i) {
    auto f = form(fmt::format("p{}", i), "p");
    f.code = codes[i];
    ASSERT_TRUE(products().create(f));
  }
  std::vector<std::string> want = codes;  // already in text order
  // Uses the product module's own key function, so this test checks the sorting and not the key,
  // whose special cases the shorter list above covers.
  std::ranges::stable_sort(want, {}, [](const std::string& c) { return products::code_order_key(c); });
  const auto all = products().get_all();
  ASSERT_TRUE(all.has_value());
  std::vector<std::string> order;
  for (const auto& p : *all) order.push_back(*p.code);
  EXPECT_EQ(order, want);
}

TEST_F(CatalogRepositoryTest, CategoryFlow) {
  records::CategoryCreate f{std::nullopt, "Bebidas", std::nullopt};
  auto stored = categories().create(f);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->orden_index, 0);
  auto rows = outbox_rows();
  ASSERT_EQ(rows.size(), 1u);
  // The queued payload is the stored category itself, with its defaults filled in, not the form
  // that was passed.
  EXPECT_EQ(rows[0].row.payload, json::to_json_text(*stored));

  // An unknown category gives the unknown error, where an unknown product gives not found.
  auto [missing, none] = outbox::track_command_changes(
      [&] { return categories().update("ghost", records::CategoryCreate{std::nullopt, "X", 3}); });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), http::CommandError::unknown());
  EXPECT_EQ(outbox_count(), 1);

  // Deleting a category that isn't here still succeeds and queues a delete, whose payload is the
  // bare id.
  auto [gone, row] = outbox::track_command_changes([&] { return categories().delete_("ghost"); });
  ASSERT_TRUE(gone);
  ASSERT_TRUE(row);
  EXPECT_EQ(outbox_row(*row)->row.payload, "ghost");
}

// The product and its outbox row are written together or not at all, so no product can exist that
// the queue doesn't know of.
TEST_F(CatalogRepositoryTest, FailedWriteLeavesNeitherRow) {
  // The outbox refuses the row: the product row goes with it.
  exec("CREATE TRIGGER refuse BEFORE INSERT ON outbox BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto stored = products().create(form("p1", "Café"));
  ASSERT_FALSE(stored);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM products"), 0);
  EXPECT_EQ(outbox_count(), 0);
}

// Replacing a local id by the server's must also move the rows that point to it, or the product
// would keep a category that no longer exists.
TEST_F(CatalogRepositoryTest, ReconcileMovesReferences) {
  exec("INSERT INTO categories (id, name) VALUES ('local', 'Bebidas')");
  exec("INSERT INTO products (id, name, price, category) VALUES ('p1', 'Café', 1, 'local')");
  ASSERT_TRUE(categories().reconcile_id("local", "server"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM products WHERE category = 'server'"), 1);
  ASSERT_TRUE(products().reconcile_id("p1", "p-server"));
  EXPECT_TRUE(products().get_by_id("p-server"));
}

}  // namespace
}  // namespace belmo
