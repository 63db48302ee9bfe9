/*
 * Checks the operations that move a business's sync cursor: advancing, compare-and-set, bootstrap
 * reset, and the sequence rewind with its retry. Each table row puts a flat cursor in place with
 * set_cursor, runs one operation while watching whether it saves, then reads the result through
 * flat. The rule behind the tests is that a saved move also updates the open business's entry,
 * while a refused one touches neither the entry nor the file. Entries of other businesses must
 * stay as they are.
 */
#include "config/config_toml.hpp"
#include "config/sync_cursor.hpp"
#include "config_fixture.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace belmo::config::test {
namespace {

using Opt = std::optional<std::int64_t>;
// Marks an absent cursor, ceiling or floor in the tables; it converts to an empty Opt, which is
// different from 0.
constexpr auto kNone = std::nullopt;

// Business b1 is open; its saved copy must follow the flat keys after each
// operation that moves them.
class SyncCursor : public StoreTest {
 protected:
  // The base set-up must run before load. Business b9 is a bystander: flat checks after each
  // operation that its sync_seq is still 9.
  void SetUp() override {
    StoreTest::SetUp();
    load(std::string(kRequired) + "device_id = \"d\"\nbusiness_id = \"b1\"\n"
                                  "[business_sync_cursors.b9]\nsync_seq = 9\n");
  }

  // Erasing the b1 entry means that, if one exists later, the operation under test made it.
  // Returning false reports no change to the store, yet the edit stays in the record for that
  // operation to find.
  void set_cursor(const BusinessSyncCursor& cursor) {
    update_config([&](Config& c) {
      c.set_flat_cursor(cursor);
      c.business_sync_cursors.erase("b1");
      return false;
    });
  }

