// The row decoders of categories, suppliers, expenses and customers: column
// lookup by name, storage classes, NULLs and ranges, and the real tables'
// columns.
#include "db/connection.hpp"
#include "db/main_database.hpp"
#include "db/row_decoders.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace belmo::db {
namespace {

// Runs small SELECTs of literal values through the row decoders and compares the resulting record,
// or the error's kind and column, with the expected one. The fixture opens a new in-memory
// database for each test, and most of the rows come from the SELECT itself, so a value's storage
// class is chosen by how its SQL literal is written. The last test migrates the database and reads
// real tables with SELECT *, which ties the decoders' column names to the schema.
class RowDecodersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = Connection::open(":memory:");
    ASSERT_TRUE(c) << c.error().text();
    conn_ = std::move(*c);
  }

  // Decodes the one row of `sql` with `decoder`.
  template <class F>
  auto one(const std::string& sql, F decoder) {
    // query_one hands back either the decoded record or a DbError, and both the query's and the
    // decoder's failures arrive that way.
    return conn_.query_one(sql, decoder);
  }

  Connection conn_;
};

// The error of a failed decode: its kind and column.
void expect_fails(const DbError& e, ErrorKind kind, const std::string& column) {
  EXPECT_EQ(e.kind, kind) << e.text();
  EXPECT_EQ(e.column, column) << e.text();
  // The message must name the column too, since a log may show the text without the error's
  // fields.
  EXPECT_NE(e.text().find(column), std::string::npos) << e.text();
}

TEST_F(RowDecodersTest, CategoryOrdenIndexIsAnOptionalU16) {
  struct Case {
    std::string value;
    std::optional<std::uint16_t> expected;  // none with `ok`: decodes to none
    bool ok;
  };
  // 65535 is the largest 16-bit value and 70000 lies past it; a plain narrowing would turn it into
  // 4464 instead of failing. '5' is a text and 5.0 a real, and both are refused although their
  // value would fit.
  const std::vector<Case> cases = {
      {"NULL", std::nullopt, true}, {"0", 0, true},      {"65535", 65535, true},
      {"70000", std::nullopt, false}, {"-1", std::nullopt, false}, {"'5'", std::nullopt, false},
      {"5.0", std::nullopt, false},
  };
  for (const Case& k : cases) {
    auto c = one("SELECT 'c1' AS id, 'Bebidas' AS name, " + k.value + " AS orden_index", category_from_row);
    if (k.ok) {
      ASSERT_TRUE(c) << k.value << ": " << c.error().text();
      EXPECT_EQ(*c, (records::Category{"c1", "Bebidas", k.expected})) << k.value;
    } else {
      ASSERT_FALSE(c) << k.value;
      expect_fails(c.error(), ErrorKind::ColumnDecode, "orden_index");
    }
  }
}

TEST_F(RowDecodersTest, NullsInRequiredFieldsReadAsEmptyValues) {
  // A NULL name becomes an empty text because the field is required, while a NULL phone stays
  // none. The column named extra is ignored, as fields are looked up by name.
  auto s = one("SELECT 's1' AS id, NULL AS name, NULL AS phone, 'x' AS supplies_note, NULL AS note, 1 AS extra",
               supplier_from_row);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(*s, (records::Supplier{"s1", "", std::nullopt, "x", std::nullopt}));

  // The last two columns hold real values on purpose: with NULLs there, the checks below could not
  // tell a field that is skipped from one that is read.
  auto x = one(
      "SELECT 'e1' AS id, NULL AS amount, 'd' AS date, 'rent' AS category, NULL AS payment_method, "
      "NULL AS supplier_id, NULL AS note, NULL AS attachment_path, 'manual' AS source, 'c' AS created_at, "
      "NULL AS created_by, '[\"m1\"]' AS inventory_movement_ids, 'v' AS voided_at",
      expense_from_row);
  ASSERT_TRUE(x) << x.error().text();
  EXPECT_EQ(x->amount, 0);
  EXPECT_EQ(x->source, "manual");
  EXPECT_TRUE(x->inventory_movement_ids.empty()) << "never read from the row";
  EXPECT_FALSE(x->voided_at.has_value()) << "never read from the row";
}

TEST_F(RowDecodersTest, ExpenseAmountMustBeAnInteger) {
  // 12.5 is a real, so it is refused rather than cut to 12.
  auto x = one(
      "SELECT 'e1' AS id, 12.5 AS amount, 'd' AS date, 'c' AS category, NULL AS payment_method, "
      "NULL AS supplier_id, NULL AS note, NULL AS attachment_path, 's' AS source, 'c' AS created_at, "
      "NULL AS created_by",
      expense_from_row);
  ASSERT_FALSE(x);
  expect_fails(x.error(), ErrorKind::ColumnDecode, "amount");
}

// Both arguments are pasted in as SQL expressions, not as bound values, so the caller picks the
// storage class: 42 gives an integer and 'true' with its quotes gives a text.
std::string customer_select(const std::string& invoice_available, const std::string& email = "NULL") {
  return "SELECT 'cu1' AS id, 'Ana' AS name, '900' AS identification_number, NULL AS dv, " + email +
         " AS email, NULL AS document_type_id, NULL AS organization_type_id, NULL AS type_liability_id, "
         "NULL AS municipality_id, NULL AS municipality_code, NULL AS regime_type_id, NULL AS missing_fields, " +
         invoice_available + " AS invoice_available, '300' AS phone, NULL AS address, NULL AS note";
}

