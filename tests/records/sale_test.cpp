/*
 * Checks how sale records are read from JSON, written back, prepared for upload and built from the
 * entries of a remote history. Reading rules stand as tables of input text against expected
 * outcome, which run feeds to test::from_value row by row. The other checks parse a value, convert
 * or write it and compare the result, often down to the order of its keys. The closing tests
 * compare the table of sale columns with the field descriptions of the records, so that a column
 * and the records that carry it cannot drift apart.
 */
#include "records/sale_bootstrap.hpp"
#include "records/sale_create.hpp"
#include "records/sale_record.hpp"

#include "json/debug.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "util/log.hpp"

#include <nlohmann/json.hpp>

#include "read_cases.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace belmo::records {
namespace {

// The expected text is either "ok" or the complete error message, so a change of wording in a
// reader fails its row too. Both members own their text because many rows are concatenated at run
// time.
struct SaleCase {
  std::string input;
  std::string expected;
};

// T appears in no parameter, so callers have to name it, as in run<Sale>. EXPECT rather than
// ASSERT lets the rows after a failing one still run, and the streamed input tells which row it
// was.
template <class T>
void run(const std::vector<SaleCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(test::from_value<T>(c.input), c.expected) << c.input;
}

// A sale object with `extra` members spliced in front (test input only).
std::string sale_with(std::string_view extra) {
  std::string s = "{";
  s += extra;
  // JSON allows no leading comma, so the separator depends on extra: an empty one has to give
  // {"id":... and not {,"id":...
  if (!extra.empty()) s += ",";
  // The literal also closes the object opened above. Its items list is empty, so a row built on it
  // cannot fail because of a line.
  s += R"("id":"s1","createdAt":"2024-05-01T10:00:00Z","status":1,"paymentMethod":0,"destination":"Mesa","items":[]})";
  return s;
}

// A complete line with the eight members of SaleItem, read on its own and also placed inside whole
// sales. The total agrees with the other numbers: 2500 times 3 is 7500.
const std::string kLine =
    R"({"id":"l1","productId":"p1","productName":"Café","productUnitPrice":2500,"totalPrice":7500,"quantity":3,"saleId":"s1","status":1})";

// Members that are present are checked before absent ones are reported: {"createdAt":5} fails on
// its kind although id is missing too. When several are absent the first declared one is named, so
// {} reports id.
TEST(Sale, ReadingErrors) {
  // Range and kind fail differently: 256 and -1 are invalid values for a u8, while 1.0 is an
  // invalid type even though it equals a whole number. In the row whose items hold just a
  // productId the sale does have its id, so the missing one belongs to the line; the message gives
  // no path to tell the two apart.
  run<Sale>({
      {sale_with(""), "ok"},
      {"{}", "missing field `id`"},
      {R"({"id":"s1","createdAt":"t","paymentMethod":0,"destination":"Mesa","items":[]})", "missing field `status`"},
      {R"({"id":"s1","createdAt":"t","status":1,"paymentMethod":0,"items":[]})", "missing field `destination`"},
      {R"({"createdAt":5})", "invalid type: integer `5`, expected a string"},
      // "status" sorts after "createdAt": a wrong kind is met before the missing "id".
      {R"({"status":256})", "invalid value: integer `256`, expected u8"},
      {R"({"status":-1})", "invalid value: integer `-1`, expected u8"},
      {R"({"status":1.0})", "invalid type: floating point `1.0`, expected u8"},
      {R"({"status":"1"})", "invalid type: string \"1\", expected u8"},
      {sale_with(R"("status":255,"x":0)"), "ok"},
      {R"({"items":null})", "invalid type: null, expected a sequence"},
      {R"({"destination":null})", "invalid type: null, expected string or map"},
      {R"({"id":"s1","items":[{"productId":"p"}]})", "missing field `id`"},
      {R"("s1")", "invalid type: string \"s1\", expected struct Sale"},
      {"7", "invalid type: integer `7`, expected struct Sale"},
      {"null", "invalid type: null, expected struct Sale"},
      // Undeclared members are skipped whatever they hold.
      {sale_with(R"("total":{"a":[1]},"orderId":5)"), "ok"},
  });
  // The limits are tried one step past the end: 65536 for the 16-bit quantity and 4294967296 for
  // the 32-bit total. The array form takes exactly eight elements, and the two ways of missing
  // that differ in text: seven names the struct and its size, nine says that fewer elements were
  // expected.
  run<SaleItem>({
      {kLine, "ok"},
      {R"({"quantity":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"totalPrice":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"id":"l1","productId":"p1","productName":"C","productUnitPrice":1,"totalPrice":1,"quantity":1,"status":1})",
       "missing field `saleId`"},
      {R"({"id":"l1","productId":"p1","productName":"C","productUnitPrice":1,"totalPrice":1,"quantity":1,"saleId":"s","status":1,"destination":"Mesa"})",
       "ok"},
      {R"(["l1","p1","C",1,1,1,"s",1])", "ok"},
      {R"(["l1","p1","C",1,1,1,"s"])", "invalid length 7, expected struct SaleItem with 8 elements"},
      {R"(["l1","p1","C",1,1,1,"s",1,0])", "invalid length 9, expected fewer elements in array"},
  });
  // One faulty line fails the whole sale.
  EXPECT_EQ(test::from_value<Sale>(R"({"items":[)" + kLine + R"(,{"id":5}]})"), "invalid type: integer `5`, expected a string");
}

// The ninth element has to be present, even as null, while the tenth and eleventh may be left off.
// That makes nine, ten and eleven the accepted lengths.
TEST(Sale, ArrayForm) {
  // Holds eight elements and leaves the array open, so each row adds the rest and the closing
  // bracket.
  const std::string head = R"(["s1","t",1,0,null,null,"Llevar",[])";
  run<Sale>({
      {head + ",null]", "ok"},
      {head + R"(,null,"issued"])", "ok"},
      {head + R"(,null,"issued","e"])", "ok"},
      {head + "]", "invalid length 8, expected struct Sale with 11 elements"},
      {head + R"(,null,null,null,1])", "invalid length 12, expected fewer elements in array"},
  });
  // An "ok" would not show where an element lands. The ninth is the invoice identifier, and the
  // tenth, not given here, leaves an absent status rather than an empty text.
  auto sale = sale_from_json_value(nlohmann::json::parse(head + ",\"fe-9\"]")).value();
  EXPECT_EQ(sale.electronic_invoice_id, "fe-9");
  EXPECT_EQ(sale.credit_note_status, std::nullopt);
}

// Shuffled input shows that the order of the output comes from the record and not from the text
// that was read. Absent texts follow two policies: orderNumber, note and electronicInvoiceId are
// written as null, whereas the credit-note members are left out altogether.
TEST(Sale, WritesInDeclaredOrderWithItsPolicies) {
  // Keys in any order, optional texts null or absent.
  const std::string input =
      R"({"items":[)" + kLine +
      R"(],"destination":"Llevar","note":null,"paymentMethod":2,"status":1,"createdAt":"t","id":"s1"})";
  Sale sale = sale_from_json_value(nlohmann::json::parse(input)).value();
  const std::string line_text =
      R"({"id":"l1","productId":"p1","productName":"Café","productUnitPrice":2500,"totalPrice":7500,"quantity":3,"saleId":"s1","status":1})";
  EXPECT_EQ(sale_to_json_string(sale),
            R"({"id":"s1","createdAt":"t","status":1,"paymentMethod":2,"orderNumber":null,"note":null,)"
            R"("destination":"Llevar","items":[)" +
                line_text + R"(],"electronicInvoiceId":null})");
  // The line has to give the same text when written alone as it does inside its sale.
  std::string item_text;
  sale_item_to_json(sale.items[0], item_text);
  EXPECT_EQ(item_text, line_text);

  // Setting the status alone brings out creditNoteStatus but not creditNoteError, so each of the
  // two is left out on its own account. An emptied list is still written, as [].
  sale.items.clear();
  sale.credit_note_status = "issued";
  EXPECT_EQ(sale_to_json_string(sale),
            R"({"id":"s1","createdAt":"t","status":1,"paymentMethod":2,"orderNumber":null,"note":null,)"
            R"("destination":"Llevar","items":[],"electronicInvoiceId":null,"creditNoteStatus":"issued"})");
  // The quotes inside this text make the round trip depend on escaping: unescaped, they would end
  // the string early and the text would not parse again.
  sale.credit_note_error = "rechazada \"x\"";
  EXPECT_EQ(sale_from_json_value(nlohmann::json::parse(sale_to_json_string(sale))).value(), sale);
  EXPECT_EQ(sales_to_json({}), "[]");
  // The voided states are 0 and 2, not everything below or above some limit, so a comparison by
  // size could not replace this test.
  EXPECT_TRUE(is_voided(0));
  EXPECT_TRUE(is_voided(2));
  EXPECT_FALSE(is_voided(1));
  EXPECT_FALSE(is_voided(3));
}

// The order's identifier is whatever follows the "order-" prefix of the sale's id: order-42 gives
// "orderId":"42", as text and not as a number, while id itself keeps its full value.
TEST(Sale, UploadBodyCarriesTheOrderOfAnOrdersSale) {
  Sale sale;
  sale.id = "order-42";
  sale.created_at = "t";
  sale.status = 1;
  // Members not named here keep their defaults, which is why the expected body has an empty
  // productName and zero prices. The total is not worked out from the quantity on writing.
  sale.items.push_back(SaleItem{.id = "i1", .product_id = "p1", .quantity = 2, .sale_id = "order-42", .status = 1});
  // Gaining "orderId" writes every object's keys in ascending order.
  EXPECT_EQ(sale_upload_json(sale),
            R"({"createdAt":"t","destination":"Mesa","electronicInvoiceId":null,"id":"order-42","items":[)"
            R"({"id":"i1","productId":"p1","productName":"","productUnitPrice":0,"quantity":2,"saleId":"order-42",)"
            R"("status":1,"totalPrice":0}],"note":null,"orderId":"42","orderNumber":null,"paymentMethod":0,"status":1})");
  sale.items.clear();
  // An identifier with an odd text is still one JSON string, never spliced.
  sale.id = "order-4\"2}";
  // Parsing the body is part of the check: with the quote left unescaped the string would end
  // after the 4, and parse would throw.
  EXPECT_EQ(nlohmann::json::parse(sale_upload_json(sale))["orderId"], "4\"2}");
  // None of these names an order: the first has nothing after the prefix, s1 has no prefix,
  // Order-1 differs in case and xorder-1 has it in the wrong place. The body is then the plain
  // one, in declared order and without orderId.
  for (const char* id : {"order-", "s1", "Order-1", "xorder-1"}) {
    sale.id = id;
    EXPECT_EQ(sale_upload_json(sale), sale_to_json_string(sale)) << id;
  }
  EXPECT_EQ(order_id_from_sale_id("order-x"), "x");
  // An empty remainder is reported as absent rather than as an empty identifier.
  EXPECT_EQ(order_id_from_sale_id("order-"), std::nullopt);
}

// Just id and createdAt are required. An absent paymentMethod becomes 0 and absent items become an
// empty list, whereas the other members stay None, so that the later conversion can still tell
// "not stated" from a stated value.
TEST(SaleBootstrap, ReadingAndDefaults) {
  auto only = read_sale_bootstrap_from_value(nlohmann::json::parse(R"({"id":"b1","createdAt":"t"})")).value();
  EXPECT_EQ(sale_bootstrap_debug_fmt(only),
            R"(SaleBootstrap { id: "b1", created_at: "t", destination: None, note: None, payment_method: 0, )"
            R"(items: [], status: None, electronic_invoice_id: None, has_active_electronic_invoice: None, )"
            R"(credit_note_status: None, credit_note_error: None })");
  // A default for an absent member does not mean that null is accepted: paymentMethod and items
  // refuse it, status and destination take it. In the array form the defaults fill the tail, so
  // two elements are enough, yet a null written in the fifth place still fails as a u8.
  run<SaleBootstrap>({
      {R"({"id":"b1"})", "missing field `createdAt`"},
      {"{}", "missing field `id`"},
      {R"({"id":"b1","createdAt":"t","paymentMethod":null})", "invalid type: null, expected u8"},
      {R"({"id":"b1","createdAt":"t","items":null})", "invalid type: null, expected a sequence"},
      {R"({"id":"b1","createdAt":"t","status":null,"destination":null})", "ok"},
      {R"({"id":"b1","createdAt":"t","hasActiveElectronicInvoice":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"id":"b1","createdAt":"t","orderNumber":5,"total":"x","receivedAt":[]})", "ok"},
      {R"(["b1","t"])", "ok"},
      {R"(["b1"])", "invalid length 1, expected struct SaleBootstrap with 11 elements"},
      {R"(["b1","t",null,null,0,[],null,null,null,null,null,null])",
       "invalid length 12, expected fewer elements in array"},
      {R"(["b1","t",null,null,null])", "invalid type: null, expected u8"},
      {R"({"id":"b1","createdAt":"t","items":[{"productId":"p","productName":"n","productUnitPrice":1,"quantity":70000}]})",
       "invalid value: integer `70000`, expected u16"},
      {"5", "invalid type: integer `5`, expected struct SaleBootstrap"},
  });
  // Unlike the record that holds it, a line has no defaults: its array form needs all four
  // elements.
  run<SaleBootstrapItem>({
      {R"(["p","n",2500,3])", "ok"},
      {R"(["p","n",2500])", "invalid length 3, expected struct SaleBootstrapItem with 4 elements"},
      {R"(["p","n",2500,3,1])", "invalid length 5, expected fewer elements in array"},
      {"{}", "missing field `productId`"},
  });
  // Price and quantity are both integers, so if their places were swapped the row above would
  // still read "ok". The debug text pins them down: 2500 is the price, 3 the quantity.
  EXPECT_EQ(sale_bootstrap_item_debug_fmt(sale_bootstrap_item_from_json_value(nlohmann::json::parse(R"(["p","n",2500,3])")).value()),
            R"(SaleBootstrapItem { product_id: "p", product_name: "n", product_unit_price: 2500, quantity: 3 })");
}

// A failure carries a pair, the identifier that could be found and then the reader's message. The
// identifier is empty when id is not a string, as with 7, or when the entry is no object at all.
TEST(SaleBootstrap, MapEntryGivesTheIdentifierOfAFailedElement) {
  auto failed = sale_bootstrap_from_map_entry(nlohmann::json::parse(R"({"id":"b7"})"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), (std::pair<std::string, std::string>{"b7", "missing field `createdAt`"}));
  EXPECT_EQ(sale_bootstrap_from_map_entry(nlohmann::json::parse(R"({"id":7})")).error().first, "");
  EXPECT_EQ(sale_bootstrap_from_map_entry(nlohmann::json::parse(R"("b7")")).error(),
            (std::pair<std::string, std::string>{"", "invalid type: string \"b7\", expected struct SaleBootstrap"}));
  EXPECT_EQ(sale_bootstrap_from_map_entry(nlohmann::json::parse(R"({"id":"b1","createdAt":"t"})")).value().id, "b1");
}

// One unreadable element costs neither the list nor its neighbours: it is dropped with a log line,
// and the others keep their order.
TEST(SaleBootstrap, LenientListDropsWhatDoesNotRead) {
  std::vector<std::string> lines;
  util::log::set_sink([&](util::log::Stream, std::string_view rendered) { lines.emplace_back(rendered); });
  const auto out = sale_bootstrap_from_json_value(
      {nlohmann::json::parse(R"({"id":"a","createdAt":"t"})"), nlohmann::json(5),
       nlohmann::json::parse(R"({"id":"b","createdAt":"t"})")});
  const auto none = sale_bootstrap_from_json_value({});
  // The sink holds lines by reference, so it is cleared before the first ASSERT. A failing ASSERT
  // returns from the test at once, and a sink left in place would then write into a destroyed
  // vector.
  util::log::set_sink({});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].id, "a");
  EXPECT_EQ(out[1].id, "b");
  EXPECT_TRUE(none.empty());
  // The single line belongs to the element 5, which also shows that reading the empty list logged
  // nothing.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], util::log::render(util::log::Color::Yellow,
                                        "Venta del historial remoto ignorada por formato inesperado: invalid type: "
                                        "integer `5`, expected struct SaleBootstrap"));
}