  // The flat cursor, checked against the saved copy of b1 when it moved.
  BusinessSyncCursor flat(bool copied) {
    // With copied true the b1 entry must equal the flat cursor in full. With false it must still
    // be missing, which catches an operation that refuses to move but writes the copy anyway.
    const Config c = config_snapshot();
    if (copied) {
      EXPECT_EQ(c.business_sync_cursors.at("b1"), c.flat_cursor());
    } else {
      EXPECT_FALSE(c.business_sync_cursors.contains("b1"));
    }
    EXPECT_EQ(c.business_sync_cursors.at("b9").sync_seq, 9);
    return c.flat_cursor();
  }
};

TEST_F(SyncCursor, AdvanceAndCompareAndSet) {
  struct Case {
    const char* name;
    Opt cursor;
    // A callable, because the table is built before any row's cursor is in place.
    std::function<bool()> op;
    bool result;
    Opt after;
  };
  // Both operations only move forward. Advancing treats no cursor as lower than 300, while
  // compare-and-set from 250 needs exactly 250 there, so no cursor fails. Even when 250 matches, a
  // target of 250 or 100 is refused.
  const Case cases[] = {
      {"advance above", 250, [] { return advance_sync_seq(300); }, true, 300},
      {"advance to equal", 300, [] { return advance_sync_seq(300); }, false, 300},
      {"advance below", 400, [] { return advance_sync_seq(300); }, false, 400},
      {"advance from none", kNone, [] { return advance_sync_seq(300); }, true, 300},
      {"cas from expected", 250, [] { return compare_and_set_sync_seq(250, 300); }, true, 300},
      {"cas from another", 260, [] { return compare_and_set_sync_seq(250, 300); }, false, 260},
      {"cas to the same", 250, [] { return compare_and_set_sync_seq(250, 250); }, false, 250},
      {"cas backwards", 250, [] { return compare_and_set_sync_seq(250, 100); }, false, 250},
      {"cas from none", kNone, [] { return compare_and_set_sync_seq(250, 300); }, false, kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // bootstrapped starts as true so that the check below can show it survives a move of sync_seq.
    set_cursor({.sync_seq = c.cursor, .bootstrapped = true});
    bool result = false;
    // One expected value serves three checks: the returned result, whether a save happened, and
    // whether b1's entry was updated. They must agree.
    EXPECT_EQ(saves([&] { result = c.op(); }), c.result);
    EXPECT_EQ(result, c.result);
    const auto after = flat(c.result);
    EXPECT_EQ(after.sync_seq, c.after);
    EXPECT_EQ(after.bootstrapped, true);
    if (c.result) {
      EXPECT_EQ(config_from_toml(read_file())->business_sync_cursors.at("b1").sync_seq, c.after);
    }
  }
}

TEST_F(SyncCursor, ResetBootstrapAndPrunePendingAlwaysSave) {
  // The reset clears bootstrapped but never lowers the cursor: 500 stays 500 when asked for 400,
  // 300 rises to 400, and no cursor becomes 7.
  set_cursor({.sync_seq = 500, .bootstrapped = true});
  EXPECT_TRUE(saves([] { reset_bootstrap_from_seq(400); }));
  EXPECT_EQ(flat(true), (BusinessSyncCursor{.sync_seq = 500, .bootstrapped = false}));

  set_cursor({.sync_seq = 300});
  reset_bootstrap_from_seq(400);
  EXPECT_EQ(flat(true), (BusinessSyncCursor{.sync_seq = 400, .bootstrapped = false}));

  set_cursor({});
  reset_bootstrap_from_seq(7);
  EXPECT_EQ(flat(true).sync_seq, 7);

  // The flag is already false, yet setting it to false still saves and copies.
  set_cursor({.resync_prune_pending = false});
  EXPECT_TRUE(saves([] { set_resync_prune_pending(false); }));
  EXPECT_EQ(flat(true).resync_prune_pending, false);
  set_resync_prune_pending(true);
  EXPECT_EQ(flat(true).resync_prune_pending, true);
}

TEST_F(SyncCursor, StartSeqRewind) {
  // Going back from the lowest 64-bit value would overflow, so this row requires the cursor to
  // stay where it is.
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const char* name;
    BusinessSyncCursor before;
    Opt floor;
    SeqRewindOutcome outcome;
    bool saved;
    BusinessSyncCursor after;
  };
  // The rewind goes back 2000, not below 0 or the floor, and never above the cursor: 5000 gives
  // 3000, 1500 gives 0, floor 4000 gives 4000, floor 6000 gives 5000, and -50 stays. The old
  // cursor is kept as the ceiling. Without a cursor nothing is rewound, but the done mark is still
  // saved.
  const Case cases[] = {
      {"window", {.sync_seq = 5000}, kNone, {true, 5000, 3000}, true,
       {.sync_seq = 3000, .seq_rewind_done = true, .seq_rewind_ceiling = 5000}},
      {"short cursor", {.sync_seq = 1500}, kNone, {true, 1500, 0}, true,
       {.sync_seq = 0, .seq_rewind_done = true, .seq_rewind_ceiling = 1500}},
      {"floor inside", {.sync_seq = 5000}, 4000, {true, 5000, 4000}, true,
       {.sync_seq = 4000, .seq_rewind_done = true, .seq_rewind_ceiling = 5000}},
      {"floor above", {.sync_seq = 5000}, 6000, {true, 5000, 5000}, true,
       {.sync_seq = 5000, .seq_rewind_done = true, .seq_rewind_ceiling = 5000}},
      {"negative floor", {.sync_seq = 100}, -5, {true, 100, 0}, true,
       {.sync_seq = 0, .seq_rewind_done = true, .seq_rewind_ceiling = 100}},
      {"no cursor", {}, kNone, {}, true, {.seq_rewind_done = true}},
      {"done before", {.sync_seq = 5000, .seq_rewind_done = true}, kNone, {}, false,
       {.sync_seq = 5000, .seq_rewind_done = true}},
      {"negative cursor stays", {.sync_seq = -50}, kNone, {true, -50, -50}, true,
       {.sync_seq = -50, .seq_rewind_done = true, .seq_rewind_ceiling = -50}},
      {"lowest cursor", {.sync_seq = kMin}, kNone, {true, kMin, kMin}, true,
       {.sync_seq = kMin, .seq_rewind_done = true, .seq_rewind_ceiling = kMin}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_cursor(c.before);
    SeqRewindOutcome outcome;
    EXPECT_EQ(saves([&] { outcome = start_seq_rewind(c.floor); }), c.saved);
    EXPECT_EQ(outcome.applied, c.outcome.applied);
    // The numbers in the outcome are compared only when a rewind was applied; otherwise the flag
    // alone is checked.
    if (c.outcome.applied) {
      EXPECT_EQ(outcome, c.outcome);
    }
    EXPECT_EQ(flat(c.saved), c.after);
    if (c.saved) {
      EXPECT_EQ(config_from_toml(read_file())->flat_cursor(), c.after);
    }
  }
  // A cursor that appears later is never rewound by this operation.
  set_cursor({.seq_rewind_done = true});
  advance_sync_seq(9000);
  EXPECT_FALSE(start_seq_rewind(kNone).applied);
  EXPECT_EQ(flat(true).sync_seq, 9000);
}

TEST_F(SyncCursor, RetrySeqRewindAndItsMark) {
  struct Case {
    const char* name;
    BusinessSyncCursor before;
    Opt floor;
    SeqRewindOutcome outcome;
    bool saved;
    BusinessSyncCursor after;
  };
  const BusinessSyncCursor marked{.seq_rewind_done = true, .seq_rewind_retry = true};
  // Takes the cursor by value, so marked stays unchanged for the other rows.
  auto with = [](BusinessSyncCursor c, Opt seq, Opt ceiling) {
    c.sync_seq = seq;
    c.seq_rewind_ceiling = ceiling;
    return c;
  };
  // The expected state after a retry: the done mark stays and the retry mark is turned off, so the
  // request is used up.
  auto cleared = [&](Opt seq, Opt ceiling) {
    auto c = with(marked, seq, ceiling);
    c.seq_rewind_retry = false;
    return c;
  };
  // The window is counted from the old ceiling, not the cursor: 7000 with ceiling 5000 goes to
  // 3000. The new ceiling is the higher of the two, 7000 here, or 5000 when the cursor is 4200.
  // The target never exceeds the cursor, so 1000 stays 1000. If cursor or ceiling is missing,
  // nothing moves but the mark is still cleared and saved.
  const Case cases[] = {
      {"cursor above ceiling", with(marked, 7000, 5000), kNone, {true, 7000, 3000}, true, cleared(3000, 7000)},
      {"cursor below ceiling", with(marked, 4200, 5000), kNone, {true, 5000, 3000}, true, cleared(3000, 5000)},
      {"negative ceiling", with(marked, 100, -10), kNone, {true, 100, 0}, true, cleared(0, 100)},
      {"floor above old ceiling", with(marked, 7000, 5000), 6000, {true, 7000, 5000}, true, cleared(5000, 7000)},
      {"target above cursor", with(marked, 1000, 5000), kNone, {true, 5000, 1000}, true, cleared(1000, 5000)},
      {"negative cursor stays", with(marked, -5, 100), kNone, {true, 100, -5}, true, cleared(-5, 100)},
      {"no ceiling", with(marked, 100, kNone), kNone, {}, true, cleared(100, kNone)},
      {"no cursor", with(marked, kNone, 100), kNone, {}, true, cleared(kNone, 100)},
      {"not requested", {.sync_seq = 7000, .seq_rewind_done = true, .seq_rewind_ceiling = 5000}, kNone, {}, false,
       {.sync_seq = 7000, .seq_rewind_done = true, .seq_rewind_ceiling = 5000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_cursor(c.before);
    SeqRewindOutcome outcome;
    EXPECT_EQ(saves([&] { outcome = retry_seq_rewind(c.floor); }), c.saved);
    EXPECT_EQ(outcome.applied, c.outcome.applied);
    if (c.outcome.applied) {
      EXPECT_EQ(outcome, c.outcome);
    }
    EXPECT_EQ(flat(c.saved), c.after);
  }

  // The mark is set only after a rewind with a ceiling, and only once.
  set_cursor({.sync_seq = 10});
  EXPECT_FALSE(saves([] { mark_seq_rewind_retry(); }));
  set_cursor({.sync_seq = 10, .seq_rewind_done = true});
  EXPECT_FALSE(saves([] { mark_seq_rewind_retry(); }));
  set_cursor(with(marked, 10, 20));
  EXPECT_FALSE(saves([] { mark_seq_rewind_retry(); }));
  // A retry mark of false is what a finished retry leaves, and it does not block asking for
  // another.
  set_cursor({.sync_seq = 10, .seq_rewind_done = true, .seq_rewind_ceiling = 20, .seq_rewind_retry = false});
  EXPECT_TRUE(saves([] { mark_seq_rewind_retry(); }));
  EXPECT_EQ(flat(true).seq_rewind_retry, true);
}

TEST_F(SyncCursor, WithNoOpenBusinessOnlyTheFlatKeysMove) {
  update_config([](Config& c) {
    c.business_id.reset();
    return false;
  });
  const auto cursors = config_snapshot().business_sync_cursors;
  // Traced through: 5000, then 5001; the rewind gives 3001 with ceiling 5001. The retry counts
  // back from that ceiling and lands on 3001 again, and the reset to 1 cannot lower it. The flat
  // keys move at each of these steps that has an effect, while the map of businesses stays as
  // captured above.
  advance_sync_seq(5000);
  compare_and_set_sync_seq(5000, 5001);
  start_seq_rewind(kNone);
  mark_seq_rewind_retry();
  retry_seq_rewind(kNone);
  reset_bootstrap_from_seq(1);
  set_resync_prune_pending(true);
  const Config c = config_snapshot();
  EXPECT_EQ(c.business_sync_cursors, cursors);
  EXPECT_EQ(c.sync_seq, 3001);
  EXPECT_EQ(c.seq_rewind_ceiling, 5001);
  EXPECT_EQ(c.resync_prune_pending, true);
  EXPECT_EQ(seq_rewind_ceiling(), 5001);
}

}  // namespace
}  // namespace belmo::config::test
