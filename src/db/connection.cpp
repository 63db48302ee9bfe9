#include "db/connection.hpp"

#include "db/write_gate.hpp"
#include "runtime/background.hpp"
#include "util/private_files.hpp"
#include "util/try.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

namespace belmo::db {

namespace detail {

struct CachedEntry {
  Statement stmt;
  std::string_view text;  // the cache's key (the node's own copy of the SQL)
  bool in_use = false;
  bool orphan = false;  // its cache is gone: the lease frees it
  bool names_level = false;  // its text names "synchronous"
  std::uint64_t last_used = 0;
};

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

// Most callers name their SQL by a literal, the same bytes at the same
// address on every call: a table keyed by the text's address finds their
// entry without hashing the whole text (a few hundred bytes) each time. The
// address only finds a candidate; the text is still compared, so a string
// freed and another made at the same address is never taken for it. The
// table is keyed by the whole address, not by a slot of it: where the
// process was loaded moves the literals' addresses at every start, and two
// literals sharing a slot would push each other out, in one start and not
// in the next. Texts made anew at each call add an address each time, so
// the table is emptied once it holds kNearMost of them; the literals come
// back at their next use.
struct StatementCache {
  static constexpr std::size_t kNearMost = 4 * STATEMENT_CACHE_SIZE;
  std::unordered_map<std::string, std::unique_ptr<CachedEntry>, TextHash, std::equal_to<>> entries;
  std::uint64_t clock = 0;
  std::unordered_map<const char*, CachedEntry*> near;

  CachedEntry* find_near(std::string_view sql) const {
    const auto n = near.find(sql.data());
    if (n == near.end() || n->second->text != sql) return nullptr;
    return n->second;
  }
  void remember(std::string_view sql, CachedEntry* entry) {
    if (near.size() >= kNearMost && !near.contains(sql.data())) near.clear();
    near.insert_or_assign(sql.data(), entry);
  }
  // Before `entry` leaves the map.
  void forget(const CachedEntry* entry) {
    std::erase_if(near, [entry](const auto& n) { return n.second == entry; });
  }
};

// The turn is kept by hand (holder and depth under `mutex`) rather than by a
// recursive timed mutex, so that the wait is an ordinary condition-variable
// wait that every thread checker understands, and so that a freed turn can
// wake the interactive writer waiting first rather than any waiter.
//
// A freed turn is kept for the writer (or the kind of writer) it was freed
// for, and taken by that writer when it wakes; the background writers take
// a turn kept for them as they find it, a running one at once. Handing
// every turn over to one chosen waiter would make each background writer
// wait for the one before it to be woken and scheduled, and a busy
// background would then crawl in a convoy.
struct WriteGate {
  // An interactive writer waiting for the turn; lives on its thread's stack
  // while it is queued.
  struct Waiter {
    std::condition_variable told;  // told when the turn is freed for it
    bool command = true;           // a command's writer, not a job's (runtime/background.hpp)
  };

  std::mutex mutex;
  // The thread holding the turn (read without the lock to tell whether the
  // caller holds it) and how deep; changed under `mutex`.
  std::atomic<std::thread::id> owner{};
  int depth = 0;
  // The interactive writers waiting, in order of arrival; under `mutex`.
  std::deque<Waiter*> interactive;
  // The background writers waiting, and their wake-up; under `mutex`.
  int background = 0;
  std::condition_variable freed;
  // Turns freed for interactive writers in a row while a background writer
  // waited, and whether the free turn is the background writers' now;
  // under `mutex`.
  int passed = 0;
  bool background_turn = false;
  // Threads waiting for the turn now, changed under `mutex` so that
  // `waited`, told each time one of them stops waiting, misses none.
  std::condition_variable waited;
  std::atomic<int> waiting{0};
  // How many writers have begun waiting for the turn, and how many of them
  // have stopped (taken it or given up); under `mutex`.
  std::uint64_t arrived = 0;
  std::uint64_t left = 0;
  // The commands' writers waiting; changed under `mutex`, read without it
  // by checkpoint_on_commit.
  std::atomic<int> commands_waiting{0};

