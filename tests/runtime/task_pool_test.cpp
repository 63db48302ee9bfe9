#include "runtime/task_pool.hpp"

#include "runtime/thread.hpp"
#include "support/captured_output.hpp"
#include "util/kill_point.hpp"

#include "eventually.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace belmo::runtime {
namespace {

using runtime_tests::eventually;
using runtime_tests::kLong;

// The stack size in effect on the calling thread.
std::size_t current_stack_size() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  std::size_t size = 0;
  pthread_attr_getstacksize(&attr, &size);
  pthread_attr_destroy(&attr);
  return size;
}

TEST(TaskPool, EveryThreadHasA16MiBStack) {
  auto pool = TaskPool::create({.workers = 2});
  ASSERT_TRUE(pool.has_value());
  std::promise<std::size_t> worker;
  std::promise<std::size_t> blocking;
  (*pool)->spawn([&] { worker.set_value(current_stack_size()); });
  (*pool)->spawn_blocking([&] { blocking.set_value(current_stack_size()); });
  EXPECT_GE(worker.get_future().get(), kTaskStackSize);
  EXPECT_GE(blocking.get_future().get(), kTaskStackSize);
}

TEST(TaskPool, DefaultsToOneWorkerPerLogicalProcessor) {
  auto pool = TaskPool::create();
  ASSERT_TRUE(pool.has_value());
  EXPECT_EQ((*pool)->worker_count(), logical_processor_count());
}

TEST(TaskPool, AnExceptionEscapingATaskIsLoggedAndTheWorkerGoesOn) {
  support::CapturedOutput output;
  auto pool = TaskPool::create({.workers = 1});
  ASSERT_TRUE(pool.has_value());
  (*pool)->spawn([] { throw std::runtime_error("fallo de prueba"); });
  (*pool)->spawn_blocking([] { throw 42; });
  std::promise<void> after;
  (*pool)->spawn([&] { after.set_value(); });
  EXPECT_EQ(after.get_future().wait_for(kLong), std::future_status::ready);
  ASSERT_TRUE(output.wait_for_line(util::log::Stream::Err, "desconocida"));
  const std::string err = output.err();
  EXPECT_NE(err.find(util::log::render(util::log::Color::Red, "Una tarea terminó con una excepción: fallo de prueba")),
            std::string::npos);
  EXPECT_NE(err.find(util::log::render(util::log::Color::Red, "Una tarea terminó con una excepción desconocida")),
            std::string::npos);
}

// The logger itself fails (no memory for the line): the task's edge still
// lets nothing out, and the worker goes on with the next task.
TEST(TaskPool, NothingGetsPastATasksEdgeWhenItsLineCannotBeWritten) {
  support::CapturedOutput output;
  util::log::set_sink([](util::log::Stream, std::string_view) { throw std::bad_alloc(); });
  auto pool = TaskPool::create({.workers = 1});
  ASSERT_TRUE(pool.has_value());
  (*pool)->spawn([] { throw std::runtime_error("fallo de prueba"); });
  (*pool)->spawn([] { throw 42; });
  (*pool)->spawn_blocking([] { throw std::bad_alloc(); });
  std::promise<void> worker_after;
  std::promise<void> blocking_after;
  (*pool)->spawn([&] { worker_after.set_value(); });
  (*pool)->spawn_blocking([&] { blocking_after.set_value(); });
  EXPECT_EQ(worker_after.get_future().wait_for(kLong), std::future_status::ready);
  EXPECT_EQ(blocking_after.get_future().wait_for(kLong), std::future_status::ready);
  pool->reset();
}

