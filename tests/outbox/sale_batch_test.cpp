#include "outbox/sale_batch.hpp"

#include "outbox/direct.hpp"
#include "outbox/drain.hpp"
#include "outbox/readiness.hpp"
#include "outbox_fixture.hpp"

#include "db/pool.hpp"
#include "db/transaction.hpp"
#include "db/write_gate.hpp"
#include "json/dump.hpp"
#include "util/clock.hpp"
#include "util/time.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace belmo::outbox::test {
namespace {

using SaleBatchTest = OutboxTest;

TEST_F(SaleBatchTest, TwoHundredAndOneSalesGoUpInTwoRequestsInQueueOrder) {
  for (int i = 0; i < 201; ++i) queue_row("sale", fmt::format("s{}", i), "create", sale_payload(fmt::format("s{}", i)));
  ASSERT_TRUE(drain().has_value());
  const auto batches = backend_.requests("POST", "sales/batch");
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0].json_body()["sales"].size(), 200u);
  EXPECT_EQ(batches[0].json_body()["sales"][0]["id"], "s0");
  ASSERT_EQ(batches[1].json_body()["sales"].size(), 1u);
  EXPECT_EQ(batches[1].json_body()["sales"][0]["id"], "s200");
  EXPECT_EQ(outbox_count(), 0);
  EXPECT_EQ(backend_.count("POST", "sales"), 0u);
}

