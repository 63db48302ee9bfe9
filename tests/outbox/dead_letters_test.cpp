/*
 * Checks what happens when a queued change is given up as dead and when it returns to the queue. A
 * row dies through mark_dead, which stores the reason and, for some entities and reasons, also
 * touches other tables: dropped sale copies, deferred order changes, an ingredient's stock. It
 * comes back after a sign-in, filtered by reason and age, or through a retry of the whole dead
 * queue, which applies no such filter. The tests set the time themselves, so stored times are
 * compared as exact text. The stock tests replay sequences of movements, deaths and returns and
 * check the stock after every step.
 */
#include "outbox/dead_letters.hpp"

#include "db/stock_ledger.hpp"
#include "outbox/classify.hpp"
#include "outbox_fixture.hpp"
#include "runtime/hooks.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace belmo::outbox::test {
namespace {

using namespace std::chrono_literals;

// Plain names match exactly, so another case or a trailing space is refused. For HttpStatus the
// number before the comma decides: 408, 429, 500 and 503 count, 404 does not. Blanks and a plus
// sign around the number are accepted, so " +500 " reads as 500, while letters or 70000 give no
// match.
TEST(IsSessionOrNetworkError, NamesOnlySessionAndNetworkReasons) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Network", true},
      {"Timeout", true},
      {"Unknown", true},
      {"ParseError", true},
      {"Unauthorized", true},
      {"BusinessChanged", true},
      {"ApiError(\"business_id_required\")", true},
      {"ForbiddenBecause(\"No se pudo determinar el negocio\")", true},
      {"HttpStatus(503, None)", true},
      {"HttpStatus(429, Some(\"x\"))", true},
      {"HttpStatus(408)", false},  // "408)" is no number
      {"HttpStatus(408, None)", true},
      {"HttpStatus( +500 , None)", true},
      {"HttpStatus(404, None)", false},
      {"HttpStatus(abc, None)", false},
      {"HttpStatus(70000, None)", false},
      {"Forbidden", false},
      {"network", false},
      {"Network ", false},
      {"ApiError(\"precio inválido\")", false},
      {"", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(is_session_or_network_error(text), expected) << text;
}

class DeadLettersTest : public OutboxTest {
 protected:
  void SetUp() override {
    OutboxTest::SetUp();
    clock();  // every test of the suite runs on the fixture's settable clock
  }
  void advance(std::chrono::seconds by) { clock().advance(by); }
  // A dead row with the reason, created `age` ago.
  std::int64_t dead_row(std::string_view entity, std::string_view op, const std::string& reason,
                        std::chrono::seconds age = 0s) {
    // The counter gives each row an entity of its own (e1, e2, ...), so no row made here stands
    // behind another of the same entity.
    const auto id = queue_row(entity, "e" + std::to_string(++made_), op, {{"x", 1}});
    // Written by SQL instead of mark_dead, so the death has no side effects on sales, orders or
    // stock, and created_at can lie in the past. Attempts start at 4 to make a reset to 0 visible.
    // The reason goes between single quotes as it is, so it must not contain one.
    exec("UPDATE outbox SET attempts = 4, dead_at = '" + util::to_rfc3339(util::now()) + "', last_error = '" +
         reason + "', created_at = '" + util::to_rfc3339(util::now() - age) + "' WHERE id = " + std::to_string(id));
    return id;
  }
  // The row must still exist: the result of outbox_row is dereferenced without a check.
  bool dead(std::int64_t id) { return outbox_row(id)->dead_at.has_value(); }
  int made_ = 0;
};

TEST_F(DeadLettersTest, MarkDeadKeepsTheRowWithItsReason) {
  const auto id = queue_row("product", "p1", "update", {{"name", "x"}});
  auto conn = connect();
  auto changed = mark_dead(conn, id, "Forbidden");
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(*changed, 1);
  EXPECT_EQ(outbox_row(id)->dead_at, util::to_rfc3339(util::now()));
  EXPECT_EQ(outbox_row(id)->row.last_error, "Forbidden");
  // An id without a row is a success that changed nothing, not an error.
  auto missing = mark_dead(conn, 9999, "Forbidden");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, 0);
  EXPECT_EQ(outbox_count(), 1);
}

