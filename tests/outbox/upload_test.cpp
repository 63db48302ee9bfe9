/*
 * Checks how queued rows become requests: the path for each entity, the id used in it, the query
 * and the body. Rows are queued, drain() sends them, and the fake backend's journal shows the
 * targets that arrived.
 */
#include "outbox/upload.hpp"

#include "outbox/drain.hpp"
#include "outbox_fixture.hpp"

#include <nlohmann/json.hpp>

namespace belmo::outbox::test {
namespace {

using UploadTest = OutboxTest;

TEST(EntityPathTest, MapsTheQueuedEntitiesOnly) {
  EXPECT_EQ(entity_path("recipe"), "inventory/recipes");
  EXPECT_EQ(entity_path("sale"), "sales");
  EXPECT_EQ(entity_path("station"), std::nullopt);
  EXPECT_EQ(payload_id(R"({"id":"x"})"), "x");
  // Only a string id counts; a number or text that is not JSON gives nullopt instead of an error.
  EXPECT_EQ(payload_id(R"({"id":7})"), std::nullopt);
  EXPECT_EQ(payload_id("not json"), std::nullopt);
}

TEST_F(UploadTest, CompanyUpdateUsesThePayloadIdAndIdsStayOneSegment) {
  // The path takes "co-9" from the payload, not the row's own "local-company".
  queue_row("company", "local-company", "update", {{"id", "co-9"}, {"name", "Belmo"}});
  queue_row("customer", "a/b c", "delete", "a/b c");
  ASSERT_TRUE(drain().has_value());
  EXPECT_EQ(backend_.count("PUT", "company/co-9"), 1u);
  const auto deletes = backend_.requests("DELETE", support::PathPattern::regex("customers/.*"));
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].target, "/api/customers/a%2Fb%20c");
}

TEST_F(UploadTest, AVoidWithoutRestoreStockGoesWithoutABody) {
  queue_row("sale", "s1", "delete", nlohmann::json::object());
  queue_row("sale", "s2", "delete", {{"restoreStock", true}, {"voidedAt", "2027-01-01T10:00:00+00:00"}});
  ASSERT_TRUE(drain().has_value());
  const auto voids = backend_.requests("DELETE", support::PathPattern::regex("sales/.*"));
  ASSERT_EQ(voids.size(), 2u);
  EXPECT_EQ(voids[0].target, "/api/sales/s1");
  EXPECT_TRUE(voids[0].body.empty());
  // The plus of the time zone is sent as %2B, since a bare one in a query can be read as a space.
  EXPECT_EQ(voids[1].target, "/api/sales/s2?restoreStock=true&voidedAt=2027-01-01T10%3A00%3A00%2B00%3A00");
  EXPECT_EQ(voids[1].json_body()["restoreStock"], true);
}

}  // namespace
}  // namespace belmo::outbox::test
