// What a notice and an answer cost the thread that writes them to the
// protocol's output, counted rather than timed: once the notice's line has
// been made, "sync-queue-changed" given by the runtime and a sale's answer
// with its gathered notice are written without a single allocation, and the
// lines are the same bytes, in the same order, as before. This binary's
// operator new is the counting one (support/failing_allocator.hpp).
#include "app/headless_protocol.hpp"
#include "runtime/drain_signal.hpp"
#include "runtime/front_end.hpp"

#include "support/failing_allocator.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace belmo::app {
namespace {

// Both ends of a socket that keeps each write apart, so that every message
// read is one write of the writer.
struct Messages {
  int fds[2] = {-1, -1};
  Messages() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0); }
  ~Messages() {
    for (const int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  // Every write made so far, one text each.
  std::vector<std::string> read_all() const {
    std::vector<std::string> writes;
    std::array<char, 4096> buffer{};
    for (;;) {
      const ssize_t n = ::recv(fds[1], buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n <= 0) break;
      writes.emplace_back(buffer.data(), static_cast<std::size_t>(n));
    }
    return writes;
  }
};

constexpr std::string_view kNotice = "{\"event\":\"sync-queue-changed\",\"payload\":null}\n";

TEST(ProtocolLineCostTest, ANoticeAndAGatheredAnswerAllocateNothingOnceTheNoticeIsMade) {
  Messages messages;
  auto writer = std::make_shared<ProtocolWriter>(messages.fds[0]);
  runtime::install_front_end(
      [writer](std::string_view event) -> std::expected<void, std::string> {
        writer->write_event(event, nlohmann::ordered_json(nullptr));
        return {};
      });
  const nlohmann::ordered_json id = "sale-7";
  runtime::emit_sync_queue_changed();  // the line is made here, once
  writer->hold_events();
  runtime::emit_sync_queue_changed();
  writer->write_answer_text(id, R"({"id":"s"})");
  writer->release_events();
  long allocations = -1;
  {
    const belmo::test::FailingAllocations counted(0);
    for (int i = 0; i < 3; ++i) {
      runtime::emit_sync_queue_changed();
      writer->hold_events();
      runtime::emit_sync_queue_changed();
      writer->write_answer_text(id, R"({"id":"s"})");
      writer->release_events();
    }
    allocations = counted.count();
  }
  runtime::testing::remove_front_end();
  EXPECT_EQ(allocations, 0);

  const std::string gathered = std::string(kNotice) + "{\"id\":\"sale-7\",\"ok\":{\"id\":\"s\"}}\n";
  std::vector<std::string> want;
  for (int i = 0; i < 4; ++i) {
    want.emplace_back(kNotice);
    want.push_back(gathered);
  }
  EXPECT_EQ(messages.read_all(), want);
}

// A notice of another name, or one with a payload, is its own line: the
// line kept for the last name is never written for another.
TEST(ProtocolLineCostTest, TheKeptNoticeLineIsOnlyEverTheNameItWasMadeFor) {
  Messages messages;
  ProtocolWriter writer(messages.fds[0]);
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["n"] = 1;
  writer.write_event("sync-queue-changed", nullptr);
  writer.write_event("session-changed", nullptr);
  writer.write_event("session-changed", payload);
  writer.write_event(std::string("ev\xFF"), nullptr);
  writer.write_event("sync-queue-changed", nullptr);
  EXPECT_EQ(messages.read_all(), (std::vector<std::string>{
                                     std::string(kNotice),
                                     "{\"event\":\"session-changed\",\"payload\":null}\n",
                                     "{\"event\":\"session-changed\",\"payload\":{\"n\":1}}\n",
                                     "{\"event\":\"ev\xEF\xBF\xBD\",\"payload\":null}\n",
                                     std::string(kNotice),
                                 }));
}

}  // namespace
}  // namespace belmo::app
