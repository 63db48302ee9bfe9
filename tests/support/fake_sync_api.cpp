#include "support/fake_sync_api.hpp"

#include <charconv>
#include <utility>

namespace belmo::support {
namespace {

using nlohmann::json;

constexpr const char* kLog = "sync_log";
constexpr const char* kAcks = "sync_acks";

// The percent-decoded value of `name` in a raw query, or none.
std::optional<std::string> query_value(const std::string& query, std::string_view name) {
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    std::string_view pair(query.data() + start, end - start);
    if (auto eq = pair.find('='); eq != std::string_view::npos && pair.substr(0, eq) == name) {
      std::string raw(pair.substr(eq + 1));
      std::string out;
      for (std::size_t i = 0; i < raw.size(); ++i) {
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

FakeSyncApi::FakeSyncApi(FakeBackend& backend) : backend_(backend) {
  backend_.route("GET", "sync", [this](const Request& r, BusinessState& s) { return page(r, s); });
  backend_.route("POST", "sync/ack", [](const Request& r, BusinessState& s) {
    if (!s.extra.contains(kAcks)) s.extra[kAcks] = json::array();
    s.extra[kAcks].push_back(r.json_body());
    return Reply::json(json::object());
  });
}

std::int64_t FakeSyncApi::append(std::string_view business, json event) {
  std::int64_t seq = 0;
  backend_.with_state(business, [&](BusinessState& state) {
    if (event.contains("seq") && event["seq"].is_number_integer()) {
      seq = event["seq"].get<std::int64_t>();
      if (seq > state.seq) state.seq = seq;
    } else {
      seq = state.next_seq();
      event["seq"] = seq;
    }
    if (!event.contains("createdAt")) event["createdAt"] = "2026-12-01T10:00:00+00:00";
    if (!state.extra.contains(kLog)) state.extra[kLog] = json::array();
    state.extra[kLog].push_back(std::move(event));
  });
  return seq;
}

json FakeSyncApi::other_till(json event) {
  event["createdBy"] = "till-2";
  return event;
}

void FakeSyncApi::set_page_size(std::size_t size) {
  std::lock_guard lock(mutex_);
  page_size_ = size;
}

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
  failing_page_ = pages_served_ + page;
  failing_status_ = status;
}

std::vector<json> FakeSyncApi::acks(std::string_view business) const {
  BusinessState state = backend_.state(business);
  std::vector<json> out;
  if (state.extra.contains(kAcks)) {
    for (const json& ack : state.extra[kAcks]) out.push_back(ack);
  }
  return out;
}

std::vector<std::string> FakeSyncApi::queries() const {
  std::lock_guard lock(mutex_);
  return queries_;
}

Reply FakeSyncApi::page(const Request& request, BusinessState& state) {
  std::size_t page_size = 0;
  std::optional<bool> resync;
  bool stale = false;
  bool omit_cursor = false;
  {
    std::lock_guard lock(mutex_);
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

  const json log = state.extra.contains(kLog) ? state.extra[kLog] : json::array();
  const std::optional<std::string> since_text = query_value(request.query, "sinceSeq");
  const std::string last_sync = query_value(request.query, "lastSync").value_or("");
  std::int64_t since = 0;
  if (since_text) std::from_chars(since_text->data(), since_text->data() + since_text->size(), since);

  json data = json::array();
  bool more = false;
  for (const json& event : log) {
    const bool after = since_text ? event["seq"].get<std::int64_t>() > since
                                  : (last_sync.empty() || event["createdAt"].get<std::string>() > last_sync);
    if (!after) continue;
    if (data.size() == page_size) {
      more = true;
      break;
    }
    data.push_back(event);
  }

  json body;
  body["isSynced"] = data.empty();
  body["lastSync"] = data.empty() ? (last_sync.empty() ? json("2026-12-01T09:00:00+00:00") : json(last_sync))
                                  : data.back()["createdAt"];
  body["data"] = data;
  body["staleVersion"] = stale;
  if (since_text) body["sinceSeq"] = *since_text;
  body["hasMore"] = more;
  if (!omit_cursor) body["seqCursor"] = more ? data.back()["seq"].get<std::int64_t>() : state.seq;
  if (resync) body["resyncRequired"] = *resync;
  return Reply::json(body);
}

}  // namespace belmo::support