// The body is the one the parsed payloads written back compactly make, byte
// for byte, whatever order the stored keys are in: a sale stored in its
// record's order, an order's sale that gains its "orderId", one that has it,
// one whose float is left to the parser, and one whose text is unreadable
// (left in the queue, out of the body).
TEST_F(SaleBatchTest, TheBodyIsTheCompactSortedTextOfTheStoredPayloads) {
  const std::vector<std::pair<std::string, std::string>> stored = {
      {"s1", R"({"id":"s1","createdAt":"2027-01-15T12:00:00Z","status":1,"paymentMethod":2,"orderNumber":null,)"
             R"("note":"\"sin\" ñ","destination":"local","items":[{"id":"i1","productId":"p1","productName":"Café",)"
             R"("productUnitPrice":3500,"totalPrice":3500,"quantity":1,"saleId":"s1","status":1}]})"},
      {"order-o7", R"({"id":"order-o7","createdAt":"2027-01-15T12:00:00Z","destination":"mesa","items":[]})"},
      {"order-o8", R"({"orderId":"o8","id":"order-o8","items":[],"destination":"mesa"})"},
      {"s2", R"({"id":"s2", "items":[{"quantity":1.5,"productId":"p1"}],"destination":"local"})"},
      {"s3", R"({"id":"s3","items":[)"},
  };
  exec("INSERT INTO own_order_sales (sale_id, created_at) VALUES ('order-o7', 'x'), ('order-o8', 'x')");
  {
    auto c = connect();
    for (const auto& [id, text] : stored) {
      ASSERT_TRUE(enqueue(c, {"sale", id, "create", text}, {.next_attempt_at = util::now()}).has_value());
    }
  }
  ASSERT_TRUE(drain().has_value());
  const auto batches = backend_.requests("POST", "sales/batch");
  ASSERT_EQ(batches.size(), 1u);
  nlohmann::json sales = nlohmann::json::array();
  for (std::size_t i = 0; i + 1 < stored.size(); ++i) {
    nlohmann::json value = nlohmann::json::parse(stored[i].second);
    if (stored[i].first.starts_with("order-") && !value.contains("orderId")) {
      value["orderId"] = stored[i].first.substr(6);
    }
    sales.push_back(std::move(value));
  }
  EXPECT_EQ(batches[0].body, belmo::json::dump_compact(nlohmann::json{{"sales", sales}}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM outbox WHERE entity_id = 's3' AND attempts = 1"), 1);
}

// Writers that wait while a chunk is settled go in between its slices: every
// sale ends synced with its row gone, once, and every write of the other
// writers is kept.
TEST_F(SaleBatchTest, AChunkSettledWhileOtherWritersWaitKeepsEveryonesWork) {
  for (int i = 0; i < 200; ++i) {
    const std::string id = fmt::format("s{}", i);
    insert_sale(id);
    queue_row("sale", id, "create", sale_payload(id));
  }
  std::atomic<bool> done{false};
  std::atomic<int> written{0};
  std::vector<std::thread> others;
  for (int t = 0; t < 3; ++t) {
    others.emplace_back([&, t] {
      auto c = connect();
      for (int n = 0; !done.load(); ++n) {
        auto tx = db::Transaction::begin(c, db::TransactionKind::Immediate);
        if (!tx) continue;
        const std::string id = "other-" + std::to_string(t) + "-" + std::to_string(n);
        if (!c.execute_with("INSERT INTO sales (id, created_at, destination) VALUES (?, ?, 'local')", id,
                            util::to_rfc3339(util::now()))) {
          continue;
        }
        if (tx->commit()) ++written;
      }
    });
  }
  const bool drained = drain().has_value();
  done = true;
  for (auto& other : others) other.join();
  ASSERT_TRUE(drained);
  EXPECT_EQ(backend_.requests("POST", "sales/batch").size(), 1u);
  EXPECT_EQ(outbox_count(), 0);
  for (int i = 0; i < 200; ++i) EXPECT_TRUE(sale_synced_at(fmt::format("s{}", i)).has_value()) << i;
  auto c = connect();
  auto kept = c.query_one("SELECT COUNT(*) FROM sales WHERE id LIKE 'other-%'",
                          [](const db::Row& r) { return r.int64(0); });
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(*kept, written.load());
}

// How far the settlement goes while a sale waits for the write turn: every
// connection opened from here on reports its removals from the queue, and at
// the first removal of a settling statement a writer is set waiting at the
// gate (the removal waits until it is there); the rows removed from then
// until the writer is let in are counted.
struct SettlementProbe {
  enum State { Idle, Go, Waiting };
  std::atomic<int> state{Idle};
  std::atomic<int> removed{0};
  const db::Connection* gate = nullptr;  // a connection of the file, for its gate

  static void on_update(void*, int op, const char*, const char* table, sqlite3_int64) {
    SettlementProbe& probe = *current;
    if (op != SQLITE_DELETE || std::string_view(table) != "outbox") return;
    int idle = Idle;
    if (probe.state.compare_exchange_strong(idle, Go)) {
      while (db::waiting_writers(*probe.gate) == 0) std::this_thread::yield();
      probe.removed = 0;
      probe.state = Waiting;
    }
    if (probe.state.load() == Waiting) ++probe.removed;
  }
  static int on_open(sqlite3* db, const char**, const void*) {
    sqlite3_update_hook(db, &SettlementProbe::on_update, nullptr);
    return SQLITE_OK;
  }
  static inline SettlementProbe* current = nullptr;
};

// The settlement of a chunk lets a writer that waits (a sale being recorded)
// in within one slice of sales, whichever slice it comes in, and however
// many chunks: the sale never waits behind a whole chunk's settlement.
TEST_F(SaleBatchTest, AWaitingWriterGoesInWithinOneSliceOfTheSettlement) {
  constexpr int kSales = 400;
  for (int i = 0; i < kSales; ++i) {
    const std::string id = fmt::format("s{}", i);
    insert_sale(id);
    queue_row("sale", id, "create", sale_payload(id));
  }
  auto gate = connect();
  SettlementProbe probe;
  probe.gate = &gate;
  SettlementProbe::current = &probe;
  using Entry = void (*)();
  sqlite3_auto_extension(reinterpret_cast<Entry>(&SettlementProbe::on_open));
  db::close_pools();  // the drain's connections are opened anew, reporting

  std::atomic<bool> done{false};
  std::vector<int> seen;  // the rows removed while the writer waited, each time
  std::thread writer([&] {
    auto c = connect();
    for (int n = 0; !done.load(); ++n) {
      if (probe.state.load() == SettlementProbe::Idle) {
        std::this_thread::yield();
        continue;
      }
      auto tx = db::Transaction::begin(c, db::TransactionKind::Immediate);
      if (probe.state.load() == SettlementProbe::Waiting) seen.push_back(probe.removed.load());
      if (tx) {
        (void)c.execute_with("INSERT INTO sales (id, created_at, destination) VALUES (?, ?, 'local')",
                             fmt::format("waiting-{}", n), util::to_rfc3339(util::now()));
        (void)tx->commit();
      }
      probe.state = SettlementProbe::Idle;
    }
  });
  const bool drained = drain().has_value();
  done = true;
  writer.join();
  sqlite3_cancel_auto_extension(reinterpret_cast<Entry>(&SettlementProbe::on_open));
  db::close_pools();
  SettlementProbe::current = nullptr;

  ASSERT_TRUE(drained);
  EXPECT_EQ(outbox_count(), 0);
  for (int i = 0; i < kSales; ++i) EXPECT_TRUE(sale_synced_at(fmt::format("s{}", i)).has_value()) << i;
  ASSERT_GE(seen.size(), 2u) << "the writer waited during each chunk's settlement";
  EXPECT_LE(*std::max_element(seen.begin(), seen.end()), static_cast<int>(SETTLE_SLICE));
}

TEST_F(SaleBatchTest, AMixedReplySettlesEachSaleByItsListing) {
  for (const char* id : {"acc", "dup", "order-o1", "order-o2", "gone"}) {
    insert_sale(id);
    queue_row("sale", id, "create", sale_payload(id));
  }
  exec("INSERT INTO own_order_sales (sale_id, created_at) VALUES ('order-o1', 'x'), ('order-o2', 'x')");
  backend_.script("POST", "sales/batch")
      .json({{"accepted", {"acc", "stranger"}},
             {"duplicated", {"dup", "order-o2"}},
             {"rejected", {{{"id", "order-o1"}, {"reason", "cobrada en caja 2"}, {"code", "ORDER_ALREADY_CHARGED"}}}},
             {"duplicatedDetails", {{{"id", "order-o2"}, {"orderId", "o2"}}, {{"id", "dup"}}}}})
      .once();
  ASSERT_TRUE(drain().has_value());

  EXPECT_TRUE(sale_synced_at("acc").has_value());
  EXPECT_TRUE(sale_synced_at("dup").has_value());
  EXPECT_TRUE(sale_synced_at("order-o2").has_value());
  // Charged elsewhere: dead with the code and the reason, its copy recorded.
  const auto rows = outbox_rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].row.entity_id, "order-o1");
  EXPECT_TRUE(rows[0].dead_at.has_value());
  EXPECT_EQ(rows[0].row.last_error, "ORDER_ALREADY_CHARGED: cobrada en caja 2");
  // Left out of the reply: one attempt spent, waits for the back-off.
  EXPECT_EQ(rows[1].row.entity_id, "gone");
  EXPECT_EQ(rows[1].row.attempts, 1);
  EXPECT_EQ(rows[1].row.last_error, "La venta no apareció en la respuesta de /sales/batch");
  // Only the duplicate naming another till's order is a dropped copy; our own
  // duplicate ("dup") raises no alarm.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM dropped_sale_copies WHERE sale_id = 'order-o2' AND order_id = 'o2'"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM dropped_sale_copies WHERE sale_id = 'dup'"), 0);
  bool o2_event = false;
  for (const auto& event : events("sale-duplicate-dropped")) {
    EXPECT_NE(event["saleId"], "dup");
    if (event["saleId"] == "order-o2") o2_event = true;
  }
  EXPECT_TRUE(o2_event);
}

TEST_F(SaleBatchTest, A404FallsBackToSingleUploads) {
  queue_row("sale", "s1", "create", sale_payload("s1"));
  queue_row("sale", "s2", "create", sale_payload("s2"));
  backend_.script("POST", "sales/batch").status(404).body(R"({"message":"no"})").persistent();
  ASSERT_TRUE(drain().has_value());
  EXPECT_EQ(backend_.count("POST", "sales"), 2u);
  EXPECT_EQ(server().sale_recorded_count(kBusiness, "s1"), 1);
  EXPECT_EQ(server().sale_recorded_count(kBusiness, "s2"), 1);
  EXPECT_EQ(outbox_count(), 0);
}

// A chunk claims its own sales only, and gives them back once settled: a
// direct attempt for a later sale may start while the first chunk is in
// flight, and that sale then waits while its chunk fills up with the next.
TEST_F(SaleBatchTest, EachChunkClaimsOnlyItsOwnSales) {
  for (int i = 0; i < 401; ++i) queue_row("sale", fmt::format("s{}", i), "create", sale_payload(fmt::format("s{}", i)));
  std::vector<std::vector<unsigned>> claimed;  // s0, s200, s400 at each request
  std::optional<DirectAttempt> direct;
  backend_.route("POST", "sales/batch", [&](const support::Request& request, support::BusinessState&) {
    claimed.push_back({testing::registry_count("sale", "s0"), testing::registry_count("sale", "s200"),
                       testing::registry_count("sale", "s400")});
    if (claimed.size() == 1) direct = try_claim_entity("sale", "s250", "create", 0);
    nlohmann::json accepted = nlohmann::json::array();
    const nlohmann::json body = request.json_body();
    for (const auto& sale : body["sales"]) accepted.push_back(sale["id"]);
    return support::Reply::json({{"accepted", accepted}, {"duplicated", nlohmann::json::array()},
                                 {"rejected", nlohmann::json::array()}});
  });
  ASSERT_TRUE(drain().has_value());
  EXPECT_TRUE(direct.has_value());
  EXPECT_EQ(claimed, (std::vector<std::vector<unsigned>>{{1, 0, 0}, {0, 1, 1}}));
  const auto batches = backend_.requests("POST", "sales/batch");
  ASSERT_EQ(batches.size(), 2u);
  const nlohmann::json second = batches[1].json_body()["sales"];
  ASSERT_EQ(second.size(), 200u);
  EXPECT_EQ(second.back()["id"], "s400");
  for (const auto& sale : second) EXPECT_NE(sale["id"], "s250");
  direct.reset();
  EXPECT_EQ(testing::registry_size(), 0u);
  const auto rows = outbox_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].row.entity_id, "s250");
}

