/*
 * Checks how categories, products, their lists and the replies to creating them are read from
 * JSON, written back and shown as debug text. The reading tests hand run() a table of inputs, each
 * with a reader and the outcome expected from it, "ok" or the exact error. from_text reads raw
 * text and its errors end in a line and column, while from_value reads an already parsed value and
 * its errors have no position. As "ok" says nothing about the contents, separate checks after the
 * tables compare the fields that were read.
 */
#include "read_cases.hpp"
#include "records/catalog.hpp"

#include "json/debug.hpp"
#include "json/read.hpp"
#include "json/write.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

namespace belmo::records {
namespace {

using test::from_text;
using test::from_value;
using test::run;

// Category needs an id, whereas CategoryCreate takes a missing or null one, so the same input can
// pass for one and fail for the other. The position may be absent or null, but a given number must
// be an integer from 0 to 65535: 65536 and -1 are invalid values, while 2.0 is an invalid type
// even though it is whole.
TEST(CategoryRecords, ReadingFromTextAndValues) {
  // The two readers differ on a surplus array element: ["c","B",null,1] gives trailing characters
  // at column 15, where the 1 stands, as text, but invalid length 4 as a value.
  run({
      {R"({"id":"c1","name":"Bebidas"})", from_text<Category>, "ok"},
      {R"({"name":"Bebidas","ordenIndex":3})", from_value<CategoryCreate>, "ok"},
      {R"({"name":"Bebidas","ordenIndex":3})", from_text<Category>, "missing field `id` at line 1 column 33"},
      {R"({"id":null,"name":"B"})", from_value<CategoryCreate>, "ok"},
      {R"({"id":null,"name":"B"})", from_text<Category>, "invalid type: null, expected a string at line 1 column 10"},
      {R"({"id":"c","name":null})", from_value<Category>, "invalid type: null, expected a string"},
      {R"({"id":"c","name":5})", from_value<Category>, "invalid type: integer `5`, expected a string"},
      // The position is a u16.
      {R"({"id":"c","name":"B","ordenIndex":65535})", from_value<Category>, "ok"},
      {R"({"id":"c","name":"B","ordenIndex":null})", from_value<Category>, "ok"},
      {R"({"id":"c","name":"B","ordenIndex":65536})", from_text<Category>,
       "invalid value: integer `65536`, expected u16 at line 1 column 39"},
      {R"({"id":"c","name":"B","ordenIndex":-1})", from_value<CategoryCreate>,
       "invalid value: integer `-1`, expected u16"},
      {R"({"id":"c","name":"B","ordenIndex":1.5})", from_value<Category>,
       "invalid type: floating point `1.5`, expected u16"},
      {R"({"id":"c","name":"B","ordenIndex":2.0})", from_value<Category>,
       "invalid type: floating point `2.0`, expected u16"},
      {R"({"id":"c","name":"B","ordenIndex":"2"})", from_value<Category>,
       "invalid type: string \"2\", expected u16"},
      {R"({"id":"c","name":"B","name":"C"})", from_text<Category>, "duplicate field `name` at line 1 column 27"},
      // Array form: every position present, optional ones included.
      {R"(["c","B",null])", from_text<Category>, "ok"},
      {R"(["c","B"])", from_text<Category>, "invalid length 2, expected struct Category with 3 elements at line 1 column 9"},
      {R"(["c","B",null,1])", from_text<Category>, "trailing characters at line 1 column 15"},
      {R"(["c","B",null,1])", from_value<Category>, "invalid length 4, expected fewer elements in array"},
      {R"([null,"B",4])", from_value<CategoryCreate>, "ok"},
      {R"(["B"])", from_value<CategoryCreate>,
       "invalid length 1, expected struct CategoryCreate with 3 elements"},
      {"\"c\"", from_value<Category>, "invalid type: string \"c\", expected struct Category"},
      {"null", from_text<CategoryCreate>, "invalid type: null, expected struct CategoryCreate at line 1 column 4"},
  });

  // A second spelling of the key is just an unknown key.
  auto c = json::parse_json_reply<Category>(R"({"id":"c","name":"B","orden_index":4,"extra":[1,{}]})").value();
  // The 4 under "orden_index" is dropped without an error, so the position stays empty.
  EXPECT_EQ(c, (Category{"c", "B", std::nullopt}));
  auto cc = json::deserialize_from_value<CategoryCreate>(nlohmann::json::parse(R"([null,"B",4])")).value();
  // In the array form null still holds its place: the id is empty and the 4 lands in the third
  // field, the position.
  EXPECT_EQ(cc, (CategoryCreate{std::nullopt, "B", 4}));
}

// The sync part of a reply may be absent or null in the object form, but the array form needs both
// positions. The list of categories is a bare array, so an object with "result" is refused, unlike
// the product list further down.
TEST(CategoryRecords, CreateReplyAndList) {
  // After the closing bracket a newline is accepted, but a vertical tab is not, since JSON doesn't
  // count it as white space. An object where a list is expected is reported at column 0, before
  // its brace is consumed. In the last row the second element ends at column 35, which is where
  // its missing id is noticed.
  run({
      {R"({"result":{"id":"s1","name":"B","ordenIndex":1}})", from_text<ReponseCreateCategoryServer>, "ok"},
      {R"({"result":{"id":"s1","name":"B"},"sync":null})", from_text<ReponseCreateCategoryServer>, "ok"},
      {R"({"sync":null})", from_text<ReponseCreateCategoryServer>, "missing field `result` at line 1 column 13"},
      {R"({"result":null})", from_text<ReponseCreateCategoryServer>,
       "invalid type: null, expected struct Category at line 1 column 14"},
      // A bad sync page fails the whole reply.
      {R"({"result":{"id":"s1","name":"B"},"sync":{}})", from_text<ReponseCreateCategoryServer>,
       "missing field `isSynced` at line 1 column 42"},
      {R"([{"id":"s1","name":"B","ordenIndex":null}])", from_text<ReponseCreateCategoryServer>,
       "invalid length 1, expected struct ReponseCreateCategoryServer with 2 elements at line 1 column 42"},
      {"[]\n", from_text<std::vector<Category>>, "ok"},
      {"[] x", from_text<std::vector<Category>>, "trailing characters at line 1 column 4"},
      {"[]\v", from_text<std::vector<Category>>, "trailing characters at line 1 column 3"},
      {R"({"result":[]})", from_text<std::vector<Category>>, "invalid type: map, expected a sequence at line 1 column 0"},
      {R"([{"id":"a","name":"A"},{"name":"B"}])", from_text<std::vector<Category>>,
       "missing field `id` at line 1 column 35"},
  });

  auto reply = json::parse_json_reply<ReponseCreateCategoryServer>(
                   R"({"result":{"id":"s1","name":"B"},"sync":{"isSynced":true,"staleVersion":false,"data":[]}})")
                   .value();
  // ASSERT, because the next line looks inside the optional.
  ASSERT_TRUE(reply.sync);
  EXPECT_TRUE(reply.sync->is_synced);
  EXPECT_EQ(reply.result.id, "s1");

  auto list = json::parse_json_reply<std::vector<Category>>(R"([{"id":"b","name":"B"},{"id":"a","name":"A"}])").value();
  ASSERT_EQ(list.size(), 2u);
  // The list keeps the order of the reply: "b" comes first and is not sorted behind "a".
  EXPECT_EQ(list[0].id, "b");
}

TEST(CategoryRecords, WritingAndDebugText) {
  // "ordenIndex" is written as null, never left out.
  EXPECT_EQ(json::to_json_text(Category{"c1", "Bebidas", std::nullopt}), R"({"id":"c1","name":"Bebidas","ordenIndex":null})");
  // The largest position, together with a name whose quotes and newline must be escaped.
  EXPECT_EQ(json::to_json_text(Category{"c1", "Dulce \"y\"\n", 65535}),
            R"({"id":"c1","name":"Dulce \"y\"\n","ordenIndex":65535})");
  EXPECT_EQ(json::to_json_text(std::vector<Category>{{"a", "A", 1}, {"b", "B", std::nullopt}}),
            R"([{"id":"a","name":"A","ordenIndex":1},{"id":"b","name":"B","ordenIndex":null}])");
  // An empty list is written as an empty array, not as null.
  EXPECT_EQ(json::to_json_text(std::vector<Category>{}), "[]");

