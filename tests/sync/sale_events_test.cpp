// Remote sale events applied to the open business: creates (lists, sales
// without id, echoes of this till's own sales, archived sales, the closing
// markers of order sales), updates (credit-note and invoice state, a voided
// status kept) and deletes (the local void). Every event is applied as the
// pipeline does it, with outbox writes suppressed, and applying it twice
// must leave the state of one run.
#include "config/business_settings.hpp"
#include "support/compared_times.hpp"
#include "db/pool.hpp"
#include "db/sales_database.hpp"
#include "modules/sales/repository.hpp"
#include "outbox/queue.hpp"
#include "records/sync_event.hpp"
#include "sync/apply/element.hpp"
#include "sync/apply/sale_events.hpp"

#include "../outbox/outbox_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>

namespace belmo::sync {
namespace {

using http::CommandError;
using Json = nlohmann::json;

class SaleEventsTest : public outbox::test::OutboxTest {
 protected:
  void SetUp() override {
    OutboxTest::SetUp();
    auto history = db::init_sales_database();
    ASSERT_TRUE(history.has_value()) << history.error();
    auto main = db::get_pool();
    ASSERT_TRUE(main.has_value()) << main.error();
    auto sales_pool = db::get_sales_pool();
    ASSERT_TRUE(sales_pool.has_value()) << sales_pool.error();
    main_ = *main;
    history_ = *sales_pool;
    insert_product("P1", "Arepa");
    insert_product("P2", "Jugo");
    exec("INSERT INTO ingredients (id, name, stock) VALUES ('a', 'Arina', 10), ('b', 'Fruta', 10), ('c', 'Azúcar', 10)");
    exec("INSERT INTO recipes (product_id, ingredient_id, quantity) VALUES ('P1', 'a', 1), ('P2', 'b', 0.5), "
         "('P2', 'c', 0.2)");
    output().clear();
  }
  void TearDown() override {
    main_.reset();
    history_.reset();
    settle_background_work();
    OutboxTest::TearDown();
  }

  ApplyResult apply(records::SyncEventType type, Json data, std::optional<std::int64_t> seq = std::nullopt) {
    records::Event event;
    event.id = "ev-1";
    event.module = records::SyncModule::Sale;
    event.type = type;
    event.data = std::move(data);
    event.seq = seq;
    return outbox::with_outbox_suppressed([&] { return apply_element_event(event); });
  }

  static Json item(const std::string& product, int quantity, int price = 3000) {
    return {{"productId", product}, {"productName", product + " name"}, {"productUnitPrice", price},
            {"quantity", quantity}};
  }
  static Json sale(const std::string& id, Json items) {
    return {{"id", id}, {"items", std::move(items)}, {"destination", "Mesa"}, {"createdAt", "2027-01-15T12:00:00Z"}};
  }

  // A sale stored as this till stores it (own: made here, with its mark and
  // upload row).
  void store_local(const std::string& id, Json items, bool own) {
    auto create = records::sale_create_from_json_value(sale(id, std::move(items)));
    ASSERT_TRUE(create.has_value()) << create.error().message;
    auto stored = sales::store_sale(sales::SaleRepository(main_), *create, own, false, {});
    ASSERT_TRUE(stored.has_value());
  }

  std::string items_of(const std::string& sale_id) {
    return text("SELECT group_concat(product_id || 'x' || quantity || '@' || product_unit_price, ',') FROM (SELECT * "
                "FROM sale_items WHERE sale_id = '" + sale_id + "' ORDER BY product_id, quantity)");
  }
  void history_exec(const std::string& sql) {
    auto c = history_->acquire();
    ASSERT_TRUE(c.has_value());
    auto done = (*c)->execute(sql);
    ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().text();
    if (support::writes_creation_times(sql)) support::fill_compared_times(**c);
  }
  std::string history_text(const std::string& sql) {
    auto c = history_->acquire();
    if (!c) return "<no pool>";
    auto v = (*c)->query_optional(sql, [](const db::Row& r) { return r.is_null(0) ? std::string("NULL") : r.text(0); });
    return v && *v ? **v : std::string("<none>");
  }

