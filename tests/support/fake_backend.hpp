// The fake backend: a real HTTP server on 127.0.0.1 that stands in for the
// backend REST API in tests and in tools/belmo-dev-backend.
//
// The HTTP/1.1 layer is its own (sockets, one thread per connection, keep-
// alive, Content-Length and chunked request bodies, "Expect: 100-continue"),
// so that what a test reads is what the client sent: header values are kept
// verbatim, empty ones included, and a dropped connection really closes with
// no reply. Requests are served concurrently.
//
// It answers from a route table (method + path pattern -> handler), keeps
// server state per business (the business is the "bid" claim of the bearer
// token; requests without one share the no-business bucket), records every
// request in a journal, and can be scripted: a scripted rule answers before
// the routes with a given status, headers, body, delay, a dropped
// connection, or none at all (a hang), once, N times or until cleared. Every reply carries a "Date"
// header.
//
// Thread-safety: every method may be called from any thread while requests
// are being served concurrently on the server's own threads. Route handlers
// run on those threads, one at a time per business (the business's state is
// locked for the call). Construct and destroy it on the test's thread.
#pragma once

#include "support/fake_bombs.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace belmo::support {

struct CaseInsensitiveLess {
  bool operator()(std::string_view a, std::string_view b) const;
};
// Header names compare without regard to case, as on the wire.
using Headers = std::multimap<std::string, std::string, CaseInsensitiveLess>;

// The business key of requests that carry no token, or a token without a
// string "bid" claim.
inline constexpr std::string_view kNoBusiness = "";

// A path pattern. The plain form is matched segment by segment, with `{name}`
// standing for one whole segment captured under that name ("sales/{id}").
// A pattern that starts with "/" is matched against the whole URL path;
// otherwise against the path under the API root "/api/" ("auth/refresh"
// matches "/api/auth/refresh"). `regex` makes one from an ECMAScript regular
// expression (same rooting rule) whose groups are captured as "1", "2", ...
class PathPattern {
 public:
  PathPattern(const char* pattern);         // NOLINT: implicit on purpose
  PathPattern(std::string_view pattern);    // NOLINT
  PathPattern(const std::string& pattern);  // NOLINT
  static PathPattern regex(std::string_view expression);
  static PathPattern any();

  // The captures when `path` (a whole URL path) matches.
  std::optional<std::map<std::string, std::string>> match(std::string_view path) const;
  const std::string& text() const { return text_; }
  // The pattern as log lines show it: rooted under "/api/" when it is not
  // rooted already, with `{name}` written ":name" ("/api/sales/:id"); never
  // a request's own path, which can hold tokens or codes.
  std::string display() const;

 private:
  PathPattern() = default;
  std::string text_;
  bool rooted_ = false;
  std::regex regex_;
  std::vector<std::string> names_;
};

// A request as the server received it.
struct Request {
  std::string method;
  std::string target;  // the request target exactly as sent ("/api/sales?since=5")
  std::string path;   // the URL path, percent-decoded ("/api/auth/refresh")
  std::string query;  // the raw query, without "?" (empty when none)
  Headers headers;
  std::vector<std::pair<std::string, std::string>> header_fields;  // the same, in arrival order
  std::string body;
  std::map<std::string, std::string> params;  // captures of the route's pattern (handlers only)
  std::string business;                       // "bid" of the bearer token, or kNoBusiness
  std::chrono::system_clock::time_point received_at;

  // The first value of the header, whatever the case of its name.
  std::optional<std::string> header(std::string_view name) const;
  // The text after "Bearer " in Authorization, when present.
  std::optional<std::string> bearer_token() const;
  // The path under "/api/" ("auth/refresh"); the whole path when outside it.
  std::string_view api_path() const;
  // The body parsed as JSON; a discarded value when it is not JSON.
  nlohmann::json json_body() const;
};

// A reply from a route handler.
struct Reply {
  int status = 200;
  Headers headers;
  std::string body;
  std::string content_type = "application/json";

  // A streaming body (server-sent events): when set, the head goes out with
  // the status, the headers, the content type and "Connection: close" (no
  // length, `body` unused), then the producer is called again and again on
  // the connection's thread. Each call answers the next bytes to send, an
  // empty text for nothing yet (it is called again about 20 ms later), or
  // none to end the body. The body also ends when the client goes away or
  // the backend stops; the producer must not block for long.
  using StreamProducer = std::function<std::optional<std::string>()>;
  StreamProducer stream;

