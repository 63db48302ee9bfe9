// The product and customer lists written as text from their rows: the same
// bytes as the records the lists read, written as a list (texts to escape,
// unicode, the integers' bounds, booleans, codes that keep or change the
// order), and the same failure for a row the decoder refuses. The NULLs and
// refused values of every column kind are in the row writer's own test.
#include "outbox/outbox_fixture.hpp"

#include "json/write.hpp"
#include "modules/customers/repository.hpp"
#include "modules/customers/services.hpp"
#include "modules/products/services.hpp"
#include "modules/products/repository.hpp"

#include <span>
#include <string>
#include <type_traits>
#include <vector>

namespace belmo {
namespace {

class ListTextTest : public outbox::test::OutboxTest {
 protected:
  void SetUp() override {
    OutboxTest::SetUp();
    exec("INSERT INTO categories (id, name) VALUES ('cat-1', 'Bebidas')");
    exec("INSERT INTO stations (id, name) VALUES ('st-1', 'Cocina')");
  }

  products::ProductRepository& products() {
    if (!products_) products_ = *modules::build_product_controller();
    return *products_;
  }
  const customers::CustomerRepository& customers() {
    if (!customers_) customers_ = *modules::build_customer_controller();
    return *customers_;
  }

  // The text the list answered when it was written from its records.
  template <class Repository>
  std::string from_records(const Repository& repository) {
    auto listed = repository.get_all();
    EXPECT_TRUE(listed.has_value());
    if (!listed) return {};
    using T = typename std::decay_t<decltype(*listed)>::value_type;
    auto text = json::to_json_array_text(std::span<const T>(listed->data(), listed->size()));
    EXPECT_TRUE(text.has_value());
    return text.value_or("");
  }

  products::ProductController products_;
  customers::CustomerController customers_;
};

// (id, name, price, code, delivery_price, category, orden_index, station_id)
// as SQL values.
const std::vector<std::string> kProductRows = {
    R"('p-plain', 'Café', 1500, '10', 1500, 'cat-1', 3, 'st-1')",
    R"('p-nulls', 'Sin nada', 0, '', 0, NULL, 0, NULL)",
    R"('p-quotes', 'Dice "hola" \ y ''adiós''', 4294967295, '2', 0, NULL, -2147483648, NULL)",
    R"('p-controls', 'tab' || char(9) || 'nl' || char(10) || char(7) || char(31), 1, '+7', 4294967295, NULL, 2147483647, 'st-1')",
    R"('p-unicode', 'Ñandú 🍕 — €', 2, '-5', 3, 'cat-1', 0, NULL)",
    R"('p-text-code', 'w', 3, 'A', 4, NULL, 5, NULL)",
    R"('p-same-key', 'x', 4, '007', 6, NULL, 7, NULL)",
    R"('p-same-key-2', 'y', 5, '7', 7, NULL, 8, NULL)",
    R"('p-wide', 'z', 6, '2147483648', 8, NULL, 9, NULL)",
};

TEST_F(ListTextTest, TheProductListWrittenFromItsRowsIsTheRecordsText) {
  // No products, then rows whose codes' text order is their numbers' order
  // (the text is written where the rows are read), then rows that move.
  EXPECT_EQ(*products().get_all_json(), "[]");
  exec("INSERT INTO products (id, name, price, code) VALUES ('r1', 'a', 1, '1'), ('r2', 'b', 2, '2')");
  EXPECT_EQ(*products().get_all_json(), from_records(products()));
  exec("UPDATE products SET deleted_at = '2024-01-01T00:00:00Z' WHERE id = 'r1'");
  EXPECT_EQ(*products().get_all_json(), from_records(products()));
  for (const std::string& row : kProductRows) {
    exec("INSERT INTO products (id, name, price, code, delivery_price, category, orden_index, station_id) "
         "VALUES (" + row + ")");
  }
  const std::string want = from_records(products());
  ASSERT_NE(want.find(R"("p-wide")"), std::string::npos);
  ASSERT_LT(want.find(R"("p-wide")"), want.find(R"("p-quotes")"));  // the rows did move
  EXPECT_EQ(*products().get_all_json(), want);
  EXPECT_EQ(*products().get_all_json(), want);  // with the size of the last answer reserved
}

TEST_F(ListTextTest, ARowTheProductDecoderRefusesFailsTheListAsTheRecordsDo) {
  for (const std::string& bad : {std::string("price = -1"), std::string("price = 4294967296"),
                                 std::string("price = 1.5"), std::string("price = 'x'"),
                                 std::string("orden_index = 2147483648"),
                                 std::string("name = CAST(x'C3' AS TEXT)")}) {
    SCOPED_TRACE(bad);
    exec("DELETE FROM products");
    exec("INSERT INTO products (id, name, price, code) VALUES ('ok', 'a', 1, '1'), ('bad', 'b', 2, '2')");
    exec("UPDATE products SET " + bad + " WHERE id = 'bad'");
    EXPECT_FALSE(products().get_all().has_value());
    auto text = products().get_all_json();
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error(), http::CommandError::unknown());
  }
}

TEST_F(ListTextTest, TheCustomerListWrittenFromItsRowsIsTheRecordsText) {
  EXPECT_EQ(*customers().get_all_json(), "[]");
  // email, documentTypeId and organizationTypeId are left out when NULL.
  const std::vector<std::string> rows = {
      R"('c1', 'Ana', '123', '4', 'ana@x.co', '13', '1', 'R-99', '11001', '11001', '49', 'phone', 1, '300', 'Calle 1', 'nota')",
      R"('c2', 'Zoe', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 0, NULL, NULL, NULL)",
      R"('c3', 'Álvaro "el" \ ñ 🙂', '', '', '', '', '', '', '', '', '', '', 7, '', '', 'a' || char(10) || 'b')",
      R"('c4', '', 'x', NULL, 'e@x', NULL, '2', NULL, NULL, NULL, NULL, NULL, 0, NULL, NULL, char(0x2028))",
  };
  for (const std::string& row : rows) {
    exec("INSERT INTO customers (id, name, identification_number, dv, email, document_type_id, "
         "organization_type_id, type_liability_id, municipality_id, municipality_code, regime_type_id, "
         "missing_fields, invoice_available, phone, address, note) VALUES (" + row + ")");
  }
  const std::string want = from_records(customers());
  ASSERT_NE(want.find(R"("c4")"), std::string::npos);
  EXPECT_EQ(*customers().get_all_json(), want);
  exec("UPDATE customers SET invoice_available = 'yes' WHERE id = 'c2'");
  EXPECT_FALSE(customers().get_all().has_value());
  auto refused = customers().get_all_json();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), http::CommandError::unknown());
}

}  // namespace
}  // namespace belmo
