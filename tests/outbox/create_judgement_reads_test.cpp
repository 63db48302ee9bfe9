// What judging a create reads of the file: the direct attempt decides from
// the ids, ops and dead marks of the queue's rows, never from their
// payloads. A sale's payload may run to many pages of its own (a sale of
// hundreds of lines, a long note), and a reader's pages are dropped at every
// commit of another connection, so each push would read them all again.
// Counted through a VFS that passes every call on to the default one and
// counts the reads of the business's database file and of its log.
#include "outbox/direct.hpp"

#include "outbox/outbox_fixture.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <string>
#include <string_view>

namespace belmo::outbox {
namespace {

using test::OutboxTest;

std::atomic<long> g_judged_file_reads{0};
sqlite3_vfs* g_judged_real_vfs = nullptr;

struct JudgedIoFile {
  sqlite3_file base;
  bool counted;         // the database file or its log
  sqlite3_file* real;  // follows this struct, in the same block
};

sqlite3_file* judged_real_of(sqlite3_file* file) { return reinterpret_cast<JudgedIoFile*>(file)->real; }

int judged_io_close(sqlite3_file* f) {
  sqlite3_file* real = judged_real_of(f);
  return real->pMethods != nullptr ? real->pMethods->xClose(real) : SQLITE_OK;
}
int judged_io_read(sqlite3_file* f, void* out, int amount, sqlite3_int64 offset) {
  if (reinterpret_cast<JudgedIoFile*>(f)->counted) g_judged_file_reads.fetch_add(1);
  return judged_real_of(f)->pMethods->xRead(judged_real_of(f), out, amount, offset);
}
int judged_io_write(sqlite3_file* f, const void* in, int amount, sqlite3_int64 offset) {
  return judged_real_of(f)->pMethods->xWrite(judged_real_of(f), in, amount, offset);
}
int judged_io_truncate(sqlite3_file* f, sqlite3_int64 size) { return judged_real_of(f)->pMethods->xTruncate(judged_real_of(f), size); }
int judged_io_sync(sqlite3_file* f, int flags) { return judged_real_of(f)->pMethods->xSync(judged_real_of(f), flags); }
int judged_io_file_size(sqlite3_file* f, sqlite3_int64* size) { return judged_real_of(f)->pMethods->xFileSize(judged_real_of(f), size); }
int judged_io_lock(sqlite3_file* f, int level) { return judged_real_of(f)->pMethods->xLock(judged_real_of(f), level); }
int judged_io_unlock(sqlite3_file* f, int level) { return judged_real_of(f)->pMethods->xUnlock(judged_real_of(f), level); }
int judged_io_check_reserved(sqlite3_file* f, int* out) {
  return judged_real_of(f)->pMethods->xCheckReservedLock(judged_real_of(f), out);
}
int judged_io_file_control(sqlite3_file* f, int op, void* arg) {
  return judged_real_of(f)->pMethods->xFileControl(judged_real_of(f), op, arg);
}
int judged_io_sector_size(sqlite3_file* f) { return judged_real_of(f)->pMethods->xSectorSize(judged_real_of(f)); }
int judged_io_device(sqlite3_file* f) { return judged_real_of(f)->pMethods->xDeviceCharacteristics(judged_real_of(f)); }
int judged_io_shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
  return judged_real_of(f)->pMethods->xShmMap(judged_real_of(f), page, size, extend, out);
}
int judged_io_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return judged_real_of(f)->pMethods->xShmLock(judged_real_of(f), offset, n, flags);
}
void judged_io_shm_barrier(sqlite3_file* f) { judged_real_of(f)->pMethods->xShmBarrier(judged_real_of(f)); }
int judged_io_shm_unmap(sqlite3_file* f, int remove) { return judged_real_of(f)->pMethods->xShmUnmap(judged_real_of(f), remove); }
// No memory-mapped reads: every page read goes through xRead.
int judged_io_fetch(sqlite3_file*, sqlite3_int64, int, void** out) {
  *out = nullptr;
  return SQLITE_OK;
}
int judged_io_unfetch(sqlite3_file*, sqlite3_int64, void*) { return SQLITE_OK; }

