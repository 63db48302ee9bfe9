/*
 * Plays the browser's part with blocking sockets to 127.0.0.1. A GET splits the URL, connects,
 * sends the request, reads until the peer closes and parses the reply into a hop; browsing repeats
 * that along redirects. FakeBrowser runs each browse on its own thread and records the hops under
 * a mutex that also guards the opened URLs and the thread list. The raw exchanges use the same
 * connect, send and read helpers but skip the HTTP parsing.
 */
#include "support/fake_browser.hpp"

#include "support/fake_oauth.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace belmo::support {
namespace {

using Clock = std::chrono::steady_clock;

// Returns a connected descriptor that the caller must close, or -1. SOCK_CLOEXEC keeps a program
// started meanwhile from inheriting the socket and holding the connection open.
int connect_loopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE could
    // end the whole process. A send may take part of the bytes, hence the loop.
    const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads until the peer closes or the limit passes.
std::expected<std::string, std::string> read_all(int fd, std::chrono::milliseconds limit) {
  // The limit covers the whole reply, not each read, so a peer that trickles bytes can't extend
  // it. The time left is worked out again on each pass.
  const auto deadline = Clock::now() + limit;
  std::string out;
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::unexpected(std::string("timed out"));
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::unexpected(std::string(std::strerror(errno)));
    // The poll ran out; the check at the top of the loop then reports the timeout.
    if (r == 0) continue;
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // A reset after the whole reply still leaves what was read.
      if (!out.empty()) return out;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

struct UrlParts {
  std::string origin;  // "http://host:port"
  int port = 80;
  std::string host;
  std::string target;  // "/path?query"
};

std::optional<UrlParts> split_url(std::string_view url) {
  if (!url.starts_with("http://")) return std::nullopt;
  const std::string_view rest = url.substr(7);
  const auto slash = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, slash);
  UrlParts parts;
  parts.origin = "http://" + std::string(authority);
  parts.host = std::string(authority);
  if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    parts.host = std::string(authority.substr(0, colon));
    const std::string_view digits = authority.substr(colon + 1);
    if (std::from_chars(digits.data(), digits.data() + digits.size(), parts.port).ec != std::errc()) {
      return std::nullopt;
    }
  }
  if (parts.host != "127.0.0.1" && parts.host != "localhost") return std::nullopt;
  parts.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (parts.target.starts_with('?')) parts.target = "/" + parts.target;
  return parts;
}

// Header names are case-insensitive in HTTP, so "location" must match too. The casts matter
// because tolower is undefined for negative char values.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Fills in status, location and body, leaving defaults for what it can't find. Without a blank
// line the whole reply counts as head and the body is empty. If Location appears twice, the last
// one wins.
void parse_reply(std::string_view raw, HttpHop& hop) {
  const auto head_end = raw.find("\r\n\r\n");
  const std::string_view head = raw.substr(0, head_end);
  hop.body = head_end == std::string_view::npos ? std::string() : std::string(raw.substr(head_end + 4));
  const auto line_end = head.find("\r\n");
  const std::string_view status_line = head.substr(0, line_end);
  if (const auto space = status_line.find(' '); space != std::string_view::npos) {
    // Parsing stops at the first non-digit, so "HTTP/1.1 302 Found" gives 302.
    std::from_chars(status_line.data() + space + 1, status_line.data() + status_line.size(), hop.status);
  }
  std::size_t at = line_end == std::string_view::npos ? head.size() : line_end + 2;
  while (at < head.size()) {
    auto next = head.find("\r\n", at);
    // The last header has no line end, because the head was cut just before the blank line.
    if (next == std::string_view::npos) next = head.size();
    const std::string_view header = head.substr(at, next - at);
    at = next + 2;
    const auto colon = header.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = header.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (iequals(header.substr(0, colon), "Location")) hop.location = std::string(value);
  }
}

}  // namespace

// Failures come back in the hop's `error` with status 0, so a caller always gets a hop to record.
HttpHop http_get(std::string_view url, std::chrono::milliseconds limit) {
  HttpHop hop;
  hop.url = std::string(url);
  const auto parts = split_url(url);
  if (!parts) {
    hop.error = "not a loopback http URL";
    return hop;
  }
  const int fd = connect_loopback(parts->port);
  if (fd < 0) {
    hop.error = std::string("connect: ") + std::strerror(errno);
    return hop;
  }
  const std::string request = "GET " + parts->target + " HTTP/1.1\r\nHost: " + parts->origin.substr(7) +
                              "\r\nUser-Agent: belmo-fake-browser\r\nAccept: text/html\r\nConnection: close\r\n\r\n";
  if (!send_all(fd, request)) {
    hop.error = "send failed";
    ::close(fd);
    return hop;
  }
  auto raw = read_all(fd, limit);
  ::close(fd);
  if (!raw) {
    hop.error = raw.error();
    return hop;
  }
  parse_reply(*raw, hop);
  return hop;
}

