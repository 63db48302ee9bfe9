// The ledger of applied and parked events on the open business's
// database.sqlite: marks and the parked changes they supersede, parks and
// their attempts, the retry list and its order, the prune and its daily
// turn, the discard of given-up events, and the retry loop.
#include "ledger_fixture.hpp"

#include "db/pool.hpp"
#include "outbox/parked_events.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace belmo::sync::test {
namespace {

using namespace std::chrono_literals;
using http::CommandError;

// One day, used both as the interval between prunes and as the least span the attempts of a parked
// event must cover.
constexpr std::chrono::seconds kDay{86'400};

// Keeps the order of the retry list, so comparing the ids also checks the order in which events
// would be tried.
std::vector<std::string> ids_of(const std::vector<ParkedEvent>& parked) {
  std::vector<std::string> out;
  for (const auto& p : parked) out.push_back(p.event.id);
  return out;
}

// The same for stored rows, which `parked_rows` reads by rowid: expected lists must follow the
// order of parking.
std::vector<std::string> ids_of(const std::vector<ParkedRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.event_id);
  return out;
}

// ---- marks ----

// The page transaction commits without waiting for the disk; the pool's
// connection it ran on goes back at its own level whether the transaction
// was committed or left open when the ledger went.
TEST_F(LedgerTest, APageTransactionGivesItsConnectionBackAtItsLevel) {
  // The second round skips the commit, so the ledger is destroyed with its page transaction still
  // open.
  for (const bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "committed" : "left open");
    int level = -1;
    {
      // The inner block ends the ledger's life before the pool is examined; otherwise its
      // connection would still be out on lease and escape the check.
      EventLedger ledger;
      db::Connection* page = ledger_page_connection(ledger);
      ASSERT_NE(page, nullptr);
      level = page->query_one("PRAGMA synchronous", [](const db::Row& r) { return r.int64(0); }).value();
      if (commit) {
        ASSERT_TRUE(ledger_commit_page(ledger));
      }
    }
    // In SQLite, 1 is NORMAL: in WAL mode a commit at this level does not sync the log. The level
    // is read inside the block but compared here.
    EXPECT_EQ(level, 1);
    auto pool = db::get_pool();
    ASSERT_TRUE(pool.has_value());
    const std::size_t idle = (*pool)->idle_count();
    // The leases are held together, so each acquire yields a different idle connection and the one
    // the page used must be among them.
    std::vector<db::PooledConnection> leases;
    for (std::size_t i = 0; i < idle; ++i) {
      auto lease = (*pool)->acquire();
      ASSERT_TRUE(lease.has_value());
      // 2 is FULL. A connection returned at 1 would quietly weaken the durability of whoever
      // leases it next.
      EXPECT_EQ(lease->connection().query_one("PRAGMA synchronous", [](const db::Row& r) { return r.int64(0); }).value(), 2);
      leases.push_back(std::move(*lease));
    }
  }
}

TEST_F(LedgerTest, MarkKeepsTheFirstRecordAndDropsItsOwnParkedRow) {
  EventLedger ledger;
  const Event first = make_event("e1", SyncModule::Product, SyncEventType::UPDATE, {{"id", "p1"}}, 5);
  // Parked first, so that the mark has a row of the event's own to remove.
  ASSERT_TRUE(ledger_park(ledger, first, "NotFound", true));
  EXPECT_TRUE(ledger_is_parked(ledger, "e1"));
  EXPECT_FALSE(ledger_is_applied(ledger, "e1"));

  ledger_mark_applied(ledger, first);
  // The test's clock stands still between calls, so this text equals the time the mark just
  // stored.
  const std::string first_time = util::to_rfc3339(util::now());
  clock().advance(1h);
  Event again = first;
  again.seq = 9;
  // A second mark of the same id, an hour later and with seq 9, must change neither the stored seq
  // 5 nor the first time.
  ledger_mark_applied(ledger, again);

  EXPECT_TRUE(ledger_is_applied(ledger, "e1"));
  EXPECT_FALSE(ledger_is_parked(ledger, "e1"));
  EXPECT_EQ(scalar("SELECT seq FROM applied_events WHERE event_id = 'e1'"), 5);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM applied_events WHERE applied_at = '" + first_time + "'"), 1);
}

