/*
 * Holds the pull flag and the table of hooks through which the outbox calls out. A write reply
 * goes from handle_write_piggyback to request_pull_after_piggyback, which asks for a pull only if
 * the reply carried events, by setting the flag and waking the drain loop. Hooks live in one
 * process-wide struct: setters put a function in with store, and callers take a copy with load and
 * run it if it is set. The pull flag is a separate atomic and does not use the hooks' mutex.
 */
#include "outbox/neighbours.hpp"

#include "records/sync_reply.hpp"
#include "runtime/drain_signal.hpp"
#include "util/log.hpp"

#include <mutex>

namespace belmo::outbox {

std::atomic<bool>& pull_requested() {
  static std::atomic<bool> flag{false};
  return flag;
}

// Reads and clears in one atomic step, so a request set at the same moment is either taken now or
// left for the next call. Several requests made before a take count as one.
bool take_pull_requested() { return pull_requested().exchange(false); }

void request_pull() {
  // The flag is set before the wake-up; the other way round, the loop could wake, find no request
  // and go back to waiting.
  pull_requested().store(true);
  runtime::signal_drain();
}

void request_pull_after_piggyback(const records::SyncResponse& sync) {
  if (!sync.data || sync.data->empty()) return;
  util::log::magenta("[sync] piggyback: {} evento(s) / isSynced={} pegados a una escritura propia; se pide una bajada",
                     sync.data->size(), sync.is_synced);
  request_pull();
}

void handle_write_piggyback(const std::optional<records::SyncResponse>& sync) {
  if (sync) request_pull_after_piggyback(*sync);
}

namespace hooks {
namespace {

struct Hooks {
  // Guards the function members below, which are read and written on different threads.
  std::mutex mutex;
  std::function<void(const UploadFollowUp&)> resolve_deferred;
  std::function<void(const std::string&, const http::CommandError&)> rejected_void;
  std::function<std::expected<void, std::string>(const std::string&)> drain_pending_sync;
  std::function<std::optional<std::string>()> confirmation_failure;
  std::function<void()> request_confirmation;
  std::function<void()> start_pull_job;
};

// Never destroyed: detached tasks may still call a hook while the process exits.
Hooks& hooks() {
  static Hooks* h = new Hooks;
  return *h;
}

// F is deduced from both arguments, so the hook must already have the member's exact std::function
// type; a bare lambda does not compile here.
template <class F>
void store(F Hooks::*member, F hook) {
  std::lock_guard lock(hooks().mutex);
  hooks().*member = std::move(hook);
}

template <class F>
F load(F Hooks::*member) {
  std::lock_guard lock(hooks().mutex);
  // The copy is made while the lock is held, and the caller runs it after the release. A hook may
  // therefore set or call hooks itself without deadlocking, but one that was just replaced can
  // still run once more.
  return hooks().*member;
}

}  // namespace

void set_start_pull_job(std::function<void()> hook) { store(&Hooks::start_pull_job, std::move(hook)); }

void set_resolve_deferred_after_upload(std::function<void(const UploadFollowUp&)> hook) {
  store(&Hooks::resolve_deferred, std::move(hook));
}
void resolve_deferred_after_upload(const UploadFollowUp& follow_up) {
  if (auto hook = load(&Hooks::resolve_deferred)) hook(follow_up);
}

void set_handle_rejected_void(std::function<void(const std::string&, const http::CommandError&)> hook) {
  store(&Hooks::rejected_void, std::move(hook));
}
void handle_rejected_void(const std::string& sale_id, const http::CommandError& error) {
  if (auto hook = load(&Hooks::rejected_void)) hook(sale_id, error);
}

void set_recorded_business_confirmation_failure(std::function<std::optional<std::string>()> hook) {
  store(&Hooks::confirmation_failure, std::move(hook));
}
std::optional<std::string> recorded_business_confirmation_failure() {
  if (auto hook = load(&Hooks::confirmation_failure)) return hook();
  return std::nullopt;
}

void set_request_business_confirmation(std::function<void()> hook) {
  store(&Hooks::request_confirmation, std::move(hook));
}
void request_business_confirmation() {
  if (auto hook = load(&Hooks::request_confirmation)) hook();
}

namespace testing {
void reset_hooks() {
  // Clears the members directly under one lock. Going through store here would lock the same
  // non-recursive mutex twice.
  std::lock_guard lock(hooks().mutex);
  Hooks& h = hooks();
  h.resolve_deferred = {};
  h.rejected_void = {};
  h.drain_pending_sync = {};
  h.confirmation_failure = {};
  h.request_confirmation = {};
  h.start_pull_job = {};
}

void replace_legacy_drain(std::function<std::expected<void, std::string>(const std::string&)> drain) {
  store(&Hooks::drain_pending_sync, std::move(drain));
}

std::function<std::expected<void, std::string>(const std::string&)> legacy_drain_replacement() {
  return load(&Hooks::drain_pending_sync);
}
}  // namespace testing

}  // namespace hooks

void start_pull_job() {
  if (auto launch = hooks::load(&hooks::Hooks::start_pull_job)) launch();
}

}  // namespace belmo::outbox
