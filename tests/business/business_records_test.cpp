// The business records: the four relays through the dispatcher, the offline
// list, the adoption of the identity from a business list, the background
// verification against the company record and the refresh after a switch.
#include "business/business_records.hpp"
#include "business/company.hpp"
#include "commands/command_fixture.hpp"
#include "commands/handlers/business_handler.hpp"
#include "config/business_settings.hpp"
#include "scope/scoped_passes.hpp"
#include "support/fake_business_api.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

namespace belmo::business {
namespace {

using nlohmann::json;
using outbox::test::kBusiness;
using support::PathPattern;
using ::testing::HasSubstr;

// Expected for a 502 when no business is open: this text replaces the "Bad gateway" the server
// sent, while the message of a 404 reaches the caller as it came.
constexpr std::string_view kServerUnwell = "El servidor no respondió bien. Intenta de nuevo en un momento.";

// The four identity settings as one value, so a test compares them in a single check. The printed
// form puts bars between the texts, which makes stray spaces and empty fields visible in a
// failure.
struct Identity {
  std::string name, nit, address, phone;
  friend bool operator==(const Identity&, const Identity&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Identity& i) {
    return os << "{" << i.name << "|" << i.nit << "|" << i.address << "|" << i.phone << "}";
  }
};

// Wraps one entry in the shape of a business list. The explicit json::array keeps the single entry
// inside an array, where a bare brace list around one value could be read as the value itself.
json list_of(json entry) { return {{"result", json::array({std::move(entry)})}}; }

// Runs the business commands through the dispatcher against a scripted backend. The tests change
// the shared configuration with the helpers below and read it back through snapshots, so a test
// looping over cases has to put the settings back at the start of each one.
class BusinessRecordsTest : public commands::test::CommandTest {
 protected:
  BusinessRecordsTest() : CommandTest({commands::register_business_commands}) {}

  // The base set-up comes first, and both resets come before install_business_hooks so that they
  // cannot undo what it installs. The fake API is built last, on top of backend_.
  void SetUp() override {
    CommandTest::SetUp();
    scope::hooks::testing::reset_hooks();
    hooks::testing::reset_hooks();
    install_business_hooks();
    api_.emplace(backend_);
  }
  void TearDown() override {
    CommandTest::TearDown();
    scope::hooks::testing::reset_hooks();
  }

  support::FakeBusinessApi& api() { return *api_; }

  // Writes only the four texts in use now; the saved business_identities and the list of
  // identities to verify stay as they were.
  void set_identity(const Identity& identity) {
    change_settings([&](config::Config& c) {
      c.enterprise_name = identity.name;
      c.enterprise_nit = identity.nit;
      c.enterprise_address = identity.address;
      c.enterprise_phone = identity.phone;
    });
  }
  // All four texts come from one snapshot, so they belong to the same moment even if background
  // work is changing the settings.
  static Identity identity() {
    const config::Config c = config::config_snapshot();
    return {c.enterprise_name, c.enterprise_nit, c.enterprise_address, c.enterprise_phone};
  }
  // Replaces the whole list, leaving kBusiness as its only entry whatever an earlier case left
  // there.
  void await_verification() { change_settings([](config::Config& c) { c.identities_to_verify = {kBusiness}; }); }
  static bool awaits_verification() {
    const auto listed = config::config_snapshot().identities_to_verify;
    return std::find(listed.begin(), listed.end(), kBusiness) != listed.end();
  }

