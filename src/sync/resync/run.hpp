// The full resynchronisation run: rebuilds the open business's local
// entities from the backend's REST lists, step by step in a fixed order
// (catalogue, floor, customers, company, orders, then the sales download, the
// ingredients, recipes, the re-deduction, suppliers and expenses), with the
// business check before the first step and between steps.
//
// Called only by the gate (gate.hpp), inside a pull pass: within the pass's
// business scope, holding the read side of the business-switch lock, with
// outbox writes suppressed. Blocking.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace belmo::sync::resync {

// SALES_BOOTSTRAP_FAILED: set by a run whose sales step failed; the gate
// reads and clears it after a run that returned false. False at start.
std::atomic<bool>& sales_bootstrap_failed();

// The business check between steps: a session exists for the open business,
// it names `business` byte for byte, and no business switch is waiting.
bool business_check(const std::string& business);

// A line of the run on standard error, without colour: a step's failure or
// note. Any thread.
void step_line(std::string_view text);

// One run; true when the business check after its last step passed.
bool run_full_resync(const std::string& business, bool prune);

}  // namespace belmo::sync::resync

namespace belmo::records {
enum class SyncModule : std::uint8_t;
}  // namespace belmo::records

namespace belmo::sync::resync {

namespace testing {
// The kinds the first half reads, in the order it reads them.
std::span<const records::SyncModule> first_half_order();

// Puts `steps` in place of the second half of the run (steps 8 to 15) for
// the tests of the first half; empty restores it.
void replace_sales_and_stock_steps(std::function<bool(const std::string&, bool)> steps);
}  // namespace testing

}  // namespace belmo::sync::resync