  // The file's log copier (set_log_copier), under `copier_mutex`, which the
  // asking commit holds while it asks so that a copier is never asked once
  // it was cleared.
  std::mutex copier_mutex;
  bool (*copier_ask)(void*, int) noexcept = nullptr;
  void* copier_context = nullptr;

  // With `mutex` held.
  void take(std::thread::id me) {
    // One thread holds the turn; only the holder takes it again.
    assert(depth == 0 || owner.load(std::memory_order_relaxed) == me);
    if (depth++ == 0) owner.store(me, std::memory_order_relaxed);
  }

  // With `mutex` held: whether the free turn is for the waiter `w` (an
  // interactive one) or, for null, for the background writers waiting.
  bool free_for(const Waiter* w) const {
    if (depth != 0) return false;
    if (w != nullptr) return !background_turn && interactive.front() == w;
    return background_turn || interactive.empty();
  }

  // With `mutex` held: whether a writer that comes now takes the turn at
  // once: it is free and not kept for a writer that waits for it first (an
  // interactive one, or the background writers whose turn it is).
  bool free_to_come(bool interactive_writer) const {
    if (depth != 0) return false;
    return interactive_writer ? !background_turn : background_turn || interactive.empty();
  }

  // With `mutex` held: queues an interactive writer.
  void enqueue(Waiter* w) {
    if (w->command) commands_waiting.fetch_add(1, std::memory_order_relaxed);
    interactive.push_back(w);
  }

  void dequeue(Waiter* w) {
    const auto queued = std::find(interactive.begin(), interactive.end(), w);
    assert(queued != interactive.end());  // a waiter leaves the queue once
    interactive.erase(queued);
    if (w->command) commands_waiting.fetch_sub(1, std::memory_order_relaxed);
  }

  // With `mutex` held, the turn just freed: keeps it for the first
  // interactive writer waiting and wakes it, or for the background writers
  // when none waits. After INTERACTIVE_TURNS_AHEAD turns kept for
  // interactive writers while a background writer waited, the turn is the
  // background writers', so that a steady stream of commands cannot hold
  // the background work off for ever. Whether the background writers are to
  // be woken.
  bool pass_on() {
    assert(depth == 0 && passed <= INTERACTIVE_TURNS_AHEAD);
    if (!interactive.empty() && (background == 0 || passed < INTERACTIVE_TURNS_AHEAD)) {
      passed = background == 0 ? 0 : passed + 1;
      // Told under the lock: once the lock is free the waiter may leave,
      // taking `told` with it.
      interactive.front()->told.notify_one();
      return false;
    }
    background_turn = background > 0;
    return background_turn;
  }
};

namespace {

// The commit whose checkpoint waits for the end of its turn (see
// CheckpointAfterTurn): its gate and connection, and whether it asked for
// one. A passive checkpoint takes no write lock, so a writer that takes the
// turn meanwhile appends to the log while it copies.
struct DeferredCheckpoint {
  const WriteGate* gate = nullptr;
  sqlite3* db = nullptr;
  bool wanted = false;
};
thread_local DeferredCheckpoint t_deferred_checkpoint;

// Whether the checkpoint of `db`'s log is left to the end of the commit's
// turn at `gate`: only for the commit a CheckpointAfterTurn is armed for,
// and only the main database's log, the file the gate is for.
bool defer_checkpoint(const WriteGate* gate, sqlite3* db, const char* name) {
  DeferredCheckpoint& pending = t_deferred_checkpoint;
  if (pending.db == nullptr || pending.db != db || pending.gate != gate) return false;
  if (std::strcmp(name, "main") != 0) return false;
  pending.wanted = true;
  return true;
}

// How long a restart waits for the readers of older pages of the log: long
// enough for a reader's next read to begin on the copied file instead (a
// reader of this till reads for well under a millisecond at a time), short
// enough that a writer behind the copy hardly notices it.
constexpr int RESTART_TRIES = 50;
constexpr auto RESTART_TRY_WAIT = std::chrono::microseconds(200);

// The busy handler of a restart; `context` is the gate of a writer that
// holds its turn while it waits (the copier's), which gives way as soon as
// a command's writer waits for the turn.
int wait_briefly(void* context, int tries) noexcept {
  if (tries >= RESTART_TRIES) return 0;
  const auto* gate = static_cast<const WriteGate*>(context);
  if (gate != nullptr && gate->commands_waiting.load(std::memory_order_relaxed) > 0) return 0;
  std::this_thread::sleep_for(RESTART_TRY_WAIT);
  return 1;
}

}  // namespace

int copy_log_back(sqlite3* db, const char* name, bool restart, int* log, int* copied,
                  const WriteGate* in_turn_at) noexcept {
  if (!restart) return sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, log, copied);
  // SQLite writes a log again from its start only once it was copied back
  // whole and no reader holds an older page of it; a reader that reads all
  // the time would always hold one when a writer looks. A restart
  // checkpoint waits for them (and for SQLite's write lock) a little: a
  // reader that begins meanwhile reads the copied file, not the log.
  (void)sqlite3_busy_handler(db, wait_briefly, const_cast<WriteGate*>(in_turn_at));
  const int rc = sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_RESTART, log, copied);
  (void)sqlite3_busy_timeout(db, BUSY_TIMEOUT_MS);
  return rc;
}

