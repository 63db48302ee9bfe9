// The process-wide wake-up signals that tie local writes, sign-ins and
// business switches to the long-running background work. They carry no data:
// a woken task reads what it needs afresh.
//
// - the drain signal (wake-one, so a signal given while the drain loop is busy
//   is stored once and ends its next wait at once);
// - the session signal (wake-all), for tasks waiting for a session of the
//   open business;
// - the migration-done flag and its signal (wake-all), which hold back every
//   drain until the start-up move of the legacy queue has ended.
//
// Every function may be called from any thread; giving a signal returns at
// once. The waits block the calling thread without a time limit: run them on a
// blocking thread of the pool, never on one of its few workers. Each signal is
// created on first use and lives for the whole process.
#pragma once

#include "runtime/notify.hpp"

#include <chrono>
#include <memory>

namespace belmo::runtime {

// DRAIN_SIGNAL. The drain loop keeps this reference for its whole life and
// takes a ticket on it at the start of every pass.
std::shared_ptr<Notify> drain_signal();
// SESSION_SIGNAL.
std::shared_ptr<Notify> session_signal();
// OUTBOX_MIGRATION_SIGNAL and OUTBOX_MIGRATION_DONE.
std::shared_ptr<Notify> outbox_migration_signal();
bool outbox_migration_done();

// Gives the drain signal, then emit_sync_queue_changed.
void signal_drain();

// Gives the drain signal alone: for a row whose arrival in the queue the
// front end was told of already (a sale's own upload that leaves its row to
// the drain), so that the one change is announced once.
void wake_drain();

// Tells the front end ("sync-queue-changed", payload null) that the upload
// queue or the pull state may have changed. Does nothing before the shell
// handle is set; a refusal by the shell is logged as a warning.
void emit_sync_queue_changed();

// Wakes every task waiting for a session.
void signal_session();

// Sets the migration-done flag, then wakes every task waiting for it. Only
// the start-up migration job calls it, once, whatever its outcome.
void mark_outbox_migration_done();

// Returns once the session's token names the business the settings have open
// (hooks::session_business_for_open yields one).
void wait_for_business_session();
// The same, giving up at the deadline: false when it passed first.
bool wait_for_business_session_until(std::chrono::steady_clock::time_point deadline);

// Returns once the migration-done flag is set.
void wait_for_outbox_migration();
bool wait_for_outbox_migration_until(std::chrono::steady_clock::time_point deadline);

namespace testing {
// Forgets every signal and clears the flag, as at process start. Tests only;
// never while another thread waits on them.
void reset_signals();
}  // namespace testing

}  // namespace belmo::runtime
