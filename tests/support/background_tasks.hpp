// Waiting for the work a test set off in the background: the tasks the code
// under test launched on the process-wide pool's blocking threads and did not
// wait for (the business fetch after a switch, ...). A fixture calls it before
// it tears down what those tasks read. Any thread but a pool thread.
#pragma once

#include <chrono>

namespace belmo::support {

// Waits until every blocking thread of the pool is idle and nothing is queued
// for one; false when some task still runs at the limit (the limit only
// bounds a failing test).
bool wait_for_background_tasks(std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace belmo::support
