// A backend whose TLS connection is refused: the request fails as a network
// failure, as before, and the console names curl's reason once for each
// change of reason, not at every retry. The refusals are made on
// 127.0.0.1 by ports that answer the handshake with plain HTTP bytes
// ("wrong version number") or with a fatal TLS alert (a handshake failure).
#include "api_fixture.hpp"

#include "http/send.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace belmo::http::test {
namespace {

constexpr std::string_view kRefusedLine = "La conexión segura con el servidor fue rechazada: ";

// Accepts on 127.0.0.1, reads the client's first bytes, writes `answer` to
// each connection and closes it.
class RawPort {
 public:
  explicit RawPort(std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 8);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd watch{fd_, POLLIN, 0};
        if (::poll(&watch, 1, 50) <= 0) continue;
        const int client = ::accept(fd_, nullptr, nullptr);
        if (client < 0) continue;
        // The client's hello is read before the answer, and the client is
        // let to close first: a socket closed with unread bytes resets the
        // connection, and the client would read a reset in place of the
        // answer now and then.
        char hello[4096];
        pollfd readable{client, POLLIN, 0};
        if (::poll(&readable, 1, 1000) > 0) (void)!::recv(client, hello, sizeof hello, 0);
        (void)!::send(client, answer_.data(), answer_.size(), MSG_NOSIGNAL);
        ::shutdown(client, SHUT_WR);
        while (::poll(&readable, 1, 1000) > 0 && ::recv(client, hello, sizeof hello, 0) > 0) {
        }
        ::close(client);
      }
    });
  }
  ~RawPort() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class RefusedTlsTest : public ApiTest {
 protected:
  std::expected<HttpReply, TransportError> get(const std::string& url) {
    HttpRequest request;
    request.url = url;
    return send_tracked(std::move(request));
  }

  std::vector<std::string> refusal_lines() const {
    std::vector<std::string> out;
    for (const std::string& line : output_->plain_lines(support::CapturedOutput::Stream::Err)) {
      if (line.find(kRefusedLine) != std::string::npos) out.push_back(line.substr(line.find(kRefusedLine)));
    }
    for (const std::string& line : output_->plain_lines(support::CapturedOutput::Stream::Out)) {
      if (line.find(kRefusedLine) != std::string::npos) out.push_back(line.substr(line.find(kRefusedLine)));
    }
    return out;
  }
};

TEST_F(RefusedTlsTest, TheConsoleNamesTheReasonOncePerChangeOfReasonAndAReplyClearsIt) {
  backend_.route("GET", "ping", [](const support::Request&, support::BusinessState&) {
    return support::Reply::json(nlohmann::json::object());
  });
  RawPort plain("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
  // A TLS record: alert, fatal, handshake failure.
  RawPort closing(std::string("\x15\x03\x01\x00\x02\x02\x28", 7));
  const std::string plain_over_tls = "https://127.0.0.1:" + std::to_string(plain.port()) + "/api/ping";
  const std::string closed = "https://127.0.0.1:" + std::to_string(closing.port()) + "/api/ping";

  std::string first_reason;
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto sent = get(plain_over_tls);
    ASSERT_FALSE(sent);
    EXPECT_TRUE(sent.error().tls_refused) << sent.error().message;
    first_reason = sent.error().message;
  }
  ASSERT_EQ(refusal_lines(), std::vector<std::string>{std::string(kRefusedLine) + first_reason});

  // A connection refused before any TLS is no refusal of TLS: nothing new.
  auto unreachable = get("https://127.0.0.1:9/api/ping");
  ASSERT_FALSE(unreachable);
  EXPECT_FALSE(unreachable.error().tls_refused);
  EXPECT_EQ(refusal_lines().size(), 1u);

  std::string second_reason;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto sent = get(closed);
    ASSERT_FALSE(sent);
    EXPECT_TRUE(sent.error().tls_refused) << sent.error().message;
    second_reason = sent.error().message;
  }
  ASSERT_NE(second_reason, first_reason);
  // Back to the first reason: a change again.
  ASSERT_FALSE(get(plain_over_tls));
  EXPECT_EQ(refusal_lines(), (std::vector<std::string>{std::string(kRefusedLine) + first_reason,
                                                       std::string(kRefusedLine) + second_reason,
                                                       std::string(kRefusedLine) + first_reason}));

  // A reply clears it: the same refusal after it is named again.
  ASSERT_TRUE(get(base() + "ping"));
  ASSERT_FALSE(get(plain_over_tls));
  EXPECT_EQ(refusal_lines().size(), 4u);
  EXPECT_EQ(runtime::connectivity_state(), runtime::ConnectivityState::Offline);
}

}  // namespace
}  // namespace belmo::http::test
