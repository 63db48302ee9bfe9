// What the backend is known to offer, learned from its replies:
// - SEQUENCE_CAPABILITY, whether it speaks the sequence protocol (updates go
//   with their edit marker only then). Supported once a health reply has
//   "prunedThroughSeq" or any reply carried "x-sync-seq", and then for the
//   rest of the process; not supported after a health reply without the key
//   (until a reply carries "x-sync-seq"), or after three counted probe
//   failures in a row, which is probed again once 600 s old. Never stored.
// - whether it issues credit notes when an invoiced sale is voided, cached
//   with the instant it was learned.
//
// Any thread. The capability is one byte read without a lock; the probe's
// counters live behind one mutex held only to read or write them, never
// across a request. Two probes may run at once: supported always wins.
#pragma once

#include "http/reply_reader.hpp"

namespace belmo::db {
class Connection;
}

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace belmo::outbox {

enum class SequenceCapability : std::uint8_t { Unknown = 0, NotSupported = 1, Supported = 2 };

// SEQUENCE_CAPABILITY as it stands.
SequenceCapability sequence_capability();

// A reply carried "x-sync-seq".
void mark_sequence_supported();

// The capability, asking GET "sync/health" when it is unknown or a failure
// verdict is stale. Failures are never reported; they only count.
SequenceCapability probe_sequence_capability();

// Registers the API client's write-sequence listener: every reply with
// "x-sync-seq" marks the capability supported, then goes to `next` (the sync
// runner's own handling of the header) when given. Start-up calls it once.
void install_sequence_capability_listener(http::WriteSeqListener next = {});

// ---- replies told to the sync runner after their write is settled ----

// While one lives on a thread, the listener above marks the capability at
// once but keeps the headers of the replies read on that thread from `next`
// until `tell`. For a write that settles its rows on the writer right after
// its reply: the settlement reads the remote-change notes there, its pages
// still cached, where a reader's page cache was just dropped by the commits
// of other work, and `next` takes that answer instead of reading them again
// (remote_changes_noted_told). What is still held when it ends is told then,
// `next` reading the notes itself. One thread; holders nest.
class HeldWriteSeq {
 public:
  HeldWriteSeq();
  ~HeldWriteSeq();
  HeldWriteSeq(const HeldWriteSeq&) = delete;
  HeldWriteSeq& operator=(const HeldWriteSeq&) = delete;

  // Hands what is held to `next`, in the order the replies came, with
  // `remote_changes_noted` as the notes' answer (none: `next` reads them).
  // Nothing is held afterwards; later replies are held again.
  void tell(std::optional<bool> remote_changes_noted);

 private:
  friend void install_sequence_capability_listener(http::WriteSeqListener next);
  struct Report {
    std::int64_t seq = 0;
    std::optional<std::pair<std::int64_t, std::int64_t>> written;
    http::WriteSeqListener next;
  };
  std::vector<Report> held_;
  HeldWriteSeq* outer_ = nullptr;
};

// The notes' answer of the held reply being told on this thread, when its
// holder read them; none otherwise.
std::optional<bool> remote_changes_noted_told();

// Whether remote_change_notes holds a row, as an SQL expression.
inline constexpr std::string_view REMOTE_CHANGES_NOTED_SQL = "EXISTS(SELECT 1 FROM remote_change_notes)";
// The same read on `connection` (true when it cannot be told).
bool remote_changes_noted_in(db::Connection& connection);

// ---- credit notes of voided sales ----

enum class VoidCreditNoteCapability : std::uint8_t { Unknown = 0, Absent = 1, Present = 2 };

// The cached answer while fresh (present: under 3600 s; absent: under
// 600 s); otherwise asks "sync/health" unless the server was unreachable in
// the last 20 s, and falls back to the cached value (maybe unknown).
VoidCreditNoteCapability void_credit_note_capability();

// 1 = the backend does not issue credit notes for voids, 2 = it does; other
// bytes store unknown.
void set_void_credit_note_capability(std::uint8_t value);

// The cached answer as it stands, without asking, and how long ago it was
// learned (none when never).
struct CachedVoidCreditNote {
  VoidCreditNoteCapability capability = VoidCreditNoteCapability::Unknown;
  std::optional<std::chrono::steady_clock::duration> age;
};
CachedVoidCreditNote cached_void_credit_note_capability();

// What a health reply says of credit notes: 2 when
// "capabilities"."saleVoidCreditNote" is true, 1 for anything else.
std::uint8_t credit_note_byte_of_health(const nlohmann::json& reply);

namespace testing {
// Back to the process start: unknown, no failures, nothing cached.
void reset_capabilities();
// Replaces the monotonic clock of both caches; empty restores it.
void set_monotonic_clock(std::function<std::chrono::steady_clock::time_point()> clock);
// The probe's count of failures.
std::uint32_t probe_failures();
}  // namespace testing

}  // namespace belmo::outbox
