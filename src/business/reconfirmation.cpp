/*
 * Rebinds the session to the business that is already open, in a background task, and remembers a
 * refusal. A launch passes the 120 s pause and then the in-flight flag, both under the launcher's
 * mutex, before a pool thread runs the switch flow, records the outcome, frees the flag and wakes
 * the upload side if the session now fits. The status poll consults that recorded outcome before
 * it launches again. The failure record, the launcher and the task counters each have their own
 * mutex, and no two of these are held together.
 */
#include "business/reconfirmation.hpp"

#include "config/api_base_url.hpp"
#include "config/store.hpp"
#include "http/business_identity.hpp"
#include "http/session.hpp"
#include "outbox/neighbours.hpp"
#include "records/queue_status.hpp"
#include "runtime/connectivity.hpp"
#include "runtime/drain_signal.hpp"
#include "runtime/hooks.hpp"
#include "runtime/task_local.hpp"
#include "runtime/task_pool.hpp"
#include "scope/remote_switch.hpp"
#include "shell/globals.hpp"
#include "util/log.hpp"

#include <condition_variable>
#include <mutex>
#include <utility>

namespace belmo::business {

using http::CommandError;

namespace {

// Unforced launches keep at least this much time between them.
constexpr std::chrono::seconds kLaunchPause{120};

// Taken with an `exchange` in the launcher and given back by the task's `TaskTurn`.
std::atomic<bool> g_in_flight{false};

// ---- the failure record ----

std::mutex& failure_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::optional<ReconfirmFailure>& failure_cell() {
  static std::optional<ReconfirmFailure> cell;
  return cell;
}

// ---- the launcher ----

struct Launcher {
  std::mutex mutex;
  // Empty until the first launch, which therefore never waits for the pause.
  std::optional<std::chrono::steady_clock::time_point> last_launch;
  std::function<std::chrono::steady_clock::time_point()> clock;  // empty: steady_clock
};

Launcher& launcher() {
  static Launcher* l = new Launcher;  // never destroyed: detached tasks may outlive main
  return *l;
}

// Call with `l.mutex` held. A test clock runs under that lock too, so it must not call
// `set_reconfirm_clock` or `reset_reconfirmation`, which take the same mutex.
std::chrono::steady_clock::time_point launcher_now(const Launcher& l) {
  return l.clock ? l.clock() : std::chrono::steady_clock::now();
}

// The tasks launched and not yet ended, so tests can let them end first.
struct Running {
  std::mutex mutex;
  std::condition_variable ended;
  // Counts from the launch, not from the start on a pool thread, so a task still waiting for a
  // thread is included.
  int running = 0;
  int launched = 0;
};

Running& running() {
  static Running* r = new Running;
  return *r;
}

// Ends a task's turn whatever way it leaves: the flag is never left set by a
// task that died on the way, or no reconfirmation would ever run again.
class TaskTurn {
 public:
  TaskTurn() = default;
  TaskTurn(const TaskTurn&) = delete;
  TaskTurn& operator=(const TaskTurn&) = delete;
  // Clears RECONFIRM_IN_FLIGHT, once: after that a new launch may set it
  // again, and this task must not clear that one's.
  void release_flag() {
    // Example: task A frees the flag early, a new launch B sets it, then A's destructor runs. It
    // finds `released_` already true and leaves B's flag alone.
    if (std::exchange(released_, true)) return;
    g_in_flight.store(false);
  }
  ~TaskTurn() { release_flag(); }

