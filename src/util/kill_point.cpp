#include "util/kill_point.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <string_view>

namespace belmo::util::kill_point_detail {

std::atomic<int> state{kUnread};

namespace {

// One armed point: its name and the time it acts on.
struct Armed {
  std::string name;
  long hit = 1;
  std::atomic<long> hits{0};

  // Reads "name" or "name:N" (the Nth time the point is reached, the first by
  // default); false for an empty text.
  bool read(std::string_view text) {
    if (text.empty()) return false;
    if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
      long n = 0;
      const std::string_view count = text.substr(colon + 1);
      const auto [end, error] = std::from_chars(count.data(), count.data() + count.size(), n);
      if (error == std::errc() && end == count.data() + count.size() && n >= 1) {
        hit = n;
        text = text.substr(0, colon);
      }
    }
    name.assign(text);
    return true;
  }

  // Whether this reach of `point` is the armed one.
  bool acts(const char* point) {
    if (name.empty() || name != point) return false;
    return hits.fetch_add(1, std::memory_order_acq_rel) + 1 == hit;
  }
};

std::once_flag read_once;
Armed kill_armed;
Armed fault_armed;

std::string_view variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string_view(value) : std::string_view();
}

void read_variables() {
  const bool kill = kill_armed.read(variable("BELMO_KILL_POINT"));
  const bool fault = fault_armed.read(variable("BELMO_FAULT_POINT"));
  state.store(kill || fault ? kArmed : kOff, std::memory_order_release);
}

}  // namespace

void reached(const char* name) {
  if (fault_reached(name)) throw std::bad_alloc();
  if (state.load(std::memory_order_acquire) != kArmed) return;
  if (!kill_armed.acts(name)) return;
  // A power cut: no flush, no destructor, no handler runs.
  ::kill(::getpid(), SIGKILL);
  for (;;) ::pause();
}

bool fault_reached(const char* name) noexcept {
  std::call_once(read_once, read_variables);
  if (state.load(std::memory_order_acquire) != kArmed) return false;
  return fault_armed.acts(name);
}

void arm_fault(std::string_view point) {
  std::call_once(read_once, read_variables);
  fault_armed.name.clear();
  fault_armed.hit = 1;
  fault_armed.hits.store(0, std::memory_order_release);
  if (fault_armed.read(point)) state.store(kArmed, std::memory_order_release);
}

}  // namespace belmo::util::kill_point_detail
