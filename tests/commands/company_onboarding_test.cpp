// The onboarding commands for electronic invoicing against the fake
// backend: the strict base64 of the uploads and the form they send, the
// exact paths and bodies, and when a configuration status marks the open
// business as invoicing (and when it must not).
#include "command_fixture.hpp"

#include "commands/handlers/company_onboarding_handler.hpp"
#include "config/business_settings.hpp"
#include "config/store.hpp"
#include "support/fake_account_api.hpp"
#include "util/base64.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

namespace belmo::commands {
namespace {

using nlohmann::json;

// Drives the onboarding commands by name and checks three things: the reply, the request the
// backend recorded, and the list of invoicing businesses in the configuration. For uploads the
// fake answers with the form parts it received, so the reply itself shows what was sent. For the
// configuration status a test sets the fake's answer, makes the call and reads invoicing() to see
// whether the open business was marked. saves_ counts configuration saves, which shows when a call
// wrote nothing.
class CompanyOnboardingTest : public test::CommandTest {
 protected:
  CompanyOnboardingTest() : CommandTest({register_company_onboarding_commands}) {}
  void SetUp() override {
    CommandTest::SetUp();
    account_.emplace(backend_);
    // Runs just before a saved configuration is renamed into place, so each save adds one. The
    // counter is atomic, so a save made on another thread can add to it as well.
    config::testing::set_before_rename_hook([this](const std::filesystem::path&) { saves_.fetch_add(1); });
  }
  void TearDown() override {
    // The hook captures this fixture, so it is taken off before anything else is torn down.
    config::testing::set_before_rename_hook({});
    CommandTest::TearDown();
    account_.reset();
  }

  std::vector<std::string> invoicing() { return config::config_snapshot().invoicing_businesses; }

