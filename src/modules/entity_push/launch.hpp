// Starts one of the members' pushes (members.hpp) on a background task
// under the business open now, with copies of its arguments, and returns at
// once. What the push does not settle the drain uploads later.
#pragma once

#include "scope/background_task.hpp"

#include <tuple>
#include <utility>

namespace belmo::entity_push {

template <class... Params, class... Args>
void launch(void (*push)(Params...), Args&&... args) {
  scope::spawn_background_task([push, copies = std::tuple<std::decay_t<Params>...>(std::forward<Args>(args)...)]() mutable {
    std::apply(push, std::move(copies));
  });
}

// The same for a create's push, which is not started without a session for
// the open business (scope::spawn_create_upload).
template <class... Params, class... Args>
void launch_create(void (*push)(Params...), Args&&... args) {
  if (scope::create_upload_can_start()) launch(push, std::forward<Args>(args)...);
}

}  // namespace belmo::entity_push
