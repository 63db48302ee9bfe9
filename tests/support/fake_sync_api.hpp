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
// - GET "sync/connection-url": {"url": "<origin>/events/<business>?ticket=<t>"}
//   with a fresh ticket each time; the events URL answers 401 without a
//   ticket issued for that business, else 200 "text/event-stream" held open:
//   first ": hola\n\n", then "event: put\ndata: {\"seq\":s}\n\n" for each
//   event appended to the business's log after the stream opened; on demand
//   an "auth_revoked" event or the end of the open streams.
// The health route of FakeOutboxApi carries the business's "currentSeq".
//
// Install on a FakeBackend before requests arrive; the object stops the
// backend's serving when destroyed. Every method may be called from any
// thread.
#pragma once

#include "support/fake_backend.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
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
  // The same on a business's state the caller holds locked (in a route).
  std::int64_t append_to(BusinessState& state, nlohmann::json event) { return append_locked(state, std::move(event)); }
  // The event as another till wrote it ("createdBy": "till-2").
  static nlohmann::json other_till(nlohmann::json event);

  // From now on every write that `writes` stores is also an event of the
  // business's log, numbered with the write's "x-sync-seq" and carrying the
  // writing device ("createdBy": the request's "x-device-id"), as the
  // backend records the changes of every till: a create or an update of a
  // record is its CREATE or UPDATE with the stored record as data, a delete
  // its DELETE with the id, each movement of "inventory/movements" a
  // STOCK_MOVEMENT CREATE (refType "manual", refId the movement's id), an
  // accepted "sales" a SALE CREATE.
  // With `whole_values`, also the writes whose events state a value whole,
  // none of them with a "version": an order's create, update and delete
  // (ORDER CREATE/UPDATE with the stored order, DELETE with the id) and its
  // finish (ORDER EXTRA {"orderId", "paymentMethod"}), a product's recipe
  // (PUT "inventory/recipes/{product}": RECIPE UPDATE {"productId",
  // "components"}; DELETE: RECIPE DELETE with the product id) and the
  // company (PUT "company/{id}": COMPANY UPDATE with the stored record);
  // and GET "orders/{id}" answers {"result": the stored order} (404 when
  // there is none), as the till refetches an order.
  void feed_writes(class FakeOutboxApi& writes, bool whole_values = false);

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
  // From `hold_back` on, the business's pages serve its log only as far as
  // it went then: what is appended afterwards, and the cursor past it, reach
  // no till until `release`, as for a till the feed has not brought it to
  // yet. The streams still announce it; the other routes' sequence numbers
  // are the log's own.
  void hold_back(std::string_view business);
  void release(std::string_view business);

  // The bodies of the acknowledgements received, in order.
  std::vector<nlohmann::json> acks(std::string_view business) const;
  // The raw queries of the GET "sync" requests served (failed ones included).
  std::vector<std::string> queries() const;

  // ---- the notice stream ----
  // The next `times` GETs of "sync/connection-url" (or of the events URL)
  // answer `status` with an error body.
  void refuse_connection_url(int status, int times = 1);
  void refuse_stream(int status, int times = 1);
  // Sends "event: auth_revoked" on the business's open streams.
  void revoke_streams(std::string_view business);
  // Ends the business's open streams (the connections close).
  void end_streams(std::string_view business);
  // While muted, the streams announce nothing of what is appended meanwhile
  // (they stay open and still send what `send_raw` and the others queue).
  void mute_streams(bool muted);
  // What a new stream sends first (": hola\n\n" by default).
  void set_stream_greeting(std::string bytes);
  // Sends these bytes as they are on the business's open streams.
  void send_raw(std::string_view business, std::string bytes);
  // The streams open now for the business, and a wait for their number.
  std::size_t open_streams(std::string_view business) const;
  bool wait_for_open_streams(std::string_view business, std::size_t n,
                             std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Every ticket issued so far (they are credentials: no log may show one).
  std::vector<std::string> tickets() const;

 private:
  struct Stream;
  Reply page(const Request& request, BusinessState& state);
  Reply connection_url(const Request& request, BusinessState& state);
  Reply open_stream(const Request& request);
  std::optional<std::string> produce(Stream& stream);
  void for_open_streams(std::string_view business, const std::function<void(Stream&)>& fn);
  // `append` on a state already locked.
  std::int64_t append_locked(BusinessState& state, nlohmann::json event);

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
  std::vector<std::string> tickets_;  // with the business they were issued for
  std::vector<std::string> ticket_businesses_;
  std::vector<std::weak_ptr<Stream>> streams_;
  std::string greeting_ = ": hola\n\n";
  bool muted_ = false;
  // The seq each held business's pages stop at.
  std::map<std::string, std::int64_t, std::less<>> held_at_;
  // Businesses whose log holds an event appended out of seq order.
  std::set<std::string, std::less<>> unordered_logs_;
  StopsServing stops_serving_;  // last: destroyed first
};

}  // namespace belmo::support
