// Whether the calling thread runs background work: the long runs of writes
// nobody waits for (the drain of the upload queue, the pull of remote
// changes, the maintenance passes). The write gate of a database file (db/connection.hpp) lets
// every other writer (a command's, a sale's own upload) go ahead of them.
//
// The mark is set for a scope's life with a BackgroundWorkScope, which puts
// the previous mark back at its end, so scopes nest. It stays on its thread:
// work the thread spawns starts unmarked.
#pragma once

namespace belmo::runtime {

bool runs_background_work() noexcept;

class BackgroundWorkScope {
 public:
  explicit BackgroundWorkScope(bool background = true) noexcept;
  ~BackgroundWorkScope();
  BackgroundWorkScope(const BackgroundWorkScope&) = delete;
  BackgroundWorkScope& operator=(const BackgroundWorkScope&) = delete;

 private:
  bool saved_;
};

}  // namespace belmo::runtime
