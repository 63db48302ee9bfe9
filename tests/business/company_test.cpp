// The company record: "get_company" and "update_company" through the
// dispatcher, the settings mapping in both directions, the download of the
// backend's record, and the direct upload with its outcomes on the queue row.
#include "business/company.hpp"
#include "business/company_push.hpp"
#include "commands/command_fixture.hpp"
#include "commands/handlers/company_handler.hpp"
#include "config/business_settings.hpp"
#include "json/debug.hpp"
#include "outbox/drain.hpp"
#include "outbox/upload.hpp"
#include "support/fake_business_api.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <mutex>

namespace belmo::business {
namespace {

using nlohmann::json;
using outbox::pull_requested;
using outbox::test::kBusiness;
using ::testing::HasSubstr;
using ::testing::Not;

// Drives the company record from command to server and back. An update goes through the dispatcher
// into the settings, leaves a row in the outbox and is sent to the fake backend in the background;
// the tests then read the settings, the row and the PUTs the backend journaled. Because the upload
// goes on after the reply, a test settles the background work before it counts requests or rows.
// Tests that go offline later make the waiting rows due and run the drain by hand. The last tests
// call the settings mapping and the download directly, without a command.
constexpr std::string_view kEmptyRecord =
    R"({"id":null,"lastSync":null,"name":"","address":"","phone":"","nit":"","printerName":"",)"
    R"("kitchenPrinterName":"","pin":"","orderProduct":"","ticket":null})";

class CompanyTest : public commands::test::CommandTest {
 protected:
  CompanyTest() : CommandTest({commands::register_company_commands}) {}

  void SetUp() override {
    CommandTest::SetUp();
    // A hook set by one test can capture that test's local variables by reference, so hooks are
    // cleared before the test and again after the base fixture has been torn down.
    hooks::testing::reset_hooks();
    // After the outbox resources: these company routes answer.
    company_api_.emplace(backend_);
  }
  void TearDown() override {
    CommandTest::TearDown();
    hooks::testing::reset_hooks();
  }

  support::FakeBusinessApi& company_api() { return *company_api_; }

  // The pattern also matches `company/` with nothing after it, so an upload with an empty id is
  // counted like one with an id.
  std::vector<support::Request> company_puts() {
    return backend_.requests("PUT", support::PathPattern::regex("company/.*"));
  }

  // A business whose settings already hold a company.
  void store_company() {
    // Leaves kitchen_printer_name and order_product at their defaults. The sync test relies on
    // this: it expects both still empty after a server record that fills them.
    change_settings([](config::Config& c) {
      c.enterprise_name = "Viejo";
      c.enterprise_address = "Calle 1";
      c.enterprise_phone = "555";
      c.enterprise_nit = "900";
      c.printer_name = "EPSON";
      c.pin = "1111";
      c.ticket = config::TicketConfig{true};
      c.last_sync = "2027-01-01T00:00:00Z";
    });
  }

  // The fields not set here keep their defaults, which an update reads as "not given" and leaves
  // alone in the settings.
  static records::CompanyConfig named(std::optional<std::string> id, std::string name) {
    records::CompanyConfig record;
    record.id = std::move(id);
    record.name = std::move(name);
    return record;
  }

