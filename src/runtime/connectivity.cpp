#include "runtime/connectivity.hpp"

#include "runtime/front_end.hpp"
#include "runtime/hooks.hpp"
#include "runtime/task_pool.hpp"

#include <string>

namespace belmo::runtime {
namespace {

std::atomic<std::uint8_t> g_state{static_cast<std::uint8_t>(ConnectivityState::Untested)};
std::atomic<std::uint64_t> g_network_failures{0};
std::atomic<std::uint32_t> g_notice_channel_failures{0};

// Never destroyed: detached tasks may still use it while the process exits.
LazyNotify& connectivity_cell() {
  static LazyNotify* cell = new LazyNotify;
  return *cell;
}

ConnectivityState exchange_state(ConnectivityState next) {
  return static_cast<ConnectivityState>(g_state.exchange(static_cast<std::uint8_t>(next)));
}

}  // namespace

ConnectivityState connectivity_state() { return static_cast<ConnectivityState>(g_state.load()); }

std::uint64_t network_failure_count() { return g_network_failures.load(); }

std::atomic<std::uint32_t>& notice_channel_failures() { return g_notice_channel_failures; }

std::shared_ptr<Notify> connectivity_signal() { return connectivity_cell().get(); }

std::uint64_t record_network_failure() {
  const std::uint64_t before = g_network_failures.fetch_add(1);
  exchange_state(ConnectivityState::Offline);
  return before;
}

void mark_backend_unavailable() { exchange_state(ConnectivityState::Offline); }

void note_backend_answer(std::string_view label) {
  // Deciding by the value our own exchange replaced makes each change into
  // Online run the catch-up once, however many replies race here.
  if (exchange_state(ConnectivityState::Online) != ConnectivityState::Online) mark_backend_reachable(label);
}

bool is_offline() { return connectivity_state() == ConnectivityState::Offline; }

void mark_backend_reachable(std::string_view label) {
  hooks::clear_refresh_attempt();
  g_notice_channel_failures.exchange(0);
  connectivity_signal()->notify_waiters();
  // Before set-up there is no front end, no settings and no open business to
  // confirm or recover.
  if (!has_front_end()) return;
  hooks::request_session_confirmation(true);
  if (auto job = hooks::network_recovery_job()) {
    pool().spawn_blocking([job = std::move(job), label = std::string(label)] { job(label); });
  }
}

namespace testing {
void reset_connectivity() {
  g_state.store(static_cast<std::uint8_t>(ConnectivityState::Untested));
  g_network_failures.store(0);
  g_notice_channel_failures.store(0);
  connectivity_cell().reset_for_testing();
}
}  // namespace testing

}  // namespace belmo::runtime
