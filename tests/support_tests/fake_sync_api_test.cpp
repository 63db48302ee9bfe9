// The fake feed's held-back log, where its own logic could be wrong: a held
// page must neither serve what came after the hold nor move the cursor past
// it, or a till would skip the held events for good once they are released.
#include "support/fake_sync_api.hpp"
#include "support/jwt.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <httplib.h>

namespace belmo::support {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TEST(FakeSyncApiTest, AHeldLogServesAndCountsOnlyWhatCameBeforeTheHoldUntilReleased) {
  FakeBackend backend;
  FakeSyncApi feed(backend);
  httplib::Client client(backend.origin());
  client.set_read_timeout(10s);
  const auto page = [&](const std::string& query) {
    auto res = client.Get("/api/sync?" + query, {{"Authorization", "Bearer " + mint_token_for("b1")}});
    EXPECT_TRUE(res);
    if (!res) return json();
    EXPECT_EQ(res->status, 200) << res->body;
    return json::parse(res->body, nullptr, false);
  };
  const auto ids = [](const json& body) {
    std::vector<std::string> out;
    for (const json& event : body["data"]) out.push_back(event.value("id", ""));
    return out;
  };

  feed.append("b1", {{"id", "e1"}});
  feed.hold_back("b1");
  feed.append("b1", {{"id", "e2"}});
  feed.append("b2", {{"id", "other"}});  // another business is not held
  for (const std::string query : {"sinceSeq=0", "lastSync="}) {
    SCOPED_TRACE(query);
    const json held = page(query);
    EXPECT_EQ(ids(held), std::vector<std::string>{"e1"});
    EXPECT_EQ(held["seqCursor"], 1);
    EXPECT_EQ(held["hasMore"], false);
  }
  EXPECT_TRUE(page("sinceSeq=1")["isSynced"].get<bool>());

  feed.release("b1");
  const json released = page("sinceSeq=1");
  EXPECT_EQ(ids(released), std::vector<std::string>{"e2"});
  EXPECT_EQ(released["seqCursor"], 2);
}

}  // namespace
}  // namespace belmo::support