  // Optional because it needs backend_ and has to be built after the base fixture's SetUp, so that
  // its routes take precedence.
  std::optional<support::FakeBusinessApi> company_api_;
};

// ---- get_company ----

TEST_F(CompanyTest, GetCompanyAnswersTheSettingsWithoutNetworkAndStartsOnePassPerCall) {
  // The pull hook runs in the background while the test reads the list, so both sides take this
  // lock.
  std::mutex mutex;
  std::vector<std::string> passes;
  // Stands in for the download: it notes which business was asked for and reports success without
  // touching the settings.
  hooks::set_company_pull([&](const std::string& business) -> std::expected<void, http::CommandError> {
    std::lock_guard lock(mutex);
    passes.push_back(business);
    return {};
  });
  // With the network gone, a correct reply can come from the settings alone.
  go_offline();

  const commands::Reply first = call("get_company");
  ASSERT_TRUE(first.has_value()) << first.error().dump();
  // Comparing the dumped text also checks the key order and the difference between null and empty:
  // id, lastSync and ticket are null when unset, the other fields are "".
  EXPECT_EQ(first->dump(), kEmptyRecord);
  ASSERT_TRUE(call("get_company").has_value());

  // Waits for the second pass first; settling afterwards gives a surplus third pass the chance to
  // show up in the exact comparison below. It also keeps a late hook from writing to locals that
  // are gone.
  EXPECT_TRUE(support::eventually([&] {
    std::lock_guard lock(mutex);
    return passes.size() == 2;
  }));
  settle_background_work();
  std::lock_guard lock(mutex);
  EXPECT_EQ(passes, (std::vector<std::string>{kBusiness, kBusiness}));
}

TEST_F(CompanyTest, GetCompanyCopiesEveryStoredField) {
  store_company();
  // Fills the two fields store_company leaves out, so that a field missing from the mapping would
  // show as "" in the reply.
  change_settings([](config::Config& c) {
    c.kitchen_printer_name = "COCINA";
    c.order_product = "alpha";
  });
  const commands::Reply reply = call("get_company");
  ASSERT_TRUE(reply.has_value());
  // The id stays null although the rest is filled: get_company has no stored id to answer with.
  EXPECT_EQ(reply->dump(),
            R"({"id":null,"lastSync":"2027-01-01T00:00:00Z","name":"Viejo","address":"Calle 1","phone":"555",)"
            R"("nit":"900","printerName":"EPSON","kitchenPrinterName":"COCINA","pin":"1111","orderProduct":"alpha",)"
            R"("ticket":{"printDeliveryDefault":true}})");
}

// ---- update_company ----

TEST_F(CompanyTest, UpdateWithOnlyANameChangesOnlyTheNameAndUploadsIt) {
  store_company();
  const commands::Reply reply = call("update_company", {{"id", "c-1"}, {"data", {{"name", "Nuevo"}}}});
  ASSERT_TRUE(reply.has_value()) << reply.error().dump();
  // The reply echoes the change and not the merged settings: fields that were not given are null,
  // even those the settings hold. The same text is expected below as the body of the PUT.
  const std::string expected =
      R"({"id":"c-1","lastSync":null,"name":"Nuevo","address":null,"phone":null,"nit":null,"printerName":null,)"
      R"("kitchenPrinterName":null,"pin":null,"orderProduct":null,"ticket":null})";
  EXPECT_EQ(reply->dump(), expected);

  const config::Config c = config::config_snapshot();
  EXPECT_EQ(c.enterprise_name, "Nuevo");
  EXPECT_EQ(c.enterprise_address, "Calle 1");
  EXPECT_EQ(c.enterprise_nit, "900");
  EXPECT_EQ(c.printer_name, "EPSON");
  EXPECT_EQ(c.pin, "1111");
  EXPECT_EQ(c.ticket, config::TicketConfig{true});
  // The null lastSync of the change counts as not given, so the cursor keeps its stored value.
  EXPECT_EQ(c.last_sync, "2027-01-01T00:00:00Z");
  // The name is kept twice, at the top level and in the identity of the open business; an update
  // has to move both.
  EXPECT_EQ(c.business_identities.at(kBusiness).enterprise_name, "Nuevo");

  // The reply does not wait for the upload, so the journal and the outbox are read after the
  // background work has ended.
  settle_background_work();
  const auto puts = company_puts();
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].path, "/api/company/c-1");
  EXPECT_EQ(puts[0].body, expected);
  EXPECT_EQ(outbox_count(), 0) << "a successful upload leaves no company row";
}