bool set_log_copier(WriteGate* gate, bool (*ask)(void*, int) noexcept, void* context) noexcept {
  if (gate == nullptr) return false;
  std::lock_guard lock(gate->copier_mutex);
  if (ask != nullptr && gate->copier_ask != nullptr) return false;
  gate->copier_ask = ask;
  gate->copier_context = ask != nullptr ? context : nullptr;
  return true;
}

CheckpointAfterTurn::CheckpointAfterTurn(const GateTurn& turn, sqlite3* db) noexcept {
  DeferredCheckpoint& pending = t_deferred_checkpoint;
  if (turn.gate_ == nullptr || db == nullptr || pending.db != nullptr) return;
  pending = DeferredCheckpoint{turn.gate_, db, false};
  armed_ = true;
}

CheckpointAfterTurn::~CheckpointAfterTurn() {
  if (armed_) t_deferred_checkpoint = DeferredCheckpoint{};
}

void CheckpointAfterTurn::run() noexcept {
  if (!armed_) return;
  armed_ = false;
  const DeferredCheckpoint pending = std::exchange(t_deferred_checkpoint, DeferredCheckpoint{});
  // As SQLite's own: a checkpoint that cannot finish now is retried at the
  // next commit that asks for one.
  if (pending.wanted) (void)copy_log_back(pending.db, "main", true, nullptr, nullptr);
}

GateTurn::GateTurn(WriteGate* gate) : GateTurn(gate, runtime::work_kind()) {}

GateTurn::GateTurn(WriteGate* gate, runtime::WorkKind kind) {
  if (gate == nullptr) return;
  const std::thread::id me = std::this_thread::get_id();
  const bool interactive = kind != runtime::WorkKind::Background;
  std::unique_lock lock(gate->mutex);
  if (gate->owner.load(std::memory_order_relaxed) == me || gate->free_to_come(interactive)) {
    if (gate->depth == 0 && !interactive) {
      gate->passed = 0;
      gate->background_turn = false;
    }
    gate->take(me);
    gate_ = gate;
    return;
  }
  gate->waiting.fetch_add(1, std::memory_order_relaxed);
  ++gate->arrived;
  // Past the busy time-out the writer goes on without its turn and SQLite's
  // own time-out decides, as it would without the gate.
  const auto timeout = std::chrono::milliseconds(BUSY_TIMEOUT_MS);
  bool wake_background = false;
  if (interactive) {
    WriteGate::Waiter waiter;
    waiter.command = kind == runtime::WorkKind::Command;
    gate->enqueue(&waiter);
    if (waiter.told.wait_for(lock, timeout, [&] { return gate->free_for(&waiter); })) {
      gate->take(me);
      gate_ = gate;
    }
    gate->dequeue(&waiter);
    // Given up while the turn was freed for it: the turn goes on.
    if (gate_ == nullptr && gate->depth == 0) wake_background = gate->pass_on();
  } else {
    ++gate->background;
    if (gate->freed.wait_for(lock, timeout, [gate] { return gate->free_for(nullptr); })) {
      gate->passed = 0;
      gate->background_turn = false;
      gate->take(me);
      gate_ = gate;
    }
    --gate->background;
  }
  gate->waiting.fetch_sub(1, std::memory_order_relaxed);
  ++gate->left;
  lock.unlock();
  gate->waited.notify_all();
  if (wake_background) gate->freed.notify_one();
}

