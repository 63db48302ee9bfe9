/*
 * Holds the registered callbacks in one process-wide struct behind a single mutex. Setters go
 * through store and callers through load, which returns a copy, so a running hook can register or
 * call hooks without deadlocking on that mutex. An empty std::function stands for an unset hook.
 */
#include "runtime/hooks.hpp"

#include <mutex>

namespace belmo::runtime::hooks {
namespace {

struct Hooks {
  std::mutex mutex;
  SessionBusinessForOpen session_business_for_open;
  std::function<void()> clear_refresh_attempt;
  std::function<void(bool)> request_session_confirmation;
  NetworkRecoveryJob network_recovery_job;
};

// Never destroyed: detached tasks may still call a hook while the process exits.
Hooks& hooks() {
  static Hooks* h = new Hooks;
  return *h;
}

template <class F>
void store(F Hooks::*member, F hook) {
  Hooks& h = hooks();
  std::lock_guard lock(h.mutex);
  h.*member = std::move(hook);
}

template <class F>
F load(F Hooks::*member) {
  Hooks& h = hooks();
  std::lock_guard lock(h.mutex);
  // The copy is made before the lock is released. A hook replaced afterwards may therefore still
  // run once more from a copy already taken.
  return h.*member;
}

}  // namespace

void set_session_business_for_open(SessionBusinessForOpen hook) {
  store(&Hooks::session_business_for_open, std::move(hook));
}

std::optional<std::string> session_business_for_open() {
  auto hook = load(&Hooks::session_business_for_open);
  // Calling an empty std::function would throw std::bad_function_call.
  if (!hook) return std::nullopt;
  return hook();
}

void set_clear_refresh_attempt(std::function<void()> hook) { store(&Hooks::clear_refresh_attempt, std::move(hook)); }

void clear_refresh_attempt() {
  if (auto hook = load(&Hooks::clear_refresh_attempt)) hook();
}

void set_request_session_confirmation(std::function<void(bool force)> hook) {
  store(&Hooks::request_session_confirmation, std::move(hook));
}

void request_session_confirmation(bool force) {
  if (auto hook = load(&Hooks::request_session_confirmation)) hook(force);
}

void set_network_recovery_job(NetworkRecoveryJob hook) { store(&Hooks::network_recovery_job, std::move(hook)); }

// Hands the job out unrun, so the caller picks the thread and must test for empty.
NetworkRecoveryJob network_recovery_job() { return load(&Hooks::network_recovery_job); }

namespace testing {
// One lock covers all the resets, so no load sees only some hooks cleared.
void reset_hooks() {
  Hooks& h = hooks();
  std::lock_guard lock(h.mutex);
  h.session_business_for_open = nullptr;
  h.clear_refresh_attempt = nullptr;
  h.request_session_confirmation = nullptr;
  h.network_recovery_job = nullptr;
}
}  // namespace testing

}  // namespace belmo::runtime::hooks
