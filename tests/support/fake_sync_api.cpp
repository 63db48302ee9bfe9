/*
 * Keeps a change log per business inside that business's state and serves it in two ways: as pages
 * of events after a cursor, and as stream notices that carry only the seq of new entries. Events
 * come from append or from the observer that feed_writes installs, and both end in append_locked.
 * A stream needs a ticket from connection_url, which open_stream checks before produce starts to
 * supply its bytes. Logs and acks belong to the state's lock, while settings, tickets and streams
 * belong to mutex_; where both are needed, the state's lock comes first.
 */
#include "support/fake_sync_api.hpp"

#include "support/fake_outbox_api.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <thread>
#include <utility>

namespace belmo::support {
namespace {

using nlohmann::json;

constexpr const char* kLog = "sync_log";
constexpr const char* kAcks = "sync_acks";

// The percent-decoded value of `name` in a raw query, or none.
std::optional<std::string> query_value(const std::string& query, std::string_view name) {
  std::size_t start = 0;
  // Walks the pieces between "&" signs and returns the first whose name matches. The last piece
  // sets start to one past the query's size, which ends the loop.
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    std::string_view pair(query.data() + start, end - start);
    if (auto eq = pair.find('='); eq != std::string_view::npos && pair.substr(0, eq) == name) {
      std::string raw(pair.substr(eq + 1));
      std::string out;
      for (std::size_t i = 0; i < raw.size(); ++i) {
        // An escape needs two characters after the percent sign, otherwise the sign is kept as it
        // stands. "%3A" is read as hexadecimal 58 and becomes ":", and the extra step of 2 passes
        // over its digits.
        if (raw[i] == '%' && i + 2 < raw.size()) {
          int value = 0;
          std::from_chars(raw.data() + i + 1, raw.data() + i + 3, value, 16);
          out.push_back(static_cast<char>(value));
          i += 2;
        } else if (raw[i] == '+') {
          out.push_back(' ');
        } else {
          out.push_back(raw[i]);
        }
      }
      return out;
    }
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace

// One open notice stream: its business, how far into the business's log it
// has announced, and what is queued for it.
struct FakeSyncApi::Stream {
  std::string business;
  std::size_t announced = 0;  // log entries already announced (or there at the start)
  std::string queued;
  // Only asks for the end: produce closes the stream once it has nothing left to send, so queued
  // bytes still go out.
  bool end = false;
};

FakeSyncApi::FakeSyncApi(FakeBackend& backend) : backend_(backend), stops_serving_(backend) {
  backend_.route("GET", "sync/connection-url",
                 [this](const Request& r, BusinessState& s) { return connection_url(r, s); });
  backend_.route("GET", "/events/{business}", [this](const Request& r, BusinessState&) { return open_stream(r); });
  backend_.route("GET", "sync", [this](const Request& r, BusinessState& s) { return page(r, s); });
  backend_.route("POST", "sync/ack", [](const Request& r, BusinessState& s) {
    if (!s.extra.contains(kAcks)) s.extra[kAcks] = json::array();
    // Bodies are stored as received, without a check, in arrival order for the acks method to
    // return.
    s.extra[kAcks].push_back(r.json_body());
    return Reply::json(json::object());
  });
}

// Takes the state's lock itself. Code that already has the state in hand, such as the write
// observer, calls append_locked instead.
std::int64_t FakeSyncApi::append(std::string_view business, json event) {
  std::int64_t seq = 0;
  backend_.with_state(business, [&](BusinessState& state) { seq = append_locked(state, std::move(event)); });
  return seq;
}

std::int64_t FakeSyncApi::append_locked(BusinessState& state, json event) {
  std::int64_t seq = 0;
  // An event may bring its own seq, which raises the state's seq but never lowers it. With the
  // state at 5, an event of seq 9 moves it to 9, while one of seq 3 is logged as 3 and leaves it
  // at 5.
  if (event.contains("seq") && event["seq"].is_number_integer()) {
    seq = event["seq"].get<std::int64_t>();
    if (seq > state.seq) state.seq = seq;
  } else {
    seq = state.next_seq();
    event["seq"] = seq;
  }
  // A page without "sinceSeq" compares this field as text and an answered page reports it as
  // "lastSync", so no entry may lack it.
  if (!event.contains("createdAt")) event["createdAt"] = "2026-12-01T10:00:00+00:00";
  if (!state.extra.contains(kLog)) state.extra[kLog] = json::array();
  json& log = state.extra[kLog];
  // Comparing with the last entry is enough because the check is made on each append. A repeated
  // or smaller seq marks the business's log as unordered, and page then scans it from the start,
  // since a binary search could miss events.
  if (!log.empty() && log.back()["seq"].get<std::int64_t>() >= seq) {
    std::lock_guard lock(mutex_);
    unordered_logs_.insert(state.business_id);
  }
  log.push_back(std::move(event));
  return seq;
}

void FakeSyncApi::feed_writes(FakeOutboxApi& writes, bool whole_values) {
  if (whole_values) {
    // The server answers an order's current state, as the till refetches it.
    backend_.route("GET", "orders/{id}", [](const Request& request, BusinessState& state) {
      const json* order = state.find("orders", request.params.at("id"));
      if (order == nullptr) return Reply::json(404, {{"message", "No encontrado"}});
      return Reply::json({{"result", *order}});
    });
  }
  // The observer gets the state already locked and the seq the write took, and turns the write
  // into log events under that seq. A write that matches none of the branches below leaves the log
  // alone.
  writes.observe_writes([this, whole_values](const Request& request, BusinessState& state, const Reply& reply,
                                             std::int64_t seq) {
    const std::string_view path = request.api_path();
    const std::size_t slash = path.rfind('/');
    static const std::vector<std::pair<std::string_view, std::string_view>> kModules = {
        {"products", "PRODUCT"},   {"categories", "CATEGORY"}, {"customers", "CUSTOMER"},
        {"suppliers", "SUPPLIER"}, {"expenses", "EXPENSE"},   {"zones", "ZONE"},
        {"tables", "TABLE"},       {"ingredients", "INGREDIENT"}};
    // Parsing without exceptions turns an unreadable body into a value that is no object, so the
    // branches that need a "result" return without an event.
    const json body = json::parse(reply.body, nullptr, false);
    json event;
    event["id"] = "write-" + std::to_string(seq);
    event["seq"] = seq;
    if (auto device = request.header("x-device-id")) event["createdBy"] = *device;
    if (request.method == "POST" && path == "inventory/movements") {
      const json sent = request.json_body();
      if (!sent.is_object() || !sent.contains("movements") || !sent["movements"].is_array()) return;
      bool first = true;
      // One event object is reused for the whole request. If the write took seq 8 and the state
      // stands at 8, three movements are logged as 8, 9 and 10, with ids that start "write-8-",
      // "write-9-" and "write-10-".
      for (const json& movement : sent["movements"]) {
        // The later ids foretell the number append_locked is about to assign, which holds because
        // the state stays locked throughout.
        event["id"] = "write-" + std::to_string(first ? seq : state.seq + 1) + "-" + movement.value("id", "");
        event["module"] = "STOCK_MOVEMENT";
        event["type"] = "CREATE";
        event["data"] = movement;
        // The server states the change it made; a count's is not kept here.
        if (!movement.contains("quantity") || movement["quantity"].is_null()) event["data"]["quantity"] = 0;
        // A movement recorded at a till is referred to by its id.
        if (movement.contains("id") && !movement.contains("refType")) {
          event["data"]["refType"] = "manual";
          event["data"]["refId"] = movement["id"];
        }
        // append_locked works on a copy, so the first seq is still in this object. Left there, it
        // would be logged again for the next movement and mark the log as unordered.
        if (!first) event.erase("seq");
        append_locked(state, event);
        first = false;
      }
      return;
    }
    if (request.method == "POST" && path == "sales") {
      // Only an accepted sale enters the log. The outcome describes the reply and not the sale, so
      // it is taken out of the event's data.
      if (!body.is_object() || !body.contains("result") || body["result"].value("outcome", "") != "accepted") return;
      json sale = body["result"];
      sale.erase("outcome");
      event["module"] = "SALE";
      event["type"] = "CREATE";
      event["data"] = sale;
      append_locked(state, event);
      return;
    }
    // A POST names the collection itself, while other methods end in an id: "products/p1" gives
    // the resource "products", and "inventory/recipes/p1" gives "inventory/recipes".
    const std::string_view resource = request.method == "POST" ? path : path.substr(0, slash);
    // Without whole_values these writes, like those to orders, match nothing further down and
    // produce no event.
    if (whole_values && (resource == "inventory/recipes" || resource == "company" ||
                         resource == "orders/sync/finish")) {
      const std::string id(path.substr(slash + 1));
      const json sent = request.json_body();
      if (resource == "orders/sync/finish") {
        event["module"] = "ORDER";
        event["type"] = "EXTRA";
        // A missing payment method, or a body that is no object, is reported as 0.
        event["data"] = {{"orderId", id}, {"paymentMethod", sent.is_object() ? sent.value("paymentMethod", 0) : 0}};
      } else if (resource == "company") {
        if (request.method != "PUT" || !body.is_object() || !body.contains("result")) return;
        event["module"] = "COMPANY";
        event["type"] = "UPDATE";
        event["data"] = body["result"];
      } else if (request.method == "DELETE") {
        event["module"] = "RECIPE";
        event["type"] = "DELETE";
        event["data"] = id;
      } else {
        if (request.method != "PUT" || !sent.is_object()) return;
        event["module"] = "RECIPE";
        event["type"] = "UPDATE";
        // Built from the request and not from the reply, unlike the company's event above. A
        // recipe sent without components is logged with an empty list.
        event["data"] = {{"productId", id}, {"components", sent.value("components", json::array())}};
      }
      append_locked(state, event);
      return;
    }
    // Copied so that adding orders does not alter the static table, which observers installed
    // without whole_values share.
    std::vector<std::pair<std::string_view, std::string_view>> modules = kModules;
    if (whole_values) modules.emplace_back("orders", "ORDER");
    for (const auto& [name, module] : modules) {
      if (resource != name) continue;
      event["module"] = module;
      if (request.method == "DELETE") {
        event["type"] = "DELETE";
        // A delete carries just the id as its data, where creates and updates carry the record
        // from the reply.
        event["data"] = std::string(path.substr(slash + 1));
      } else {
        if (!body.is_object() || !body.contains("result")) return;
        event["type"] = request.method == "POST" ? "CREATE" : "UPDATE";
        event["data"] = body["result"];
      }
      append_locked(state, event);
      return;
    }
  });
}

json FakeSyncApi::other_till(json event) {
  event["createdBy"] = "till-2";
  return event;
}

void FakeSyncApi::set_page_size(std::size_t size) {
  std::lock_guard lock(mutex_);
  page_size_ = size;
}

// With no value, pages leave "resyncRequired" out altogether; false is written out as false.
void FakeSyncApi::set_resync_required(std::optional<bool> value) {
  std::lock_guard lock(mutex_);
  resync_required_ = value;
}

void FakeSyncApi::set_stale_version(bool value) {
  std::lock_guard lock(mutex_);
  stale_version_ = value;
}

void FakeSyncApi::omit_seq_cursor(bool omit) {
  std::lock_guard lock(mutex_);
  omit_cursor_ = omit;
}

void FakeSyncApi::fail_page(int page, int status) {
  std::lock_guard lock(mutex_);
  // Counts from now and over all businesses: after 4 served pages, fail_page(2, ...) makes the
  // sixth fail. The count then moves past that number, so the failure happens once.
  failing_page_ = pages_served_ + page;
  failing_status_ = status;
}

std::vector<json> FakeSyncApi::acks(std::string_view business) const {
  // Reads from a copy of the state, so the caller's list is not affected by acks that arrive
  // later.
  BusinessState state = backend_.state(business);
  std::vector<json> out;
  if (state.extra.contains(kAcks)) {
    for (const json& ack : state.extra[kAcks]) out.push_back(ack);
  }
  return out;
}

void FakeSyncApi::hold_back(std::string_view business) {
  // The state first, then ours: the order every page takes them in.
  backend_.with_state(business, [&](BusinessState& state) {
    std::lock_guard lock(mutex_);
    // Remembers the current seq as the limit for pages; a second call moves it up to the present.
    // If held at 7, event 8 is logged and still announced on streams, but pages omit it and report
    // cursor 7 until release.
    held_at_.insert_or_assign(std::string(business), state.seq);
  });
}

void FakeSyncApi::release(std::string_view business) {
  std::lock_guard lock(mutex_);
  if (auto it = held_at_.find(business); it != held_at_.end()) held_at_.erase(it);
}

std::vector<std::string> FakeSyncApi::queries() const {
  std::lock_guard lock(mutex_);
  return queries_;
}

void FakeSyncApi::refuse_connection_url(int status, int times) {
  backend_.script("GET", "sync/connection-url")
      .json({{"message", "connection url refused"}})
      .status(status)
      .times(times);
}

void FakeSyncApi::refuse_stream(int status, int times) {
  backend_.script("GET", "/events/{business}").json({{"message", "stream refused"}}).status(status).times(times);
}

// Runs fn with mutex_ held, so fn should touch only the stream it is given. Streams are held
// weakly, and those already closed are passed over.
void FakeSyncApi::for_open_streams(std::string_view business, const std::function<void(Stream&)>& fn) {
  std::lock_guard lock(mutex_);
  for (const auto& weak : streams_) {
    if (auto stream = weak.lock(); stream && stream->business == business) fn(*stream);
  }
}

void FakeSyncApi::revoke_streams(std::string_view business) {
  // The blank line completes the event for the reader. The stream itself stays open after this;
  // end_streams is what asks it to close.
  for_open_streams(business, [](Stream& s) { s.queued += "event: auth_revoked\ndata: {}\n\n"; });
}

void FakeSyncApi::end_streams(std::string_view business) {
  for_open_streams(business, [](Stream& s) { s.end = true; });
}

// Silences only the notices of log entries. What is appended meanwhile still counts as announced
// and is not made up for after unmuting, and queued bytes keep flowing.
void FakeSyncApi::mute_streams(bool muted) {
  std::lock_guard lock(mutex_);
  muted_ = muted;
}

// Copied into a stream when it opens, so streams already open do not get it.
void FakeSyncApi::set_stream_greeting(std::string bytes) {
  std::lock_guard lock(mutex_);
  greeting_ = std::move(bytes);
}

void FakeSyncApi::send_raw(std::string_view business, std::string bytes) {
  for_open_streams(business, [&](Stream& s) { s.queued += bytes; });
}

std::size_t FakeSyncApi::open_streams(std::string_view business) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(streams_.begin(), streams_.end(), [&](const auto& weak) {
    auto stream = weak.lock();
    return stream && stream->business == business;
  }));
}

bool FakeSyncApi::wait_for_open_streams(std::string_view business, std::size_t n,
                                        std::chrono::milliseconds timeout) const {
  // A stream closes when its connection's thread lets go of it, which
  // tells nobody: the count is looked at every 20 ms.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Waits for exactly n streams, not at least n. The count comes before the deadline check, so
    // even a zero timeout looks once.
    if (open_streams(business) == n) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::vector<std::string> FakeSyncApi::tickets() const {
  std::lock_guard lock(mutex_);
  return tickets_;
}

Reply FakeSyncApi::connection_url(const Request& request, BusinessState&) {
  std::string ticket;
  {
    std::lock_guard lock(mutex_);
    ticket = "tk" + std::to_string(tickets_.size() + 1) + "x9q7secreto";
    // The two lists grow together under one lock, because open_stream matches a ticket to its
    // business by index.
    tickets_.push_back(ticket);
    ticket_businesses_.push_back(request.business);
  }
  // The origin the till reached (a proxy in front of the backend keeps its
  // streams behind it too); the backend's own otherwise.
  std::string origin = backend_.origin();
  if (auto host = request.header("host"); host && host->starts_with("127.0.0.1:")) origin = "http://" + *host;
  return Reply::json({{"url", origin + "/events/" + request.business + "?ticket=" + ticket}});
}

Reply FakeSyncApi::open_stream(const Request& request) {
  const std::string business = request.params.count("business") ? request.params.at("business") : "";
  const std::string ticket = query_value(request.query, "ticket").value_or("");
  {
    std::lock_guard lock(mutex_);
    bool issued = false;
    for (std::size_t i = 0; i < tickets_.size(); ++i) {
      // A match does not use the ticket up, so a client can connect again with the same url.
      if (tickets_[i] == ticket && ticket_businesses_[i] == business) issued = true;
    }
    if (!issued) return Reply::error(401, "invalid_ticket", "ticket not issued for this business");
  }
  // The streaming callback below holds the owning pointer and streams_ only a weak one, so the
  // stream stops being counted as soon as the callback is dropped.
  auto stream = std::make_shared<Stream>();
  stream->business = business;
  {
    std::lock_guard lock(mutex_);
    stream->queued = greeting_;
  }
  // The log's entries at this moment are not announced; the route runs with
  // the no-business state locked, not this business's.
  backend_.with_state(business, [&](BusinessState& state) {
    stream->announced = state.extra.contains(kLog) ? state.extra[kLog].size() : 0;
  });
  {
    std::lock_guard lock(mutex_);
    std::erase_if(streams_, [](const auto& weak) { return weak.expired(); });
    streams_.push_back(stream);
  }
  return Reply::streaming(200, "text/event-stream", [this, stream] { return produce(*stream); });
}

// Gives the next bytes of a stream: an empty text means nothing to send for now, and no value ends
// the stream.
std::optional<std::string> FakeSyncApi::produce(Stream& stream) {
  // The log first (the business's lock), then this object's lock: the page
  // route takes them in that order too.
  std::vector<std::int64_t> fresh;
  std::size_t announced = 0;
  {
    std::lock_guard lock(mutex_);
    announced = stream.announced;
  }
  backend_.with_state(stream.business, [&](BusinessState& state) {
    if (!state.extra.contains(kLog)) return;
    const json& log = state.extra[kLog];
    // Entries are tracked by position and not by seq, so one with an older seq is announced too.
    // With 3 announced and 5 in the log, positions 3 and 4 are reported and the mark moves to 5.
    for (std::size_t i = announced; i < log.size(); ++i) fresh.push_back(log[i].value("seq", std::int64_t{0}));
    announced = log.size();
  });
  std::lock_guard lock(mutex_);
  stream.announced = announced;
  // Queued bytes go ahead of the notices, which puts a greeting first on a new stream.
  std::string out = std::move(stream.queued);
  stream.queued.clear();
  if (muted_) fresh.clear();
  for (const std::int64_t seq : fresh) out += "event: put\ndata: {\"seq\":" + std::to_string(seq) + "}\n\n";
  if (out.empty() && stream.end) return std::nullopt;
  return out;
}

Reply FakeSyncApi::page(const Request& request, BusinessState& state) {
  std::size_t page_size = 0;
  std::optional<bool> resync;
  bool stale = false;
  bool omit_cursor = false;
  bool ascending = true;
  std::optional<std::int64_t> held;
  {
    std::lock_guard lock(mutex_);
    // The settings are copied in one go, so a change made by a test while the page is being built
    // cannot mix old and new ones. The query is recorded and counted before the failure check, so
    // a failed page shows up in queries as well.
    ascending = !unordered_logs_.contains(request.business);
    if (auto it = held_at_.find(request.business); it != held_at_.end()) held = it->second;
    queries_.push_back(request.query);
    ++pages_served_;
    if (failing_page_ != 0 && pages_served_ == failing_page_) {
      return Reply::json(failing_status_, {{"message", "sync page failed"}});
    }
    page_size = page_size_;
    resync = resync_required_;
    stale = stale_version_;
    omit_cursor = omit_cursor_;
  }

  static const json kNoEvents = json::array();
  // Both choices are existing objects, so this binds a reference and a long log is not copied for
  // each page.
  const json& log = state.extra.contains(kLog) ? state.extra[kLog] : kNoEvents;
  const std::optional<std::string> since_text = query_value(request.query, "sinceSeq");
  const std::string last_sync = query_value(request.query, "lastSync").value_or("");
  std::int64_t since = 0;
  // A text that is not a number leaves the cursor at 0, which starts the page from seq 1.
  if (since_text) std::from_chars(since_text->data(), since_text->data() + since_text->size(), since);

  // A log in seq order is entered past the cursor at once, so a long log
  // costs each page only its own events.
  std::size_t first = 0;
  if (since_text && ascending) {
    std::size_t last = log.size();
    // Finds the first entry with a seq above the cursor. For seqs 1, 2, 4, 7 and cursor 2, the
    // middle falls on 4 and then on 2, and the search ends at position 2, the entry with seq 4.
    while (first < last) {
      const std::size_t middle = first + (last - first) / 2;
      if (log[middle]["seq"].get<std::int64_t>() <= since) {
        first = middle + 1;
      } else {
        last = middle;
      }
    }
  }
  json data = json::array();
  bool more = false;
  for (std::size_t i = first; i < log.size(); ++i) {
    const json& event = log[i];
    // Skips instead of stopping, since in an unordered log an entry within the limit may still
    // follow.
    if (held && event["seq"].get<std::int64_t>() > *held) continue;
    // The seq cursor wins when both are sent. "lastSync" is compared as text, which follows time
    // only while the stamps share one format and offset, and an event stamped exactly at it is
    // left out.
    const bool after = since_text ? event["seq"].get<std::int64_t>() > since
                                  : (last_sync.empty() || event["createdAt"].get<std::string>() > last_sync);
    if (!after) continue;
    // The page is known to have a successor only when one more matching event turns up. With a
    // page size of 2, two matches give "hasMore" false and three give true.
    if (data.size() == page_size) {
      more = true;
      break;
    }
    data.push_back(event);
  }

  json body;
  body["isSynced"] = data.empty();
  // An empty page hands back the caller's own "lastSync", so its position does not move; a caller
  // that sent none gets a fixed time.
  body["lastSync"] = data.empty() ? (last_sync.empty() ? json("2026-12-01T09:00:00+00:00") : json(last_sync))
                                  : data.back()["createdAt"];
  body["data"] = data;
  body["staleVersion"] = stale;
  if (since_text) body["sinceSeq"] = *since_text;
  body["hasMore"] = more;
  const std::int64_t current = held ? std::min(state.seq, *held) : state.seq;
  // An unfinished page points at its last event, so the next request goes on from there: with size
  // 2 and events 4, 7 and 9, the cursor is 7 and then the current seq. The held limit caps that
  // current seq, or the client would step past events it has not been shown.
  if (!omit_cursor) body["seqCursor"] = more ? data.back()["seq"].get<std::int64_t>() : current;
  if (resync) body["resyncRequired"] = *resync;
  return Reply::json(body);
}

}  // namespace belmo::support