TEST_F(CompanyTest, TheIdArgumentWinsAndAFailedUploadLeavesTheRowForTheDrain) {
  go_offline();
  const commands::Reply reply =
      call("update_company", {{"id", "c-9"}, {"data", {{"id", "otro"}, {"name", "Nueva"}, {"pin", "4321"}}}});
  ASSERT_TRUE(reply.has_value());
  // Both the argument and the data carry an id; "c-9" replaces "otro" in the reply, in the queued
  // payload and in the path the drain uses.
  EXPECT_EQ((*reply)["id"], "c-9");
  settle_background_work();

  const auto rows = outbox_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].row.entity, "company");
  // The row's entity_id is the fixed word "company", not "c-9". The company's own id travels in
  // the payload, and updates with different ids still share one queue order.
  EXPECT_EQ(rows[0].row.entity_id, "company");
  EXPECT_EQ(rows[0].row.op, "update");
  // Being unreachable is no final refusal: the row keeps its error but stays alive for the drain.
  EXPECT_FALSE(rows[0].dead_at.has_value());
  EXPECT_EQ(rows[0].row.last_error, "Network");
  const json payload = json::parse(rows[0].row.payload);
  EXPECT_EQ(payload["id"], "c-9");
  EXPECT_EQ(payload["pin"], "4321");
  EXPECT_EQ(config::config_snapshot().enterprise_name, "Nueva");

  go_online();
  // Empties the journal so that the single PUT counted below is the drain's.
  backend_.clear_journal();
  // A failed attempt can schedule the row for later; bringing it forward lets the drain take it
  // now instead of waiting out the pause.
  make_rows_due();
  ASSERT_TRUE(outbox::drain().has_value());
  const auto puts = company_puts();
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].path, "/api/company/c-9");
  EXPECT_EQ(outbox_count(), 0);
}

TEST_F(CompanyTest, AnEmptyIdUploadsToTheBareCompanyPath) {
  ASSERT_TRUE(call("update_company", {{"id", ""}, {"data", {{"name", "B"}}}}).has_value());
  settle_background_work();
  auto puts = company_puts();
  ASSERT_EQ(puts.size(), 1u);
  // The slash stays with nothing behind it, the same target whether the direct upload or the drain
  // sends the change.
  EXPECT_EQ(puts[0].target, "/api/company/");
  EXPECT_EQ(outbox_count(), 0);

  // Left to the drain, the same change goes to the same place: it is not
  // refused as an unsendable id.
  go_offline();
  ASSERT_TRUE(call("update_company", {{"id", ""}, {"data", {{"name", "C"}}}}).has_value());
  settle_background_work();
  go_online();
  backend_.clear_journal();
  make_rows_due();
  ASSERT_TRUE(outbox::drain().has_value());
  puts = company_puts();
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].target, "/api/company/");
  EXPECT_EQ(outbox_count(), 0);
}

TEST_F(CompanyTest, UpdatePathKeepsTheIdOneSegment) {
  struct Case {
    std::optional<std::string> id;
    std::optional<std::string> path;  // none: refused
  };
  // A slash inside the id becomes %2F, so "a/b" cannot add a segment. Escaping does not change
  // dots, and ".." would name the parent path, so that id is refused. No id and an empty id both
  // give "company/".
  const std::vector<Case> cases = {
      {std::nullopt, "company/"}, {"", "company/"},        {"c-1", "company/c-1"},
      {"a b", "company/a%20b"},   {"a/b", "company/a%2Fb"}, {"..", std::nullopt},
  };
  for (const Case& c : cases) {
    auto path = outbox::company_update_path(c.id);
    if (c.path) {
      ASSERT_TRUE(path.has_value()) << c.id.value_or("(none)");
      EXPECT_EQ(*path, *c.path);
    } else {
      // Reading the id without a check is fine in this branch, since the one refused case has an
      // id.
      EXPECT_FALSE(path.has_value()) << *c.id;
    }
  }
}

TEST_F(CompanyTest, LastSyncInDataMovesTheSyncCursor) {
  store_company();
  // The data names just lastSync, so the company name has to survive while the cursor moves.
  ASSERT_TRUE(call("update_company", {{"id", "c-1"}, {"data", {{"lastSync", "2027-02-01T10:00:00Z"}}}}).has_value());
  const config::Config c = config::config_snapshot();
  EXPECT_EQ(c.last_sync, "2027-02-01T10:00:00Z");
  // The cursor is also kept per business, and both copies have to move together.
  EXPECT_EQ(c.business_sync_cursors.at(kBusiness).last_sync, "2027-02-01T10:00:00Z");
  EXPECT_EQ(c.enterprise_name, "Viejo");
}