  db::SharedPool main_;
  db::SharedPool history_;
};

// ---- CREATE ----

TEST_F(SaleEventsTest, ListSkipsTheSaleWithoutIdAndAppliesTheOthersOnce) {
  Json data = Json::array({sale("s1", Json::array({item("P1", 2)})), sale("", Json::array({item("P1", 1)})),
                           sale("s3", Json::array({item("P2", 1)}))});
  data[2]["createdAt"] = "2027-01-15T17:00:00+05:00";
  ASSERT_TRUE(apply(records::SyncEventType::CREATE, data).has_value());
  // Another till's time is kept as it was sent, beside its compared copy.
  EXPECT_EQ(text("SELECT created_at || ' ' || created_at_utc FROM sales WHERE id = 's3'"),
            "2027-01-15T17:00:00+05:00 2027-01-15T12:00:00+00:00");
  EXPECT_NE(output().err().find("Evento CREATE de venta sin id, se omite (no se puede deduplicar): "),
            std::string::npos)
      << output().err();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sales"), 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sales WHERE synced_at IS NOT NULL"), 2);
  EXPECT_EQ(items_of("s1"), "P1x2@3000");
  EXPECT_EQ(items_of("s3"), "P2x1@3000");
  EXPECT_DOUBLE_EQ(stock("a"), 8);
  EXPECT_DOUBLE_EQ(stock("b"), 9.5);
  EXPECT_EQ(text("SELECT source || ' ' || lines FROM sale_stock_effects WHERE sale_id = 's1'"), "local {\"a\":2.0}");
  // Another till's sale is neither marked as this till's nor uploaded.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM own_order_sales"), 0);
  EXPECT_EQ(outbox_count(), 0);

  // A replayed page: one sale each, one deduction.
  ASSERT_TRUE(apply(records::SyncEventType::CREATE, data).has_value());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sales"), 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sale_items"), 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sale_stock_effects"), 2);
  EXPECT_DOUBLE_EQ(stock("a"), 8);
  EXPECT_DOUBLE_EQ(stock("b"), 9.5);
}

TEST_F(SaleEventsTest, UnreadableCreateIsDroppedAsApplied) {
  ASSERT_TRUE(apply(records::SyncEventType::CREATE, Json{{"id", "s1"}}).has_value());
  EXPECT_NE(output().err().find("Failed to deserialize sale for CREATE sync event: "), std::string::npos);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sales"), 0);
}

TEST_F(SaleEventsTest, EchoOfOwnSaleIsNotStoredTwiceAndLosesTheSkippedIngredients) {
  store_local("own-1", Json::array({item("P1", 1), item("P2", 2)}), true);
  ASSERT_EQ(text("SELECT lines FROM sale_stock_effects WHERE sale_id = 'own-1'"), R"({"a":1.0,"b":1.0,"c":0.4})");
  const std::int64_t queued = outbox_count();

  Json echo = sale("own-1", Json::array({item("P1", 1), item("P2", 2)}));
  echo["stockSkippedByCount"] = {{"b", 1}};
  ASSERT_TRUE(apply(records::SyncEventType::CREATE, echo).has_value());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sales"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sale_items"), 2);
  EXPECT_TRUE(sale_synced_at("own-1").has_value());
  EXPECT_EQ(text("SELECT lines || ' ' || server_ingredients FROM sale_stock_effects WHERE sale_id = 'own-1'"),
            R"({"a":1.0,"c":0.4} ["b"])");
  // The server did not take "b" for this sale (a count that saw it gone
  // came first): the stock leaves it out too, and the count governs once it
  // is here. Nothing new is queued.
  EXPECT_DOUBLE_EQ(stock("b"), 10);
  EXPECT_EQ(outbox_count(), queued);
}

TEST_F(SaleEventsTest, ArchivedSaleIsNotBroughtBack) {
  history_exec(
      "INSERT INTO sales (id, created_at, status, total, destination) VALUES ('old-1', '2027-01-01T12:00:00Z', 1, "
      "3000, 'Mesa')");
  ASSERT_TRUE(apply(records::SyncEventType::CREATE, sale("old-1", Json::array({item("P1", 1)}))).has_value());
  EXPECT_EQ(output().err(), "");
  EXPECT_EQ(output().out(), "");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sales"), 0);
  EXPECT_DOUBLE_EQ(stock("a"), 10);
}

