/*
 * Checks what happens to queued outbox rows once a direct upload has ended. Creates are settled by
 * entity, either without a ticket through decide_direct_create or with one from
 * begin_direct_create; other changes take a ticket from decide_direct_update, and
 * resolve_direct_attempt or finish_direct_upload consumes it. While a ticket is open its entity
 * counts as in flight, so each outcome must release it, even when the database cannot be opened.
 * The tests queue rows, run one outcome and read the rows back, comparing attempts, next attempt,
 * error and death. Later rows of the same entity are brought forward once the one ahead of them is
 * settled.
 */
#include "outbox/direct_outcome.hpp"

#include "db/error_log.hpp"
#include "db/pool.hpp"
#include "outbox/base.hpp"
#include "outbox/direct.hpp"
#include "outbox/outbox_fixture.hpp"
#include "support/statement_compiles.hpp"

#include "db/business_folder.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

namespace belmo::outbox {
namespace {

using http::CommandError;
using std::chrono::seconds;

// Adds ticket, console and error log helpers to the outbox fixture. Tickets are passed on by move,
// as the call that settles an attempt takes it over.
class DirectOutcomeTest : public test::OutboxTest {
 protected:
  void SetUp() override {
    OutboxTest::SetUp();
    clock();
  }

  // Joins both streams so that a check on a log line does not depend on which of them it went to.
  std::string console() { return output().out() + output().err(); }

  // Expected times are computed after the call under test and compared for equality, so
  // util::now() has to stand still during a test.
  std::string at(seconds from_now) { return util::to_rfc3339(util::now() + from_now); }

  // The ticket decide_direct_update hands out for a queued row.
  DirectAttempt ticket_for(std::int64_t id, std::string entity, std::string entity_id, std::string op) {
    // Marks the entity as in flight until the ticket is settled. If no ticket is given, the
    // failure is recorded and an empty one returned, so the test goes on without dereferencing
    // nothing.
    auto ticket = decide_direct_update(id, entity, entity_id, op, "");
    EXPECT_TRUE(ticket.has_value()) << console();
    return ticket ? std::move(*ticket) : DirectAttempt{};
  }

  struct LoggedError {
    std::string message;
    std::optional<std::string> source;
    std::optional<std::int64_t> http_status;
    std::optional<std::string> details;
  };
  // A missing path, a failed open and a failed query all give an empty list, so a test must check
  // for entries before it reads the last one.
  std::vector<LoggedError> error_log() {
    auto path = db::errors_db_path();
    if (!path) return {};
    auto c = db::Connection::open(path->string());
    if (!c) return {};
    // Ordered by id so that back() is the entry written last.
    auto rows = c->query_all("SELECT message, source, http_status, details FROM error_log ORDER BY id",
                             [](const db::Row& r) {
                               // NULL is kept apart from an empty text or a zero, which lets a
                               // test check that no HTTP status was stored.
                               return LoggedError{r.text(0),
                                                  r.is_null(1) ? std::nullopt : std::optional<std::string>(r.text(1)),
                                                  r.is_null(2) ? std::nullopt : std::optional<std::int64_t>(r.int64(2)),
                                                  r.is_null(3) ? std::nullopt : std::optional<std::string>(r.text(3))};
                             });
    return rows ? *rows : std::vector<LoggedError>{};
  }
};

// ---- failed creates ----

TEST_F(DirectOutcomeTest, ConflictOnACreateRemovesEveryRowOfIt) {
  // Two creates of the same zone, one dead and one waiting 20 s, must both go: a conflict counts
  // as the create having succeeded, so neither has anything left to send. The update carries a
  // different change and stays.
  const auto dead = queue_row("zone", "z1", "create", {{"name", "Patio"}});
  exec("UPDATE outbox SET dead_at = '2027-01-01T00:00:00+00:00' WHERE id = " + std::to_string(dead));
  queue_row("zone", "z1", "create", {{"name", "Patio"}}, util::now() + seconds(20));
  const auto update = queue_row("zone", "z1", "update", {{"name", "Terraza"}});

  EXPECT_EQ(decide_direct_create("zone", "z1", "create", CommandError::conflict()), SyncErrorClass::Succeeded);
  const auto rows = outbox_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].row.id, update);
  EXPECT_FALSE(events("sync-queue-changed").empty());
}

