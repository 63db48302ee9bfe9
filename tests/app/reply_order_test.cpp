// Both shells carry every reply with its members in their order: records in
// their declared key order, and in the headless protocol "id" first on every
// line. Served in-process (the protocol over a string stream), with the
// commands as start-up registers them, on the business "biz-1" against the
// fake backend.
#include "app/headless_protocol.hpp"
#include "app/window_commands.hpp"
#include "commands/dispatcher.hpp"
#include "commands/handlers/product_handler.hpp"
#include "commands/handlers/sales_handler.hpp"
#include "commands/registration.hpp"
#include "db/sales_database.hpp"
#include "db/sync_database.hpp"
#include "json/write.hpp"
#include "outbox/outbox_fixture.hpp"
#include "runtime/task_pool.hpp"
#include "shell/command_handler.hpp"
#include "support/eventually.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace belmo::app {
namespace {

using Keys = std::vector<std::string>;

Keys keys_of(const nlohmann::ordered_json& object) {
  Keys keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

class ReplyOrderTest : public outbox::test::OutboxTest {
 protected:
  void SetUp() override {
    OutboxTest::SetUp();
    commands::testing::reset_commands();
    commands::register_settings_commands();
    commands::register_sync_commands();
    commands::register_sales_commands();
    auto history = db::init_sales_database();
    ASSERT_TRUE(history.has_value()) << history.error();
    auto sync = db::init_sync_db();
    ASSERT_TRUE(sync.has_value()) << sync.error().text();
    insert_product("p1");
  }
  void TearDown() override {
    // The sale's background push ends before the world goes.
    EXPECT_TRUE(support::eventually([] {
      return runtime::pool().blocking_thread_count() == runtime::pool().idle_blocking_thread_count();
    }));
    commands::testing::reset_commands();
    OutboxTest::TearDown();
  }

  // The protocol's output for one request line, without its line break.
  std::string serve(const std::string& request) {
    std::ostringstream out;
    auto writer = std::make_shared<ProtocolWriter>(out);
    std::istringstream in(request + "\n");
    EXPECT_EQ(serve_protocol(in, writer), 0);
    std::string text = out.str();
    EXPECT_TRUE(text.ends_with('\n')) << text;
    if (text.ends_with('\n')) text.pop_back();
    EXPECT_EQ(text.find('\n'), std::string::npos) << "one line expected: " << text;
    return text;
  }

  // The "ok" member of a reply line, read keeping the text's order.
  static nlohmann::ordered_json ok_of(const std::string& line) {
    const auto parsed = nlohmann::ordered_json::parse(line, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("ok")) {
      ADD_FAILURE() << "not a success line: " << line;
      return nlohmann::ordered_json::object();
    }
    return parsed["ok"];
  }
};

// An answer is written as the line {"id", "ok" or "error"} would be; a value
// whose text is not UTF-8 gives the error line that describes the byte.
TEST(ProtocolWriterTest, AnAnswerIsItsIdAndValueInOneLine) {
  struct Case {
    nlohmann::ordered_json id;
    bool ok;
    nlohmann::ordered_json value;
    std::string line;
  };
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  record["z"] = "é \"x\"";
  record["a"] = 1.5;
  const std::vector<Case> cases = {
      {7, true, record, R"({"id":7,"ok":{"z":"é \"x\"","a":1.5}})"},
      {"q-1", false, "command nope not found", R"({"id":"q-1","error":"command nope not found"})"},
      {nullptr, true, nullptr, R"({"id":null,"ok":null})"},
      {3, true, std::string("caf\xE9"), R"({"id":3,"error":"invalid UTF-8 byte at index 3: 0xE9"})"},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    ProtocolWriter writer(out);
    writer.write_answer(c.id, c.ok, c.value);
    EXPECT_EQ(out.str(), c.line + "\n");
    // The same line as the whole object written at once.
    std::ostringstream whole;
    ProtocolWriter(whole).write({{"id", c.id}, {c.ok ? "ok" : "error", c.value}});
    EXPECT_EQ(out.str(), whole.str());
  }
}

// An event is written as the line {"event", "payload"} would be, its
// members in their order and each byte that is not UTF-8 as U+FFFD.
TEST(ProtocolWriterTest, AnEventIsItsNameAndPayloadInOneLine) {
  struct Case {
    std::string name;
    nlohmann::ordered_json payload;
    std::string line;
  };
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["z"] = "é";
  payload["a"] = {1, 2.5, nullptr};
  const std::vector<Case> cases = {
      {"sync-queue-changed", payload, R"({"event":"sync-queue-changed","payload":{"z":"é","a":[1,2.5,null]}})"},
      {"notice", std::string("caf\xE9"), "{\"event\":\"notice\",\"payload\":\"caf\xEF\xBF\xBD\"}"},
      {std::string("ev\xFF"), nullptr, "{\"event\":\"ev\xEF\xBF\xBD\",\"payload\":null}"},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    ProtocolWriter writer(out);
    writer.write_event(c.name, c.payload);
    EXPECT_EQ(out.str(), c.line + "\n");
    std::ostringstream whole;
    ProtocolWriter(whole).write({{"event", c.name}, {"payload", c.payload}});
    EXPECT_EQ(out.str(), whole.str());
  }
}

