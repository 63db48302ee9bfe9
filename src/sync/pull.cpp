#include "sync/pull.hpp"

#include "config/api_base_url.hpp"
#include "config/store.hpp"
#include "config/sync_cursor.hpp"
#include "http/business_identity.hpp"
#include "http/typed_requests.hpp"
#include "outbox/sequence_capability.hpp"
#include "records/sync_reply.hpp"
#include "runtime/background.hpp"
#include "runtime/connectivity.hpp"
#include "scope/switch_lock.hpp"
#include "sync/apply.hpp"
#include "sync/apply_lock.hpp"
#include "sync/ledger.hpp"
#include "sync/own_changes.hpp"
#include "sync/page.hpp"
#include "sync/rewind.hpp"
#include "sync/runner_state.hpp"
#include "util/log.hpp"
#include "util/try.hpp"

#include <fmt/format.h>

#include <vector>

namespace belmo::sync {
namespace {

using util::log::Color;
using util::log::Stream;

bool pass_business_holds(const std::string& business) {
  std::optional<std::string> session = http::session_business_for_open();
  return session && *session == business && !scope::switch_waiting();
}

decltype(SyncRunnerState::last_get) last_get(SyncRunner& runner) {
  std::lock_guard lock(runner.lock);
  return runner.state.last_get;
}

}  // namespace

void rewind_seq_once() {
  const config::Config settings = config::config_snapshot();
  if (settings.seq_rewind_done.value_or(false)) {
    if (!settings.seq_rewind_retry.value_or(false)) return;
    if (outbox::sequence_capability() != outbox::SequenceCapability::Supported) return;
    if (runtime::connectivity_state() == runtime::ConnectivityState::Offline) return;
    const std::optional<std::int64_t> floor = fetch_sync_health();
    clear_rewind_verdicts();
    const config::SeqRewindOutcome outcome = config::retry_seq_rewind(floor);
    if (outcome.applied) {
      util::log::out(Color::Yellow, "[sync] se repite el rebobinado (el backend ya confirma por id): {} → {}",
               outcome.ceiling, outcome.new_cursor);
    }
    return;
  }
  const std::optional<std::int64_t> floor = settings.sync_seq ? fetch_sync_health() : std::nullopt;
  const config::SeqRewindOutcome outcome = config::start_seq_rewind(floor);
  if (outcome.applied) {
    util::log::out(Color::Yellow, "[sync] rebobinado único del cursor: {} → {} (sin re-aplicar inventario por debajo de {})",
             outcome.ceiling, outcome.new_cursor, outcome.ceiling);
  }
}

std::expected<records::SyncResponse, http::CommandError> fetch_sync_page(SyncRunner& runner, bool followup) {
  {
    std::unique_lock lock(runner.lock);
    const auto now = runner_now();
    const auto& last = runner.state.last_get;
    if (!followup && last && now - *last < std::chrono::seconds(1)) {
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - *last);
      util::log::out(Color::Grey,
               "[sync] omitido: ya se consultó hace {} ms (ventana anti-rebote de 1 s); se baja al cerrarse la "
               "ventana",
               elapsed.count());
      auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::seconds(1) - (runner_now() - *last));
      if (rest.count() < 0) rest = std::chrono::milliseconds(0);
      lock.unlock();
      request_delayed_pull(rest);
      records::SyncResponse empty;
      empty.is_synced = true;
      return empty;
    }
    runner.state.last_get = now;
  }

  const config::Config settings = config::config_snapshot();
  std::vector<http::QueryPair> query;
  if (settings.sync_seq) {
    util::log::out(Color::Cyan, "[sync] GET /sync?sinceSeq={} (cursor por seq)", *settings.sync_seq);
    query.emplace_back("sinceSeq", std::to_string(*settings.sync_seq));
  } else {
    const std::string last_sync = settings.last_sync.value_or("");
    util::log::out(Color::Cyan, "[sync] GET /sync?lastSync={} (cursor legado por timestamp)",
             last_sync.empty() ? std::string("<vacío>") : last_sync);
    query.emplace_back("lastSync", last_sync);
  }
  return http::api_get<records::SyncResponse>(config::api_base_url(), "sync", query, true, http::ReplySize::Page);
}