TEST_F(DirectOutcomeTest, MissingProductsBlockWhileQueuedAndKillOtherwise) {
  // One refusal naming two products, used twice. What differs between the two calls is whether p1
  // still has a queued create.
  const auto error = CommandError::api_error("Producto no encontrado: p1, p2");

  // p1's create is queued: the sale waits 60 s with the refusal as its text.
  const auto product = queue_row("product", "p1", "create", {{"name", "Café"}});
  const auto sale = queue_row("sale", "s1", "create", test::OutboxTest::sale_payload("s1", "p9"));
  EXPECT_EQ(decide_direct_create("sale", "s1", "create", error), SyncErrorClass::Blocked);
  auto stored = outbox_row(sale);
  ASSERT_TRUE(stored.has_value());
  // Waiting for another row is not a failure of the sale, so no attempt is counted.
  EXPECT_EQ(stored->row.attempts, 0);
  EXPECT_EQ(stored->row.last_error, "Producto no encontrado: p1, p2");
  EXPECT_EQ(stored->next_attempt_at, at(seconds(60)));

  // Neither product queued nor stored here: a dead letter with its entry.
  exec("DELETE FROM outbox WHERE id = " + std::to_string(product));
  // Both calls log about the same sale; clearing here makes the console check below speak for the
  // second one.
  output().clear();
  EXPECT_EQ(decide_direct_create("sale", "s1", "create", error), SyncErrorClass::DeadNow);
  stored = outbox_row(sale);
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->dead_at.has_value());
  const auto logged = error_log();
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged.back().message, "create sale rechazado por el servidor, va a la cola muerta");
  EXPECT_EQ(logged.back().source, "outbox::direct");
  // An api_error carries text but no status, so the column must be NULL rather than 0.
  EXPECT_EQ(logged.back().http_status, std::nullopt);
  EXPECT_EQ(logged.back().details, "Producto no encontrado: p1, p2");
  EXPECT_NE(console().find("create sale (s1) no subió directo: ApiError(\"Producto no encontrado: p1, p2\") → DeadNow"),
            std::string::npos)
      << console();
}

TEST_F(DirectOutcomeTest, NetworkFailureOfACreateLeavesItForTheDrain) {
  const auto sale = queue_row("sale", "s1", "create", test::OutboxTest::sale_payload("s1"), util::now() + seconds(20));
  // Read before the call so that the row can be compared with itself: attempts, next attempt and
  // error must all be untouched. This differs from a ticketed update that was not sent, where the
  // failure raises the count and moves the next attempt.
  const auto before = outbox_row(sale);
  EXPECT_EQ(decide_direct_create("sale", "s1", "create", CommandError::network()), SyncErrorClass::Retry);
  const auto after = outbox_row(sale);
  ASSERT_TRUE(before && after);
  EXPECT_EQ(after->row.attempts, before->row.attempts);
  EXPECT_EQ(after->next_attempt_at, before->next_attempt_at);
  EXPECT_EQ(after->row.last_error, std::nullopt);
  EXPECT_NE(console().find("create sale (s1) no subió directo: Network → Retry"), std::string::npos) << console();
}

