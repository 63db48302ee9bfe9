// Rows written straight as JSON text: the bytes the record writer gives for
// the records the by-name decoders read from the same rows, for every column
// kind (NULLs, the empty values of required columns, texts to escape,
// unicode, the integers' bounds, booleans), and the same error where the
// decoder fails.
#include "db/connection.hpp"
#include "db/row_decoders.hpp"
#include "db/row_json.hpp"
#include "json/write.hpp"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

namespace belmo::db {
namespace {

// Reads the same SQL twice, once as JSON text written straight from the rows and once as decoded
// records passed to the record writer, and requires the same bytes or the same error. No expected
// JSON is spelled out: the decoders and the writer are the reference, so a change to them moves
// both sides of the comparison. The tests therefore only supply rows, chosen for their bounds,
// escapes and refused values, and expect_same does the checking on the fixture's in-memory
// connection.
class RowJsonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = Connection::open(":memory:");
    ASSERT_TRUE(c) << c.error().text();
    conn_ = std::move(*c);
  }

  // Both ways of writing the rows of `sql`: the text or the error of each.
  template <class T, class Decode>
  void expect_same(const std::string& sql, Decode decode) {
    SCOPED_TRACE(sql);
    // The record description comes from the type T alone, so T and the decoder passed in must
    // belong to the same record; the compiler does not tie the description to the decoder.
    auto streamed = rows_as_json_array(conn_, sql, json::kind_of<T>.record());
    auto records = conn_.query_all(sql, decode);
    // Both ways must succeed or both must fail. This has to stop the check on a mismatch, because
    // the code below reads the value or the error of both results by looking at one of them.
    ASSERT_EQ(streamed.has_value(), records.has_value())
        << (streamed ? *streamed : streamed.error().text()) << " / " << (records ? "" : records.error().text());
    // When both fail, the kind, the column and the full message must agree, so a caller can switch
    // from one way to the other without seeing a different error.
    if (!records) {
      EXPECT_EQ(streamed.error().kind, records.error().kind) << streamed.error().text();
      EXPECT_EQ(streamed.error().column, records.error().column) << streamed.error().text();
      EXPECT_EQ(streamed.error().text(), records.error().text());
      return;
    }
    auto want = json::to_json_array_text(std::span<const T>(records->data(), records->size()));
    ASSERT_TRUE(want.has_value());
    EXPECT_EQ(*streamed, *want);
  }

  Connection conn_;
};

// Product rows, each (id, name, price, code, delivery_price, category,
// orden_index, station_id) as SQL values.
constexpr const char* kProductColumns =
    "column1 AS id, column2 AS name, column3 AS price, column4 AS code, column5 AS delivery_price, "
    "column6 AS category, column7 AS orden_index, column8 AS station_id";

// Builds one SELECT over a VALUES list: the rows "1" and "2" become VALUES (1), (2). SQLite names
// the columns of such a list column1, column2 and so on, which kProductColumns renames to what the
// decoder looks up. An empty list of rows would leave FROM () and not parse, so callers pass at
// least one row.
std::string products_of(const std::vector<std::string>& rows) {
  std::string values;
  for (const std::string& row : rows) values += (values.empty() ? "VALUES (" : ", (") + row + ")";
  return "SELECT " + std::string(kProductColumns) + " FROM (" + values + ")";
}

