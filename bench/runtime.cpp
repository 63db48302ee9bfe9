// Costs of the task runtime's primitives: handing a task to a worker, a
// wake-one round trip between two threads, and an uncontended read lock.
#include "runtime/fair_rwlock.hpp"
#include "runtime/notify.hpp"
#include "runtime/task_pool.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

namespace {

using namespace belmo::runtime;

void BM_SpawnToWorker(benchmark::State& state) {
  auto pool = TaskPool::create({.workers = 2});
  std::atomic<long> done{0};
  long sent = 0;
  for (auto _ : state) {
    pool.value()->spawn([&done] { done.fetch_add(1, std::memory_order_relaxed); });
    ++sent;
  }
  while (done.load() != sent) std::this_thread::yield();
}
BENCHMARK(BM_SpawnToWorker);

void BM_NotifyOneRoundTrip(benchmark::State& state) {
  Notify ping;
  Notify pong;
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    while (!stop.load()) {
      if (ping.ticket().wait_for(std::chrono::milliseconds(50))) pong.notify_one();
    }
  });
  for (auto _ : state) {
    auto t = pong.ticket();
    ping.notify_one();
    t.wait();
  }
  stop = true;
  echo.join();
}
BENCHMARK(BM_NotifyOneRoundTrip);

void BM_FairReadLockUncontended(benchmark::State& state) {
  FairRwLock lock;
  for (auto _ : state) {
    auto g = lock.read();
    benchmark::DoNotOptimize(&g);
  }
}
BENCHMARK(BM_FairReadLockUncontended);

}  // namespace
