/*
 * Wraps each command that arrives from the window in a closure that builds a responder, hands the
 * command to the dispatcher by name and passes the outcome to the completion that came with it.
 * Replies, errors and ready-made texts each take their own route into that completion. A runner
 * defined here executes posted closures one after another on a single detached thread, with a
 * mutex and a condition variable guarding its queue.
 */
#include "app/window_commands.hpp"

#include "commands/dispatcher.hpp"
#include "runtime/thread.hpp"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace belmo::app {

namespace {

// One thread that runs the synchronous commands in arrival order.
class SerialRunner {
 public:
  void post(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    // The flag is tested and set under the same lock as the push, so two first callers cannot both
    // start a thread.
    if (!started_) {
      started_ = true;
      (void)runtime::Thread::start_detached(runtime::kTaskStackSize, [this] { run(); });
    }
    queue_.push_back(std::move(work));
    changed_.notify_one();
  }

 private:
  [[noreturn]] void run() {
    for (;;) {
      std::function<void()> work;
      {
        std::unique_lock lock(mutex_);
        // The predicate is tested before sleeping and after each wake-up, so work queued before
        // the thread got here is found without a notification, and a spurious wake-up never
        // reaches front() on an empty queue.
        changed_.wait(lock, [&] { return !queue_.empty(); });
        work = std::move(queue_.front());
        queue_.pop_front();
      }
      // Runs after the inner block has released the mutex, so others can post while a command is
      // busy. The next item is taken only once this one returns.
      work();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> queue_;
  bool started_ = false;
};

SerialRunner& serial_runner() {
  // Never deleted, because the detached thread goes on using the mutex and the queue; a static
  // object would be destroyed under it at exit.
  static SerialRunner* runner = new SerialRunner;  // lives as long as the process
  return *runner;
}

}  // namespace

shell::CommandHandler window_command_handler() {
  return [](std::string name, nlohmann::ordered_json args, shell::CommandCompletion done) {
    // Mutable because the arguments are moved out when it runs, so one closure serves for one
    // call.
    auto dispatch = [name = std::move(name), args = std::move(args), done = std::move(done)]() mutable {
      commands::Responder responder(
          name,
          [done](const commands::Reply& reply) {
            done(reply ? shell::ok_reply(*reply) : shell::error_reply(reply.error()));
          },
          [done](std::string_view text) { done(shell::PageAnswer::ok_text(text)); });
      // False means that nothing took the command, so the error has to be answered here or the
      // page would get no reply.
      if (!commands::dispatch_command(name, std::move(args), responder)) {
        responder.answer(std::unexpected(commands::command_not_found(name)));
      }
    };
    const commands::CatalogueEntry* entry = commands::find_catalogue_entry(name);
    if (entry != nullptr && entry->mode == commands::CommandMode::Synchronous) {
      serial_runner().post(std::move(dispatch));
    } else {
      dispatch();  // matches the name and starts the task at once
    }
  };
}

}  // namespace belmo::app