GateTurn GateTurn::try_take(WriteGate* gate) {
  GateTurn turn;
  if (gate == nullptr) return turn;
  const std::thread::id me = std::this_thread::get_id();
  const bool interactive = runtime::work_kind() != runtime::WorkKind::Background;
  std::lock_guard lock(gate->mutex);
  if (gate->owner.load(std::memory_order_relaxed) != me && !gate->free_to_come(interactive)) return turn;
  if (gate->depth == 0 && !interactive) {
    gate->passed = 0;
    gate->background_turn = false;
  }
  gate->take(me);
  turn.gate_ = gate;
  return turn;
}

GateTurn& GateTurn::operator=(GateTurn&& other) noexcept {
  if (this != &other) {
    release();
    gate_ = std::exchange(other.gate_, nullptr);
  }
  return *this;
}

void GateTurn::release() {
  if (gate_ == nullptr) return;
  WriteGate* gate = std::exchange(gate_, nullptr);
  bool wake_background = false;
  {
    std::lock_guard lock(gate->mutex);
    assert(gate->depth > 0);  // this turn is one of the holder's
    if (--gate->depth == 0) {
      gate->owner.store(std::thread::id(), std::memory_order_relaxed);
      wake_background = gate->pass_on();
    }
  }
  if (wake_background) gate->freed.notify_one();
}

}  // namespace detail

namespace {

// SQLite's automatic checkpoint (a passive one, once the log holds
// LOG_COPY_PAGES pages) would run inside the commit that crosses the mark, on
// the committing thread, while that writer still holds its turn at the gate:
// a command's commit (a sale) would pay for copying back the pages its
// uploads and the background work wrote, and every writer waiting would
// wait for the copy too. A file with a log copier (db/pool.cpp) has the copy
// made there, outside every commit. A file without one (or whose copier
// could not start) has it made by its commits: while work nobody awaits runs
// (a job or background work, runtime/background.hpp) the copy is left to the
// commits of that work, which leave it for later while a command's writer
// waits at the gate; with nothing else running every commit copies as
// SQLite's own would. Past LOG_HARD_PAGES the commit that finds the log that
// long copies it, whoever it is and whatever the copier said, so that the
// log stays bounded when the copier falls behind too.
int checkpoint_on_commit(void* context, sqlite3* db, const char* name, int pages) {
  if (pages < LOG_COPY_PAGES) return SQLITE_OK;
  auto* gate = static_cast<detail::WriteGate*>(context);
  bool copier_copies = false;
  if (std::strcmp(name, "main") == 0) {
    // The copier's log is the main database's, the file the gate is for.
    std::lock_guard lock(gate->copier_mutex);
    copier_copies = gate->copier_ask != nullptr && gate->copier_ask(gate->copier_context, pages);
  }
  if (pages < LOG_HARD_PAGES) {
    if (copier_copies) return SQLITE_OK;
    if (runtime::work_kind() != runtime::WorkKind::Command) {
      if (gate->commands_waiting.load(std::memory_order_relaxed) > 0) return SQLITE_OK;
    } else if (runtime::unawaited_work_running()) {
      return SQLITE_OK;
    }
  }
  // Made once the committing writer has given its turn back, for a commit
  // armed so (CheckpointAfterTurn); as SQLite's own, a checkpoint that
  // cannot finish now (another copy runs, a reader holds the pages) is
  // retried at the next commit. The copy also has the log written again
  // from its start, waiting a little for its readers: SQLite's own would
  // leave that to a writer that finds no reader, which a till that reads
  // all the time seldom has.
  if (!detail::defer_checkpoint(gate, db, name)) (void)detail::copy_log_back(db, name, true, nullptr, nullptr);
  return SQLITE_OK;
}

// One gate per database file, for the life of the process.
detail::WriteGate* gate_for(const std::string& file) {
  static std::mutex mutex;
  static auto* gates = new std::unordered_map<std::string, std::unique_ptr<detail::WriteGate>>();
  std::lock_guard lock(mutex);
  auto& gate = (*gates)[file];
  if (!gate) gate = std::make_unique<detail::WriteGate>();
  return gate.get();
}

// The recorder of prepared texts (testing::record_prepared_sql); off it
// costs one relaxed load per prepare.
struct SqlRecorder {
  std::atomic<bool> on{false};
  std::mutex mutex;
  std::set<std::pair<std::string, std::string>> seen;
};

SqlRecorder& sql_recorder() {
  static auto* recorder = new SqlRecorder();
  return *recorder;
}

// Cache lookups of this thread that hashed their text
// (testing::statement_lookups_by_text).
thread_local std::uint64_t t_lookups_by_text = 0;

void record_sql(sqlite3* db, std::string_view sql) {
  SqlRecorder& recorder = sql_recorder();
  if (!recorder.on.load(std::memory_order_relaxed)) return;
  const char* file = sqlite3_db_filename(db, "main");
  if (file == nullptr || file[0] == '\0') return;
  std::lock_guard lock(recorder.mutex);
  recorder.seen.emplace(file, std::string(sql));
}

}  // namespace

