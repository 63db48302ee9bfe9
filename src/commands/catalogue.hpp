// The catalogue of the named commands the front end invokes: each name, how
// it runs (as a task on the runtime's workers; as a short task, which does
// only a few milliseconds of local work and may run on the thread that
// delivered it when that thread would only wait for it (see `Placement` in
// dispatcher.hpp); as a long wait on a thread of its own, for a command that
// may wait minutes for the user; or at once on the thread that delivered the
// invocation) and its area. The dispatcher accepts only these names; the
// subsystems register a body for each as they are built.
//
// Constant data: any thread.
#pragma once

#include <span>
#include <string_view>

namespace belmo::commands {

enum class CommandMode { Task, ShortTask, LongWait, Synchronous };

struct CatalogueEntry {
  std::string_view name;
  CommandMode mode;
  std::string_view area;
};

std::span<const CatalogueEntry> command_catalogue();

// The entry of `name` (exact match), or nullptr.
const CatalogueEntry* find_catalogue_entry(std::string_view name);

}  // namespace belmo::commands
