#include "util/kill_point.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

namespace belmo::util::kill_point_detail {

std::atomic<int> state{kUnread};

namespace {

std::once_flag read_once;
std::string armed_name;
long armed_hit = 1;
std::atomic<long> hits{0};

void read_variable() {
  const char* value = std::getenv("BELMO_KILL_POINT");
  std::string_view text = value != nullptr ? std::string_view(value) : std::string_view();
  if (text.empty()) {
    state.store(kOff, std::memory_order_release);
    return;
  }
  // "name" or "name:N": the Nth time the point is reached (the first by default).
  if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
    long n = 0;
    const std::string_view count = text.substr(colon + 1);
    const auto [end, error] = std::from_chars(count.data(), count.data() + count.size(), n);
    if (error == std::errc() && end == count.data() + count.size() && n >= 1) {
      armed_hit = n;
      text = text.substr(0, colon);
    }
  }
  armed_name.assign(text);
  state.store(kArmed, std::memory_order_release);
}

}  // namespace

void reached(const char* name) noexcept {
  std::call_once(read_once, read_variable);
  if (state.load(std::memory_order_acquire) != kArmed) return;
  if (armed_name != name) return;
  if (hits.fetch_add(1, std::memory_order_acq_rel) + 1 != armed_hit) return;
  // A power cut: no flush, no destructor, no handler runs.
  ::kill(::getpid(), SIGKILL);
  for (;;) ::pause();
}

}  // namespace belmo::util::kill_point_detail
