// The fake backend's queue resources where their own logic could be wrong:
// idempotent sale recording across the single and batch resources, server
// ids of repeated creates, required references, and state kept per business.
#include "support/fake_outbox_api.hpp"
#include "support/jwt.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <httplib.h>

namespace belmo::support {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Runs a FakeOutboxApi on a FakeBackend and talks to it over HTTP, so each check goes through the
// same routes a client would use; the api_ object is then asked what it recorded.
class FakeOutboxApiTest : public ::testing::Test {
 protected:
  FakeOutboxApiTest() : api_(backend_), client_(backend_.origin()) { client_.set_read_timeout(10s); }

  // Posts as `business`, with a token minted for it, and returns the parsed reply. It uses EXPECT
  // because gtest's ASSERT macros cannot return from a function with a value. With no reply the
  // result is null; a body that is not JSON gives a discarded value.
  json post(const std::string& path, const json& body, const std::string& business = "b1", int expect = 200) {
    auto res = client_.Post("/api/" + path, {{"Authorization", "Bearer " + mint_token_for(business)}}, body.dump(),
                            "application/json");
    EXPECT_TRUE(res);
    if (!res) return nullptr;
    EXPECT_EQ(res->status, expect) << res->body;
    return json::parse(res->body, nullptr, false);
  }

  // The order of these members matters: api_ and client_ are both built from backend_.
  FakeBackend backend_;
  FakeOutboxApi api_;
  httplib::Client client_;
};

TEST_F(FakeOutboxApiTest, ASaleIsRecordedOnceWhetherSentAloneOrInABatch) {
  const json s1 = {{"id", "s1"}, {"total", 10}};
  EXPECT_EQ(post("sales", s1)["result"]["outcome"], "accepted");
  EXPECT_EQ(post("sales", s1)["result"]["outcome"], "duplicated");

  const json batch = post("sales/batch", {{"sales", {s1, {{"id", "s2"}}}}});
  EXPECT_EQ(batch["accepted"], json::array({"s2"}));
  EXPECT_EQ(batch["duplicated"], json::array({"s1"}));
  EXPECT_EQ(batch["rejected"], json::array());
  // The key is left out when no duplicate belongs to an order; the next test shows it present.
  EXPECT_FALSE(batch.contains("duplicatedDetails"));

  EXPECT_EQ(api_.sale_recorded_count("b1", "s1"), 1);
  // Every arrival counts, recorded or not: two single posts and one in the batch make 3.
  EXPECT_EQ(api_.sale_arrival_count("b1", "s1"), 3);
  EXPECT_EQ(api_.sale_recorded_count("b1", "s2"), 1);
  // Another business has its own sales.
  EXPECT_EQ(post("sales", s1, "b2")["result"]["outcome"], "accepted");
  EXPECT_EQ(api_.sale_recorded_count("b2", "s1"), 1);
  EXPECT_EQ(api_.sale_recorded_count("b1", "s1"), 1);
}

TEST_F(FakeOutboxApiTest, ScriptedSalesAreRejectedOrDuplicatesOfAChargedOrderAndNeverRecorded) {
  api_.reject_sale("s-charged", "La orden ya fue cobrada", "ORDER_ALREADY_CHARGED");
  api_.reject_sale("s-bad", "Total inválido");
  api_.duplicate_of_order("s-copy", "order-7");

  // The batch itself is answered 200 even though none of its sales is accepted; the outcome of
  // each is in the lists.
  const json batch = post("sales/batch", {{"sales", {{{"id", "s-charged"}}, {{"id", "s-bad"}}, {{"id", "s-copy"}}}}});
  EXPECT_EQ(batch["rejected"], json::parse(R"([{"id":"s-charged","reason":"La orden ya fue cobrada",
      "code":"ORDER_ALREADY_CHARGED"},{"id":"s-bad","reason":"Total inválido"}])"));
  EXPECT_EQ(batch["duplicated"], json::array({"s-copy"}));
  EXPECT_EQ(batch["duplicatedDetails"], json::parse(R"([{"id":"s-copy","orderId":"order-7"}])"));

