// Recording a sale through `belmo --headless`: starts the program (its
// environment is this one's: XDG_DATA_HOME a fresh folder, BELMO_API_BASE_URL
// the development backend), opens the business, writes the benchmark's
// catalogue into its database.sqlite, signs in with BELMO_BENCH_SESSION (the
// backend's session line), then sends "create_sale" lines one by one, each
// sent once the previous one is answered. The CPU is the child's (every
// thread, the background pushes included), read from /proc before the timed
// sales and once the last upload row has left the queue.
//
//   bench_sale_headless BELMO SALES [WARMUP]
//
// Prints one line: "sales=N wall_ms_per_sale=X cpu_ms_per_sale=Y
// p50_ms=.. p90_ms=..".
#include "sale_data.hpp"

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_sale_headless: %s\n", what.c_str());
  std::exit(1);
}

class Child {
 public:
  explicit Child(const std::string& program) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) fail("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&actions, fd);
    std::vector<std::string> args = {program, "--headless"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) fail("spawn " + program);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
    signal(SIGPIPE, SIG_IGN);
  }
  ~Child() {
    if (in_ >= 0) close(in_);
    if (pid_ > 0) {
      // End of input ends the session; a child that lingers is killed.
      for (int i = 0; i < 500; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  void send(const std::string& line) {
    std::string text = line + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
      ssize_t n = write(in_, text.data() + done, text.size() - done);
      if (n <= 0) fail("the child's input closed");
      done += static_cast<std::size_t>(n);
    }
  }

  // Reads lines until the answer to `id` (events are skipped).
  nlohmann::json answer_to(const std::string& id) {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    for (;;) {
      for (auto nl = buffer_.find('\n'); nl != std::string::npos; nl = buffer_.find('\n')) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        // Events are not parsed: the answer carries the id first.
        if (line.rfind("{\"id\":", 0) != 0) continue;
        auto value = nlohmann::json::parse(line, nullptr, false);
        if (!value.is_discarded() && value.value("id", "") == id) return value;
      }
      if (Clock::now() > deadline) fail("no answer to " + id);
      pollfd fd{out_, POLLIN, 0};
      if (poll(&fd, 1, 1000) < 0 && errno != EINTR) fail("poll");
      char buf[65536];
      ssize_t n = read(out_, buf, sizeof buf);
      if (n == 0) fail("the child ended");
      if (n > 0) buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

  nlohmann::json call(const std::string& id, const std::string& cmd, const std::string& args_text) {
    send("{\"id\":\"" + id + "\",\"cmd\":\"" + cmd + "\",\"args\":" + args_text + "}");
    return answer_to(id);
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
};

// The child's user and system CPU so far, in seconds.
double child_cpu_seconds(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  std::string text(4096, '\0');
  const int fd = open(path.c_str(), O_RDONLY);
  const ssize_t n = fd >= 0 ? read(fd, text.data(), text.size()) : -1;
  if (fd >= 0) close(fd);
  text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  auto close_paren = text.rfind(')');
  if (close_paren == std::string::npos) fail("/proc stat");
  std::istringstream fields(text.substr(close_paren + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long long sql_count(const std::string& database, const char* sql) {
  sqlite3* db = nullptr;
  long long value = -1;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW) {
      value = sqlite3_column_int64(s, 0);
    }
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return value;
}

void seed(const std::string& database) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) fail("open " + database);
  sqlite3_busy_timeout(db, 5000);
  char* message = nullptr;
  if (sqlite3_exec(db, BELMO_BENCH_SALE_SEED_SQL, nullptr, nullptr, &message) != SQLITE_OK) {
    fail(std::string("seed: ") + (message ? message : "?"));
  }
  sqlite3_close(db);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_sale_headless BELMO SALES [WARMUP]\n");
    return 2;
  }
  const int sales = std::atoi(argv[2]);
  const int warmup = argc > 3 ? std::atoi(argv[3]) : 30;
  const char* data_home = std::getenv("XDG_DATA_HOME");
  const char* session = std::getenv("BELMO_BENCH_SESSION");
  if (data_home == nullptr || session == nullptr) fail("XDG_DATA_HOME and BELMO_BENCH_SESSION must be set");
  const std::string database =
      std::string(data_home) + "/com.belmo.dev/businesses/" BELMO_BENCH_SALE_BUSINESS "/database.sqlite";

  Child child(argv[1]);
  auto opened = child.call("open", "switch_local_business", "{\"businessId\":\"" BELMO_BENCH_SALE_BUSINESS "\"}");
  if (!opened.contains("ok")) fail("switch_local_business: " + opened.dump());
  seed(database);
  auto signed_in = child.call("login", "set_user_authenticated", std::string("{\"user\":") + session + "}");
  if (!signed_in.contains("ok")) fail("set_user_authenticated: " + signed_in.dump());

  const std::string args = BELMO_BENCH_SALE_ARGS;
  auto sell = [&](int n) {
    char id[32];
    std::snprintf(id, sizeof id, "sale%d", n);
    auto reply = child.call(id, "create_sale", args);
    if (!reply.contains("ok")) fail("create_sale: " + reply.dump());
  };
  for (int i = 0; i < warmup; ++i) sell(-1 - i);

  std::vector<double> each;
  each.reserve(static_cast<std::size_t>(sales));
  const double cpu0 = child_cpu_seconds(child.pid());
  const auto start = Clock::now();
  for (int i = 0; i < sales; ++i) {
    const auto t0 = Clock::now();
    sell(i);
    each.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  const double wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  // The pushes of the last sales are part of their cost: wait until the
  // queue is empty (at most 10 s) before reading the CPU.
  for (int i = 0; i < 1000 && sql_count(database, "SELECT COUNT(*) FROM outbox WHERE dead_at IS NULL") != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const double cpu_ms = (child_cpu_seconds(child.pid()) - cpu0) * 1e3;
  const long long queued = sql_count(database, "SELECT COUNT(*) FROM outbox WHERE dead_at IS NULL");

  std::sort(each.begin(), each.end());
  std::printf("sales=%d wall_ms_per_sale=%.4f cpu_ms_per_sale=%.4f p50_ms=%.4f p90_ms=%.4f queued_after=%lld\n",
              sales, wall_ms / sales, cpu_ms / sales, each[each.size() / 2], each[each.size() * 9 / 10], queued);
  return 0;
}
