#include "modules/sales/stamp_group.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>

namespace belmo::sales {

// A push waiting for its stamp; lives on its thread's stack while it waits.
struct StampGroups::Member {
  const void* file = nullptr;
  const std::string* sale_id = nullptr;
  bool done = false;
  std::optional<std::string> error;
};

struct StampGroups::State {
  mutable std::mutex mutex;
  std::condition_variable changed;  // a commit ended
  bool running = false;             // a group's commit runs now
  std::vector<Member*> waiting;     // in order of arrival
};

StampGroups::StampGroups() : state_(std::make_unique<State>()) {}

StampGroups::~StampGroups() = default;

std::optional<std::string> StampGroups::stamp(const void* file, const std::string& sale_id, const StampCommit& commit) {
  State& s = *state_;
  Member me;
  me.file = file;
  me.sale_id = &sale_id;
  std::unique_lock lock(s.mutex);
  s.waiting.push_back(&me);
  s.changed.wait(lock, [&] { return me.done || !s.running; });
  if (me.done) return me.error;

  // No commit runs: this push leads the group of every push of its file
  // waiting now.
  s.running = true;
  std::vector<Member*> group;
  auto of_other_file = [&](Member* m) { return m->file != file; };
  for (Member* m : s.waiting) {
    if (!of_other_file(m)) group.push_back(m);
  }
  std::erase_if(s.waiting, [&](Member* m) { return !of_other_file(m); });
  lock.unlock();

  std::optional<std::string> error;
  std::exception_ptr thrown;
  try {
    std::vector<std::string> ids;
    ids.reserve(group.size());
    for (const Member* m : group) ids.push_back(*m->sale_id);
    error = commit(ids);
  } catch (const std::exception& e) {
    thrown = std::current_exception();
    error = e.what();
  } catch (...) {
    thrown = std::current_exception();
    error = "error desconocido";
  }

  lock.lock();
  for (Member* m : group) {
    m->error = error;
    m->done = true;
  }
  s.running = false;
  lock.unlock();
  // Wakes the group, and the pushes that came meanwhile: the first of them
  // to run leads the next group.
  s.changed.notify_all();
  if (thrown) std::rethrow_exception(thrown);
  return error;
}

std::size_t StampGroups::waiting() const {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  return s.waiting.size();
}

StampGroups& stamp_groups() {
  static auto* groups = new StampGroups();
  return *groups;
}

}  // namespace belmo::sales
