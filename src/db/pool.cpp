#include "db/pool.hpp"

#include "db/run_mode.hpp"
#include "db/sales_database.hpp"
#include "runtime/background.hpp"
#include "runtime/thread.hpp"
#include "util/log.hpp"
#include "util/try.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

namespace belmo::db {

// ---- PooledConnection ----

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) {
    give_back();
    pool_ = std::move(other.pool_);
    connection_ = std::move(other.connection_);
    created_ = other.created_;
    writer_ = other.writer_;
    turn_ = std::move(other.turn_);
  }
  return *this;
}

PooledConnection::~PooledConnection() { give_back(); }

void PooledConnection::give_back() {
  if (!pool_) return;
  SharedPool pool = std::move(pool_);
  pool_.reset();
  pool->give_back(std::move(connection_), created_, writer_);
  turn_.release();  // after the writer is back, so the next holder finds it idle
}

std::expected<void, DbError> PooledConnection::leave_writer() {
  if (!pool_ || !writer_) return {};
  SharedPool pool = pool_;
  give_back();
  writer_ = false;
  auto other = TRY(pool->acquire());
  *this = std::move(other);
  return {};
}

std::expected<void, DbError> PooledConnection::take_writer() {
  if (!pool_ || writer_) return {};
  SharedPool pool = pool_;
  give_back();
  auto other = TRY(pool->acquire_writer());
  *this = std::move(other);
  return {};
}

void PooledConnection::discard() {
  if (!pool_) return;
  SharedPool pool = std::move(pool_);
  pool_.reset();
  (void)connection_.close();
  connection_ = Connection();
  pool->forget_one(writer_);
  turn_.release();
}

// ---- LogCopier ----

namespace {
std::atomic<testing::CopierFault> g_copier_fault{testing::CopierFault::None};
}  // namespace

void testing::set_log_copier_fault(CopierFault fault) { g_copier_fault.store(fault); }

// Copies the file's log back into the database when a commit leaves it past
// the mark, on a thread and a connection of its own, both made at the first
// ask and kept for the pool's life, so that no sale pays for copying back
// what the uploads and the background work wrote.
//
// A pass is two checkpoints. The first, passive, takes no write lock: the
// writers go on committing while it copies the bulk of the log and waits
// for the disk. What they appended meanwhile is copied by the second, made
// in a turn at the gate (a background writer's, so a waiting sale goes
// first), with nobody of this process appending: a restart checkpoint that
// copies the few pages left, waits for the disk again, and writes the log
// from its start once no reader holds an older page of it. Without that
// second step the copy would never catch up with a steady stream of
// commits, no writer would ever find the log copied whole (SQLite restarts
// a log only then), and the log would grow for ever. The first step waits
// for nothing; the second waits a few milliseconds at most for the readers
// (detail::copy_log_back), and a step that meets a reader or a writer
// outside the gate copies what it can and leaves the rest to the next pass.
// It stops waiting for the readers as soon as a sale waits for the turn.
//
// A pass that could not restart the log (a reader kept its pages) is made
// again once the log has grown by LOG_RETRY_PAGES, not at every commit, so
// that a long reader does not turn every sale into a copy.
//
// When the thread cannot be started or the connection opened, the console
// says why, once, and from then on the copier answers that it will not
// copy: the commits copy the log as they do for a file without a copier.
class LogCopier {
 public:
  LogCopier(std::string path, int flags, detail::WriteGate* gate) : path_(std::move(path)), flags_(flags), gate_(gate) {}
  LogCopier(const LogCopier&) = delete;
  LogCopier& operator=(const LogCopier&) = delete;
  ~LogCopier() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

  // The gate's hook (see set_log_copier), called under the gate's lock.
  static bool ask(void* self, int pages) noexcept { return static_cast<LogCopier*>(self)->asked(pages); }

 private:
  enum class State : unsigned char { Unstarted, Starting, Ready, Failed };
  static constexpr int LOG_RETRY_PAGES = LOG_COPY_PAGES / 4;
  static constexpr std::size_t kStackSize = std::size_t{1} << 20;