  // Debug text uses the field name orden_index, not the JSON key ordenIndex, and wraps an optional
  // value in Some(...).
  EXPECT_EQ(json::debug_text(Category{"c1", "B", 2}), R"(Category { id: "c1", name: "B", orden_index: Some(2) })");
  ReponseCreateCategoryServer reply{{"s1", "B", std::nullopt}, std::nullopt};
  EXPECT_EQ(json::debug_text(reply),
            R"(ReponseCreateCategoryServer { result: Category { id: "s1", name: "B", orden_index: None }, sync: None })");
  // The fields not named here keep their defaults. The empty vector matters: it has to show as
  // Some([]), which is different from the None of a field without a value.
  reply.sync = SyncResponse{.is_synced = true, .data = std::vector<Event>{}};
  // Fields without a value are printed too, so the expected text names all eight fields of
  // SyncResponse.
  EXPECT_EQ(json::debug_text(reply),
            R"(ReponseCreateCategoryServer { result: Category { id: "s1", name: "B", orden_index: None }, sync: )"
            R"(Some(SyncResponse { is_synced: true, last_sync: None, data: Some([]), stale_version: false, )"
            R"(since_seq: None, has_more: None, seq_cursor: None, resync_required: None }) })");
}

// Product and ProductCreate differ in the id just as the category types do. The price is required
// and can't be null in either, while the delivery price may be null but keeps the same range and
// the same refusal of fractions.
TEST(ProductRecords, Reading) {
  // The limits are tried from both sides: 4294967295 is the largest price and 4294967296 fails.
  // 1.5e3 is refused as 1500.0, because a number written with an exponent is a floating point
  // value. The position is signed here, so -1 is fine, unlike in a category, and the range ends at
  // 2147483647. With id and name both missing, the id is the one named.
  run({
      {R"({"id":"p","name":"Café","price":1500})", from_text<Product>, "ok"},
      {R"({"name":"Café","price":1500})", from_value<ProductCreate>, "ok"},
      {R"({"name":"Café","price":1500})", from_value<Product>, "missing field `id`"},
      {R"({"id":null,"name":"Café","price":1500})", from_value<ProductCreate>, "ok"},
      {R"({"id":null,"name":"Café","price":1500})", from_value<Product>, "invalid type: null, expected a string"},
      // Missing required keys are named in declaration order.
      {R"({"price":1})", from_value<Product>, "missing field `id`"},
      {R"({"id":"p","name":"C"})", from_value<Product>, "missing field `price`"},
      {R"({"name":"C"})", from_value<ProductCreate>, "missing field `price`"},
      {R"({"name":"C","price":null})", from_value<ProductCreate>, "invalid type: null, expected u32"},
      // Prices are u32, whole numbers only.
      {R"({"id":"p","name":"C","price":0})", from_value<Product>, "ok"},
      {R"({"id":"p","name":"C","price":4294967295})", from_value<Product>, "ok"},
      {R"({"id":"p","name":"C","price":4294967296})", from_text<Product>,
       "invalid value: integer `4294967296`, expected u32 at line 1 column 39"},
      {R"({"id":"p","name":"C","price":-1})", from_value<Product>, "invalid value: integer `-1`, expected u32"},
      {R"({"id":"p","name":"C","price":1500.5})", from_value<Product>,
       "invalid type: floating point `1500.5`, expected u32"},
      {R"({"id":"p","name":"C","price":1500.0})", from_text<Product>,
       "invalid type: floating point `1500.0`, expected u32 at line 1 column 35"},
      {R"({"id":"p","name":"C","price":1.5e3})", from_value<Product>,
       "invalid type: floating point `1500.0`, expected u32"},
      {R"({"id":"p","name":"C","price":"1500"})", from_value<ProductCreate>,
       "invalid type: string \"1500\", expected u32"},
      {R"({"id":"p","name":"C","price":1,"deliveryPrice":null})", from_value<Product>, "ok"},
      {R"({"id":"p","name":"C","price":1,"deliveryPrice":4294967296})", from_value<Product>,
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"id":"p","name":"C","price":1,"deliveryPrice":1500.0})", from_value<Product>,
       "invalid type: floating point `1500.0`, expected u32"},
      // The position is an i32.
      {R"({"id":"p","name":"C","price":1,"ordenIndex":-1})", from_value<Product>, "ok"},
      {R"({"id":"p","name":"C","price":1,"ordenIndex":2147483647})", from_value<Product>, "ok"},
      {R"({"id":"p","name":"C","price":1,"ordenIndex":2147483648})", from_value<Product>,
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"id":"p","name":"C","price":1,"ordenIndex":3.0})", from_value<Product>,
       "invalid type: floating point `3.0`, expected i32"},
      {R"({"id":"p","name":"C","price":1,"ordenIndex":"3"})", from_value<Product>,
       "invalid type: string \"3\", expected i32"},
      {R"({"id":"p","name":"C","price":1,"code":7})", from_value<Product>, "invalid type: integer `7`, expected a string"},
      {R"({"id":"p","name":"C","price":1,"price":2})", from_text<Product>, "duplicate field `price` at line 1 column 38"},
      // Array form: eight positions.
      {R"(["p","C",1,null,null,null,null,null])", from_text<Product>, "ok"},
      {R"(["p","C",1,null,null,null,null])", from_text<Product>,
       "invalid length 7, expected struct Product with 8 elements at line 1 column 31"},
      {R"(["p","C",1,null,null,null,null,null,null])", from_value<Product>,
       "invalid length 9, expected fewer elements in array"},
      {R"([null,"C",1,null,null,null,null,null])", from_value<ProductCreate>, "ok"},
      {R"([null,"C",1,null,null,null,null,null])", from_value<Product>, "invalid type: null, expected a string"},
      {"7", from_value<ProductCreate>, "invalid type: integer `7`, expected struct ProductCreate"},
  });

  auto p = json::parse_json_reply<Product>(
               R"({"id":"p","name":"C","price":1,"delivery_price":5,"station_id":"s","stationId":"k","ordenIndex":-4})")
               .value();
  // Both spellings with an underscore are ignored: the delivery price stays empty, and the station
  // is "k" from "stationId", not "s". The values stand in the order of the array form, with the
  // position seventh and the station last.
  EXPECT_EQ(p, (Product{"p", "C", 1, std::nullopt, std::nullopt, std::nullopt, -4, "k"}));
}