TEST(SaleBootstrap, ConversionIntoSales) {
  auto read = [](std::string_view text) { return read_sale_bootstrap_from_value(nlohmann::json::parse(text)).value(); };
  // With nothing else stated, the conversion picks status 1, payment method 0 and the destination
  // Llevar.
  const Sale bare = sale_from_bootstrap(read(R"({"id":"b1","createdAt":"t"})"));
  EXPECT_EQ(sale_to_json_string(bare),
            R"({"id":"b1","createdAt":"t","status":1,"paymentMethod":0,"orderNumber":null,"note":null,)"
            R"("destination":"Llevar","items":[],"electronicInvoiceId":null})");
  // Conversion reduces the status to two values along the same split as is_voided: 0 and 2 become
  // 0, while 1 and 3 become 1.
  for (auto [status, expected] : {std::pair{0, 0}, {2, 0}, {1, 1}, {3, 1}}) {
    const auto sale = sale_from_bootstrap(read(R"({"id":"b","createdAt":"t","status":)" + std::to_string(status) + "}"));
    EXPECT_EQ(sale.status, expected) << status;
  }
  // The object is left open so that each check can add the flag or just the brace. An explicit
  // false drops the invoice identifier; an absent flag keeps it, the same as true.
  const std::string invoiced = R"({"id":"b","createdAt":"t","electronicInvoiceId":"fe")";
  EXPECT_EQ(sale_from_bootstrap(read(invoiced + R"(,"hasActiveElectronicInvoice":false})")).electronic_invoice_id,
            std::nullopt);
  EXPECT_EQ(sale_from_bootstrap(read(invoiced + R"(,"hasActiveElectronicInvoice":true})")).electronic_invoice_id, "fe");
  EXPECT_EQ(sale_from_bootstrap(read(invoiced + "}")).electronic_invoice_id, "fe");

  // Each line gains what its history entry lacks: an empty id, the id of its sale, status 1 and a
  // computed total, here 2500 times 3. The second line would come to 8589934590, which does not
  // fit in 32 bits.
  const Sale lined = sale_from_bootstrap(read(
      R"({"id":"b9","createdAt":"t","destination":"Mesa","note":"n","paymentMethod":3,"creditNoteError":"e",)"
      R"("items":[["p","Pan",2500,3],["q","Max",4294967295,2]]})"));
  EXPECT_EQ(lined.destination, Destination::Mesa);
  EXPECT_EQ(lined.payment_method, 3);
  EXPECT_EQ(lined.credit_note_error, "e");
  ASSERT_EQ(lined.items.size(), 2u);
  EXPECT_EQ(json::to_json_text(lined.items[0]),
            R"({"id":"","productId":"p","productName":"Pan","productUnitPrice":2500,"totalPrice":7500,"quantity":3,"saleId":"b9","status":1})");
  // A total beyond 32 bits is held at the largest one, never wrapped.
  EXPECT_EQ(lined.items[1].total_price, 4294967295u);
  // These two sit at the edge of the limit: 65537 times 65535 is exactly 4294967295, the largest
  // 32-bit value, and 65536 times 65535 is 4294901760, which must come out unaltered.
  EXPECT_EQ(sale_items_from_bootstrap_items({{"p", "n", 65537, 65535}}, "s")[0].total_price, 4294967295u);
  EXPECT_EQ(sale_items_from_bootstrap_items({{"p", "n", 65536, 65535}}, "s")[0].total_price, 4294901760u);

  // A sale without lines is not carried over, so the result can be shorter than the input and
  // positions in the two need not match.
  std::vector<SaleBootstrap> list = {read(R"({"id":"empty","createdAt":"t"})"),
                                     read(R"({"id":"x","createdAt":"t","items":[["p","n",1,1]]})"),
                                     read(R"({"id":"y","createdAt":"t","items":[["p","n",1,1]]})")};
  const auto sales = sales_from_bootstraps(std::move(list));
  ASSERT_EQ(sales.size(), 2u);
  EXPECT_EQ(sales[0].id, "x");
  EXPECT_EQ(sales[1].id, "y");
}