TEST_F(DirectOutcomeTest, UnopenableDatabase) {
  const auto id = queue_row("product", "p1", "delete", "p1");
  // The ticket must be taken while the database still opens, because handing it out needs the
  // queued row.
  DirectAttempt ticket = ticket_for(id, "product", "p1", "delete");
  // The open business's folder cannot be made: a file stands in its place.
  const std::filesystem::path blocked = db::business_dir(std::optional<std::string_view>("blocked"));
  // Makes the parent folders only; the last part of the path is then created as a file, so making
  // a folder of that name has to fail.
  std::filesystem::create_directories(blocked.parent_path());
  { std::ofstream(blocked.string()) << "x"; }
  change_settings([](config::Config& c) { c.business_id = "blocked"; });
  // An open pool would go on serving the former database. Closing it forces the next call to open
  // the one in the blocked folder.
  db::close_pools();
  output().clear();
  EXPECT_EQ(decide_direct_create("sale", "s1", "create", CommandError::network()), SyncErrorClass::Retry);
  // The create gives Retry without the usual line, while the ticketed attempt below does log its
  // outcome.
  EXPECT_EQ(console().find("no subió directo"), std::string::npos);
  // Not found on a delete would otherwise be a success. Since the row cannot be settled, the
  // result is Retry.
  EXPECT_EQ(resolve_direct_attempt(std::move(ticket), CommandError::not_found()), SyncErrorClass::Retry);
  EXPECT_NE(console().find("delete product (p1) no subió directo: NotFound → Retry"), std::string::npos) << console();
  // The ticket is released although nothing was written; if it stayed open, the entity would go on
  // counting as in flight.
  EXPECT_FALSE(direct_attempt_in_flight("product", "p1"));
}

// ---- ticketed creates ----

TEST_F(DirectOutcomeTest, TicketedCreateReleasesAndBringsTheEntityForward) {
  // The later update waits 60 s. Finishing the create must remove this row, release the table and
  // make the update due now, in one call.
  const auto create = queue_row("table", "t1", "create", {{"zoneId", ""}});
  const auto update = queue_row("table", "t1", "update", {{"name", "Mesa 2"}}, util::now() + seconds(60));
  auto ticket = begin_direct_create("table", "t1", "create");
  ASSERT_TRUE(ticket.has_value());
  // The ticket points at the queued create, not at the update of the same table.
  EXPECT_EQ(ticket->row_id, create);
  finish_direct_create(std::move(*ticket));
  EXPECT_FALSE(direct_attempt_in_flight("table", "t1"));
  EXPECT_FALSE(outbox_row(create).has_value());
  EXPECT_EQ(outbox_row(update)->next_attempt_at, at(seconds(0)));

  // A failed one is classified like any create and releases its ticket.
  queue_row("zone", "z1", "create", {{"name", "Patio"}});
  auto second = begin_direct_create("zone", "z1", "create");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(resolve_direct_create(std::move(*second), CommandError::timeout()), SyncErrorClass::Retry);
  EXPECT_FALSE(direct_attempt_in_flight("zone", "z1"));
  // The update of the table and the failed create of the zone are left; the finished create is not
  // counted.
  EXPECT_EQ(live_outbox_count(), 2);
}

// ---- failed attempts with a ticket ----

