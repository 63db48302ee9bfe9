/* The floor of the drain: a bare C program that uploads a queue of sales the
   way the drain does, chunk by chunk of 200, on one SQLite connection and one
   kept-alive libcurl handle. It works on a copy of a database made by the db
   layer with the queue written in (bench_sync_drain --make-db), opened with
   the till's pragmas. For each chunk, in the drain's order:
     - its rows read from the queue (id, sale id, payload, in queue order);
     - the first-send stamp of its sales (their stock effects' first_sent_at),
       committed on its own with the connection's full durability;
     - one POST of {"sales":[payloads]} to "sales/batch" with the till's
       headers, the reply read whole;
     - the settlement: the sales marked synced and their rows deleted, in one
       transaction committed with full durability, as the drain commits it.

     bench_sync_drain_floor BASE_URL TOKEN DATABASE

   Prints "sales N", "drain_seconds S" and "drain_cpu_seconds S". */
#define _POSIX_C_SOURCE 200809L
#include <curl/curl.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

enum { BATCH = 200, SALE_MAX = 512, ID_MAX = 64 };

enum { CHUNK, STAMP, BEGIN_TX, MARK_SYNCED, DELETE_ROW, COMMIT_TX, STATEMENTS };

static const char* const SQL[STATEMENTS] = {
    "SELECT id, entity_id, payload FROM outbox WHERE dead_at IS NULL AND entity = 'sale' AND op = 'create' "
    "ORDER BY seq, id LIMIT ?",
    "UPDATE sale_stock_effects SET first_sent_at = ? WHERE first_sent_at IS NULL AND sale_id IN "
    "(SELECT value FROM json_each(?))",
    "BEGIN IMMEDIATE",
    "UPDATE sales SET synced_at = ? WHERE id IN (SELECT value FROM json_each(?))",
    "DELETE FROM outbox WHERE id = ?",
    "COMMIT",
};

static sqlite3* db;
static sqlite3_stmt* stmt[STATEMENTS];
static size_t reply_bytes;

static void die(const char* what) {
  fprintf(stderr, "bench_sync_drain_floor: %s: %s\n", what, db ? sqlite3_errmsg(db) : "?");
  exit(1);
}

static void step_done(int which, const char* what) {
  if (sqlite3_step(stmt[which]) != SQLITE_DONE) die(what);
  sqlite3_reset(stmt[which]);
}

static size_t take_reply(char* data, size_t size, size_t count, void* user) {
  (void)data;
  (void)user;
  reply_bytes += size * count;
  return size * count;
}

/* Now in the stored form: UTC, RFC 3339 with nanoseconds. */
static void now_text(char out[40]) {
  struct timespec ts;
  struct tm tm;
  clock_gettime(CLOCK_REALTIME, &ts);
  gmtime_r(&ts.tv_sec, &tm);
  size_t n = strftime(out, 40, "%Y-%m-%dT%H:%M:%S", &tm);
  snprintf(out + n, 40 - n, ".%09ld+00:00", ts.tv_nsec);
}

