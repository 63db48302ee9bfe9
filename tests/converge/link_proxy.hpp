// A till's link to the backend: a TCP proxy on 127.0.0.1 that forwards every
// connection to the backend's port, and that can be cut. Cut before the
// server applies, the link refuses new connections and closes the open ones
// (nothing reaches the server); cut after, requests still reach the server
// (their changes stand) and every reply is dropped with its connection
// closed. Healed, it forwards again. It can also hold the reply of one
// request back until the till has pulled past it. Safe to use from any
// thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace belmo::converge {

class LinkProxy {
 public:
  enum class State : std::uint8_t { Open, CutBefore, CutAfter };

  explicit LinkProxy(int backend_port);
  LinkProxy(const LinkProxy&) = delete;
  LinkProxy& operator=(const LinkProxy&) = delete;
  ~LinkProxy();

  void set(State state) { state_.store(state); }
  State state() const { return state_.load(); }
  int port() const { return port_; }
  // "http://127.0.0.1:<port>/api/"
  std::string base_url() const;

  // The reply to the next request whose first line starts with `request`
  // ("POST /api/sales") is held back, once the server has answered it,
  // until the till asks for a sync page from `server_seq()` as it was then
  // or later (a till asks from its cursor, so it has applied every event
  // the server held when it answered), or for `at_most`. The run waits
  // for states, not times: `at_most` only keeps a till that never pulls
  // from holding the run up.
  void hold_next_reply(std::string request, std::function<std::int64_t()> server_seq,
                       std::chrono::milliseconds at_most);
  // A reply held back now.
  bool holding() const;
  // The replies held so far, and those of them let go by the till's pull.
  int held_replies() const;
  int released_by_pull() const;

 private:
  void accept_loop();
  void pump(int client);
  // A client's bytes: a request line starting `request` arms this
  // connection's hold; a sync page asked is noted.
  bool starts_held_request(const char* data, std::size_t size);
  void note_sync_page(const char* data, std::size_t size);

  int backend_port_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<State> state_{State::Open};
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::thread> connections_;
  // The hold (under `mutex_`): what it waits for and what it did.
  std::string hold_request_;
  std::function<std::int64_t()> server_seq_;
  std::chrono::milliseconds hold_at_most_{0};
  bool hold_armed_ = false;   // no request of it seen yet
  bool hold_active_ = false;  // a reply held now
  std::atomic<std::int64_t> since_asked_{-1};  // the highest "sinceSeq" asked since the hold took a reply
  int held_ = 0;
  int released_by_pull_ = 0;
};

}  // namespace belmo::converge