// The product list is a record with the single field "result", so its array form is a list inside
// a list: [[]] is an empty product list, while [] has no element for the field and fails.
TEST(ProductRecords, CreateReplyAndList) {
  // In the row with a bare array of products, the outer bracket is taken as the array form of the
  // record. Its first element should then be the list but is an object, hence column 1, just after
  // the bracket.
  run({
      {R"({"result":{"id":"p","name":"C","price":1}})", from_text<ReponseCreateProductServer>, "ok"},
      {R"({"result":{"id":"p","name":"C","price":1},"sync":null})", from_text<ReponseCreateProductServer>, "ok"},
      {R"({"sync":null})", from_text<ReponseCreateProductServer>, "missing field `result` at line 1 column 13"},
      {R"([{"id":"p","name":"C","price":1},null,1])", from_value<ReponseCreateProductServer>,
       "invalid length 3, expected fewer elements in array"},
      {"{\"result\":[]}\n", from_text<ProductList>, "ok"},
      {R"({"result":[],"total":0})", from_text<ProductList>, "ok"},
      {R"({"result":null})", from_text<ProductList>, "invalid type: null, expected a sequence at line 1 column 14"},
      {R"({})", from_text<ProductList>, "missing field `result` at line 1 column 2"},
      {"[[]]", from_text<ProductList>, "ok"},
      {"[]", from_text<ProductList>, "invalid length 0, expected struct GetAllResponse with 1 element at line 1 column 2"},
      // A bare array of products: its first element is not a list.
      {R"([{"id":"p","name":"C","price":1}])", from_text<ProductList>,
       "invalid type: map, expected a sequence at line 1 column 1"},
      // One bad element fails the whole list.
      {R"({"result":[{"id":"p","name":"C","price":1},{"id":"q","name":"D","price":-1}]})", from_text<ProductList>,
       "invalid value: integer `-1`, expected u32 at line 1 column 74"},
  });
  auto list = json::parse_json_reply<ProductList>(R"({"result":[{"id":"b","name":"B","price":2},{"id":"a","name":"A","price":1}]})")
                  .value();
  // ASSERT, because the next line reads the first element. That one must be "b", as in the reply.
  ASSERT_EQ(list.result.size(), 2u);
  EXPECT_EQ(list.result[0].id, "b");
}

