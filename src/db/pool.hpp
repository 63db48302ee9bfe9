// Connection pools for asynchronous work, and the process-wide pools of the
// open business: `get_pool` for database.sqlite and `get_named_pool` for the
// other files (such as "sales.sqlite"), emptied by the business switch with
// `close_pool` / `close_named_pools`.
//
// A Pool keeps up to `max_connections` connections to one file, opened with
// the settings of every connection (busy time-out 5000 ms, WAL, foreign keys
// on). `acquire` hands out an idle connection (tested first) or opens a new
// one; when all are in use it waits, in order of arrival, up to
// `acquire_timeout`. Idle connections past `idle_timeout` and connections
// older than `max_lifetime` are closed. No minimum is kept open.
//
// Pools are shared (SharedPool): a pool lives while anyone holds it, and a
// PooledConnection holds its pool, so a handle taken before close_pool keeps
// working on the old file. Every function here may be called from any thread;
// a PooledConnection is used by one thread at a time.
//
// The writer: SQLite empties a connection's whole page cache when it begins a
// transaction and finds that another connection of the file committed since
// its last one. So that the writes of the sale path (and the reads that go
// with them) find their pages cached, a pool keeps one of its connections as
// the file's writer, lent only by `acquire_writer` under the file's write
// gate (see connection.hpp), one borrower at a time; `acquire` lends it only
// when no other connection is idle or can be opened. When the writer is not
// free (a nested lease on the same thread, a reader holding it, a gate that
// timed out), `acquire_writer` is `acquire`.
#pragma once

#include "db/connection.hpp"
#include "db/db_error.hpp"
#include "util/try.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace belmo::db {

struct PoolLimits {
  std::size_t max_connections = 10;
  std::chrono::milliseconds acquire_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds idle_timeout = std::chrono::minutes(10);
  std::chrono::milliseconds max_lifetime = std::chrono::minutes(30);
};

using PoolClock = std::function<std::chrono::steady_clock::time_point()>;

struct PoolOptions {
  std::string path;  // a file path or a "file:" URI
  int flags = DEFAULT_OPEN_FLAGS;
  PoolLimits limits;
  PoolClock clock;  // ages of connections; empty: the steady clock
  // The page cache of each connection, in KiB; 0 keeps SQLite's own (2 MiB).
  std::int32_t page_cache_kib = 0;
};

class Pool;
using SharedPool = std::shared_ptr<Pool>;
class LogCopier;

// A connection on loan from a pool; goes back to the pool when destroyed.
class PooledConnection {
 public:
  PooledConnection(PooledConnection&& other) noexcept = default;
  PooledConnection& operator=(PooledConnection&& other) noexcept;
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;
  ~PooledConnection();

  Connection& operator*() { return connection_; }
  Connection* operator->() { return &connection_; }
  Connection& connection() { return connection_; }

  // Closes the connection instead of returning it (after an error that may
  // have left it unusable).
  void discard();

  const SharedPool& pool() const { return pool_; }

  // This is the pool's writer connection.
  bool is_writer() const { return writer_; }

  // A writer lease becomes an ordinary one of the same pool (the writer and
  // the gate's turn given back first, then Pool::acquire), for a borrower
  // about to wait on the network; take_writer is the way back (the ordinary
  // connection given back, then Pool::acquire_writer). The Connection object
  // stays the same (a reference to it now names the new connection); no
  // statement of it may be running and no transaction open. A lease that is
  // already what is asked stays as it is. On failure the lease holds nothing
  // (its connection is closed).
  std::expected<void, DbError> leave_writer();
  std::expected<void, DbError> take_writer();

 private:
  friend class Pool;
  PooledConnection(SharedPool pool, Connection connection, std::chrono::steady_clock::time_point created,
                   bool writer = false, detail::GateTurn turn = {})
      : pool_(std::move(pool)),
        connection_(std::move(connection)),
        created_(created),
        writer_(writer),
        turn_(std::move(turn)) {}
  void give_back();

  SharedPool pool_;
  Connection connection_;
  std::chrono::steady_clock::time_point created_;
  bool writer_ = false;
  // The write gate's turn of a lease from acquire_writer, held until the
  // connection is back in the pool (so the next holder finds the writer
  // free). Taken and given back on the borrower's thread.
  detail::GateTurn turn_;
};

class Pool : public std::enable_shared_from_this<Pool> {
  struct Token {};

 public:
  // Creates the pool and opens its first connection at once (left idle), to
  // prove that the file can be used; a busy file is retried until the
  // acquire limit. Fails with the open error.
  static std::expected<SharedPool, DbError> create(PoolOptions options);

  Pool(Token, PoolOptions options);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A connection, waiting in order of arrival while all are in use. Fails
  // with ErrorKind::PoolTimeout after the acquire limit, or with the open
  // error of a new connection.
  std::expected<PooledConnection, DbError> acquire();

