// A body the front end hands to a relaying command reaches the backend as it
// came, through `belmo --headless`: the members of its objects, nested ones
// included, in the order the input line gave them, written as compact JSON.
#include "headless_child.hpp"

#include "support/fake_api_routes.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_outbox_api.hpp"
#include "support/temp_app_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace belmo::app::test {
namespace {

constexpr const char* kRelayBusiness = "biz-1";

// Out of order at every level, with an object inside an array.
constexpr const char* kUnsortedBody =
    R"({"zeta":1,"alpha":{"yak":[{"quux":true,"bar":null}],"cat":"ñandú"},"mid":[3,{"b":2,"a":1}]})";

struct RelayCase {
  const char* command;
  std::string leading_args;  // the text arguments before "data", as JSON members
  const char* method;
  const char* path;
  const char* data;
};

class RelayOrderHeadlessTest : public ::testing::Test {
 protected:
  void SetUp() override { app_.emplace(support::TempAppDir::Options{}); }
  void TearDown() override { app_.reset(); }

  support::FakeBackend backend_;
  support::FakeSessionApi sessions_{backend_};
  support::FakeOutboxApi resources_{backend_};
  std::optional<support::TempAppDir> app_;
};

TEST_F(RelayOrderHeadlessTest, RelayedBodiesKeepTheMemberOrderOfTheInputLine) {
  const RelayCase cases[] = {
      {"create_invitation", R"("businessId":"biz-1",)", "POST", "business/biz-1/members/invitations", kUnsortedBody},
      {"create_access_code", R"("businessId":"biz-1",)", "POST", "business/biz-1/access-codes", kUnsortedBody},
      {"redeem_access_code", "", "POST", "access/redeem", R"([{"token":"t","code":"c"},{"z":{"y":1,"x":2}}])"},
      {"update_team_member", R"("businessId":"biz-1","userId":"u-7",)", "PATCH", "business/biz-1/members/u-7",
       kUnsortedBody},
      {"create_business", "", "POST", "business", kUnsortedBody},
      {"update_business", R"("id":"biz-1",)", "PUT", "business/biz-1", kUnsortedBody},
  };
  for (const RelayCase& c : cases) backend_.script(c.method, c.path).status(200).body("{}").persistent();

  HeadlessChild child(app_->root().string(), {{"BELMO_API_BASE_URL", backend_.base_url()}});
  open_local_business(child, kRelayBusiness);
  sign_in(child, kRelayBusiness);

  int id = 0;
  for (const RelayCase& c : cases) {
    SCOPED_TRACE(c.command);
    ++id;
    child.send_line(R"({"id":)" + std::to_string(id) + R"(,"cmd":")" + c.command + R"(","args":{)" + c.leading_args +
                    R"("data":)" + c.data + "}}");
    const auto answer = child.answer_to(id);
    ASSERT_TRUE(answer) << child.console();
    EXPECT_TRUE(answer->contains("ok")) << answer->dump();
    const auto sent = backend_.requests(c.method, c.path);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, c.data);
  }
}

}  // namespace
}  // namespace belmo::app::test
