// The application of one page of the sync list: cursor, gate, events and
// acknowledgement.
#include "sync/page.hpp"

#include "db/pool.hpp"
#include "sync/pull_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <atomic>
#include <cassert>
#include <string_view>

namespace belmo::sync::test {
namespace {

using records::SyncResponse;

SyncResponse events_page(std::vector<Event> events) {
  SyncResponse page;
  page.is_synced = false;
  page.data = std::move(events);
  return page;
}

class PageTest : public PullTest {
 protected:
  void apply_page(const SyncResponse& page) { apply_sync_page(page, outbox::test::kBusiness, sync_runner()); }
};

TEST(SinceSeqText, ReadsOnlyASignAndDigitsWithinRange) {
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"+15", 15},  {"-3", -3}, {"1x", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt},
      {" 5", std::nullopt}, {"9223372036854775807", INT64_MAX}, {"9223372036854775808", std::nullopt},
      {"-9223372036854775808", INT64_MIN}, {"-9223372036854775809", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_since_seq(text), expected) << '"' << text << '"';
}

TEST_F(PageTest, InSyncPageStoresTheTimestampAndAcknowledgesNothing) {
  set_cursor(40);
  SyncResponse page;
  page.is_synced = true;
  page.last_sync = "2026-12-01T11:00:00+00:00";
  page.since_seq = "40";
  page.data = std::vector<Event>{feed_event("ignored", 41)};
  apply_page(page);
  EXPECT_EQ(settings().last_sync, "2026-12-01T11:00:00+00:00");
  EXPECT_EQ(settings().sync_seq, 40);
  EXPECT_TRUE(handed().empty());
  EXPECT_TRUE(ack_bodies().empty());
  EXPECT_TRUE(gate_calls().empty());
}

TEST_F(PageTest, LegacyClientAdoptsTheServerCursorOnTheLastPageOnly) {
  for (const bool more : {false, true}) {
    SCOPED_TRACE(more ? "hasMore" : "last page");
    set_cursor(std::nullopt);
    change_settings([](config::Config& c) { c.last_seq.reset(); });
    backend_.clear_journal();
    output().clear();
    SyncResponse page = events_page({feed_event(fmt::format("a{}", more), 810, 1), feed_event(fmt::format("b{}", more), 811, 2),
                                     feed_event(fmt::format("c{}", more), 812, 3)});
    page.last_sync = "2026-12-01T12:00:00+00:00";
    page.seq_cursor = 812;
    page.has_more = more;
    apply_page(page);
    EXPECT_EQ(settings().last_sync, "2026-12-01T12:00:00+00:00");
    if (more) {
      EXPECT_EQ(settings().sync_seq, std::nullopt);
      EXPECT_FALSE(out_has("cursor por seq adoptado"));
    } else {
      EXPECT_EQ(settings().sync_seq, 812);
      EXPECT_TRUE(out_has("[sync] cursor por seq adoptado del servidor: 812"));
    }
    // The acknowledgement carries its members in this order.
    EXPECT_EQ(ack_bodies(), std::vector<std::string>{R"({"ackedSeq":812,"appVersion":"0.8.11","platform":"windows"})"});
    EXPECT_EQ(settings().last_seq, 812);
  }
  EXPECT_EQ(handed().size(), 6u);
  EXPECT_EQ(outbox::sequence_capability(), outbox::SequenceCapability::Supported);
}

TEST_F(PageTest, ResyncWithoutCursorAsksHealthOrLeavesEverything) {
  set_cursor(700);
  SyncResponse page;
  page.is_synced = true;
  page.resync_required = true;

  server().set_health(std::nullopt);  // 404
  apply_page(page);
  EXPECT_TRUE(out_has("[sync] resyncRequired sin seqCursor ni /sync/health: se reintenta en la próxima pasada"));
  EXPECT_TRUE(gate_calls().empty());
  EXPECT_EQ(settings().bootstrapped, true);
  EXPECT_EQ(settings().resync_prune_pending, std::nullopt);

  server().set_health(nlohmann::json{{"currentSeq", 900}});
  apply_page(page);
  ASSERT_EQ(gate_calls().size(), 1u);
  EXPECT_EQ(gate_calls()[0].page_cursor, 900);
  EXPECT_TRUE(gate_calls()[0].resync_required);
  EXPECT_EQ(gate_calls()[0].business, outbox::test::kBusiness);
  EXPECT_EQ(settings().bootstrapped, false);
  EXPECT_EQ(settings().resync_prune_pending, true);
  EXPECT_TRUE(out_has("[sync] el servidor pidió un resync completo (resyncRequired)"));
}

TEST_F(PageTest, StalePageBelowTheCeilingOnlyRestoresTheCursor) {
  set_cursor(3000, /*bootstrapped=*/false, /*ceiling=*/5000);
  SyncResponse page;
  page.stale_version = true;
  page.data = std::vector<Event>{};
  page.last_sync = "2026-12-01T12:00:00+00:00";
  apply_page(page);
  EXPECT_EQ(settings().sync_seq, 5000);
  EXPECT_TRUE(out_has("[sync] el tramo rebobinado ya no está en el servidor: el cursor vuelve a 5000"));
  EXPECT_TRUE(gate_calls().empty());
  EXPECT_EQ(settings().last_sync, std::nullopt);
  EXPECT_TRUE(ack_bodies().empty());
}

TEST_F(PageTest, AnEventThatCannotBeParkedStopsThePageBeforeIt) {
  set_cursor(100);
  exec("DROP TABLE parked_events");
  answer("e102", std::unexpected(http::CommandError::conflict()));
  SyncResponse page = events_page({feed_event("e101", 101, 1), feed_event("e102", 102, 2), feed_event("e103", 103, 3)});
  page.last_sync = "2026-12-01T12:00:00+00:00";
  page.since_seq = "100";
  apply_page(page);
  EXPECT_EQ(handed(), (std::vector<std::string>{"e101", "e102"}));
  EXPECT_EQ(settings().last_sync, "2026-12-01T10:01:00+00:00");
  EXPECT_EQ(settings().sync_seq, 101);
  EXPECT_EQ(feed().acks(outbox::test::kBusiness), std::vector<nlohmann::json>{nlohmann::json::parse(
                                                      R"({"ackedSeq":101,"appVersion":"0.8.11","platform":"windows"})")});
}

TEST_F(PageTest, OwnEventsAreSkippedButMoveTheCursor) {
  set_cursor(4);
  change_settings([](config::Config& c) { c.device_id = "till-1"; });
  Event own = feed_event("own", 5);
  own.created_by = "till-1";
  Event other = feed_event("other", 6);
  other.created_by = "till-2";
  apply_page(events_page({own, other}));
  EXPECT_EQ(handed(), std::vector<std::string>{"other"});
  EXPECT_EQ(applied_count("own"), 0);
  EXPECT_TRUE(out_has("[sync] página: 1 aplicado(s), 1 ya aplicado(s)/omitido(s), 0 aparcado(s)"));
  EXPECT_EQ(settings().sync_seq, 6);
  EXPECT_EQ(settings().last_seq, 6);
}

TEST_F(PageTest, AnEmptyDeviceIdClaimsNoEvent) {
  set_cursor(4);
  change_settings([](config::Config& c) { c.device_id = ""; });
  Event blank = feed_event("blank", 5);
  blank.created_by = "";
  apply_page(events_page({blank}));
  EXPECT_EQ(handed(), std::vector<std::string>{"blank"});
  EXPECT_FALSE(out_has("[sync] página:"));  // all applied: no summary
}

TEST_F(PageTest, AFailedAcknowledgementKeepsItsSequenceUnlessTheServerRefusedIt) {
  // Refused: the server did not take it, and the last acknowledged stays.
  // Unanswered: it may have arrived, so no lower one may follow it.
  for (const bool refused : {true, false}) {
    SCOPED_TRACE(refused ? "refused" : "unanswered");
    set_cursor(6);
    change_settings([](config::Config& c) { c.last_seq = 3; });
    output().clear();
    if (refused) {
      backend_.script("POST", "sync/ack").status(500).json({{"message", "down"}}).once();
    } else {
      backend_.script("POST", "sync/ack").drop_connection().persistent();
    }
    const std::string id = refused ? "e7-refused" : "e7-unanswered";
    apply_page(events_page({feed_event(id, 7)}));
    EXPECT_TRUE(err_has("No se pudo confirmar seq 7 al servidor: ")) << output().err();
    EXPECT_EQ(settings().last_seq, refused ? 3 : 7);
    EXPECT_EQ(settings().sync_seq, 7);
    backend_.clear_scripts();
  }
}

TEST_F(PageTest, APageAppliedTwiceLeavesEachEventOnce) {
  set_cursor(0);
  const SyncResponse page = events_page({feed_event("x1", 1), feed_event("x2", 2)});
  apply_page(page);
  // A crash before the cursor was saved replays the same page.
  set_cursor(0);
  apply_page(page);
  EXPECT_EQ(handed(), (std::vector<std::string>{"x1", "x2"}));
  EXPECT_EQ(applied_count("x1"), 1);
  EXPECT_EQ(applied_count("x2"), 1);
  EXPECT_TRUE(out_has("[sync] página: 0 aplicado(s), 2 ya aplicado(s)/omitido(s), 0 aparcado(s)"));
}

// The real product applier, whose writes share the page's transaction with
// the ledger rows.
class PageTransactionTest : public PageTest {
 protected:
  void SetUp() override {
    PageTest::SetUp();
    testing::set_element_applier_for_tests({});
  }
  // A product update the real applier reads (it needs the price).
  static Event product_event(const std::string& id, std::int64_t seq, int minute) {
    Event event = feed_event(id, seq, minute);
    event.data["price"] = 1200;
    return event;
  }
  std::int64_t products(const std::string& id) {
    return scalar("SELECT COUNT(*) FROM products WHERE id = '" + id + "'");
  }
};

TEST_F(PageTransactionTest, AFailingApplierMidPageLeavesTheOthersAppliedWithTheirLedgerRows) {
  set_cursor(100);
  Event unreadable = product_event("e102", 102, 2);
  unreadable.data = {{"id", 7}};  // no text id, no name: the product cannot be read
  apply_page(events_page({product_event("e101", 101, 1), unreadable, product_event("e103", 103, 3)}));
  EXPECT_EQ(products("p-e101"), 1);
  EXPECT_EQ(products("p-e103"), 1);
  EXPECT_TRUE(applied("e101"));
  EXPECT_TRUE(applied("e103"));
  EXPECT_FALSE(applied("e102"));
  ASSERT_TRUE(parked_row("e102").has_value());
  EXPECT_EQ(settings().sync_seq, 103);
  EXPECT_EQ(settings().last_seq, 103);
  EXPECT_TRUE(out_has("[sync] página: 2 aplicado(s), 0 ya aplicado(s)/omitido(s), 1 aparcado(s)"));
}

TEST_F(PageTransactionTest, ALedgerRowThatCannotBeWrittenUndoesItsEventsAndKeepsTheCursor) {
  set_cursor(200);
  exec("CREATE TRIGGER refuse_e202 BEFORE INSERT ON applied_events WHEN NEW.event_id = 'e202' "
       "BEGIN SELECT RAISE(ABORT, 'disco lleno'); END");
  const SyncResponse page =
      events_page({product_event("e201", 201, 1), product_event("e202", 202, 2), product_event("e203", 203, 3)});
  apply_page(page);
  // The event before it shared its transaction: neither effect nor ledger row
  // is left without the other, and the cursor does not pass them.
  for (const std::string id : {"e201", "e202", "e203"}) {
    EXPECT_EQ(products("p-" + id), 0) << id;
    EXPECT_FALSE(applied(id)) << id;
  }
  EXPECT_EQ(settings().sync_seq, 200);
  EXPECT_TRUE(ack_bodies().empty());

  exec("DROP TRIGGER refuse_e202");
  apply_page(page);
  for (const std::string id : {"e201", "e202", "e203"}) {
    EXPECT_EQ(products("p-" + id), 1) << id;
    EXPECT_TRUE(applied(id)) << id;
  }
  EXPECT_EQ(settings().sync_seq, 203);
}

// Counts the syncs of the business database's log, and fails them when
// told, for the connections opened while it lives: the default file system
// of SQLite, its log files' sync wrapped. The pools are closed on both ends
// so that their connections are the counter's only while it lives.
class PageLogSyncs {
 public:
  PageLogSyncs() : base_(sqlite3_vfs_find(nullptr)), vfs_(*base_) {
    assert(current_ == nullptr);
    current_ = this;
    vfs_.zName = "belmo-page-log-syncs";
    vfs_.xOpen = &open;
    db::close_pools();
    sqlite3_vfs_register(&vfs_, 1);
  }
  ~PageLogSyncs() {
    db::close_pools();
    sqlite3_vfs_unregister(&vfs_);
    current_ = nullptr;
  }
  PageLogSyncs(const PageLogSyncs&) = delete;
  PageLogSyncs& operator=(const PageLogSyncs&) = delete;