  // Whether the copy will be made.
  bool asked(int pages) noexcept {
    std::unique_lock lock(mutex_, std::defer_lock);
    try {
      lock.lock();
      if (state_ == State::Unstarted) {
        state_ = State::Starting;
        lock.unlock();
        auto thread = g_copier_fault.load() == testing::CopierFault::NoThread
                          ? std::expected<runtime::Thread, std::string>(std::unexpected("no se pudo crear (prueba)"))
                          : runtime::Thread::start(kStackSize, [this] { run(); });
        lock.lock();
        if (thread) {
          thread_ = std::move(*thread);
        } else {
          failed(lock, "un hilo propio", thread.error());
        }
      }
    } catch (...) {
      return false;
    }
    if (state_ == State::Failed) return false;
    // A log shorter than the one the last pass left was written again from
    // its start since: a new pass is due.
    if (!passing_ && (pages >= retry_at_ || pages < left_)) {
      asked_ = true;
      lock.unlock();
      wake_.notify_one();
    }
    return true;
  }

  // With `lock` held: the copier copies no more, and the console says why.
  void failed(std::unique_lock<std::mutex>& lock, const char* what, const std::string& reason) noexcept {
    state_ = State::Failed;
    lock.unlock();
    try {
      const auto name = std::filesystem::path(path_).filename().string();
      util::log::warn("[db] El registro de {} no tiene {} para copiarse ({}); lo copian las escrituras",
                      name, what, reason);
    } catch (...) {
    }
    lock.lock();
  }

  void run() noexcept {
    auto opened = g_copier_fault.load() == testing::CopierFault::NoConnection
                      ? std::expected<Connection, DbError>(std::unexpected(
                            DbError::layer(ErrorKind::Misuse, "no se pudo abrir (prueba)")))
                      : Connection::open(path_, flags_);
    std::unique_lock lock(mutex_);
    if (!opened) {
      failed(lock, "una conexión propia", opened.error().text());
      return;
    }
    Connection connection = std::move(*opened);
    state_ = State::Ready;
    for (;;) {
      wake_.wait(lock, [this] { return asked_ || stop_; });
      if (stop_) break;
      asked_ = false;
      passing_ = true;
      lock.unlock();
      const int left = copy(connection.handle());
      lock.lock();
      passing_ = false;
      left_ = left;
      retry_at_ = left == 0 ? 0 : left + LOG_RETRY_PAGES;
    }
    lock.unlock();
    (void)connection.close();
  }

  // One pass; the length of the log it leaves, 0 when it wrote it again from
  // its start (or found it empty).
  int copy(sqlite3* db) noexcept {
    int log = 0;
    int copied = 0;
    (void)detail::copy_log_back(db, "main", false, &log, &copied);
    if (log <= 0) return 0;
    // A background writer's turn: the commands' and the jobs' writers go
    // first. The thread is not marked as background work, which the orderly
    // end would wait for.
    detail::GateTurn turn(gate_, runtime::WorkKind::Background);
    if (!turn.held()) return log;
    const int rc = detail::copy_log_back(db, "main", true, &log, &copied, gate_);
    return rc == SQLITE_OK ? 0 : std::max(log, 0);
  }

  const std::string path_;
  const int flags_;
  detail::WriteGate* const gate_;
  std::mutex mutex_;
  std::condition_variable wake_;
  State state_ = State::Unstarted;
  bool asked_ = false;
  bool passing_ = false;  // a pass runs: the asks of its commits need no other
  bool stop_ = false;
  int left_ = 0;      // the log's length the last pass left, in pages
  int retry_at_ = 0;  // the length at which the next pass is due
  runtime::Thread thread_;
};

// ---- Pool ----

// The idle list has room for every connection the pool may open, so that a
// connection handed back never needs memory to be kept.
Pool::Pool(Token, PoolOptions options) : options_(std::move(options)) {
  idle_.reserve(std::max<std::size_t>(options_.limits.max_connections, 1));
}

Pool::~Pool() {
  // No commit asks once it is cleared; then the copier ends its copy.
  if (copier_) (void)detail::set_log_copier(gate_, nullptr, nullptr);
}

