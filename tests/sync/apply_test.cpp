// The pipeline of one remote event: unhandled kinds, the holding back
// behind local edits, the rewound window, the failure classification and
// its park texts and attempts, and the error-log entry of a parked event.
// The version-guarded application is the fixture's stand-in, so each test
// decides what the applier answers.
#include "ledger_fixture.hpp"

#include "runtime/connectivity.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace belmo::sync::test {
namespace {

using http::CommandError;

// Runs the real apply against a ledger on the fixture's database. The helpers read the outcome
// back from the tables, so a test sees what was stored and not only what was returned.
class ApplyTest : public LedgerTest {
 protected:
  // With the default context there is no rewind ceiling, so the window check cannot skip the
  // event.
  ApplyOutcome run(const Event& event, ApplyContext context = {}) { return apply(event, ledger_, context); }

  // Gives -1 when the event is not parked, which keeps it apart from 0, a parked event whose
  // failure was not counted.
  std::int64_t attempts(const std::string& id) {
    auto row = parked_row(id);
    return row ? row->attempts : -1;
  }
  std::string park_text(const std::string& id) {
    auto row = parked_row(id);
    return row ? row->error : "";
  }
  // Exactly one row is asked for, so a duplicated marker would fail as well as a missing one.
  bool deferred_marker(const std::string& entity, const std::string& id) {
    return scalar("SELECT COUNT(*) FROM remote_deferred WHERE entity = '" + entity + "' AND entity_id = '" + id +
                  "'") == 1;
  }

  // Whether the pipeline wrote an error-log entry.
  bool pipeline_logged() {
    // Filters by source because the entries of other components do not count here; only those the
    // pipeline writes under its own name do.
    const auto logged = error_log();
    return std::any_of(logged.begin(), logged.end(), [](const auto& e) { return e.source == "sincronizer::apply"; });
  }