std::vector<HttpHop> browse(std::string_view url, int max_redirects) {
  std::vector<HttpHop> hops;
  std::string next(url);
  // The first GET isn't a redirect, so a limit of 5 allows six hops. The last hop may itself be a
  // redirect that wasn't followed.
  for (int i = 0; i <= max_redirects; ++i) {
    hops.push_back(http_get(next));
    const HttpHop& hop = hops.back();
    if ((hop.status != 302 && hop.status != 303) || !hop.location) break;
    next = *hop.location;
    // A path-only Location is resolved against the origin of the hop that sent it. Other forms go
    // to http_get as they are, and one it refuses becomes a final hop with an error.
    if (next.starts_with('/')) {
      if (const auto parts = split_url(hop.url)) next = parts->origin + next;
    }
  }
  return hops;
}

std::string page_heading(std::string_view body) {
  const auto open = body.find("<h2>");
  const auto close = body.find("</h2>");
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::string(body);
  // In "<h2>Done</h2>" the tags start at 0 and 8, so 8 - 0 - 4 = 4 characters are taken from
  // offset 4.
  return std::string(body.substr(open + 4, close - open - 4));
}

std::expected<std::string, std::string> raw_exchange(int port, std::string_view bytes, std::chrono::milliseconds limit) {
  const int fd = connect_loopback(port);
  if (fd < 0) return std::unexpected(std::string("connect: ") + std::strerror(errno));
  if (!bytes.empty() && !send_all(fd, bytes)) {
    ::close(fd);
    return std::unexpected(std::string("send failed"));
  }
  // Nothing to send: the peer sees the end of the stream at once.
  if (bytes.empty()) shutdown(fd, SHUT_WR);
  auto reply = read_all(fd, limit);
  ::close(fd);
  return reply;
}

std::expected<std::string, std::string> raw_exchange_in_parts(int port, const std::vector<std::string>& parts,
                                                              std::chrono::milliseconds pause) {
  const int fd = connect_loopback(port);
  if (fd < 0) return std::unexpected(std::string("connect: ") + std::strerror(errno));
  const int one = 1;
  // Turns off Nagle's algorithm, which could hold back a small part until the previous one is
  // acknowledged and merge it with the next.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // The pause falls between parts: three parts mean two pauses.
    if (i > 0) std::this_thread::sleep_for(pause);
    if (!send_all(fd, parts[i])) {
      ::close(fd);
      return std::unexpected(std::string("send failed"));
    }
  }
  auto reply = read_all(fd, std::chrono::seconds(10));
  ::close(fd);
  return reply;
}

SilentConnection::SilentConnection(int port) : fd_(connect_loopback(port)) {}
SilentConnection::~SilentConnection() { close(); }
// Resetting the descriptor makes a second call, or the destructor after it, do nothing; closing
// the old number again could hit a descriptor opened since. The `::` picks the system call over
// this method.
void SilentConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Makes a real connection, so the listener sees one that closes without sending data.
bool port_accepts(int port) {
  const int fd = connect_loopback(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

int redirect_port(std::string_view authorization_url) {
  const auto mark = authorization_url.find('?');
  if (mark == std::string_view::npos) return 0;
  // The first redirect_uri decides. One that split_url refuses gives 0, and one without a port
  // gives 80.
  for (const auto& [key, value] : decode_form(authorization_url.substr(mark + 1))) {
    if (key != "redirect_uri") continue;
    const auto parts = split_url(value);
    return parts ? parts->port : 0;
  }
  return 0;
}

FakeBrowser::~FakeBrowser() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    // The threads are moved out so that joining happens without the lock. A visit needs the mutex
    // to record its hops, so joining while holding it would deadlock.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

std::expected<void, std::string> FakeBrowser::open(std::string_view url) {
  std::lock_guard lock(mutex_);
  opened_.emplace_back(url);
  // The thread gets its own copies of the URL and the hook, so it doesn't depend on the caller's
  // string or on later changes to `before_visit`.
  threads_.emplace_back([this, target = std::string(url), before = before_visit] {
    std::vector<HttpHop> hops;
    // Runs without the lock, so visits can overlap. If the hook declines, an empty hop list is
    // still recorded, and wait_visits counts it.
    if (!before || before(target)) hops = browse(target);
    std::lock_guard inner(mutex_);
    visits_.push_back(std::move(hops));
    changed_.notify_all();
  });
  return {};
}

std::function<std::expected<void, std::string>(std::string_view)> FakeBrowser::opener() {
  // Holds a plain pointer to this browser, which must outlive the returned function.
  return [this](std::string_view url) { return open(url); };
}

bool FakeBrowser::wait_visits(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // Counts all visits ended since construction, not since the call, so it returns at once if there
  // are already enough. False means the limit passed first.
  return changed_.wait_for(lock, limit, [&] { return visits_.size() >= n; });
}

std::vector<std::string> FakeBrowser::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

std::vector<std::vector<HttpHop>> FakeBrowser::visits() const {
  // The copy is made under the lock, so the caller can read it while other visits are still being
  // added.
  std::lock_guard lock(mutex_);
  return visits_;
}

}  // namespace belmo::support
