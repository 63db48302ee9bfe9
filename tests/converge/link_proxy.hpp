// A till's link to the backend: a TCP proxy on 127.0.0.1 that forwards every
// connection to the backend's port, and that can be cut. Cut before the
// server applies, the link refuses new connections and closes the open ones
// (nothing reaches the server); cut after, requests still reach the server
// (their changes stand) and every reply is dropped with its connection
// closed. Healed, it forwards again. Safe to use from any thread.
#pragma once

#include <atomic>
#include <cstdint>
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

 private:
  void accept_loop();
  void pump(int client);

  int backend_port_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<State> state_{State::Open};
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> connections_;
};

}  // namespace belmo::converge
