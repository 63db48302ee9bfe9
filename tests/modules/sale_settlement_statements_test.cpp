// The settlement of an uploaded sale on the writer, in statements counted as
// SQLite starts them (a trace on the pool's writer): the upload floor's own
// (the durability switch and back, the transaction, the stamp, the row's
// delete) and, besides, the placement's read and its one write, the recipes'
// light read, and one read in the transaction that answers every step after
// the commit (the count's re-deduction, the queue left, the notes). And a
// placement that fails, at its one write or half-way, leaves nothing of
// itself while the settlement still commits.
#include "../outbox/outbox_fixture.hpp"

#include "db/pool.hpp"
#include "modules/sales/push.hpp"
#include "records/sale_record.hpp"

#include <gmock/gmock.h>
#include <sqlite3.h>

#include <string>
#include <vector>

namespace belmo::sales {
namespace {

using ::testing::HasSubstr;

class SettlementStatementsTest : public outbox::test::OutboxTest {
 protected:
  void SetUp() override {
    OutboxTest::SetUp();
    exec("INSERT INTO ingredients (id, name, stock) VALUES ('a', 'Arroz', 100), ('b', 'Bife', 100)");
    exec("INSERT INTO products (id, name, price) VALUES ('p1', 'Plato', 10)");
    exec("INSERT INTO recipes (product_id, ingredient_id, quantity) VALUES ('p1', 'a', 1.5), ('p1', 'b', 0.1)");
  }

  // A sale of 2 × p1 stored as the command leaves it (its first-send stamp
  // written), its deductions in its effect at local place `local_order`.
  records::Sale stored_sale(const std::string& id, int local_order) {
    records::Sale s;
    s.id = id;
    s.created_at = "2027-01-15T12:00:00+00:00";
    s.status = 1;
    s.payment_method = 1;
    s.destination = records::Destination::Mesa;
    s.items.push_back({id + "-1", "p1", "Plato", 10, 20, 2, id, 1});
    insert_sale(id, "Mesa");
    exec("INSERT INTO sale_items (id, product_id, product_name, product_unit_price, quantity, sale_id) "
         "VALUES ('" + id + "-1', 'p1', 'Plato', 10, 2, '" + id + "')");
    exec("INSERT INTO sale_stock_effects (sale_id, lines, source, deducted_at, occurred_at, local_order, "
         "server_ingredients, first_sent_at) VALUES ('" + id + "', '{\"a\":3,\"b\":0.2}', 'local', "
         "'2027-01-15T12:00:00Z', '2027-01-15T12:00:00Z', " + std::to_string(local_order) +
         ", '[]', '2027-01-15T12:00:01Z')");
    exec("UPDATE ingredients SET stock = stock - 3 WHERE id = 'a'");
    exec("UPDATE ingredients SET stock = stock - 0.2 WHERE id = 'b'");
    auto c = connect();
    EXPECT_TRUE(outbox::enqueue(c, {"sale", id, "create", records::sale_upload_json(s)},
                                {.next_attempt_at = util::now() + std::chrono::seconds(20)}));
    return s;
  }

  // The statements the pool's writer starts while `push` runs, by text.
  template <class Push>
  std::vector<std::string> writer_statements(Push push) {
    Trace trace;
    set_trace(&trace);
    trace.on = true;
    push();
    trace.on = false;
    set_trace(nullptr);
    return trace.started;
  }

  std::int64_t rows_of_queue() { return scalar("SELECT COUNT(*) FROM outbox"); }

  std::string placed_seq(const std::string& id) {
    return text("SELECT seq FROM sale_stock_effects WHERE sale_id = '" + id + "'");
  }

 private:
  struct Trace {
    bool on = false;  // off while the test takes the writer to trace it
    std::vector<std::string> started;
  };

  static int on_trace(unsigned type, void* context, void*, void* sql) {
    auto* trace = static_cast<Trace*>(context);
    const char* text = static_cast<const char*>(sql);
    // A trigger's statements come as comments: the statement that fired it counts.
    if (type == SQLITE_TRACE_STMT && trace->on && text != nullptr && std::string_view(text).substr(0, 2) != "--") {
      trace->started.emplace_back(text);
    }
    return 0;
  }