TEST_F(CompanyTest, TicketOptionsAreStoredKeptOrRefused) {
  store_company();
  // A ticket object without printDeliveryDefault fails while the arguments are read, before
  // anything is saved or queued; the outbox is therefore still empty.
  const commands::Reply refused = call("update_company", {{"id", "c-1"}, {"data", {{"ticket", json::object()}}}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().get<std::string>(), HasSubstr("invalid args `data` for command `update_company`"));
  EXPECT_THAT(refused.error().get<std::string>(), HasSubstr("printDeliveryDefault"));
  EXPECT_EQ(outbox_count(), 0);

  // A null ticket means "not given" and keeps the stored true, while the name next to it is still
  // applied. The next call gives a full ticket, which replaces it.
  ASSERT_TRUE(call("update_company", {{"id", "c-1"}, {"data", {{"ticket", nullptr}, {"name", "X"}}}}).has_value());
  EXPECT_EQ(config::config_snapshot().ticket, config::TicketConfig{true});

  ASSERT_TRUE(
      call("update_company", {{"id", "c-1"}, {"data", {{"ticket", {{"printDeliveryDefault", false}}}}}}).has_value());
  EXPECT_EQ(config::config_snapshot().ticket, config::TicketConfig{false});
}

TEST_F(CompanyTest, DataInItsArrayFormIsReadByPosition) {
  // Eleven positions in the order of the record's keys: index 0 is the id, 2 the name and 5 the
  // nit. The "x" at index 0 loses to the id argument, as it does in the object form.
  const json data = json::array({"x", nullptr, "Por posición", nullptr, nullptr, "77", nullptr, nullptr, nullptr,
                                 nullptr, nullptr});
  const commands::Reply reply = call("update_company", {{"id", "c-2"}, {"data", data}});
  ASSERT_TRUE(reply.has_value()) << reply.error().dump();
  EXPECT_EQ((*reply)["id"], "c-2");
  EXPECT_EQ(config::config_snapshot().enterprise_name, "Por posición");
  EXPECT_EQ(config::config_snapshot().enterprise_nit, "77");
}

TEST_F(CompanyTest, ArgumentsThatDoNotReadChangeNothing) {
  store_company();
  struct Case {
    json args;
    std::string message;
  };
  // A missing key is checked with its full message; for a value of the wrong type the test looks
  // just for the prefix that names the argument and the command.
  const std::vector<Case> cases = {
      {{{"data", {{"name", "X"}}}},
       "invalid args `id` for command `update_company`: command update_company missing required key id"},
      {{{"id", 5}, {"data", {{"name", "X"}}}}, "invalid args `id` for command `update_company`"},
      {{{"id", "c-1"}}, "invalid args `data` for command `update_company`: command update_company missing required key data"},
      {{{"id", "c-1"}, {"data", "X"}}, "invalid args `data` for command `update_company`"},
      {{{"id", "c-1"}, {"data", nullptr}}, "invalid args `data` for command `update_company`"},
      {{{"id", "c-1"}, {"data", {{"name", 3}}}}, "invalid args `data` for command `update_company`"},
  };
  for (const Case& c : cases) {
    const commands::Reply reply = call("update_company", c.args);
    ASSERT_FALSE(reply.has_value()) << c.args.dump();
    EXPECT_THAT(reply.error().get<std::string>(), HasSubstr(c.message)) << c.args.dump();
  }
  // Settling first gives an upload started by mistake the time to appear before the outbox and the
  // journal are checked for being empty.
  settle_background_work();
  EXPECT_EQ(config::config_snapshot().enterprise_name, "Viejo");
  EXPECT_EQ(outbox_count(), 0);
  EXPECT_TRUE(company_puts().empty());
}

// ---- the reply of the upload ----

TEST_F(CompanyTest, TheServerRecordIsNeverStoredAndOnlyEventsAskForAPull) {
  struct Case {
    const char* name;
    support::CompanyUpdateReply reply;
    bool pull;
  };
  // The server answers with another name and a nit. Nothing stored a company in this test, so a
  // nit of "111" in the settings could come from this reply alone.
  support::CompanyUpdateReply other_result;
  other_result.result = json{{"id", "c-1"}, {"name", "Servidor"}, {"nit", "111"}};
  support::CompanyUpdateReply with_events;
  with_events.sync = support::sync_part_with_event();
  support::CompanyUpdateReply no_sync;
  no_sync.sync = std::nullopt;
  const std::vector<Case> cases = {
      {"another result, empty sync part", other_result, false},
      {"sync part with an event", with_events, true},
      {"no sync part", no_sync, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The flag outlives a case, so it is lowered each time; otherwise the case without a sync part
    // would see the pull asked for by the one before it.
    pull_requested().store(false);
    backend_.clear_journal();
    company_api().set_company_update_reply(c.reply);
    ASSERT_TRUE(call("update_company", {{"id", "c-1"}, {"data", {{"name", "Local"}}}}).has_value());
    settle_background_work();
    EXPECT_EQ(company_puts().size(), 1u);
    EXPECT_EQ(outbox_count(), 0);
    EXPECT_EQ(config::config_snapshot().enterprise_name, "Local");
    EXPECT_EQ(config::config_snapshot().enterprise_nit, "");
    EXPECT_EQ(pull_requested().load(), c.pull);
  }
}

TEST_F(CompanyTest, FailedUploadsSettleTheRowByTheKindOfFailure) {
  // A clock fixed at a whole second makes the retry time predictable as text: a row retried after
  // 60 s has to carry exactly start + 60 s.
  const util::Instant start = std::chrono::floor<std::chrono::seconds>(util::now());
  clock(start);
  struct Case {
    const char* name;
    std::function<void()> fail;
    bool dead;
    std::int64_t attempts;
    std::string last_error;
    std::optional<std::chrono::seconds> next_in;  // retried: due this much later
  };
  // A 500, a 408 and a reply without a result count as one attempt and are retried after 60 s. A
  // 400 is final and marks the row dead. A refused session is not the row's failure, so it stays
  // alive with 0 attempts.
  const std::vector<Case> cases = {
      {"server error", [&] { company_api().set_company_update_reply({.status = 500}); }, false, 1,
       "HttpStatus(500, Some(\"La empresa no se pudo actualizar\"))", std::chrono::seconds(60)},
      {"408 reply", [&] { backend_.script("PUT", "company/c-1").status(408).persistent(); }, false, 1,
       "HttpStatus(408, None)", std::chrono::seconds(60)},
      {"reply without result", [&] { company_api().set_company_update_reply({.with_result = false}); }, false, 1,
       "ParseError", std::chrono::seconds(60)},
      {"refused", [&] { company_api().set_company_update_reply({.status = 400}); }, true, 0, "", std::nullopt},
      {"session refused after a failed refresh",
       [&] {
         session_api().reject_refresh();
         backend_.script("PUT", "company/c-1").status(401).persistent();
       },
       false, 0, "Unauthorized", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the case before: a leftover row would break the count of one and hold the new row
    // back in the queue. The resets come before c.fail(), or they would wipe the fault it sets up.
    exec("DELETE FROM outbox");
    backend_.clear_scripts();
    company_api().set_company_update_reply({});
    sign_in(kBusiness);
    c.fail();

    ASSERT_TRUE(call("update_company", {{"id", "c-1"}, {"data", {{"name", "N"}}}}).has_value());
    settle_background_work();

    const auto rows = outbox_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].dead_at.has_value(), c.dead);
    // For a dead row the attempts and the error in the case are fillers and are not compared.
    if (c.dead) continue;
    EXPECT_EQ(rows[0].row.attempts, c.attempts);
    EXPECT_EQ(rows[0].row.last_error, c.last_error);
    if (c.next_in) {
      EXPECT_EQ(rows[0].next_attempt_at, util::to_rfc3339(start + *c.next_in));
    }
  }
}

// The older push stands aside for the newer change; the newer one keeps the
// queue order of its entity and waits behind the older row, so both go
// through the drain, oldest first, and the server ends with the newer.
TEST_F(CompanyTest, OfTwoQueuedUpdatesNeitherPushOvertakesTheQueue) {
  const auto older = queue_row("company", "company", "update", {{"id", "c-1"}, {"name", "Primero"}});
  const auto newer = queue_row("company", "company", "update", {{"id", "c-1"}, {"name", "Segundo"}});
  // Called directly with the row ids, without a command, so the order of the two pushes is fixed:
  // the older first, then the newer.
  update_company_remote(older, named("c-1", "Primero"));
  update_company_remote(newer, named("c-1", "Segundo"));
  EXPECT_TRUE(company_puts().empty());
  EXPECT_EQ(outbox_count(), 2);

  // Neither push tried to send, so no retry time was set and the drain can take both rows without
  // make_rows_due.
  ASSERT_TRUE(outbox::drain().has_value());
  const auto company = company_api().company(kBusiness);
  ASSERT_TRUE(company.has_value());
  EXPECT_EQ((*company)["name"], "Segundo");
  EXPECT_EQ(outbox_count(), 0);
}

TEST_F(CompanyTest, WithoutARowThePushQueuesTheChangeAndSendsNothing) {
  // Without a row id the push has no place in the queue to settle, so it creates the row and
  // leaves the sending to the drain.
  update_company_remote(std::nullopt, named("c-1", "Sin fila"));
  EXPECT_TRUE(company_puts().empty());
  const auto rows = outbox_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].row.entity, "company");
  EXPECT_EQ(json::parse(rows[0].row.payload)["name"], "Sin fila");
}