  int syncs() const { return syncs_.load(); }
  void fail(bool failing) { failing_.store(failing); }

 private:
  static int open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out) {
    PageLogSyncs& self = *current_;
    const int rc = self.base_->xOpen(self.base_, name, file, flags, out);
    if (rc != SQLITE_OK || file->pMethods == nullptr || (flags & SQLITE_OPEN_WAL) == 0) return rc;
    if (name == nullptr || !std::string_view(name).ends_with("database.sqlite-wal")) return rc;
    // Every log of the base file system is opened with the same methods.
    if (self.wrapped_.xSync == nullptr) {
      self.original_ = file->pMethods;
      self.wrapped_ = *file->pMethods;
      self.wrapped_.xSync = &sync;
    }
    assert(self.original_ == file->pMethods);
    file->pMethods = &self.wrapped_;
    return rc;
  }
  static int sync(sqlite3_file* file, int flags) {
    PageLogSyncs& self = *current_;
    self.syncs_.fetch_add(1);
    if (self.failing_.load()) return SQLITE_IOERR_FSYNC;
    return self.original_->xSync(file, flags);
  }

  static inline PageLogSyncs* current_ = nullptr;
  sqlite3_vfs* base_;
  sqlite3_vfs vfs_;
  const sqlite3_io_methods* original_ = nullptr;
  sqlite3_io_methods wrapped_{};
  std::atomic<int> syncs_{0};
  std::atomic<bool> failing_{false};
};