TEST_F(DeadLettersTest, AnAlreadyChargedSaleRecordsItsCopyAndTellsTheCashierOnce) {
  const auto sale = queue_row("sale", "order-42", "create", sale_payload("order-42"));
  // A delete of the same sale waits in the queue: the death of the create must take it out as
  // well.
  queue_row("sale", "order-42", "delete", "order-42");
  auto conn = connect();
  ASSERT_TRUE(mark_dead(conn, sale, "ORDER_ALREADY_CHARGED: cobrada en otra caja").has_value());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM dropped_sale_copies WHERE sale_id = 'order-42' AND order_id IS NULL"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM outbox WHERE op = 'delete'"), 0);
  EXPECT_EQ(events("sale-duplicate-dropped").size(), 1u);
  // The same row dies again with another text after the code. The cashier's event stays at one, so
  // a repeated death does not notify twice.
  ASSERT_TRUE(mark_dead(conn, sale, "ORDER_ALREADY_CHARGED: otra vez").has_value());
  EXPECT_EQ(events("sale-duplicate-dropped").size(), 1u);

  // The same code on a product, here wrapped in an HttpStatus, records no copy and sends no event:
  // the entity matters, not just the reason.
  const auto product = queue_row("product", "p1", "update", {{"name", "x"}});
  ASSERT_TRUE(mark_dead(conn, product, "HttpStatus(409, Some(\"ORDER_ALREADY_CHARGED: x\"))").has_value());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM dropped_sale_copies"), 1);
  EXPECT_EQ(events("sale-duplicate-dropped").size(), 1u);
}

// The edit of an order the server charged can never go up: its death marks
// the order for the server's copy, over whatever change of it was deferred.
TEST_F(DeadLettersTest, AnEditOfAChargedOrderMarksTheOrderForTheServersCopy) {
  const std::string refused = "HttpStatus(409, Some(\"ORDER_FINISHED: La orden ya fue cobrada\"))";
  // An earlier deferred change of o1, with a payload. The death must replace its event id and
  // empty its payload, not add a second row.
  exec("INSERT INTO remote_deferred (entity, entity_id, event_id, payload, deferred_at) "
       "VALUES ('order', 'o1', 'ev-9', '{\"orderId\":\"o1\"}', '2026-01-01T00:00:00Z')");
  const auto edit = queue_row("order", "o1", "update", {{"id", "o1"}});
  // Two controls: a finish refused with the same text, and an update refused for another reason.
  // Neither may leave a mark, which the final total of one row proves.
  const auto finish = queue_row("order", "o2", "finish", {{"paymentMethod", 0}});
  const auto other = queue_row("order", "o3", "update", {{"id", "o3"}});
  auto conn = connect();
  ASSERT_TRUE(mark_dead(conn, edit, refused).has_value());
  ASSERT_TRUE(mark_dead(conn, finish, refused).has_value());
  ASSERT_TRUE(mark_dead(conn, other, "Forbidden").has_value());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM remote_deferred WHERE entity = 'order' AND entity_id = 'o1' AND "
                   "event_id = 'charged-elsewhere' AND payload IS NULL"),
            1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM remote_deferred"), 1);
}

TEST_F(DeadLettersTest, SignInRevivesSessionAndNetworkDeathsWithinTheirAgeLimit) {
  // The ages stand on both sides of the limits: an Unknown create returns at 6 days but not at 8,
  // while a Network create still returns at 30. An update dead by Timeout stays dead at 8 days.
  const auto network_old = dead_row("sale", "create", "Network", 30 * 24h);
  const auto unknown_old = dead_row("sale", "create", "Unknown", 8 * 24h);
  const auto unknown_young = dead_row("sale", "create", "Unknown", 6 * 24h);
  const auto timeout_update_old = dead_row("product", "update", "Timeout", 8 * 24h);
  const auto forbidden = dead_row("sale", "create", "Forbidden");
  const auto business = dead_row("sale", "create", "ApiError(\"business_id_required\")");
  const auto unavailable = dead_row("product", "create", "HttpStatus(503, None)");
  const auto not_found = dead_row("product", "create", "HttpStatus(404, None)");

  auto revived = revive_session_network_dead();
  ASSERT_TRUE(revived.has_value());
  EXPECT_EQ(*revived, 4);
  // A revived row starts afresh: no attempts, no error, and due at this very moment.
  for (const auto id : {network_old, unknown_young, business, unavailable}) {
    const auto row = outbox_row(id);
    EXPECT_FALSE(row->dead_at.has_value()) << id;
    EXPECT_EQ(row->row.attempts, 0) << id;
    EXPECT_EQ(row->row.last_error, std::nullopt) << id;
    EXPECT_EQ(row->next_attempt_at, util::to_rfc3339(util::now())) << id;
  }
  for (const auto id : {unknown_old, timeout_update_old, forbidden, not_found}) EXPECT_TRUE(dead(id)) << id;
  EXPECT_TRUE(output().wait_for_line(support::CapturedOutput::Stream::Out,
                                     "Cola muerta: 4 ítem(s) muertos por sesión o red vuelven a la cola"));
}

