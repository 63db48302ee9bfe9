// The remote-versus-local comparison: which records only one side has,
// which both have with different content, in the order of their input
// lists, for the record types the full resync compares.
#include "records/compare.hpp"

#include "records/catalog.hpp"
#include "records/customer.hpp"
#include "records/floor.hpp"
#include "records/inventory.hpp"
#include "records/order_record.hpp"
#include "records/supplier.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace belmo::records {
namespace {

using records::Ingredient;
using records::Supplier;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The phone defaults to absent, which the comparison must tell apart from a phone that is present.
Supplier supplier(std::string id, std::string name, std::optional<std::string> phone = std::nullopt) {
  return {.id = std::move(id), .name = std::move(name), .phone = std::move(phone)};
}

// Name, unit and stokeable are fixed so that two ingredients differ only in what a test passes.
// Cases about the fixed fields change the returned copy instead.
Ingredient ingredient(std::optional<std::string> id, double stock, double critical = 1.0) {
  return {.id = std::move(id), .name = "Leche", .stock = stock, .critical_stock = critical, .stokeable = true, .unit = "l"};
}

// The ids of a result list, in its order ("" for none); with the record's
// name for suppliers, so that which copy landed shows.
std::vector<std::string> ids(const std::vector<Supplier>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.id + ":" + s.name);
  return out;
}
std::vector<std::string> ids(const std::vector<Ingredient>& list) {
  std::vector<std::string> out;
  // The empty string keeps a record without an id visible: if one slipped into a result, the
  // expected list of ids would no longer match.
  for (const auto& i : list) out.push_back(i.id.value_or(""));
  return out;
}

