#include "runtime/drain_signal.hpp"

#include "runtime/front_end.hpp"
#include "runtime/hooks.hpp"
#include "util/log.hpp"

#include <atomic>

namespace belmo::runtime {
namespace {

struct Signals {
  LazyNotify drain;
  LazyNotify session;
  LazyNotify outbox_migration;
};

// Never destroyed: detached tasks may still give a signal while the process exits.
Signals& signals() {
  static Signals* s = new Signals;
  return *s;
}

std::atomic<bool> g_outbox_migration_done{false};

// Every waiter takes its ticket before it tests its condition, so a wake given
// between the test and the wait completes the ticket and the test runs again.
template <class Condition>
bool wait_for_condition(const std::shared_ptr<Notify>& signal, Condition condition,
                        const std::chrono::steady_clock::time_point* deadline) {
  for (;;) {
    Notify::Ticket ticket = signal->ticket();
    if (condition()) return true;
    if (deadline == nullptr) {
      ticket.wait();
    } else if (!ticket.wait_until(*deadline)) {
      return condition();
    }
  }
}

bool session_of_open_business() { return hooks::session_business_for_open().has_value(); }

bool wait_migration(const std::chrono::steady_clock::time_point* deadline) {
  if (g_outbox_migration_done.load()) return true;
  Notify::Ticket ticket = outbox_migration_signal()->ticket();
  if (g_outbox_migration_done.load()) return true;
  // The job sets the flag before it wakes the waiters, so a completed ticket
  // means the flag is set.
  if (deadline == nullptr) {
    ticket.wait();
    return true;
  }
  return ticket.wait_until(*deadline) || g_outbox_migration_done.load();
}

}  // namespace

std::shared_ptr<Notify> drain_signal() { return signals().drain.get(); }
std::shared_ptr<Notify> session_signal() { return signals().session.get(); }
std::shared_ptr<Notify> outbox_migration_signal() { return signals().outbox_migration.get(); }
bool outbox_migration_done() { return g_outbox_migration_done.load(); }

void signal_drain() {
  wake_drain();
  emit_sync_queue_changed();
}

void wake_drain() { drain_signal()->notify_one(); }

void emit_sync_queue_changed() {
  const auto notice = front_end_notice();
  if (!notice) return;  // early start-up: nobody to tell yet
  if (auto sent = (*notice)("sync-queue-changed"); !sent) {
    util::log::warn("No se pudo avisar a la UI del cambio en la cola: {}", sent.error());
  }
}

void signal_session() { session_signal()->notify_waiters(); }

void mark_outbox_migration_done() {
  g_outbox_migration_done.exchange(true);
  outbox_migration_signal()->notify_waiters();
}

void wait_for_business_session() { wait_for_condition(session_signal(), session_of_open_business, nullptr); }

bool wait_for_business_session_until(std::chrono::steady_clock::time_point deadline) {
  return wait_for_condition(session_signal(), session_of_open_business, &deadline);
}

void wait_for_outbox_migration() { wait_migration(nullptr); }

bool wait_for_outbox_migration_until(std::chrono::steady_clock::time_point deadline) {
  return wait_migration(&deadline);
}

namespace testing {
void reset_signals() {
  signals().drain.reset_for_testing();
  signals().session.reset_for_testing();
  signals().outbox_migration.reset_for_testing();
  g_outbox_migration_done.store(false);
}
}  // namespace testing

}  // namespace belmo::runtime
