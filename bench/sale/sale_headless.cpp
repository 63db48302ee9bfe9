// Recording a sale through `belmo --headless`: starts the program (its
// environment is this one's: XDG_DATA_HOME a fresh folder, BELMO_API_BASE_URL
// the development backend), opens the business, writes the benchmark's
// catalogue into its database.sqlite, signs in with BELMO_BENCH_SESSION (the
// backend's session line; "null" stays signed out, so no sale is uploaded),
// then sends "create_sale" lines one by one, each sent once the previous one
// is answered. The CPU is the child's (every thread, the background pushes
// included), read from its CPU-time clock before the timed sales and, signed in, once the
// last upload row has left the queue.
//
// With --uploaded each sale is also awaited until its upload has settled
// before the next is sent: after the answer, the queue (read by this program
// on a read-only connection of its own) is looked at again at each
// "sync-queue-changed" event the till prints, until no live row is left. The
// wall time per sale is then the sale answered and uploaded.
//
// With --items N each sale has N items of the big sale (sale_data.hpp)
// instead of the two-item sale.
//
//   bench_sale_headless [--uploaded] [--items N] BELMO SALES [WARMUP]
//
// Prints one line: "sales=N wall_ms_per_sale=X cpu_ms_per_sale=Y
// p50_ms=.. p90_ms=.. p99_ms=.. queued_after=N start_epoch=S end_epoch=E"
// (the percentiles of each sale's time; the epochs, in seconds of the
// real-time clock, bound the timed sales and their uploads, to pick their
// system calls out of a trace), then the peaks of the business's logs
// (bench/wal_peak.hpp: "wal_peak_bytes=N wal_page_size=P", the same with
// "sales_" and "sync_" for sales.sqlite-wal and sync.sqlite-wal; 0 for a
// log that was never there). The logs are looked at after every answer
// (warm-up included), with --uploaded also once each upload has settled,
// and once at the end: each look is exact for the commit just made. The
// looks are the driver's own work, not the till's: their time is taken
// out of each sale's time and out of the wall time per sale.
#include "../process_cpu.hpp"
#include "../wal_peak.hpp"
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
#include <string_view>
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

  // Reads lines until the answer to `id` (events are skipped). A success
  // is known by its start and not parsed (the till writes the id, then
  // "ok"), so that the driver's own work on a large reply stays out of the
  // sale's time; it is answered as {"id": id, "ok": true}.
  nlohmann::json answer_to(const std::string& id) {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    const std::string success = "{\"id\":\"" + id + "\",\"ok\":";
    for (;;) {
      for (auto nl = buffer_.find('\n'); nl != std::string::npos; nl = buffer_.find('\n')) {
        if (nl > success.size() && buffer_.compare(0, success.size(), success) == 0) {
          buffer_.erase(0, nl + 1);
          return nlohmann::json{{"id", id}, {"ok", true}};
        }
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

  // Reads lines until one holds `text` (true) or `timeout` passes (false).
  bool wait_line_with(std::string_view text, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      for (auto nl = buffer_.find('\n'); nl != std::string::npos; nl = buffer_.find('\n')) {
        const bool found = std::string_view(buffer_).substr(0, nl).find(text) != std::string_view::npos;
        buffer_.erase(0, nl + 1);
        if (found) return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd fd{out_, POLLIN, 0};
      const int ready = poll(&fd, 1, static_cast<int>(left));
      if (ready < 0 && errno != EINTR) fail("poll");
      if (ready <= 0) continue;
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
  const double seconds = belmo_bench::process_cpu_seconds(pid);
  if (seconds < 0) fail("/proc stat");
  return seconds;
}

// A read-only connection of this program's own on the till's database,
// kept open: the live sale rows of the queue. Its reads take no write lock, so
// they leave the till's cache of the file alone.
class QueueReader {
 public:
  explicit QueueReader(const std::string& database) {
    if (sqlite3_open_v2(database.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) fail("open " + database);
    sqlite3_busy_timeout(db_, 5000);
    const char* sql = "SELECT COUNT(*) FROM outbox WHERE dead_at IS NULL AND entity = 'sale'";
    if (sqlite3_prepare_v2(db_, sql, -1, &count_, nullptr) != SQLITE_OK) {
      fail(std::string("queue count: ") + sqlite3_errmsg(db_));
    }
  }
  ~QueueReader() {
    sqlite3_finalize(count_);
    sqlite3_close(db_);
  }
  QueueReader(const QueueReader&) = delete;
  QueueReader& operator=(const QueueReader&) = delete;

  long long live_rows() {
    long long value = -1;
    if (sqlite3_step(count_) == SQLITE_ROW) value = sqlite3_column_int64(count_, 0);
    sqlite3_reset(count_);
    if (value < 0) fail(std::string("queue count: ") + sqlite3_errmsg(db_));
    return value;
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* count_ = nullptr;
};

double epoch_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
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
  bool uploaded = false;
  if (argc > 1 && std::string_view(argv[1]) == "--uploaded") {
    uploaded = true;
    ++argv;
    --argc;
  }
  int items = 2;
  if (argc > 2 && std::string_view(argv[1]) == "--items") {
    items = std::atoi(argv[2]);
    argv += 2;
    argc -= 2;
  }
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_sale_headless [--uploaded] [--items N] BELMO SALES [WARMUP]\n");
    return 2;
  }
  const int sales = std::atoi(argv[2]);
  const int warmup = argc > 3 ? std::atoi(argv[3]) : 30;
  const char* data_home = std::getenv("XDG_DATA_HOME");
  const char* session = std::getenv("BELMO_BENCH_SESSION");
  if (data_home == nullptr || session == nullptr) fail("XDG_DATA_HOME and BELMO_BENCH_SESSION must be set");
  const bool signed_in = std::string_view(session) != "null";
  if (uploaded && !signed_in) fail("--uploaded needs a session");
  const std::string folder = std::string(data_home) + "/com.belmo.dev/businesses/" BELMO_BENCH_SALE_BUSINESS;
  const std::string database = folder + "/database.sqlite";
  belmo_bench::WalPeaks wal(folder);
  // One look at the logs; its time, in ms, is added to `looking`.
  double looking = 0;
  auto look = [&] {
    const auto t0 = Clock::now();
    wal.look();
    looking += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  };

  Child child(argv[1]);
  auto opened = child.call("open", "switch_local_business", "{\"businessId\":\"" BELMO_BENCH_SALE_BUSINESS "\"}");
  if (!opened.contains("ok")) fail("switch_local_business: " + opened.dump());
  seed(database);
  if (signed_in) {
    auto login = child.call("login", "set_user_authenticated", std::string("{\"user\":") + session + "}");
    if (!login.contains("ok")) fail("set_user_authenticated: " + login.dump());
  }
  QueueReader queue(database);

  // Until the queue holds no live row (at most `limit`): the uploads of the
  // sales sent so far have settled. False when some are still queued.
  auto wait_queue_empty = [&](std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (queue.live_rows() != 0) {
      if (Clock::now() > deadline) return false;
      // Each settlement prints "sync-queue-changed" once committed; the
      // short wait only covers an event that came before the look.
      child.wait_line_with("\"sync-queue-changed\"", std::chrono::milliseconds(20));
    }
    return true;
  };

  std::string args(1 << 17, '\0');
  const std::size_t args_size = belmo_bench_sale_args(items, args.data(), args.size());
  if (args_size == 0) fail("--items takes 1 to " + std::to_string(BELMO_BENCH_BIG_ITEMS));
  args.resize(args_size);
  auto sell = [&](int n) {
    char id[32];
    std::snprintf(id, sizeof id, "sale%d", n);
    auto reply = child.call(id, "create_sale", args);
    if (!reply.contains("ok")) fail("create_sale: " + reply.dump());
    look();
    if (uploaded && !wait_queue_empty(std::chrono::seconds(10))) fail("the upload of " + std::string(id) + " did not settle");
    if (uploaded) look();
  };
  for (int i = 0; i < warmup; ++i) sell(-1 - i);
  // The warm-up's uploads are not the timed sales' cost.
  if (signed_in && !wait_queue_empty(std::chrono::seconds(10))) fail("the warm-up's uploads did not settle");

  std::vector<double> each;
  each.reserve(static_cast<std::size_t>(sales));
  const double epoch0 = epoch_seconds();
  const double cpu0 = child_cpu_seconds(child.pid());
  const auto start = Clock::now();
  looking = 0;
  for (int i = 0; i < sales; ++i) {
    const double looked = looking;
    const auto t0 = Clock::now();
    sell(i);
    each.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count() - (looking - looked));
  }
  const double wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count() - looking;
  // Signed in, the pushes of the last sales are part of their cost: wait
  // until the queue is empty (at most 10 s) before reading the CPU.
  if (signed_in) wait_queue_empty(std::chrono::seconds(10));
  const double cpu_ms = (child_cpu_seconds(child.pid()) - cpu0) * 1e3;
  const double epoch1 = epoch_seconds();
  const long long queued = queue.live_rows();
  wal.look();

  std::sort(each.begin(), each.end());
  std::printf(
      "sales=%d wall_ms_per_sale=%.4f cpu_ms_per_sale=%.4f p50_ms=%.4f p90_ms=%.4f p99_ms=%.4f queued_after=%lld "
      "start_epoch=%.6f end_epoch=%.6f %s\n",
      sales, wall_ms / sales, cpu_ms / sales, each[each.size() / 2], each[each.size() * 9 / 10],
      each[each.size() * 99 / 100], queued, epoch0, epoch1, wal.fields().c_str());
  return 0;
}
