// Whether the calling thread runs work a person waits for (a command's body)
// or background work (the drain, the pull, the archive passes, the uploads).
// The write gate of a database file (db/connection.hpp) lets the writers of
// interactive work go ahead of background ones.
//
// The task pool's workers run interactive work: they run the commands the
// dispatcher does not answer on its caller's thread, and nothing else. Any
// other thread (the pool's blocking threads, threads of their own) runs
// background work unless it opens an InteractiveScope, which sets the mark
// of the calling thread for the scope's life and puts the previous one back
// at its end, so scopes nest. The mark stays on its thread: work the thread
// spawns starts with its own thread's mark.
#pragma once

namespace belmo::runtime {

bool runs_interactive_work() noexcept;

class InteractiveScope {
 public:
  explicit InteractiveScope(bool interactive = true) noexcept;
  ~InteractiveScope();
  InteractiveScope(const InteractiveScope&) = delete;
  InteractiveScope& operator=(const InteractiveScope&) = delete;

 private:
  bool saved_;
};

}  // namespace belmo::runtime