// A history that cannot be asked is no proof that the sale is not archived
// there: the event fails (and is parked) instead of storing the sale and
// deducting its stock a second time.
TEST_F(SaleEventsTest, FailedHistoryLookupFailsTheEventWithoutStoringTheSale) {
  history_exec("DROP TABLE sales");
  auto result = apply(records::SyncEventType::CREATE, sale("old-1", Json::array({item("P1", 1)})));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), CommandError::unknown());
  EXPECT_NE(output().err().find("No se pudo consultar si existe la venta old-1: "), std::string::npos)
      << output().err();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sales"), 0);
  EXPECT_DOUBLE_EQ(stock("a"), 10);
}

// ---- closing markers of order sales ----

class SaleMarkerTest : public SaleEventsTest {
 protected:
  void SetUp() override {
    SaleEventsTest::SetUp();
    // The marker written when another till closed order A1: P1 x2 deducted.
    store_local("order-A1", Json::array({item("P1", 2)}), false);
    exec(R"(UPDATE sale_stock_effects SET lines = '{"a":2,"c":0.1}' WHERE sale_id = 'order-A1')");
    item_ids_ = text("SELECT group_concat(id) FROM sale_items WHERE sale_id = 'order-A1'");
    output().clear();
  }
  std::string item_ids_;
};