// A blocking launch whose thread cannot be started is not lost: it waits in
// the queue, also when no blocking thread is left to take it, and runs once a
// later spawn gets a thread started for it.
TEST(TaskPool, ABlockingLaunchWhoseThreadCannotStartRunsOnceALaterSpawnStartsOne) {
  support::CapturedOutput output;
  auto pool = TaskPool::create({.workers = 1});
  ASSERT_TRUE(pool.has_value());
  util::kill_point_detail::arm_fault("thread-start");  // the next start fails
  std::promise<void> ran;
  (*pool)->spawn_blocking([&] { ran.set_value(); });
  EXPECT_TRUE(output.wait_for_line(util::log::Stream::Err,
                                   "No se pudo iniciar un hilo para trabajo bloqueante: Resource temporarily unavailable"));
  EXPECT_EQ((*pool)->blocking_thread_count(), 0u);
  (*pool)->spawn([] {});
  EXPECT_EQ(ran.get_future().wait_for(kLong), std::future_status::ready);
}

// While no blocking thread can start, every launch is left queued: the
// first says why, the others say nothing, and the thread that starts again
// tells how many launches waited.
TEST(TaskPool, LaunchesLeftQueuedWhileNoThreadStartsPrintTheFailureOnceAndTheirCountAtTheEnd) {
  support::CapturedOutput output;
  auto pool = TaskPool::create({.workers = 1});
  ASSERT_TRUE(pool.has_value());
  std::promise<void> ran[3];
  for (std::promise<void>& each : ran) {
    util::kill_point_detail::arm_fault("thread-start");  // this launch's start fails
    (*pool)->spawn_blocking([&each] { each.set_value(); });
  }
  (*pool)->spawn([] {});  // starts a thread for the queue
  for (std::promise<void>& each : ran) EXPECT_EQ(each.get_future().wait_for(kLong), std::future_status::ready);
  ASSERT_TRUE(output.wait_for_line(util::log::Stream::Out,
                                   "Hilos para trabajo bloqueante de nuevo disponibles: 3 tareas esperaron en la cola"))
      << output.out();
  std::size_t failures = 0;
  for (const std::string& line : output.plain_lines(util::log::Stream::Err)) {
    failures += line.find("No se pudo iniciar un hilo para trabajo bloqueante") != std::string::npos;
  }
  EXPECT_EQ(failures, 1u) << output.err();
}

TEST(TaskPool, ARuntimeWhoseWorkerCannotStartIsNotBuilt) {
  util::kill_point_detail::arm_fault("thread-start:2");  // the second worker
  auto pool = TaskPool::create({.workers = 3});
  ASSERT_FALSE(pool.has_value());
  EXPECT_EQ(pool.error(), "Resource temporarily unavailable");
}

// One task at a time, each spawned once its worker is asleep again, runs on
// the same warm thread every time.
TEST(TaskPool, TheWorkerThatWentIdleLastTakesTheNextTask) {
  auto pool = TaskPool::create({.workers = 4});
  ASSERT_TRUE(pool.has_value());
  std::set<std::thread::id> threads;
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(eventually([&] { return (*pool)->idle_worker_count() == 4; }));
    std::promise<std::thread::id> ran;
    (*pool)->spawn([&] { ran.set_value(std::this_thread::get_id()); });
    threads.insert(ran.get_future().get());
  }
  EXPECT_EQ(threads.size(), 1u);
}

// Many spawners racing the workers as they go to sleep and wake: no task is
// left queued with every worker asleep, whether it comes from outside or
// from a task.
TEST(TaskPool, NoTaskWaitsWhileAWorkerSleeps) {
  auto pool = TaskPool::create({.workers = 3});
  ASSERT_TRUE(pool.has_value());
  TaskPool* p = pool->get();
  constexpr int kSpawners = 4;
  constexpr int kEach = 2000;
  std::atomic<int> ran{0};
  std::vector<std::thread> spawners;
  for (int s = 0; s < kSpawners; ++s) {
    spawners.emplace_back([&, s] {
      for (int i = 0; i < kEach; ++i) {
        if ((i + s) % 2 == 0) {
          p->spawn([&] { ++ran; });
        } else {
          p->spawn([&, p] { p->spawn([&] { ++ran; }); });
        }
        if (i % 64 == 0) std::this_thread::yield();  // let the workers fall asleep now and then
      }
    });
  }
  for (std::thread& t : spawners) t.join();
  EXPECT_TRUE(eventually([&] { return ran.load() == kSpawners * kEach; }));
  EXPECT_TRUE(eventually([&] { return p->idle_worker_count() == 3; }));
}

