/*
 * Turns an outcome into its name and reads the running task's print flag.
 */
#include "sync/outcome.hpp"

namespace belmo::sync {

std::string_view outcome_name(ApplyOutcome outcome) {
  switch (outcome) {
    case ApplyOutcome::Applied: return "Applied";
    case ApplyOutcome::Skipped: return "Skipped";
    case ApplyOutcome::Deferred: return "Deferred";
    case ApplyOutcome::Parked: return "Parked";
    case ApplyOutcome::NotParked: return "NotParked";
  }
  // Reached only by a value outside the enumerators, such as a cast integer.
  return "Unknown";
}

bool prints_suppressed() {
  const bool* set = kPrintsSuppressed.get();
  return set != nullptr && *set;
}

}  // namespace belmo::sync