namespace testing {

void record_prepared_sql(bool on) {
  SqlRecorder& recorder = sql_recorder();
  std::lock_guard lock(recorder.mutex);
  if (on) recorder.seen.clear();
  recorder.on.store(on);
}

std::uint64_t statement_lookups_by_text() { return t_lookups_by_text; }

std::vector<std::pair<std::string, std::string>> prepared_sql() {
  SqlRecorder& recorder = sql_recorder();
  std::lock_guard lock(recorder.mutex);
  return {recorder.seen.begin(), recorder.seen.end()};
}

}  // namespace testing

// ---- CachedStatement ----

CachedStatement::CachedStatement(detail::CachedEntry* entry) : entry_(entry), stmt_(&entry->stmt) {}

CachedStatement::CachedStatement(Statement own) : own_(std::move(own)), stmt_(&*own_) {}

CachedStatement::CachedStatement(CachedStatement&& other) noexcept
    : entry_(std::exchange(other.entry_, nullptr)), own_(std::move(other.own_)), turn_(std::move(other.turn_)) {
  stmt_ = entry_ != nullptr ? &entry_->stmt : own_ ? &*own_ : nullptr;
  other.own_.reset();
  other.stmt_ = nullptr;
}

CachedStatement::~CachedStatement() {
  if (entry_ == nullptr) {
    // Reset before the gate's turn goes: a write still stepping holds the lock.
    if (own_ && own_->handle() != nullptr) (void)sqlite3_reset(own_->handle());
    return;
  }
  sqlite3_stmt* raw = entry_->stmt.handle();
  // The reset answers the error of the last step: a statement that failed
  // is not kept for the next caller.
  const bool failed = raw != nullptr && sqlite3_reset(raw) != SQLITE_OK;
  if (raw != nullptr) sqlite3_clear_bindings(raw);
  if (entry_->orphan) {
    delete entry_;
    return;
  }
  if (failed) entry_->stmt = Statement();  // finalised; prepared again on next use
  assert(entry_->in_use);  // lent once: this lease is the one that holds it
  entry_->in_use = false;
}

namespace {

// Whether `sql` may read or set the durability level: its text names
// "synchronous" in any case.
bool names_synchronous(std::string_view sql) {
  constexpr std::string_view word = "synchronous";
  for (std::size_t at = 0; at + word.size() <= sql.size(); ++at) {
    std::size_t i = 0;
    while (i < word.size() && (sql[at + i] | 0x20) == word[i]) ++i;
    if (i == word.size()) return true;
  }
  return false;
}

bool is_memdb(sqlite3* db) {
  char* vfs_name = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_VFSNAME, &vfs_name) != SQLITE_OK || vfs_name == nullptr) {
    return false;
  }
  const bool memdb = std::strstr(vfs_name, "memdb") != nullptr;
  sqlite3_free(vfs_name);
  return memdb;
}

}  // namespace