  std::optional<support::FakeAccountApi> account_;
  std::atomic<int> saves_{0};
};

TEST_F(CompanyOnboardingTest, UploadsDecodeStrictStandardBase64) {
  struct Case {
    std::string text;
    // An engaged but empty value differs from none: the empty text is valid base64 for zero bytes,
    // and that upload is sent.
    std::optional<std::string> bytes;  // none: refused
  };
  std::string long_lines;
  // Each line holds 76 characters, a multiple of four, so it would decode by itself. The line
  // breaks are the only reason to refuse the whole.
  for (int i = 0; i < 3; ++i) long_lines += std::string(76, 'A') + "\n";
  // "+/8=" gives the bytes FB FF, while "-_8=" is the same value in the URL alphabet and is
  // refused. "QR==" is refused for its unused bits: R is 17, binary 010001, and its last four bits
  // must be zero when a single byte is encoded. The others fail on padding, white space or a data
  // URL prefix.
  const std::vector<Case> cases = {
      {"QQ==", "A"},
      {"QUJD", "ABC"},
      {"+/8=", "\xfb\xff"},
      {"", ""},
      {"QQ", std::nullopt},
      {"QQ=", std::nullopt},
      {"QQ===", std::nullopt},
      {"QR==", std::nullopt},
      {"QUJD\nQUJD", std::nullopt},
      {long_lines, std::nullopt},
      {" QQ==", std::nullopt},
      {"data:application/pdf;base64,QQ==", std::nullopt},
      {"-_8=", std::nullopt},
      {"-_8", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Emptied for each case; otherwise an earlier accepted upload would break the check that a
    // refused one sends nothing.
    backend_.clear_journal();
    const Reply reply = call("upload_company_rut", {{"fileBase64", c.text}, {"fileName", "rut.pdf"}});
    if (!c.bytes) {
      ASSERT_FALSE(reply.has_value());
      EXPECT_EQ(reply.error(), "ParseError");
      // The text is decoded before the request is made, so a bad one never reaches the backend.
      EXPECT_TRUE(backend_.journal().empty());
      continue;
    }
    ASSERT_TRUE(reply.has_value()) << reply.error().dump();
    const json expected = {{"parts", json::array({{{"name", "file"},
                                                   {"fileName", "rut.pdf"},
                                                   {"contentType", "application/pdf"},
                                                   {"bytesBase64", util::base64_encode(*c.bytes)}}})}};
    // The reply keeps its key order; turning it into json, which sorts keys, leaves order out of
    // the comparison.
    EXPECT_EQ(json(*reply), expected);
  }
}

TEST_F(CompanyOnboardingTest, EachUploadPostsOneFilePartToItsPathWithTheNameUnchanged) {
  struct Case {
    const char* command;
    const char* path;
    const char* file_name;
  };
  // The names try spaces, parentheses and capitals, an empty name, and an accented letter. None
  // may be altered or replaced by a default.
  const std::vector<Case> cases = {
      {"upload_company_rut", "company/rut", "RUT 2024 (final).PNG"},
      {"upload_company_rut_representative", "company/rut-representative", ""},
      {"upload_company_document_representative", "company/document-representative", "cédula.pdf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    backend_.clear_journal();
    const Reply reply = call(c.command, {{"fileBase64", util::base64_encode("%PDF-1.4")}, {"fileName", c.file_name}});
    ASSERT_TRUE(reply.has_value()) << reply.error().dump();
    const json answer(*reply);
    ASSERT_EQ(answer["parts"].size(), 1u);
    const json& part = answer["parts"][0];
    EXPECT_EQ(part["name"], "file");
    EXPECT_EQ(part["fileName"], c.file_name);
    // The content type is fixed and does not follow the extension: the ".PNG" name is sent as a
    // PDF too.
    EXPECT_EQ(part["contentType"], "application/pdf");
    EXPECT_EQ(part["bytesBase64"], util::base64_encode("%PDF-1.4"));
    const auto sent = backend_.requests("POST", c.path);
    ASSERT_EQ(sent.size(), 1u);
    // Only the start is compared, as the boundary after it is not fixed by the test.
    EXPECT_TRUE(sent[0].header("Content-Type").value_or("").starts_with("multipart/form-data; boundary="));
    EXPECT_TRUE(sent[0].header("Authorization").value_or("").starts_with("Bearer "));
    EXPECT_EQ(sent[0].header("x-api-version"), "2");
  }
}

TEST_F(CompanyOnboardingTest, AnUploadRefusedFor401IsRefreshedAndSentOnceMore) {
  // Only the first POST gets the 401. The session is then refreshed once and the second POST
  // reaches the fake, which makes two requests and one refresh.
  backend_.script("POST", "company/rut").status(401).once();
  const Reply reply = call("upload_company_rut", {{"fileBase64", "QUJD"}, {"fileName", "a.pdf"}});
  ASSERT_TRUE(reply.has_value()) << reply.error().dump();
  // The second attempt must carry the whole form again, file bytes included.
  EXPECT_EQ(json(*reply)["parts"][0]["bytesBase64"], "QUJD");
  EXPECT_EQ(session_api().refresh_count(), 1);
  EXPECT_EQ(backend_.count("POST", "company/rut"), 2u);
}

TEST_F(CompanyOnboardingTest, UploadArgumentsAreTextsReadInOrder) {
  struct Case {
    json args;
    const char* key;
  };
  // With both arguments wrong, fileBase64 is the one named. In the last case "bad" is not valid
  // base64, yet the error names fileName: both texts are read before anything is decoded.
  for (const auto& c : std::vector<Case>{{{{"fileName", "a.pdf"}}, "fileBase64"},
                                         {{{"fileBase64", 5}, {"fileName", 5}}, "fileBase64"},
                                         {{{"fileBase64", "QQ=="}}, "fileName"},
                                         {{{"fileBase64", "bad"}, {"fileName", nullptr}}, "fileName"}}) {
    SCOPED_TRACE(c.args.dump());
    const Reply reply = call("upload_company_document_representative", c.args);
    ASSERT_FALSE(reply.has_value());
    EXPECT_TRUE(reply.error().get<std::string>().starts_with(std::string("invalid args `") + c.key + "`"))
        << reply.error().dump();
  }
  EXPECT_TRUE(backend_.journal().empty());
}

TEST_F(CompanyOnboardingTest, StatusAndTestSetUseTheirExactPathsAndAnswerUnchanged) {
  // An array, a bare text and an object: the command must not expect any shape from the status.
  for (const json& status : {json::array({1, "x"}), json("bare text"), json{{"nit", "900"}}}) {
    account_->set_company_status(status);
    const Reply reply = call("get_company_status");
    ASSERT_TRUE(reply.has_value()) << reply.error().dump();
    EXPECT_EQ(json(*reply), status);
  }
  // The path ends in a slash, and each of the three calls asks the backend anew.
  EXPECT_EQ(backend_.count("GET", "company/"), 3u);

  const Reply created = call("create_company_test_set");
  ASSERT_TRUE(created.has_value()) << created.error().dump();
  EXPECT_EQ(json(*created), (json{{"testSet", "created"}}));
  const auto posts = backend_.requests("POST", "company/test-set");
  ASSERT_EQ(posts.size(), 1u);
  // The command takes no arguments but still posts an empty JSON object, with a JSON content type.
  EXPECT_EQ(posts[0].body, "{}");
  EXPECT_EQ(posts[0].header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_TRUE(invoicing().empty());
}

TEST_F(CompanyOnboardingTest, OnlyABooleanTrueReadinessMarksTheOpenBusiness) {
  struct Case {
    json reply;
    bool marks;
  };
  // When "result" is present it alone decides, even as null or with false beside a true at the top
  // level. The top-level flag counts only without a "result". The text "true", the number 1 and a
  // flag inside an array do not mark.
  const std::vector<Case> cases = {
      {{{"result", {{"readyToInvoice", true}}}}, true},
      {{{"readyToInvoice", true}}, true},
      {{{"result", nullptr}, {"readyToInvoice", true}}, false},
      {{{"result", {{"readyToInvoice", false}}}, {"readyToInvoice", true}}, false},
      {{{"result", {{"readyToInvoice", "true"}}}}, false},
      {{{"readyToInvoice", 1}}, false},
      {json::array({{{"readyToInvoice", true}}}), false},
      {{{"result", json::array({{{"readyToInvoice", true}}})}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.dump());
    // Starts each case unmarked, so a mark left by an earlier case cannot pass for a new one.
    change_settings([](config::Config& cfg) { cfg.invoicing_businesses.clear(); });
    account_->set_einvoice_status(c.reply);
    const Reply reply = call("get_einvoice_config_status");
    ASSERT_TRUE(reply.has_value()) << reply.error().dump();
    // Marking is a side effect: the reply reaches the caller unchanged whether or not it marks.
    EXPECT_EQ(json(*reply), c.reply);
    EXPECT_EQ(invoicing(), c.marks ? std::vector<std::string>{"biz-1"} : std::vector<std::string>{});
  }
  EXPECT_EQ(backend_.count("GET", "einvoice-config/"), cases.size());
}

TEST_F(CompanyOnboardingTest, AskingAgainOnceMarkedSavesNothing) {
  account_->set_einvoice_status({{"result", {{"readyToInvoice", true}}}});
  ASSERT_TRUE(call("get_einvoice_config_status").has_value());
  EXPECT_EQ(invoicing(), std::vector<std::string>{"biz-1"});
  // Taken after the first call, which had to save the mark. The second call must leave the count
  // as it is, not merely avoid a duplicate in the list.
  const int saves = saves_.load();
  EXPECT_GE(saves, 1);
  const Reply again = call("get_einvoice_config_status");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(json(*again), (json{{"result", {{"readyToInvoice", true}}}}));
  EXPECT_EQ(saves_.load(), saves);
  EXPECT_EQ(invoicing(), std::vector<std::string>{"biz-1"});
}

TEST_F(CompanyOnboardingTest, AReadinessOfAnotherBusinessMarksNothing) {
  account_->set_einvoice_status({{"readyToInvoice", true}});
  // The business switched while the request was on its way.
  account_->on_einvoice_status([this] { change_settings([](config::Config& c) { c.business_id = "biz-2"; }); });
  ASSERT_TRUE(call("get_einvoice_config_status").has_value());
  EXPECT_TRUE(invoicing().empty());

  // The session's token is another business's.
  account_->on_einvoice_status({});
  // The callback is removed just before; left in place, it would switch to biz-2 again during the
  // next request.
  change_settings([](config::Config& c) { c.business_id = "biz-1"; });
  // Now biz-1 is open while the token claims biz-2, and that mismatch alone prevents the mark.
  sign_in("biz-2");
  ASSERT_TRUE(call("get_einvoice_config_status").has_value());
  EXPECT_TRUE(invoicing().empty());

  // No business open.
  sign_in(std::nullopt);
  // The id is absent here, not empty, so there is nothing to add to the list.
  change_settings([](config::Config& c) { c.business_id.reset(); });
  ASSERT_TRUE(call("get_einvoice_config_status").has_value());
  EXPECT_TRUE(invoicing().empty());

  // A token without a business claim, for the business that stayed open.
  change_settings([](config::Config& c) { c.business_id = "biz-1"; });
  // The token from the previous step, without a claim, is still in use. Nothing contradicts the
  // open business, so it is marked. This also shows that the fake's answer could mark all along,
  // and that the empty lists above came from the mismatches.
  ASSERT_TRUE(call("get_einvoice_config_status").has_value());
  EXPECT_EQ(invoicing(), std::vector<std::string>{"biz-1"});
}

TEST_F(CompanyOnboardingTest, AFailedStatusIsAnsweredAndMarksNothing) {
  // Scripted once over the fake's own answer; the backend's message comes back to the caller under
  // ApiError.
  backend_.script("GET", "einvoice-config/").status(404).json({{"message", "Sin configuración"}}).once();
  const Reply reply = call("get_einvoice_config_status");
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), (nlohmann::ordered_json{{"ApiError", "Sin configuración"}}));
  EXPECT_TRUE(invoicing().empty());
}

}  // namespace
}  // namespace belmo::commands
