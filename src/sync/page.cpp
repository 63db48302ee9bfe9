#include "sync/page.hpp"

#include "config/api_base_url.hpp"
#include "config/business_settings.hpp"
#include "config/store.hpp"
#include "config/sync_cursor.hpp"
#include "db/connection.hpp"
#include "http/business_identity.hpp"
#include "http/command_error.hpp"
#include "http/typed_requests.hpp"
#include "json/dump.hpp"
#include "outbox/sequence_capability.hpp"
#include "records/sync_reply.hpp"
#include "scope/switch_lock.hpp"
#include "sync/apply.hpp"
#include "sync/apply/element.hpp"
#include "sync/ledger.hpp"
#include "sync/own_changes.hpp"
#include "sync/runner_state.hpp"
#include "sync/versions.hpp"
#include "util/log.hpp"
#include "util/kill_point.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cassert>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace belmo::sync {
namespace {

// The own events the pull applies: a sale's and a stock movement's, whose
// appliers are safe to run on what this till already holds.
bool own_event_takes_its_place(const records::Event& event) {
  return event.module == records::SyncModule::Sale || event.module == records::SyncModule::StockMovement;
}

using util::log::Color;
using util::log::Stream;

bool page_business_matches(const std::string& business) {
  std::optional<std::string> session = http::session_business_for_open();
  return session && *session == business;
}

std::optional<records::SyncHealth> read_health() {
  auto reply = http::api_get<nlohmann::json>(config::api_base_url(), "sync/health", std::nullopt, true);
  if (!reply) return std::nullopt;
  auto health = records::sync_health_from_json(json::dump_compact(*reply));
  if (!health) return std::nullopt;
  return std::move(*health);
}

template <class T>
std::string debug_optional(const std::optional<T>& value) {
  if (!value) return "None";
  if constexpr (std::is_same_v<T, std::string>) {
    return fmt::format("Some({})", json::dump_compact(nlohmann::json(*value)));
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

// Whether a failed request was answered by the server with a refusal: it
// did not take the acknowledgement. Any other failure (no answer, a lost or
// unreadable reply) leaves open whether it arrived.
bool refused_by_server(const http::CommandError& error) {
  using Kind = http::CommandError::Kind;
  switch (error.kind()) {
    case Kind::NotFound:
    case Kind::Unauthorized:
    case Kind::Forbidden:
    case Kind::Conflict:
    case Kind::ApiError:
    case Kind::HttpStatus:
    case Kind::ForbiddenBecause:
      return true;
    default:
      return false;
  }
}

// Sends the acknowledgement of `acked`. The save before it has stored the
// cursor past `acked` and `last_seq` = `acked` (raised from `before`): the
// server never holds a sequence the settings file has not reached, and a
// restart never acknowledges a lower one than was sent. A refusal takes
// `last_seq` back (the next higher sequence acknowledges again); a failure
// that may have reached the server keeps it.
void acknowledge(std::int64_t acked, std::optional<std::int64_t> before) {
  BELMO_KILL_POINT("pull-before-ack");
  nlohmann::ordered_json body;
  body["ackedSeq"] = acked;
  body["appVersion"] = kAckAppVersion;
  body["platform"] = kAckPlatform;
  auto reply = http::api_post<nlohmann::json>(config::api_base_url(), "sync/ack", json::dump_compact(body), true);
  if (reply) return;
  util::log::warn("No se pudo confirmar seq {} al servidor: {}", acked, http::command_error_debug_fmt(reply.error()));
  if (!refused_by_server(reply.error())) return;
  config::update_config_unsaved([&](config::Config& c) {
    if (c.last_seq != acked) return false;
    c.last_seq = before;
    c.store_business_cursor();
    return true;
  });
}

// While a pass runs, the cursor reaches the settings file at most once a
// second; in between it moves in memory only. A cursor lost with the process
// is a step back, never a step over: the events are fetched again and the
// ledger, committed with their writes, skips them. The acknowledgement waits
// for the save that stores what it names: between saves the highest
// sequence due is held back, and the end of the pass saves what is left and
// sends it. Outside a pass every cursor change is saved at once and
// acknowledged after it.
constexpr auto kCursorSaveInterval = std::chrono::seconds(1);

struct CursorBatch {
  std::mutex mutex;
  int passes = 0;  // pull passes open (they run one at a time)
  std::optional<std::chrono::steady_clock::time_point> last_save;
  std::optional<std::int64_t> held_ack;
};

CursorBatch& cursor_batch() {
  static CursorBatch batch;
  return batch;
}

// An acknowledgement that a save has made safe to send.
struct DueAck {
  std::int64_t seq = 0;
  std::optional<std::int64_t> before;  // `last_seq` before the save raised it
};

// Saves `change` (and, when one is due, the acknowledged sequence) and
// answers the acknowledgement to send now; none when nothing is due or the
// save waits for the end of the second.
std::optional<DueAck> save_cursor(const std::function<bool(config::Config&)>& change, std::optional<std::int64_t> ack) {
  CursorBatch& batch = cursor_batch();
  std::optional<std::int64_t> due = ack;
  bool save_now = true;
  {
    std::lock_guard lock(batch.mutex);
    if (batch.passes > 0) {
      if (batch.held_ack) due = std::max(due.value_or(*batch.held_ack), *batch.held_ack);
      const auto now = std::chrono::steady_clock::now();
      save_now = !batch.last_save || now - *batch.last_save >= kCursorSaveInterval;
      if (save_now) {
        batch.last_save = now;
        batch.held_ack.reset();
      } else {
        batch.held_ack = due;
      }
    }
  }
  if (!save_now) {
    config::update_config_unsaved(change);
    return std::nullopt;
  }
  std::optional<DueAck> send;
  config::update_config([&](config::Config& c) {
    bool changed = change(c);
    if (due && *due > c.last_seq.value_or(0)) {
      send = DueAck{.seq = *due, .before = c.last_seq};
      c.last_seq = *due;
      c.store_business_cursor();
      changed = true;
    }
    return changed;
  });
  // A save due now also writes what earlier pages left in memory, when
  // this page itself changed nothing.
  config::save_unsaved_changes();
  return send;
}

// At most this many events share one page transaction: a sale being
// recorded meanwhile waits for the write lock at most that long.
constexpr std::size_t kEventsPerTransaction = 250;
// While another writer waits, a page transaction commits once it has been
// open this long; the pull then lets the writers that were waiting take
// their turn.
constexpr std::chrono::microseconds kPageShareWhenWaited{500};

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

bool apply_sync_page(const records::SyncResponse& page, const std::string& business, SyncRunner& runner) {
  if (!page_business_matches(business)) return false;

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
      return false;
    }
  }

  if (page_cursor || page.resync_required) outbox::mark_sequence_supported();

  if (resync || (events.empty() && page.stale_version)) {
    if (has_seq_cursor && settings.seq_rewind_ceiling && *start_seq < *settings.seq_rewind_ceiling) {
      util::log::out(Color::Yellow, "[sync] el tramo rebobinado ya no está en el servidor: el cursor vuelve a {}",
               *settings.seq_rewind_ceiling);
      config::advance_sync_seq(*settings.seq_rewind_ceiling);
      return false;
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
    if (!page_business_matches(business)) return false;
    if (page.last_sync) save_last_sync(*page.last_sync);
    if (has_seq_cursor && since) config::advance_sync_seq(*since);
    if (!has_seq_cursor && !more && page_cursor) adopt_page_cursor(*page_cursor);
    return true;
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

  // The events are taken in order. Those that need only local writes go
  // into the page transaction on the ledger's connection, their ledger rows
  // with them; any other event (and the settling of a failed one) first
  // commits what the transaction holds, then runs on its own as the only
  // event in flight. The counts and the cursor move only with what is
  // committed: a page transaction that fails leaves its events for the next
  // pass and ends the page there.
  //
  // A page transaction ended before the page's last event (at its size, or
  // to let a waiting writer in) commits without waiting for the disk: its
  // events wait in `unsynced` until a later commit that waits makes them
  // durable, before any other event's application, and only then count.
  PageProgress done;
  PageProgress held;      // in the open page transaction
  PageProgress unsynced;  // committed without waiting for the disk
  bool waiting_for_disk = false;
  bool complete = true;
  {
    EventLedger ledger;
    std::size_t in_transaction = 0;
    std::chrono::steady_clock::time_point page_began;
    auto commit_held = [&](bool early) {
      const bool open = ledger_page_open(ledger);
      if (!open && (early || !waiting_for_disk)) return true;
      in_transaction = 0;
      if (open) BELMO_KILL_POINT("pull-before-page-commit");
      if (!(early ? ledger_commit_page_early(ledger) : ledger_commit_page(ledger))) {
        if (open) {
          util::log::out(Color::Yellow,
                         "[sync] la página no se pudo guardar; sus eventos se reintentan en la próxima pasada");
        }
        held = PageProgress{};
        if (!early) {
          unsynced = PageProgress{};
          waiting_for_disk = false;
        }
        return false;
      }
      if (early) {
        unsynced.add(held);
        waiting_for_disk = true;
      } else {
        done.add(unsynced);
        done.add(held);
        unsynced = PageProgress{};
        waiting_for_disk = false;
      }
      held = PageProgress{};
      return true;
    };
    for (const records::Event& event : events) {
      BELMO_KILL_POINT("pull-before-event");
      if (scope::switch_waiting()) {
        complete = false;
        break;
      }
      PageProgress& progress = ledger_page_open(ledger) ? held : waiting_for_disk ? unsynced : done;
      // This till's own events are skipped: their effect is here already,
      // unless a remote change that the server's order puts before one of
      // them was applied after it; then it is stated again. Its sales and
      // stock movements are applied all the same: each is a place in the
      // server's order that the stock's rows take (and a sale voided here
      // before it arrived is voided when it does).
      const bool own = own_event(event, context);
      const bool takes_place = own && own_event_takes_its_place(event);
      // A recipe change is a place in the order the sales' deductions follow,
      // whoever made it and whether or not it is applied here now.
      if (event.module == records::SyncModule::Recipe) {
        if (db::Connection* page_connection = ledger_page_connection(ledger)) note_recipe_place(*page_connection, event);
      }
      if ((own && !takes_place && !own_event_needs_reassert(ledger, event)) || ledger_is_applied(ledger, event.id)) {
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
        if (in_transaction == 0) page_began = std::chrono::steady_clock::now();
        // A sale (or any other writer of the till) waiting for the write
        // lock ends the page transaction early and goes first, once the
        // transaction has had its share of time.
        db::Connection* page_connection = ledger_page_connection(ledger);
        const bool make_way = page_connection != nullptr && page_connection->writers_waiting() &&
                              std::chrono::steady_clock::now() - page_began >= kPageShareWhenWaited;
        if (++in_transaction < kEventsPerTransaction && !make_way) continue;
        if (!commit_held(true)) {
          complete = false;
          break;
        }
        if (make_way) page_connection->let_waiting_writers_in();
        continue;
      }
      if (!commit_held(false)) {
        complete = false;
        break;
      }
      const bool failed_in_page = in_page.kind == PageApplication::Kind::Failed;
      const ApplyOutcome outcome = failed_in_page ? settle_failed_application(event, ledger, *in_page.error, context)
                                                  : apply(event, ledger, context);
      if (outcome == ApplyOutcome::NotParked) {
        complete = false;
        break;
      }
      done.count(outcome, event);
    }
    if (!commit_held(false)) complete = false;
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
    return false;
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
  const auto move_cursor = [&](config::Config& c) {
    bool changed = false;
    if (new_last_sync) {
      c.last_sync = *new_last_sync;
      changed = true;
    }
    if (high_mark && !(c.sync_seq && *c.sync_seq >= *high_mark)) {
      c.sync_seq = *high_mark;
      changed = true;
    }
    // The open business's copy of the cursor follows, as for every cursor
    // change.
    if (changed) c.store_business_cursor();
    return changed;
  };
  // The highest seq taken in is acknowledged once it is stored, and only
  // when it is above the last one acknowledged.
  const std::optional<std::int64_t> ack =
      highest_seq && *highest_seq > config::config_snapshot().last_seq.value_or(0) ? highest_seq : std::nullopt;
  std::optional<DueAck> due;
  if (new_last_sync || high_mark || ack) due = save_cursor(move_cursor, ack);

  if (complete && !has_seq_cursor && !more && page_cursor) adopt_page_cursor(*page_cursor);

  if (due) acknowledge(due->seq, due->before);
  return complete;
}

PullCursorBatch::PullCursorBatch(std::string business) : business_(std::move(business)) {
  CursorBatch& batch = cursor_batch();
  std::lock_guard lock(batch.mutex);
  if (batch.passes++ == 0) {
    batch.last_save.reset();
    batch.held_ack.reset();
  }
}

PullCursorBatch::~PullCursorBatch() {
  CursorBatch& batch = cursor_batch();
  std::optional<std::int64_t> held;
  {
    std::lock_guard lock(batch.mutex);
    assert(batch.passes > 0);  // this pass opened one
    if (--batch.passes == 0) held = std::exchange(batch.held_ack, std::nullopt);
  }
  // One save stores what the pass left in memory, the cursor past the held
  // sequence and that sequence as acknowledged; then it is sent.
  std::optional<DueAck> due;
  if (held && page_business_matches(business_)) due = save_cursor([](config::Config&) { return false; }, held);
  config::save_unsaved_changes();
  if (due) acknowledge(due->seq, due->before);
}

}  // namespace belmo::sync
