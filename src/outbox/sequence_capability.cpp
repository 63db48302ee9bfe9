/*
 * Learns two facts about the backend and keeps each in an atomic byte: whether it speaks the
 * sequence protocol and whether it issues credit notes for voids. Both can be read from one health
 * reply, so a sequence probe also refreshes the credit-note answer. Timestamps and the failure
 * count sit behind one mutex, which is released before a request starts. Ordinary replies are a
 * second source: the write-sequence listener marks support from them and, while a HeldWriteSeq is
 * open on the thread, parks their reports there until tell or the destructor passes them on.
 */
#include "outbox/sequence_capability.hpp"

#include "config/api_base_url.hpp"
#include "db/connection.hpp"
#include "http/typed_requests.hpp"
#include "runtime/connectivity.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

namespace belmo::outbox {

namespace {

using Clock = std::chrono::steady_clock;
using Kind = http::CommandError::Kind;

// A verdict of "not supported" concluded from failures is asked again after
// this long.
constexpr std::chrono::seconds NEGATIVE_VERDICT_LIFE{600};
// Counted failures in a row before the backend is taken as not supporting
// the sequence protocol.
constexpr std::uint32_t FAILURES_BEFORE_VERDICT = 3;

constexpr std::chrono::seconds CREDIT_NOTE_PRESENT_LIFE{3600};
constexpr std::chrono::seconds CREDIT_NOTE_ABSENT_LIFE{600};
constexpr std::chrono::seconds UNREACHABLE_QUIET{20};

// SEQUENCE_CAPABILITY: read without a lock.
std::atomic<std::uint8_t> g_capability{static_cast<std::uint8_t>(SequenceCapability::Unknown)};

// negative_since is set only when failures produced the verdict; a verdict read from a health
// reply leaves it empty, and that absence is what keeps such a verdict from going stale.
struct CapabilityProbeState {
  std::optional<Clock::time_point> negative_since;
  std::uint32_t failures = 0;
};

struct CreditNoteCache {
  std::optional<Clock::time_point> learned_at;
  std::optional<Clock::time_point> unreachable_at;  // the last health request that got no answer
};

std::atomic<std::uint8_t> g_credit_note{static_cast<std::uint8_t>(VoidCreditNoteCapability::Unknown)};

std::mutex& state_mutex() {
  static std::mutex m;
  return m;
}
CapabilityProbeState& probe_state() {
  static CapabilityProbeState s;
  return s;
}
CreditNoteCache& credit_note_cache() {
  static CreditNoteCache c;
  return c;
}

std::mutex& clock_mutex() {
  static std::mutex m;
  return m;
}
std::function<Clock::time_point()>& clock_override() {
  static std::function<Clock::time_point()> f;
  return f;
}

// Copies the override out so that the clock runs with clock_mutex released. Callers here read the
// time before locking state_mutex, so the two mutexes are not held together.
Clock::time_point monotonic_now() {
  std::function<Clock::time_point()> f;
  {
    std::lock_guard lock(clock_mutex());
    f = clock_override();
  }
  return f ? f() : Clock::now();
}

// Sets the value unless it is supported already: supported always wins.
void store_unless_supported(SequenceCapability value) {
  // A failed exchange reloads current, so if another thread stored Supported meanwhile the loop
  // ends without overwriting it; a spurious failure just tries again.
  auto current = g_capability.load();
  while (current != static_cast<std::uint8_t>(SequenceCapability::Supported)) {
    if (g_capability.compare_exchange_weak(current, static_cast<std::uint8_t>(value))) return;
  }
}

std::expected<nlohmann::json, http::CommandError> get_health() {
  return http::api_get<nlohmann::json>(config::api_base_url(), "sync/health", std::nullopt, true);
}

// "capabilities"."saleVoidCreditNote" of a health reply: 2 for true, 1 for
// anything else.
std::uint8_t credit_note_byte(const nlohmann::json& reply) {
  if (!reply.is_object()) return 1;
  const auto caps = reply.find("capabilities");
  if (caps == reply.end() || !caps->is_object()) return 1;
  const auto flag = caps->find("saleVoidCreditNote");
  // The type is checked before get<bool>, which throws on a non-boolean; the string "true"
  // therefore yields 1.
  return (flag != caps->end() && flag->is_boolean() && flag->get<bool>()) ? 2 : 1;
}

// The failures that say nothing about the backend's protocol.
bool transient_failure(const http::CommandError& error) {
  switch (error.kind()) {
    case Kind::Unauthorized:
    case Kind::Unknown:
    case Kind::Network:
    case Kind::Timeout:
    case Kind::ParseError:
    case Kind::BusinessChanged:
      return true;
    case Kind::HttpStatus:
      // A 404 gives false here and so can count towards the verdict, while a 503 does not.
      return error.status() == 408 || error.status() == 429 || error.status() >= 500;
    default:
      return false;
  }
}

bool unreachable(const http::CommandError& error) {
  return error.is(Kind::Network) || error.is(Kind::Timeout);
}

void note_unreachable_if(const http::CommandError& error) {
  if (!unreachable(error)) return;
  const auto now = monotonic_now();
  std::lock_guard lock(state_mutex());
  credit_note_cache().unreachable_at.emplace(now);
}

}  // namespace

SequenceCapability sequence_capability() { return static_cast<SequenceCapability>(g_capability.load()); }

void mark_sequence_supported() { g_capability.store(static_cast<std::uint8_t>(SequenceCapability::Supported)); }

SequenceCapability probe_sequence_capability() {
  const SequenceCapability current = sequence_capability();
  if (current == SequenceCapability::Supported) return current;
  if (current == SequenceCapability::NotSupported) {
    const auto now = monotonic_now();
    std::lock_guard lock(state_mutex());
    const auto& since = probe_state().negative_since;
    // Without a timestamp the verdict came from a health reply and does not go stale. With one, an
    // age of 599 s returns NotSupported at once and 600 s falls through to a new request.
    const bool stale = since && now - *since >= NEGATIVE_VERDICT_LIFE;
    if (!stale) return SequenceCapability::NotSupported;
  }
  // A probe sent during network trouble says nothing about the protocol,
  // even when its reply (which marks the backend reachable) is a refusal.
  const bool offline_before = runtime::is_offline();
  // The request runs without the mutex, bounded by the client's limits.
  auto reply = get_health();
  if (reply) {
    // Must come before the lock below: this call takes state_mutex itself, and locking a
    // std::mutex twice on one thread is undefined.
    set_void_credit_note_capability(credit_note_byte(*reply));
    const bool has_pruned = reply->is_object() && reply->contains("prunedThroughSeq");
    std::lock_guard lock(state_mutex());
    // Any health reply ends the run of failures, and clearing the timestamp makes a NotSupported
    // from this reply one that does not expire.
    probe_state().failures = 0;
    probe_state().negative_since.reset();
    store_unless_supported(has_pruned ? SequenceCapability::Supported : SequenceCapability::NotSupported);
  } else {
    note_unreachable_if(reply.error());
    // Offline is checked on both sides of the request, so a connection seen as lost before or
    // after it keeps the failure out of the count.
    const bool counts = !transient_failure(reply.error()) && !offline_before && !runtime::is_offline();
    if (counts) {
      const auto now = monotonic_now();
      std::lock_guard lock(state_mutex());
      auto& state = probe_state();
      // Uncounted failures neither raise nor reset this number. The third counted failure stores
      // the verdict; once that is stale, one more (the fourth) is enough to renew the timestamp
      // for another 600 s.
      state.failures += 1;
      if (state.failures >= FAILURES_BEFORE_VERDICT) {
        state.negative_since.emplace(now);
        store_unless_supported(SequenceCapability::NotSupported);
      }
    }
  }
  // Read again, since another thread or a reply's header may have marked support while the request
  // ran.
  return sequence_capability();
}

namespace {

// The holder open on this thread, and the answer of the report being told
// (-1: none, 0 or 1 what the holder read). Plain values: nothing to destroy.
thread_local HeldWriteSeq* t_holder = nullptr;
thread_local int t_told_notes = -1;

}  // namespace

void install_sequence_capability_listener(http::WriteSeqListener next) {
  http::set_write_seq_listener(
      [next = std::move(next)](std::int64_t seq, std::optional<std::pair<std::int64_t, std::int64_t>> written) {
        mark_sequence_supported();
        if (!next) return;
        if (HeldWriteSeq* holder = t_holder) {
          holder->held_.push_back({seq, written, next});
          return;
        }
        next(seq, written);
      });
}

HeldWriteSeq::HeldWriteSeq() : outer_(t_holder) { t_holder = this; }

HeldWriteSeq::~HeldWriteSeq() {
  // Holders form a stack through outer_, so they must end on the thread that opened them,
  // innermost first. Unlinking before tell means it finds this holder already closed.
  t_holder = outer_;
  try {
    tell(std::nullopt);
  } catch (...) {
    // Untold, the cursor stays behind this till's own write: the next pull
    // reads it and skips it as this till's own.
  }
}

void HeldWriteSeq::tell(std::optional<bool> remote_changes_noted) {
  std::vector<Report> reports = std::move(held_);
  held_.clear();
  if (reports.empty()) return;
  // Told with the holder closed: what `next` does is not held again.
  HeldWriteSeq* const open = t_holder;
  // Replies that next itself causes on this thread go to the enclosing holder if there is one,
  // otherwise straight through.
  if (open == this) t_holder = outer_;
  const int told_before = t_told_notes;
  t_told_notes = remote_changes_noted ? static_cast<int>(*remote_changes_noted) : -1;
  struct Restore {
    HeldWriteSeq* open;
    int told;
    // Runs on a throw from next as well, so neither the changed holder nor the told answer
    // outlasts this call.
    ~Restore() {
      t_holder = open;
      t_told_notes = told;
    }
  } restore{open, told_before};
  for (const Report& report : reports) report.next(report.seq, report.written);
}

std::optional<bool> remote_changes_noted_told() {
  if (t_told_notes < 0) return std::nullopt;
  return t_told_notes != 0;
}

bool remote_changes_noted_in(db::Connection& connection) {
  static const std::string sql = "SELECT " + std::string(REMOTE_CHANGES_NOTED_SQL);
  auto any = connection.query_one(sql, [](const db::Row& row) { return row.int64(0) != 0; });
  // When it cannot be told, a pull reads the events.
  return !any || *any;
}

VoidCreditNoteCapability void_credit_note_capability() {
  const auto cached = static_cast<VoidCreditNoteCapability>(g_credit_note.load());
  const auto now = monotonic_now();
  {
    std::lock_guard lock(state_mutex());
    const auto& cache = credit_note_cache();
    // Unknown matches neither line below, so it does not count as fresh even just after being
    // learned. Present is still returned at 3599 s; Absent is no longer fresh at 600 s.
    if (cache.learned_at) {
      const auto age = now - *cache.learned_at;
      if (cached == VoidCreditNoteCapability::Present && age < CREDIT_NOTE_PRESENT_LIFE) return cached;
      if (cached == VoidCreditNoteCapability::Absent && age < CREDIT_NOTE_ABSENT_LIFE) return cached;
    }
    if (cache.unreachable_at && now - *cache.unreachable_at < UNREACHABLE_QUIET) return cached;
  }
  if (runtime::is_offline()) return cached;
  auto reply = get_health();
  if (!reply) {
    note_unreachable_if(reply.error());
    return static_cast<VoidCreditNoteCapability>(g_credit_note.load());
  }
  set_void_credit_note_capability(credit_note_byte(*reply));
  return static_cast<VoidCreditNoteCapability>(g_credit_note.load());
}

CachedVoidCreditNote cached_void_credit_note_capability() {
  CachedVoidCreditNote out;
  out.capability = static_cast<VoidCreditNoteCapability>(g_credit_note.load());
  const auto now = monotonic_now();
  std::lock_guard lock(state_mutex());
  if (const auto& learned = credit_note_cache().learned_at) {
    // The time was read before the lock, so another thread may have stored a later learned_at; the
    // age is then zero instead of negative.
    out.age = now > *learned ? now - *learned : Clock::duration::zero();
  }
  return out;
}

std::uint8_t credit_note_byte_of_health(const nlohmann::json& reply) { return credit_note_byte(reply); }

void set_void_credit_note_capability(std::uint8_t value) {
  const auto stored = (value == 1 || value == 2) ? value : static_cast<std::uint8_t>(VoidCreditNoteCapability::Unknown);
  g_credit_note.store(stored);
  const auto now = monotonic_now();
  std::lock_guard lock(state_mutex());
  credit_note_cache().learned_at.emplace(now);
}

namespace testing {

void reset_capabilities() {
  g_capability.store(static_cast<std::uint8_t>(SequenceCapability::Unknown));
  g_credit_note.store(static_cast<std::uint8_t>(VoidCreditNoteCapability::Unknown));
  std::lock_guard lock(state_mutex());
  probe_state() = CapabilityProbeState{};
  credit_note_cache() = CreditNoteCache{};
}

void set_monotonic_clock(std::function<std::chrono::steady_clock::time_point()> clock) {
  std::lock_guard lock(clock_mutex());
  clock_override() = std::move(clock);
}

std::uint32_t probe_failures() {
  std::lock_guard lock(state_mutex());
  return probe_state().failures;
}

}  // namespace testing

}  // namespace belmo::outbox
