// A record the till does not have yet is stored through its creation form
// (a remote create, the full resync). The one conversion of each record must
// carry every field the form has: a record with every field filled, turned
// into its form, writes the same members, less those only the record holds.
#include "records/catalog.hpp"
#include "records/customer.hpp"
#include "records/expense.hpp"
#include "records/floor.hpp"
#include "records/supplier.hpp"

#include "json/read.hpp"
#include "json/write.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace belmo::records {
namespace {



struct FormCase {
  std::string kind;
  // every member of the record, none null nor empty
  nlohmann::json full;
  // the members only the record holds, which its form does not carry
  std::set<std::string> record_only;
  // the record read from `full`, written back, and its form written
  std::function<nlohmann::json(const nlohmann::json&)> record_text;
  std::function<nlohmann::json(const nlohmann::json&)> form_text;
};

template <class R>
R read(const nlohmann::json& value) {
  auto record = belmo::json::deserialize_from_value<R>(value);
  EXPECT_TRUE(record.has_value()) << value.dump();
  return record ? *record : R{};
}

template <class R>
FormCase form_case(std::string kind, nlohmann::json full, std::set<std::string> record_only = {}) {
  return {std::move(kind), std::move(full), std::move(record_only),
          [](const nlohmann::json& v) { return nlohmann::json::parse(belmo::json::to_json_text(read<R>(v))); },
          [](const nlohmann::json& v) { return nlohmann::json::parse(belmo::json::to_json_text(creation_of(read<R>(v)))); }};
}

std::vector<FormCase> cases() {
  return {
      form_case<Category>("category", {{"id", "c1"}, {"name", "Bebidas"}, {"ordenIndex", 4}}),
      form_case<Product>("product", {{"id", "p1"},
                                     {"name", "Café"},
                                     {"price", 2500},
                                     {"code", "17"},
                                     {"deliveryPrice", 2900},
                                     {"category", "c1"},
                                     {"ordenIndex", -3},
                                     {"stationId", "st1"}}),
      form_case<Customer>("customer", {{"id", "cu1"},
                                       {"name", "Ana"},
                                       {"identificationNumber", "900123"},
                                       {"dv", "7"},
                                       {"email", "ana@example.com"},
                                       {"documentTypeId", "3"},
                                       {"organizationTypeId", "2"},
                                       {"typeLiabilityId", "117"},
                                       {"municipalityId", "149"},
                                       {"municipalityCode", "11001"},
                                       {"regimeTypeId", "48"},
                                       {"missingFields", "email"},
                                       {"invoiceAvailable", true},
                                       {"phone", "3001234567"},
                                       {"address", "Calle 1"},
                                       {"note", "frecuente"}}),
      form_case<Supplier>("supplier",
                          {{"id", "s1"}, {"name", "Lácteos"}, {"phone", "0123"}, {"suppliesNote", "leche"}, {"note", "x"}}),
      form_case<Zone>("zone", {{"id", "z1"}, {"name", "Terraza"}}),
      form_case<Table>("table", {{"id", "t1"}, {"name", "Mesa 1"}, {"zoneId", "z1"}}),
      form_case<Expense>("expense",
                         {{"id", "e1"},
                          {"amount", -5000},
                          {"date", "2026-12-15"},
                          {"category", "merchandise_supplies"},
                          {"paymentMethod", "cash"},
                          {"supplierId", "s1"},
                          {"note", "leche"},
                          {"attachmentPath", "a.jpg"},
                          {"inventoryMovementIds", {"m1"}},
                          {"source", "manual"},
                          {"createdAt", "2026-12-15T10:00:00Z"},
                          {"createdBy", "dev-1"},
                          {"voidedAt", "2026-12-16T10:00:00Z"}},
                         // the server's own bookkeeping, and its movements come on their own
                         {"attachmentPath", "inventoryMovementIds", "source", "createdAt", "createdBy", "voidedAt"}),
  };
}

TEST(CreationForms, EachFormCarriesEveryFieldOfItsRecord) {
  for (const FormCase& c : cases()) {
    SCOPED_TRACE(c.kind);
    // A field added to the record and left out of `full` is written null or
    // empty here, and must be filled before the rest can show it kept.
    const nlohmann::json record = c.record_text(c.full);
    for (const auto& [member, value] : record.items()) {
      EXPECT_FALSE(value.is_null() || (value.is_array() && value.empty())) << member << " is not filled";
    }
    EXPECT_EQ(record, c.full);

    nlohmann::json expected = c.full;
    for (const std::string& member : c.record_only) expected.erase(member);
    nlohmann::json form = c.form_text(c.full);
    form.erase("inventoryEntries");  // a stored record brings none
    EXPECT_EQ(form, expected);
  }
}

TEST(CreationForms, AnExpenseUpdateCarriesEveryValueItChanges) {
  const Expense e = read<Expense>({{"id", "e1"},
                                   {"amount", 7},
                                   {"date", "2026-12-15"},
                                   {"category", "rent"},
                                   {"paymentMethod", "card"},
                                   {"supplierId", "s1"},
                                   {"note", "n"},
                                   {"source", "manual"},
                                   {"createdAt", "2026-12-15T10:00:00Z"}});
  EXPECT_EQ(update_of(e), (ExpenseUpdate{.amount = 7,
                                         .date = "2026-12-15",
                                         .category = "rent",
                                         .payment_method = "card",
                                         .supplier_id = "s1",
                                         .note = "n"}));
}

}  // namespace
}  // namespace belmo::records