namespace {

// A database file that is about to be created is made first with mode 0600,
// so that only the user can read it; SQLite gives its -wal, -shm and
// journal files the mode of the database file. In-memory databases and URI
// names are left to SQLite.
void create_private_database_file(const std::string& path, int flags) {
  if ((flags & SQLITE_OPEN_CREATE) == 0 || (flags & SQLITE_OPEN_MEMORY) != 0) return;
  if (path.empty() || path == ":memory:" || path.starts_with("file:")) return;
  (void)util::create_private_file(path);  // a failure shows in the open itself
}

// SQLite counts the memory it holds under one process-wide mutex taken on
// every allocation and release, which the threads of this process then
// contend for; nothing here reads that count. Set once, before SQLite's
// first use (later the setting is refused and nothing changes).
void configure_sqlite_once() {
  static const bool configured = [] {
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)configured;
}

}  // namespace

std::expected<Connection, DbError> Connection::open(const std::string& path, int flags) {
  configure_sqlite_once();
  create_private_database_file(path, flags);
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    DbError error = DbError::from_connection(db, rc);
    sqlite3_close_v2(db);
    return std::unexpected(std::move(error));
  }
  Connection connection(db);
  TRY(connection.apply_settings());
  if (!connection.is_in_memory() && !connection.is_read_only()) {
    connection.gate_ = gate_for(connection.file_name());
    // Replaces SQLite's automatic checkpoint (same mark, see above).
    sqlite3_wal_hook(db, checkpoint_on_commit, connection.gate_);
  }
  return connection;
}

std::expected<void, DbError> Connection::apply_settings() {
  sqlite3_extended_result_codes(db_, 1);
  // Waits for a lock held by another connection instead of failing at once;
  // set first so that the journal switch below waits too.
  if (const int rc = sqlite3_busy_timeout(db_, BUSY_TIMEOUT_MS); rc != SQLITE_OK) {
    return std::unexpected(DbError::from_connection(db_, rc));
  }
  if (!is_in_memory() && !is_read_only()) {
    // The pragma answers with the mode now in force; a file that cannot take
    // WAL keeps its journal, which is not an error of the open.
    auto stmt = TRY(prepare("PRAGMA journal_mode = WAL"));
    for (;;) {
      auto s = TRY(stmt.step());
      if (s == Step::Done) break;
    }
  }
  return execute("PRAGMA foreign_keys = ON");
}

Connection::Connection() = default;

Connection::Connection(sqlite3* db) : db_(db) {}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      synchronous_(std::exchange(other.synchronous_, -1)),
      cache_(std::move(other.cache_)),
      gate_(std::exchange(other.gate_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    drop_cache();
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    synchronous_ = std::exchange(other.synchronous_, -1);
    cache_ = std::move(other.cache_);
    gate_ = std::exchange(other.gate_, nullptr);
  }
  return *this;
}

Connection::~Connection() {
  drop_cache();
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

void Connection::drop_cache() {
  if (!cache_) return;
  for (auto& [sql, entry] : cache_->entries) {
    // A statement still on loan is finalised by its lease.
    if (entry->in_use) {
      entry->orphan = true;
      (void)entry.release();
    }
  }
  cache_.reset();
}

std::expected<int, DbError> Connection::synchronous_level() {
  if (synchronous_ >= 0) return synchronous_;
  auto level = TRY(query_one("PRAGMA synchronous", [](const Row& r) { return r.int64(0); }));
  synchronous_ = static_cast<int>(level);
  return synchronous_;
}

std::expected<void, DbError> Connection::set_synchronous_level(int level) {
  // Fixed texts: the level never goes into the SQL as a formatted value.
  // SQLite applies the level while it prepares the statement, and marks the
  // statement to run once: one kept in the cache would be prepared again at
  // every run, so each switch is run from its text, as execute would, without
  // a copy of the text.
  static constexpr const char* texts[] = {"PRAGMA synchronous = 0", "PRAGMA synchronous = 1",
                                          "PRAGMA synchronous = 2", "PRAGMA synchronous = 3"};
  if (level < 0 || level > 3) {
    return std::unexpected(DbError::layer(ErrorKind::Misuse, fmt::format("no synchronous level {}", level)));
  }
  if (db_ == nullptr) return std::unexpected(DbError::layer(ErrorKind::Misuse, "connection is closed"));
  synchronous_ = -1;  // unknown until the switch is done
  record_sql(db_, texts[level]);
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, texts[level], nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    DbError error = DbError::from_connection(db_, rc);
    if (message != nullptr) {
      error.message = message;
      sqlite3_free(message);
    }
    return std::unexpected(std::move(error));
  }
  synchronous_ = level;
  return {};
}

