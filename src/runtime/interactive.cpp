/*
 * A flag per thread, swapped in and restored by scopes, so no lock is needed.
 */
#include "runtime/interactive.hpp"

#include <utility>

namespace belmo::runtime {

namespace {
thread_local bool t_interactive = false;
}  // namespace

bool runs_interactive_work() noexcept { return t_interactive; }

InteractiveScope::InteractiveScope(bool interactive) noexcept : saved_(std::exchange(t_interactive, interactive)) {}

// Must run on the constructing thread, since elsewhere it would overwrite that thread's mark.
InteractiveScope::~InteractiveScope() { t_interactive = saved_; }

}  // namespace belmo::runtime
