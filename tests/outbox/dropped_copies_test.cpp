/*
 * Checks how the till treats a sale that the server answers as duplicated. Two plain suites cover
 * the JSON side: completing a payload's order id and reading the outcome from a reply. The fixture
 * suites then use a real business database: recording a copy writes dropped_sale_copies, removes
 * the sale's queued voids and wakes its parked create, while the cashier is told through an event
 * and an error line. The helpers count rows on fresh connections, so they see committed work.
 */
#include "outbox/dropped_copies.hpp"

#include "outbox/neighbours.hpp"

#include "outbox_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace belmo::outbox::test {
namespace {

TEST(AddOrderIdFromIdPrefix, AddsTheOrderIdOnlyWhereItIsMissing) {
  // The changed object is written out again with nlohmann::json's sorted keys, so "id" moves ahead
  // of "items" in the result.
  EXPECT_EQ(add_order_id_from_id_prefix(R"({"items":[],"id":"order-42"})"),
            R"({"id":"order-42","items":[],"orderId":"42"})");
  // These must come back byte for byte: parsing and dumping the first again would lose the space
  // after its comma. A null orderId counts as present, "order-" leaves no id after the prefix, and
  // text that is no JSON object passes through without an error.
  const std::vector<std::string> unchanged = {
      R"({"id":"order-42", "orderId":null})",
      R"({"id":"order-42","orderId":"7"})",
      R"({"id": "sale-1"})",
      R"({"id":"order-"})",
      R"({"id":42})",
      R"({"name":"x"})",
      R"(["order-1"])",
      "no es json",
      "",
  };
  for (const auto& text : unchanged) EXPECT_EQ(add_order_id_from_id_prefix(text), text) << text;
}

TEST(DuplicatedOrderId, ReadsTheOutcomeOfTheReplyOrItsResult) {
  using nlohmann::json;
  // Three answers are told apart: nullopt means no duplicate, an empty string means a duplicate
  // whose order id is absent or not text, and anything else is the id.
  EXPECT_EQ(duplicated_order_id(json{{"result", {{"outcome", "duplicated"}, {"orderId", "42"}}}}), "42");
  EXPECT_EQ(duplicated_order_id(json{{"outcome", "duplicated"}}), "");
  EXPECT_EQ(duplicated_order_id(json{{"outcome", "duplicated"}, {"orderId", 42}}), "");
  EXPECT_EQ(duplicated_order_id(json{{"outcome", "accepted"}}), std::nullopt);
  // An object under "result" is read in place of the outer reply, so the outer "duplicated" does
  // not count; the "x" in the next case is no object, and there the outer outcome is used.
  EXPECT_EQ(duplicated_order_id(json{{"result", {{"id", "s1"}}}, {"outcome", "duplicated"}}), std::nullopt);
  EXPECT_EQ(duplicated_order_id(json{{"result", "x"}, {"outcome", "duplicated"}}), "");
  EXPECT_EQ(duplicated_order_id(json("duplicated")), std::nullopt);
  EXPECT_EQ(duplicated_order_id(json()), std::nullopt);
}

class DroppedCopiesTest : public OutboxTest {
 protected:
  std::int64_t copies() { return scalar("SELECT COUNT(*) FROM dropped_sale_copies"); }
  std::int64_t voids_of(const std::string& sale) {
    return scalar("SELECT COUNT(*) FROM outbox WHERE entity = 'sale' AND op = 'delete' AND entity_id = '" + sale +
                  "'");
  }
};

TEST_F(DroppedCopiesTest, RecordingACopyRemovesItsVoidsOnceAndKeepsTheFirstRecord) {
  queue_row("sale", "order-42", "create", sale_payload("order-42"));
  queue_row("sale", "order-42", "delete", "order-42");
  queue_row("sale", "order-42", "delete", "order-42");
  auto conn = connect();
  record_dropped_sale_copy(conn, "order-42", "42");
  EXPECT_EQ(voids_of("order-42"), 0);
  EXPECT_EQ(outbox_count(), 1);  // the create stays
  EXPECT_TRUE(output().wait_for_line(support::CapturedOutput::Stream::Out,
                                     "Venta order-42: copia descartada por el servidor, su anulación no se sube (2 "
                                     "fila(s))"));
  // A second recording without an order id must neither add a row nor wipe the stored "42".
  record_dropped_sale_copy(conn, "order-42", std::nullopt);
  EXPECT_EQ(copies(), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM dropped_sale_copies WHERE order_id = '42'"), 1);
  EXPECT_EQ(dropped_sale_ids(conn), (std::unordered_set<std::string>{"order-42"}));
}

// The server's sale a pull read before the answer waits parked; the answer
// that makes the sale a copy wakes it, and only it, and asks for a pull.
TEST_F(DroppedCopiesTest, RecordingACopyWakesTheParkedCreateOfItsSaleAndAsksForAPull) {
  auto conn = connect();
  struct Parked {
    const char* id;
    const char* type;
    const char* sale;
  };
  // "order-420" begins with "order-42", so a match by prefix or substring would wake ev-2 as well;
  // ev-3 names the right sale but is no create.
  for (const Parked& parked : {Parked{"ev-1", "CREATE", "order-42"}, Parked{"ev-2", "CREATE", "order-420"},
                               Parked{"ev-3", "UPDATE", "order-42"}}) {
    const std::string payload = nlohmann::json{{"id", parked.id},
                                               {"module", "SALE"},
                                               {"type", parked.type},
                                               {"createdAt", "2026-12-01T10:00:00Z"},
                                               {"data", {{"id", parked.sale}}}}
                                    .dump();
    ASSERT_TRUE(conn.execute_with("INSERT INTO parked_events (event_id, seq, module, type, payload, error, attempts, "
                                  "parked_at) VALUES (?, 1, 'SALE', ?, ?, 'espera', 1, '2026-12-01T10:00:00Z')",
                                  std::string(parked.id), std::string(parked.type), payload));
  }
  pull_requested().store(false);
  record_dropped_sale_copy(conn, "order-42", "42");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM parked_events WHERE woken = 1 AND event_id = 'ev-1'"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM parked_events WHERE woken = 1"), 1);
  EXPECT_TRUE(take_pull_requested());