  static Reply json(int status, const nlohmann::json& body);
  static Reply json(const nlohmann::json& body) { return json(200, body); }
  static Reply streaming(int status, std::string content_type, StreamProducer producer);
  static Reply text(int status, std::string body, std::string content_type = "text/plain");
  // {"error": code, "message": message} with the given status.
  static Reply error(int status, std::string_view code, std::string_view message);

  Reply& header(std::string name, std::string value);
  // "x-sync-seq", and "x-sync-seq-first"/"x-sync-seq-count" when given.
  Reply& sequence(std::int64_t seq, std::optional<std::int64_t> first = std::nullopt,
                  std::optional<std::int64_t> count = std::nullopt);
};

// Server state of one business. Routes keep their records in named
// collections keyed by id, so writes are idempotent on ids like a real
// backend's; `seq` is the business's sync sequence.
struct BusinessState {
  std::string business_id;
  std::int64_t seq = 0;
  std::map<std::string, std::map<std::string, nlohmann::json>, std::less<>> collections;
  nlohmann::json extra = nlohmann::json::object();  // anything else a route keeps

  // Stores `record` under `id` unless the id is already there; true when it
  // was stored (the first time).
  bool insert_once(std::string_view collection, const std::string& id, nlohmann::json record);
  // Stores or replaces.
  void upsert(std::string_view collection, const std::string& id, nlohmann::json record);
  const nlohmann::json* find(std::string_view collection, std::string_view id) const;
  size_t count(std::string_view collection) const;
  std::int64_t next_seq() { return ++seq; }
};

using RouteHandler = std::function<Reply(const Request&, BusinessState&)>;

// A scripted reply. With neither a status, a body nor a fault set, the rule
// only delays the request and adds its headers to the route's reply.
struct Script {
  enum class Fault {
    None,
    DropConnection,  // the connection is closed with no reply at all
    TruncateBody,    // status and headers are sent, then the connection is closed mid-body
    DropAfterRoute,  // the route runs (its state change stands), then the connection is
                     // closed with no reply: a reply lost on the way back
    TruncateAfterRoute,  // the route runs (its state change stands); its status and headers
                         // are sent, then the connection is closed mid-body
    Hang,  // the request is read and never answered: the connection stays open with no
           // reply until the scripts are cleared or the backend stops, then it is closed
           // with no reply; the route never runs
  };
  std::string method = "*";  // "*" matches every method
  PathPattern pattern = PathPattern::any();
  std::optional<int> status;
  Headers headers;
  std::optional<std::string> body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};
  // The delay comes after the route ran: its state change stands while the
  // reply is on its way.
  bool delay_after_route = false;
  // The route runs (its state change stands), then its reply waits until
  // the scripts are cleared, as a reply held on its way while the test makes
  // the client do something else; no reply when the backend stops first.
  bool hold_after_route = false;
  // The request waits before its route runs until the test opens the gate
  // of this name (FakeBackend::open_gate), as a write still on its way to
  // the server; no reply when the backend stops first. Empty: no gate.
  std::string gate_before_route;
  // The route runs, then its reply waits until the gate of this name is
  // open: a reply on its way back for as long as the test needs.
  std::string gate_after_route;
  Fault fault = Fault::None;
  bool omit_date = false;
  // A body of this many blanks instead of `body`, announced by its
  // Content-Length and streamed a piece at a time (never held whole), until
  // it is all sent or the client stops reading.
  std::size_t streamed_bytes = 0;
  // Header lines of this many bytes in all before the reply's own headers,
  // streamed a line at a time, until they are all sent or the client stops
  // reading.
  std::size_t streamed_header_bytes = 0;
  int remaining = -1;  // replies left; -1 = until cleared
  // A share of the matching requests: the rule answers `share_per` of every
  // `share_of` of them on average, chosen by a generator seeded with
  // `share_seed` (the same seed, the same choices for the same requests in
  // the same order); the others pass on to the later rules and the routes
  // and do not count against `remaining`. 1 of 1: every matching request.
  int share_per = 1;
  int share_of = 1;
  std::uint64_t share_seed = 1;
  // Tried before the rules added earlier, so that a rule can take over from
  // a persistent one with no moment in which neither answers.
  bool first = false;
};