  // The writer connection (see above), with the file's write gate held until
  // the lease ends: for the write transactions of the sale path and the
  // reads that follow them. Re-entrant on a thread as the gate is: a nested
  // call, or one that finds the writer on loan, gets `acquire`'s connection
  // (with no turn held by the lease). Never waits for a connection while
  // holding the gate. A lease from here is given back on the thread that
  // took it, and is never held across a request to the network.
  std::expected<PooledConnection, DbError> acquire_writer();

  // The writer as acquire_writer lends it, only when both its gate's turn
  // and the idle writer are had at once; otherwise none, at once, with
  // nothing taken (no wait, no new connection). For short reads that gain
  // from the writer's cache (the pages the last commits wrote) and would
  // rather go to another connection than wait for it.
  std::optional<PooledConnection> try_acquire_writer();

  // Closes the idle connections past the idle or lifetime limit (acquire and
  // the return of a connection do this too).
  void reap();

  std::size_t size() const;        // open connections, in use or idle
  std::size_t idle_count() const;
  std::size_t waiting_count() const;  // callers waiting in acquire
  const std::string& path() const { return options_.path; }
  const PoolLimits& limits() const { return options_.limits; }

 private:
  friend class PooledConnection;
  struct Idle {
    Connection connection;
    std::chrono::steady_clock::time_point created;
    std::chrono::steady_clock::time_point idle_since;
  };

  std::chrono::steady_clock::time_point now() const;
  std::expected<Connection, DbError> open_connection() const;
  // Moves the idle connections past their limits into `closed` (closed by
  // the caller once the lock is released). Under mutex_.
  void take_expired(std::vector<Connection>& closed);
  void give_back(Connection connection, std::chrono::steady_clock::time_point created, bool writer);
  void forget_one(bool writer);

  const PoolOptions options_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Idle> idle_;          // most recently returned last
  std::optional<Idle> writer_;      // the writer while it is idle
  bool writer_lent_ = false;        // the writer is open and on loan
  detail::WriteGate* gate_ = nullptr;  // the file's write gate; none in memory
  std::size_t open_count_ = 0;      // idle + lent + being opened
  std::deque<std::uint64_t> queue_;  // tickets of the waiting callers, oldest first
  std::uint64_t next_ticket_ = 0;
  // Copies the file's log back for the commits that ask (set_log_copier);
  // none in memory, or where another pool of the file has one.
  std::unique_ptr<LogCopier> copier_;
};

// Runs `work(Connection&)` on a connection of `pool` (none given: a Misuse
// error), handed back when `work` returns; the acquire error otherwise.
// `work` answers a std::expected<…, DbError>.
template <class F>
auto with_connection(const SharedPool& pool, F&& work) -> decltype(work(std::declval<Connection&>())) {
  if (!pool) return std::unexpected(DbError::layer(ErrorKind::Misuse, "no database pool"));
  auto lease = TRY(pool->acquire());
  return work(lease.connection());
}

// ---- the process-wide pools of the open business ----

// Gives the path of a database file of the open business, creating the
// business folder. The layer above installs it at start-up; until then every
// request fails with "Invalid database path: no database path resolver is set".
using DbPathResolver = std::function<std::expected<std::filesystem::path, std::string>(std::string_view file_name)>;
void set_db_path_resolver(DbPathResolver resolver);  // empty: back to the failing default

// The limits of the pools created from now on (the defaults above unless a
// test changes them).
void set_default_pool_limits(PoolLimits limits);

// The shared pool of the open business's database.sqlite, created on first
// use (in the "test" run mode an in-memory database shared by the process).
// Failures give the text that ends the calling operation: "Invalid database
// path: {reason}" or "Failed to connect to the database: {error}"; nothing is
// stored, so the next request tries again. A pool whose making a business
// switch overtook (the slot was emptied meanwhile) serves its caller only.
std::expected<SharedPool, std::string> get_pool();

// The shared pool of file `name` in the open business's folder, one per name
// (compared byte for byte). Failures: "Invalid database path: {reason}" or
// "Failed to connect to database: {name}".
std::expected<SharedPool, std::string> get_named_pool(std::string_view name);

// A connection of get_pool()'s pool, or the text of why there is none (the
// pool's failure text, or the acquire error's).
std::expected<PooledConnection, std::string> acquire_pooled();
// The same with Pool::acquire_writer.
std::expected<PooledConnection, std::string> acquire_pooled_writer();
// The same with Pool::try_acquire_writer: none when the writer is not free
// at once, or when the pool cannot be had.
std::optional<PooledConnection> try_acquire_pooled_writer();

namespace testing {
// Makes the log copiers that start from now on fail as a till short of
// threads or descriptors would: their thread cannot be started, or their
// connection cannot be opened.
enum class CopierFault : unsigned char { None, NoThread, NoConnection };
void set_log_copier_fault(CopierFault fault);
}  // namespace testing

// Empty the slot / the map; handles already taken stay usable.
void close_pool();
void close_named_pools();
void close_pools();  // both

}  // namespace belmo::db
