// A command whose answer follows its events at once ("create_sale": its
// "sync-queue-changed" after the commit, then its answer) has both written
// in one write of the protocol's output; any other event is written as it
// comes. Checked on the writer (each flush of its stream is one write), on
// the dispatcher's gathering, and through `belmo --headless` writing to a
// socket that keeps each write apart: the write that holds the sale's event
// holds its answer.
#include "app/headless_protocol.hpp"
#include "commands/dispatcher.hpp"
#include "headless_child.hpp"

#include "support/temp_app_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace belmo::app::test {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// A stream whose every flush is one write: the text written since the last
// one is kept as one chunk.
class ChunkBuffer final : public std::streambuf {
 public:
  std::vector<std::string> chunks;

 protected:
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) pending_ += traits_type::to_char_type(c);
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    pending_.append(s, static_cast<std::size_t>(n));
    return n;
  }
  int sync() override {
    if (!pending_.empty()) chunks.push_back(std::move(pending_));
    pending_.clear();
    return 0;
  }

 private:
  std::string pending_;
};

constexpr const char* kEvent = R"({"event":"sync-queue-changed","payload":null})";

TEST(EventWithAnswerWriterTest, HeldEventsGoOutWithTheAnswerOfTheirThreadOnly) {
  ChunkBuffer buffer;
  std::ostream out(&buffer);
  ProtocolWriter writer(out);

  // Not held: each line is its own write.
  writer.write_event("sync-queue-changed", nullptr);
  writer.write_answer(1, true, ordered_json{{"a", 1}});
  ASSERT_EQ(buffer.chunks.size(), 2u);

  // Held: the event waits for the answer and goes out before it, in its
  // write; an event of another thread meanwhile is written at once.
  buffer.chunks.clear();
  writer.hold_events();
  writer.write_event("sync-queue-changed", nullptr);
  std::thread([&] { writer.write_event("other", 7); }).join();
  ASSERT_EQ(buffer.chunks.size(), 1u);
  EXPECT_EQ(buffer.chunks[0], "{\"event\":\"other\",\"payload\":7}\n");
  writer.write_answer_text("s1", R"({"id":"x"})");
  writer.release_events();
  ASSERT_EQ(buffer.chunks.size(), 2u);
  EXPECT_EQ(buffer.chunks[1], std::string(kEvent) + "\n" + R"({"id":"s1","ok":{"id":"x"}})" + "\n");

  // Released without an answer on this thread: the kept events are written
  // then, and nothing is held afterwards.
  buffer.chunks.clear();
  writer.hold_events();
  writer.write_event("a", 1);
  writer.write_event("b", 2);
  EXPECT_TRUE(buffer.chunks.empty());
  writer.release_events();
  writer.write_event("c", 3);
  ASSERT_EQ(buffer.chunks.size(), 2u);
  EXPECT_EQ(buffer.chunks[0], "{\"event\":\"a\",\"payload\":1}\n{\"event\":\"b\",\"payload\":2}\n");
  EXPECT_EQ(buffer.chunks[1], "{\"event\":\"c\",\"payload\":3}\n");
}

// The dispatcher gathers around the body of a command registered as
// answering right after its events, on the body's thread, and only there.
TEST(EventWithAnswerDispatchTest, OnlyABodyThatAnswersRightAfterItsEventsIsGathered) {
  commands::testing::reset_commands();
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> seen;
  auto note = [&](std::string what) {
    std::lock_guard lock(mutex);
    seen.push_back(std::move(what));
    changed.notify_all();
  };
  // "get_sales" and "delete_sale" are Task commands of the catalogue.
  ASSERT_TRUE(commands::register_command(
      "get_sales", [&](const commands::Arguments&) { note("body gathered"); return commands::reply_null(); },
      commands::AnswerTiming::RightAfterEvents));
  ASSERT_TRUE(commands::register_command("delete_sale", [&](const commands::Arguments&) {
    note("body plain");
    return commands::reply_null();
  }));
  for (const char* name : {"get_sales", "delete_sale"}) {
    seen.clear();
    std::thread::id body_thread;
    commands::Responder responder(
        name, [&](const commands::Reply&) { note("answer"); }, {},
        commands::Responder::Gathering{[&] {
                                         body_thread = std::this_thread::get_id();
                                         note("hold");
                                       },
                                       [&] {
                                         EXPECT_EQ(body_thread, std::this_thread::get_id());
                                         note("release");
                                       }});
    ASSERT_TRUE(commands::dispatch_command(name, json::object(), std::move(responder)));
    std::unique_lock lock(mutex);
    const std::size_t expected = std::string(name) == "get_sales" ? 4u : 2u;
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return seen.size() >= expected; })) << name;
    if (expected == 4u) {
      EXPECT_EQ(seen, (std::vector<std::string>{"hold", "body gathered", "answer", "release"}));
    } else {
      EXPECT_EQ(seen, (std::vector<std::string>{"body plain", "answer"}));
    }
  }
  commands::testing::reset_commands();
}

