// Values that belong to the running task rather than to the process: each
// task (a thread of the pool, for the length of one task) sees its own.
// Higher layers declare one TaskLocal per value, once, for example
//
//   inline runtime::TaskLocal<std::string> kOriginBusiness;
//
// and set it for a scope with a guard, which saves the value it replaces and
// puts it back when the scope ends, so guards nest:
//
//   runtime::TaskLocal<std::string>::Guard g(kOriginBusiness, "b-1");
//   if (const std::string* origin = kOriginBusiness.get()) ...
//
// Nothing is carried across `spawn`: every task the pool runs starts with all
// values empty, and a launcher that wants a task to carry a value sets it
// inside the task. Reads and guards touch only the calling thread's context
// and need no lock. A guard must end on the thread that made it.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace belmo::runtime {

namespace detail {

struct SlotBase {
  virtual ~SlotBase() = default;
};

template <class T>
struct Slot final : SlotBase {
  std::optional<T> value;
};

// One thread's current set of task-local values, indexed by TaskLocal.
struct Context {
  std::vector<std::unique_ptr<SlotBase>> slots;
};

// The calling thread's context, made on first use (std::bad_alloc when it
// cannot be), or nullptr when it has none yet.
Context& current_context();
Context* existing_context() noexcept;
std::size_t next_local_index();

}  // namespace detail

template <class T>
class TaskLocal {
 public:
  constexpr TaskLocal() = default;
  TaskLocal(const TaskLocal&) = delete;
  TaskLocal& operator=(const TaskLocal&) = delete;

  // The current task's value, or nullptr when it has none.
  T* get() const {
    detail::Context* context = detail::existing_context();
    if (context == nullptr) return nullptr;
    const std::size_t i = index();
    if (i >= context->slots.size() || !context->slots[i]) return nullptr;
    auto& value = static_cast<detail::Slot<T>&>(*context->slots[i]).value;
    return value ? &*value : nullptr;
  }

  bool has_value() const { return get() != nullptr; }

  // Sets the value (or clears it, given std::nullopt) for the guard's life.
  class Guard {
   public:
    Guard(const TaskLocal& local, std::optional<T> value)
        : slot_(&local.slot()), saved_(std::exchange(slot_->value, std::move(value))) {}
    ~Guard() { slot_->value = std::move(saved_); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    detail::Slot<T>* slot_;
    std::optional<T> saved_;
  };

 private:
  // Indices are handed out on first use, so a TaskLocal needs no dynamic
  // initialisation and may be used from any static initialiser.
  std::size_t index() const {
    std::size_t i = index_.load(std::memory_order_acquire);
    if (i != 0) return i - 1;
    std::size_t fresh = detail::next_local_index() + 1;
    if (index_.compare_exchange_strong(i, fresh, std::memory_order_acq_rel)) return fresh - 1;
    return i - 1;  // another thread won; its index stands (ours stays unused)
  }

  detail::Slot<T>& slot() const {
    detail::Context& context = detail::current_context();
    const std::size_t i = index();
    if (i >= context.slots.size()) context.slots.resize(i + 1);
    if (!context.slots[i]) context.slots[i] = std::make_unique<detail::Slot<T>>();
    return static_cast<detail::Slot<T>&>(*context.slots[i]);
  }

  mutable std::atomic<std::size_t> index_{0};
};

// Gives the calling thread a fresh, empty task context for the scope's life
// and puts the previous one back at its end. The pool wraps every task in one;
// code that runs a piece of work "as a new task" inline may use it too.
// Opening one allocates nothing (the context is made when a value is first
// set), so it cannot fail.
class TaskContextScope {
 public:
  TaskContextScope() noexcept;
  ~TaskContextScope();
  TaskContextScope(const TaskContextScope&) = delete;
  TaskContextScope& operator=(const TaskContextScope&) = delete;

 private:
  detail::Context* saved_;
};

}  // namespace belmo::runtime