class FakeBackend;

// Fluent form of a Script; the rule takes effect when the builder is
// destroyed (at the end of the statement that made it).
class ScriptBuilder {
 public:
  ScriptBuilder(FakeBackend& backend, Script script) : backend_(&backend), script_(std::move(script)) {}
  ScriptBuilder(const ScriptBuilder&) = delete;
  ScriptBuilder& operator=(const ScriptBuilder&) = delete;
  ~ScriptBuilder();

  ScriptBuilder& status(int status);
  ScriptBuilder& header(std::string name, std::string value);
  ScriptBuilder& body(std::string body, std::string content_type = "application/json");
  ScriptBuilder& json(const nlohmann::json& body);
  ScriptBuilder& sequence(std::int64_t seq, std::optional<std::int64_t> first = std::nullopt,
                          std::optional<std::int64_t> count = std::nullopt);
  ScriptBuilder& delay(std::chrono::milliseconds delay);
  ScriptBuilder& delay_after_route(std::chrono::milliseconds delay);
  ScriptBuilder& hold_after_route();
  ScriptBuilder& hold_until(std::string gate);
  ScriptBuilder& hold_reply_until(std::string gate);
  ScriptBuilder& drop_connection();
  ScriptBuilder& truncate_body();
  ScriptBuilder& drop_after_route();
  ScriptBuilder& truncate_after_route();
  ScriptBuilder& hang();
  ScriptBuilder& without_date();
  // A compressed body that expands to `expanded` bytes, with its
  // Content-Encoding (a status of 200 unless one is given).
  ScriptBuilder& bomb(Bomb kind, std::size_t expanded);
  // A plain body of `bytes` blanks, streamed (Script::streamed_bytes).
  ScriptBuilder& oversized_body(std::size_t bytes);
  // The body `gzip_repeated(head, piece, count, tail)` makes, with its
  // Content-Encoding (a status of 200 unless one is given): millions of tiny
  // values in a few kilobytes on the wire.
  ScriptBuilder& repeated(std::string_view head, std::string_view piece, std::size_t count, std::string_view tail);
  // Header lines of `bytes` in all (Script::streamed_header_bytes).
  ScriptBuilder& oversized_headers(std::size_t bytes);
  ScriptBuilder& once() { return times(1); }
  ScriptBuilder& times(int n);
  ScriptBuilder& persistent() { return times(-1); }
  // Only `per` of every `of` matching requests, chosen with `seed` (see
  // Script::share_per); `one_in(n)` is 1 of n.
  ScriptBuilder& share(int per, int of, std::uint64_t seed = 1);
  ScriptBuilder& one_in(int n, std::uint64_t seed = 1) { return share(1, n, seed); }
  ScriptBuilder& first() {
    script_.first = true;
    return *this;
  }

 private:
  FakeBackend* backend_;
  Script script_;
};

class FakeBackend {
 public:
  struct Options {
    int port = 0;                // 0: an ephemeral port
    bool start = true;           // start in the constructor (fatal when it cannot listen)
    bool log_requests = false;   // one log line per request: its method, the route pattern that
                                 // answered and the status (never its path, headers or body)
  };

  FakeBackend();
  explicit FakeBackend(Options options);
  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;
  ~FakeBackend();

  // Binds 127.0.0.1 and serves on a thread of its own until `stop`.
  std::expected<void, std::string> start();
  // Stops serving: closes the listening socket and every open connection
  // (idle keep-alive ones too), cuts scripted delays short and joins the
  // threads. A request still waiting gets no reply. Idempotent.
  void stop();

  int port() const { return port_; }
  // "http://127.0.0.1:<port>/api/"
  std::string base_url() const;
  // "http://127.0.0.1:<port>"
  std::string origin() const;

  // Adds a route; a later route for the same request wins over an earlier one.
  void route(std::string method, PathPattern pattern, RouteHandler handler);
  // The routes, as "METHOD /api/pattern" in the order they were added ("*"
  // for a route that takes every method).
  std::vector<std::string> route_list() const;

  // Scripted replies, tried before the routes in the order they were added.
  // Clearing them also lets go of every request a hanging rule holds.
  ScriptBuilder script(std::string method, PathPattern pattern);
  void add_script(Script script);
  void clear_scripts();
  // Opens the gate of this name: the requests a rule holds at it go on, and
  // so does every later one (a gate stays open).
  void open_gate(const std::string& gate);
  size_t active_scripts() const;

