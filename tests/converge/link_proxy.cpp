/*
 * Relays raw TCP bytes between loopback clients and a backend port, with one thread accepting and
 * one thread per connection running pump. The threads share the atomics state_, stopping_ and
 * since_asked_, while the hold's fields and the thread list are guarded by mutex_. A hold spans
 * connections: one pump keeps back a reply, and a sync request noted by another pump raises
 * since_asked_ and lets it go. Blocking waits are short polls, so that a changed state or a stop
 * is noticed without waking a thread.
 */
#include "link_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace belmo::converge {

LinkProxy::LinkProxy(int backend_port) : backend_port_(backend_port) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::runtime_error("proxy: no socket");
  const int yes = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 64) != 0) {
    throw std::runtime_error("proxy: cannot listen");
  }
  // Binding to port 0 lets the kernel choose a free port, so the number has to be read back before
  // base_url can name it.
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // Started last, because accept_loop uses listener_ at once and the tests need port_ settled.
  acceptor_ = std::thread([this] { accept_loop(); });
}

LinkProxy::~LinkProxy() {
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  // The acceptor must be gone before the descriptor is closed and the thread list taken, since it
  // polls the one and appends to the other.
  acceptor_.join();
  ::close(listener_);
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(mutex_);
    connections.swap(connections_);
  }
  // Joined without mutex_: a pump that is finishing may still need that lock, and holding it here
  // would deadlock.
  for (auto& t : connections) t.join();
}

std::string LinkProxy::base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/"; }

void LinkProxy::hold_next_reply(std::string request, std::function<std::int64_t()> server_seq,
                                std::chrono::milliseconds at_most) {
  std::lock_guard lock(mutex_);
  hold_request_ = std::move(request);
  server_seq_ = std::move(server_seq);
  hold_at_most_ = at_most;
  hold_armed_ = true;
}

bool LinkProxy::holding() const {
  std::lock_guard lock(mutex_);
  return hold_active_;
}

int LinkProxy::held_replies() const {
  std::lock_guard lock(mutex_);
  return held_;
}

int LinkProxy::released_by_pull() const {
  std::lock_guard lock(mutex_);
  return released_by_pull_;
}

bool LinkProxy::starts_held_request(const char* data, std::size_t size) {
  std::lock_guard lock(mutex_);
  // The length test comes first so that memcmp never reads past the received bytes.
  if (!hold_armed_ || size < hold_request_.size() || std::memcmp(data, hold_request_.data(), hold_request_.size()) != 0) {
    return false;
  }
  // Disarming under the same lock as the match means one call to hold_next_reply catches one
  // request, even when two connections send it at once.
  hold_armed_ = false;
  return true;
}

void LinkProxy::note_sync_page(const char* data, std::size_t size) {
  const std::string_view text(data, size);
  if (!text.starts_with("GET /api/sync?")) return;
  const std::string_view line = text.substr(0, text.find('\r'));
  const std::size_t at = line.find("sinceSeq=");
  if (at == std::string_view::npos) return;
  // The value stays -1 if no number follows, and from_chars stops at the first other character:
  // "sinceSeq=42&x=1" gives 42.
  std::int64_t since = -1;
  const std::string_view digits = line.substr(at + 9);
  std::from_chars(digits.data(), digits.data() + digits.size(), since);
  std::int64_t seen = since_asked_.load();
  // Raises the shared maximum without a lock. With 12 stored, 9 changes nothing and 15 replaces
  // it; a failed exchange reloads `seen`, so a larger value from another thread is kept.
  while (since > seen && !since_asked_.compare_exchange_weak(seen, since)) {
  }
}

void LinkProxy::accept_loop() {
  while (!stopping_) {
    pollfd p{listener_, POLLIN, 0};
    // The 50 ms limit brings the loop back to test stopping_ when nobody connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // The connection is taken and closed at once, so the client sees it end instead of waiting in
    // the listen queue.
    if (state_ == State::CutBefore) {
      ::close(client);
      continue;
    }
    std::lock_guard lock(mutex_);
    connections_.emplace_back([this, client] { pump(client); });
  }
}

void LinkProxy::pump(int client) {
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(backend_port_));
  if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (server >= 0) ::close(server);
    ::close(client);
    return;
  }
  std::array<char, 16384> buffer{};
  bool open = true;
  auto send_to = [&](int to, const char* data, std::size_t size) {
    std::size_t sent = 0;
    while (sent < size) {
      const ssize_t k = ::send(to, data + sent, size - sent, MSG_NOSIGNAL);
      // MSG_NOSIGNAL turns a write to a closed peer into this error return instead of a SIGPIPE
      // that would end the test process.
      if (k <= 0) return false;
      sent += static_cast<std::size_t>(k);
    }
    return true;
  };
  // This connection's request whose reply is held, and what of it came.
  bool held_request = false;
  std::string held;
  std::int64_t held_seq = 0;
  std::chrono::steady_clock::time_point held_since{};
  while (open && !stopping_) {
    const State state = state_.load();
    if (state == State::CutBefore) break;
    if (!held.empty()) {
      // With held_seq 40, a page asked from 38 keeps the reply back and one from 40 frees it.
      const bool pulled = since_asked_.load() >= held_seq;
      std::chrono::milliseconds at_most{};
      {
        std::lock_guard lock(mutex_);
        at_most = hold_at_most_;
      }
      if (pulled || std::chrono::steady_clock::now() - held_since >= at_most) {
        {
          std::lock_guard lock(mutex_);
          hold_active_ = false;
          if (pulled) ++released_by_pull_;
        }
        // Cleared before sending, so later bytes of the same reply are forwarded directly.
        held_request = false;
        if (!send_to(client, held.data(), held.size())) break;
        held.clear();
      }
    }
    std::array<pollfd, 2> fds{pollfd{client, POLLIN, 0}, pollfd{server, POLLIN, 0}};
    // Polls faster while a reply is held, because its release is signalled by an atomic that poll
    // cannot see.
    if (::poll(fds.data(), fds.size(), held.empty() ? 50 : 10) <= 0) continue;
    for (int side = 0; side < 2 && open; ++side) {
      if ((fds[side].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const int from = side == 0 ? client : server;
      const int to = side == 0 ? server : client;
      const ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
      if (n <= 0) {
        open = false;
        break;
      }
      // Cut after: what the server answers never reaches the till.
      if (side == 1 && state_.load() == State::CutAfter) {
        open = false;
        break;
      }
      const auto size = static_cast<std::size_t>(n);
      if (side == 0) {
        note_sync_page(buffer.data(), size);
        if (starts_held_request(buffer.data(), size)) held_request = true;
      } else if (held_request) {
        // The server has answered: the reply waits until the till has
        // pulled what the server held by then.
        if (held.empty()) {
          std::function<std::int64_t()> server_seq;
          {
            std::lock_guard lock(mutex_);
            server_seq = server_seq_;
            ++held_;
            hold_active_ = true;
          }
          // The callback is copied under the lock but called outside it, so a slow one does not
          // block other connections, and it may itself use the proxy's locking methods.
          held_seq = server_seq ? server_seq() : 0;
          // Forgets pulls asked before the reply came, so that only a later one can release it.
          since_asked_.store(-1);
          held_since = std::chrono::steady_clock::now();
        }
        held.append(buffer.data(), size);
        continue;
      }
      if (!send_to(to, buffer.data(), size)) open = false;
    }
  }
  // Covers a connection that ends with its hold unreleased, so holding() does not stay true.
  if (held_request) {
    std::lock_guard lock(mutex_);
    hold_active_ = false;
  }
  ::close(server);
  ::close(client);
}

}  // namespace belmo::converge