TEST_F(DeadLettersTest, SignInWakesTheDrainOnlyWhenRowsCameBack) {
  dead_row("sale", "create", "Forbidden");
  revive_dead_letters_after_sign_in();
  EXPECT_EQ(shell().count("sync-queue-changed"), 0u);
  // The Forbidden row is still dead here, so the single wake comes from the Network row alone.
  dead_row("sale", "create", "Network");
  revive_dead_letters_after_sign_in();
  EXPECT_EQ(shell().count("sync-queue-changed"), 1u);
}

TEST_F(DeadLettersTest, TheReturnOfTheNetworkBringsForwardOnlyNetworkWaits) {
  auto conn = connect();
  const auto timeout = queue_row("product", "p1", "update", {{"x", 1}});
  const auto api = queue_row("product", "p2", "update", {{"x", 1}});
  // Already due 10 s ago. Although its reason becomes Network below, the job must leave its time
  // alone, since moving it to now would only delay it.
  const auto past = queue_row("product", "p3", "update", {{"x", 1}}, util::now() - 10s);
  ASSERT_TRUE(record_failure(conn, timeout, 3, "Timeout").has_value());  // 240 s ahead
  ASSERT_TRUE(record_failure(conn, api, 3, "ApiError(\"precio\")").has_value());
  exec("UPDATE outbox SET last_error = 'Network' WHERE id = " + std::to_string(past));
  const std::string api_time = outbox_row(api)->next_attempt_at;
  const std::string past_time = outbox_row(past)->next_attempt_at;

  // Moves now away from the moment the failures were recorded, so a time set by the job differs
  // from the stored ones.
  advance(1s);
  network_recovery_job("canal SSE conectado");
  EXPECT_EQ(outbox_row(timeout)->next_attempt_at, util::to_rfc3339(util::now()));
  EXPECT_EQ(outbox_row(api)->next_attempt_at, api_time);
  EXPECT_EQ(outbox_row(past)->next_attempt_at, past_time);
  EXPECT_TRUE(output().wait_for_line(support::CapturedOutput::Stream::Out,
                                     "[red] canal SSE conectado: 1 fila(s) que esperaban la red se reintentan ya"));
  EXPECT_EQ(shell().count("sync-queue-changed"), 1u);
}

TEST_F(DeadLettersTest, TheRecoveryJobIsWhatTheRuntimeLaunches) {
  // The hook must be empty at this point, otherwise the check after the install would prove
  // nothing.
  EXPECT_FALSE(runtime::hooks::network_recovery_job());
  install_network_recovery_job();
  ASSERT_TRUE(runtime::hooks::network_recovery_job());
}

TEST_F(DeadLettersTest, RetryingTheDeadQueueKeepsOnlyTheAlreadyChargedReason) {
  const auto charged = dead_row("sale", "create", "ORDER_ALREADY_CHARGED: otra caja");
  const auto forbidden = dead_row("product", "update", "Forbidden", 30 * 24h);
  // A live row due in 200 s. The retry makes it due now too, but does not count it: the result is
  // 2, not 3.
  const auto waiting = queue_row("product", "p9", "update", {{"x", 1}}, util::now() + 200s);
  advance(1s);
  auto revived = revive_dead_queue();
  ASSERT_TRUE(revived.has_value());
  EXPECT_EQ(*revived, 2);
  const std::string now = util::to_rfc3339(util::now());
  // The already charged reason outlives the revival, while Forbidden is erased, even though both
  // rows go back to the queue.
  EXPECT_EQ(outbox_row(charged)->row.last_error, "ORDER_ALREADY_CHARGED: otra caja");
  EXPECT_EQ(outbox_row(forbidden)->row.last_error, std::nullopt);
  for (const auto id : {charged, forbidden, waiting}) {
    EXPECT_FALSE(dead(id));
    EXPECT_EQ(outbox_row(id)->next_attempt_at, now);
  }
  EXPECT_EQ(outbox_row(charged)->row.attempts, 0);
  EXPECT_TRUE(output().wait_for_line(support::CapturedOutput::Stream::Out,
                                     "Cola muerta: 2 ítem(s) revividos para reintentar"));
}

