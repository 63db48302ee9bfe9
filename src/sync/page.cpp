#include "sync/page.hpp"

#include "config/api_base_url.hpp"
#include "config/business_settings.hpp"
#include "config/store.hpp"
#include "config/sync_cursor.hpp"
#include "db/connection.hpp"
#include "http/business_identity.hpp"
#include "http/command_error.hpp"
#include "http/typed_requests.hpp"
#include "outbox/sequence_capability.hpp"
#include "records/sync_reply.hpp"
#include "scope/switch_lock.hpp"
#include "sync/apply.hpp"
#include "sync/ledger.hpp"
#include "sync/runner_state.hpp"
#include "sync/versions.hpp"
#include "util/log.hpp"
#include "util/kill_point.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

namespace belmo::sync {
namespace {

using util::log::Color;
using util::log::Stream;

bool page_business_matches(const std::string& business) {
  std::optional<std::string> session = http::session_business_for_open();
  return session && *session == business;
}

std::optional<records::SyncHealth> read_health() {
  auto reply = http::api_get<nlohmann::json>(config::api_base_url(), "sync/health", std::nullopt, true);
  if (!reply) return std::nullopt;
  auto health = records::sync_health_from_json(reply->dump());
  if (!health) return std::nullopt;
  return std::move(*health);
}

template <class T>
std::string debug_optional(const std::optional<T>& value) {
  if (!value) return "None";
  if constexpr (std::is_same_v<T, std::string>) {
    return fmt::format("Some({})", nlohmann::json(*value).dump());
  } else if constexpr (std::is_same_v<T, bool>) {
    return *value ? "Some(true)" : "Some(false)";
  } else {
    return fmt::format("Some({})", *value);
  }
}

void adopt_page_cursor(std::int64_t cursor) {
  if (config::advance_sync_seq(cursor)) {
    util::log::out(Color::Green, "[sync] cursor por seq adoptado del servidor: {}", cursor);
  }
}

void acknowledge(std::int64_t acked) {
  BELMO_KILL_POINT("pull-before-ack");
  nlohmann::ordered_json body;
  body["ackedSeq"] = acked;
  body["appVersion"] = kAckAppVersion;
  body["platform"] = kAckPlatform;
  auto reply = http::api_post<nlohmann::json>(config::api_base_url(), "sync/ack", body.dump(), true);
  if (!reply) {
    util::log::warn("No se pudo confirmar seq {} al servidor: {}", acked, http::command_error_debug_fmt(reply.error()));
    return;
  }
  // Kept with the next write of the settings (the next page's cursor) rather
  // than written on its own: an acknowledgement lost with the process is
  // sent again, which the server takes as it took the first.
  config::update_config_unsaved([acked](config::Config& c) {
    c.last_seq = acked;
    c.store_business_cursor();
    return true;
  });
}

// While a pass runs, the cursor reaches the settings file at most once a
// second; in between it moves in memory only, and the pass saves what is
// left when it ends (save_unsaved_changes). A cursor lost with the process
// is a step back, never a step over: the events are fetched again and the
// ledger, committed with their writes, skips them.
constexpr auto kCursorSaveInterval = std::chrono::seconds(1);

void move_cursor(const std::function<bool(config::Config&)>& change) {
  static std::mutex mutex;
  static std::optional<std::chrono::steady_clock::time_point> last_save;
  const auto now = std::chrono::steady_clock::now();
  bool save_now = false;
  {
    std::lock_guard lock(mutex);
    save_now = !last_save || now - *last_save >= kCursorSaveInterval;
    if (save_now) last_save = now;
  }
  if (save_now) {
    config::update_config(change);
  } else {
    config::update_config_unsaved(change);
  }
}

// At most this many events share one page transaction: a sale being
// recorded meanwhile waits for the write lock at most that long.
constexpr std::size_t kEventsPerTransaction = 250;

// What the events taken so far add up to: the counts the page reports and
// the highest seq and last creation time the cursor moves to.
struct PageProgress {
  std::size_t applied = 0, skipped = 0, deferred = 0, parked = 0;
  std::optional<std::int64_t> highest_seq;
  std::optional<std::string> last_created_at;

  void count(ApplyOutcome outcome, const records::Event& event) {
    switch (outcome) {
      case ApplyOutcome::Applied: ++applied; break;
      case ApplyOutcome::Skipped: ++skipped; break;
      case ApplyOutcome::Deferred: ++deferred; break;
      case ApplyOutcome::Parked: ++parked; break;
      case ApplyOutcome::NotParked: return;
    }
    if (event.seq) highest_seq = highest_seq ? std::max(*highest_seq, *event.seq) : *event.seq;
    last_created_at = event.created_at;
  }