// Matching goes by id alone, and the content then decides whether a matched pair has changed. The
// changed list carries the remote copy, as "c:new" shows, so its order follows the remote list.
TEST(CompareTest, SplitsRecordsByWhichSideHasThem) {
  struct Case {
    const char* what;
    std::vector<Supplier> local;
    std::vector<Supplier> remote;
    // Expected results as "id:name" strings, in the form ids() gives for suppliers.
    std::vector<std::string> only_remote, only_local, changed;
  };
  // In the mixed case, "same" is equal on both sides and appears nowhere, c differs and is
  // reported as changed, n2 and n1 exist only remotely, x and w only locally. Duplicates are not
  // merged: each remote copy is judged on its own, and each unmatched local copy is listed.
  const std::vector<Case> cases = {
      {"both empty", {}, {}, {}, {}, {}},
      {"no local", {}, {supplier("b", "B"), supplier("a", "A")}, {"b:B", "a:A"}, {}, {}},
      {"no remote", {supplier("b", "B"), supplier("a", "A")}, {}, {}, {"b:B", "a:A"}, {}},
      {"mixed, each list in its input order",
       {supplier("x", "X"), supplier("same", "S"), supplier("c", "old"), supplier("w", "W")},
       {supplier("c", "new"), supplier("n2", "N2"), supplier("same", "S"), supplier("n1", "N1")},
       {"n2:N2", "n1:N1"},
       {"x:X", "w:W"},
       {"c:new"}},
      {"only the presence of a phone differs", {supplier("a", "A")}, {supplier("a", "A", "300")}, {}, {}, {"a:A"}},
      {"ids are exact bytes", {supplier("a", "A")}, {supplier("A", "A"), supplier("a ", "A")}, {"A:A", "a :A"},
       {"a:A"}, {}},
      {"a remote id twice, unknown here", {}, {supplier("d", "1"), supplier("d", "2")}, {"d:1", "d:2"}, {}, {}},
      {"a remote id twice, each copy compared", {supplier("d", "1")}, {supplier("d", "1"), supplier("d", "2")}, {}, {},
       {"d:2"}},
      {"a local id twice, missing remotely", {supplier("d", "1"), supplier("d", "2")}, {}, {}, {"d:1", "d:2"}, {}},
      // The later local copy is the one compared.
      {"a local id twice, the last one counts", {supplier("a", "A1"), supplier("a", "A2")}, {supplier("a", "A1")}, {},
       {}, {"a:A1"}},
      {"a local id twice, equal to the last", {supplier("a", "A1"), supplier("a", "A2")}, {supplier("a", "A2")}, {},
       {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Local comes first and remote second; swapping them would swap the two one-sided lists and
    // put local copies into changed.
    const auto diff = diff_id_sets(c.local, c.remote);
    EXPECT_EQ(ids(diff.only_remote), c.only_remote);
    EXPECT_EQ(ids(diff.only_local), c.only_local);
    EXPECT_EQ(ids(diff.changed), c.changed);
  }
}

TEST(CompareTest, IngredientsWithoutAnIdTakePartInNothing) {
  // The type is spelled out because a template argument cannot be deduced from braced lists. The
  // two ingredients without ids have different stocks, so if absent ids were matched with each
  // other, the pair would show up in changed.
  const auto diff = diff_id_sets<Ingredient>({ingredient(std::nullopt, 1), ingredient("i1", 1)},
                                             {ingredient(std::nullopt, 2), ingredient("i2", 1)});
  EXPECT_THAT(ids(diff.only_local), ElementsAre("i1"));
  EXPECT_THAT(ids(diff.only_remote), ElementsAre("i2"));
  EXPECT_THAT(diff.changed, IsEmpty());
}

TEST(CompareTest, IngredientStocksAreEqualWithinTheMachineEpsilon) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    Ingredient local, remote;
    bool changed;
  };
  // The sum 0.1 + 0.2 misses 0.3 by about 5.6e-17, under the epsilon of about 2.2e-16, so it
  // counts as equal. Neighbouring doubles near one million are about 1.2e-10 apart, well over it.
  // NaN equals nothing, and infinity minus infinity is NaN, so such stocks count as changed even
  // against themselves.
  const std::vector<Case> cases = {
      {"0.3 and 0.1 + 0.2", ingredient("i", 0.3), ingredient("i", 0.1 + 0.2), false},
      {"1.0 and 1.000001", ingredient("i", 1.0), ingredient("i", 1.000001), true},
      {"critical stock alike", ingredient("i", 5, 0.3), ingredient("i", 5, 0.1 + 0.2), false},
      {"critical stock differs", ingredient("i", 5, 1), ingredient("i", 5, 2), true},
      // Absolute, not relative: large values one step apart differ.
      {"large values one step apart", ingredient("i", 1e6), ingredient("i", std::nextafter(1e6, 2e6)), true},
      {"not a number", ingredient("i", nan), ingredient("i", nan), true},
      {"infinite", ingredient("i", inf), ingredient("i", inf), true},
      {"unit differs", ingredient("i", 1), [] { auto i = ingredient("i", 1); i.unit = "ml"; return i; }(), true},
      {"stokeable differs", ingredient("i", 1), [] { auto i = ingredient("i", 1); i.stokeable = false; return i; }(),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both sides hold one record with the same id, so a difference can only land in changed and
    // the one-sided lists must stay empty.
    const auto diff = diff_id_sets<Ingredient>({c.local}, {c.remote});
    EXPECT_EQ(diff.changed.size(), c.changed ? 1u : 0u);
    EXPECT_THAT(diff.only_local, IsEmpty());
    EXPECT_THAT(diff.only_remote, IsEmpty());
  }
}

TEST(CompareTest, OrdersCompareItemsInOrderAndEveryOptionalField) {
  records::OrderItem a{.product_id = "p1", .quantity = 1, .product_name = "Café", .product_price = 10};
  records::OrderItem b{.product_id = "p2", .quantity = 2, .product_name = "Té", .product_price = 20};
  // Details, payments and destination are left at their defaults, so that each case below can set
  // one of them and differ from this order in nothing else.
  records::Order base{.id = "o1", .created_at = "2026-01-01T10:00:00Z", .order_number = "1", .items = {a, b}};
  // Copies the base before each change, so edits do not pile up from case to case and the base
  // stays usable as the local side.
  auto with = [&](const std::function<void(records::Order&)>& change) {
    records::Order o = base;
    change(o);
    return o;
  };
  struct Case {
    const char* what;
    records::Order remote;
    bool changed;
  };
  // An optional that holds an empty list or a default value is not the same as an absent one, so
  // both count as changes. The station case edits the second item, which makes the comparison look
  // past the first.
  const std::vector<Case> cases = {
      {"the same order", base, false},
      {"items in another order", with([&](records::Order& o) { o.items = {b, a}; }), true},
      {"one item fewer", with([&](records::Order& o) { o.items = {a}; }), true},
      {"an item's station", with([&](records::Order& o) { o.items[1].station_id = "s1"; }), true},
      {"empty payments against none", with([](records::Order& o) { o.payments = std::vector<records::OrderPayments>{}; }),
       true},
      {"details without a table against none", with([](records::Order& o) { o.details = records::OrderDetails{}; }),
       true},
      {"the destination", with([](records::Order& o) { o.destination = records::Destination::Delivery; }), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(diff_id_sets<records::Order>({base}, {c.remote}).changed.size(), c.changed ? 1u : 0u);
  }
}

// Each changed pair differs in a single field, so a comparison that skipped that field would leave
// changed empty and fail.
TEST(CompareTest, CatalogueAndCustomerRecordsCompareEveryField) {
  const records::Product p{.id = "p", .name = "Café", .price = 10};
  records::Product p2 = p;
  p2.delivery_price = 10;  // absent differs from present, whatever the value
  EXPECT_EQ(diff_id_sets<records::Product>({p}, {p2}).changed.size(), 1u);
  EXPECT_THAT(diff_id_sets<records::Product>({p}, {p}).changed, IsEmpty());

  const records::Customer k{.id = "k", .name = "Ana"};
  records::Customer k2 = k;
  // The original leaves this at its default, and an explicit false must be told apart from it.
  k2.invoice_available = false;
  EXPECT_EQ(diff_id_sets<records::Customer>({k}, {k2}).changed.size(), 1u);

  const records::Category c{.id = "c", .name = "Bebidas", .orden_index = 1};
  records::Category c2 = c;
  c2.orden_index = 2;
  EXPECT_EQ(diff_id_sets<records::Category>({c}, {c2}).changed.size(), 1u);

  const records::Table t{.id = "t", .name = "M1", .zone_id = "z1"};
  records::Table t2 = t;
  t2.zone_id = "z2";
  EXPECT_EQ(diff_id_sets<records::Table>({t}, {t2}).changed.size(), 1u);
  // Two equal zones built separately must not be reported, which guards against a comparison that
  // finds a change in everything.
  EXPECT_THAT(diff_id_sets<records::Zone>({{.id = "z", .name = "A"}}, {{.id = "z", .name = "A"}}).changed, IsEmpty());
}

}  // namespace
}  // namespace belmo::records