TEST_F(SaleMarkerTest, RealSaleReplacesTheMarkersItemsStockAndEffect) {
  Json real = sale("order-A1", Json::array({item("P1", 2), item("P2", 1)}));
  real["paymentMethod"] = 2;
  ASSERT_TRUE(apply(records::SyncEventType::CREATE, real).has_value());
  EXPECT_NE(output().out().find("[sync] venta order-A1: el marcador del cierre se reemplazó por la venta real"),
            std::string::npos)
      << output().out();
  EXPECT_EQ(items_of("order-A1"), "P1x2@3000,P2x1@3000");
  EXPECT_EQ(text("SELECT COUNT(*) FROM sale_items WHERE sale_id = 'order-A1' AND id = '" + item_ids_ + "'"), "0");
  EXPECT_DOUBLE_EQ(stock("a"), 8);
  EXPECT_DOUBLE_EQ(stock("b"), 9.5);
  EXPECT_DOUBLE_EQ(stock("c"), 9.8);
  // Six decimals: 0.1 raised by 0.2 is stored as 0.3.
  EXPECT_EQ(text("SELECT lines FROM sale_stock_effects WHERE sale_id = 'order-A1'"), R"({"a":2.0,"b":0.5,"c":0.3})");
  EXPECT_EQ(scalar("SELECT payment_method FROM sales WHERE id = 'order-A1'"), 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sales"), 1);

  // The same event again: the items already match, nothing moves.
  output().clear();
  ASSERT_TRUE(apply(records::SyncEventType::CREATE, real).has_value());
  EXPECT_EQ(output().out().find("marcador del cierre"), std::string::npos);
  EXPECT_DOUBLE_EQ(stock("b"), 9.5);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sale_items"), 2);
}

TEST_F(SaleMarkerTest, SameItemsInAnotherOrderOrAnOwnOrderSaleAreLeftAlone) {
  // Same lines, reordered and renamed: not a change.
  exec("DELETE FROM sale_items WHERE sale_id = 'order-A1'");
  exec("INSERT INTO sale_items (id, product_id, product_unit_price, product_name, quantity, sale_id) VALUES "
       "('i1', 'P1', 3000, 'x', 2, 'order-A1'), ('i2', 'P2', 3000, 'y', 1, 'order-A1')");
  ASSERT_TRUE(apply(records::SyncEventType::CREATE,
                    sale("order-A1", Json::array({item("P2", 1), item("P1", 2)})))
                  .has_value());
  EXPECT_EQ(output().out().find("marcador del cierre"), std::string::npos);
  EXPECT_EQ(text("SELECT group_concat(id) FROM (SELECT id FROM sale_items ORDER BY id)"), "i1,i2");
  EXPECT_DOUBLE_EQ(stock("a"), 8);

  // This till's own order sale is never a marker. While its upload is
  // unanswered, a server's sale of the order that names no till may be
  // another till's or this one's: the event fails, writing nothing, to be
  // applied once the answer says.
  store_local("order-B2", Json::array({item("P1", 1)}), true);
  output().clear();
  const Json server_sale = sale("order-B2", Json::array({item("P1", 1), item("P2", 3)}));
  auto unanswered = apply(records::SyncEventType::CREATE, server_sale);
  ASSERT_FALSE(unanswered.has_value());
  EXPECT_NE(http::command_error_debug_fmt(unanswered.error()).find("aún no tiene respuesta"), std::string::npos);
  EXPECT_FALSE(sale_synced_at("order-B2").has_value());
  EXPECT_EQ(items_of("order-B2"), "P1x1@3000");
  exec("DELETE FROM outbox WHERE entity = 'sale' AND entity_id = 'order-B2'");  // answered as ours
  ASSERT_TRUE(apply(records::SyncEventType::CREATE, server_sale).has_value());
  EXPECT_EQ(output().out().find("marcador del cierre"), std::string::npos);
  EXPECT_EQ(items_of("order-B2"), "P1x1@3000");
  EXPECT_DOUBLE_EQ(stock("b"), 10);
}

// Once the server places the real sale, the marker deducts what the server
// deducted: the recipe its order had in force there, not the one this till
// had when it wrote the marker. Left as they were, the marker's lines would
// keep this till's stock apart from the server's until the next count.
TEST_F(SaleMarkerTest, ThePlacedSaleDeductsByTheRecipeTheServerHadAtItsPlace) {
  exec("INSERT INTO recipe_versions (product_id, seq, ingredient_id, quantity) VALUES ('P1', 5, 'a', 3)");
  ASSERT_TRUE(apply(records::SyncEventType::CREATE, sale("order-A1", Json::array({item("P1", 2)})), 9).has_value());
  EXPECT_EQ(output().out().find("marcador del cierre"), std::string::npos);
  EXPECT_EQ(items_of("order-A1"), "P1x2@3000");
  EXPECT_EQ(text("SELECT lines FROM sale_stock_effects WHERE sale_id = 'order-A1'"), R"({"a":6.0})");
  EXPECT_DOUBLE_EQ(stock("a"), 4);
}

TEST_F(SaleMarkerTest, FailedReplacementWritesNothing) {
  // The recipes cannot be read half way through the replacement.
  exec("DROP TABLE recipes");
  auto result = apply(records::SyncEventType::CREATE,
                      sale("order-A1", Json::array({item("P1", 2), item("P2", 1)})));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), CommandError::unknown());
  EXPECT_NE(output().err().find("No se pudo reemplazar el marcador de venta: "), std::string::npos);
  EXPECT_EQ(items_of("order-A1"), "P1x2@3000");
  EXPECT_DOUBLE_EQ(stock("a"), 8);
}

// A copy this till voided and whose stock the void kept, once the server
// answered it a copy: the server's sale arrives active, paid otherwise and
// with other items, and the local sale becomes it whole, the kept
// deduction moved to the server's items.
TEST_F(SaleEventsTest, ADroppedCopyVoidedHereBecomesTheServersWholeSale) {
  store_local("order-C3", Json::array({item("P1", 1)}), true);
  ASSERT_DOUBLE_EQ(stock("a"), 9);
  exec("UPDATE sales SET status = 0, payment_method = 0 WHERE id = 'order-C3'");
  exec("UPDATE sale_stock_effects SET restored_at = '2027-01-15T12:05:00Z', outcome = 'kept' WHERE sale_id = "
       "'order-C3'");
  exec("DELETE FROM outbox WHERE entity_id = 'order-C3'");
  exec("INSERT INTO dropped_sale_copies (sale_id, order_id, dropped_at) VALUES ('order-C3', 'C3', "
       "'2027-01-15T12:06:00Z')");
  output().clear();

  Json server_sale = sale("order-C3", Json::array({item("P2", 2, 2500)}));
  server_sale["paymentMethod"] = 1;
  ASSERT_TRUE(apply(records::SyncEventType::CREATE, server_sale).has_value());
  EXPECT_EQ(scalar("SELECT status FROM sales WHERE id = 'order-C3'"), 1);
  EXPECT_EQ(scalar("SELECT payment_method FROM sales WHERE id = 'order-C3'"), 1);
  EXPECT_EQ(items_of("order-C3"), "P2x2@2500");
  EXPECT_DOUBLE_EQ(stock("a"), 10);
  EXPECT_DOUBLE_EQ(stock("b"), 9);
  EXPECT_DOUBLE_EQ(stock("c"), 9.6);
  EXPECT_NE(output().out().find("la venta toma los productos del servidor"), std::string::npos);
  // What was charged here stays on the copy's row.
  EXPECT_EQ(scalar("SELECT charged_total FROM dropped_sale_copies WHERE sale_id = 'order-C3'"), 3000);
}