  // A copy recorded again finds nothing more to wake.
  record_dropped_sale_copy(conn, "order-42", "42");
  EXPECT_FALSE(take_pull_requested());
}

TEST_F(DroppedCopiesTest, AnOrdinarySaleIsNeverRecorded) {
  queue_row("sale", "s1", "delete", "s1");
  auto conn = connect();
  // An order id is passed, yet "s1" lacks the "order-" prefix, so nothing is recorded and its void
  // stays queued.
  record_dropped_sale_copy(conn, "s1", "42");
  EXPECT_EQ(copies(), 0);
  EXPECT_EQ(voids_of("s1"), 1);
  EXPECT_FALSE(is_dropped_sale_copy("s1"));
  // Asking can itself delete voids, as the next test shows for a known copy, so the count is
  // checked again after the question.
  EXPECT_EQ(voids_of("s1"), 1);
}

TEST_F(DroppedCopiesTest, AKnownCopyAnswersTrueAndLosesAVoidQueuedLater) {
  auto conn = connect();
  record_dropped_sale_copy(conn, "order-7", "");
  // An empty order id is stored as NULL, not as "" or as the "7" of the sale id.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM dropped_sale_copies WHERE order_id IS NULL"), 1);
  queue_row("sale", "order-7", "delete", "order-7");
  EXPECT_TRUE(is_dropped_sale_copy("order-7"));
  EXPECT_EQ(voids_of("order-7"), 0);
  EXPECT_EQ(copies(), 1);
  EXPECT_FALSE(is_dropped_sale_copy("order-8"));
}

TEST_F(DroppedCopiesTest, TheCashierHearsOfTheCopyWithTheOrderNumber) {
  exec("INSERT INTO orders (id, created_at, destination) VALUES ('42', '2027-01-01T00:00:00+00:00', 'Mesa')");
  exec("UPDATE orders SET order_number = ' 17 ' WHERE id = '42'");
  auto conn = connect();
  // With no order id given, "42" is taken from "order-42" and used to look up the order, whose
  // padded ' 17 ' must appear trimmed as "#17".
  notify_sale_duplicate_dropped(&conn, "order-42", std::nullopt);
  const std::string message =
      "La orden #17 ya había sido cobrada en otra caja; esta venta no se registró en el servidor. Revisa el dinero "
      "recibido.";
  EXPECT_TRUE(output().wait_for_line(support::CapturedOutput::Stream::Err, "[ventas] " + message));
  const auto sent = events("sale-duplicate-dropped");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (nlohmann::json{{"saleId", "order-42"}, {"orderId", "42"}, {"message", message},
                                     {"businessId", kBusiness}}));
}

TEST_F(DroppedCopiesTest, WithoutAnOrderNumberTheLabelIsTheGivenOrderId) {
  change_settings([](config::Config& c) { c.business_id.reset(); });
  // The given "99" wins over the "42" in the sale id, and without a connection no order number can
  // be looked up, so the label is the bare id with no "#".
  notify_sale_duplicate_dropped(nullptr, "order-42", "99");
  const auto sent = events("sale-duplicate-dropped");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["orderId"], "99");
  EXPECT_EQ(sent[0]["businessId"], nullptr);
  EXPECT_NE(sent[0]["message"].get<std::string>().find("La orden 99 ya había"), std::string::npos);
  // Neither call yields an order id: nothing follows the prefix in "order-", and "s1" has no
  // prefix. Both must stay silent.
  notify_sale_duplicate_dropped(nullptr, "order-", std::nullopt);
  notify_sale_duplicate_dropped(nullptr, "s1", std::nullopt);
  EXPECT_EQ(events("sale-duplicate-dropped").size(), 1u);
}

TEST_F(DroppedCopiesTest, OurOwnSecondCopyAnsweredDuplicatedRaisesNoAlarm) {
  queue_row("sale", "order-42", "delete", "order-42");
  auto conn = connect();
  // Both calls in this test pass the same ids, so the origin alone decides. Here the server holds
  // this very sale, and dropping its void would leave a cancelled sale standing there.
  handle_duplicated_sale(conn, "order-42", "42", DuplicateOrigin::OwnEarlierUpload);
  EXPECT_EQ(copies(), 0);
  EXPECT_EQ(voids_of("order-42"), 1);  // the void of our own sale still goes up
  EXPECT_TRUE(events("sale-duplicate-dropped").empty());
  EXPECT_EQ(output().err().find("[ventas]"), std::string::npos);

  handle_duplicated_sale(conn, "order-42", "42", DuplicateOrigin::OtherTill);
  EXPECT_EQ(copies(), 1);
  EXPECT_EQ(voids_of("order-42"), 0);
  EXPECT_EQ(events("sale-duplicate-dropped").size(), 1u);
}

}  // namespace
}  // namespace belmo::outbox::test