TEST_F(DirectOutcomeTest, FailedAttemptsAreSettledByClass) {
  // One failed attempt: the row as stored, the error it met, and what must be left of it
  // afterwards.
  struct Case {
    const char* name;
    const char* entity;
    const char* op;
    nlohmann::json payload;
    std::int64_t attempts;  // stored before the attempt
    // Tells whether the stored count already includes this attempt. A sent update that times out
    // stays at 1, while an unsent one that gets a 503 goes from 2 to 3.
    bool sent;
    CommandError error;
    SyncErrorClass expected;
    std::optional<std::int64_t> attempts_after;  // none: the row is gone
    seconds delay;                               // of the next attempt, when the row stays
    bool dead;
  };
  // The delays follow the count after the attempt: 60 s at 1 and 240 s at 3. A lost session takes
  // the counted attempt back, 1 to 0, and waits 60 s. Deleting what is gone and finishing a
  // finished order reach their goal, so their rows are removed; a change to a deleted product dies
  // at once.
  const std::vector<Case> cases = {
      {"sent update, timeout", "product", "update", {{"price", 1}}, 1, true, CommandError::timeout(),
       SyncErrorClass::Retry, 1, seconds(60), false},
      {"unsent update, 503", "category", "update", {{"name", "x"}}, 2, false, CommandError::http_status(503),
       SyncErrorClass::Retry, 3, seconds(240), false},
      {"sent update, unauthorized", "customer", "update", {{"name", "x"}, {"base", {{"name", "w"}}}}, 1, true, CommandError::unauthorized(),
       SyncErrorClass::PauseForSession, 0, seconds(60), false},
      {"delete already gone", "supplier", "delete", "sup-1", 0, false, CommandError::not_found(),
       SyncErrorClass::Succeeded, std::nullopt, seconds(0), false},
      {"finish of a finished order", "order", "finish", "o1", 0, false,
       CommandError::http_status(409, "ORDER_FINISHED: La orden ya fue cobrada"), SyncErrorClass::Succeeded,
       std::nullopt, seconds(0), false},
      {"deleted product", "product", "update", {{"price", 2}}, 0, false,
       CommandError::http_status(409, "PRODUCT_DELETED: El producto fue eliminado"), SyncErrorClass::DeadNow, 0,
       seconds(20), true},
  };
  std::int64_t n = 0;
  for (const auto& c : cases) {
    // A running number gives each case its own entity, such as product-1, so rows and tickets of
    // earlier cases cannot interfere.
    const std::string entity_id = std::string(c.entity) + "-" + std::to_string(++n);
    // Queued 20 s ahead, a time that differs from the delays expected of live rows, so a next
    // attempt left unwritten would show.
    const auto id = queue_row(c.entity, entity_id, c.op, c.payload, util::now() + seconds(20));
    exec(fmt::format("UPDATE outbox SET attempts = {} WHERE id = {}", c.attempts, id));
    DirectAttempt ticket = ticket_for(id, c.entity, entity_id, c.op);
    // Set by hand because no upload takes place here.
    ticket.sent = c.sent;
    output().clear();
    EXPECT_EQ(resolve_direct_attempt(std::move(ticket), c.error), c.expected) << c.name << "\n" << console();
    EXPECT_FALSE(direct_attempt_in_flight(c.entity, entity_id)) << c.name;
    const auto stored = outbox_row(id);
    if (!c.attempts_after) {
      EXPECT_FALSE(stored.has_value()) << c.name;
      // The row is gone, as this case expects, so there is nothing further to compare.
      continue;
    }
    ASSERT_TRUE(stored.has_value()) << c.name;
    EXPECT_EQ(stored->row.attempts, *c.attempts_after) << c.name;
    EXPECT_EQ(stored->dead_at.has_value(), c.dead) << c.name;
    // A dead row is not due again, so its next attempt and error text are not compared.
    if (!c.dead) {
      EXPECT_EQ(stored->next_attempt_at, at(c.delay)) << c.name;
      EXPECT_EQ(stored->row.last_error, outbox_error_text(c.error)) << c.name;
    }
  }
}

TEST_F(DirectOutcomeTest, SettledFailureBringsLaterRowsForwardButRetryDoesNot) {
  // The same delete fails twice. After the network error it is still queued, so the update behind
  // it keeps its 120 s; not found then settles it and the update becomes due now. The second
  // ticket can be had only because the first was released.
  const auto first = queue_row("category", "k1", "delete", "k1");
  const auto later = queue_row("category", "k1", "update", {{"name", "x"}}, util::now() + seconds(120));
  EXPECT_EQ(resolve_direct_attempt(ticket_for(first, "category", "k1", "delete"), CommandError::network()),
            SyncErrorClass::Retry);
  EXPECT_EQ(outbox_row(later)->next_attempt_at, at(seconds(120)));
  EXPECT_EQ(resolve_direct_attempt(ticket_for(first, "category", "k1", "delete"), CommandError::not_found()),
            SyncErrorClass::Succeeded);
  EXPECT_EQ(outbox_row(later)->next_attempt_at, at(seconds(0)));
}