TEST_F(RowJsonTest, ProductRowsOfEveryKindAreWrittenAsTheirRecords) {
  // WHERE 0 drops the single row, which is how the empty array is tested, since products_of needs
  // a row to build valid SQL.
  expect_same<records::Product>(products_of({"'p1', 'Café', 1500, '10', 1500, 'cat-1', 3, 'st-1'"}) + " WHERE 0",
                                product_from_row);
  expect_same<records::Product>(
      products_of({
          "'p1', 'Café', 1500, '10', 1500, 'cat-1', 3, 'st-1'",
          "'p2', NULL, NULL, NULL, NULL, NULL, NULL, NULL",
          "'p3', 'Dice \"hola\" \\ y ''adiós''', 4294967295, '', 0, '', -2147483648, ''",
          "'p4', 'tab' || char(9) || 'nl' || char(10) || 'cr' || char(13) || char(8) || char(12) || char(7) || "
          "char(31) || char(127), 0, '+7', 4294967295, NULL, 2147483647, 'st-1'",
          "'p5', 'Ñandú 🍕 — € ' || char(0x2028), 2, '-5', 3, 'cat-1', 0, NULL",
          "NULL, '', 0, 'A', NULL, 'x', NULL, 'y'",
          // Long texts read eight bytes at a time, with the one byte to
          // escape or to check anywhere in them.
          "'abcdefgh\"ijklmnop', 'abcdefghijklmno\\', 1, '12345678' || char(31), 0, 'abcdefghijklmnopqrstuvwx' || char(1),"
          " 0, 'abcdefghijklñ'",
          "'abcdefghijklmnop', '0123456789abcdef' || char(127), 1, '~~~~~~~~ ~~~~~~~\"', 0, 'ABCDEFGH' || char(10), 0, "
          "'abcdefg' || char(0x80) || 'hijklmnop'",
      }),
      product_from_row);
  // Refused values: out of range, another storage class, text that is not
  // UTF-8, a missing column.
  for (const std::string& bad : {
           // Each row has one bad value. The numbers sit just outside their ranges: -1 and
           // 4294967296 for an unsigned 32-bit price, 2147483648 for a signed 32-bit orden_index.
           // In the last two rows the encoding breaks at the end of a short text and in the middle
           // of a longer one, so the check must cover both places.
           std::string("'p', 'n', -1, '1', 0, NULL, 0, NULL"),
           std::string("'p', 'n', 4294967296, '1', 0, NULL, 0, NULL"),
           std::string("'p', 'n', 1.5, '1', 0, NULL, 0, NULL"),
           std::string("'p', 'n', '1', '1', 0, NULL, 0, NULL"),
           std::string("'p', 'n', 1, 7, 0, NULL, 0, NULL"),
           std::string("'p', 'n', 1, '1', 0, NULL, 2147483648, NULL"),
           std::string("'p', 'n', 1, '1', 0, x'00', 0, NULL"),
           std::string("'p', CAST(x'C3' AS TEXT), 1, '1', 0, NULL, 0, NULL"),
           std::string("'p', 'n', 1, '1', 0, CAST(x'61626364FF666768696A' AS TEXT), 0, NULL"),
       }) {
    // The good row comes first, so the failure arrives after one record has already been written;
    // the result must still be the error and not a partial array.
    expect_same<records::Product>(products_of({"'ok', 'a', 1, '1', 0, NULL, 0, NULL", bad}), product_from_row);
  }
  // The row lacks station_id, although the decoder lets that column be NULL: a missing column and
  // a NULL are different things.
  expect_same<records::Product>("SELECT 'p' AS id, 'n' AS name, 1 AS price, '1' AS code, 0 AS delivery_price, "
                                "NULL AS category, 0 AS orden_index",
                                product_from_row);
}