// ---- UPDATE ----

struct CreditNoteCase {
  const char* name;
  Json members;  // merged into the update's data
  std::string expected;  // credit_note_status / credit_note_error in both databases
};

TEST_F(SaleEventsTest, UpdateCarriesTheCreditNoteStateOnlyWhenItsKeyIsPresent) {
  const std::vector<CreditNoteCase> cases = {
      {"absent", Json::object(), "pending/old"},
      {"null", {{"creditNoteStatus", nullptr}}, "NULL/NULL"},
      {"null with an error", {{"creditNoteStatus", nullptr}, {"creditNoteError", "rechazada"}}, "NULL/rechazada"},
      {"text", {{"creditNoteStatus", "issued"}}, "issued/NULL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM sales");
    history_exec("DELETE FROM sales");
    exec("INSERT INTO sales (id, created_at, status, destination, credit_note_status, credit_note_error) VALUES "
         "('s1', '2027-01-15T12:00:00Z', 1, 'Mesa', 'pending', 'old')");
    history_exec("INSERT INTO sales (id, created_at, status, total, destination, credit_note_status, "
                 "credit_note_error) VALUES ('s1', '2027-01-15T12:00:00Z', 1, 0, 'Mesa', 'pending', 'old')");
    Json data = {{"id", "s1"},          {"createdAt", "2027-01-15T12:00:00Z"}, {"status", 1}, {"paymentMethod", 3},
                 {"note", "mesa 4"},    {"destination", "Llevar"},            {"items", Json::array()}};
    data.update(c.members);
    ASSERT_TRUE(apply(records::SyncEventType::UPDATE, data).has_value());
    const std::string sql = "SELECT IFNULL(credit_note_status, 'NULL') || '/' || IFNULL(credit_note_error, 'NULL') "
                            "FROM sales WHERE id = 's1'";
    EXPECT_EQ(text(sql), c.expected);
    EXPECT_EQ(history_text(sql), c.expected);
    EXPECT_EQ(text("SELECT payment_method || ' ' || note || ' ' || destination FROM sales"), "3 mesa 4 Llevar");
  }
}

TEST_F(SaleEventsTest, UpdateWhoseCreditNoteDatabaseSqliteRefusesStillReachesTheHistory) {
  exec("INSERT INTO sales (id, created_at, status, destination) VALUES ('s1', '2027-01-15T12:00:00Z', 1, 'Mesa')");
  history_exec("INSERT INTO sales (id, created_at, status, total, destination) VALUES ('s1', "
               "'2027-01-15T12:00:00Z', 1, 0, 'Mesa')");
  exec("CREATE TRIGGER refuse_credit_note BEFORE UPDATE OF credit_note_status ON sales "
       "BEGIN SELECT RAISE(ABORT, 'sin nota'); END");
  const Json data = {{"id", "s1"},         {"createdAt", "2027-01-15T12:00:00Z"}, {"status", 1},
                     {"paymentMethod", 2}, {"destination", "Mesa"},              {"items", Json::array()},
                     {"creditNoteStatus", "issued"}};
  ASSERT_TRUE(apply(records::SyncEventType::UPDATE, data).has_value()) << "a credit-note write is only a warning";
  EXPECT_EQ(scalar("SELECT payment_method FROM sales WHERE id = 's1'"), 2) << "the header was written first";
  EXPECT_EQ(scalar("SELECT credit_note_status IS NULL FROM sales WHERE id = 's1'"), 1);
  EXPECT_EQ(history_text("SELECT credit_note_status FROM sales WHERE id = 's1'"), "issued");
  EXPECT_NE((output().out() + output().err()).find("no se pudo guardar el estado de la nota crédito de s1"), std::string::npos)
      << output().out() << output().err();
}