TEST(TaskPool, BlockingPoolGrowsWhileEveryThreadIsBusy) {
  auto pool = TaskPool::create({.workers = 1});
  ASSERT_TRUE(pool.has_value());
  constexpr int kTasks = 6;
  std::atomic<int> started{0};
  std::atomic<int> done{0};
  for (int i = 0; i < kTasks; ++i) {
    (*pool)->spawn_blocking([&] {
      ++started;
      // Ends only once every task runs at the same time.
      if (eventually([&] { return started.load() == kTasks; })) ++done;
    });
  }
  ASSERT_TRUE(eventually([&] { return done.load() == kTasks; }));
  EXPECT_EQ((*pool)->blocking_thread_count(), static_cast<std::size_t>(kTasks));
}

TEST(TaskPool, IdleBlockingThreadsAreReusedAndRetireAfterTheKeepAlive) {
  auto pool = TaskPool::create({.workers = 1, .blocking_keep_alive = std::chrono::seconds(1)});
  ASSERT_TRUE(pool.has_value());
  for (int i = 0; i < 3; ++i) {
    std::promise<void> ran;
    (*pool)->spawn_blocking([&] { ran.set_value(); });
    ran.get_future().wait();
    ASSERT_TRUE(eventually([&] { return (*pool)->idle_blocking_thread_count() == 1; }));
    EXPECT_EQ((*pool)->blocking_thread_count(), 1u);
  }
  EXPECT_TRUE(eventually([&] { return (*pool)->blocking_thread_count() == 0; }));
}

// After a burst, a steady trickle of blocking work runs on the thread that
// went idle last, so the others stay idle long enough to retire: were the
// idle threads to take tasks in turn, each would find work before its keep
// alive ran out, and the pool would stay at the burst's size for good.
TEST(TaskPool, AfterABurstTheBlockingPoolShrinksUnderASteadyTrickle) {
  auto pool = TaskPool::create({.workers = 1, .blocking_keep_alive = std::chrono::milliseconds(400)});
  ASSERT_TRUE(pool.has_value());
  constexpr int kBurst = 16;
  std::atomic<int> started{0};
  for (int i = 0; i < kBurst; ++i) {
    (*pool)->spawn_blocking([&] {
      ++started;
      (void)eventually([&] { return started.load() == kBurst; });  // all at once
    });
  }
  ASSERT_TRUE(eventually([&] { return (*pool)->idle_blocking_thread_count() == kBurst; }));
  // One short task every 10 ms for 2 s: 16 threads in turn would each get
  // one every 160 ms, well inside their 400 ms.
  std::set<std::thread::id> late;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < end) {
    std::promise<std::thread::id> ran;
    (*pool)->spawn_blocking([&] { ran.set_value(std::this_thread::get_id()); });
    const std::thread::id id = ran.get_future().get();
    if (end - std::chrono::steady_clock::now() < std::chrono::milliseconds(500)) late.insert(id);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_LE(late.size(), 2u) << "threads that ran the trickle's last half second";
  EXPECT_LE((*pool)->blocking_thread_count(), 3u);
}

// The process's resident anonymous memory, in KiB.
long rss_anon_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("RssAnon:")) return std::atol(line.c_str() + 8);
  }
  return -1;
}