TEST_F(DeadLettersTest, RetryingWithoutDeadRowsStillMakesTheQueueReady) {
  const auto waiting = queue_row("product", "p9", "update", {{"x", 1}}, util::now() + 200s);
  // Drops what was captured before, so the search below sees only what this retry prints.
  output().clear();
  auto revived = revive_dead_queue();
  ASSERT_TRUE(revived.has_value());
  EXPECT_EQ(*revived, 0);
  EXPECT_EQ(outbox_row(waiting)->next_attempt_at, util::to_rfc3339(util::now()));
  EXPECT_EQ(output().out().find("Cola muerta"), std::string::npos);
}

// The stock of an ingredient of 100 through this till's counts, entries and
// purchases, each queued for upload, as their uploads die, come back to the
// queue, or turn out to have been taken by the server all the same.
class RefusedStockTest : public DeadLettersTest {
 protected:
  // Count sets the stock and Entry and Purchase add to it, each with an upload queued. ServerCount
  // is a count that arrives already placed by the server, with nothing to upload. Dies kills the
  // upload of its ref, RetryAll revives the whole dead queue, and ServerTook places a movement
  // made earlier by its ref.
  enum class Kind { Count, Entry, Purchase, ServerCount, Dies, RetryAll, ServerTook };
  struct Step {
    Kind kind;
    std::string ref;  // the movement's or the expense's id
    double value = 0;
    // The stock expected once the step is done, checked after each one; run itself does not read
    // it.
    double stock_after = 0;
  };

  void SetUp() override {
    DeadLettersTest::SetUp();
    exec("INSERT INTO ingredients (id, name, stock) VALUES ('i', 'Leche', 100)");
  }

  // Performs one step. A failed ASSERT in here leaves only this function, so the loop of the test
  // goes on with the next step.
  void run(const Step& step) {
    auto c = connect();
    db::stock::KardexRow row;
    // The id derives from the ref, so a later ServerTook with the same ref names the row already
    // stored instead of a new one.
    row.id = "adj_" + step.ref + "_i";
    row.ingredient_id = "i";
    row.type = "ADJUST";
    row.ref_type = "manual";
    row.ref_id = step.ref;
    row.created_at = util::to_rfc3339(util::now());
    const auto quantity = [](double value) { return fmt::format("{}", value); };
    switch (step.kind) {
      case Kind::Count:
      case Kind::ServerCount:
        row.set_to = step.value;
        // A count also carries its difference from the stock before it, so this must be read
        // before the row is recorded: a count of 50 over 100 has quantity -50.
        row.quantity = quantity(step.value - stock("i"));
        if (step.kind == Kind::ServerCount) {
          row.seq = ++seq_;
          row.effective_stock = step.value;
        }
        break;
      case Kind::Entry: row.quantity = quantity(step.value); break;
      case Kind::Purchase:
        row.id = "pur_" + step.ref + "_i";
        row.ref_type = "purchase";
        row.quantity = quantity(step.value);
        break;
      case Kind::Dies: {
        // Only a ref with an upload can die; at() throws for any other, such as a ServerCount.
        auto dead = mark_dead(c, carriers_.at(step.ref), "Forbidden");
        ASSERT_TRUE(dead.has_value()) << dead.error().text();
        return;
      }
      case Kind::RetryAll: ASSERT_TRUE(revive_dead_queue().has_value()); return;
      case Kind::ServerTook: {
        // The row's own event, read by a pull, places it.
        row.quantity = "0";
        // The row brings a sequence number but neither a target nor a real quantity, so the stored
        // ones must survive. When c1 is taken after its death, the stock returns to 55 = 50 + 5,
        // with the 50 from its first recording.
        row.seq = ++seq_;
        ASSERT_TRUE(db::stock::record_kardex_row(c, row).has_value());
        return;
      }
    }
    auto written = db::stock::record_kardex_row(c, row);
    ASSERT_TRUE(written.has_value()) << written.error().text();
    if (step.kind == Kind::Purchase) {
      // A purchase travels inside its expense, so the expense's outbox row is the one whose death
      // refuses the movement.
      carriers_[step.ref] = queue_row("expense", step.ref, "create", {{"id", step.ref}});
    } else if (step.kind != Kind::ServerCount) {
      // The entity id here is the batch's; the movement's own ref appears as such only in the
      // payload.
      carriers_[step.ref] =
          queue_row("stock_movement", "batch-" + step.ref, "create", {{"movements", {{{"id", step.ref}}}}});
    }
  }

  std::map<std::string, std::int64_t> carriers_;  // ref -> its outbox row
  std::int64_t seq_ = 0;
};