static double now_seconds(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static double cpu_seconds(void) {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return (double)usage.ru_utime.tv_sec + (double)usage.ru_utime.tv_usec / 1e6 + (double)usage.ru_stime.tv_sec +
         (double)usage.ru_stime.tv_usec / 1e6;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "uso: bench_sync_drain_floor BASE_URL TOKEN DATABASE\n");
    return 2;
  }
  char url[1024];
  char auth[4096];
  snprintf(url, sizeof url, "%ssales/batch", argv[1]);
  snprintf(auth, sizeof auth, "Authorization: Bearer %s", argv[2]);

  if (sqlite3_open_v2(argv[3], &db, SQLITE_OPEN_READWRITE, NULL) != SQLITE_OK) die("open");
  /* The pragmas of every till connection. */
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, 5000);
  if (sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON;", NULL, NULL, NULL) != SQLITE_OK) {
    die("pragmas");
  }
  for (int i = 0; i < STATEMENTS; ++i) {
    if (sqlite3_prepare_v3(db, SQL[i], -1, SQLITE_PREPARE_PERSISTENT, &stmt[i], NULL) != SQLITE_OK) die(SQL[i]);
  }

  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* curl = curl_easy_init();
  struct curl_slist* headers = NULL;
  /* The headers the till sends with every request of a session. */
  headers = curl_slist_append(headers, "Content-Type: application/json; charset=utf-8");
  headers = curl_slist_append(headers, "x-api-version: 2");
  headers = curl_slist_append(headers, "x-sync-client: 2");
  headers = curl_slist_append(headers, auth);
  char* body = malloc((size_t)BATCH * SALE_MAX + 32);
  char* ids = malloc((size_t)BATCH * (ID_MAX + 3) + 8);
  int64_t rows[BATCH];
  if (body == NULL || ids == NULL) die("memory");
  curl_easy_setopt(curl, CURLOPT_URL, url);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, take_reply);

  int sales = 0;
  const double cpu_start = cpu_seconds();
  const double start = now_seconds();
  for (;;) {
    /* The chunk: its payloads make the body, its sale ids a JSON array. */
    sqlite3_stmt* s = stmt[CHUNK];
    sqlite3_bind_int(s, 1, BATCH);
    size_t used = (size_t)snprintf(body, 16, "{\"sales\":[");
    size_t ids_used = (size_t)snprintf(ids, 8, "[");
    int n = 0, rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      const char* sale_id = (const char*)sqlite3_column_text(s, 1);
      const char* payload = (const char*)sqlite3_column_text(s, 2);
      const size_t id_size = (size_t)sqlite3_column_bytes(s, 1);
      const size_t payload_size = (size_t)sqlite3_column_bytes(s, 2);
      if (id_size >= ID_MAX || payload_size >= SALE_MAX) die("queued sale too large");
      rows[n] = sqlite3_column_int64(s, 0);
      if (n != 0) {
        body[used++] = ',';
        ids[ids_used++] = ',';
      }
      memcpy(body + used, payload, payload_size);
      used += payload_size;
      ids[ids_used++] = '"';
      memcpy(ids + ids_used, sale_id, id_size);
      ids_used += id_size;
      ids[ids_used++] = '"';
      ++n;
    }
    if (rc != SQLITE_DONE) die("read the chunk");
    sqlite3_reset(s);
    if (n == 0) break;
    body[used++] = ']';
    body[used++] = '}';
    body[used] = '\0';
    ids[ids_used++] = ']';
    ids[ids_used] = '\0';

    char now[40];
    now_text(now);
    s = stmt[STAMP];
    sqlite3_bind_text(s, 1, now, -1, SQLITE_STATIC);
    sqlite3_bind_text(s, 2, ids, (int)ids_used, SQLITE_STATIC);
    step_done(STAMP, "first-send stamp");
    if (sqlite3_changes(db) != n) die("first-send stamp: stock effects missing");

    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, (long)used);
    reply_bytes = 0;
    const CURLcode sent = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (sent != CURLE_OK || status != 200 || reply_bytes == 0) {
      fprintf(stderr, "bench_sync_drain_floor: POST sales/batch: %s, HTTP %ld\n", curl_easy_strerror(sent), status);
      return 1;
    }

    now_text(now);
    step_done(BEGIN_TX, "begin settlement");
    s = stmt[MARK_SYNCED];
    sqlite3_bind_text(s, 1, now, -1, SQLITE_STATIC);
    sqlite3_bind_text(s, 2, ids, (int)ids_used, SQLITE_STATIC);
    step_done(MARK_SYNCED, "mark synced");
    for (int i = 0; i < n; ++i) {
      sqlite3_bind_int64(stmt[DELETE_ROW], 1, rows[i]);
      step_done(DELETE_ROW, "delete row");
    }
    step_done(COMMIT_TX, "commit settlement");
    sales += n;
  }
  const double seconds = now_seconds() - start;
  const double cpu = cpu_seconds() - cpu_start;
  printf("sales %d\ndrain_seconds %.6f\ndrain_cpu_seconds %.6f\n", sales, seconds, cpu);

  free(ids);
  free(body);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  curl_global_cleanup();
  for (int i = 0; i < STATEMENTS; ++i) sqlite3_finalize(stmt[i]);
  sqlite3_close(db);
  return 0;
}