std::chrono::steady_clock::time_point Pool::now() const {
  return options_.clock ? options_.clock() : std::chrono::steady_clock::now();
}

std::expected<Connection, DbError> Pool::open_connection() const {
  auto connection = TRY(Connection::open(options_.path, options_.flags));
  if (options_.page_cache_kib > 0) {
    TRY(connection.execute(fmt::format("PRAGMA cache_size = -{}", options_.page_cache_kib)));
  }
  return connection;
}

std::expected<SharedPool, DbError> Pool::create(PoolOptions options) {
  if (options.limits.max_connections == 0) options.limits.max_connections = 1;
  auto pool = std::make_shared<Pool>(Token{}, std::move(options));
  // The first connection proves the file usable. A file locked elsewhere
  // (the journal switch needs a moment of exclusive access) is retried until
  // the acquire limit.
  const auto deadline = std::chrono::steady_clock::now() + pool->options_.limits.acquire_timeout;
  for (;;) {
    auto connection = pool->open_connection();
    if (connection) {
      const auto at = pool->now();
      std::lock_guard lock(pool->mutex_);
      pool->gate_ = connection->write_gate();
      pool->idle_.push_back(Idle{std::move(*connection), at, at});
      pool->open_count_ = 1;
      if (pool->gate_ != nullptr) {
        auto copier = std::make_unique<LogCopier>(pool->options_.path, pool->options_.flags, pool->gate_);
        if (detail::set_log_copier(pool->gate_, &LogCopier::ask, copier.get())) pool->copier_ = std::move(copier);
      }
      return pool;
    }
    if (!connection.error().is_busy() || std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(std::move(connection.error()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void Pool::take_expired(std::vector<Connection>& closed) {
  const auto at = now();
  const auto& limits = options_.limits;
  auto expired = [&](const Idle& idle) {
    return at - idle.idle_since >= limits.idle_timeout || at - idle.created >= limits.max_lifetime;
  };
  for (auto it = idle_.begin(); it != idle_.end();) {
    if (expired(*it)) {
      closed.push_back(std::move(it->connection));
      it = idle_.erase(it);
      --open_count_;
    } else {
      ++it;
    }
  }
  if (writer_ && expired(*writer_)) {
    closed.push_back(std::move(writer_->connection));
    writer_.reset();
    --open_count_;
  }
}

void Pool::reap() {
  std::vector<Connection> closed;
  {
    std::lock_guard lock(mutex_);
    take_expired(closed);
    if (!closed.empty()) changed_.notify_all();
  }
}

namespace {

// A connection is handed out only when it is open and holds no transaction
// left open by its last user. Both are asked of the handle itself: a
// statement run to prove an open handle answers (as "SELECT 1" once did)
// can fail only where every statement of the next user would, and it cost
// a step and a reset on every lease.
bool usable(Connection& connection) { return connection.is_open() && !connection.in_transaction(); }

}  // namespace

std::expected<PooledConnection, DbError> Pool::acquire() {
  const auto deadline = std::chrono::steady_clock::now() + options_.limits.acquire_timeout;
  std::vector<Connection> closed;  // closed once the lock is released
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  queue_.push_back(ticket);

  auto leave_queue = [&] {
    queue_.erase(std::find(queue_.begin(), queue_.end(), ticket));
    changed_.notify_all();
  };

  for (;;) {
    const bool ready = changed_.wait_until(lock, deadline, [&] {
      if (queue_.front() != ticket) return false;
      take_expired(closed);
      return !idle_.empty() || open_count_ < options_.limits.max_connections || writer_.has_value();
    });
    if (!ready) {
      leave_queue();
      return std::unexpected(DbError::layer(
          ErrorKind::PoolTimeout, "pool timed out while waiting for an open connection"));
    }

    // First in line, so no one else takes a connection while this caller
    // tests or opens one outside the lock.
    if (!idle_.empty()) {
      Idle idle = std::move(idle_.back());
      idle_.pop_back();
      lock.unlock();
      closed.clear();
      if (usable(idle.connection)) {
        lock.lock();
        leave_queue();
        return PooledConnection(shared_from_this(), std::move(idle.connection), idle.created);
      }
      idle.connection = Connection();
      lock.lock();
      --open_count_;
      continue;
    }

    if (open_count_ >= options_.limits.max_connections) {
      // Nothing else to lend: the idle writer serves as any connection.
      Idle idle = std::move(*writer_);
      writer_.reset();
      writer_lent_ = true;
      lock.unlock();
      closed.clear();
      if (usable(idle.connection)) {
        lock.lock();
        leave_queue();
        return PooledConnection(shared_from_this(), std::move(idle.connection), idle.created, true);
      }
      idle.connection = Connection();
      lock.lock();
      writer_lent_ = false;
      --open_count_;
      continue;
    }

    ++open_count_;
    lock.unlock();
    closed.clear();
    auto connection = open_connection();
    const auto created = now();
    lock.lock();
    leave_queue();
    if (!connection) {
      --open_count_;
      return std::unexpected(std::move(connection.error()));
    }
    return PooledConnection(shared_from_this(), std::move(*connection), created);
  }
}

std::expected<PooledConnection, DbError> Pool::acquire_writer() {
  // The turn first: whoever holds it may take the writer, so another thread
  // can hold the writer only past a gate that timed out, or as a reader.
  detail::GateTurn turn(gate_);
  std::vector<Connection> closed;  // closed once the lock is released
  std::unique_lock lock(mutex_);
  take_expired(closed);
  // Lends `idle` as the writer when it still works; otherwise closes it and,
  // under the lock again, gives its place back.
  auto lend = [&](Idle idle) -> std::optional<PooledConnection> {
    writer_lent_ = true;
    lock.unlock();
    closed.clear();
    if (usable(idle.connection)) {
      return PooledConnection(shared_from_this(), std::move(idle.connection), idle.created, true, std::move(turn));
    }
    idle.connection = Connection();
    lock.lock();
    writer_lent_ = false;
    --open_count_;
    changed_.notify_all();
    return std::nullopt;
  };
  while (writer_) {
    Idle idle = std::move(*writer_);
    writer_.reset();
    if (auto lent = lend(std::move(idle))) return std::move(*lent);
  }
  if (!writer_lent_ && queue_.empty()) {
    // No writer yet (or it was closed): the most recently returned idle
    // connection becomes it, or a new one while there is room. Callers
    // waiting in acquire keep their turn at the others.
    if (!idle_.empty()) {
      Idle idle = std::move(idle_.back());
      idle_.pop_back();
      if (auto lent = lend(std::move(idle))) return std::move(*lent);
    } else if (open_count_ < options_.limits.max_connections) {
      ++open_count_;
      writer_lent_ = true;
      lock.unlock();
      closed.clear();
      auto connection = open_connection();
      const auto created = now();
      if (connection) {
        return PooledConnection(shared_from_this(), std::move(*connection), created, true, std::move(turn));
      }
      lock.lock();
      writer_lent_ = false;
      --open_count_;
      changed_.notify_all();
      return std::unexpected(std::move(connection.error()));
    }
  }
  // The writer is on loan (or cannot be had now): an ordinary connection,
  // taken without holding the gate, as any caller would.
  lock.unlock();
  closed.clear();
  turn.release();
  return acquire();
}

std::optional<PooledConnection> Pool::try_acquire_writer() {
  detail::GateTurn turn = detail::GateTurn::try_take(gate_);
  if (gate_ != nullptr && !turn.held()) return std::nullopt;
  std::optional<Idle> idle;
  {
    std::lock_guard lock(mutex_);
    if (!writer_) return std::nullopt;  // on loan, or not made yet
    idle = std::move(*writer_);
    writer_.reset();
    writer_lent_ = true;
  }
  if (usable(idle->connection)) {
    return PooledConnection(shared_from_this(), std::move(idle->connection), idle->created, true, std::move(turn));
  }
  idle->connection = Connection();
  std::lock_guard lock(mutex_);
  writer_lent_ = false;
  --open_count_;
  changed_.notify_all();
  return std::nullopt;
}

void Pool::give_back(Connection connection, std::chrono::steady_clock::time_point created, bool writer) {
  // Work left open by the borrower is undone; a connection that cannot be
  // brought back to a clean state, or that has lived its time, is closed.
  // A connection comes back from destructors, where nothing may throw: the
  // undo is asked of SQLite directly, and the one allocation (room for the
  // connections to close) comes first; without it the connection is closed
  // here and the pool counts it gone.
  if (connection.in_transaction()) (void)sqlite3_exec(connection.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
  const auto at = now();
  const bool keep = connection.is_open() && !connection.in_transaction() &&
                    at - created < options_.limits.max_lifetime;
  // At most every connection of the pool (the writer too) is closed.
  std::vector<Connection> closed;
  try {
    closed.reserve(options_.limits.max_connections + 2);
  } catch (...) {
    std::lock_guard lock(mutex_);
    if (writer) writer_lent_ = false;
    --open_count_;
    changed_.notify_all();
    return;
  }
  {
    std::lock_guard lock(mutex_);
    if (writer) writer_lent_ = false;
    if (keep && writer) {
      writer_ = Idle{std::move(connection), created, at};
    } else if (keep) {
      idle_.push_back(Idle{std::move(connection), created, at});
    } else {
      closed.push_back(std::move(connection));
      --open_count_;
    }
    take_expired(closed);
    changed_.notify_all();
  }
}

void Pool::forget_one(bool writer) {
  std::lock_guard lock(mutex_);
  if (writer) writer_lent_ = false;
  --open_count_;
  changed_.notify_all();
}

std::size_t Pool::size() const {
  std::lock_guard lock(mutex_);
  return open_count_;
}

std::size_t Pool::idle_count() const {
  std::lock_guard lock(mutex_);
  return idle_.size() + (writer_ ? 1 : 0);
}

std::size_t Pool::waiting_count() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

// ---- the process-wide pools ----

namespace {

struct Registry {
  std::shared_mutex resolver_mutex;
  DbPathResolver resolver;
  PoolLimits limits;

  std::shared_mutex slot_mutex;  // DB_POOL
  SharedPool slot;
  std::uint64_t slot_closes = 0;  // how many times the slot was emptied

  std::shared_mutex map_mutex;  // NAMED_POOLS
  std::unordered_map<std::string, SharedPool> named;
  std::uint64_t named_closes = 0;
};

Registry& registry() {
  static Registry r;
  return r;
}

// The path as text for the pool: invalid UTF-8 becomes U+FFFD; an empty path,
// or one with a NUL, is refused. A relative name beginning with "file:" is
// kept from being read as a URI.
std::expected<std::string, std::string> path_text(const std::filesystem::path& path) {
  const std::string& raw = path.native();
  if (raw.empty()) return std::unexpected(std::string("the path is empty"));
  if (raw.find('\0') != std::string::npos) return std::unexpected(std::string("the path contains a NUL character"));
  std::string text;
  text.reserve(raw.size());
  std::size_t i = 0;
  while (i < raw.size()) {
    std::size_t len = 1;
    const auto c = static_cast<unsigned char>(raw[i]);
    if (c >= 0xC0 && c < 0xE0) len = 2;
    else if (c >= 0xE0 && c < 0xF0) len = 3;
    else if (c >= 0xF0) len = 4;
    const std::string_view piece(raw.data() + i, std::min(len, raw.size() - i));
    if ((c < 0x80) || (piece.size() == len && detail::valid_utf8(piece))) {
      text.append(piece);
      i += piece.size();
    } else {
      text.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  if (text.starts_with("file:")) text.insert(0, "./");
  return text;
}

struct PathFailure {
  std::string reason;
};

std::expected<std::string, PathFailure> resolve(std::string_view file_name) {
  DbPathResolver resolver;
  {
    std::shared_lock lock(registry().resolver_mutex);
    resolver = registry().resolver;
  }
  if (!resolver) return std::unexpected(PathFailure{"no database path resolver is set"});
  auto path = resolver(file_name);
  if (!path) return std::unexpected(PathFailure{std::move(path.error())});
  auto text = path_text(*path);
  if (!text) return std::unexpected(PathFailure{std::move(text.error())});
  return std::move(*text);
}

PoolLimits current_limits() {
  std::shared_lock lock(registry().resolver_mutex);
  return registry().limits;
}

}  // namespace

void set_db_path_resolver(DbPathResolver resolver) {
  std::unique_lock lock(registry().resolver_mutex);
  registry().resolver = std::move(resolver);
}

void set_default_pool_limits(PoolLimits limits) {
  std::unique_lock lock(registry().resolver_mutex);
  registry().limits = limits;
}

std::expected<SharedPool, std::string> get_pool() {
  Registry& r = registry();
  std::uint64_t closes = 0;
  {
    std::shared_lock lock(r.slot_mutex);
    if (r.slot) return r.slot;
    closes = r.slot_closes;
  }
  // No lock is held while the pool is made.
  std::string path;
  if (is_test_mode()) {
    path = test_database_uri();
  } else {
    auto resolved = resolve("database.sqlite");
    if (!resolved) return std::unexpected("Invalid database path: " + resolved.error().reason);
    path = std::move(*resolved);
  }
  auto pool = Pool::create(PoolOptions{std::move(path), DEFAULT_OPEN_FLAGS, current_limits(), {}});
  if (!pool) return std::unexpected("Failed to connect to the database: " + pool.error().pool_text());

  std::unique_lock lock(r.slot_mutex);
  // A switch emptied the slot meanwhile: this pool may be of the business
  // that was open before, so it serves this caller only.
  if (r.slot_closes != closes) return std::move(*pool);
  // Two first requests may meet: the first stored stays, the other is let go.
  if (!r.slot) r.slot = std::move(*pool);
  return r.slot;
}

std::expected<SharedPool, std::string> get_named_pool(std::string_view name) {
  Registry& r = registry();
  const std::string key(name);
  std::uint64_t closes = 0;
  {
    std::shared_lock lock(r.map_mutex);
    if (auto it = r.named.find(key); it != r.named.end()) return it->second;
    closes = r.named_closes;
  }
  auto resolved = resolve(name);
  if (!resolved) return std::unexpected("Invalid database path: " + resolved.error().reason);
  const std::int32_t cache = key == SALES_DB_FILE ? SALES_DB_PAGE_CACHE_KIB : 0;
  auto pool = Pool::create(PoolOptions{std::move(*resolved), DEFAULT_OPEN_FLAGS, current_limits(), {}, cache});
  if (!pool) return std::unexpected("Failed to connect to database: " + key);

  std::unique_lock lock(r.map_mutex);
  if (r.named_closes != closes) return std::move(*pool);  // as in get_pool
  auto [it, inserted] = r.named.try_emplace(key, std::move(*pool));
  (void)inserted;
  return it->second;
}

namespace {

std::expected<PooledConnection, std::string> acquire_from_pool(bool writer) {
  auto pool = TRY(get_pool());
  auto lease = writer ? pool->acquire_writer() : pool->acquire();
  if (!lease) return std::unexpected(lease.error().text());
  return std::move(*lease);
}

}  // namespace

std::expected<PooledConnection, std::string> acquire_pooled() { return acquire_from_pool(false); }

std::expected<PooledConnection, std::string> acquire_pooled_writer() { return acquire_from_pool(true); }

std::optional<PooledConnection> try_acquire_pooled_writer() {
  auto pool = get_pool();
  if (!pool) return std::nullopt;
  return (*pool)->try_acquire_writer();
}

void close_pool() {
  SharedPool released;  // let go outside the lock
  std::unique_lock lock(registry().slot_mutex);
  released = std::move(registry().slot);
  registry().slot.reset();
  ++registry().slot_closes;
}

void close_named_pools() {
  std::unordered_map<std::string, SharedPool> released;
  std::unique_lock lock(registry().map_mutex);
  released.swap(registry().named);
  ++registry().named_closes;
}

void close_pools() {
  close_pool();
  close_named_pools();
}

}  // namespace belmo::db