// `belmo --headless` whose standard output is a socket of sequenced
// packets: each write of the program is read as one packet, kept whole.
class RawHeadless {
 public:
  explicit RawHeadless(const std::string& data_home) {
    int in[2], out[2];
    if (pipe(in) != 0 || socketpair(AF_UNIX, SOCK_SEQPACKET, 0, out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&actions, fd);
    std::vector<std::string> env_texts;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      if (entry.rfind("XDG_DATA_HOME=", 0) == 0 || entry.rfind("BELMO_ENV=", 0) == 0) continue;
      env_texts.push_back(std::move(entry));
    }
    env_texts.push_back("XDG_DATA_HOME=" + data_home);
    std::vector<char*> envp;
    for (auto& t : env_texts) envp.push_back(t.data());
    envp.push_back(nullptr);
    std::string program = BELMO_EXE, flag = "--headless";
    char* argv[] = {program.data(), flag.data(), nullptr};
    const int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
    if (spawned != 0) throw std::runtime_error("spawn");
    signal(SIGPIPE, SIG_IGN);
  }
  ~RawHeadless() {
    close(in_);
    close(out_);
    for (int i = 0; i < 500 && waitpid(pid_, nullptr, WNOHANG) != pid_; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (waitpid(pid_, nullptr, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  RawHeadless(const RawHeadless&) = delete;
  RawHeadless& operator=(const RawHeadless&) = delete;

  void send(const json& request) {
    const std::string text = request.dump() + "\n";
    ASSERT_EQ(write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // Reads until a line starting with `{"id":<id>,` has come; false at the
  // time-out. Every write read is kept whole in `reads`.
  bool read_until_answer(const std::string& id) { return read_until_line_start("{\"id\":" + json(id).dump() + ","); }
  // Reads until a line starting with `head` has come, since the start.
  bool read_until_line_start(const std::string& head) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (all_.find("\n" + head) != std::string::npos || all_.rfind(head, 0) == 0) return true;
      pollfd fd{out_, POLLIN, 0};
      if (poll(&fd, 1, 1000) <= 0) continue;
      char buffer[65536];
      const ssize_t n = read(out_, buffer, sizeof buffer);
      if (n <= 0) return false;
      reads.emplace_back(buffer, static_cast<std::size_t>(n));
      all_.append(buffer, static_cast<std::size_t>(n));
    }
    return false;
  }

  std::vector<std::string> reads;

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string all_;
};

TEST(EventWithAnswerHeadlessTest, ASalesEventAndItsAnswerComeInOneWrite) {
  support::TempAppDir app(support::TempAppDir::Options{});
  RawHeadless child(app.root().string());
  child.send({{"id", "open"}, {"cmd", "switch_local_business"}, {"args", {{"businessId", "biz-1"}}}});
  ASSERT_TRUE(child.read_until_answer("open"));
  // The start-up migration tells the front end once that the queue may have
  // changed, whenever its thread gets to it, which on a busy machine can be
  // in the middle of the first sale: it is waited for, so that the only
  // event a sale can meet is its own.
  ASSERT_TRUE(child.read_until_line_start(kEvent));
  seed_coffee_product(app.app_dir() / "businesses" / "biz-1" / "database.sqlite");
  // Signed out: the sale's one event is its "sync-queue-changed". Each
  // sale is sent once the one before is answered, and read as it comes.
  constexpr int kSales = 20;
  for (int i = 0; i < kSales; ++i) {
    const std::string id = "sale-" + std::to_string(i);
    child.reads.clear();
    child.send({{"id", id}, {"cmd", "create_sale"}, {"args", coffee_sale_args(1)}});
    ASSERT_TRUE(child.read_until_answer(id)) << id;
    std::string seen;
    for (const std::string& chunk : child.reads) seen += chunk;
    const std::size_t event_at = seen.find(kEvent);
    const std::size_t answer_at = seen.find("{\"id\":\"" + id + "\",\"ok\":");
    ASSERT_NE(event_at, std::string::npos) << id << ": " << seen;
    ASSERT_NE(answer_at, std::string::npos) << id;
    EXPECT_LT(event_at, answer_at) << id << ": the event comes before the answer";
    for (const std::string& chunk : child.reads) {
      if (chunk.find(kEvent) == std::string::npos) continue;
      EXPECT_NE(chunk.find("{\"id\":\"" + id + "\",\"ok\":"), std::string::npos)
          << id << ": the event was written without its answer: " << chunk;
    }
  }
}

}  // namespace
}  // namespace belmo::app::test