 private:
  bool released_ = false;
};

// Only refusals of the session or the business get a kind. Any other error, such as a status 500,
// gives none, so it clears the record and polling may try again.
std::optional<std::string> reconfirm_kind(const CommandError& error) {
  using K = CommandError::Kind;
  if (error.is(K::Unauthorized) || (error.is(K::HttpStatus) && error.status() == 401)) {
    return std::string(records::kPausedSessionExpired);
  }
  if (error.is(K::Forbidden) || error.is(K::ForbiddenBecause) || (error.is(K::HttpStatus) && error.status() == 403)) {
    return std::string(records::kPausedBusinessMismatch);
  }
  return std::nullopt;
}

// Only A to Z are folded: "A@x" equals "a@X", while any other byte, accented letters included,
// must match exactly.
bool same_email(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::optional<std::string> session_token(const std::optional<http::User>& user) {
  if (!user) return std::nullopt;
  return user->token;
}

}  // namespace

std::atomic<bool>& reconfirm_in_flight() { return g_in_flight; }

void record_reconfirm_outcome(const std::optional<std::string>& email, const std::string& business_id,
                              const std::optional<CommandError>& outcome) {
  std::optional<std::string> kind = outcome ? reconfirm_kind(*outcome) : std::nullopt;
  std::lock_guard lock(failure_mutex());
  // A refusal without an e-mail could not be matched to an account later, so it clears the record
  // as well.
  if (kind && email) {
    failure_cell() = ReconfirmFailure{*email, business_id, std::move(*kind)};
  } else {
    failure_cell().reset();
  }
}

std::optional<std::string> reconfirm_failure_kind() {
  // Read the session and the settings first: neither is taken under the
  // record's mutex.
  const std::optional<http::User> user = http::current_user();
  const std::optional<std::string> stored = config::config_business_id();
  const std::optional<std::string> open = stored ? http::trimmed_business_id(*stored) : std::nullopt;
  std::lock_guard lock(failure_mutex());
  const std::optional<ReconfirmFailure>& record = failure_cell();
  if (!record || !user || !open) return std::nullopt;
  // A record that does not match is hidden, not erased: it is reported again if the same account
  // and business come back before another outcome replaces it.
  if (!same_email(user->email, record->email) || *open != record->business_id) return std::nullopt;
  return record->kind;
}

void run_business_reconfirmation(const std::string& business_id, const std::optional<std::string>& email) {
  // Declared first, so the flag is freed even if the flow throws.
  TaskTurn turn;
  std::expected<void, CommandError> flow;
  {
    // The task-local names the business for the length of the flow only; recording and waking
    // happen outside it.
    runtime::TaskLocal<std::string>::Guard reconfirming(scope::kReconfirmBusiness, business_id);
    flow = scope::switch_business_flow(config::api_base_url(), business_id);
  }
  const std::optional<CommandError> error = flow ? std::nullopt : std::optional<CommandError>(flow.error());
  // Recorded before the flag is freed, so whoever sees the flag clear can already read this run's
  // outcome.
  record_reconfirm_outcome(email, business_id, error);
  turn.release_flag();

  // The session decides, not `error`: a flow that ended well but left no session for the open
  // business still takes the warning branch, with "None" as its reason.
  if (http::session_business_for_open()) {
    util::log::notice("[sesión] Negocio {} confirmado con el servidor: se reanudan las subidas", business_id);
    runtime::signal_session();
    runtime::signal_drain();
  } else {
    util::log::warn("[sesión] No se pudo confirmar el negocio {} todavía: {}", business_id,
                    error ? fmt::format("Some({:?})", *error) : std::string("None"));
  }
}

void reconfirm_business_in_background(bool force) {
  if (!shell::try_app_handle()) return;
  const std::optional<std::string> business =
      scope::business_to_reconfirm(session_token(http::current_user()), config::config_business_id());
  if (!business) return;
  {
    Launcher& l = launcher();
    std::lock_guard lock(l.mutex);
    const auto now = launcher_now(l);
    // The pause comes before the flag: a launch it skips leaves the flag alone.
    if (!force && l.last_launch && now - *l.last_launch < kLaunchPause) return;
    // `force` skips the pause but not this test. Returning here leaves `last_launch` as it was, so
    // a launch that did not happen starts no new pause.
    if (g_in_flight.exchange(true)) return;
    // Forced launches set the time too: after one at 0 s, a poll at 119 s is skipped and one at
    // 120 s goes on.
    l.last_launch = now;
  }
  // The account is read at launch and travels with the task, so a refusal is filed under it even
  // if someone else signs in during the flow.
  const std::optional<http::User> user = http::current_user();
  std::optional<std::string> email = user ? std::optional<std::string>(user->email) : std::nullopt;
  {
    Running& r = running();
    std::lock_guard lock(r.mutex);
    // Raised before the spawn; otherwise a waiter could see zero while a task was about to start.
    ++r.running;
    ++r.launched;
  }
  // No origin business: the flow takes the locks it needs itself.
  runtime::pool().spawn_blocking([business = *business, email = std::move(email)] {
    // Its destructor runs after `run_business_reconfirmation` has returned or thrown, so once the
    // count reaches zero the flag has been freed as well.
    struct Ended {
      ~Ended() {
        Running& r = running();
        std::lock_guard lock(r.mutex);
        --r.running;
        r.ended.notify_all();
      }
    } ended;
    run_business_reconfirmation(business, email);
  });
}

void reconfirm_on_status_poll() {
  if (runtime::is_offline()) return;
  if (reconfirm_failure_kind()) return;  // a refusal is not repeated by polling
  reconfirm_business_in_background(false);
}

void install_reconfirmation_hooks() {
  // Only this hook passes `force` through; the outbox's request goes through the poll's checks and
  // is never forced.
  runtime::hooks::set_request_session_confirmation([](bool force) { reconfirm_business_in_background(force); });
  outbox::hooks::set_request_business_confirmation([] { reconfirm_on_status_poll(); });
  outbox::hooks::set_recorded_business_confirmation_failure([] { return reconfirm_failure_kind(); });
}

namespace testing {

void reset_reconfirmation() {
  {
    std::lock_guard lock(failure_mutex());
    failure_cell().reset();
  }
  {
    Launcher& l = launcher();
    std::lock_guard lock(l.mutex);
    l.last_launch.reset();
    l.clock = {};
  }
  {
    Running& r = running();
    std::lock_guard lock(r.mutex);
    // `running` is left alone, because a live task would still lower it on ending and take it
    // below zero.
    r.launched = 0;
  }
  g_in_flight.store(false);
}

void set_reconfirm_clock(std::function<std::chrono::steady_clock::time_point()> clock) {
  Launcher& l = launcher();
  std::lock_guard lock(l.mutex);
  l.clock = std::move(clock);
}

std::optional<ReconfirmFailure> recorded_reconfirm_failure() {
  std::lock_guard lock(failure_mutex());
  return failure_cell();
}

int reconfirmations_launched() {
  Running& r = running();
  std::lock_guard lock(r.mutex);
  return r.launched;
}

bool wait_for_reconfirmations(std::chrono::milliseconds timeout) {
  Running& r = running();
  std::unique_lock lock(r.mutex);
  // The predicate is tested before waiting, so this returns true at once when nothing runs.
  return r.ended.wait_for(lock, timeout, [&] { return r.running == 0; });
}

}  // namespace testing
}  // namespace belmo::business