// Only items and destination are required. The other members stay None instead of taking a
// default, so paymentMethod may also be null here, unlike in SaleBootstrap.
TEST(SaleCreate, ArgumentReading) {
  const auto minimal = sale_create_from_json_value(nlohmann::json::parse(R"({"items":[],"destination":"Mesa"})")).value();
  EXPECT_EQ(json::debug_text(minimal),
            R"(SaleCreate { id: None, items: [], destination: Mesa, note: None, payment_method: None, created_at: None })");
  const std::string base = R"("items":[],"destination":"Mesa")";
  // The array form has no optional tail: all six elements must be there, even if null. A line's
  // places are product, quantity, price and name, which differs from SaleBootstrapItem, so
  // ["p","Pan",2,1500] fails on its second element.
  run<SaleCreate>({
      {"{}", "missing field `items`"},
      {R"({"items":[]})", "missing field `destination`"},
      {"{" + base + R"(,"paymentMethod":255})", "ok"},
      {"{" + base + R"(,"paymentMethod":256})", "invalid value: integer `256`, expected u8"},
      {"{" + base + R"(,"paymentMethod":-1})", "invalid value: integer `-1`, expected u8"},
      {"{" + base + R"(,"paymentMethod":1.5})", "invalid type: floating point `1.5`, expected u8"},
      {"{" + base + R"(,"paymentMethod":null,"total":1,"status":2})", "ok"},
      {R"({"items":null,"destination":"Mesa"})", "invalid type: null, expected a sequence"},
      {R"({"items":[5],"destination":"Mesa"})", "invalid type: integer `5`, expected struct SaleItemCreate"},
      {R"({"items":[{"productId":"p","quantity":65536,"productUnitPrice":1,"productName":"n"}],"destination":"Mesa"})",
       "invalid value: integer `65536`, expected u16"},
      {R"({"items":[{"productId":"p","quantity":0,"productUnitPrice":4294967296,"productName":"n"}],"destination":"Mesa"})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"items":[{"productId":"p","quantity":0,"productUnitPrice":1,"productName":"n","status":9}],"destination":"Mesa"})",
       "ok"},
      {R"({"items":[{}],"destination":"Mesa"})", "missing field `productId`"},
      {R"({"items":[["p",2,1500,"Pan"]],"destination":"Mesa"})", "ok"},
      {R"({"items":[["p","Pan",2,1500]],"destination":"Mesa"})", "invalid type: string \"Pan\", expected u16"},
      {R"({"items":[["p",2,1500]],"destination":"Mesa"})", "invalid length 3, expected struct SaleItemCreate with 4 elements"},
      {R"([null,[],"Llevar",null,null,null])", "ok"},
      {R"([null,[],"Llevar",null,null])", "invalid length 5, expected struct SaleCreate with 6 elements"},
      {R"([null,[],"Llevar",null,null,null,1])", "invalid length 7, expected fewer elements in array"},
      {"null", "invalid type: null, expected struct SaleCreate"},
  });
  // Quantity and price would both read if exchanged, so the values are checked as well: 2 is the
  // quantity and 1500 the price.
  const auto item = sale_create_from_json_value(nlohmann::json::parse(R"({"items":[["p",2,1500,"Pan"]],"destination":"Mesa"})"))
                        .value()
                        .items.at(0);
  EXPECT_EQ(item, (SaleItemCreate{"p", 2, 1500, "Pan"}));
}