TEST_F(RowDecodersTest, CustomerInvoiceAvailableIsAnOptionalBooleanFromIntegers) {
  struct Case {
    std::string value;
    std::optional<bool> expected;
  };
  // 2 reads as true just like 1, so the decoder tests for nonzero and does not compare with 1.
  // NULL stays none, distinct from false.
  for (const Case& k : std::vector<Case>{{"2", true}, {"1", true}, {"0", false}, {"NULL", std::nullopt}}) {
    auto c = one(customer_select(k.value), customer_from_row);
    ASSERT_TRUE(c) << k.value << ": " << c.error().text();
    EXPECT_EQ(c->invoice_available, k.expected) << k.value;
    EXPECT_EQ(c->identification_number, "900");
    EXPECT_EQ(c->phone, "300");
  }
  auto text = one(customer_select("'true'"), customer_from_row);
  ASSERT_FALSE(text);
  expect_fails(text.error(), ErrorKind::ColumnDecode, "invoice_available");
}

TEST_F(RowDecodersTest, CustomerFieldsAreNeverConverted) {
  auto number = one(customer_select("1", "42"), customer_from_row);
  ASSERT_FALSE(number);
  expect_fails(number.error(), ErrorKind::ColumnDecode, "email");

  // The byte C3 opens a two-byte UTF-8 sequence, but 28 cannot continue one. The CAST changes the
  // storage class to text and keeps the bytes, so the value passes the class check and fails on
  // its encoding.
  auto bad_utf8 = one(customer_select("1", "CAST(X'C328' AS TEXT)"), customer_from_row);
  ASSERT_FALSE(bad_utf8);
  expect_fails(bad_utf8.error(), ErrorKind::ColumnDecode, "email");

  auto blob = one(customer_select("1", "X'00'"), customer_from_row);
  ASSERT_FALSE(blob);
  expect_fails(blob.error(), ErrorKind::ColumnDecode, "email");
}

TEST_F(RowDecodersTest, MissingColumnIsNamed) {
  std::string sql = customer_select("1");
  // Cuts one column out of the SELECT. The searched text must match what customer_select writes,
  // spaces included; otherwise find gives npos and replace throws.
  sql.replace(sql.find("1 AS invoice_available, "), std::string("1 AS invoice_available, ").size(), "");
  auto c = one(sql, customer_from_row);
  ASSERT_FALSE(c);
  expect_fails(c.error(), ErrorKind::ColumnNotFound, "invoice_available");

  // The first failing field in record order decides.
  auto s = one("SELECT 1 AS name", supplier_from_row);
  // Two fields would fail here: id is missing and name holds an integer. The error names id, so
  // the missing column wins only because id comes first.
  ASSERT_FALSE(s);
  expect_fails(s.error(), ErrorKind::ColumnNotFound, "id");
}

TEST_F(RowDecodersTest, DecodersReadTheTablesOfTheMainDatabase) {
  ASSERT_TRUE(run_migrations(conn_));
  // The expense is inserted without a source, yet it reads back as "manual" below, so that value
  // comes from the table's default. Its negative amount shows that amounts are signed.
  auto ok = conn_.execute(
      "INSERT INTO categories (id, name, orden_index) VALUES ('c1', 'Bebidas', 3);"
      "INSERT INTO suppliers (id, name, phone) VALUES ('s1', 'Lácteos', '311');"
      "INSERT INTO expenses (id, amount, date, category, supplier_id, created_at) "
      "VALUES ('e1', -500, '2025-03-01', 'rent', 's1', '2025-03-01T10:00:00+00:00');"
      "INSERT INTO customers (id, name, email, invoice_available) VALUES ('cu1', 'Ana', 'a@b.co', 1);");
  ASSERT_TRUE(ok) << ok.error().text();

  auto cat = conn_.query_all("SELECT * FROM categories", category_from_row);
  ASSERT_TRUE(cat) << cat.error().text();
  EXPECT_EQ(*cat, (std::vector<records::Category>{{"c1", "Bebidas", 3}}));

  auto sup = conn_.query_all("SELECT * FROM suppliers", supplier_from_row);
  ASSERT_TRUE(sup) << sup.error().text();
  EXPECT_EQ(*sup, (std::vector<records::Supplier>{{"s1", "Lácteos", "311", std::nullopt, std::nullopt}}));

  auto exp = conn_.query_all("SELECT * FROM expenses", expense_from_row);
  ASSERT_TRUE(exp) << exp.error().text();
  ASSERT_EQ(exp->size(), 1u);
  EXPECT_EQ((*exp)[0].amount, -500);
  EXPECT_EQ((*exp)[0].supplier_id, "s1");
  EXPECT_EQ((*exp)[0].source, "manual");

  auto cus = conn_.query_all("SELECT * FROM customers", customer_from_row);
  ASSERT_TRUE(cus) << cus.error().text();
  ASSERT_EQ(cus->size(), 1u);
  EXPECT_EQ((*cus)[0].email, "a@b.co");
  EXPECT_EQ((*cus)[0].invoice_available, true);
}

}  // namespace
}  // namespace belmo::db