  void set_trace(Trace* into) {
    auto writer = db::acquire_pooled_writer();
    ASSERT_TRUE(writer.has_value()) << writer.error();
    ASSERT_TRUE(writer->is_writer());
    sqlite3_trace_v2(writer->connection().handle(), into != nullptr ? SQLITE_TRACE_STMT : 0,
                     into != nullptr ? &on_trace : nullptr, into);
  }
};

TEST_F(SettlementStatementsTest, AnAcceptedSaleSettlesInTheFloorsStatementsAndFourOfItsOwn) {
  // The first settlement learns what its connection keeps (the durability
  // level it puts back); the second shows what every later one runs.
  try_sync::create_stamped(stored_sale("s0", 1));
  ASSERT_EQ(rows_of_queue(), 0);
  const records::Sale sale = stored_sale("s1", 2);
  const std::vector<std::string> ran = writer_statements([&] { try_sync::create_stamped(sale); });

  std::string listed;
  for (const std::string& sql : ran) listed += "\n  " + sql;
  // The judgement's one read (the writer was free at once), the floor's six,
  // and the four.
  EXPECT_EQ(ran.size(), 11u) << "the settlement ran:" << listed;
  EXPECT_THAT(listed, ::testing::Not(HasSubstr("SAVEPOINT"))) << "its one write needs no savepoint";

  EXPECT_TRUE(sale_synced_at("s1").has_value());
  EXPECT_EQ(rows_of_queue(), 0);
  EXPECT_NE(placed_seq("s1"), "NULL") << "placed at the reply's seq";
  EXPECT_NEAR(stock("a"), 94, 1e-9);
  EXPECT_NEAR(stock("b"), 99.6, 1e-9);
}

// A placement that fails leaves no place and no stock moved, the settlement
// committed all the same: at the one write of a sale no count governs, and
// half-way through one that a later count governs (its place written, the
// stock's move refused). Unrefused, the second moves the stock.
TEST_F(SettlementStatementsTest, APlacementThatFailsLeavesNothingAndTheSaleStillSettles) {
  // A count made here before the sale, with a figure: placed, the sale comes
  // before it, and its deduction is given back.
  const std::string count =
      "INSERT INTO stock_movements (id, ingredient_id, type, quantity, created_at, sync_state, local_order, set_to, "
      "counted_at, effective_stock) VALUES ('k1', 'a', 'count', '0', '2027-01-15T11:00:00Z', 'PENDING', 5, 97, "
      "'2027-01-15T11:00:00Z', 97);";
  struct Case {
    std::string name;
    int local_order;  // the sale's
    std::string setup;
    bool placed;
    double a;  // the stock of a once settled
  };
  const Case cases[] = {
      {"refused at its one write", 1,
       "CREATE TRIGGER refuse BEFORE UPDATE OF seq ON sale_stock_effects BEGIN "
       "SELECT RAISE(ABORT, 'lugar rechazado'); END",
       false, 97},
      {"refused half-way", 6,
       count + "CREATE TRIGGER refuse BEFORE UPDATE OF stock ON ingredients BEGIN "
               "SELECT RAISE(ABORT, 'stock rechazado'); END",
       false, 97},
      {"governed by the count", 6, count + "CREATE TRIGGER refuse AFTER DELETE ON products BEGIN SELECT 1; END", true,
       100},
  };
  int n = 0;
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    const std::string id = "f" + std::to_string(++n);
    const records::Sale sale = stored_sale(id, each.local_order);
    exec(each.setup);
    output().clear();
    try_sync::create_stamped(sale);
    EXPECT_TRUE(sale_synced_at(id).has_value());
    EXPECT_EQ(rows_of_queue(), 0);
    EXPECT_EQ(placed_seq(id) != "NULL", each.placed);
    EXPECT_NEAR(stock("a"), each.a, 1e-9);
    EXPECT_EQ(output().err().find("No se pudo ubicar el stock de sale " + id) != std::string::npos, !each.placed)
        << output().err();
    exec("DROP TRIGGER refuse; DELETE FROM stock_movements; UPDATE ingredients SET stock = 100");
  }
}

}  // namespace
}  // namespace belmo::sales