  std::optional<support::FakeBusinessApi> api_;
};

// ---- get_business ----

TEST_F(BusinessRecordsTest, TheListIsAnsweredAsSentAndFillsAnIncompleteIdentity) {
  // The empty name and NIT make the identity incomplete, so the list may fill it. The address is
  // null in the entry and the phone is missing, so "Calle vieja" and "555" must survive.
  set_identity({"", "", "Calle vieja", "555"});
  // The key order (name before id, z before a) and the unknown keys are deliberate: the dump below
  // must match this text exactly, which a reply with sorted or filtered keys would not.
  const std::string body =
      R"({"result":[{"name":" Café Sol ","id":"biz-1","nit":"900-1","address":null,"extra":{"z":1,"a":2}}],"page":1})";
  backend_.script("GET", "business").body(body).once();

  const commands::Reply reply = call("get_business");
  ASSERT_TRUE(reply.has_value()) << reply.error().dump();
  EXPECT_EQ(reply->dump(), body);
  EXPECT_EQ(identity(), (Identity{" Café Sol ", "900-1", "Calle vieja", "555"}));
  // The adopted identity is also saved under its business id, with the same untrimmed name.
  EXPECT_EQ(config::config_snapshot().business_identities.at(kBusiness).enterprise_name, " Café Sol ");
}

TEST_F(BusinessRecordsTest, FailuresGiveTheOfflineListOnlyForAnUnreachableBackend) {
  const json offline = json::parse(
      R"({"offline":true,"result":[{"id":"biz-1","name":"Mi negocio","nit":"900","address":"","phone":""}]})");
  struct Case {
    const char* name;
    // A callable rather than ready-made state, because it must run after the loop has cleared the
    // scripts and signed in.
    std::function<void()> fail;
    bool business_open;
    std::optional<json> error;  // none: the offline list
  };
  const std::vector<Case> cases = {
      {"network", [&] { go_offline(); }, true, std::nullopt},
      {"timeout", [&] { backend_.script("GET", "business").status(408).persistent(); }, true, std::nullopt},
      {"2xx that is not JSON",
       [&] { backend_.script("GET", "business").status(200).body("<html>", "text/html").persistent(); }, true,
       std::nullopt},
      {"502", [&] { backend_.script("GET", "business").status(502).json({{"message", "Bad gateway"}}).persistent(); },
       true, std::nullopt},
      {"502 with no business open",
       [&] { backend_.script("GET", "business").status(502).json({{"message", "Bad gateway"}}).persistent(); }, false,
       json{{"ApiError", kServerUnwell}}},
      {"503 without a code and no business open",
       [&] { backend_.script("GET", "business").status(503).json({{"message", "down"}}).persistent(); }, false,
       json("Network")},
      {"network with no business open", [&] { go_offline(); }, false, json("Network")},
      {"401 after a failed refresh",
       [&] {
         // With the refresh refused, the persistent 401 ends as Unauthorized. An open business
         // does not turn it into the offline list, since the backend did answer.
         session_api().reject_refresh();
         backend_.script("GET", "business").status(401).persistent();
       },
       true, json("Unauthorized")},
      {"403", [&] { backend_.script("GET", "business").status(403).persistent(); }, true, json("Forbidden")},
      {"404", [&] { backend_.script("GET", "business").status(404).json({{"message", "No existe"}}).persistent(); },
       true, json{{"ApiError", "No existe"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Persistent scripts would otherwise go on answering in the cases that follow.
    backend_.clear_scripts();
    sign_in(kBusiness);
    change_settings([&](config::Config& s) {
      // The offline entry is built from these settings: the id " biz-1 " appears trimmed as
      // "biz-1", the blank name becomes "Mi negocio" and the NIT "900" passes through. Without an
      // open business there is nothing to build it from, and the error itself is expected.
      s.business_id = c.business_open ? std::optional<std::string>(" biz-1 ") : std::nullopt;
      s.enterprise_name = "  ";
      s.enterprise_nit = "900";
      s.enterprise_address = "";
      s.enterprise_phone = "";
    });
    c.fail();

    const commands::Reply reply = call("get_business");
    if (c.error) {
      ASSERT_FALSE(reply.has_value()) << reply->dump();
      EXPECT_EQ(json(reply.error()), *c.error);
    } else {
      ASSERT_TRUE(reply.has_value()) << reply.error().dump();
      // Both sides are compared as plain json, so key order does not count here, unlike in the
      // exact dump of the previous test.
      EXPECT_EQ(json(*reply), offline);
    }
  }
}

// ---- the identity from a list ----

TEST_F(BusinessRecordsTest, AListFillsOnlyAnIncompleteIdentityAsSent) {
  struct Case {
    const char* name;
    Identity before;
    json list;
    Identity after;
  };
  const Identity empty{"", "", "", ""};
  // Only a blank name or NIT makes an identity incomplete: {"Mío", "1", "", ""} stays despite its
  // empty address and phone. Once incomplete, every text present in the entry replaces its
  // setting, so "Mío" with a blank NIT becomes "Otro". Ids are matched exactly: " biz-1" is passed
  // over, and "Propio" wins over the later "Segundo".
  const std::vector<Case> cases = {
      {"a name of white space only", empty, list_of({{"id", "biz-1"}, {"name", "   "}, {"nit", "1"}}), empty},
      {"null and missing keys leave their settings",
       {"", "", "Calle", "555"},
       list_of({{"id", "biz-1"}, {"name", " Sol "}, {"nit", "900"}, {"address", nullptr}}),
       {" Sol ", "900", "Calle", "555"}},
      {"a complete identity stays",
       {"Mío", "1", "", ""},
       list_of({{"id", "biz-1"}, {"name", "Otro"}, {"nit", "2"}}),
       {"Mío", "1", "", ""}},
      {"a blank NIT lets every text of the entry in",
       {"Mío", "  ", "x", "y"},
       list_of({{"id", "biz-1"}, {"name", "Otro"}, {"nit", "2"}, {"address", "A"}, {"phone", "P"}}),
       {"Otro", "2", "A", "P"}},
      {"the first entry of the open business counts",
       empty,
       {{"result", json::array({{{"id", "biz-2"}, {"name", "Ajeno"}},
                                {{"id", " biz-1"}, {"name", "Con espacio"}},
                                {{"id", "biz-1"}, {"name", "Propio"}},
                                {{"id", "biz-1"}, {"name", "Segundo"}}})}},
       {"Propio", "", "", ""}},
      {"a result that is not an array", empty, {{"result", {{"id", "biz-1"}, {"name", "X"}}}}, empty},
      {"no result", empty, json::array({{{"id", "biz-1"}, {"name", "X"}}}), empty},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_identity(c.before);
    identity_from_business_list(c.list);
    EXPECT_EQ(identity(), c.after);
  }
}

// ---- the verification ----

TEST_F(BusinessRecordsTest, AListedBusinessIsVerifiedAgainstTheCompanyRecord) {
  struct Case {
    const char* name;
    Identity before;
    std::function<void()> company;
    json entry;
    Identity after;
    bool still_listed;
    std::optional<std::string> warning;
  };
  const Identity incomplete{"", "", "Dir", "Tel"};
  // Unlike the plain fill, verification trims the texts and overwrites all four. In the second
  // case the company gives "Empresa" and "800"; it has no address and its phone is blank, so the
  // entry supplies "Av 1" and "321". In the last case the name "Tienda" is not adopted: while the
  // business awaits verification, reading the list alone does not fill the identity.
  const std::vector<Case> cases = {
      {"no company record: the trimmed list name, empty texts for the rest", incomplete,
       [&] { api().set_company(kBusiness, std::nullopt); }, json{{"id", "biz-1"}, {"name", "  Tienda  "}},
       {"Tienda", "", "", ""}, false, std::nullopt},
      {"the company wins field by field",
       {"Viejo", "1", "", ""},
       [&] { api().set_company(kBusiness, json{{"name", " Empresa "}, {"nit", "800"}, {"phone", "  "}}); },
       json{{"id", "biz-1"}, {"name", "Lista"}, {"address", " Av 1 "}, {"phone", "321"}},
       {"Empresa", "800", "Av 1", "321"}, false, std::nullopt},
      {"no name anywhere: nothing changes", incomplete, [&] { api().set_company(kBusiness, std::nullopt); },
       json{{"id", "biz-1"}, {"nit", "5"}}, incomplete, true, std::nullopt},
      {"the company cannot be read", incomplete,
       [&] { backend_.script("GET", "company").drop_connection().persistent(); },
       json{{"id", "biz-1"}, {"name", "Tienda"}}, incomplete, true,
       "No se pudo leer la empresa para verificar la identidad de biz-1: Network; se reintenta en el próximo arranque"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backend_.clear_scripts();
    // The checks on standard error below must see only what this case prints.
    output().clear();
    set_identity(c.before);
    await_verification();
    c.company();
    const json list = list_of(c.entry);
    backend_.script("GET", "business").json(list).once();

    const commands::Reply reply = call("get_business");
    ASSERT_TRUE(reply.has_value()) << reply.error().dump();
    EXPECT_EQ(json(*reply), list);
    // The reply arrives before the verification has finished. Reading the settings without this
    // wait would race with the background work.
    settle_background_work();

    EXPECT_EQ(identity(), c.after);
    EXPECT_EQ(awaits_verification(), c.still_listed);
    if (c.warning) {
      EXPECT_THAT(output().plain_lines(support::CapturedOutput::Stream::Err), ::testing::Contains(*c.warning));
    } else {
      // A missing company record is a normal outcome here and prints nothing; only a failed read
      // warns.
      EXPECT_EQ(output().err(), "");
    }
  }
}

TEST_F(BusinessRecordsTest, AVerificationForABusinessNoLongerInScopeDoesNothing) {
  await_verification();
  set_identity({"", "", "", ""});
  // The first two arguments name different businesses. The call must stop before asking for the
  // company, ignore the name "X" in the list and leave the business listed, so that a later
  // verification can still happen.
  refresh_company_settings("biz-2", kBusiness, list_of({{"id", "biz-1"}, {"name", "X"}}));
  EXPECT_EQ(backend_.count("GET", "company"), 0u);
  EXPECT_EQ(identity(), (Identity{"", "", "", ""}));
  EXPECT_TRUE(awaits_verification());
}

// ---- after a switch ----

TEST_F(BusinessRecordsTest, AfterASwitchTheCompanyFillsTheIdentityBeforeTheList) {
  struct Case {
    const char* name;
    Identity before;
    std::optional<json> company;
    Identity after;
    std::size_t list_requests;
    bool warned;
  };
  // The list is requested only when the company did not complete the identity, and a complete
  // identity costs no request at all. The missing company is reported here, although the
  // verification above passes over it in silence.
  const std::vector<Case> cases = {
      {"the company completes it", {"", "", "", ""}, json{{"name", "Co"}, {"nit", "9"}}, {"Co", "9", "", ""}, 0, false},
      {"no company: the list fills it", {"", "", "", ""}, std::nullopt, {"Lista", "5", "", ""}, 1, true},
      {"complete already", {"Mío", "1", "", ""}, json{{"name", "Co"}, {"nit", "9"}}, {"Mío", "1", "", ""}, 0, false},
  };
  api().add_business({{"id", "biz-1"}, {"name", "Lista"}, {"nit", "5"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Request counts add up over the journal, so each case needs an empty one for its exact
    // numbers to hold.
    backend_.clear_journal();
    output().clear();
    set_identity(c.before);
    api().set_company(kBusiness, c.company);

    scope::fetch_business_after_switch();

    EXPECT_EQ(identity(), c.after);
    EXPECT_EQ(backend_.count("GET", "business"), c.list_requests);
    // Derived from the starting identity: an empty name means one company request, a filled one
    // means none.
    EXPECT_EQ(backend_.count("GET", "company"), c.before.name.empty() ? 1u : 0u);
    EXPECT_EQ(output().err().find("No se pudo traer la empresa del negocio activo: HttpStatus(404") != std::string::npos,
              c.warned)
        << output().err();
  }
}

// ---- the other relays ----

TEST_F(BusinessRecordsTest, TheRecordRelaysSendTheirArgumentsAndAnswerUnchanged) {
  // The space in the id is there to show the escaping: "b 1" must travel as "b%201", that is b,
  // %20 and 1.
  api().add_business({{"id", "b 1"}, {"name", "Uno"}});

  const commands::Reply by_id = call("get_business_by_id", {{"data", "b 1"}});
  ASSERT_TRUE(by_id.has_value()) << by_id.error().dump();
  EXPECT_EQ(json(*by_id), json::parse(R"({"result":{"id":"b 1","name":"Uno"}})"));
  // Stops the test here if the request was not made, since the next line indexes the first one.
  ASSERT_EQ(backend_.requests("GET", "business/{id}").size(), 1u);
  EXPECT_EQ(backend_.requests("GET", "business/{id}")[0].target, "/api/business/b%201");

  const commands::Reply created = call("create_business", {{"data", {{"name", "Nuevo"}}}});
  ASSERT_TRUE(created.has_value()) << created.error().dump();
  EXPECT_EQ(json(*created), json::parse(R"({"result":{"id":"biz-new-1","name":"Nuevo"}})"));
  // The body is the bare value of "data", without the argument name around it.
  EXPECT_EQ(backend_.requests("POST", "business")[0].body, R"({"name":"Nuevo"})");

  const commands::Reply updated = call("update_business", {{"id", "b 1"}, {"data", {{"phone", "1"}}}});
  ASSERT_TRUE(updated.has_value()) << updated.error().dump();
  // The update sends only the phone, yet the answer holds the whole record with its name kept.
  EXPECT_EQ(json(*updated), json::parse(R"({"result":{"id":"b 1","name":"Uno","phone":"1"}})"));

  const commands::Reply unknown = call("get_business_by_id", {{"data", "nadie"}});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(json(unknown.error()), json({{"ApiError", "Negocio no encontrado"}}));
  EXPECT_EQ(identity(), (Identity{"", "", "", ""})) << "no reply but the list touches the identity";
}

TEST_F(BusinessRecordsTest, RelayArgumentsThatDoNotReadSendNothing) {
  struct Case {
    const char* command;
    json args;
    std::string message;
  };
  // Both a missing key and a value of the wrong type, such as the number 7 for an id, are refused.
  // The second case gives only the start of its message because the comparison is by substring.
  const std::vector<Case> cases = {
      {"get_business_by_id", {{"id", "b1"}},
       "invalid args `data` for command `get_business_by_id`: command get_business_by_id missing required key data"},
      {"get_business_by_id", {{"data", 7}}, "invalid args `data` for command `get_business_by_id`"},
      {"create_business", json::object(),
       "invalid args `data` for command `create_business`: command create_business missing required key data"},
      {"update_business", {{"data", json::object()}},
       "invalid args `id` for command `update_business`: command update_business missing required key id"},
      {"update_business", {{"id", "b1"}},
       "invalid args `data` for command `update_business`: command update_business missing required key data"},
  };
  for (const Case& c : cases) {
    const commands::Reply reply = call(c.command, c.args);
    ASSERT_FALSE(reply.has_value()) << c.command << " " << c.args.dump();
    // Argument errors are plain strings, not objects with an "ApiError" key; get<std::string>
    // throws if that shape changes.
    EXPECT_THAT(reply.error().get<std::string>(), HasSubstr(c.message));
  }
  // An id that would address the whole collection is refused unsent.
  const commands::Reply empty_id = call("update_business", {{"id", ""}, {"data", json::object()}});
  ASSERT_FALSE(empty_id.has_value());
  EXPECT_TRUE(json(empty_id.error()).contains("ApiError"));
  // The journal is never cleared in this test, so this covers every refused call above, not just
  // the last.
  EXPECT_TRUE(backend_.journal().empty());
}

}  // namespace
}  // namespace belmo::business
