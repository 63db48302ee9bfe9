// The read-back of a sale just written, checked where its cells stand: it
// says "as written" exactly when the decoding reads would give the record,
// and it builds nothing to say so.
#include "db/connection.hpp"
#include "db/main_database.hpp"
#include "db/sale_rows.hpp"

#include <gtest/gtest.h>

#include "support/allocation_count.hpp"

#include <functional>
#include <string>
#include <vector>

namespace belmo::db {
namespace {

using records::Destination;
using records::Sale;
using records::SaleItem;

Sale written_sale() {
  Sale s;
  s.id = "7b0c2d4e-1f3a-4b5c-8d6e-9f0a1b2c3d4e";
  s.created_at = "2025-03-01T12:30:00.123456789+00:00";
  s.status = 1;
  s.payment_method = 2;
  s.note = "sin cebolla";
  s.destination = Destination::Llevar;
  s.items = {
      SaleItem{"l1", "p1", "Café con leche", 3500, 7000, 2, s.id, 1},
      SaleItem{"l2", "p2", "Tinto", 2000, 2000, 1, s.id, 1},
  };
  return s;
}

class SaleReadBackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = Connection::open(":memory:");
    ASSERT_TRUE(c) << c.error().text();
    conn_ = std::move(*c);
    ASSERT_TRUE(run_migrations(conn_));
    // The lines' products and the sale's method are not what is read here.
    exec("PRAGMA foreign_keys = OFF");
  }

  void write(const Sale& s, bool method_stated = true) {
    auto row = sale_rows::insert(conn_, records::SaleStore::Main,
                                 records::StoredSale{.sale = s, .method_stated = method_stated});
    ASSERT_TRUE(row) << row.error().text();
    auto lines = sale_rows::insert_lines(conn_, s.items);
    ASSERT_TRUE(lines) << lines.error().text();
  }

  void exec(const std::string& sql) {
    auto ok = conn_.execute(sql);
    ASSERT_TRUE(ok) << ok.error().text();
  }

  // What the decoding reads say: the sale and its lines equal `s`.
  bool decodes_as(const Sale& s) {
    auto row = sale_rows::sale_by_id(conn_, s.id);
    auto lines = sale_rows::lines_of(conn_, s.id);
    if (!row || !lines) return false;
    Sale read = std::move(*row);
    for (const SaleItemRow& line : *lines) read.items.push_back(sale_item_with_total(line));
    return read == s;
  }

  bool reads_back_as(const Sale& s) {
    auto same = sale_rows::reads_back_as(conn_, s);
    EXPECT_TRUE(same) << same.error().text();
    return same && *same;
  }

  Connection conn_;
};

TEST_F(SaleReadBackTest, AgreesWithTheDecodingReads) {
  struct Case {
    const char* name;
    const char* change_rows;                 // SQL run on the written rows, or ""
    std::function<void(Sale&)> change_sale;  // the record compared, or none
    bool method_stated = true;
  };
  const std::vector<Case> cases = {
      {"as written", "", nullptr},
      {"method not stated reads as 0", "", [](Sale& s) { s.payment_method = 0; }, false},
      {"method not stated against a stated one", "", nullptr, false},
      {"note changed", "UPDATE sales SET note = 'con cebolla'", nullptr},
      {"note gone", "UPDATE sales SET note = NULL", nullptr},
      {"no note against the empty note", "", [](Sale& s) { s.note = ""; }},
      {"status stored as a real", "UPDATE sales SET status = 1.5", nullptr},
      {"destination of another kind", "UPDATE sales SET destination = 'Mesa'", nullptr},
      {"destination unreadable", "UPDATE sales SET destination = 'Barra'", nullptr},
      {"order number given", "UPDATE sales SET order_number = '12'", nullptr},
      {"invoice given", "UPDATE sales SET electronic_invoice_id = 'f-1'", nullptr},
      {"credit note given", "UPDATE sales SET credit_note_status = 'sent'", nullptr},
      {"invalid UTF-8 in a name", "UPDATE sale_items SET product_name = CAST(X'C328' AS TEXT) WHERE id = 'l2'",
       [](Sale& s) { s.items[1].product_name = "\xC3\x28"; }},
      {"price changed", "UPDATE sale_items SET product_unit_price = 3600 WHERE id = 'l1'", nullptr},
      {"line total off", "", [](Sale& s) { s.items[0].total_price = 6999; }},
      {"line voided", "UPDATE sale_items SET status = 0 WHERE id = 'l2'", nullptr},
      {"line missing", "DELETE FROM sale_items WHERE id = 'l2'", nullptr},
      {"line more",
       "INSERT INTO sale_items (id, product_id, product_unit_price, product_name, quantity, sale_id) "
       "SELECT 'l3', 'p3', 100, 'Agua', 1, id FROM sales",
       nullptr},
      {"lines in another order", "", [](Sale& s) { std::swap(s.items[0], s.items[1]); }},
      {"a digit-only product id read as its text", "", [](Sale& s) { s.items[0].product_id = "1234"; }},
      {"no sale row", "DELETE FROM sales", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Sale s = written_sale();
    Sale stored = s;
    // A digit-only product id is stored as a number by the column's affinity.
    if (std::string(c.name).starts_with("a digit-only")) stored.items[0].product_id = "1234";
    write(stored, c.method_stated);
    if (*c.change_rows != '\0') exec(c.change_rows);
    if (c.change_sale) c.change_sale(s);
    EXPECT_EQ(reads_back_as(s), decodes_as(s));
  }
}

TEST_F(SaleReadBackTest, ASaleAsWrittenIsConfirmedWithoutAnAllocation) {
  Sale s = written_sale();
  write(s);
  ASSERT_TRUE(reads_back_as(s));  // prepares its statement
  long allocations = 0;
  long counted_string = 0;
  bool same = false;
  {
    belmo::test::FailingAllocations counting(0);
    auto result = sale_rows::reads_back_as(conn_, s);
    same = result && *result;
    allocations = counting.count();
    // This binary's operator new counts (a text past the inline buffer).
    std::string text(64, 'x');
    counted_string = counting.count() - allocations;
  }
  ASSERT_EQ(counted_string, 1);
  EXPECT_TRUE(same);
  EXPECT_EQ(allocations, 0);
}

// The check every text read makes, its runs of ASCII taken eight bytes at a
// time: a sequence is judged wherever it falls in or after such a run (a
// sequence cut short is followed by ASCII or by nothing).
TEST(ValidUtf8, JudgesASequenceAtAnyPlaceOfALongText) {
  struct Case {
    const char* name;
    std::string sequence;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"two bytes", "\xC3\xA9", true},
      {"four bytes", "\xF0\x9F\x98\x80", true},
      {"lone continuation", "\x80", false},
      {"cut short", "\xC3", false},
      {"overlong", "\xC0\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
  };
  for (const Case& c : cases) {
    for (std::size_t before = 0; before <= 17; ++before) {
      for (std::size_t after : {std::size_t{0}, std::size_t{1}, std::size_t{9}}) {
        SCOPED_TRACE(std::string(c.name) + " after " + std::to_string(before) + ", before " + std::to_string(after));
        const std::string text = std::string(before, 'a') + c.sequence + std::string(after, 'b');
        EXPECT_EQ(detail::valid_utf8(text), c.valid);
      }
    }
  }
  EXPECT_TRUE(detail::valid_utf8(std::string(40, 'x')));
}

}  // namespace
}  // namespace belmo::db