TEST_F(SaleBatchTest, ANetworkFailureOnTheSecondChunkSettlesTheFirstAndPostponesTheThird) {
  for (int i = 0; i < 401; ++i) queue_row("sale", fmt::format("s{}", i), "create", sale_payload(fmt::format("s{}", i)));
  std::atomic<int> calls{0};
  backend_.route("POST", "sales/batch", [&](const support::Request& request, support::BusinessState&) {
    if (calls.fetch_add(1) == 1) return support::Reply::json(502, nlohmann::json{{"message", "gateway"}});
    nlohmann::json accepted = nlohmann::json::array();
    const nlohmann::json body = request.json_body();
    for (const auto& sale : body["sales"]) accepted.push_back(sale["id"]);
    return support::Reply::json({{"accepted", accepted}, {"duplicated", nlohmann::json::array()},
                                 {"rejected", nlohmann::json::array()}});
  });
  ASSERT_TRUE(drain().has_value());
  EXPECT_EQ(backend_.count("POST", "sales/batch"), 2u);
  const auto rows = outbox_rows();
  ASSERT_EQ(rows.size(), 201u);
  EXPECT_EQ(rows[0].row.entity_id, "s200");
  EXPECT_EQ(rows[0].row.attempts, 1);     // the failed chunk spent an attempt
  EXPECT_EQ(rows[200].row.entity_id, "s400");
  EXPECT_EQ(rows[200].row.attempts, 0);   // the chunk after it did not
  EXPECT_GT(rows[200].next_attempt_at, util::to_rfc3339(util::now()));
}