std::vector<Event> product_events(std::int64_t first_seq, int count) {
  std::vector<Event> events;
  for (int i = 0; i < count; ++i) {
    Event event = feed_event(fmt::format("d{}", first_seq + i), first_seq + i, i % 60);
    event.data["price"] = 1200;
    events.push_back(std::move(event));
  }
  return events;
}

// A page of more events than one transaction holds commits in several; only
// its last commit waits for the disk, once for all of them, and the cursor
// moves past none of its events until that wait has succeeded.
TEST_F(PageTransactionTest, APageWaitsForTheDiskOnceAndMovesTheCursorOnlyAfterIt) {
  set_cursor(1000);
  // The first commit of a log begun anew waits for its header too: the
  // counter's log is begun before anything is counted, on a connection kept
  // open (the last one closed would end the log).
  std::optional<db::Connection> keeper;
  const auto begin_log = [&] {
    keeper.emplace(connect());
    ASSERT_TRUE(keeper->execute("INSERT OR REPLACE INTO applied_events (event_id, seq, applied_at) VALUES ('d0', 0, 'x')"));
  };
  {
    PageLogSyncs log;
    begin_log();
    const int before = log.syncs();
    apply_page(events_page(product_events(1001, 600)));  // 250 + 250 + 100 events
    EXPECT_EQ(log.syncs() - before, 1);
    keeper.reset();
  }
  EXPECT_TRUE(applied("d1001"));
  EXPECT_TRUE(applied("d1600"));
  EXPECT_EQ(settings().sync_seq, 1600);

  const SyncResponse page = events_page(product_events(2001, 300));
  {
    PageLogSyncs log;
    begin_log();
    log.fail(true);
    apply_page(page);
    keeper.reset();
  }
  EXPECT_EQ(settings().sync_seq, 1600);
  EXPECT_EQ(settings().last_seq, 1600);
  EXPECT_TRUE(out_has("[sync] la página no se pudo guardar; sus eventos se reintentan en la próxima pasada"));
  // Read again, the page finds its events applied and moves the cursor.
  apply_page(page);
  EXPECT_EQ(products("p-d2300"), 1);
  EXPECT_EQ(settings().sync_seq, 2300);
}

TEST_F(PageTest, APageForAnotherBusinessIsDroppedSilently) {
  set_cursor(10);
  SyncResponse page = events_page({feed_event("y1", 11)});
  apply_sync_page(page, "biz-other", sync_runner());
  EXPECT_TRUE(handed().empty());
  EXPECT_EQ(settings().sync_seq, 10);
  EXPECT_FALSE(out_has("[sync] aplicando"));
}

}  // namespace
}  // namespace belmo::sync::test