  // Sent alone, a scripted rejection sets the status: 409 for the one with a code, 400 for the one
  // without.
  EXPECT_EQ(post("sales", {{"id", "s-charged"}}, "b1", 409)["code"], "ORDER_ALREADY_CHARGED");
  EXPECT_EQ(post("sales", {{"id", "s-bad"}}, "b1", 400)["message"], "Total inválido");
  EXPECT_EQ(post("sales", {{"id", "s-copy"}})["result"]["orderId"], "order-7");
  for (const char* id : {"s-charged", "s-bad", "s-copy"}) EXPECT_EQ(api_.sale_recorded_count("b1", id), 0) << id;

  api_.clear_sale_rejections();
  // Accepted rather than duplicated, because the refused attempts left no record.
  EXPECT_EQ(post("sales", {{"id", "s-bad"}})["result"]["outcome"], "accepted");
}

TEST_F(FakeOutboxApiTest, RepeatedCreateWithServerIdsGetsTheSameRecordAndReferencesResolveThroughIt) {
  api_.assign_server_ids("zones");
  // The last argument is the start of the error message; the missing id is added to it, giving
  // "Zona no encontrada: z1".
  api_.require_reference("tables", "zoneId", "zones", "Zona no encontrada:");

  EXPECT_EQ(post("tables", {{"id", "t1"}, {"zoneId", "z1"}}, "b1", 400)["message"], "Zona no encontrada: z1");
  EXPECT_EQ(post("zones", {{"id", "z1"}})["result"]["id"], "srv-zones-1");
  // The repeat is recognised by the id the client sent, z1, so it gets the first server id again
  // instead of srv-zones-2.
  EXPECT_EQ(post("zones", {{"id", "z1"}})["result"]["id"], "srv-zones-1");
  EXPECT_EQ(api_.create_count("b1", "zones", "z1"), 1);
  EXPECT_EQ(api_.ids("b1", "zones"), std::vector<std::string>{"srv-zones-1"});

  // The table may name its zone by either id; it keeps its own id.
  EXPECT_EQ(post("tables", {{"id", "t1"}, {"zoneId", "z1"}})["result"]["id"], "t1");
  EXPECT_EQ(post("tables", {{"id", "t2"}, {"zoneId", "srv-zones-1"}})["result"]["id"], "t2");
  // The log keeps arrival order and client ids, and includes the refused first t1 and the repeated
  // z1.
  EXPECT_EQ(api_.writes("b1"), (std::vector<std::string>{"POST tables t1", "POST zones z1", "POST zones z1",
                                                         "POST tables t1", "POST tables t2"}));
}

TEST_F(FakeOutboxApiTest, FinishedOrdersAndDeletedProductsRefuseLaterChangesWithCodedConflicts) {
  const httplib::Headers auth = {{"Authorization", "Bearer " + mint_token_for("b1")}};
  // Setup only, but post() still checks that each create is answered 200.
  post("orders", {{"id", "o1"}});
  post("products", {{"id", "p1"}});
  ASSERT_EQ(client_.Put("/api/orders/sync/finish/o1", auth, "{}", "application/json")->status, 200);
  auto finished = client_.Put("/api/orders/o1", auth, R"({"note":"x"})", "application/json");
  EXPECT_EQ(finished->status, 409);
  EXPECT_EQ(json::parse(finished->body)["code"], "ORDER_FINISHED");

  ASSERT_EQ(client_.Delete("/api/products/p1", auth)->status, 200);
  auto deleted = client_.Put("/api/products/p1", auth, R"({"name":"x"})", "application/json");
  EXPECT_EQ(deleted->status, 409);
  EXPECT_EQ(json::parse(deleted->body)["code"], "PRODUCT_DELETED");
  // p9 was never created, so it gets 404, unlike the deleted p1 with its 409; the refusal carries
  // no sequence header.
  auto writes = client_.Put("/api/products/p9", auth, R"({"name":"x"})", "application/json");
  EXPECT_EQ(writes->status, 404);
  EXPECT_TRUE(writes->has_header("x-sync-seq") == false);
}

}  // namespace
}  // namespace belmo::support
