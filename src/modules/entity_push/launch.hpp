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

}  // namespace belmo::entity_push
