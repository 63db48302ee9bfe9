// Whether the calling thread runs work nobody waits for, and of which kind:
//   - background work: the long runs of writes (the drain of the upload
//     queue, the pull of remote changes, the maintenance passes);
//   - a job: the short work a command starts right after its own write and
//     nobody awaits (a sale's own upload).
// The write gate of a database file (db/connection.hpp) lets the commands'
// and the jobs' writers, in order of arrival, go ahead of the background's;
// a command's commit leaves the log's checkpoint to work marked either way.
//
// The mark is set for a scope's life with a BackgroundWorkScope or a
// JobWorkScope, which puts the previous mark back at its end, so scopes
// nest. It stays on its thread: work the thread spawns starts unmarked.
//
// unawaited_work_running: some thread of the process is marked now (read
// without ordering: a hint for who does deferred upkeep, never for safety).
//
// The orderly end (the headless session's end at a signal) closes the
// process to new work: from `begin_orderly_end` on no command begins
// (`CommandRun`), and a thread about to begin unawaited work (a job, a
// background pass) stops at its mark for the rest of the process's life,
// before it sends or writes anything. Work already begun runs to its end, so
// that an upload on its way writes its settlement; `wait_for_unawaited_work`
// waits for it. A pass that a command runs itself (a sync command's drain)
// is part of that command and runs as well.
#pragma once

#include <chrono>

namespace belmo::runtime {

enum class WorkKind : unsigned char { Command, Job, Background };

WorkKind work_kind() noexcept;
inline bool runs_background_work() noexcept { return work_kind() == WorkKind::Background; }
bool unawaited_work_running() noexcept;

class BackgroundWorkScope {
 public:
  explicit BackgroundWorkScope(bool background = true) noexcept;
  ~BackgroundWorkScope();
  BackgroundWorkScope(const BackgroundWorkScope&) = delete;
  BackgroundWorkScope& operator=(const BackgroundWorkScope&) = delete;

 protected:
  explicit BackgroundWorkScope(WorkKind kind) noexcept;

 private:
  WorkKind saved_;
};

class JobWorkScope : public BackgroundWorkScope {
 public:
  JobWorkScope() noexcept : BackgroundWorkScope(WorkKind::Job) {}
};

void begin_orderly_end() noexcept;
bool orderly_end_begun() noexcept;
// True once no unawaited work runs; false when some still runs at `deadline`.
bool wait_for_unawaited_work(std::chrono::steady_clock::time_point deadline);

// A command's run on the calling thread, for the object's life: false (the
// command must not begin) once the orderly end has begun.
class CommandRun {
 public:
  CommandRun() noexcept;
  ~CommandRun();
  CommandRun(const CommandRun&) = delete;
  CommandRun& operator=(const CommandRun&) = delete;
  explicit operator bool() const noexcept { return begun_; }

 private:
  bool begun_;
  bool saved_;
};

}  // namespace belmo::runtime
