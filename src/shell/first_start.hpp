// The first start of a pair an update switched in, up to the point where it
// has really started: set-up done, the databases migrated, the window shown
// (in headless, the protocol about to read its first request). Only then is
// the pair the update replaced removed (shell/install_layout.hpp).
//
// A start of such a pair writes the mark versions/<version>/.first-start
// before anything else and removes it at that point. The mark holds the
// schema versions of the data folder's databases as the kept pair left them,
// and stays locked while its start runs. A start that ends before the point,
// by an exit, a crash or a kill, goes back to the kept pair:
//
// - at once, by a small watcher process forked before set-up, which sees the
//   start's end on a pipe; in window mode it then starts the kept pair;
// - or, when the watcher ended with it (a power cut), at the next start,
//   which finds the mark unlocked and goes back before set-up.
//
// Going back puts the failed version on the refused list and turns the
// launcher to the kept pair, as a refused window module does. When a database
// of the data folder now stands at a higher schema version than the mark
// recorded, the failed start migrated it and the kept pair may not read it:
// the till does not go back, says why in a red line, and keeps both pairs.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace belmo::shell {

// The databases of the data folder and their schema versions: the path below
// the data folder and its user version, one entry a file.
using SchemaVersions = std::vector<std::pair<std::string, std::int64_t>>;

struct FirstStartOptions {
  // The process's arguments, given again to the kept pair when it is started.
  int argc = 0;
  char** argv = nullptr;
  // Whether the watcher starts the kept pair after going back. A window
  // start does; a headless start's driver starts it again itself.
  bool restart_from_watcher = true;
  // Reads the schema versions of the data folder's databases.
  std::function<SchemaVersions()> read_schemas;
};

// Run by main before set-up, single-threaded, in the window and headless
// modes. Nothing when the running pair is not one an update switched in with
// another pair to go back to. May not return: a start that goes back at once
// starts the kept pair in place of this process.
void watch_first_start(const FirstStartOptions& options);

enum class FirstStartPoint {
  WindowShown,     // the window "main" shown, its set-up done
  HeadlessReady,   // set-up done, the protocol about to read its first request
};

// Run once the start has really started (see above): removes the mark, tells
// the watcher, and removes what the update kept (settle_installed_update).
// A headless start, which never loads the window module, first runs the pair
// with --check-window-module and leaves the kept pair in place when the
// module does not load, for the window's start to go back to. Any thread;
// later calls do nothing.
void first_start_reached(FirstStartPoint point);

}  // namespace belmo::shell
