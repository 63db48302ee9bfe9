/*
 * Exercises the settings operations that depend on which business is open: switching, partial
 * updates, invoicing marks and the bootstrap back-off. The record holds the open business's cursor
 * and identity in flat keys, and a copy for each business id in two maps; a switch has to keep the
 * two in step. The tests share one process-wide store, so they plant a record in memory, run an
 * operation and compare a fresh snapshot. Where writing matters, they also check whether
 * config.toml appeared.
 */
#include "config/business_settings.hpp"
#include "config/config_toml.hpp"
#include "config/sync_cursor.hpp"
#include "config_fixture.hpp"
#include "util/clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace belmo::config::test {
namespace {

using namespace std::chrono_literals;

class BusinessSettings : public StoreTest {
 protected:
  // The base set-up must run first: it resets the store and points the globals at the temporary
  // folder that load_config then uses.
  void SetUp() override {
    StoreTest::SetUp();
    load_config();
  }

  // Business A open with its cursor and identity, a back-off, and the
  // company keys that no switch touches.
  Config open_a() {
    // Starting from the snapshot keeps the loaded value of every key not named below, such as the
    // device id compared later.
    Config c = config_snapshot();
    c.business_id = "A";
    c.sync_seq = 900;
    c.bootstrapped = true;
    c.enterprise_name = "Tienda A";
    c.enterprise_nit = "900-1";
    c.pin = "4321";
    c.last_reconcile_day = "2025-03-07";
    c.printer_name = "Caja";
    c.ticket = TicketConfig{.print_delivery_default = true};
    c.bootstrap_backoff = BootstrapBackoff{.business_id = "A", .failures = 1, .next_attempt_at = "x", .last_error = "e"};
    // Changes memory only, so when a test then finds this record's values in the file, the
    // operation under test wrote them.
    set_state(c);
    return c;
  }
};

// The business switch as two holdings of the lock (update, then exchange)
// and as the single holding; both end in the same settings.
using Switcher = void (*)(const std::optional<std::string>& next);

void two_step(const std::optional<std::string>& next) {
  // Must be read before the update, which already replaces business_id; afterwards the old id
  // could no longer be passed on.
  const auto previous = config_snapshot().business_id;
  // Closing is sent as an empty text, because a field left unset in the update means "leave the
  // open business as it is".
  apply_settings_update(ConfigUpdate{.business_id = next.value_or("")});
  store_business_in_config(previous, next);
}

void one_step(const std::optional<std::string>& next) {
  // The view borrows the text held by `next`, which outlives the call below.
  std::optional<std::string_view> view;
  if (next) view = *next;
  switch_business_settings(view);
}

// Runs each case once per way of switching; GetParam gives the function to call.
class BusinessSwitchTest : public BusinessSettings, public ::testing::WithParamInterface<Switcher> {};

TEST_P(BusinessSwitchTest, SwitchToANewBusinessAndBack) {
  const Config a = open_a();
  const auto switch_to = GetParam();

  EXPECT_TRUE(saves([&] { switch_to("B"); }));
  Config c = config_snapshot();
  EXPECT_EQ(c.business_id, "B");
  // The flat cursor of A, with sync_seq 900, is now filed under its id, and the flat keys start
  // again with nothing set for B.
  EXPECT_EQ(c.business_sync_cursors.at("A"), a.flat_cursor());
  EXPECT_EQ(c.flat_cursor(), BusinessSyncCursor{});
  EXPECT_EQ(c.business_identities.at("A"), a.flat_identity());
  // B has no entry yet, so it takes over A's pin and nothing else: the names, the number and the
  // reconcile day start empty.
  EXPECT_EQ(c.business_identities.at("B"), BusinessIdentity{.pin = "4321"});
  EXPECT_EQ(c.flat_identity(), BusinessIdentity{.pin = "4321"});
  // The back-off named A, so it must not hold back B.
  EXPECT_FALSE(c.bootstrap_backoff);
  EXPECT_EQ(c.printer_name, "Caja");
  EXPECT_EQ(c.ticket, a.ticket);
  EXPECT_EQ(c.device_id, a.device_id);
  // The file has to hold the whole new state, not just the new id.
  EXPECT_EQ(*config_from_toml(read_file()), c);

  // B works for a while, then A comes back exactly as it was left.
  advance_sync_seq(40);
  apply_settings_update(ConfigUpdate{.enterprise_name = "Tienda B"});
  switch_to("A");
  c = config_snapshot();
  EXPECT_EQ(c.flat_cursor(), a.flat_cursor());
  EXPECT_EQ(c.flat_identity(), a.flat_identity());
  // What B gathered while it was open is filed under B, so neither the 40 nor the name leaks into
  // A or gets lost.
  EXPECT_EQ(c.business_sync_cursors.at("B").sync_seq, 40);
  EXPECT_EQ(c.business_identities.at("B").enterprise_name, "Tienda B");

  // Closing the business: no "_default" yet, so an empty identity.
  switch_to(std::nullopt);
  c = config_snapshot();
  EXPECT_FALSE(c.business_id);
  EXPECT_EQ(c.flat_cursor(), BusinessSyncCursor{});
  EXPECT_EQ(c.flat_identity(), BusinessIdentity{});
  // The entries of A outlive the closing, so opening it again can bring its values back.
  EXPECT_EQ(c.business_identities.at("A"), a.flat_identity());
  EXPECT_EQ(c.business_sync_cursors.at("A"), a.flat_cursor());
}

TEST_P(BusinessSwitchTest, TheIdentityEnteredWithNoBusinessPassesToTheFirstOne) {
  apply_settings_update(ConfigUpdate{.enterprise_name = "Mi negocio", .pin = "1"});
  EXPECT_TRUE(config_snapshot().business_identities.empty());  // no business open: flat keys only
  GetParam()("B");
  Config c = config_snapshot();
  EXPECT_EQ(c.enterprise_name, "Mi negocio");
  // Coming from no business, the whole identity is handed over, name included, whereas a switch
  // from A to B passes on only the pin. The empty "_default" entry shows that the identity was
  // moved and not copied.
  EXPECT_EQ(c.business_identities.at("B"), (BusinessIdentity{.enterprise_name = "Mi negocio", .pin = "1"}));
  EXPECT_EQ(c.business_identities.at("_default"), BusinessIdentity{});
  EXPECT_EQ(c.flat_cursor(), BusinessSyncCursor{});

  // Back to no business: the "_default" entry (empty now) becomes the flat identity.
  GetParam()(std::nullopt);
  c = config_snapshot();
  EXPECT_EQ(c.flat_identity(), BusinessIdentity{});
  EXPECT_EQ(c.business_identities.at("B").enterprise_name, "Mi negocio");
}

// The name generator relies on the order of Values: index 0 is two_step and index 1 is one_step.
INSTANTIATE_TEST_SUITE_P(Ways, BusinessSwitchTest, ::testing::Values(&two_step, &one_step),
                         [](const auto& param_info) { return param_info.index == 0 ? std::string("TwoStep") : std::string("OneStep"); });

// Only the single holding can promise this, as two_step lets go of the lock between its two calls.
// Business A always goes with sequence 1 and name "A", and B with 2 and "B", so a reader can judge
// each snapshot on its own.
TEST_F(BusinessSettings, TheSingleHoldingSwitchNeverShowsOneBusinessWithAnothersCursor) {
  Config c = config_snapshot();
  c.business_id = "A";
  c.sync_seq = 1;
  c.enterprise_name = "A";
  c.business_sync_cursors["B"] = BusinessSyncCursor{.sync_seq = 2};
  c.business_identities["B"] = BusinessIdentity{.enterprise_name = "B"};
  set_state(c);

  std::atomic<bool> done{false};
  std::atomic<int> mismatches{0};
  std::thread reader([&] {
    while (!done.load()) {
      // All three fields must come from one snapshot; separate ones could straddle a switch and
      // count a mismatch that never existed.
      const Config s = config_snapshot();
      const std::int64_t expected = s.business_id == "A" ? 1 : 2;
      if (s.sync_seq != expected || s.enterprise_name != *s.business_id) ++mismatches;
    }
  });
  // Even rounds open B and odd rounds A, so the last one, 39, ends on A with its sequence 1, as
  // checked below.
  for (int i = 0; i < 40; ++i) switch_business_settings(i % 2 == 0 ? "B" : "A");
  done = true;
  // The thread uses `done` and `mismatches` by reference, so it has to end before they are read
  // for the result or go out of scope.
  reader.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(config_snapshot().business_id, "A");
  EXPECT_EQ(config_snapshot().sync_seq, 1);
}

TEST_F(BusinessSettings, SwitchTrimsTheIdAndReportsBothBusinesses) {
  open_a();
  const auto result = switch_business_settings("  B \t");
  EXPECT_EQ(result.previous, "A");
  EXPECT_EQ(result.next, "B");
  EXPECT_EQ(config_snapshot().business_id, "B");
  // An id of blanks trims to nothing, which closes the business instead of opening one with a
  // blank id.
  EXPECT_FALSE(switch_business_settings("   ").next);
  EXPECT_FALSE(config_snapshot().business_id);
}

TEST_F(BusinessSettings, ApplySettingsUpdate) {
  apply_settings_update(ConfigUpdate{.business_id = "  b1  "});
  EXPECT_EQ(config_snapshot().business_id, "b1");

  // Only a printer: written, no per-business copy touched.
  const auto maps = [] {
    // Both maps come from one snapshot, so the pair describes a single state.
    const Config c = config_snapshot();
    return std::pair(c.business_sync_cursors, c.business_identities);
  };
  const auto before = maps();
  EXPECT_TRUE(saves([] { apply_settings_update(ConfigUpdate{.printer_name = "Caja"}); }));
  EXPECT_EQ(maps(), before);
  // An update with no field set still writes the file.
  EXPECT_TRUE(saves([] { apply_settings_update(ConfigUpdate{}); }));

  // Identity and cursor values are filed under the open business.
  apply_settings_update(ConfigUpdate{.pin = "77", .last_seq = 5, .ticket = TicketConfig{.print_delivery_default = true}});
  Config c = config_snapshot();
  EXPECT_EQ(c.business_identities.at("b1").pin, "77");
  // The whole entry is compared, so the cursor fields that the update left unset must also be
  // unset here.
  EXPECT_EQ(c.business_sync_cursors.at("b1"), BusinessSyncCursor{.last_seq = 5});
  EXPECT_EQ(c.ticket->print_delivery_default, true);

  // With a new id in the same update, under the new id.
  apply_settings_update(ConfigUpdate{.enterprise_name = "Nuevo", .business_id = "b2"});
  c = config_snapshot();
  EXPECT_EQ(c.business_identities.at("b2").enterprise_name, "Nuevo");
  // The name arrived together with the id b2, so filing it before the id changed would have put it
  // under b1.
  EXPECT_EQ(c.business_identities.at("b1").enterprise_name, "");

  // A blank id closes the business; cursor values then stay flat only.
  apply_settings_update(ConfigUpdate{.business_id = " \u00a0 "});
  // The id above also holds a no-break space, which counts as blank. The cursors are copied after
  // the closing, so the comparison below sees only the effect of the next update.
  const auto cursors = config_snapshot().business_sync_cursors;
  apply_settings_update(ConfigUpdate{.last_seq = 99, .bootstrapped = false});
  c = config_snapshot();
  EXPECT_FALSE(c.business_id);
  EXPECT_EQ(c.last_seq, 99);
  EXPECT_EQ(c.bootstrapped, false);
  EXPECT_EQ(c.business_sync_cursors, cursors);
  EXPECT_EQ(*config_from_toml(read_file()), c);
}

TEST_F(BusinessSettings, InvoicingBusinesses) {
  EXPECT_FALSE(saves([] { mark_invoicing_business(); }));  // no open business
  EXPECT_FALSE(is_invoicing_business());

  apply_settings_update(ConfigUpdate{.business_id = "b1"});
  EXPECT_FALSE(is_invoicing_business());
  EXPECT_TRUE(saves([] { mark_invoicing_business(); }));
  // The business is already listed, so the second mark has nothing to change and does not write.
  EXPECT_FALSE(saves([] { mark_invoicing_business(); }));
  EXPECT_EQ(config_snapshot().invoicing_businesses, std::vector<std::string>{"b1"});
  EXPECT_TRUE(is_invoicing_business());

  // Ids are compared with their case, so the mark on "b1" does not count for "B1".
  apply_settings_update(ConfigUpdate{.business_id = "B1"});
  EXPECT_FALSE(is_invoicing_business());

  // Concurrent marks list the business once.
  apply_settings_update(ConfigUpdate{.business_id = "b2"});
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([] { mark_invoicing_business(); });
  // The list may be judged only after all four marks have finished.
  for (auto& t : threads) t.join();
  EXPECT_EQ(config_snapshot().invoicing_businesses, (std::vector<std::string>{"b1", "b2"}));
}

TEST_F(BusinessSettings, IdentitiesToVerifyServerTimeAndBackoffClearing) {
  Config c = config_snapshot();
  // "b1" is listed twice on purpose: one removal must take out both and leave just "b2".
  c.identities_to_verify = {"b1", "b2", "b1"};
  set_state(c);
  // "B1" matches nothing because case counts, and an unchanged list is not written.
  EXPECT_FALSE(saves([] { remove_identity_to_verify("B1"); }));
  EXPECT_TRUE(saves([] { remove_identity_to_verify("b1"); }));
  EXPECT_EQ(config_snapshot().identities_to_verify, std::vector<std::string>{"b2"});

  EXPECT_TRUE(saves([] { set_server_time("2025-03-07T10:00:00.120+00:00", -250); }));
  c = config_snapshot();
  EXPECT_EQ(c.last_server_time, "2025-03-07T10:00:00.120+00:00");
  EXPECT_EQ(c.server_time_offset_ms, -250);

  // With no back-off set there is nothing to clear, so no file is written; once one is set,
  // clearing it does write.
  EXPECT_FALSE(saves([] { clear_bootstrap_backoff(); }));
  c.bootstrap_backoff = BootstrapBackoff{.business_id = "b1"};
  set_state(c);
  EXPECT_TRUE(saves([] { clear_bootstrap_backoff(); }));
  EXPECT_FALSE(config_snapshot().bootstrap_backoff);
}

TEST_F(BusinessSettings, BootstrapBackoffUntil) {
  const util::Instant now = *util::parse_rfc3339("2025-03-07T10:00:00Z");
  const util::Instant ahead = now + 1min;
  struct Case {
    const char* name;
    std::optional<std::string> business;
    std::optional<BootstrapBackoff> backoff;
    std::optional<util::Instant> until;
  };
  auto backoff = [](const char* id, const char* at) {
    return BootstrapBackoff{.business_id = id, .failures = 1, .next_attempt_at = at, .last_error = "e"};
  };
  // A back-off holds only while its time is strictly later than `now` and its id is the open
  // business. For example, 05:01 at offset -05:00 is 10:01 UTC, one minute ahead of 10:00, while a
  // time equal to `now` is already over. A text that is not a time yields no wait instead of an
  // error.
  const Case cases[] = {
      {"ahead", "b1", backoff("b1", "2025-03-07T10:01:00+00:00"), ahead},
      {"ahead in another offset", "b1", backoff("b1", "2025-03-07T05:01:00-05:00"), ahead},
      {"another business", "b1", backoff("b2", "2025-03-07T10:01:00+00:00"), std::nullopt},
      {"past", "b1", backoff("b1", "2025-03-07T09:59:00+00:00"), std::nullopt},
      {"exactly now", "b1", backoff("b1", "2025-03-07T10:00:00+00:00"), std::nullopt},
      {"not a time", "b1", backoff("b1", "pronto"), std::nullopt},
      {"no business", std::nullopt, backoff("b1", "2025-03-07T10:01:00+00:00"), std::nullopt},
      {"no back-off", "b1", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config s = config_snapshot();
    s.business_id = c.business;
    s.bootstrap_backoff = c.backoff;
    set_state(s);
    std::optional<util::Instant> until;
    EXPECT_FALSE(saves([&] { until = bootstrap_backoff_until(now); }));
    EXPECT_EQ(until, c.until);
    // Asking is read-only: even a back-off that is past or unreadable stays in the record.
    EXPECT_EQ(config_snapshot().bootstrap_backoff, c.backoff);
  }

  // Without an explicit time, the installed clock decides.
  Config s = config_snapshot();
  s.business_id = "b1";
  // A date this far ahead is still to come for any present-day clock, so the result does not
  // depend on when the test runs.
  s.bootstrap_backoff = backoff("b1", "2262-01-01T00:00:00Z");
  set_state(s);
  EXPECT_TRUE(bootstrap_backoff_until());
}

}  // namespace
}  // namespace belmo::config::test