TEST_F(ReplyOrderTest, GetConfigAnswersTheSettingsKeysInTheirDeclaredOrder) {
  const std::string line = serve(R"({"id": 1, "cmd": "get_config"})");
  EXPECT_TRUE(line.starts_with(R"({"id":1,"ok":{"enterprise_name":)")) << line;
  const Keys expected = {
      "enterprise_name", "enterprise_address", "enterprise_phone", "enterprise_nit", "printer_name",
      "kitchen_printer_name", "pin", "order_product", "last_sync", "ticket", "device_id", "last_reconcile_day",
      "last_seq", "sync_seq", "bootstrapped", "seq_rewind_done", "seq_rewind_ceiling", "seq_rewind_retry",
      "resync_prune_pending", "business_id", "business_sync_cursors", "business_identities",
      "identities_to_verify", "last_server_time", "server_time_offset_ms", "invoicing_businesses",
      "bootstrap_backoff"};
  EXPECT_EQ(keys_of(ok_of(line)), expected) << line;
}

TEST_F(ReplyOrderTest, CreateSaleAnswersTheStoredSaleInItsDeclaredOrder) {
  const std::string line = serve(
      R"({"id": 2, "cmd": "create_sale", "args": {"sale": {"id": "s-1", "destination": "Mesa", "paymentMethod": 1,)"
      R"( "items": [{"quantity": 2, "productUnitPrice": 3500, "productName": "Café", "productId": "p1"}]}}})");
  EXPECT_TRUE(line.starts_with(R"({"id":2,"ok":{"id":"s-1","createdAt":")")) << line;
  const nlohmann::ordered_json sale = ok_of(line);
  EXPECT_EQ(keys_of(sale), (Keys{"id", "createdAt", "status", "paymentMethod", "orderNumber", "note", "destination",
                                 "items", "electronicInvoiceId"}))
      << line;
  ASSERT_TRUE(sale.contains("items") && sale["items"].size() == 1u) << line;
  EXPECT_EQ(keys_of(sale["items"][0]), (Keys{"id", "productId", "productName", "productUnitPrice", "totalPrice",
                                             "quantity", "saleId", "status"}))
      << line;
}

TEST_F(ReplyOrderTest, QueueStatusKeepsTheOrderItsBodyGaveIt) {
  const std::string line = serve(R"({"id": "q", "cmd": "get_pending_sync_status"})");
  EXPECT_EQ(keys_of(ok_of(line)), (Keys{"count", "oldestCreatedAt", "bootstrapIssue", "uploadsPausedReason",
                                        "deadCreates"}))
      << line;
}

// The window's bridge hands the shell the same ordered reply.
TEST_F(ReplyOrderTest, TheWindowBridgeKeepsTheOrderToo) {
  auto answered = std::make_shared<std::promise<nlohmann::ordered_json>>();
  auto future = answered->get_future();
  window_command_handler()("get_pending_sync_status", nlohmann::json::object(),
                           [answered](shell::PageAnswer reply) { answered->set_value(std::move(reply.value)); });
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const nlohmann::ordered_json reply = future.get();
  ASSERT_TRUE(reply.contains("ok")) << reply.dump();
  EXPECT_EQ(keys_of(reply["ok"]), (Keys{"count", "oldestCreatedAt", "bootstrapIssue", "uploadsPausedReason",
                                        "deadCreates"}))
      << reply.dump();
}

// A list is written straight from its records, as the line its value would
// give: both shells carry the same text, and read back it is the same value.
TEST_F(ReplyOrderTest, AListIsWrittenFromItsRecordsAsItsValueWouldBe) {
  commands::register_product_commands();
  insert_product("p2", "Té \"verde\"\n\\ ñ", 1250, "Bebidas");
  const std::string line = serve(R"({"id": 9, "cmd": "get_products"})");
  EXPECT_EQ(line,
            R"({"id":9,"ok":[{"id":"p1","name":"Café","price":3500,"code":"","deliveryPrice":0,"category":null,)"
            R"("ordenIndex":0,"stationId":null},{"id":"p2","name":"Té \"verde\"\n\\ ñ","price":1250,"code":"",)"
            R"("deliveryPrice":0,"category":"Bebidas","ordenIndex":0,"stationId":null}]})");
  const nlohmann::ordered_json value = ok_of(line);
  EXPECT_EQ(R"({"id":9,"ok":)" + json::write_json_text(value).value() + "}", line);

  auto answered = std::make_shared<std::promise<shell::PageAnswer>>();
  auto future = answered->get_future();
  window_command_handler()("get_products", nlohmann::json::object(),
                           [answered](shell::PageAnswer reply) { answered->set_value(std::move(reply)); });
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(shell::write_answer(future.get()), R"({"ok":)" + json::write_json_text(value).value() + "}");
}

// The page's answers are written as the protocol's lines are: numbers in the
// records' shortest form.
TEST_F(ReplyOrderTest, TheWindowWritesNumbersAsTheRecordsDo) {
  const nlohmann::ordered_json answer = shell::ok_reply({{"b", 1e30}, {"a", 1.5e-7}, {"c", 100.0}, {"d", 0.1}});
  EXPECT_EQ(shell::write_answer(answer), R"({"ok":{"b":1e30,"a":1.5e-7,"c":100.0,"d":0.1}})");
}

TEST_F(ReplyOrderTest, ErrorLinesBeginWithTheirId) {
  EXPECT_EQ(serve(R"({"id": 3, "cmd": "get_orders"})"), R"({"id":3,"error":"command get_orders not found"})");
  EXPECT_EQ(serve(R"({"id": 4, "cmd": "create_sale", "args": {}})"),
            R"({"id":4,"error":"invalid args `sale` for command `create_sale`: )"
            R"(command create_sale missing required key sale"})");
  EXPECT_TRUE(serve(R"({"cmd": "get_config"})").starts_with(R"({"id":null,"error":"invalid request: )"));
  // A good request with a NUL byte and more after it is no request.
  EXPECT_TRUE(serve(std::string(R"({"id": 5, "cmd": "get_config"})") + '\0' + "garbage")
                  .starts_with(R"({"id":null,"error":"invalid request: )"));
}

}  // namespace
}  // namespace belmo::app
