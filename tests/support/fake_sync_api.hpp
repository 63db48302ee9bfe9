// The sync feed of the fake backend, on the per-business server state that
// FakeOutboxApi keeps (the business's `seq` numbers its events):
//
// - an event log per business: `append` adds an event (numbered with the
//   business's next sequence number unless it carries a "seq");
// - GET "sync?sinceSeq=N": the events with a seq above N, at most the page
//   size, as {"isSynced", "lastSync", "data", "staleVersion": false,
//   "sinceSeq": "N", "hasMore", "seqCursor"}: "seqCursor" is the seq of the
//   page's last event while more follow, else the business's current seq;
//   "isSynced" is true for a page with no events; "lastSync" is the
//   "createdAt" of the page's last event (the one asked for when none);
// - GET "sync?lastSync=T" (the legacy cursor): the events created after T
//   (all of them for an empty T), with the same reply and no "sinceSeq";
// - "resyncRequired" and "staleVersion" can be scripted onto every page, and
//   "seqCursor" left out; the n-th GET from now can be made to fail;
// - POST "sync/ack": answers {} and records the body.
// The health route of FakeOutboxApi carries the business's "currentSeq".
//
// Install on a FakeBackend before requests arrive; the object must outlive
// the backend's serving. Every method may be called from any thread.
#pragma once

#include "support/fake_backend.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace belmo::support {

class FakeSyncApi {
 public:
  explicit FakeSyncApi(FakeBackend& backend);
  FakeSyncApi(const FakeSyncApi&) = delete;
  FakeSyncApi& operator=(const FakeSyncApi&) = delete;

  // Adds the event to the business's log; answers its seq.
  std::int64_t append(std::string_view business, nlohmann::json event);
  // The event as another till wrote it ("createdBy": "till-2").
  static nlohmann::json other_till(nlohmann::json event);

  // Pages hold at most `size` events (100 by default).
  void set_page_size(std::size_t size);
  // Every page carries "resyncRequired": value (none: left out).
  void set_resync_required(std::optional<bool> value);
  // Every page carries "staleVersion": value.
  void set_stale_version(bool value);
  // Pages leave "seqCursor" out.
  void omit_seq_cursor(bool omit);
  // The `page`-th GET "sync" from now (1: the next) answers `status`.
  void fail_page(int page, int status = 500);

  // The bodies of the acknowledgements received, in order.
  std::vector<nlohmann::json> acks(std::string_view business) const;
  // The raw queries of the GET "sync" requests served (failed ones included).
  std::vector<std::string> queries() const;

 private:
  Reply page(const Request& request, BusinessState& state);

  FakeBackend& backend_;
  mutable std::mutex mutex_;
  std::size_t page_size_ = 100;
  std::optional<bool> resync_required_;
  bool stale_version_ = false;
  bool omit_cursor_ = false;
  int failing_page_ = 0;
  int failing_status_ = 500;
  int pages_served_ = 0;
  std::vector<std::string> queries_;
};

}  // namespace belmo::support
