// Whether recording a sale waits for the background work: the application set
// up in process as `belmo --headless` sets itself up (the same jobs, the
// headless shell writing its events to /dev/null), the business open and
// signed in against a development backend seeded with EVENTS product updates
// of another till, "create_sale" dispatched one sale after the other, each
// awaited, in three phases:
//
//   idle   IDLE sales with nothing else to do but their own pushes;
//   drain  QUEUED sales written into the queue at once (the sale, its stock
//          effect and its upload row, due now, in commits of 500 sales; the
//          drain loop woken), and
//          sales recorded until the drain loop has uploaded all of them;
//   pull   the cursor put back to 0, the pull passes run on a thread of
//          their own (one after the other, the one-second pause between
//          passes left out) until the cursor reaches the last event, and
//          sales recorded meanwhile.
//
// Each sale's time is from the dispatch to its answer.
//
//   bench_sale_busy IDLE QUEUED EVENTS
//
// Needs XDG_DATA_HOME (a fresh folder), BELMO_API_BASE_URL and
// BELMO_BENCH_SESSION (the backend's session line). Prints one line per
// phase: "phase=NAME sales=N p50_ms=.. p99_ms=.. max_ms=.. seconds=S
// cpu_seconds=C" (S: how long the drain or the pull took; the idle phase's
// own length; C: the process's user + system time over the phase, every
// thread: the sales, the background work and the watch that polls the queue
// every 5 ms), then the phase's peaks of the business's logs
// (bench/wal_peak.hpp: "wal_peak_bytes=N wal_page_size=P", the same with
// "sales_" and "sync_"), looked at when the phase starts, after every sale
// and when it ends; the looks' own CPU (this thread's clock around them) is
// taken out of C, and they come after each sale's time is taken.
#include "../sync/queued_sales.hpp"
#include "../wal_peak.hpp"
#include "dispatch_call.hpp"
#include "in_process_till.hpp"
#include "sale_data.hpp"

#include "commands/dispatcher.hpp"
#include "config/store.hpp"
#include "db/business_folder.hpp"
#include "db/connection.hpp"
#include "db/main_database.hpp"
#include "db/transaction.hpp"
#include "outbox/queue.hpp"
#include "runtime/drain_signal.hpp"
#include "sync/apply_lock.hpp"
#include "sync/runner.hpp"
#include "sync/runner_state.hpp"
#include "util/clock.hpp"
#include "util/time.hpp"

#include <nlohmann/json.hpp>

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using belmo::commands::Reply;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_sale_busy: %s\n", what.c_str());
  std::_Exit(1);
}

void must(const std::string& name, const nlohmann::json& args) {
  Reply r = call(name, args);
  if (!r) fail(name + ": " + r.error().dump());
}

const nlohmann::json& sale_args() {
  static const nlohmann::json args = nlohmann::json::parse(BELMO_BENCH_SALE_ARGS);
  return args;
}

double sell_ms() {
  const auto t0 = Clock::now();
  must("create_sale", sale_args());
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::int64_t scalar(belmo::db::Connection& c, const std::string& sql) {
  auto value = c.query_one(sql, [](const belmo::db::Row& r) { return r.get<std::int64_t>(0); });
  if (!value) fail(sql + ": " + value.error().text());
  return *value;
}

belmo::db::Connection connect() {
  auto c = belmo::db::open_database();
  if (!c) fail("database.sqlite: " + c.error().text());
  return std::move(*c);
}

std::int64_t scalar(const std::string& sql) {
  auto c = connect();
  return scalar(c, sql);
}

void settings(const std::function<void(belmo::config::Config&)>& change) {
  belmo::config::update_config([&](belmo::config::Config& c) {
    change(c);
    return true;
  });
}

double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The logs' peaks over one phase, and the CPU its looks took. Made just
// before the phase's CPU is first read: the first look is not in it.
struct PhaseLogs {
  belmo_bench::WalPeaks peaks{belmo::db::business_dir(BELMO_BENCH_SALE_BUSINESS).string()};
  double look_cpu = 0;

  PhaseLogs() { peaks.look(); }
  void look() {
    const double cpu = thread_cpu_seconds();
    peaks.look();
    look_cpu += thread_cpu_seconds() - cpu;
  }
};

// Sales recorded one after the other until `done` holds (checked between
// sales), at least one, the logs looked at after each; their times, sorted.
std::vector<double> sell_until(const std::function<bool()>& done, PhaseLogs& logs) {
  std::vector<double> each;
  do {
    each.push_back(sell_ms());
    logs.look();
  } while (!done());
  std::sort(each.begin(), each.end());
  return each;
}

void report(const char* phase, const std::vector<double>& sorted, double seconds, double cpu_from, PhaseLogs& logs) {
  logs.look();
  const double cpu = cpu_seconds() - cpu_from - logs.look_cpu;
  auto at = [&](double q) { return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(q * sorted.size()))]; };
  std::printf("phase=%s sales=%zu p50_ms=%.4f p99_ms=%.4f max_ms=%.4f seconds=%.3f cpu_seconds=%.4f %s\n", phase,
              sorted.size(), at(0.5), at(0.99), sorted.back(), seconds, cpu, logs.peaks.fields().c_str());
  std::fflush(stdout);
}