TEST_F(SaleBatchTest, CountReDeductionsUseTheSendTimeForAcceptedSalesOnly) {
  exec("INSERT INTO ingredients (id, name, stock) VALUES ('milk', 'Leche', 10);"
       "INSERT INTO count_pending_rededucts (sale_id, ingredient_id, quantity, count_received_at) VALUES "
       "('acc', 'milk', 1.5, '2000-01-01T00:00:00+00:00'), ('dup', 'milk', 2, '2000-01-01T00:00:00+00:00');");
  queue_row("sale", "acc", "create", sale_payload("acc"));
  queue_row("sale", "dup", "create", sale_payload("dup"));
  backend_.script("POST", "sales/batch")
      .json({{"accepted", {"acc"}}, {"duplicated", {"dup"}}, {"rejected", nlohmann::json::array()}})
      .once();
  ASSERT_TRUE(drain().has_value());
  EXPECT_EQ(scalar("SELECT CAST(stock * 10 AS INTEGER) FROM ingredients WHERE id = 'milk'"), 85);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM count_pending_rededucts"), 0);
}

// The sales the server took are placed in their chunk's settlement: a
// settlement that fails leaves its sales as they were sent, neither synced
// nor placed; sent again, the server has them (their place is then the
// pull's to give), while a sale it takes now gets the reply's place.
TEST_F(SaleBatchTest, AChunksSalesArePlacedInItsSettlementOrNotAtAll) {
  const auto sell = [&](const std::string& id) {
    insert_sale(id);
    exec(fmt::format("INSERT INTO sale_stock_effects (sale_id, lines, source, deducted_at) VALUES ('{}', '{{}}', "
                     "'local', '{}')",
                     id, util::to_rfc3339(util::now())));
    queue_row("sale", id, "create", sale_payload(id));
  };
  const auto placed = [&] { return scalar("SELECT COUNT(*) FROM sale_stock_effects WHERE seq IS NOT NULL"); };
  sell("s1");
  sell("s2");
  // The rows' removal takes the settlement's transaction down with it.
  exec("CREATE TRIGGER refuse_settlement BEFORE DELETE ON outbox BEGIN SELECT RAISE(ROLLBACK, 'refused'); END");
  ASSERT_TRUE(drain().has_value());
  ASSERT_EQ(backend_.requests("POST", "sales/batch").size(), 1u);
  EXPECT_EQ(outbox_count(), 2);
  EXPECT_FALSE(sale_synced_at("s1").has_value());
  EXPECT_EQ(placed(), 0) << "placed with its rows still queued";

  exec("DROP TRIGGER refuse_settlement");
  sell("s3");
  make_rows_due();
  ASSERT_TRUE(drain().has_value());
  ASSERT_EQ(backend_.requests("POST", "sales/batch").size(), 2u);
  EXPECT_EQ(outbox_count(), 0);
  for (const char* id : {"s1", "s2", "s3"}) EXPECT_TRUE(sale_synced_at(id).has_value()) << id;
  EXPECT_EQ(text("SELECT group_concat(sale_id) FROM sale_stock_effects WHERE seq IS NOT NULL"), "s3");
}