TEST(ProductRecords, WritingAndDebugText) {
  // Only the three required fields have values, which makes the five optional ones show up as null
  // below.
  Product p{"p", "Café", 1500, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  // Every key is written; those without a value as null.
  EXPECT_EQ(json::to_json_text(p),
            R"({"id":"p","name":"Café","price":1500,"code":null,"deliveryPrice":null,"category":null,"ordenIndex":null,"stationId":null})");
  // Now every optional field is filled, with the largest price and a negative position, so that
  // the writer is tried at the edges of both number types.
  p = {"p", "C", 4294967295u, "X1", 2000, "c1", -1, "st"};
  EXPECT_EQ(json::to_json_text(p),
            R"({"id":"p","name":"C","price":4294967295,"code":"X1","deliveryPrice":2000,"category":"c1","ordenIndex":-1,"stationId":"st"})");
  // Written text reads back as the same product.
  EXPECT_EQ(json::parse_json_reply<Product>(json::to_json_text(p)).value(), p);
  // Strings keep their quotes inside Some(...), numbers have none, and the price is bare because
  // it is not optional.
  EXPECT_EQ(json::debug_text(p),
            R"(Product { id: "p", name: "C", price: 4294967295, code: Some("X1"), delivery_price: Some(2000), )"
            R"(category: Some("c1"), orden_index: Some(-1), station_id: Some("st") })");
}

}  // namespace
}  // namespace belmo::records