TEST_F(DirectOutcomeTest, RowGoneMeanwhileWritesNothing) {
  const auto id = queue_row("product", "p1", "update", {{"price", 1}});
  DirectAttempt ticket = ticket_for(id, "product", "p1", "update");
  // A second change of the same product stands by when the first row disappears. The outcome
  // belongs to the row named in the ticket and must not be written to this one, though entity and
  // op are equal.
  const auto other = queue_row("product", "p1", "update", {{"price", 2}});
  exec("DELETE FROM outbox WHERE id = " + std::to_string(id));
  EXPECT_EQ(resolve_direct_attempt(std::move(ticket), CommandError::forbidden()), SyncErrorClass::Retry);
  const auto stored = outbox_row(other);
  ASSERT_TRUE(stored.has_value());
  EXPECT_FALSE(stored->dead_at.has_value());
  EXPECT_EQ(stored->row.attempts, 0);
}

// ---- successful attempts with a ticket ----

TEST_F(DirectOutcomeTest, SuccessRemovesTheSentRowOrRebasesWhenItWasMerged) {
  const auto id = queue_row("zone", "z1", "update", {{"name", "A"}});
  // The payload passed in is what was uploaded. It equals the stored one here, so the row is
  // removed.
  finish_direct_upload(ticket_for(id, "zone", "z1", "update"), R"({"name":"A"})");
  EXPECT_FALSE(outbox_row(id).has_value());
  EXPECT_FALSE(direct_attempt_in_flight("zone", "z1"));

  // Merged into a newer update while in flight: that one is rebased on what
  // was sent.
  const nlohmann::json sent_payload = {{"name", "B"}, {"base", {{"name", "A"}}}};
  const auto sent = queue_row("zone", "z1", "update", sent_payload);
  DirectAttempt ticket = ticket_for(sent, "zone", "z1", "update");
  const auto newer = queue_row("zone", "z1", "update", {{"name", "C"}, {"base", {{"name", "A"}}}});
  // Deleting the sent row by hand gives the state a merge leaves behind: just the newer update
  // remains.
  exec("DELETE FROM outbox WHERE id = " + std::to_string(sent));
  finish_direct_upload(std::move(ticket), sent_payload.dump());
  auto stored = outbox_row(newer);
  ASSERT_TRUE(stored.has_value());
  // The row held A to C while A to B was uploaded. The server now has B, so the newer change must
  // start from B; with the old base A it would describe a state the server no longer has.
  EXPECT_EQ(nlohmann::json::parse(stored->row.payload)["base"], nlohmann::json({{"name", "B"}}));

  // The sent row settled and its id reused by a newer change of the same
  // entity: that change is not taken for the uploaded one.
  exec("DELETE FROM outbox");
  const auto reused = queue_row("zone", "z2", "update", {{"name", "D"}, {"base", {{"name", "A"}}}});
  DirectAttempt stale = ticket_for(reused, "zone", "z2", "update");
  // With the table emptied, SQLite can hand out the same rowid again. The assertion below makes
  // sure that it did, since the case means nothing otherwise.
  exec("DELETE FROM outbox");
  ASSERT_EQ(queue_row("zone", "z2", "update", {{"name", "E"}, {"base", {{"name", "A"}}}}), reused);
  finish_direct_upload(std::move(stale), nlohmann::json({{"name", "D"}, {"base", {{"name", "A"}}}}).dump());
  stored = outbox_row(reused);
  ASSERT_TRUE(stored.has_value()) << "a newer change under a reused id is kept";
  EXPECT_EQ(nlohmann::json::parse(stored->row.payload)["name"], "E");
  // The row with the reused id is treated like any newer change: its own name E stays and its base
  // moves to D, the value just uploaded.
  EXPECT_EQ(nlohmann::json::parse(stored->row.payload)["base"], nlohmann::json({{"name", "D"}}));
}

