// The company applier: the server's identity fields (name, address, phone,
// nit) replace this till's, everything the installation owns (printers,
// PIN, product order, ticket, last sync) stays, and only an UPDATE is
// applied.
#include "sync/entity_applier_fixture.hpp"

#include "business/company.hpp"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include <functional>

namespace belmo::sync::test {
namespace {

using Json = nlohmann::json;
using records::CompanyConfig;
using records::SyncEventType;
using records::SyncModule;
using ::testing::ElementsAre;
using Kind = http::CommandError::Kind;

// Compares whole company records and not single fields, so a change to a field that a case does
// not mention makes it fail too.
class CompanyApplierTest : public EntityApplierTest {
 protected:
  // The base fixture goes first because resetting the company writes to the settings of the
  // business it opens.
  void SetUp() override {
    EntityApplierTest::SetUp();
    reset_company();
  }

  // The company this till holds before each case.
  void reset_company() {
    // The values here differ from those the cases send, so a field that was wrongly taken over
    // cannot pass unnoticed.
    change_settings([](config::Config& c) {
      c.enterprise_name = "Local";
      c.enterprise_address = "Calle 1";
      c.enterprise_phone = "111";
      c.enterprise_nit = "900";
      c.printer_name = "Caja";
      c.kitchen_printer_name = "Cocina";
      c.pin = "4321";
      c.order_product = "name";
      c.ticket = config::TicketConfig{.print_delivery_default = true};
      c.last_sync = "2026-01-01T00:00:00Z";
    });
    // Read back through the function the assertions use, so both sides of the comparison come
    // about in the same way.
    before_ = business::company_from_settings();
  }

  // Works on a copy: before_ stays as it was and serves both checks of a case.
  CompanyConfig expected(const std::function<void(CompanyConfig&)>& change) const {
    CompanyConfig c = before_;
    change(c);
    return c;
  }

  CompanyConfig before_;
};

TEST_F(CompanyApplierTest, UpdateTakesTheIdentityFieldsTheServerSendsAndKeepsTheRest) {
  struct Case {
    const char* what;
    Json data;
    std::function<void(CompanyConfig&)> change;
  };
  // Each change lists just the fields that may move. A name alone leaves address, phone and nit;
  // an empty name replaces "Local", since only an absent key means unchanged. The last change is
  // empty: a ticket flag sent as false must leave the stored true.
  const std::vector<Case> cases = {
      {"only a name", {{"name", "Servidor"}}, [](CompanyConfig& c) { c.name = "Servidor"; }},
      {"an empty name is a value", {{"name", ""}}, [](CompanyConfig& c) { c.name = ""; }},
      {"every identity field",
       {{"id", "co-1"}, {"name", "N"}, {"address", "Av 2"}, {"phone", "222"}, {"nit", "901"}},
       [](CompanyConfig& c) {
         c.name = "N";
         c.address = "Av 2";
         c.phone = "222";
         c.nit = "901";
       }},
      {"installation fields are not taken",
       {{"printerName", "Otra"},
        {"kitchenPrinterName", "Otra cocina"},
        {"pin", "0000"},
        {"orderProduct", "code"},
        {"lastSync", "2030-01-01T00:00:00Z"},
        {"ticket", {{"printDeliveryDefault", false}}},
        {"unknownKey", 1}},
       [](CompanyConfig&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case starts from the same company, or the name taken in one would be part of the next.
    reset_company();
    ASSERT_TRUE(apply(SyncModule::Company, SyncEventType::UPDATE, c.data));
    EXPECT_EQ(business::company_from_settings(), expected(c.change));
    // Running it again changes nothing more.
    ASSERT_TRUE(apply(SyncModule::Company, SyncEventType::UPDATE, c.data));
    EXPECT_EQ(business::company_from_settings(), expected(c.change));
  }
  EXPECT_EQ(outbox_count(), 0);
}

TEST_F(CompanyApplierTest, OtherTypesAndUnreadableDataLeaveTheSettings) {
  // The name sent is valid, so the settings stay because of the type and not because of the data.
  for (auto type : {SyncEventType::CREATE, SyncEventType::DELETE, SyncEventType::EXTRA}) {
    output().clear();
    EXPECT_TRUE(apply(SyncModule::Company, type, Json{{"name", "Servidor"}}));
    EXPECT_THAT(plain_out(), ElementsAre("Evento no manejado en company"));
  }
  // Two values that are no object, and an object whose name is not a text.
  for (const Json& data : {Json("Servidor"), Json(5), Json{{"name", 5}}}) {
    SCOPED_TRACE(data.dump());
    auto result = apply(SyncModule::Company, SyncEventType::UPDATE, data);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), Kind::ParseError);
  }
  // Checked once after both loops, with no reset between them, so a write by any of the events
  // would show.
  EXPECT_EQ(business::company_from_settings(), before_);
}

}  // namespace
}  // namespace belmo::sync::test
