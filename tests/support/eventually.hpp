// Polls a condition until it holds or a generous time limit passes; the limit
// only bounds a failing test. Any thread.
#pragma once

#include <chrono>
#include <thread>

namespace belmo::support {

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace belmo::support