std::size_t Connection::cached_statement_count() const { return cache_ ? cache_->entries.size() : 0; }

detail::GateTurn Connection::write_turn() { return detail::GateTurn(gate_); }

bool Connection::writers_waiting() const { return waiting_writers(*this) > 0; }

std::size_t waiting_writers(const Connection& connection) {
  const detail::WriteGate* gate = connection.write_gate();
  return gate != nullptr ? static_cast<std::size_t>(gate->waiting.load(std::memory_order_relaxed)) : 0;
}

void Connection::let_waiting_writers_in(std::chrono::milliseconds at_most) {
  if (gate_ == nullptr || gate_->owner.load(std::memory_order_relaxed) == std::this_thread::get_id()) return;
  std::unique_lock lock(gate_->mutex);
  // Until as many writers have stopped waiting as had come by now: in a
  // steady stream of writers (sales and their uploads) the gate is never
  // without one waiting, and the ones that come after the call are not
  // waited for.
  const std::uint64_t came = gate_->arrived;
  gate_->waited.wait_for(lock, at_most, [this, came] { return gate_->left >= came; });
}

detail::GateTurn Connection::write_turn_for(Statement& stmt) {
  if (gate_ == nullptr || stmt.handle() == nullptr || sqlite3_get_autocommit(db_) == 0) return {};
  if (sqlite3_stmt_readonly(stmt.handle()) != 0) return {};
  return detail::GateTurn(gate_);
}

std::expected<void, DbError> Connection::execute(std::string_view sql) {
  if (db_ == nullptr) return std::unexpected(DbError::layer(ErrorKind::Misuse, "connection is closed"));
  if (names_synchronous(sql)) synchronous_ = -1;
  record_sql(db_, sql);
  const std::string text(sql);
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  DbError error = DbError::from_connection(db_, rc);
  if (message != nullptr) {
    error.message = message;
    sqlite3_free(message);
  }
  return std::unexpected(std::move(error));
}

std::expected<Statement, DbError> Connection::prepare(std::string_view sql) { return prepare_with(sql, 0); }

std::expected<CachedStatement, DbError> Connection::cached(std::string_view sql) {
  auto lent = TRY(cached_unguarded(sql));
  lent.turn_ = write_turn_for(*lent);
  return lent;
}

