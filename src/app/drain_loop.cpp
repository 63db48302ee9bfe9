#include "app/drain_loop.hpp"

#include "config/api_base_url.hpp"
#include "outbox/drain.hpp"
#include "outbox/neighbours.hpp"
#include "outbox/readiness.hpp"
#include "runtime/drain_signal.hpp"
#include "runtime/thread.hpp"
#include "scope/scoped_passes.hpp"
#include "sync/runner.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/memory_reserve.hpp"

#include <fmt/format.h>

#include <thread>

namespace belmo::app {

namespace {

// The untimed sleep: the first of a drain signal and a session signal.
void wait_for_drain_or_session(runtime::Notify::Ticket& drain, runtime::Notify::Ticket& session) {
  for (;;) {
    if (drain.wait_for(std::chrono::milliseconds(250))) return;
    if (session.wait_for(std::chrono::nanoseconds(0))) return;
  }
}

void run_one_pass(const DrainLoopSteps& steps, const std::shared_ptr<runtime::Notify>& signal) {
  runtime::wait_for_business_session();
  // Taken before any work: a drain signal given during this pass (or while
  // waiting for the session) ends this pass's sleep at once.
  runtime::Notify::Ticket ticket = signal->ticket();
  runtime::Notify::Ticket session = runtime::session_signal()->ticket();
  const DrainWait wait = run_drain_pass(steps);
  util::refill_memory_reserve();  // the pass has freed what it held
  if (wait.timer) {
    ticket.wait_for(*wait.timer);
  } else {
    wait_for_drain_or_session(ticket, session);
  }
}

// A pass that throws (no memory for it) is over; the loop goes on with the
// next one after a short pause, so that a lasting shortage does not spin.
void run_guarded_pass(const DrainLoopSteps& steps, const std::shared_ptr<runtime::Notify>& signal) {
  try {
    run_one_pass(steps, signal);
  } catch (...) {
    runtime::detail::report_escaped_exception("Una pasada del drenaje");
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

}  // namespace

DrainLoopSteps real_drain_loop_steps() {
  DrainLoopSteps steps;
  steps.drain_pending_sync = [](const std::string& base_url) { return scope::drain_pending_sync_entry(base_url); };
  steps.drain_outbox = [] { return outbox::drain(); };
  steps.sync_now = [] { return sync::sync_now(); };
  steps.next_retry_at = [] { return outbox::next_retry_at(); };
  return steps;
}

std::string wait_debug_text(std::chrono::nanoseconds wait) {
  const auto total = wait.count();
  const auto seconds = total / 1'000'000'000;
  auto fraction = total % 1'000'000'000;
  if (fraction == 0) return fmt::format("{}s", seconds);
  std::string digits = fmt::format("{:09}", fraction);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return fmt::format("{}.{}s", seconds, digits);
}

DrainWait run_drain_pass(const DrainLoopSteps& steps) {
  const std::string base_url = config::api_base_url();
  if (auto pending = steps.drain_pending_sync(base_url); !pending) {
    util::log::warn("Drenaje de pending_sync falló: {}", pending.error());
  }
  // A pass that changed nothing the front end shows (it found no row ready
  // for it: none due, or each due one held by its own upload) tells it
  // nothing; a failed one cannot say, and tells it.
  auto drained = steps.drain_outbox();
  if (!drained) {
    util::log::warn("Drenaje de outbox falló: {}", http::command_error_debug_fmt(drained.error()));
  }
  if (!drained || drained->queue_changed) runtime::emit_sync_queue_changed();
  if (outbox::take_pull_requested()) {
    util::log::notice("[sync] disparado por: x-sync-seq detectó que otra caja escribió");
    if (auto pulled = steps.sync_now(); !pulled) util::log::warn("Bajada por x-sync-seq falló: {}", pulled.error());
  }

  using namespace std::chrono;
  nanoseconds wait{};
  auto next = steps.next_retry_at();
  if (!next) {
    util::log::warn("No se pudo calcular el próximo reintento ({}), se revisa en 60s",
                    http::command_error_debug_fmt(next.error()));
    wait = seconds(60);
  } else if (!*next) {
    util::log::idle("[ciclo] colas vacías; durmiendo hasta que haya trabajo");
    return DrainWait{};
  } else {
    const util::Instant now = util::now();
    wait = **next <= now ? nanoseconds(seconds(1)) : std::max<nanoseconds>(**next - now, seconds(1));
  }
  util::log::idle("[ciclo] nada listo; próximo reintento en {}", wait_debug_text(wait));
  return DrainWait{wait};
}

void run_drain_loop_passes(const DrainLoopSteps& steps, int passes) {
  const std::shared_ptr<runtime::Notify> signal = runtime::drain_signal();
  runtime::wait_for_outbox_migration();
  for (int i = 0; i < passes; ++i) run_guarded_pass(steps, signal);
}

void drain_loop(DrainLoopSteps steps) {
  const std::shared_ptr<runtime::Notify> signal = runtime::drain_signal();
  runtime::wait_for_outbox_migration();
  for (;;) run_guarded_pass(steps, signal);
}

}  // namespace belmo::app