// The queue of the drain phase, as bench_sync_drain writes it: QUEUED sale
// creates stored without asking the backend, due now.
// The queued sales are written in commits of a steady load's size: written in
// one, they would take the log from its steady size to a few thousand pages
// at once, and the peak measured would be this set-up's transaction, not the
// till's.
constexpr int QUEUED_PER_COMMIT = 500;

void queue_sales(int sales) {
  auto c = belmo::db::open_database();
  if (!c) fail("database.sqlite: " + c.error().text());
  try {
    queue_bench_sales(*c, sales, QUEUED_PER_COMMIT);
  } catch (const std::exception& e) {
    fail(e.what());
  }
}

// Watches a count on a thread and a connection of its own, every 5 ms,
// until it is 0.
class CountWatch {
 public:
  explicit CountWatch(std::string sql) : sql_(std::move(sql)) {
    thread_ = std::thread([this] {
      auto c = connect();
      while (scalar(c, sql_) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      seconds_ = seconds_since(start_);
      done_ = true;
    });
  }
  ~CountWatch() { thread_.join(); }
  CountWatch(const CountWatch&) = delete;
  CountWatch& operator=(const CountWatch&) = delete;
  bool done() const { return done_.load(); }
  double seconds() const { return seconds_; }

 private:
  std::string sql_;
  Clock::time_point start_ = Clock::now();
  std::atomic<bool> done_{false};
  double seconds_ = 0;
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_sale_busy IDLE QUEUED EVENTS\n");
    return 2;
  }
  const int idle = std::atoi(argv[1]);
  const int queued = std::atoi(argv[2]);
  const std::int64_t events = std::atoll(argv[3]);
  const char* session = std::getenv("BELMO_BENCH_SESSION");
  if (session == nullptr || std::getenv("XDG_DATA_HOME") == nullptr) {
    fail("XDG_DATA_HOME and BELMO_BENCH_SESSION must be set (see bench/goals/7-busy.sh)");
  }
  const nlohmann::json user = nlohmann::json::parse(session, nullptr, false);
  if (user.is_discarded() || !user.is_object()) fail("BELMO_BENCH_SESSION is not a session");

  if (auto failed = open_bench_till()) fail(*failed);
  // A till already bootstrapped whose cursor stands past the seeded events:
  // nothing is pulled until the pull phase puts it back.
  auto caught_up = [events](belmo::config::Config& c) {
    c.sync_seq = std::max(events, c.sync_seq.value_or(0));
    c.bootstrapped = true;
    c.seq_rewind_done = true;
    c.device_id = "till-1";
  };
  settings(caught_up);
  must("set_user_authenticated", {{"user", user}});
  for (int i = 0; i < 30; ++i) sell_ms();
  // The jobs that start with the session (the notice channel, the
  // backfills) have their moment before the idle sales.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  settings(caught_up);

  {
    PhaseLogs logs;
    const double cpu = cpu_seconds();
    const auto start = Clock::now();
    int left = idle;
    const auto times = sell_until([&left] { return --left <= 0; }, logs);
    report("idle", times, seconds_since(start), cpu, logs);
  }

  {
    queue_sales(queued);
    // The queue's writing is the floor's copy of a file: not counted (the
    // log it leaves is the phase's first look).
    PhaseLogs logs;
    const double cpu = cpu_seconds();
    belmo::runtime::signal_drain();
    CountWatch drained("SELECT COUNT(*) FROM outbox WHERE entity_id LIKE 'bench-sale-%'");
    const auto times = sell_until([&drained] { return drained.done(); }, logs);
    report("drain", times, drained.seconds(), cpu, logs);
    if (scalar("SELECT COUNT(*) FROM sales WHERE id LIKE 'bench-sale-%' AND synced_at IS NULL") != 0) {
      fail("drained sales not marked synced");
    }
  }

  {
    {
      // A pass the drain phase's pushes started may still be running: it
      // holds APPLY_LOCK from its first page until it has written its own
      // cursor, which would land after this one and leave the cursor past
      // the events. Put back once no pass runs; the passes started after
      // read it.
      std::lock_guard no_pass(belmo::sync::apply_lock());
      settings([](belmo::config::Config& c) { c.sync_seq = 0; });
    }
    auto cursor = [] { return belmo::config::config_snapshot().sync_seq.value_or(0); };
    std::atomic<bool> pulled{false};
    std::string failure;
    PhaseLogs logs;
    const double cpu = cpu_seconds();
    const auto start = Clock::now();
    double seconds = 0;
    std::thread pull([&] {
      for (int pass = 0; pass < 1000 && cursor() < events; ++pass) {
        {
          std::lock_guard lock(belmo::sync::sync_runner().lock);
          belmo::sync::sync_runner().state.last_get.reset();
        }
        if (auto done = belmo::sync::sync_now(); !done) {
          failure = done.error();
          break;
        }
      }
      seconds = seconds_since(start);
      pulled = true;
    });
    const auto times = sell_until([&pulled] { return pulled.load(); }, logs);
    pull.join();
    if (!failure.empty()) fail("pull: " + failure);
    if (cursor() < events) fail("the pull stopped at " + std::to_string(cursor()));
    const std::int64_t products = scalar("SELECT COUNT(*) FROM products WHERE id LIKE 'p-seed-%'");
    if (products != events) fail(std::to_string(products) + " products stored of " + std::to_string(events));
    report("pull", times, seconds, cpu, logs);
  }
  // As `belmo --headless` ends: the background jobs are not awaited.
  std::_Exit(0);
}