// ---- the settings and the backend's record ----

TEST_F(CompanyTest, SavingARecordOfNullsChangesNothingButStillSaves) {
  store_company();
  const config::Config before = config::config_snapshot();
  const std::filesystem::path file = app_->app_dir() / "config.toml";
  ASSERT_TRUE(std::filesystem::exists(file));
  // With the file removed, finding it again below proves that the save wrote it even though no
  // value changed.
  std::filesystem::remove(file);

  const records::CompanyConfig saved = save_company_to_settings("c-3", records::CompanyConfig{});
  // The returned record is the change with its id put in, not the settings it was merged into.
  EXPECT_EQ(saved, records::CompanyConfig{.id = "c-3"});
  EXPECT_EQ(config::config_snapshot(), before);
  EXPECT_TRUE(std::filesystem::exists(file));
}

// The server owns the identity; what this till set for itself stays,
// whatever the server's record holds for it.
TEST_F(CompanyTest, SyncCompanyTakesOnlyTheServersIdentityOrLeavesTheSettings) {
  store_company();
  // No company has been set on the fake backend yet, so the download ends in an HTTP error and the
  // stored name has to stay.
  auto missing = sync_company();
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(http::CommandError::Kind::HttpStatus));
  EXPECT_EQ(config::config_snapshot().enterprise_name, "Viejo");

  // The fields the till owns differ here from the stored ones, so copying any of them by mistake
  // would show below.
  company_api().set_company(kBusiness, json{{"id", "co-1"},
                                            {"name", "Remota"},
                                            {"nit", "901"},
                                            {"phone", ""},
                                            {"printerName", "CAJA"},
                                            {"kitchenPrinterName", "COCINA"},
                                            {"pin", "9999"},
                                            {"orderProduct", "name"},
                                            {"lastSync", "2020-01-01T00:00:00Z"},
                                            {"ticket", {{"printDeliveryDefault", false}}}});
  ASSERT_TRUE(sync_company().has_value());
  const config::Config c = config::config_snapshot();
  EXPECT_EQ(c.enterprise_name, "Remota");
  EXPECT_EQ(c.enterprise_nit, "901");
  // An empty text from the server counts as a value and clears "555"; the address, which the
  // record leaves out, keeps "Calle 1".
  EXPECT_EQ(c.enterprise_phone, "");
  EXPECT_EQ(c.enterprise_address, "Calle 1");
  EXPECT_EQ(c.printer_name, "EPSON");
  EXPECT_EQ(c.kitchen_printer_name, "");
  EXPECT_EQ(c.pin, "1111");
  EXPECT_EQ(c.order_product, "");
  EXPECT_EQ(c.ticket, config::TicketConfig{true});
  // Taking the record's lastSync would move the cursor back from 2027 to 2020.
  EXPECT_EQ(c.last_sync, "2027-01-01T00:00:00Z");
}

TEST(CompanyConfigDebug, ThePinIsMasked) {
  records::CompanyConfig record;
  record.name = "Tienda";
  record.pin = "4321";
  // The name has to remain readable, which shows that the pin alone is masked and not the whole
  // record.
  const std::string text = belmo::json::debug_text(record);
  EXPECT_THAT(text, HasSubstr("Tienda"));
  EXPECT_THAT(text, HasSubstr("***"));
  EXPECT_THAT(text, Not(HasSubstr("4321")));
}

}  // namespace
}  // namespace belmo::business
