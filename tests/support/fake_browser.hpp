// A browser for sign-in tests: given a URL it GETs it over a plain socket
// (http:// only), follows 302/303 redirects (the provider's redirect to the
// loopback listener included) and keeps each hop. `FakeBrowser` does that on
// a thread of its own per opened URL, as a desktop browser would, and can be
// installed as a HeadlessShell's URL opener; tools/belmo-fake-browser does it
// as a program for BELMO_BROWSER.
//
// Also the raw TCP pieces the listener tests need: one exchange of bytes, a
// connection held open without sending anything.
//
// FakeBrowser may be used from any thread; construct and destroy it on the
// test's thread (the destructor waits for its visits to end).
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace belmo::support {

struct HttpHop {
  std::string url;
  int status = 0;                        // 0 when no reply was read
  std::optional<std::string> location;  // the Location header
  std::string body;
  std::string error;  // why the hop failed, when it did
};

// One GET of `url` ("http://host:port/target"), "Connection: close", read to
// the end of the reply.
HttpHop http_get(std::string_view url, std::chrono::milliseconds limit = std::chrono::seconds(10));

// GETs `url` and follows up to `max_redirects` redirects.
std::vector<HttpHop> browse(std::string_view url, int max_redirects = 5);

// The heading (<h2>…</h2>) of a page, or the whole body when it has none.
std::string page_heading(std::string_view body);

// Connects to 127.0.0.1:port, writes `bytes` (none: shuts its sending side
// at once, a connection closed without data) and reads until the peer
// closes; the bytes read (possibly none).
std::expected<std::string, std::string> raw_exchange(int port, std::string_view bytes,
                                                     std::chrono::milliseconds limit = std::chrono::seconds(10));

// As raw_exchange, with the bytes written in the given parts, `pause`
// apart: each part its own TCP segment.
std::expected<std::string, std::string> raw_exchange_in_parts(int port, const std::vector<std::string>& parts,
                                                              std::chrono::milliseconds pause);

// A connection to 127.0.0.1:port that sends nothing until `close` (or the
// destructor).
class SilentConnection {
 public:
  explicit SilentConnection(int port);
  ~SilentConnection();
  SilentConnection(const SilentConnection&) = delete;
  SilentConnection& operator=(const SilentConnection&) = delete;
  bool connected() const { return fd_ >= 0; }
  void close();

 private:
  int fd_ = -1;
};

// Whether something accepts connections on 127.0.0.1:port.
bool port_accepts(int port);

// The port of the "redirect_uri" parameter of an authorization URL; 0 when
// there is none.
int redirect_port(std::string_view authorization_url);

class FakeBrowser {
 public:
  FakeBrowser() = default;
  ~FakeBrowser();
  FakeBrowser(const FakeBrowser&) = delete;
  FakeBrowser& operator=(const FakeBrowser&) = delete;

  // Runs first on the visit's thread, with the URL, before anything is
  // fetched (a test's own requests to the listener go here). When it gives
  // false, the URL itself is not fetched.
  std::function<bool(const std::string& url)> before_visit;

  // Visits `url` on a new thread; succeeds at once.
  std::expected<void, std::string> open(std::string_view url);
  // A HeadlessShell URL opener that calls `open`.
  std::function<std::expected<void, std::string>(std::string_view)> opener();

  // Waits until `n` visits have ended.
  bool wait_visits(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  std::vector<std::string> opened() const;
  // The hops of every ended visit, in the order they ended.
  std::vector<std::vector<HttpHop>> visits() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> opened_;
  std::vector<std::vector<HttpHop>> visits_;
  std::vector<std::thread> threads_;
};

}  // namespace belmo::support