const sqlite3_io_methods kJudgedIoMethods = {
    3,
    judged_io_close,
    judged_io_read,
    judged_io_write,
    judged_io_truncate,
    judged_io_sync,
    judged_io_file_size,
    judged_io_lock,
    judged_io_unlock,
    judged_io_check_reserved,
    judged_io_file_control,
    judged_io_sector_size,
    judged_io_device,
    judged_io_shm_map,
    judged_io_shm_lock,
    judged_io_shm_barrier,
    judged_io_shm_unmap,
    judged_io_fetch,
    judged_io_unfetch,
};

bool judged_path_ends_with(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

int judged_io_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  auto* counted = reinterpret_cast<JudgedIoFile*>(file);
  counted->real = reinterpret_cast<sqlite3_file*>(counted + 1);
  counted->real->pMethods = nullptr;
  const std::string_view path = name != nullptr ? std::string_view(name) : std::string_view();
  counted->counted = judged_path_ends_with(path, "/database.sqlite") || judged_path_ends_with(path, "/database.sqlite-wal");
  auto* real_vfs = static_cast<sqlite3_vfs*>(vfs->pAppData);
  const int rc = real_vfs->xOpen(real_vfs, name, counted->real, flags, out_flags);
  // Without methods of its own the file is not open: SQLite closes nothing.
  file->pMethods = counted->real->pMethods != nullptr ? &kJudgedIoMethods : nullptr;
  return rc;
}

// The default VFS, counting, for the connections opened while it lives.
class JudgedReadsVfs {
 public:
  JudgedReadsVfs() {
    g_judged_real_vfs = sqlite3_vfs_find(nullptr);
    vfs_ = *g_judged_real_vfs;
    vfs_.zName = "belmo-counted-reads";
    vfs_.pAppData = g_judged_real_vfs;
    vfs_.szOsFile = static_cast<int>(sizeof(JudgedIoFile)) + g_judged_real_vfs->szOsFile;
    vfs_.xOpen = judged_io_open;
    vfs_.pNext = nullptr;
    registered_ = sqlite3_vfs_register(&vfs_, 1) == SQLITE_OK;
  }
  ~JudgedReadsVfs() {
    if (!registered_) return;
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(g_judged_real_vfs, 1);
  }
  JudgedReadsVfs(const JudgedReadsVfs&) = delete;
  JudgedReadsVfs& operator=(const JudgedReadsVfs&) = delete;
  bool registered() const { return registered_; }

 private:
  sqlite3_vfs vfs_{};
  bool registered_ = false;
};

class CreateJudgementReadsTest : public OutboxTest {};

// A sale whose payload fills some hundred pages: once another connection
// has committed (the reader's pages are gone), the judgement reads a few
// pages of the queue and its index, not the payload's.
TEST_F(CreateJudgementReadsTest, ACreateIsJudgedWithoutReadingThePayloads) {
  JudgedReadsVfs vfs;
  ASSERT_TRUE(vfs.registered());
  db::close_pools();  // the pool's connections are opened again, counted
  nlohmann::json payload = sale_payload("big");
  payload["note"] = std::string(400 * 1024, 'x');
  struct Case {
    const char* name;
    bool others;  // another entity's row is queued too
  };
  for (const Case& c : {Case{"alone in the queue", false}, Case{"behind another entity's rows", true}}) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM outbox");
    if (c.others) queue_row("expense", "e1", "create", {{"amount", 10}});
    const auto row = queue_row("sale", "big", "create", payload);
    // Warm every connection of the pool once, then drop their pages with a
    // commit of another connection, as the sale's own commit does.
    ASSERT_FALSE(should_wait_in_queue("sale", "big", "create"));
    exec("UPDATE outbox SET attempts = attempts + 1 WHERE id = " + std::to_string(row));
    const long before = g_judged_file_reads.load();
    auto ticket = begin_direct_create("sale", "big", "create");
    const long reads = g_judged_file_reads.load() - before;
    ASSERT_TRUE(ticket.has_value());
    EXPECT_EQ(ticket->row_id, row);
    // The payload alone is over a hundred pages; another entity's rows are
    // read whole, to see what they name, but not this one's.
    if (!c.others) {
      EXPECT_LE(reads, 8) << "pages read to judge the create";
    }
    ticket.reset();
  }
  db::close_pools();
}

}  // namespace
}  // namespace belmo::outbox