TEST_F(RowJsonTest, CustomerRowsOfEveryKindAreWrittenAsTheirRecords) {
  // email, documentTypeId and organizationTypeId are left out when none.
  const std::string columns =
      "column1 AS id, column2 AS name, column3 AS identification_number, column4 AS dv, column5 AS email, "
      "column6 AS document_type_id, column7 AS organization_type_id, column8 AS type_liability_id, "
      "column9 AS municipality_id, column10 AS municipality_code, column11 AS regime_type_id, "
      "column12 AS missing_fields, column13 AS invoice_available, column14 AS phone, column15 AS address, "
      "column16 AS note";
  // The same construction as products_of, with the customer's sixteen columns; each row must
  // therefore list sixteen values.
  const auto customers_of = [&](const std::vector<std::string>& rows) {
    std::string values;
    for (const std::string& row : rows) values += (values.empty() ? "VALUES (" : ", (") + row + ")";
    return "SELECT " + columns + " FROM (" + values + ")";
  };
  expect_same<records::Customer>(
      customers_of({
          "'c1', 'Ana', '123', '4', 'ana@x.co', '13', '1', 'R-99', '11001', '11001', '49', 'phone', 1, '300', "
          "'Calle 1', 'nota'",
          "'c2', 'Zoe', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 0, NULL, NULL, NULL",
          "'c3', 'Álvaro \"el\" \\ ñ 🙂', '', '', '', '', '', '', '', '', '', '', 7, '', '', 'a' || char(10) || 'b'",
          "'c4', NULL, 'x', NULL, 'e@x', NULL, '2', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, char(0x2028)",
          "'c5', 'n', NULL, NULL, NULL, '5', NULL, NULL, NULL, NULL, NULL, NULL, -1, NULL, NULL, NULL",
      }),
      customer_from_row);
  // A text, a real and a blob in place of invoice_available. 1.0 is refused even though it equals
  // 1, because the storage class counts and not the value.
  for (const std::string& bad : {std::string("'yes'"), std::string("1.0"), std::string("x'01'")}) {
    expect_same<records::Customer>(
        customers_of({"'c', 'n', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, " + bad +
                      ", NULL, NULL, NULL"}),
        customer_from_row);
  }
}

TEST_F(RowJsonTest, ACategorysNarrowIntegerIsRangeCheckedAsItsDecoderDoes) {
  // 65535 is the last value that fits 16 bits and 65536 the first that does not. A writer that
  // treated the column as a wider integer would print 65536 where the decoder fails.
  for (const std::string& order : {std::string("NULL"), std::string("0"), std::string("65535"),
                                   std::string("65536"), std::string("-1")}) {
    expect_same<records::Category>("SELECT 'c' AS id, 'Bebidas' AS name, " + order + " AS orden_index",
                                   category_from_row);
  }
}

TEST_F(RowJsonTest, TheFloorsAndSuppliersRowsAreWrittenAsTheirRecords) {
  expect_same<records::Zone>(R"(SELECT column1 AS id, column2 AS name FROM (VALUES ('z1', 'Terraza "A"'), ('z2', NULL)))",
                             zone_from_row);
  // In a UNION ALL the column names come from the first SELECT, so the second needs no aliases.
  expect_same<records::Table>("SELECT 't1' AS id, 'Mesa 1' AS name, NULL AS zone_id UNION ALL "
                              "SELECT 't2', 'Mesa ñ', 'z1'",
                              table_from_row);
  // The same table row without its zone_id column, to compare how the two ways treat a missing
  // column that may be NULL when present.
  expect_same<records::Table>("SELECT 't1' AS id, 'Mesa 1' AS name", table_from_row);
  expect_same<records::Supplier>("SELECT 's1' AS id, 'Don José' AS name, NULL AS phone, '' AS supplies_note, "
                                 "'a' || char(10) AS note UNION ALL SELECT 's2', 'x', '3001', NULL, NULL",
                                 supplier_from_row);
  // An integer phone, where the record holds a text.
  expect_same<records::Supplier>("SELECT 's1' AS id, 'n' AS name, 5 AS phone, NULL AS supplies_note, NULL AS note",
                                 supplier_from_row);
}

TEST_F(RowJsonTest, ARecordWithAFieldNotHeldInOneColumnIsRefused) {
  // An expense holds a list of movement ids.
  auto text = rows_as_json_array(conn_, "SELECT 'e' AS id", json::kind_of<records::Expense>.record());
  // The row lacks nearly all of the expense's columns, yet the error is Misuse and not a missing
  // column: the record's shape is judged before its columns are looked up.
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().kind, ErrorKind::Misuse);
}

}  // namespace
}  // namespace belmo::db
