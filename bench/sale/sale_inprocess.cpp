// Recording a sale in process: the application set up as `belmo --headless`
// sets itself up (the same jobs, the headless shell writing its events to
// /dev/null), the business open and signed in against the development
// backend, then "create_sale" dispatched as the front end calls it, one sale
// awaited before the next. Wall time and process CPU (every thread: the
// command's task and its background push) per sale.
//
//   bench_sale_inprocess --make-db PATH   creates PATH as database.sqlite of a
//                                          business (the db layer's migrations)
//                                          with the benchmark's catalogue, for
//                                          the floor program to copy
//   bench_sale_inprocess [benchmark flags] the benchmark; needs XDG_DATA_HOME
//                                          (a fresh folder), BELMO_API_BASE_URL
//                                          and BELMO_BENCH_SESSION (the
//                                          session line of belmo-dev-backend;
//                                          "null" runs signed out, so no sale
//                                          is pushed)
//
// BELMO_BENCH_SALES sets the number of timed sales (default 300);
// BELMO_BENCH_ITEMS the items of each (default 2, the two-item sale; any
// other count up to 200 takes that many items of the big sale).
#include "dispatch_call.hpp"
#include "in_process_till.hpp"
#include "sale_data.hpp"

#include "commands/dispatcher.hpp"
#include "db/connection.hpp"
#include "db/main_database.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using belmo::commands::Reply;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_sale_inprocess: %s\n", what.c_str());
  std::_Exit(1);
}

void must(const std::string& name, const nlohmann::json& args) {
  Reply r = call(name, args);
  if (!r) fail(name + ": " + r.error().dump());
}

int make_db(const std::string& path) {
  auto c = belmo::db::Connection::open(path);
  if (!c) fail("open " + path + ": " + c.error().text());
  if (auto ok = belmo::db::run_migrations(*c); !ok) fail("migrations: " + ok.error().text());
  if (auto ok = c->execute(BELMO_BENCH_SALE_SEED_SQL); !ok) fail("seed: " + ok.error().text());
  return 0;
}

const nlohmann::json& sale_args() {
  static const nlohmann::json args = [] {
    const char* given = std::getenv("BELMO_BENCH_ITEMS");
    const int items = given != nullptr ? std::atoi(given) : 2;
    std::string text(1 << 17, '\0');
    const std::size_t n = belmo_bench_sale_args(items, text.data(), text.size());
    if (n == 0) fail("BELMO_BENCH_ITEMS must be 1 to " + std::to_string(BELMO_BENCH_BIG_ITEMS));
    text.resize(n);
    return nlohmann::json::parse(text);
  }();
  return args;
}

// One invocation's answer, awaited by the caller: a flag under a mutex, the
// least a hand-off between two threads costs (a promise also wakes every
// waiter of its once-flag and of its state, two more system calls a call).
class Answer {
 public:
  void set(std::optional<std::string> error) {
    {
      std::lock_guard lock(mutex_);
      error_ = std::move(error);
      done_ = true;
    }
    ready_.notify_one();
  }
  // None on success; the error's text, or that none came within 30 s.
  std::optional<std::string> wait(const std::string& name) {
    std::unique_lock lock(mutex_);
    if (!ready_.wait_for(lock, std::chrono::seconds(30), [&] { return done_; })) return name + " did not answer";
    return std::move(error_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  bool done_ = false;
  std::optional<std::string> error_;
};

// As call_checked: only the error's text comes back, and a success written
// as text is taken as the shells take it.
std::optional<std::string> timed_call(const std::string& name, nlohmann::json args) {
  auto answer = std::make_shared<Answer>();
  belmo::commands::Responder responder(
      name, [answer](const Reply& r) { answer->set(r ? std::nullopt : std::optional<std::string>(r.error().dump())); },
      [answer](std::string_view) { answer->set(std::nullopt); });
  if (!belmo::commands::dispatch_command(name, std::move(args), std::move(responder))) {
    return "no such command: " + name;
  }
  return answer->wait(name);
}

// The front end hands its arguments over and takes the reply: neither the
// copy of the arguments each call needs nor a copy of the reply is timed.
// The copies are made before the timed loop, so that it is not paused and
// resumed at each sale (each reads the process's CPU clock, a system call
// that sums every thread's time, twice a sale).
void BM_create_sale(benchmark::State& state, long sales) {
  std::vector<nlohmann::json> copies(static_cast<std::size_t>(sales), sale_args());
  std::size_t next = 0;
  for (auto _ : state) {
    if (next == copies.size()) {
      state.SkipWithError("more iterations than prepared arguments");
      break;
    }
    if (auto failed = timed_call("create_sale", std::move(copies[next++]))) {
      state.SkipWithError(failed->c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--make-db") return make_db(argv[2]);

  const char* session = std::getenv("BELMO_BENCH_SESSION");
  if (session == nullptr || std::getenv("XDG_DATA_HOME") == nullptr) {
    fail("XDG_DATA_HOME and BELMO_BENCH_SESSION must be set (see bench/goals/1-sale.sh)");
  }
  const nlohmann::json user = nlohmann::json::parse(session, nullptr, false);
  if (user.is_discarded()) fail("BELMO_BENCH_SESSION is not JSON");
  const char* count = std::getenv("BELMO_BENCH_SALES");
  const long sales = count != nullptr ? std::strtol(count, nullptr, 10) : 300;

  if (auto failed = open_bench_till()) fail(*failed);
  must("set_user_authenticated", {{"user", user}});
  // Warm-up: the first sales fill the pools and the backend's connections.
  for (int i = 0; i < 30; ++i) must("create_sale", sale_args());

  benchmark::RegisterBenchmark("create_sale/in_process", BM_create_sale, sales)
      ->Iterations(sales)
      ->UseRealTime()
      ->MeasureProcessCPUTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::fflush(stdout);
  // As `belmo --headless` ends: the background jobs are not awaited.
  std::_Exit(0);
}
