// A till whose backend's TLS connection is refused (here a port that
// answers the handshake with plain HTTP bytes): sales are kept and their
// uploads fail as network failures, as before, and the console says why
// once, however many times the till tries again.
#include "headless_child.hpp"

#include "support/temp_app_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace belmo::app::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Accepts on 127.0.0.1, answers each connection with a plain HTTP reply and
// closes it; counts the connections.
class PlainPort {
 public:
  PlainPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 16);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      const std::string answer = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
      while (!stop_) {
        pollfd watch{fd_, POLLIN, 0};
        if (::poll(&watch, 1, 50) <= 0) continue;
        const int client = ::accept(fd_, nullptr, nullptr);
        if (client < 0) continue;
        ++connections_;
        (void)!::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(client);
      }
    });
  }
  ~PlainPort() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  int connections() const { return connections_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

std::size_t occurrences(const std::string& text, const std::string& fragment) {
  std::size_t count = 0;
  for (auto at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++count;
  return count;
}

TEST(RefusedTlsHeadlessTest, TheConsoleSaysOnceWhyTheConnectionIsRefusedAndTheSalesAreKept) {
  support::TempAppDir app{support::TempAppDir::Options{}};
  PlainPort backend;
  const std::string base = "https://127.0.0.1:" + std::to_string(backend.port()) + "/api/";
  HeadlessChild child{app.root().string(), {{"BELMO_API_BASE_URL", base}}};
  const auto database = app.app_dir() / "businesses" / "biz-1" / "database.sqlite";
  open_local_business(child, "biz-1");
  seed_coffee_product(database);
  sign_in(child, "biz-1");
  const std::string line = "La conexión segura con el servidor fue rechazada: ";
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(ask_command(child, "create_sale", coffee_sale_args(1)).contains("ok"));
  // The uploads and syncs go on meeting the refusal; the console names it
  // once.
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (child.console().find(line) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    (void)ask_command(child, "sync", json::object());
    std::this_thread::sleep_for(200ms);
  }
  const int connections = backend.connections();
  for (int i = 0; i < 3; ++i) (void)ask_command(child, "sync", json::object());
  const auto more = std::chrono::steady_clock::now() + 10s;
  while (backend.connections() < connections + 3 && std::chrono::steady_clock::now() < more) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_GE(backend.connections(), connections + 3);
  child.close_input();
  EXPECT_EQ(child.wait_exit(), 0);
  const std::string console = child.console();
  EXPECT_EQ(occurrences(console, line), 1u) << console;
  EXPECT_NE(console.find("wrong version number"), std::string::npos) << console;
  EXPECT_EQ(sql_number(database, "SELECT COUNT(*) FROM sales"), 3);
}

}  // namespace
}  // namespace belmo::app::test