// A burst whose work leaves its heaps full of free holes (every 64th small
// block outlives it, so no heap's top can shrink on its own): once the
// burst's threads retire, the holes are given back to the system.
TEST(TaskPool, TheBlockingThreadsThatRetireGiveTheBurstsFreeMemoryBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator keeps freed memory on its own terms";
#endif
  auto pool = TaskPool::create({.workers = 1, .blocking_keep_alive = std::chrono::milliseconds(300)});
  ASSERT_TRUE(pool.has_value());
  constexpr int kBurst = 8;
  constexpr std::size_t kBlocks = 8192, kBlockBytes = 512;  // 4 MiB a thread
  std::mutex kept_mutex;
  std::vector<void*> kept;
  std::atomic<int> started{0}, done{0};
  for (int i = 0; i < kBurst; ++i) {
    (*pool)->spawn_blocking([&] {
      ++started;
      (void)eventually([&] { return started.load() == kBurst; });  // all at once, each on its own heap
      std::vector<void*> blocks(kBlocks);
      for (void*& block : blocks) {
        block = std::malloc(kBlockBytes);
        if (block != nullptr) std::memset(block, 1, kBlockBytes);
      }
      std::lock_guard lock(kept_mutex);
      for (std::size_t b = 0; b < kBlocks; ++b) {
        if (b % 64 == 63) kept.push_back(blocks[b]);
        else std::free(blocks[b]);
      }
      ++done;
    });
  }
  ASSERT_TRUE(eventually([&] { return done.load() == kBurst; }, kLong));
  const long holding = rss_anon_kib();
  ASSERT_TRUE(eventually([&] { return (*pool)->blocking_thread_count() == 0; }, kLong));
  constexpr long kFreedKib = kBurst * (kBlocks - kBlocks / 64) * kBlockBytes / 1024;
  long after = holding;
  EXPECT_TRUE(eventually([&] { return (after = rss_anon_kib()) <= holding - kFreedKib / 2; }, std::chrono::seconds(5)))
      << "RssAnon " << holding << " kB with the holes, " << after << " kB once the threads retired; "
      << kFreedKib << " kB freed";
  for (void* block : kept) std::free(block);
}

TEST(TaskPool, BlockingLaunchesBeyondTheLimitQueueForAFreeThread) {
  auto pool = TaskPool::create({.workers = 1, .max_blocking_threads = 1});
  ASSERT_TRUE(pool.has_value());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> done{0};
  (*pool)->spawn_blocking([&, released] {
    released.wait();
    ++done;
  });
  (*pool)->spawn_blocking([&] { ++done; });
  std::this_thread::sleep_for(runtime_tests::kQuiet);
  EXPECT_EQ(done.load(), 0);
  EXPECT_EQ((*pool)->blocking_thread_count(), 1u);
  release.set_value();
  EXPECT_TRUE(eventually([&] { return done.load() == 2; }));
}

TEST(TaskPool, DestructionLetsQueuedTasksAndTheTasksTheySpawnFinish) {
  std::atomic<int> ran{0};
  {
    auto pool = TaskPool::create({.workers = 1});
    ASSERT_TRUE(pool.has_value());
    TaskPool* p = pool->get();
    for (int i = 0; i < 50; ++i) {
      p->spawn([&ran, p] {
        ++ran;
        p->spawn_blocking([&ran, p] {
          ++ran;
          p->spawn([&ran] { ++ran; });
        });
      });
    }
  }
  EXPECT_EQ(ran.load(), 150);
}

TEST(TaskPool, ProcessWidePoolIsBuiltOnFirstUse) {
  std::promise<std::size_t> stack;
  pool().spawn([&] { stack.set_value(current_stack_size()); });
  EXPECT_GE(stack.get_future().get(), kTaskStackSize);
  EXPECT_FALSE(init_pool().has_value());  // already built
}

TEST(RunOnThread, ReturnsTheResultFromAThreadWithTheRequestedStack) {
  constexpr std::size_t k8MiB = std::size_t{8} * 1024 * 1024;
  auto size = run_on_thread(k8MiB, [] { return current_stack_size(); });
  ASSERT_TRUE(size.has_value());
  EXPECT_GE(*size, k8MiB);  // the C library may hand over a larger cached stack

  auto failed = run_on_thread(k8MiB, []() -> int { throw std::runtime_error("sin contexto"); });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "sin contexto");

  int touched = 0;
  EXPECT_TRUE(run_on_thread(k8MiB, [&] { touched = 1; }).has_value());
  EXPECT_EQ(touched, 1);
}

}  // namespace
}  // namespace belmo::runtime
