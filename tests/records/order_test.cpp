/*
 * Checks how the order records are read from JSON and written back, down to exact error texts, key
 * order and debug text. Reading is driven two ways: through an already parsed JSON value, whose
 * errors carry no position, and through raw text, whose errors end in a line and column. Tables of
 * inputs and expected results pass through run_value and run_text for the record type under test,
 * while writer output is compared with literal strings. The tests share only constant sample
 * texts, so their order does not matter.
 */
#include "records/order_create.hpp"
#include "records/order_item.hpp"
#include "records/order_record.hpp"

#include "json/debug.hpp"
#include "json/read.hpp"
#include "json/write.hpp"

#include <nlohmann/json.hpp>

#include "read_cases.hpp"

#include <gtest/gtest.h>

namespace belmo::records {
namespace {

// The expected text is "ok" for an accepted input and otherwise the error message. The row does
// not name a reader, because the template argument of run_value or run_text picks it.
struct OrderCase {
  std::string input;
  std::string expected;
};

// The input is parsed by nlohmann before the reader of T sees it, so it must be well-formed JSON:
// a syntax error would throw out of the test instead of giving a text to compare. Repeated keys
// are already collapsed by then, which is why duplicate-field cases go to run_text.
template <class T>
void run_value(const std::vector<OrderCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(test::from_value<T>(c.input), c.expected) << c.input;
}
template <class T>
void run_text(const std::vector<OrderCase>& cases) {
  // EXPECT_EQ does not stop the loop, so later rows still run after a failure, and the streamed
  // input tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(test::from_text<T>(c.input), c.expected) << c.input;
}

// Leaves out orderId, the three station keys and printer, so it also shows that these may be
// absent.
const std::string kItem = R"({"productId":"p1","quantity":2,"destination":"Mesa","productName":"Pan","productPrice":1500})";
const std::string kOrder =
    R"({"id":"o1","createdAt":"t","orderNumber":"12","items":[)" + kItem + R"(],"destination":"Llevar"})";

// A bad value is reported as soon as it is met, and missing fields only once the object ends. So
// {"quantity":65536} gives the range error although productId is absent too.
TEST(OrderItem, ReadingErrors) {
  // 65535 and 4294967295 are the largest u16 and u32 values and pass; one more fails in both
  // cases. With several fields missing, the first in declared order is named: quantity, not
  // productName. Objects may omit optional keys and carry unknown ones such as x, but the array
  // form is positional and needs exactly ten elements, with null for an absent value.
  run_value<OrderItem>({
      {kItem, "ok"},
      {R"({"quantity":65535,"productId":"p","destination":"Mesa","productName":"n","productPrice":4294967295})", "ok"},
      {R"({"quantity":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"quantity":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"quantity":2.0})", "invalid type: floating point `2.0`, expected u16"},
      {R"({"quantity":"2"})", "invalid type: string \"2\", expected u16"},
      {R"({"productPrice":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"productId":"p","destination":"Mesa","productPrice":1})", "missing field `quantity`"},
      {R"({"productName":null})", "invalid type: null, expected a string"},
      {R"({"productId":"p","quantity":1,"destination":"Mesa","productName":"n","productPrice":1,"printer":null,"x":{"y":[]}})", "ok"},
      {R"(["p",1,null,"Mesa","n",1,null,null,null,null])", "ok"},
      {R"(["p",1,null,"Mesa","n",1,null,null,null])", "invalid length 9, expected struct OrderItem with 10 elements"},
      {R"(["p",1,null,"Mesa","n",1,null,null,null,null,null])", "invalid length 11, expected fewer elements in array"},
      {R"("p")", "invalid type: string \"p\", expected struct OrderItem"},
      {"3", "invalid type: integer `3`, expected struct OrderItem"},
      {"true", "invalid type: boolean `true`, expected struct OrderItem"},
      {"null", "invalid type: null, expected struct OrderItem"},
  });
  // The column of a duplicate is the closing quote of the second key, as in
  // {"quantity":1,"quantity":2}, where that quote is character 24. A first value of null still
  // counts as seen. An eleventh array element is reported here as trailing characters at its first
  // character, 46, whereas the value reader gives an invalid length.
  run_text<OrderItem>({
      {R"({"quantity":1,"quantity":2})", "duplicate field `quantity` at line 1 column 24"},
      {R"({"orderId":null,"orderId":"o"})", "duplicate field `orderId` at line 1 column 25"},
      {R"(["p",1,null,"Mesa","n",1,null,null,null,null,null])", "trailing characters at line 1 column 46"},
  });
  // The payment method is a u8, so 255 passes and 256 fails. An explicit null for value is
  // accepted, which leaves the absent paymentMethod as the error.
  run_value<OrderPayments>({
      {R"({"orderId":"o","paymentMethod":255})", "ok"},
      {R"({"orderId":"o","paymentMethod":256})", "invalid value: integer `256`, expected u8"},
      {R"({"orderId":"o","value":null})", "missing field `paymentMethod`"},
      {R"(["o",0,null])", "invalid length 3, expected struct OrderPayments with 4 elements"},
  });
  // In array form the payment method comes before the order id, so swapping them fails on the
  // first element. The same order decides the message for {}: both fields are missing and
  // paymentMethod is named.
  run_value<FinishOrder>({
      {R"([2,"o1"])", "ok"},
      {R"(["o1",2])", "invalid type: string \"o1\", expected u8"},
      {R"({"orderId":"o1"})", "missing field `paymentMethod`"},
      {R"({})", "missing field `paymentMethod`"},
      {R"([2])", "invalid length 1, expected struct FinishOrder with 2 elements"},
  });
}

// The two JSON writers differ in key order on purpose: direct text follows the declared fields,
// while a nlohmann value keeps its object keys sorted. Absent optionals are written as null in
// both and never dropped.
TEST(OrderItem, WritersAndNames) {
  OrderItem item = order_item_from_json_value(nlohmann::json::parse(kItem)).value();
  std::string text;
  order_item_to_json(item, text);
  EXPECT_EQ(text, R"({"productId":"p1","quantity":2,"orderId":null,"destination":"Mesa","productName":"Pan",)"
                  R"("productPrice":1500,"stationId":null,"stationName":null,"stationType":null,"printer":null})");
  EXPECT_EQ(json::write_json_value(order_item_to_json_value(item)),
            R"({"destination":"Mesa","orderId":null,"printer":null,"productId":"p1","productName":"Pan",)"
            R"("productPrice":1500,"quantity":2,"stationId":null,"stationName":null,"stationType":null})");
  // In debug text a string is quoted, but the destination is a bare name and absent values read
  // None.
  EXPECT_EQ(order_item_debug_fmt(item),
            R"(OrderItem { product_id: "p1", quantity: 2, order_id: None, destination: Mesa, product_name: "Pan", )"
            R"(product_price: 1500, station_id: None, station_name: None, station_type: None, printer: None })");

  // A value of 0 must stay apart from an absent one: paid writes 0, while open prints None.
  const OrderPayments paid{"o1", 0, 0, "caja"};
  const OrderPayments open{"o1", 7, std::nullopt, std::nullopt};
  EXPECT_EQ(json::write_json_value(order_payments_to_json_value(paid)),
            R"({"orderId":"o1","origen":"caja","paymentMethod":0,"value":0})");
  EXPECT_EQ(order_payments_debug_fmt(open),
            R"(OrderPayments { order_id: "o1", payment_method: 7, value: None, origen: None })");
  std::string field;
  // The function appends the key together with its value and adds no separator, so the caller puts
  // in the commas. No list gives null and an empty list gives [], two states that the readers also
  // keep apart.
  write_payments_field(std::nullopt, field);
  field += ',';
  write_payments_field(std::vector<OrderPayments>{}, field);
  field += ',';
  write_payments_field(std::vector<OrderPayments>{open}, field);
  EXPECT_EQ(field, R"("payments":null,"payments":[],"payments":[{"orderId":"o1","paymentMethod":7,"value":null,"origen":null}])");
  // Codes are held as int and narrowed at the call. Code 4 and the largest u8, 255, share the name
  // "Otro", so an unlisted code gets a name instead of an error.
  const std::vector<std::pair<int, std::string>> names = {{0, "Efectivo"}, {1, "Nequi"}, {2, "Daviplata"},
                                                          {3, "Tarjeta"},  {4, "Otro"},  {255, "Otro"}};
  for (const auto& [code, name] : names) EXPECT_EQ(payment_method_name(static_cast<std::uint8_t>(code)), name);
  EXPECT_EQ(order_item_list_from_json_text("[" + kItem + "]").value().size(), 1u);
  // The column is 0 because the opening brace is not counted when the type is refused.
  EXPECT_EQ(order_payments_list_from_json_text("{}").error().text(), "invalid type: map, expected a sequence at line 1 column 0");
}

TEST(Order, ReadingErrors) {
  // Only inputs with the same outcome in both readers belong here. An array with one element too
  // many is kept out, since its wording differs between text and value.
  const std::vector<OrderCase> both = {
      {kOrder, "ok"},
      {R"({"id":"o1","createdAt":"t","orderNumber":12})", "invalid type: integer `12`, expected a string"},
      {R"({"createdAt":"t"})", "missing field `id`"},
      {R"({"id":"o1","createdAt":"t","orderNumber":"1","destination":"Mesa"})", "missing field `items`"},
      {R"({"id":"o1","createdAt":"t","orderNumber":"1","items":[],"destination":"Mesa","status":{"x":1}})", "ok"},
      {R"({"id":"o1","createdAt":"t","orderNumber":"1","items":[],"destination":"Mesa","details":"A1"})",
       "invalid type: string \"A1\", expected struct OrderDetails"},
      {R"(["o1","t","1",[],"Mesa",null,null,null,null])", "invalid length 9, expected struct Order with 10 elements"},
      {R"(["o1","t","1",[],"Mesa",null,null,null,null,null])", "ok"},
  };
  // Reply text and JSON values accept and refuse the same inputs.
  for (const auto& c : both) {
    EXPECT_EQ(test::from_value<Order>(c.input), c.expected) << c.input;
    const std::string t = test::from_text<Order>(c.input);
    // The text reader adds a position that the table does not hold, so only the leading part is
    // compared. For an accepted input that part is the whole "ok".
    EXPECT_EQ(t.substr(0, c.expected.size()), c.expected) << c.input;
  }
  run_value<Order>({{R"(["o1","t","1",[],"Mesa",null,null,null,null,null,null])",
                     "invalid length 11, expected fewer elements in array"}});
  // Column 19 is the closing quote of the second note key.
  run_text<Order>({{R"({"note":null,"note":"x"})", "duplicate field `note` at line 1 column 19"}});
  // The third order of a list lacks its destination: the whole reply fails.
  const std::string bad_order = R"({"id":"o3","createdAt":"t","orderNumber":"3","items":[]})";
  // The missing field is noticed at the closing brace of the third order. That column is the 11
  // characters of {"result":[ plus two orders, two commas and the length of bad_order.
  EXPECT_EQ(orders_from_get_all_json(R"({"result":[)" + kOrder + "," + kOrder + "," + bad_order + "]}").error().text(),
            "missing field `destination` at line 1 column " + std::to_string(11 + 2 * kOrder.size() + 2 + bad_order.size()));
  // The prefix {"result": takes 10 characters and null four more, so the error falls on column 14.
  EXPECT_EQ(orders_from_get_all_json(R"({"result":null})").error().text(),
            "invalid type: null, expected a sequence at line 1 column 14");
  // Whitespace around the reply is accepted, but other text after it is not: in the next check the
  // object ends at column 13 and the x stands at 15.
  EXPECT_EQ(orders_from_get_all_json(R"( {"result":[]} )" "\t\r\n").value().size(), 0u);
  EXPECT_EQ(orders_from_get_all_json(R"({"result":[]} x)").error().text(), "trailing characters at line 1 column 15");
}

// A null sync and an absent one both leave the member empty, but a sync of the wrong type is an
// error and is not treated as absent.
TEST(Order, CreateReply) {
  auto reply = reponse_create_order_server_from_json(R"({"result":)" + kOrder + R"(,"sync":null})").value();
  EXPECT_FALSE(reply.sync.has_value());
  EXPECT_EQ(reply.result.order_number, "12");
  EXPECT_FALSE(reponse_create_order_server_from_json(R"({"result":)" + kOrder + "}").value().sync.has_value());
  EXPECT_TRUE(reponse_create_order_server_from_json(R"({"result":)" + kOrder + R"(,"sync":{"isSynced":true,"staleVersion":false}})").value().sync.has_value());
  // A bad sync page fails the whole reply.
  EXPECT_FALSE(reponse_create_order_server_from_json(R"({"result":)" + kOrder + R"(,"sync":5})").has_value());
  // Column 13 is the closing brace, where the lack of result is discovered.
  EXPECT_EQ(reponse_create_order_server_from_json(R"({"sync":null})").error().text(),
            "missing field `result` at line 1 column 13");
  // The array form needs both elements, so sync cannot be left out here as it can in an object.
  // The column is that of the closing bracket: one opening bracket, the order, one closing
  // bracket.
  EXPECT_EQ(reponse_create_order_server_from_json("[" + kOrder + "]").error().text(),
            "invalid length 1, expected struct ReponseCreateOrderServer with 2 elements at line 1 column " +
                std::to_string(kOrder.size() + 2));
  EXPECT_EQ(reponse_create_order_server_from_json("null").error().text(),
            "invalid type: null, expected struct ReponseCreateOrderServer at line 1 column 4");
  // 52 is the exact length of the expected prefix; change both together.
  EXPECT_EQ(reponse_create_order_server_debug_fmt(reply).substr(0, 52),
            R"(ReponseCreateOrderServer { result: Order { id: "o1",)");
}

TEST(Order, WritersKeepDeclaredOrSortedKeys) {
  // The keys arrive in reverse order, so the declared order in the output below cannot come from
  // the input.
  Order order = order_from_json_value(nlohmann::json::parse(
                                          R"({"destination":"Llevar","items":[],"orderNumber":"12","createdAt":"t","id":"o1"})"))
                    .value();
  EXPECT_EQ(order_to_json(order),
            R"({"id":"o1","createdAt":"t","orderNumber":"12","items":[],"destination":"Llevar","details":null,)"
            R"("note":null,"customerId":null,"kitchenNote":null,"payments":null})");
  // A details object without a table is not the same as no details: it is written as
  // {"tableId":null}, where the unset member gave null.
  order.details = OrderDetails{};
  order.payments = std::vector<OrderPayments>{};
  EXPECT_EQ(order_to_json(order),
            R"({"id":"o1","createdAt":"t","orderNumber":"12","items":[],"destination":"Llevar","details":{"tableId":null},)"
            R"("note":null,"customerId":null,"kitchenNote":null,"payments":[]})");
  EXPECT_EQ(json::write_json_value(order_to_json_value(order)),
            R"({"createdAt":"t","customerId":null,"destination":"Llevar","details":{"tableId":null},"id":"o1",)"
            R"("items":[],"kitchenNote":null,"note":null,"orderNumber":"12","payments":[]})");
  // The round trip holds only because present-but-empty details and payments are not turned into
  // null on the way.
  EXPECT_EQ(order_from_json_value(order_to_json_value(order)).value(), order);
  EXPECT_EQ(order_details_to_json(OrderDetails{"A1"}), R"({"tableId":"A1"})");
  EXPECT_EQ(order_details_debug_fmt(OrderDetails{"A1"}), R"(OrderDetails { table_id: Some("A1") })");
  EXPECT_EQ(orders_to_json({}), "[]");
  EXPECT_EQ(order_debug_fmt(order),
            R"(Order { id: "o1", created_at: "t", order_number: "12", items: [], destination: Llevar, )"
            R"(details: Some(OrderDetails { table_id: None }), note: None, customer_id: None, kitchen_note: None, )"
            R"(payments: Some([]) })");
  // nullptr becomes a JSON null and yields no list, an empty array yields an empty list, and an
  // object is refused.
  EXPECT_EQ(read_order_payments_from_value(nullptr).value(), std::nullopt);
  EXPECT_EQ(read_order_payments_from_value(nlohmann::json::array()).value(), std::vector<OrderPayments>{});
  EXPECT_EQ(read_order_payments_from_value(nlohmann::json::object()).error().text(),
            "invalid type: map, expected a sequence");
  EXPECT_EQ(order_details_from_json_value(nlohmann::json::parse("[null]")).value(), OrderDetails{});
}

TEST(OrderCreate, ArgumentReading) {
  // status and orderNumber are not fields of this record and are skipped, so neither shows up in
  // the debug text.
  const auto minimal = order_create_from_json_value(nlohmann::json::parse(R"({"items":[],"destination":"Mesa","status":1,"orderNumber":"9"})")).value();
  EXPECT_EQ(order_create_debug_fmt(minimal),
            R"(OrderCreate { id: None, items: [], destination: Mesa, note: None, customer_id: None, kitchen_note: None, )"
            R"(payments: None, created_at: None, details: None })");
  // Holds the two required fields without braces, so that each case can add its own key and close
  // the object.
  const std::string base = R"("items":[],"destination":"Mesa")";
  // Errors inside nested records surface unchanged: the missing destination comes from the item,
  // although the order around it has one. Array elements are checked from left to right before the
  // length, so the eight-element array with 5 as its destination reports the type, not the length.
  // For details, {} passes because the key may be absent, while [] lacks its single element.
  run_value<OrderCreate>({
      {"{}", "missing field `items`"},
      {"{" + base + R"(,"payments":null})", "ok"},
      {"{" + base + R"(,"payments":{}})", "invalid type: map, expected a sequence"},
      {"{" + base + R"(,"payments":[5]})", "invalid type: integer `5`, expected struct OrderPaymentsCreate"},
      {"{" + base + R"(,"payments":[{"value":null}]})", "missing field `paymentMethod`"},
      {R"({"items":[{"productId":"p","quantity":65536,"destination":"Mesa"}],"destination":"Mesa"})",
       "invalid value: integer `65536`, expected u16"},
      {R"({"items":[{"productId":"p","quantity":1}],"destination":"Mesa"})", "missing field `destination`"},
      {R"({"items":["p"],"destination":"Mesa"})", "invalid type: string \"p\", expected struct OrderItemCreate"},
      {"{" + base + R"(,"details":{}})", "ok"},
      {"{" + base + R"(,"details":[null]})", "ok"},
      {"{" + base + R"(,"details":[]})", "invalid length 0, expected struct OrderDetails with 1 element"},
      {"{" + base + R"(,"details":"A1"})", "invalid type: string \"A1\", expected struct OrderDetails"},
      {R"([null,[],"Mesa",null,null,null,null,null,null])", "ok"},
      {R"([null,[],"Mesa",null,null,null,null,null])", "invalid length 8, expected struct OrderCreate with 9 elements"},
      {R"([null,[],"Mesa",null,null,null,null,null,null,1])", "invalid length 10, expected fewer elements in array"},
      {R"([null,[],5,null,null,null,null,null])", "invalid type: integer `5`, expected string or map"},
      {"null", "invalid type: null, expected struct OrderCreate"},
  });
  auto with_payments = order_create_from_json_value(
                           nlohmann::json::parse("{" + base + R"(,"payments":[],"details":[null]})"))
                           .value();
  EXPECT_EQ(with_payments.payments, std::vector<OrderPaymentsCreate>{});
  EXPECT_EQ(with_payments.details, OrderDetails{});
  // The array form of a payment being created has three elements and no leading order id, unlike
  // the four of OrderPayments.
  EXPECT_EQ(order_create_from_json_value(nlohmann::json::parse("{" + base + R"(,"payments":[[1,null,"x"]]})"))
                .value()
                .payments->at(0),
            (OrderPaymentsCreate{1, std::nullopt, "x"}));

  // Both ends of the u8 range are enforced, and the array form takes exactly one element: [] is
  // too short and [2,3] too long.
  run_value<OrderFinish>({
      {R"({"paymentMethod":2})", "ok"},
      {R"({"paymentMethod":300})", "invalid value: integer `300`, expected u8"},
      {R"({"paymentMethod":-1})", "invalid value: integer `-1`, expected u8"},
      {"[]", "invalid length 0, expected struct OrderFinish with 1 element"},
      {"[2,3]", "invalid length 2, expected fewer elements in array"},
      {R"("2")", "invalid type: string \"2\", expected struct OrderFinish"},
  });
  EXPECT_EQ(order_finish_from_json_value(nlohmann::json::parse("[2]")).value(),
            order_finish_from_json_value(nlohmann::json::parse(R"({"paymentMethod":2})")).value());
  // The date only has to be a string; "ayer" passes, so its format is not checked at this stage.
  run_value<GetHistoryProps>({
      {R"({"date":20})", "invalid type: integer `20`, expected a string"},
      {R"({})", "missing field `date`"},
      {R"({"date":"ayer"})", "ok"},
      {R"([])", "invalid length 0, expected struct GetHistoryProps with 1 element"},
  });
}

}  // namespace
}  // namespace belmo::records