// The batch claims rows read a moment ago: a sale its direct attempt settled
// meanwhile is not sent again, and the newer sale that took its row id is
// neither sent in its name nor settled with it.
TEST_F(SaleBatchTest, AClaimSkipsASaleSettledSinceTheQueueWasReadAndSparesTheRowThatTookItsId) {
  queue_row("sale", "s1", "create", sale_payload("s1"));
  const auto settled = queue_row("sale", "s2", "create", sale_payload("s2"));
  queue_row("sale", "s3", "create", sale_payload("s3"));
  auto conn = connect();
  auto read = read_all_rows(conn);
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(read->size(), 3u);
  // s3 goes up directly and is settled; s2 is held by its direct attempt.
  exec("DELETE FROM outbox WHERE entity_id = 's3'");
  const auto newer = queue_row("sale", "s4", "create", sale_payload("s4"));
  ASSERT_EQ(newer, (*read)[2].id);
  auto held = try_claim_entity("sale", "s2", "create", settled);
  ASSERT_TRUE(held.has_value());

  BatchClaims claimed = claim_batch_rows(conn, *read);
  ASSERT_EQ(claimed.rows.size(), 1u);
  EXPECT_EQ(claimed.rows[0].entity_id, "s1");
  ASSERT_EQ(claimed.waiting.size(), 1u);
  EXPECT_EQ(claimed.waiting[0].entity_id, "s2");
  ASSERT_EQ(claimed.gone.size(), 1u);
  EXPECT_EQ(claimed.gone[0].entity_id, "s3");
  EXPECT_EQ(claimed.claims.size(), 1u);
  // Only the claim of the sale being sent is held.
  EXPECT_FALSE(try_claim_entity("sale", "s1", "create", 0).has_value());
  EXPECT_TRUE(try_claim_entity("sale", "s3", "create", 0).has_value());
  EXPECT_TRUE(try_claim_entity("sale", "s4", "create", 0).has_value());
}

TEST(SaleBatchMatchTest, RejectedWinsOverAcceptedAndUnknownIdsAreIgnored) {
  std::vector<OutboxRow> sent(2);
  sent[0].id = 1, sent[0].seq = 1, sent[0].entity_id = "a";
  sent[1].id = 2, sent[1].seq = 2, sent[1].entity_id = "b";
  records::BatchIngestResponse reply;
  reply.accepted = {"a", "zzz"};
  reply.rejected = {{"a", "mal", std::string("OTHER")}};
  const auto match = match_batch_reply(sent, reply);
  ASSERT_EQ(match.rejected.size(), 1u);
  EXPECT_EQ(match.rejected[0].second, "mal");  // other codes keep the bare reason
  EXPECT_TRUE(match.rows_to_delete.empty());
  EXPECT_EQ(match.missing_rows, std::vector<std::int64_t>{2});
  EXPECT_TRUE(stock_skipped_by_sale(reply).empty());
}

}  // namespace
}  // namespace belmo::outbox::test
