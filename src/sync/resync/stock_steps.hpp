// The second half of a full resynchronisation run: the ingredient pre-fetch
// and the time of that read, the sales download (its failure ends the run
// and records the first-download back-off), the ingredients and their
// snapshot reads, the recipes, the re-deduction of the sales that reached the
// server after the ingredient read, the suppliers and the expenses, each
// followed by the business check where the run asks for it.
//
// Called only by run_full_resync after its orders step, in its task. Blocking.
#pragma once

#include <string>

namespace belmo::sync::resync {

// Steps 8 to 15 of the run for `business`; the run's result (false when a
// check failed or the sales download failed).
bool run_sales_and_stock_steps(const std::string& business, bool prune);

}  // namespace belmo::sync::resync