  // The journal of every request received, in arrival order (recorded on
  // arrival, before any scripted delay).
  std::vector<Request> journal() const;
  std::vector<Request> requests(std::string_view method, const PathPattern& pattern) const;
  size_t count(std::string_view method, const PathPattern& pattern) const;
  // Waits until the journal holds at least `n` matching requests.
  bool wait_for(std::string_view method, const PathPattern& pattern, size_t n,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool wait_for(const std::function<bool(const Request&)>& matches, size_t n,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void clear_journal();

  // Server state. `with_state` runs `fn` with the business's state locked
  // (created empty on first use); `state` returns a copy.
  void with_state(std::string_view business, const std::function<void(BusinessState&)>& fn);
  BusinessState state(std::string_view business);
  std::vector<std::string> businesses() const;

  // When on, a reply with a body to a request whose Accept-Encoding names
  // "gzip" goes out gzip-encoded, with "Content-Encoding: gzip" (its
  // Content-Length that of the encoded bytes); streams, scripted faults
  // and replies already encoded stay as they are. Off by default. `gzipped_replies` counts the replies
  // sent encoded.
  void gzip_when_accepted(bool on) { gzip_when_accepted_ = on; }
  std::size_t gzipped_replies() const { return gzipped_replies_; }

  // The clock the "Date" header is read from (the system clock by default).
  void set_clock(std::function<std::chrono::system_clock::time_point()> clock);

 private:
  struct Impl;
  struct Slot;

  struct Outcome;

  void accept_loop();
  void serve_connection(int fd);
  Outcome respond(Request& request);
  std::optional<Script> take_script(const Request& request);
  // `route` receives the display form of the pattern that answered.
  Reply answer_from_routes(Request& request, std::string& route);
  Slot& slot(std::string_view business);
  bool sleep_unless_stopped(std::chrono::milliseconds delay);
  // Waits until the scripts are cleared after `since` (what hang_releases
  // gave) or the backend stops.
  std::uint64_t hang_releases() const;
  void hang_until_released(std::uint64_t since);
  // Whether the gate opened (false: the backend stops first).
  bool wait_for_gate(const std::string& gate);
  bool stopping() const;
  // Sends a streaming reply's head and body until it ends.
  void serve_stream(int fd, const Reply& reply);

  Options options_;
  int port_ = 0;
  std::unique_ptr<Impl> impl_;
  std::thread accept_thread_;

  mutable std::mutex routes_mutex_;
  struct Route {
    std::string method;
    PathPattern pattern;
    RouteHandler handler;
  };
  std::vector<Route> routes_;

  mutable std::mutex scripts_mutex_;
  std::vector<Script> scripts_;

  mutable std::mutex journal_mutex_;
  mutable std::condition_variable journal_changed_;
  std::vector<Request> journal_;

  mutable std::mutex states_mutex_;
  std::map<std::string, std::unique_ptr<Slot>, std::less<>> states_;

  mutable std::mutex clock_mutex_;
  std::function<std::chrono::system_clock::time_point()> clock_;

  std::atomic<bool> gzip_when_accepted_{false};
  std::atomic<std::size_t> gzipped_replies_{0};

  mutable std::mutex stop_mutex_;
  std::condition_variable stop_changed_;
  bool stopping_ = false;
  std::uint64_t hang_releases_ = 0;  // raised by each clear_scripts, under stop_mutex_
  std::set<std::string> open_gates_;  // under stop_mutex_
};

// Stops a backend when destroyed. The route helpers below (FakeSessionApi,
// FakeOutboxApi, ...) keep one as their last member: their routes call into
// them, so the serving threads are joined before any of their state goes,
// whatever order a fixture declares them and the backend in.
class StopsServing {
 public:
  explicit StopsServing(FakeBackend& backend) : backend_(&backend) {}
  StopsServing(const StopsServing&) = delete;
  StopsServing& operator=(const StopsServing&) = delete;
  ~StopsServing() { backend_->stop(); }

 private:
  FakeBackend* backend_;
};

// "Tue, 15 Dec 2026 03:26:14 GMT" (the IMF-fixdate form of HTTP dates).
std::string http_date(std::chrono::system_clock::time_point at);

}  // namespace belmo::support