TEST_F(SaleEventsTest, UpdateKeepsAVoidedStatusAndRecordsTheInvoiceInTheHistory) {
  exec("INSERT INTO sales (id, created_at, status, destination) VALUES ('s1', '2027-01-15T12:00:00Z', 0, 'Mesa')");
  history_exec("INSERT INTO sales (id, created_at, status, total, destination) VALUES ('s1', "
               "'2027-01-15T12:00:00Z', 0, 0, 'Mesa')");
  const Json data = {{"id", "s1"},       {"createdAt", "2027-01-15T12:00:00Z"}, {"status", 1},
                     {"paymentMethod", 0}, {"destination", "Mesa"},              {"items", Json::array()},
                     {"electronicInvoiceId", "FE-9"}};
  ASSERT_FALSE(config::is_invoicing_business());
  ASSERT_TRUE(apply(records::SyncEventType::UPDATE, data).has_value());
  EXPECT_EQ(scalar("SELECT status FROM sales WHERE id = 's1'"), 0);
  EXPECT_EQ(text("SELECT electronic_invoice_id FROM sales"), "FE-9");
  EXPECT_EQ(history_text("SELECT electronic_invoice_id FROM sales"), "FE-9");
  EXPECT_TRUE(config::is_invoicing_business());

  // The history cannot take the invoice: the event fails, to be retried.
  history_exec("DROP TABLE sales");
  auto failed = apply(records::SyncEventType::UPDATE, data);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), CommandError::unknown());
  EXPECT_NE(output().err().find("Anular venta (anotar la factura en el histórico): "), std::string::npos);

  auto unreadable = apply(records::SyncEventType::UPDATE, Json{{"id", "s1"}});
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error(), CommandError::parse_error());
}

// ---- DELETE and other types ----

TEST_F(SaleEventsTest, DeleteVoidsTheSaleOnceAndReportsWhatItFound) {
  store_local("s1", Json::array({item("P1", 2)}), false);
  output().clear();
  ASSERT_TRUE(apply(records::SyncEventType::DELETE, Json("s1")).has_value());
  EXPECT_NE(output().out().find("Venta s1 anulada por sync"), std::string::npos) << output().out();
  EXPECT_EQ(scalar("SELECT status FROM sales WHERE id = 's1'"), 0);
  EXPECT_EQ(outbox_count(), 0);
  // No stock choice: the backend's own stock return settles the stock.
  EXPECT_DOUBLE_EQ(stock("a"), 8);

  output().clear();
  ASSERT_TRUE(apply(records::SyncEventType::DELETE, Json("s1")).has_value());
  EXPECT_EQ(output().out().find("anulada por sync"), std::string::npos) << output().out();
  EXPECT_EQ(scalar("SELECT status FROM sales WHERE id = 's1'"), 0);
  EXPECT_EQ(outbox_count(), 0);

  ASSERT_TRUE(apply(records::SyncEventType::DELETE, Json("nobody")).has_value());
  EXPECT_NE(output().out().find("Venta nobody anulada por sync: no existe localmente, nada que hacer"),
            std::string::npos);

  auto object = apply(records::SyncEventType::DELETE, Json{{"id", "s1"}});
  ASSERT_FALSE(object.has_value());
  EXPECT_EQ(object.error(), CommandError::parse_error());
}

TEST_F(SaleEventsTest, ExtraEventIsNotHandled) {
  ASSERT_TRUE(apply(records::SyncEventType::EXTRA, Json("s1")).has_value());
  EXPECT_NE(output().out().find("Evento no manejado en sales"), std::string::npos);
}

}  // namespace
}  // namespace belmo::sync