bool apply_sync_page_in_scope(const records::SyncResponse& page, const std::string& business, SyncRunner& runner,
                              bool* whole) {
  if (whole != nullptr) *whole = false;
  std::optional<bool> done = scope::in_session_scope([&](const std::string&) {
    return [&]() -> bool {
      with_apply_lock([&] {
        const bool taken = apply_sync_page(page, business, runner);
        if (whole != nullptr) *whole = taken;
      });
      return true;
    };
  });
  if (!done) {
    util::log::out(Color::Yellow, "[sync] respuesta descartada: la sesión no es del negocio abierto");
    return false;
  }
  return true;
}

namespace {

// The notes of remote changes a pass may let go: taken before its first
// page, settled when it ends, whichever way.
class OwnChangesPass {
 public:
  OwnChangesPass() { begin_own_changes_pass(); }
  ~OwnChangesPass() { end_own_changes_pass(read_to_end_); }
  OwnChangesPass(const OwnChangesPass&) = delete;
  OwnChangesPass& operator=(const OwnChangesPass&) = delete;
  void read_to_end() { read_to_end_ = true; }

 private:
  bool read_to_end_ = false;
};

}  // namespace

PullResult pull(const std::string& business, SyncRunner& runner) {
  // The cursor moves in memory between saves; what the pass leaves unsaved
  // is written when it ends, whichever way, and acknowledged after that.
  const PullCursorBatch batch(business);
  OwnChangesPass own_changes;
  // A ledger (and its connection) for each retry: the pages use their own.
  const auto retry_parked = [] {
    ApplyContext context;
    context.device_id = config::config_snapshot().device_id;
    EventLedger ledger;
    retry_parked_events(ledger, context);
  };
  if (pass_business_holds(business)) {
    rewind_seq_once();
    prune_ledger_if_due();
    // Parked events are retried without the rewound window: a parked stock
    // movement inside it was never applied, so skipping it would lose it.
    retry_parked();
  }

  std::uint32_t pages = 0;
  for (;;) {
    if (!pass_business_holds(business)) {
      util::log::out(Color::Yellow, "[sync] pasada cortada: cambio de negocio en curso");
      return {};
    }
    const auto asked_before = last_get(runner);
    auto page = TRY(fetch_sync_page(runner, pages != 0));
    // A page held back by the one-second window was not read from the feed.
    const bool fetched = last_get(runner) != asked_before;
    const bool more = page.has_more.value_or(false);
    const std::optional<std::int64_t> before = config::config_snapshot().sync_seq;
    bool whole = false;
    apply_sync_page_in_scope(page, business, runner, &whole);
    // A page that brought a record some parked event lacks (or a resync it
    // started) has that event tried at once, not on a later pass.
    if (take_parked_wakes() && pass_business_holds(business)) retry_parked();
    const std::optional<std::int64_t> after = config::config_snapshot().sync_seq;
    ++pages;
    if (!more && whole && fetched) own_changes.read_to_end();
    if (!more || before == after) return {};
    if (pages >= kMaxPagesPerPass) {
      util::log::out(Color::Yellow, "Sync: tope de {} páginas alcanzado, el resto baja en el próximo ciclo",
               kMaxPagesPerPass);
      return {};
    }
  }
}

PullResult pull_in_scope(const std::string& business) {
  // The till's own writers (a sale, its upload) go ahead of the pull's.
  const runtime::BackgroundWorkScope background;
  std::optional<std::string> session = http::session_business_for_open();
  if (session && *session == business && !scope::switch_waiting()) call_orphan_marker_settling();
  return with_apply_lock([&] { return pull(business, sync_runner()); });
}

}  // namespace belmo::sync