std::expected<CachedStatement, DbError> Connection::cached_unguarded(std::string_view sql) {
  if (db_ == nullptr) return std::unexpected(DbError::layer(ErrorKind::Misuse, "connection is closed"));
  if (!cache_) cache_ = std::make_unique<detail::StatementCache>();
  detail::StatementCache& cache = *cache_;
  detail::CachedEntry* known = cache.find_near(sql);
  if (known == nullptr) {
    ++t_lookups_by_text;
    if (auto it = cache.entries.find(sql); it != cache.entries.end()) {
      known = it->second.get();
      cache.remember(sql, known);
    }
  }
  if (known != nullptr) {
    detail::CachedEntry& entry = *known;
    if (entry.names_level) synchronous_ = -1;
    if (entry.in_use) {
      // On loan (a caller that runs the same SQL while reading its rows):
      // this caller gets a statement of its own.
      auto own = TRY(prepare_with(sql, 0));
      return CachedStatement(std::move(own));
    }
    if (!entry.stmt.valid()) {
      auto again = TRY(prepare_with(sql, SQLITE_PREPARE_PERSISTENT));
      entry.stmt = std::move(again);
    }
    entry.in_use = true;
    entry.last_used = ++cache.clock;
    return CachedStatement(&entry);
  }
  auto fresh = TRY(prepare_with(sql, SQLITE_PREPARE_PERSISTENT));
  if (cache.entries.size() >= STATEMENT_CACHE_SIZE) {
    // Full: the idle statement used longest ago makes room; with every one
    // on loan the new statement is the caller's own.
    auto oldest = cache.entries.end();
    for (auto e = cache.entries.begin(); e != cache.entries.end(); ++e) {
      if (e->second->in_use) continue;
      if (oldest == cache.entries.end() || e->second->last_used < oldest->second->last_used) oldest = e;
    }
    if (oldest == cache.entries.end()) return CachedStatement(std::move(fresh));
    cache.forget(oldest->second.get());
    cache.entries.erase(oldest);
  }
  auto entry = std::make_unique<detail::CachedEntry>();
  entry->stmt = std::move(fresh);
  entry->names_level = names_synchronous(sql);
  entry->in_use = true;
  entry->last_used = ++cache.clock;
  detail::CachedEntry* lent = entry.get();
  auto placed = cache.entries.emplace(std::string(sql), std::move(entry)).first;
  lent->text = placed->first;
  cache.remember(sql, lent);
  assert(cache.entries.size() <= STATEMENT_CACHE_SIZE);
  return CachedStatement(lent);
}

std::expected<Statement, DbError> Connection::prepare_with(std::string_view sql, unsigned flags) {
  if (db_ == nullptr) return std::unexpected(DbError::layer(ErrorKind::Misuse, "connection is closed"));
  if (sql.empty()) return std::unexpected(DbError::layer(ErrorKind::Misuse, "no SQL statement to prepare"));
  if (names_synchronous(sql)) synchronous_ = -1;
  record_sql(db_, sql);
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), flags, &raw, &tail);
  if (rc != SQLITE_OK) return std::unexpected(DbError::from_connection(db_, rc));
  Statement stmt(raw);
  if (raw == nullptr) return std::unexpected(DbError::layer(ErrorKind::Misuse, "no SQL statement to prepare"));
  // What follows the statement must not be another statement: preparing the
  // rest yields nothing for blanks and comments.
  const char* end = sql.data() + sql.size();
  if (tail != nullptr && tail < end) {
    sqlite3_stmt* next = nullptr;
    const int rest_rc = sqlite3_prepare_v2(db_, tail, static_cast<int>(end - tail), &next, nullptr);
    const bool another = rest_rc != SQLITE_OK || next != nullptr;
    if (next != nullptr) sqlite3_finalize(next);
    if (another) {
      return std::unexpected(
          DbError::layer(ErrorKind::Misuse, "Multiple statements provided: prepare takes exactly one"));
    }
  }
  return stmt;
}

std::int64_t Connection::last_insert_rowid() const { return db_ != nullptr ? sqlite3_last_insert_rowid(db_) : 0; }

std::int64_t Connection::changes() const { return db_ != nullptr ? sqlite3_changes64(db_) : 0; }

bool Connection::in_transaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

bool Connection::is_in_memory() const {
  if (db_ == nullptr) return false;
  const char* name = sqlite3_db_filename(db_, "main");
  return name == nullptr || name[0] == '\0' || is_memdb(db_);
}

bool Connection::is_read_only() const { return db_ != nullptr && sqlite3_db_readonly(db_, "main") == 1; }

std::string Connection::file_name() const {
  if (db_ == nullptr || is_in_memory()) return {};
  const char* name = sqlite3_db_filename(db_, "main");
  return name != nullptr ? name : "";
}

std::expected<void, DbError> Connection::close() {
  if (db_ == nullptr) return {};
  drop_cache();
  const int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) return std::unexpected(DbError::from_connection(db_, rc));
  db_ = nullptr;
  synchronous_ = -1;
  return {};
}

}  // namespace belmo::db
