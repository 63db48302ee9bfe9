/*
 * Starts pthreads with a chosen stack size and runs a std::function on each, joinable or detached.
 * Both start calls go through `create`, which puts the body on the heap and passes its address to
 * `thread_main`; that entry point takes ownership of it and catches whatever escapes. A failed
 * start comes back as the system's text and leaves no thread behind. The handle of a joinable
 * thread sits in one Thread at a time, and a join or a move empties it.
 */
#include "runtime/thread.hpp"

#include "runtime/task_local.hpp"
#include "util/kill_point.hpp"
#include "util/log.hpp"
#include "util/try.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>

namespace belmo::runtime {
namespace detail {

// The bare `throw` rethrows the exception being handled, so a catch block must be active; outside
// one the call ends in std::terminate.
std::string describe_current_exception() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "excepción desconocida";
  }
}

void report_escaped_exception(const char* what_ended) noexcept {
  try {
    util::log::error("{} terminó con una excepción: {}", what_ended, describe_current_exception());
  } catch (...) {
    // The line could not be made (no memory for it): a fixed one, as it is,
    // red only where the ordinary red lines would be (a terminal).
    static constexpr char kColoured[] =
        "\x1b[31mUna excepción llegó al borde de un hilo y no se pudo describir\x1b[0m\n";
    static constexpr char kPlain[] = "Una excepción llegó al borde de un hilo y no se pudo describir\n";
    const bool coloured = util::log::colours_for(util::log::Stream::Err);
    // A direct write needs no memory of its own; the `- 1` leaves out the array's terminating
    // zero.
    ssize_t ignored = coloured ? ::write(STDERR_FILENO, kColoured, sizeof kColoured - 1)
                               : ::write(STDERR_FILENO, kPlain, sizeof kPlain - 1);
    (void)ignored;
  }
}

}  // namespace detail

namespace {

void* thread_main(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  TaskContextScope context;
  try {
    (*body)();
  } catch (...) {
    detail::report_escaped_exception("Un hilo");
  }
  return nullptr;
}

std::expected<pthread_t, std::string> create(std::size_t stack_size, std::function<void()> body, bool detached) {
  if (BELMO_FAULT_POINT_FAILS("thread-start")) return std::unexpected(std::string(std::strerror(EAGAIN)));
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return std::unexpected(std::string(std::strerror(rc)));
  int rc = pthread_attr_setstacksize(&attr, stack_size);
  if (rc == 0 && detached) rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (rc != 0) {
    pthread_attr_destroy(&attr);
    return std::unexpected(std::string(std::strerror(rc)));
  }
  // The body stays owned here until pthread_create has succeeded, so a failed start frees it on
  // return.
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  pthread_t handle{};
  rc = pthread_create(&handle, &attr, &thread_main, owned.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));
  owned.release();  // the new thread owns it now
  return handle;
}

}  // namespace

Thread::Thread(Thread&& other) noexcept : handle_(std::exchange(other.handle_, std::nullopt)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    // The thread still held is waited for first, so an assignment can block; overwriting its
    // handle would leave it impossible to join.
    join();
    handle_ = std::exchange(other.handle_, std::nullopt);
  }
  return *this;
}

Thread::~Thread() { join(); }

std::expected<Thread, std::string> Thread::start(std::size_t stack_size, std::function<void()> body) {
  auto handle = TRY(create(stack_size, std::move(body), false));
  return Thread(handle);
}

std::expected<void, std::string> Thread::start_detached(std::size_t stack_size, std::function<void()> body) {
  // The handle is dropped on purpose: a detached thread must not be joined and may already have
  // ended.
  TRY(create(stack_size, std::move(body), true));
  return {};
}

void Thread::join() {
  if (!handle_) return;
  pthread_join(*handle_, nullptr);
  handle_.reset();
}

}  // namespace belmo::runtime