// Event data is either a list, held as alternative 0, or a single event, held as alternative 1.
// sale_create_events turns both into one list, so later steps need not know which form came in.
TEST(SaleCreate, RemoteEventDataIsOneOrMany) {
  auto read = [](std::string_view text) { return sale_create_or_many_from_json_value(nlohmann::json::parse(text)); };
  // When neither form reads, this general message replaces the specific one, so the cause of a
  // failure cannot be learned from it.
  const std::string untagged = "data did not match any variant of untagged enum SaleCreateOrMany";
  const std::string sale = R"({"id":"s1","items":[],"destination":"Mesa"})";

  auto empty = read("[]").value();
  EXPECT_EQ(empty.value.index(), 0u);
  EXPECT_TRUE(sale_create_events(std::move(empty)).empty());

  auto list = read("[" + sale + "," + sale + "]").value();
  EXPECT_EQ(list.value.index(), 0u);
  EXPECT_EQ(sale_create_events(std::move(list)).size(), 2u);

  // The skipped quantities sit beside the sale's own members in the JSON but apart from them in
  // the record. They are kept as JSON numbers, hence Number(2.5) in the debug text.
  auto single = read(R"({"id":"s1","items":[],"destination":"Mesa","stockSkippedByCount":{"ing-1":2.5}})").value();
  EXPECT_EQ(single.value.index(), 1u);
  EXPECT_EQ(json::debug_text(single),
            R"(SaleCreateEvent { stock_skipped_by_count: Some({"ing-1": Number(2.5)}), sale: SaleCreate { )"
            R"(id: Some("s1"), items: [], destination: Mesa, note: None, payment_method: None, created_at: None } })");
  // The event is moved from here, so the checks on single have to come first.
  const auto events = sale_create_events(std::move(single));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].stock_skipped_by_count->at("ing-1"), nlohmann::json(2.5));

  // The sale part of an event without an id: the applier skips it, the reader keeps it.
  EXPECT_EQ(read(R"({"items":[],"destination":"Llevar","stockSkippedByCount":null})").value().value.index(), 1u);

  // One bad element fails the whole list, unlike the lenient reading of the history. The substr
  // call takes off the closing brace so that another member can be added. The array form that
  // SaleCreate accepts by itself is refused here, both alone and inside a list.
  for (const std::string& bad : {std::string("{}"), "[" + sale + ",5]", sale.substr(0, sale.size() - 1) + R"(,"stockSkippedByCount":5})",
                                std::string(R"([null,[],"Llevar",null,null,null])"),
                                std::string(R"([[null,[],"Llevar",null,null,null]])"), std::string("null")}) {
    auto r = read(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().text(), untagged) << bad;
  }
}

