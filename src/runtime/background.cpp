#include "runtime/background.hpp"

#include <utility>

namespace belmo::runtime {

namespace {
thread_local bool t_background = false;
}  // namespace

bool runs_background_work() noexcept { return t_background; }

BackgroundWorkScope::BackgroundWorkScope(bool background) noexcept : saved_(std::exchange(t_background, background)) {}

BackgroundWorkScope::~BackgroundWorkScope() { t_background = saved_; }

}  // namespace belmo::runtime