TEST_F(RefusedStockTest, ARefusedChangeLeavesTheStockAndComesBackWithItsRow) {
  using K = Kind;
  // A live count restarts the stock and a refused one is left out. With both counts dead, 100 + 5
  // + 2 gives 107. With only c1 dead, c2 still governs: 30 + 2 = 32, whereas adding up the
  // quantities (5, -25, 2) would give 82. An entry the server placed goes before a count still
  // waiting, so 55 becomes 50.
  const std::vector<std::pair<std::string, std::vector<Step>>> cases = {
      {"a count refused, then an entry taken",
       {{K::Count, "c1", 50, 50}, {K::Entry, "e1", 5, 55}, {K::Dies, "c1", 0, 105}, {K::RetryAll, "", 0, 55},
        {K::Dies, "c1", 0, 105}}},
      {"an entry taken and placed while a count waits, then the count refused",
       {{K::Count, "c1", 50, 50}, {K::Entry, "e1", 5, 55}, {K::ServerTook, "e1", 0, 50}, {K::Dies, "c1", 0, 105}}},
      {"an entry refused alone", {{K::Entry, "e1", 5, 105}, {K::Dies, "e1", 0, 100}, {K::RetryAll, "", 0, 105}}},
      {"a purchase refused", {{K::Purchase, "x1", 5, 105}, {K::Dies, "x1", 0, 100}}},
      {"an entry refused after a count the server placed",
       {{K::ServerCount, "k", 80, 80}, {K::Entry, "e1", 5, 85}, {K::Dies, "e1", 0, 80}, {K::RetryAll, "", 0, 85}}},
      {"the later of two counts refused: the earlier governs",
       {{K::Count, "c1", 50, 50}, {K::Entry, "e1", 5, 55}, {K::Count, "c2", 30, 30}, {K::Dies, "c2", 0, 55}}},
      {"two counts made before either was refused, both refused",
       {{K::Count, "c1", 50, 50}, {K::Entry, "e1", 5, 55}, {K::Count, "c2", 30, 30}, {K::Entry, "e2", 2, 32},
        {K::Dies, "c1", 0, 32}, {K::Dies, "c2", 0, 107}, {K::RetryAll, "", 0, 32}}},
      {"a count made after an earlier one was refused, refused too",
       {{K::Count, "c1", 50, 50}, {K::Dies, "c1", 0, 100}, {K::Entry, "e1", 5, 105}, {K::Count, "c2", 30, 30},
        {K::Dies, "c2", 0, 105}}},
      {"a refused count the server took all the same",
       {{K::Count, "c1", 50, 50}, {K::Entry, "e1", 5, 55}, {K::Dies, "c1", 0, 105}, {K::ServerTook, "c1", 0, 55}}},
      {"a server's count after a refused one",
       {{K::Count, "c1", 50, 50}, {K::Dies, "c1", 0, 100}, {K::ServerCount, "k", 70, 70}, {K::RetryAll, "", 0, 50}}},
  };
  for (const auto& [name, steps] : cases) {
    SCOPED_TRACE(name);
    // Movements, queue and stock are reset together, since each case starts from 100 and reuses
    // refs such as c1. The sequence numbers keep growing across cases.
    exec("DELETE FROM stock_movements; DELETE FROM outbox; UPDATE ingredients SET stock = 100");
    carriers_.clear();
    for (std::size_t i = 0; i < steps.size(); ++i) {
      advance(1s);  // each step at its own moment, as on a till
      run(steps[i]);
      EXPECT_DOUBLE_EQ(stock("i"), steps[i].stock_after) << "after step " << i + 1;
      // A refused row stays in the kardex, marked, until it is on its way again.
      const std::int64_t marked = scalar("SELECT COUNT(*) FROM stock_movements WHERE refused_at IS NOT NULL AND "
                                         "ref_id = '" + steps[i].ref + "'");
      // The mark is looked up by the ref of this step, so the refusal must fall on that movement
      // and not on another.
      if (steps[i].kind == Kind::Dies) {
        EXPECT_EQ(marked, 1) << "after step " << i + 1;
      }
      // Looks at the whole table, because RetryAll has no ref. ServerTook must clear the mark too,
      // although the outbox row of that count is still dead.
      if (steps[i].kind == Kind::RetryAll || steps[i].kind == Kind::ServerTook) {
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM stock_movements WHERE refused_at IS NOT NULL"), 0)
            << "after step " << i + 1;
      }
    }
  }
}

}  // namespace

}  // namespace belmo::outbox::test
