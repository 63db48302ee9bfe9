// A till against a backend that compresses what it sends when asked: the
// till asks for the encodings it can read, and a pull whose reply comes
// gzip-encoded is read and applied like any other.
#include "headless_child.hpp"

#include "records/sync_event.hpp"
#include "support/eventually.hpp"
#include "support/fake_api_routes.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_outbox_api.hpp"
#include "support/fake_sync_api.hpp"
#include "support/temp_app_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace belmo::app::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs one headless till against a fake backend that gzips its replies when the request allows it.
// One product event is put in the sync feed before the till starts, and the test then polls the
// product list until that product appears. The checks that follow tie the result to compression,
// from the header on each pull to the count of gzipped replies.
constexpr const char* kBusiness = "biz-1";

TEST(CompressedReplyHeadlessTest, APullWhoseReplyIsGzipEncodedIsApplied) {
  support::TempAppDir app{support::TempAppDir::Options{}};
  support::FakeBackend backend;
  support::FakeSessionApi sessions{backend};
  support::FakeOutboxApi resources{backend};
  support::FakeSyncApi feed{backend};
  backend.gzip_when_accepted(true);

  records::Event event;
  event.id = "ev-gz";
  event.module = records::SyncModule::Product;
  event.type = records::SyncEventType::CREATE;
  event.created_at = "2026-12-15T10:00:00+00:00";
  event.data = {{"id", "p-gz"}, {"name", "Té verde"}, {"price", 2500}};
  json served = json::parse(records::event_to_json(event));
  served.erase("seq");
  feed.append(kBusiness, support::FakeSyncApi::other_till(served));

  const fs::path database = app.app_dir() / "businesses" / kBusiness / "database.sqlite";
  HeadlessChild child{app.root().string(), {{"BELMO_API_BASE_URL", backend.base_url()}}};
  open_local_business(child, kBusiness);
  sign_in(child, kBusiness);
  int asked = 0;
  // Each round sends a fresh id ("list-1", "list-2"), so a late answer to an earlier round is not
  // taken for this one. The product can only show up once a pull has been applied, hence the
  // repeats.
  const bool listed = support::eventually(
      [&] {
        const json id = "list-" + std::to_string(++asked);
        child.send({{"id", id}, {"cmd", "get_products"}, {"args", json::object()}});
        const auto answer = child.answer_to(id);
        if (answer && answer->contains("ok")) {
          for (const json& product : (*answer)["ok"]) {
            if (product.value("id", "") == "p-gz") return true;
          }
        }
        std::this_thread::sleep_for(300ms);
        return false;
      },
      15s);
  EXPECT_TRUE(listed) << child.console();
  EXPECT_EQ(sql_number(database, "SELECT COUNT(*) FROM applied_events WHERE event_id = 'ev-gz'"), 1);

  const auto pulls = backend.requests("GET", "sync");
  // Without a recorded pull the loop below would check nothing and pass.
  ASSERT_FALSE(pulls.empty());
  for (const auto& pull : pulls) {
    EXPECT_NE(pull.header("Accept-Encoding").value_or("").find("gzip"), std::string::npos) << pull.target;
  }
  // The product would also arrive through plain replies, so this count shows that compression
  // really took place.
  EXPECT_GT(backend.gzipped_replies(), 0u);
  EXPECT_EQ(child.console().find("ParseError"), std::string::npos) << child.console();
  child.close_input();
  EXPECT_EQ(child.wait_exit(), 0);
}

}  // namespace
}  // namespace belmo::app::test