TEST_F(DirectOutcomeTest, BringForwardMovesOnlyLiveLaterNonCreates) {
  // Five rows, of which one may move: the create, the dead row and the other order keep their 90
  // s, and the row already due keeps its time 5 s in the past instead of being set to now.
  const auto create = queue_row("order", "o1", "create", {{"items", nlohmann::json::array()}}, util::now() + seconds(90));
  const auto dead = queue_row("order", "o1", "update", {{"note", "a"}}, util::now() + seconds(90));
  exec("UPDATE outbox SET dead_at = '2027-01-01T00:00:00+00:00' WHERE id = " + std::to_string(dead));
  const auto due = queue_row("order", "o1", "update", {{"note", "b"}}, util::now() - seconds(5));
  const auto later = queue_row("order", "o1", "finish", "o1", util::now() + seconds(90));
  const auto other = queue_row("order", "o2", "update", {{"note", "c"}}, util::now() + seconds(90));

  // Filled by hand with entity and id alone: the choice of rows is checked without a row id or an
  // attempt in flight.
  DirectAttempt ticket;
  ticket.entity = "order";
  ticket.entity_id = "o1";
  bring_forward_waiting_rows(ticket);
  EXPECT_EQ(outbox_row(create)->next_attempt_at, at(seconds(90)));
  EXPECT_EQ(outbox_row(dead)->next_attempt_at, at(seconds(90)));
  EXPECT_EQ(outbox_row(due)->next_attempt_at, at(-seconds(5)));
  EXPECT_EQ(outbox_row(later)->next_attempt_at, at(seconds(0)));
  EXPECT_EQ(outbox_row(other)->next_attempt_at, at(seconds(90)));

  // Nothing waits any more: the next pass neither switches the durability
  // nor writes.
  auto pool = db::get_pool();
  ASSERT_TRUE(pool.has_value()) << pool.error();
  // Optional so that it can be created inside the block, where the connection is at hand, and
  // still record after the lease has ended.
  std::optional<support::StatementCompiles> compiles;
  {
    // The lease must end with this block, so that the connection is back in the pool when the next
    // pass asks for one.
    auto lease = (*pool)->acquire();  // the connection the pass takes
    ASSERT_TRUE(lease.has_value());
    compiles.emplace(lease->connection().handle());
  }
  bring_forward_waiting_rows(ticket);
  EXPECT_EQ(compiles->pragma_sets("synchronous"), 0) << compiles->text();
  // SQLITE_UPDATE is the action code SQLite reports when a statement that updates a table is
  // compiled, so its absence shows that no such statement was even prepared.
  for (const auto& q : compiles->questions()) EXPECT_NE(q.action, SQLITE_UPDATE) << compiles->text();
  compiles.reset();
  EXPECT_EQ(outbox_row(later)->next_attempt_at, at(seconds(0)));
}

TEST_F(DirectOutcomeTest, ReadHelpers) {
  const auto id = queue_row("customer", "c1", "update", {{"name", "Ana"}});
  auto c = connect();
  // The result has two layers: the outer one tells whether the query worked, the inner one whether
  // there is such a row. An unknown id is therefore a success without a row.
  auto found = read_outbox_row(c, id);
  ASSERT_TRUE(found.has_value());
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->entity_id, "c1");
  EXPECT_TRUE((*found)->created_at.has_value());
  auto missing = read_outbox_row(c, id + 100);
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());

  DirectAttempt ticket = ticket_for(id, "customer", "c1", "update");
  EXPECT_EQ(read_direct_payload(ticket), R"({"name":"Ana"})");
  // Death after the ticket was handed out is noticed when the payload is read, so a dead row gives
  // nothing to send.
  exec("UPDATE outbox SET dead_at = '2027-01-01T00:00:00+00:00'");
  EXPECT_EQ(read_direct_payload(ticket), std::nullopt);

  const OutboxRow placeholder = placeholder_row("sale", "s1", "create", "{}");
  // The largest 64-bit value in id and seq puts the placeholder at or after any stored row when
  // compared by either.
  EXPECT_EQ(placeholder.id, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(placeholder.seq, std::numeric_limits<std::int64_t>::max());
  EXPECT_FALSE(placeholder.dead);
}

}  // namespace
}  // namespace belmo::outbox
