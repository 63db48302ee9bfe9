// Puts the process-wide signals, connectivity values, hooks and shell cells
// back to their start-of-process state around each test.
#pragma once

#include "runtime/connectivity.hpp"
#include "runtime/drain_signal.hpp"
#include "runtime/hooks.hpp"
#include "shell/globals.hpp"

#include <gtest/gtest.h>

namespace belmo::runtime_tests {

class ProcessStateTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }

  static void reset() {
    runtime::testing::reset_signals();
    runtime::testing::reset_connectivity();
    runtime::hooks::testing::reset_hooks();
    shell::testing::reset_globals();
  }
};

}  // namespace belmo::runtime_tests