// Each column that stores a field of the sale is carried by the backend's
// list of sales and by a remote update, or is named here as one they leave
// out: a new column is placed in both on purpose, or a server's change of it
// would be dropped in silence.
TEST(SaleColumns, EveryFieldColumnIsCarriedByTheBackendsListAndTheRemoteUpdate) {
  using Field = SaleColumnField;
  // The listed sale states no order number; the remote update leaves the
  // identity and the creation time, and the credit-note state is written
  // from the update's own members.
  const std::set<std::string_view> not_listed = {"order_number"};
  const std::set<std::string_view> not_updated = {"id", "created_at", "credit_note_status", "credit_note_error"};
  // The null pointer carries nothing but the type, which selects the description of SaleBootstrap;
  // no record is needed.
  const json::RecordDesc& listed = json_record_of(static_cast<const SaleBootstrap*>(nullptr));
  for (const SaleColumn& column : sale_columns()) {
    // Columns of these four kinds are outside the comparison, so a new kind that is not a field of
    // the sale has to be added here.
    if (column.field == Field::SyncedAt || column.field == Field::InvoicedHint || column.field == Field::SaleTotal ||
        column.field == Field::CreatedAtUtc)
      continue;
    const bool in_list = std::any_of(listed.fields.begin(), listed.fields.end(),
                                     [&](const json::FieldDesc& f) { return f.name == column.name; });
    // With two booleans, NE demands that exactly one holds. A column that is neither listed nor
    // excepted fails, and so does an exception that has become outdated because the list now
    // carries the column.
    EXPECT_NE(in_list, not_listed.contains(column.name)) << column.name;
    EXPECT_NE(column.remote != RemoteUpdate::No, not_updated.contains(column.name)) << column.name;
  }
}

// The columns a new sale states are exactly the fields its create arguments
// read (the command's and a remote create event's `SaleCreate`, the lines
// apart): a new column recorded with a new sale is read from them, or every
// sale would store it empty.
TEST(SaleColumns, EveryRecordedColumnIsReadFromTheCreateArguments) {
  std::set<std::string_view> recorded;
  for (const SaleColumn& column : sale_columns()) {
    // The compared copy of created_at is written from created_at.
    if (column.recorded && column.field != SaleColumnField::CreatedAtUtc) recorded.insert(column.name);
  }
  std::set<std::string_view> read;
  for (const json::FieldDesc& field : json_record_of(static_cast<const SaleCreate*>(nullptr)).fields) {
    if (field.name != "items") read.insert(field.name);
  }
  // Equality works in both directions: it catches a recorded column that no argument supplies and
  // an argument that no recorded column stores. Sets make the order of declaration irrelevant.
  EXPECT_EQ(read, recorded);
}

}  // namespace
}  // namespace belmo::records