  void add(const PageProgress& later) {
    applied += later.applied;
    skipped += later.skipped;
    deferred += later.deferred;
    parked += later.parked;
    if (later.highest_seq) highest_seq = highest_seq ? std::max(*highest_seq, *later.highest_seq) : later.highest_seq;
    if (later.last_created_at) last_created_at = later.last_created_at;
  }
};

}  // namespace

std::optional<std::int64_t> parse_since_seq(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Read the magnitude as unsigned so that the lowest value fits too.
  std::uint64_t magnitude = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr std::uint64_t kMaxPositive = static_cast<std::uint64_t>(INT64_MAX);
  if (negative) {
    if (magnitude > kMaxPositive + 1) return std::nullopt;
    if (magnitude == kMaxPositive + 1) return INT64_MIN;
    return -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMaxPositive) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

std::optional<std::int64_t> fetch_sync_health() {
  auto health = read_health();
  if (!health) return std::nullopt;
  return health->pruned_through_seq;
}

std::optional<std::int64_t> fetch_sync_current_seq() {
  auto health = read_health();
  if (!health) return std::nullopt;
  return health->current_seq;
}

void save_last_sync(std::string_view last_sync) {
  if (last_sync.empty()) return;
  config::ConfigUpdate update;
  update.last_sync = std::string(last_sync);
  config::apply_settings_update(update);
}

void apply_sync_page(const records::SyncResponse& page, const std::string& business, SyncRunner& runner) {
  if (!page_business_matches(business)) return;

  static const std::vector<records::Event> kNoEvents;
  const std::vector<records::Event>& events = page.data ? *page.data : kNoEvents;
  util::log::out(Color::Cyan,
           "[sync] aplicando: {} evento(s) · isSynced={} · staleVersion={} · sinceSeq={} · hasMore={} · "
           "seqCursor={} · resyncRequired={}",
           events.size(), page.is_synced, page.stale_version, debug_optional(page.since_seq),
           debug_optional(page.has_more), debug_optional(page.seq_cursor), debug_optional(page.resync_required));

  const config::Config settings = config::config_snapshot();
  const std::optional<std::int64_t> start_seq = settings.sync_seq;
  const bool has_seq_cursor = start_seq.has_value();
  const std::optional<std::int64_t> since = page.since_seq ? parse_since_seq(*page.since_seq) : std::nullopt;
  const bool resync = page.resync_required.value_or(false);
  const bool more = page.has_more.value_or(false);
  std::optional<std::int64_t> page_cursor = page.seq_cursor;
  const bool full_resync_needed =
      !settings.bootstrapped.value_or(false) || resync || (page.stale_version && events.empty());

  if (resync && !page_cursor) {
    page_cursor = fetch_sync_current_seq();
    if (!page_cursor) {
      util::log::out(Color::Yellow,
               "[sync] resyncRequired sin seqCursor ni /sync/health: se reintenta en la próxima pasada (el cursor "
               "no se mueve)");
      return;
    }
  }

  if (page_cursor || page.resync_required) outbox::mark_sequence_supported();

  if (resync || (events.empty() && page.stale_version)) {
    if (has_seq_cursor && settings.seq_rewind_ceiling && *start_seq < *settings.seq_rewind_ceiling) {
      util::log::out(Color::Yellow, "[sync] el tramo rebobinado ya no está en el servidor: el cursor vuelve a {}",
               *settings.seq_rewind_ceiling);
      config::advance_sync_seq(*settings.seq_rewind_ceiling);
      return;
    }
  }

  if (resync) {
    util::log::out(Color::Yellow, "[sync] el servidor pidió un resync completo (resyncRequired)");
    config::ConfigUpdate update;
    update.bootstrapped = false;
    config::apply_settings_update(update);
    config::set_resync_prune_pending(true);
  }

  const FullResyncRequest gate_request{page_cursor, business, resync};

  if (page.is_synced) {
    if (full_resync_needed) call_full_resync_gate(gate_request);
    if (!page_business_matches(business)) return;
    if (page.last_sync) save_last_sync(*page.last_sync);
    if (has_seq_cursor && since) config::advance_sync_seq(*since);
    if (!has_seq_cursor && !more && page_cursor) adopt_page_cursor(*page_cursor);
    return;
  }

  {
    std::lock_guard lock(runner.lock);
    runner.state.last_get = runner_now();
  }

  // The rewound window is only handed on while the cursor sits below the
  // ceiling, that is while the pass re-reads what it had already taken in.
  ApplyContext context;
  if (has_seq_cursor && settings.seq_rewind_ceiling && *settings.seq_rewind_ceiling > *start_seq) {
    context.rewind_ceiling = settings.seq_rewind_ceiling;
  }
  context.device_id = settings.device_id;
  const std::string own_device = settings.device_id.value_or("");

  // The events are taken in order. Those that need only local writes go
  // into the page transaction on the ledger's connection, their ledger rows
  // with them; any other event (and the settling of a failed one) first
  // commits what the transaction holds, then runs on its own as the only
  // event in flight. The counts and the cursor move only with what is
  // committed: a page transaction that fails leaves its events for the next
  // pass and ends the page there.
  PageProgress done;
  PageProgress held;  // in the open page transaction
  bool complete = true;
  {
    EventLedger ledger;
    std::size_t in_transaction = 0;
    auto commit_held = [&]() {
      if (!ledger_page_open(ledger)) return true;
      in_transaction = 0;
      BELMO_KILL_POINT("pull-before-page-commit");
      if (!ledger_commit_page(ledger)) {
        util::log::out(Color::Yellow, "[sync] la página no se pudo guardar; sus eventos se reintentan en la próxima pasada");
        held = PageProgress{};
        return false;
      }
      done.add(held);
      held = PageProgress{};
      return true;
    };
    for (const records::Event& event : events) {
      BELMO_KILL_POINT("pull-before-event");
      if (scope::switch_waiting()) {
        complete = false;
        break;
      }
      PageProgress& progress = ledger_page_open(ledger) ? held : done;
      const bool own = !own_device.empty() && event.created_by && *event.created_by == own_device;
      if (own || ledger_is_applied(ledger, event.id)) {
        progress.count(ApplyOutcome::Skipped, event);
        continue;
      }
      PageApplication in_page;
      if (applies_on_connection(event.module)) {
        if (db::Connection* page_connection = ledger_page_connection(ledger)) {
          in_page = apply_in_page(event, ledger, context, *page_connection);
        }
      }
      if (in_page.kind == PageApplication::Kind::Applied) {
        held.count(ApplyOutcome::Applied, event);
        if (++in_transaction < kEventsPerTransaction) continue;
        if (!commit_held()) {
          complete = false;
          break;
        }
        continue;
      }
      if (!commit_held()) {
        complete = false;
        break;
      }
      const ApplyOutcome outcome = in_page.kind == PageApplication::Kind::Failed
                                       ? settle_failed_application(event, ledger, *in_page.error)
                                       : apply(event, ledger, context);
      if (outcome == ApplyOutcome::NotParked) {
        complete = false;
        break;
      }
      done.count(outcome, event);
    }
    if (!commit_held()) complete = false;
  }
  const std::size_t applied = done.applied, skipped = done.skipped, parked = done.parked;
  const std::optional<std::int64_t> highest_seq = done.highest_seq;
  const std::optional<std::string> last_created_at = done.last_created_at;
  const std::size_t deferred = done.deferred;
  (void)deferred;  // deferred events move the cursor but are not reported
  if (skipped != 0 || parked != 0) {
    util::log::out(Color::Cyan, "[sync] página: {} aplicado(s), {} ya aplicado(s)/omitido(s), {} aparcado(s)", applied,
             skipped, parked);
  }

  if (full_resync_needed) call_full_resync_gate(gate_request);

  if (!page_business_matches(business)) {
    util::log::out(Color::Yellow, "[sync] la sesión cambió de negocio a mitad de la página; el cursor no se guarda");
    return;
  }

  std::optional<std::string> new_last_sync;
  if (complete) {
    if (page.last_sync && !page.last_sync->empty()) new_last_sync = *page.last_sync;
  } else if (last_created_at && !last_created_at->empty()) {
    new_last_sync = *last_created_at;
  }

  std::optional<std::int64_t> high_mark = highest_seq;
  if ((complete || events.empty()) && since && *since > high_mark.value_or(0)) high_mark = since;
  if (!(high_mark && has_seq_cursor && *high_mark > *start_seq)) high_mark.reset();
  // The timestamp cursor and the sequence cursor in one write of the
  // settings; the sequence cursor only ever moves forward.
  if (new_last_sync || high_mark) {
    move_cursor([&](config::Config& c) {
      bool changed = false;
      if (new_last_sync) {
        c.last_sync = *new_last_sync;
        changed = true;
      }
      if (high_mark && !(c.sync_seq && *c.sync_seq >= *high_mark)) {
        c.sync_seq = *high_mark;
        changed = true;
      }
      // The open business's copy of the cursor follows, as for every
      // cursor change.
      if (changed) c.store_business_cursor();
      return changed;
    });
  }

  if (complete && !has_seq_cursor && !more && page_cursor) adopt_page_cursor(*page_cursor);

  if (highest_seq && *highest_seq > config::config_snapshot().last_seq.value_or(0)) acknowledge(*highest_seq);
}

}  // namespace belmo::sync