// What marking one event applied drops of the parked changes: only creates
// and updates of the same module and entity with a lower seq.
TEST_F(LedgerTest, MarkDropsOnlyTheParkedChangesItSupersedes) {
  // `parked` is parked in the order given, then `applied` is marked; `kept` lists the ids that
  // must remain, in that same order.
  struct Case {
    const char* name;
    Event applied;
    std::vector<Event> parked;
    std::vector<std::string> kept;
  };
  const auto product = [](const char* id, SyncEventType type, const char* entity, std::optional<std::int64_t> seq) {
    return make_event(id, SyncModule::Product, type, {{"id", entity}}, seq);
  };
  // In the first case seq 50 removes u40 and c30 and nothing else: u60 is newer, d40 and x40 are
  // neither create nor update, p2u40 is another product, u-noseq cannot be ordered and cat40
  // belongs to another module though its id is also "p1". A delete supersedes in the same way, but
  // an order's EXTRA does not. Ingredients and stock movements are left out altogether, so their
  // older events still get applied.
  const std::vector<Case> cases = {
      {"update with seq",
       product("a", SyncEventType::UPDATE, "p1", 50),
       {product("u40", SyncEventType::UPDATE, "p1", 40), product("c30", SyncEventType::CREATE, "p1", 30),
        product("u60", SyncEventType::UPDATE, "p1", 60), product("d40", SyncEventType::DELETE, "p1", 40),
        product("x40", SyncEventType::EXTRA, "p1", 40), product("p2u40", SyncEventType::UPDATE, "p2", 40),
        product("u-noseq", SyncEventType::UPDATE, "p1", std::nullopt),
        make_event("cat40", SyncModule::Category, SyncEventType::UPDATE, {{"id", "p1"}}, 40)},
       {"u60", "d40", "x40", "p2u40", "u-noseq", "cat40"}},
      {"delete with seq drops older updates too",
       product("a", SyncEventType::DELETE, "p1", 50),
       {product("u40", SyncEventType::UPDATE, "p1", 40), product("d40", SyncEventType::DELETE, "p1", 40)},
       {"d40"}},
      {"entity id given as the data text", product("a", SyncEventType::DELETE, "p1", 50),
       {make_event("u40", SyncModule::Product, SyncEventType::UPDATE, "p1", 40)}, {}},
      {"without seq only its own row", product("a", SyncEventType::UPDATE, "p1", std::nullopt),
       {product("a", SyncEventType::UPDATE, "p1", std::nullopt), product("u40", SyncEventType::UPDATE, "p1", 40)},
       {"u40"}},
      {"ingredients are not superseded",
       make_event("a", SyncModule::Ingredient, SyncEventType::UPDATE, {{"id", "i1"}}, 50),
       {make_event("i40", SyncModule::Ingredient, SyncEventType::UPDATE, {{"id", "i1"}}, 40)},
       {"i40"}},
      {"stock movements are not superseded",
       make_event("a", SyncModule::StockMovement, SyncEventType::CREATE, {{"id", "m1"}}, 50),
       {make_event("m40", SyncModule::StockMovement, SyncEventType::CREATE, {{"id", "m1"}}, 40)},
       {"m40"}},
      {"a finish supersedes nothing", make_event("a", SyncModule::Order, SyncEventType::EXTRA, {{"id", "o1"}}, 50),
       {make_event("o40", SyncModule::Order, SyncEventType::UPDATE, {{"id", "o1"}}, 40)}, {"o40"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases reuse ids such as "u40" and "a", so rows left by the previous case would spoil the
    // next.
    exec("DELETE FROM parked_events");
    EventLedger ledger;
    for (const auto& p : c.parked) ASSERT_TRUE(ledger_park(ledger, p, "falla", true));
    ledger_mark_applied(ledger, c.applied);
    EXPECT_EQ(ids_of(parked_rows()), c.kept);
  }
}

TEST_F(LedgerTest, AParkedRowWhosePayloadNoLongerReadsIsNotSupersededNorInTheRetry) {
  const Event old = make_event("u40", SyncModule::Product, SyncEventType::UPDATE, {{"id", "p1"}}, 40);
  // The columns are sound and only the payload is broken. The entity's id is found in the payload
  // alone, so seq 40 under 50 is not enough to call this row superseded.
  seed_parked(old, 1, ago(1h), "no es un evento");
  EventLedger ledger;
  ledger_mark_applied(ledger, make_event("a", SyncModule::Product, SyncEventType::UPDATE, {{"id", "p1"}}, 50));
  EXPECT_EQ(ids_of(parked_rows()), std::vector<std::string>{"u40"});
  // The row stays stored, yet it is not offered for retry because no event can be rebuilt from it.
  EXPECT_TRUE(ledger_load_parked(ledger).empty());
}

// ---- parks ----

TEST_F(LedgerTest, ParkCountsOnlyCountedFailuresAndKeepsTheFirstValues) {
  EventLedger ledger;
  const Event event = make_event("e1", SyncModule::Product, SyncEventType::UPDATE, {{"id", "p1"}}, 7);
  const std::string first_time = util::to_rfc3339(util::now());

  // An uncounted failure creates the row as well, with zero attempts, so the event is kept without
  // using up its retries.
  ASSERT_TRUE(ledger_park(ledger, event, "Network", false));
  clock().advance(10min);
  ASSERT_TRUE(ledger_park(ledger, event, "Network", false));
  auto row = parked_row("e1");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->attempts, 0);
  EXPECT_EQ(row->error, "Network");

  Event changed = event;
  // The same event id with other data: the error and the count follow the new failure, but the
  // payload must not.
  changed.data = {{"id", "p1"}, {"name", "otro"}};
  ASSERT_TRUE(ledger_park(ledger, changed, "HttpStatus(500, None)", true));
  row = parked_row("e1");
  EXPECT_EQ(row->attempts, 1);
  EXPECT_EQ(row->error, "HttpStatus(500, None)");

  // An uncounted failure with another text takes the text, not an attempt.
  ASSERT_TRUE(ledger_park(ledger, event, "Timeout", false));
  ASSERT_TRUE(ledger_park(ledger, event, "Timeout", true));
  row = parked_row("e1");
  // Four of the five parks so far would be miscounted by a plain counter of calls; only the two
  // counted ones add up.
  EXPECT_EQ(row->attempts, 2);
  EXPECT_EQ(row->error, "Timeout");
  // The first parking time stays, since the thirty-day limit runs from it; renewing it at each
  // failure would keep a hopeless event in retry without end.
  EXPECT_EQ(row->parked_at, first_time);
  EXPECT_EQ(row->payload, records::event_to_json(event));
  EXPECT_EQ(scalar("SELECT seq FROM parked_events"), 7);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM parked_events WHERE module = 'PRODUCT' AND type = 'UPDATE'"), 1);
}

TEST_F(LedgerTest, FailuresAreSwallowedWithTheirLabelAndTheNextOperationReopens) {
  EventLedger ledger;
  const Event event = make_event("e1", SyncModule::Product, SyncEventType::UPDATE, {{"id", "p1"}}, 7);
  ASSERT_FALSE(ledger_is_applied(ledger, "e1"));  // opens the connection
  // With the table renamed through another connection, each statement on `parked_events` fails
  // while `applied_events` still works.
  exec("ALTER TABLE parked_events RENAME TO parked_events_away");

  // The false return is how a caller learns that the event was not kept; the error itself is only
  // printed.
  EXPECT_FALSE(ledger_park(ledger, event, "NotFound", true));
  EXPECT_TRUE(ledger_load_parked(ledger).empty());
  EXPECT_NE(output().err().find("[sync] no se pudo aparcar el evento: "), std::string::npos) << output().err();
  EXPECT_NE(output().err().find("[sync] no se pudo leer parked_events: "), std::string::npos) << output().err();

  // The mark records the event even though its parked row cannot go.
  ledger_mark_applied(ledger, event);
  // Losing the mark would have the event applied a second time, so it must not depend on the
  // clean-up of the parked row.
  EXPECT_TRUE(applied("e1"));
  EXPECT_NE(output().err().find("[sync] no se pudo anotar el evento aplicado: "), std::string::npos);

  exec("ALTER TABLE parked_events_away RENAME TO parked_events");
  // The same ledger object is used after its failures, so one error must not leave it unusable.
  EXPECT_TRUE(ledger_park(ledger, event, "NotFound", true));
}

// ---- the retry list ----

TEST_F(LedgerTest, RetryListKeepsEventsUnderTwentyAttemptsAndThirtyDaysSeqFirst) {
  const auto product = [](const char* id, std::optional<std::int64_t> seq) {
    return make_event(id, SyncModule::Product, SyncEventType::UPDATE, {{"id", id}}, seq);
  };
  // Inserted first, so the lowest rowid: still after every event with a seq.
  seed_parked(product("no-seq", std::nullopt), 0, ago(1h));
  // Nineteen attempts are still in retry and twenty are not.
  seed_parked(product("at-19", 30), 19, ago(1h));
  seed_parked(product("at-20", 10), 20, ago(1h));
  // 2,592,000 s is exactly 30 days and already out; one second less is still in.
  seed_parked(product("thirty-days", 11), 1, ago(std::chrono::seconds(2'592'000)));
  seed_parked(product("almost-thirty", 12), 1, ago(std::chrono::seconds(2'591'999)));
  // A parking time that cannot be read gives no age, so only the attempts decide: 5 stays in, 20
  // goes out.
  seed_parked(product("odd-time-5", 13), 5, "ayer por la tarde");
  seed_parked(product("odd-time-20", 14), 20, "ayer por la tarde");
  seed_parked(product("unreadable", 1), 0, ago(1h), "{\"id\":");
  seed_parked(product("no-seq-later", std::nullopt), 0, ago(1h));

  EventLedger ledger;
  // Seqs 12, 13 and 30 come in ascending order, then the two events without one in the order they
  // were inserted.
  EXPECT_EQ(ids_of(ledger_load_parked(ledger)),
            (std::vector<std::string>{"almost-thirty", "odd-time-5", "at-19", "no-seq", "no-seq-later"}));
}

// Discard takes only what the retry gave up and what it can never read.
TEST_F(LedgerTest, DiscardKeepsEventsStillInRetry) {
  const auto product = [](const char* id) {
    return make_event(id, SyncModule::Product, SyncEventType::UPDATE, {{"id", id}}, 1);
  };
  seed_parked(product("fresh"), 3, ago(1h));
  seed_parked(product("at-19"), 19, ago(1h));
  seed_parked(product("at-20"), 20, ago(1h));
  seed_parked(product("thirty-days"), 1, ago(std::chrono::seconds(2'592'000)));
  seed_parked(product("odd-time"), 4, "mañana");
  seed_parked(product("unreadable"), 0, ago(1h), "no es un evento");

  auto c = connect();
  auto discarded = outbox::discard_parked_events(c);
  ASSERT_TRUE(discarded.has_value()) << discarded.error().text();
  // The three are at-20, thirty-days and unreadable. These are the same limits the retry list
  // uses, so no event is deleted that would still be tried; "odd-time" stays with its 4 attempts.
  EXPECT_EQ(*discarded, 3u);
  EXPECT_EQ(ids_of(parked_rows()), (std::vector<std::string>{"fresh", "at-19", "odd-time"}));
}

// ---- the prune ----

TEST_F(LedgerTest, PruneRemovesEntriesOlderThanFortyFiveDays) {
  EventLedger ledger;
  ledger_mark_applied(ledger, make_event("old", SyncModule::Product, SyncEventType::UPDATE, {{"id", "p1"}}));
  clock().advance(1s);
  // Marked one second after "old", which puts the two entries on either side of the limit once the
  // clock moves by the retention.
  ledger_mark_applied(ledger, make_event("edge", SyncModule::Product, SyncEventType::UPDATE, {{"id", "p2"}}));
  clock().advance(kAppliedRetention);
  ledger_mark_applied(ledger, make_event("new", SyncModule::Product, SyncEventType::UPDATE, {{"id", "p3"}}));

  output().clear();
  // By now "edge" is exactly as old as the retention and stays, while "old" is one second past it
  // and goes.
  ledger_prune(ledger);
  EXPECT_FALSE(applied("old"));
  EXPECT_TRUE(applied("edge"));
  EXPECT_TRUE(applied("new"));
  EXPECT_NE(output().out().find("[sync] libro de eventos: 1 entrada(s) podada(s)"), std::string::npos)
      << output().out();

  output().clear();
  // With nothing left to remove, the prune prints no line.
  ledger_prune(ledger);
  EXPECT_EQ(output().out().find("libro de eventos"), std::string::npos);
}

TEST_F(LedgerTest, DailyPruneRunsOncePerDayAndOnTheFirstPassOfEveryRun) {
  // The daily turn is measured on this steady clock, separate from the settable clock that dates
  // the entries, so the test can move one while the other stands still.
  auto monotonic = std::chrono::steady_clock::time_point(std::chrono::hours(1000));
  testing::set_ledger_prune_clock([&] { return monotonic; });
  // Each entry is one second past its retention, so whether it survives tells only whether a prune
  // ran.
  const auto old_entry = [&](const char* id) {
    exec(std::string("INSERT INTO applied_events (event_id, seq, applied_at) VALUES ('") + id + "', NULL, '" +
         ago(kAppliedRetention + 1s) + "')");
  };

  old_entry("a");
  prune_ledger_if_due();
  EXPECT_FALSE(applied("a"));

  old_entry("b");
  // One second short of a day since the last prune: not due yet. The next second completes the day
  // and it runs.
  monotonic += kDay - 1s;
  prune_ledger_if_due();
  EXPECT_TRUE(applied("b"));
  monotonic += 1s;
  prune_ledger_if_due();
  EXPECT_FALSE(applied("b"));

  // A new run of the program prunes on its first pass, an hour later.
  old_entry("c");
  monotonic += 1h;
  // Forgetting the last prune stands for a restart; without it, one hour would be far too soon.
  testing::reset_ledger_prune();
  prune_ledger_if_due();
  EXPECT_FALSE(applied("c"));
}

// ---- the retry loop ----

TEST_F(LedgerTest, RetryAppliesDueEventsAndOnlyClearsTheOnesAlreadyApplied) {
  EventLedger ledger;
  const Event ok = make_event("ok", SyncModule::Product, SyncEventType::UPDATE, {{"id", "p1"}}, 3);
  const Event failing = make_event("failing", SyncModule::Product, SyncEventType::UPDATE, {{"id", "p2"}}, 4);
  const Event done = make_event("done", SyncModule::Product, SyncEventType::UPDATE, {{"id", "p3"}}, 5);
  const Event given_up = make_event("given-up", SyncModule::Product, SyncEventType::UPDATE, {{"id", "p4"}}, 6);
  ASSERT_TRUE(ledger_park(ledger, ok, "Network", false));
  ASSERT_TRUE(ledger_park(ledger, failing, "Conflict", true));
  // Parked and yet recorded as applied below, as when the mark was stored but the parked row could
  // not be removed.
  seed_parked(done, 1, ago(1h));
  exec("INSERT INTO applied_events (event_id, seq, applied_at) VALUES ('done', 5, '" + ago(1h) + "')");
  seed_parked(given_up, 20, ago(1h));
  answer("failing", std::unexpected(CommandError::conflict()));

  output().clear();
  clock().advance(outbox::parked_retry_delay(1));  // the failing one's next attempt is due
  // The two are "ok", which was applied, and "done", whose row was only cleared; "failing" does
  // not count.
  EXPECT_EQ(retry_parked_events(ledger, ApplyContext{}), 2u);
  // "done" is missing here: handing it over would apply it twice. "given-up" is not tried either,
  // with its 20 attempts.
  EXPECT_EQ(handed(), (std::vector<std::string>{"ok", "failing"}));
  EXPECT_TRUE(applied("ok"));
  EXPECT_EQ(ids_of(parked_rows()), (std::vector<std::string>{"failing", "given-up"}));
  // One attempt from the park and one from this retry.
  EXPECT_EQ(parked_row("failing")->attempts, 2);
  EXPECT_NE(output().out().find("[sync] 2 evento(s) aparcado(s) se aplicaron en el reintento"), std::string::npos)
      << output().out();
}

TEST_F(LedgerTest, RetryStopsWhileABusinessSwitchWaits) {
  EventLedger ledger;
  ASSERT_TRUE(ledger_park(ledger, make_event("e1", SyncModule::Product, SyncEventType::UPDATE, {{"id", "p1"}}, 1),
                          "Network", false));
  // Stands for a business switch waiting its turn. The fixture's teardown sets the counter back to
  // zero, so later tests are not held up.
  scope::switches_waiting().fetch_add(1);
  output().clear();
  // The event is left parked and untried, so the switch need not wait for the whole list.
  EXPECT_EQ(retry_parked_events(ledger, ApplyContext{}), 0u);
  EXPECT_TRUE(handed().empty());
  EXPECT_EQ(output().out().find("reintento"), std::string::npos);
}

// A parked event never took effect: a rewind ceiling that stays stored
// above its seq must not have it recorded as applied unapplied.
TEST_F(LedgerTest, RetryAppliesAParkedEventUnderTheRewindCeiling) {
  EventLedger ledger;
  const Event movement = make_event("m1", SyncModule::StockMovement, SyncEventType::CREATE, {{"id", "mv1"}}, 50);
  ASSERT_TRUE(ledger_park(ledger, movement, "Unknown", true));
  // The park was a counted failure, so the event is not due until its first delay has passed.
  clock().advance(outbox::parked_retry_delay(1));

  // Seq 50 lies under the ceiling of 100. Being handed to the applier, and not just marked, is
  // what proves that the ceiling was not used to skip it.
  EXPECT_EQ(retry_parked_events(ledger, ApplyContext{.rewind_ceiling = 100, .device_id = std::nullopt}), 1u);
  EXPECT_EQ(handed(), std::vector<std::string>{"m1"});
  EXPECT_TRUE(applied("m1"));
  EXPECT_TRUE(parked_rows().empty());
}

// ---- the back-off and the wake ----

TEST_F(LedgerTest, TwentyCountedAttemptsOfAParkedEventSpanMoreThanADay) {
  // 30 s doubled after each counted attempt, at most 4 hours.
  const std::vector<std::pair<std::int64_t, std::chrono::seconds>> delays = {
      {1, 30s}, {2, 60s}, {3, 120s}, {9, 7680s}, {10, 4h}, {19, 4h}, {1000, 4h}};
  // The delay is 30 s times 2^(n-1): 30 × 256 = 7680 s at 9, while 10 would give 15,360 s and is
  // cut to 14,400. The 1000 shows that a huge count neither overflows nor gets past the cap.
  for (const auto& [attempts, delay] : delays) EXPECT_EQ(outbox::parked_retry_delay(attempts), delay) << attempts;

  EventLedger ledger;
  const Event event = make_event("g1", SyncModule::Expense, SyncEventType::CREATE, {{"id", "g1"}}, 9);
  answer("g1", std::unexpected(CommandError::unknown()));
  const util::Instant parked = util::now();
  ASSERT_TRUE(ledger_park(ledger, event, "Unknown", true));
  // An uncounted failure neither spends an attempt nor moves the next one.
  ASSERT_TRUE(ledger_park(ledger, event, "Network", false));
  // Each round goes to one second before the due time, where nothing may be tried, then to the due
  // time, where the failing answer adds one attempt. The park itself was the first attempt, so 19
  // rounds lead to 20.
  for (std::int64_t attempts = 1; attempts < 20; ++attempts) {
    clock().advance(outbox::parked_retry_delay(attempts) - 1s);
    EXPECT_EQ(retry_parked_events(ledger, ApplyContext{}), 0u);
    ASSERT_EQ(handed().size(), static_cast<std::size_t>(attempts - 1)) << "tried before its time, at " << attempts;
    clock().advance(1s);
    retry_parked_events(ledger, ApplyContext{});
    ASSERT_EQ(parked_row("g1")->attempts, attempts + 1);
  }
  // The delays add up to 15,330 s for attempts 1 to 9 and ten times 4 h after that, about 44 hours
  // in all.
  EXPECT_GE(util::now() - parked, kDay);
  // Past the longest delay, so it is the count of 20 and not the time that keeps the event out.
  clock().advance(4h);
  EXPECT_TRUE(ledger_load_parked(ledger).empty()) << "given up after 20";
  // One fewer than the attempts, since the first was recorded by the park without going through
  // the applier.
  EXPECT_EQ(handed().size(), 19u);
}

TEST_F(LedgerTest, TheArrivalOfARecordAParkedEventNamesHasItTriedWhateverItsCountOrTime) {
  // Every expense has the same seq 5, so their order in the retry list falls to the order of
  // insertion.
  const auto expense = [](const char* id, const char* supplier) {
    return make_event(id, SyncModule::Expense, SyncEventType::CREATE, {{"id", id}, {"supplierId", supplier}}, 5);
  };
  EventLedger ledger;
  (void)take_parked_wakes();
  seed_parked(expense("given-up", "s1"), 20, ago(1h));
  ASSERT_TRUE(ledger_park(ledger, expense("waiting", "s1"), "Unknown", true));  // next attempt in 30 s
  seed_parked(expense("other-supplier", "s2"), 20, ago(1h));
  seed_parked(expense("month-old", "s1"), 3, ago(std::chrono::seconds(2'592'000)));
  // A kind whose rows hold no supplier is not woken by one.
  seed_parked(make_event("product", SyncModule::Product, SyncEventType::UPDATE, {{"id", "s1"}}, 6), 20, ago(1h));
  // Nothing is due before the wake: three rows have 20 attempts, one is 30 days old and "waiting"
  // has its 30 s ahead.
  ASSERT_TRUE(ledger_load_parked(ledger).empty());

  // A delete brings nothing.
  ledger_mark_applied(ledger, make_event("gone", SyncModule::Supplier, SyncEventType::DELETE, "s1", 7));
  EXPECT_FALSE(take_parked_wakes());
  // Marking the supplier's create as applied is what wakes the parked events that name it; no
  // separate call is needed.
  ledger_mark_applied(ledger, make_event("sup", SyncModule::Supplier, SyncEventType::CREATE, {{"id", "s1"}}, 8));
  EXPECT_TRUE(take_parked_wakes());
  EXPECT_FALSE(take_parked_wakes()) << "taken once";
  // The wake overrides the count and the delay but not the age, so "month-old" stays out.
  // "other-supplier" names s2 and is not touched.
  EXPECT_EQ(ids_of(ledger_load_parked(ledger)), (std::vector<std::string>{"given-up", "waiting"}));

  // The woken retry is one counted attempt: failing again spends the wake.
  answer("given-up", std::unexpected(CommandError::unknown()));
  EXPECT_EQ(retry_parked_events(ledger, ApplyContext{}), 1u);
  EXPECT_EQ(handed(), (std::vector<std::string>{"given-up", "waiting"}));
  EXPECT_TRUE(applied("waiting"));
  // The count goes on past the limit of 20, and with the wake spent the event drops out of the
  // retry list again.
  EXPECT_EQ(parked_row("given-up")->attempts, 21);
  EXPECT_TRUE(ledger_load_parked(ledger).empty());

  // A full resync may have brought anything: every parked event is woken,
  // still within its 30 days.
  wake_parked_events(ledger);
  EXPECT_TRUE(take_parked_wakes());
  // Now "other-supplier" and "product" are included whatever they name, while "month-old" is still
  // too old. Seq 6 puts "product" last.
  EXPECT_EQ(ids_of(ledger_load_parked(ledger)), (std::vector<std::string>{"given-up", "other-supplier", "product"}));
}

}  // namespace
}  // namespace belmo::sync::test