  EventLedger ledger_;
};

// The defaults give a product update that carries a seq but runs without a ceiling. Tests that use
// several events pass a different product, so the outbox rows or failures of one do not touch the
// next.
Event product_update(const char* id, const char* product = "p1", std::optional<std::int64_t> seq = 10) {
  return make_event(id, SyncModule::Product, SyncEventType::UPDATE, {{"id", product}, {"name", "Café"}}, seq);
}

TEST_F(ApplyTest, UnhandledKindsAreRecordedAsSkippedWithoutReachingAnApplier) {
  // Three ways to be unhandled: an unknown type of a known module, a known type of a module
  // without an applier, and an unknown module with neither data nor seq.
  const std::vector<Event> events = {
      make_event("t-unknown", SyncModule::Product, SyncEventType::Unknown, {{"id", "p1"}}, 1),
      make_event("yield", SyncModule::IngredientYield, SyncEventType::UPDATE, {{"id", "y1"}}, 2),
      make_event("m-unknown", SyncModule::Unknown, SyncEventType::CREATE, nullptr),
  };
  // This edit would defer a normal update of p1. The unknown-type event on the same product must
  // still be skipped, so the kind is decided before local edits are looked at.
  queue_row("product", "p1", "update", {{"name", "local"}});
  for (const auto& event : events) {
    SCOPED_TRACE(event.id);
    EXPECT_EQ(run(event, ApplyContext{.rewind_ceiling = 100, .device_id = std::nullopt}), ApplyOutcome::Skipped);
    // A skipped event is recorded too; otherwise it would count as pending although no later run
    // could do more with it.
    EXPECT_TRUE(applied(event.id));
  }
  EXPECT_TRUE(handed().empty());
  EXPECT_NE(output().err().find("[sync] evento yield (IngredientYield/UPDATE) de un tipo o módulo que este cliente no "
                                "maneja: se da por aplicado"),
            std::string::npos)
      << output().err();
  EXPECT_NE(output().err().find("[sync] evento t-unknown (Product/Unknown)"), std::string::npos);
}

TEST_F(ApplyTest, SucceededApplicationIsRecorded) {
  EXPECT_EQ(run(product_update("e1")), ApplyOutcome::Applied);
  EXPECT_EQ(handed(), std::vector<std::string>{"e1"});
  EXPECT_TRUE(applied("e1"));
  // The seq of the event is stored with its id, here the default 10 of product_update.
  EXPECT_EQ(scalar("SELECT seq FROM applied_events WHERE event_id = 'e1'"), 10);
}

// ---- local edits ----

// Which events wait behind the outbox rows of their entity.
TEST_F(ApplyTest, OnlyUpdatesAndDeletesOfEntitiesWithLiveEditsAreDeferred) {
  struct Case {
    const char* name;
    Event event;
    const char* entity;
    const char* op;
    ApplyOutcome expected;
  };
  // Two conditions must meet for a deferral: the event is an update or a delete, and the outbox
  // holds an edit that is more than a create. For example u1 waits behind an update of p1, while
  // u2 goes through because p2 only has its create queued. Order updates need a third condition,
  // the sequence protocol, which is not known yet in this test.
  const std::vector<Case> cases = {
      {"update behind an update", product_update("u1", "p1"), "product", "update", ApplyOutcome::Deferred},
      {"delete behind an update",
       make_event("d1", SyncModule::Category, SyncEventType::DELETE, "c1", 11), "category", "update",
       ApplyOutcome::Deferred},
      {"update behind a create only", product_update("u2", "p2"), "product", "create", ApplyOutcome::Applied},
      {"create behind an update", make_event("c1", SyncModule::Product, SyncEventType::CREATE, {{"id", "p3"}}, 12),
       "product", "update", ApplyOutcome::Applied},
      {"finish behind an update", make_event("x1", SyncModule::Order, SyncEventType::EXTRA, {{"id", "o1"}}, 13),
       "order", "update", ApplyOutcome::Applied},
      {"order update while the backend's protocol is unknown",
       make_event("o1", SyncModule::Order, SyncEventType::UPDATE, {{"id", "o2"}}, 14), "order", "update",
       ApplyOutcome::Applied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The id is taken from the event itself, which is an object field for updates and a bare text
    // for deletes, so the queued row always belongs to the same entity as the event.
    const std::string id = records::json_entity_id(c.event).value_or("");
    queue_row(c.entity, id, c.op, {{"name", "local"}});
    EXPECT_EQ(run(c.event), c.expected);
    // Deferred events are recorded as applied as well. What remembers the postponed change is the
    // marker in remote_deferred, keyed by entity and not by event.
    EXPECT_TRUE(applied(c.event.id));
    EXPECT_EQ(deferred_marker(c.entity, id), c.expected == ApplyOutcome::Deferred);
    const auto handed_ids = handed();
    // The applier sees an event exactly when it is not deferred, so a deferred one cannot
    // overwrite the local edit.
    EXPECT_EQ(std::find(handed_ids.begin(), handed_ids.end(), c.event.id) != handed_ids.end(),
              c.expected == ApplyOutcome::Applied);
  }
  EXPECT_NE(output().err().find("[sync] evento u1 (Product UPDATE): la entidad tiene cambios locales sin subir; se "
                                "difiere"),
            std::string::npos)
      << output().err();
}

TEST_F(ApplyTest, OrderUpdatesWaitBehindLocalEditsOnceTheBackendSpeaksSequences) {
  queue_row("order", "o1", "update", {{"note", "local"}});
  // The same kind of order update was applied in the table above; this call is what turns the
  // outcome into a deferral.
  outbox::mark_sequence_supported();
  EXPECT_EQ(run(make_event("o1-up", SyncModule::Order, SyncEventType::UPDATE, {{"id", "o1"}}, 14)),
            ApplyOutcome::Deferred);
  EXPECT_TRUE(deferred_marker("order", "o1"));
  EXPECT_TRUE(handed().empty());
}

TEST_F(ApplyTest, AFailedDeferralIsParkedCountedWithoutAnErrorLogEntry) {
  queue_row("product", "p1", "update", {{"name", "local"}});
  // Without the table the marker cannot be written. The event must then not be recorded as
  // applied, or the remote change would be lost with nothing to recall it.
  exec("DROP TABLE remote_deferred");
  EXPECT_EQ(run(product_update("e1")), ApplyOutcome::Parked);
  EXPECT_FALSE(applied("e1"));
  EXPECT_TRUE(handed().empty());
  EXPECT_EQ(attempts("e1"), 1);
  const std::string text = park_text("e1");
  // The suffix tells a failure while deferring from a failure of the applier, which was never
  // reached here.
  EXPECT_TRUE(text.ends_with(" (al diferir)")) << text;
  EXPECT_FALSE(pipeline_logged());
}

// ---- the rewound window ----

TEST_F(ApplyTest, WindowEndsAtTheCeilingAndNeedsASeq) {
  // The ceiling belongs to the window: with 100, seq 100 and -5 are skipped and 101 is applied. An
  // event without seq cannot be placed, and a run without ceiling has no window, so both are
  // applied.
  const ApplyContext rewound{.rewind_ceiling = 100, .device_id = std::nullopt};
  const auto movement = [](const char* id, std::optional<std::int64_t> seq) {
    return make_event(id, SyncModule::StockMovement, SyncEventType::CREATE, {{"id", id}}, seq);
  };
  EXPECT_EQ(run(movement("at-ceiling", 100), rewound), ApplyOutcome::Skipped);
  EXPECT_EQ(run(movement("below", -5), rewound), ApplyOutcome::Skipped);
  EXPECT_EQ(run(movement("above", 101), rewound), ApplyOutcome::Applied);
  EXPECT_EQ(run(movement("no-seq", std::nullopt), rewound), ApplyOutcome::Applied);
  EXPECT_EQ(run(movement("no-ceiling", 5)), ApplyOutcome::Applied);
  for (const char* id : {"at-ceiling", "below", "above", "no-seq", "no-ceiling"}) EXPECT_TRUE(applied(id)) << id;
  // All five are recorded, but only three reached the applier, in the order they were run.
  EXPECT_EQ(handed(), (std::vector<std::string>{"above", "no-seq", "no-ceiling"}));
}

TEST_F(ApplyTest, AParkedEventBroughtAgainInsideTheWindowIsApplied) {
  const Event movement = make_event("m1", SyncModule::StockMovement, SyncEventType::CREATE, {{"id", "mv1"}}, 50);
  // Seq 50 lies under the ceiling of 100, so this movement would be skipped like those of the
  // previous test. The parked row shows that it was never applied, which makes the pipeline run it
  // after all.
  ASSERT_TRUE(ledger_park(ledger_, movement, "Unknown", true));
  EXPECT_EQ(run(movement, ApplyContext{.rewind_ceiling = 100, .device_id = std::nullopt}), ApplyOutcome::Applied);
  EXPECT_EQ(handed(), std::vector<std::string>{"m1"});
  // A success takes the parked row away, so the event is not retried again.
  EXPECT_TRUE(parked_rows().empty());
}

// ---- failures ----

// The park text and whether the park counts as an attempt, pass after pass.
TEST_F(ApplyTest, FailuresAreParkedWithTheirTextAndCountedUnlessTheNetworkFailed) {
  struct Case {
    const char* name;
    Event event;
    CommandError error;
    std::string text;
    // Two passes give 2 when the failure counts and 0 when it is a timeout or network error, which
    // says nothing about the event itself.
    std::int64_t attempts_after_two_passes;
  };
  // The last two answer NotFound but are not updates, so no healing is tried and the park text is
  // the bare error, without the healing suffixes the later tests expect.
  const std::vector<Case> cases = {
      {"timeout", product_update("timeout", "p1"), CommandError::timeout(), "Timeout", 0},
      {"network", product_update("network", "p2"), CommandError::network(), "Network", 0},
      {"server error", product_update("http-500", "p3"), CommandError::http_status(500),
       http::command_error_debug_fmt(CommandError::http_status(500)), 2},
      {"a delete is never healed", make_event("delete", SyncModule::Product, SyncEventType::DELETE, "p4", 3),
       CommandError::not_found(), "NotFound", 2},
      {"a create is never healed",
       make_event("create", SyncModule::Zone, SyncEventType::CREATE, {{"id", "z1"}, {"name", "Patio"}}, 4),
       CommandError::not_found(), "NotFound", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This answer stays for both passes, unlike answer_once, which is used up by one application.
    answer(c.event.id, std::unexpected(c.error));
    EXPECT_EQ(run(c.event), ApplyOutcome::Parked);
    // Running a parked event again keeps its row and raises its count, or leaves it at 0 for the
    // network cases.
    EXPECT_EQ(run(c.event), ApplyOutcome::Parked);
    EXPECT_FALSE(applied(c.event.id));
    EXPECT_EQ(park_text(c.event.id), c.text);
    EXPECT_EQ(attempts(c.event.id), c.attempts_after_two_passes);
  }
}

TEST_F(ApplyTest, AParkedEventGetsOneErrorLogEntryPerFailure) {
  answer("e1", std::unexpected(CommandError::http_status(500)));
  EXPECT_EQ(run(product_update("e1")), ApplyOutcome::Parked);
  const auto logged = error_log();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].message,
            "Evento e1 (Product UPDATE) no se pudo aplicar: queda aparcado y se reintenta en cada pasada");
  EXPECT_EQ(logged[0].source, "sincronizer::apply");
  EXPECT_EQ(logged[0].entity, "Product");
  EXPECT_EQ(logged[0].entity_id, "e1");
  // The entry repeats the park text as its details, so the log and the parked row tell the same
  // cause.
  EXPECT_EQ(logged[0].details, park_text("e1"));
}

TEST_F(ApplyTest, AMissingEntityWhileOfflineIsParkedUncounted) {
  // The connection is already known to be down, so the missing entity cannot be fetched. That is
  // no fault of the event, hence a park with 0 attempts.
  runtime::record_network_failure();
  answer("e1", std::unexpected(CommandError::not_found()));
  EXPECT_EQ(run(product_update("e1")), ApplyOutcome::Parked);
  EXPECT_EQ(park_text("e1"), "NotFound (sin red para auto-sanar; se reintenta)");
  EXPECT_EQ(attempts("e1"), 0);
}

TEST_F(ApplyTest, AMissingEntityStillOnItsWayUpIsSkipped) {
  // A queued create does not defer the update, so it reaches the applier and gets NotFound. The
  // pending create then explains the missing entity, and the event is recorded instead of parked
  // or healed.
  queue_row("product", "p1", "create", {{"name", "local"}});
  answer("e1", std::unexpected(CommandError::not_found()));
  EXPECT_EQ(run(product_update("e1")), ApplyOutcome::Skipped);
  EXPECT_TRUE(applied("e1"));
  EXPECT_TRUE(parked_rows().empty());
}

// ---- healing a missing entity ----

TEST_F(ApplyTest, AMissingEntityHealedFromTheEventIsAppliedAgain) {
  const Event update = make_event("e1", SyncModule::Zone, SyncEventType::UPDATE, {{"id", "z9"}, {"name", "Patio"}}, 5);
  answer_once("e1", std::unexpected(CommandError::not_found()));
  EXPECT_EQ(run(update), ApplyOutcome::Applied);
  EXPECT_EQ(handed(), (std::vector<std::string>{"e1", "e1"}));
  EXPECT_EQ(prints_suppressed_when_handed(), (std::vector<bool>{false, true}));  // the second is a re-application
  EXPECT_TRUE(applied("e1"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM zones WHERE id = 'z9'"), 1);
  // The healed row came from outside this till, so it must not be queued for upload.
  EXPECT_EQ(outbox_count(), 0);
  EXPECT_NE(output().out().find("[sync] evento e1 (Zone): la entidad faltaba local, se trajo del servidor y se aplicó"),
            std::string::npos)
      << output().out();
}

TEST_F(ApplyTest, HealingOutcomesThatEndParkedOrSkipped) {
  // Healed, but the second application fails too.
  const Event zone = make_event("zone", SyncModule::Zone, SyncEventType::UPDATE, {{"id", "z9"}, {"name", "Patio"}}, 5);
  answer_once("zone", std::unexpected(CommandError::not_found()));
  // Answers are used in order: NotFound starts the healing, Conflict meets the second application.
  // The park text keeps both, the first error in front and the later one in brackets.
  answer_once("zone", std::unexpected(CommandError::conflict()));
  EXPECT_EQ(run(zone), ApplyOutcome::Parked);
  EXPECT_EQ(park_text("zone"), "NotFound (tras auto-sanar: Conflict)");
  // The applier ran twice but it was one pass, so one attempt is counted.
  EXPECT_EQ(attempts("zone"), 1);

  // No way to heal a product here.
  answer("product", std::unexpected(CommandError::not_found()));
  EXPECT_EQ(run(product_update("product", "p7")), ApplyOutcome::Parked);
  EXPECT_TRUE(park_text("product").starts_with("NotFound (sin auto-sanación: ")) << park_text("product");
  // Failing to heal for a reason other than the network counts as an attempt.
  EXPECT_EQ(attempts("product"), 1);

  // The server no longer has the supplier.
  backend_.script("GET", "suppliers/s1").status(404).persistent();
  answer("gone", std::unexpected(CommandError::not_found()));
  // The 404 is scripted for s1, the id in this event. A server that no longer has the entity
  // settles the matter: there is nothing left to update, so the event is skipped and recorded.
  EXPECT_EQ(run(make_event("gone", SyncModule::Supplier, SyncEventType::UPDATE, {{"id", "s1"}, {"name", "X"}}, 6)),
            ApplyOutcome::Skipped);
  EXPECT_TRUE(applied("gone"));
  EXPECT_NE(output().err().find("[sync] evento gone (Supplier): la entidad ya no existe en el servidor, se da por "
                                "aplicado"),
            std::string::npos)
      << output().err();

  // The server cannot be reached for the fetch: parked uncounted.
  go_offline();
  answer("no-net", std::unexpected(CommandError::not_found()));
  EXPECT_EQ(run(make_event("no-net", SyncModule::Supplier, SyncEventType::UPDATE, {{"id", "s2"}, {"name", "Y"}}, 7)),
            ApplyOutcome::Parked);
  EXPECT_TRUE(park_text("no-net").starts_with("NotFound (sin red para auto-sanar: ")) << park_text("no-net");
  EXPECT_TRUE(park_text("no-net").ends_with("; se reintenta)")) << park_text("no-net");
  // Unlike the offline test above, the lost connection shows only when the fetch is tried. The
  // text differs, but the attempt is not counted either way.
  EXPECT_EQ(attempts("no-net"), 0);
}

TEST_F(ApplyTest, AFailedParkEndsNotParkedWithoutAnErrorLogEntry) {
  exec("DROP TABLE parked_events");
  answer("e1", std::unexpected(CommandError::conflict()));
  // Neither recorded nor parked, the event has left no trace in the ledger, so the outcome and the
  // printed line are what tells of it.
  EXPECT_EQ(run(product_update("e1")), ApplyOutcome::NotParked);
  EXPECT_FALSE(applied("e1"));
  EXPECT_FALSE(pipeline_logged());
  EXPECT_NE(output().err().find("[sync] no se pudo aparcar el evento: "), std::string::npos) << output().err();
}

}  // namespace
}  // namespace belmo::sync::test
