// The streaming GET of the notice channel against a bare local server: the
// steps in their order, the stop, and the connection's socket that no
// program the till starts may inherit.
#include "http/header_map.hpp"
#include "http/streaming_get.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <variant>

namespace belmo::http {
namespace {

// One connection at a time: answers the request with `reply` and holds the
// connection until `release` is set.
class BareServer {
 public:
  explicit BareServer(std::string reply) : reply_(std::move(reply)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 1), 0);
    EXPECT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~BareServer() {
    release();
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/events/b1?ticket=t"; }
  // The client's port of the accepted connection.
  std::uint16_t client_port() { return client_port_.get_future().get(); }
  // Closes the connection.
  void release() {
    if (released_) return;
    released_ = true;
    release_.set_value();
  }

 private:
  void serve() {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int connection = ::accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    client_port_.set_value(ntohs(peer.sin_port));
    std::string request;
    char buffer[1024];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(connection, buffer, sizeof buffer);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    (void)::write(connection, reply_.data(), reply_.size());
    release_.get_future().wait();
    ::close(connection);
  }

  std::string reply_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::promise<std::uint16_t> client_port_;
  std::promise<void> release_;
  bool released_ = false;
  std::thread thread_;
};

// The descriptor of this process's socket bound to the local `port`.
int socket_on_port(std::uint16_t port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) continue;
    if (address.sin_family == AF_INET && ntohs(address.sin_port) == port) return fd;
  }
  return -1;
}

HeaderMap stream_headers() {
  HeaderMap headers;
  headers.insert("Accept", "text/event-stream");
  return headers;
}

TEST(StreamingGetTest, AnswersThenChunksOnASocketClosedAtExec) {
  BareServer server("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\ndata: x\n\n");
  StreamingGet stream(server.url(), stream_headers());
  const std::atomic<bool> running{false};

  const StreamingGet::Step first = stream.next(running);
  const auto* answered = std::get_if<StreamingGet::Answered>(&first);
  ASSERT_NE(answered, nullptr);
  EXPECT_EQ(answered->status, 200);
  EXPECT_EQ(answered->reason, "OK");
  const StreamingGet::Step second = stream.next(running);
  ASSERT_TRUE(std::holds_alternative<StreamingGet::Chunk>(second));
  EXPECT_EQ(std::get<StreamingGet::Chunk>(second).bytes, "data: x\n\n");

  const int fd = socket_on_port(server.client_port());
  ASSERT_GE(fd, 0);
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "the stream's socket would pass to a started program";

  // A stop is seen while nothing arrives.
  const std::atomic<bool> stopped{true};
  EXPECT_TRUE(std::holds_alternative<StreamingGet::Stopped>(stream.next(stopped)));
  // The server ends the body: the stream has ended.
  server.release();
  EXPECT_TRUE(std::holds_alternative<StreamingGet::Ended>(stream.next(running)));
}

TEST(StreamingGetTest, NoServerIsAFailureWithoutAnAnswer) {
  StreamingGet stream("http://127.0.0.1:1/events/b1", stream_headers());
  const std::atomic<bool> running{false};
  const StreamingGet::Step step = stream.next(running);
  ASSERT_TRUE(std::holds_alternative<StreamingGet::Failed>(step));
  EXPECT_FALSE(std::get<StreamingGet::Failed>(step).message.empty());
}

}  // namespace
}  // namespace belmo::http
