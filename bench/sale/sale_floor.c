/* The floor of recording a sale: a bare C program writing the same rows the
 * till writes for one sale (the sale, its two items, the recipe look-ups,
 * the stock effect and the stock updates, the upload row), one WAL
 * transaction per sale, then the read-back of the sale and its items; every
 * statement prepared once, one connection. It works on a copy of a
 * database.sqlite made by the db layer (same schema) and opens it with the
 * till's pragmas.
 *
 * With --upload it also does, after each sale, what the upload of that sale
 * does at the till, on the same connection and thread: the first-send stamp
 * (the sale's stock effect's first_sent_at, committed on its own with the
 * connection's full durability), a POST of the queued payload to "sales" of
 * BASE_URL over one kept-alive libcurl handle with the till's headers, the
 * reply read whole, then the settlement (the sale marked synced and its
 * upload row deleted in one transaction, committed as the till commits it:
 * PRAGMA synchronous = NORMAL for that commit).
 *
 * With --items N each sale has N items instead of the two: items 1..N of
 * the big sale of sale_data.hpp (one of each product of the big catalogue).
 *
 * With --answered each sale (the warm-up's too) is one request answered: it
 * waits for a byte that a child process writes on a pipe, and once the sale
 * is recorded writes one back, which the child reads before it asks again,
 * as a program that answers one request at a time does with its caller.
 * The child does nothing else, and its CPU is not counted: the figure is the
 * floor's own cost of waiting between sales, with no line read or written.
 *
 * With --latency STOPFILE the timed sales go on, one after the other, until
 * STOPFILE exists (looked for between sales), SALES of them at least, and
 * each one's time is kept: the line printed is then "sales=N p50_ms=X
 * p99_ms=Y max_ms=Z cpu_ms_per_sale=C" (C: the process's user + system time
 * over the timed sales, per sale).
 *
 *   bench_sale_floor [--items N] [--upload BASE_URL TOKEN] [--answered] [--latency STOPFILE] DATABASE SALES [WARMUP]
 *
 * Prints one line: "sales=N wall_ms_per_sale=X cpu_ms_per_sale=Y
 * start_epoch=S end_epoch=E" (the timed sales' first and last instant, in
 * seconds of the real-time clock, to pick their system calls out of a
 * trace). */
#define _POSIX_C_SOURCE 200809L
#include <curl/curl.h>
#include <sqlite3.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "sale_data.hpp"

enum {
  BEGIN_TX, INSERT_SALE, INSERT_ITEM, RECIPE, INSERT_EFFECT, LOWER_STOCK, NEXT_SEQ, INSERT_OUTBOX, COMMIT_TX,
  READ_SALE, READ_ITEMS, STAMP, RELAXED, DURABLE, MARK_SYNCED, DELETE_ROW, STATEMENTS
};

static const char* const SQL[STATEMENTS] = {
    "BEGIN IMMEDIATE",
    "INSERT INTO sales ( id, created_at, payment_method, note, destination ) VALUES ( ?, ?, ?, ?, ? );",
    "INSERT INTO sale_items (id, product_id, product_unit_price, product_name, quantity, sale_id) VALUES (?, ?, ?, "
    "?, ?, ?)",
    "SELECT ingredient_id, CAST(quantity AS REAL) FROM recipes WHERE product_id = ?",
    "INSERT OR IGNORE INTO sale_stock_effects (sale_id, lines, source, deducted_at, server_ingredients) VALUES (?, "
    "?, ?, ?, ?)",
    "UPDATE ingredients SET stock = stock - ? WHERE id = ?",
    "SELECT COALESCE(MAX(seq), 0) + 1 FROM outbox",
    "INSERT INTO outbox (entity, entity_id, op, payload, seq, attempts, next_attempt_at, created_at) VALUES (?, ?, "
    "?, ?, ?, 0, ?, ?)",
    "COMMIT",
    "SELECT id, created_at, status, payment_method, order_number, destination, note, electronic_invoice_id, "
    "credit_note_status, credit_note_error FROM sales WHERE id = ?;",
    "SELECT sale_items.id as id, CAST(product_id AS TEXT) AS product_id, product_name, product_unit_price, "
    "quantity, sale_id, status FROM sale_items WHERE sale_id = ?;",
    /* The upload's steps (--upload). */
    "UPDATE sale_stock_effects SET first_sent_at = ? WHERE first_sent_at IS NULL AND sale_id = ?",
    "PRAGMA synchronous = NORMAL",
    "PRAGMA synchronous = FULL",
    "UPDATE sales SET synced_at = ? WHERE id = ?",
    "DELETE FROM outbox WHERE entity = 'sale' AND entity_id = ? AND op = 'create'",
};

struct item {
  const char* product_id;
  const char* product_name;
  int64_t unit_price;
  int64_t quantity;
};

static const struct item TWO_ITEMS[2] = {{"p1", "Café con leche", 3500, 2}, {"p2", "Tinto", 2000, 1}};

/* The items of every sale (--items), and the texts of the big ones. */
static struct item ITEMS[BELMO_BENCH_BIG_ITEMS];
static int item_count = 2;
static char big_ids[BELMO_BENCH_BIG_ITEMS][16], big_names[BELMO_BENCH_BIG_ITEMS][32];

/* A sale's largest texts: its stock effect and its upload payload. */
enum { MAX_INGREDIENTS = 64, EFFECT_BYTES = 8192, PAYLOAD_BYTES = 1 << 17 };

static sqlite3* db;
static sqlite3_stmt* stmt[STATEMENTS];

/* --upload: the kept-alive handle and what each reply brought. */
static CURL* curl;
static size_t reply_bytes;

static void die(const char* what) {
  fprintf(stderr, "bench_sale_floor: %s: %s\n", what, db ? sqlite3_errmsg(db) : "?");
  exit(1);
}

static uint64_t rng_state = 0x9e3779b97f4a7c15ULL;
static uint64_t next_random(void) {
  rng_state ^= rng_state << 13;
  rng_state ^= rng_state >> 7;
  rng_state ^= rng_state << 17;
  return rng_state;
}

/* A version-4 UUID's text. */
static void new_uuid(char out[37]) {
  unsigned char b[16];
  uint64_t a = next_random(), c = next_random();
  memcpy(b, &a, 8);
  memcpy(b + 8, &c, 8);
  b[6] = (unsigned char)((b[6] & 0x0f) | 0x40);
  b[8] = (unsigned char)((b[8] & 0x3f) | 0x80);
  snprintf(out, 37, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2], b[3],
           b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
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

/* The upload of the sale just recorded: stamp, POST, settlement. */
static void upload(const char* sale_id, const char* payload) {
  char now[40];
  sqlite3_stmt* s = stmt[STAMP];
  now_text(now);
  sqlite3_bind_text(s, 1, now, -1, SQLITE_STATIC);
  sqlite3_bind_text(s, 2, sale_id, -1, SQLITE_STATIC);
  step_done(STAMP, "first-send stamp");
  if (sqlite3_changes(db) != 1) die("first-send stamp: no stock effect");

  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, (long)strlen(payload));
  reply_bytes = 0;
  const CURLcode sent = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (sent != CURLE_OK || status != 200 || reply_bytes == 0) {
    fprintf(stderr, "bench_sale_floor: POST sales: %s, HTTP %ld\n", curl_easy_strerror(sent), status);
    exit(1);
  }

  now_text(now);
  step_done(RELAXED, "synchronous = NORMAL");
  step_done(BEGIN_TX, "begin settlement");
  s = stmt[MARK_SYNCED];
  sqlite3_bind_text(s, 1, now, -1, SQLITE_STATIC);
  sqlite3_bind_text(s, 2, sale_id, -1, SQLITE_STATIC);
  step_done(MARK_SYNCED, "mark synced");
  s = stmt[DELETE_ROW];
  sqlite3_bind_text(s, 1, sale_id, -1, SQLITE_STATIC);
  step_done(DELETE_ROW, "delete upload row");
  if (sqlite3_changes(db) != 1) die("delete upload row: no row");
  step_done(COMMIT_TX, "commit settlement");
  step_done(DURABLE, "synchronous = FULL");
}

static void run(int index) {
  sqlite3_stmt* s;
  (void)index;
  char sale_id[37], item_ids[BELMO_BENCH_BIG_ITEMS][37], now[40];
  new_uuid(sale_id);
  now_text(now);

  if (sqlite3_step(stmt[BEGIN_TX]) != SQLITE_DONE) die("begin");
  sqlite3_reset(stmt[BEGIN_TX]);

  s = stmt[INSERT_SALE];
  sqlite3_bind_text(s, 1, sale_id, -1, SQLITE_STATIC);
  sqlite3_bind_text(s, 2, now, -1, SQLITE_STATIC);
  sqlite3_bind_int64(s, 3, 1);
  sqlite3_bind_null(s, 4);
  sqlite3_bind_text(s, 5, "Mesa", -1, SQLITE_STATIC);
  if (sqlite3_step(s) != SQLITE_DONE) die("insert sale");
  sqlite3_reset(s);

  s = stmt[INSERT_ITEM];
  for (int i = 0; i < item_count; ++i) {
    new_uuid(item_ids[i]);
    sqlite3_bind_text(s, 1, item_ids[i], -1, SQLITE_STATIC);
    sqlite3_bind_text(s, 2, ITEMS[i].product_id, -1, SQLITE_STATIC);
    sqlite3_bind_int64(s, 3, ITEMS[i].unit_price);
    sqlite3_bind_text(s, 4, ITEMS[i].product_name, -1, SQLITE_STATIC);
    sqlite3_bind_int64(s, 5, ITEMS[i].quantity);
    sqlite3_bind_text(s, 6, sale_id, -1, SQLITE_STATIC);
    if (sqlite3_step(s) != SQLITE_DONE) die("insert item");
    sqlite3_reset(s);
  }

  /* The recipe look-ups, summed by ingredient. */
  char ingredient[MAX_INGREDIENTS][64];
  double total[MAX_INGREDIENTS];
  int lines = 0;
  s = stmt[RECIPE];
  for (int i = 0; i < item_count; ++i) {
    sqlite3_bind_text(s, 1, ITEMS[i].product_id, -1, SQLITE_STATIC);
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      const char* id = (const char*)sqlite3_column_text(s, 0);
      double quantity = sqlite3_column_double(s, 1) * (double)ITEMS[i].quantity;
      int k = 0;
      while (k < lines && strcmp(ingredient[k], id) != 0) ++k;
      if (k == lines) {
        if (lines == MAX_INGREDIENTS) die("too many ingredients");
        snprintf(ingredient[k], sizeof ingredient[k], "%s", id);
        total[k] = 0;
        ++lines;
      }
      total[k] += quantity;
    }
    if (rc != SQLITE_DONE) die("recipe");
    sqlite3_reset(s);
  }

  /* The stock effect, its lines as a JSON object. */
  static char effect[EFFECT_BYTES];
  size_t used = (size_t)snprintf(effect, sizeof effect, "{");
  for (int k = 0; k < lines; ++k) {
    used += (size_t)snprintf(effect + used, sizeof effect - used, "%s\"%s\":%.17g", k ? "," : "", ingredient[k],
                             total[k]);
  }
  snprintf(effect + used, sizeof effect - used, "}");
  s = stmt[INSERT_EFFECT];
  sqlite3_bind_text(s, 1, sale_id, -1, SQLITE_STATIC);
  sqlite3_bind_text(s, 2, effect, -1, SQLITE_STATIC);
  sqlite3_bind_text(s, 3, "local", -1, SQLITE_STATIC);
  sqlite3_bind_text(s, 4, now, -1, SQLITE_STATIC);
  sqlite3_bind_text(s, 5, "[]", -1, SQLITE_STATIC);
  if (sqlite3_step(s) != SQLITE_DONE) die("insert stock effect");
  sqlite3_reset(s);

  s = stmt[LOWER_STOCK];
  for (int k = 0; k < lines; ++k) {
    sqlite3_bind_double(s, 1, total[k]);
    sqlite3_bind_text(s, 2, ingredient[k], -1, SQLITE_STATIC);
    if (sqlite3_step(s) != SQLITE_DONE) die("lower stock");
    sqlite3_reset(s);
  }

  s = stmt[NEXT_SEQ];
  if (sqlite3_step(s) != SQLITE_ROW) die("next seq");
  sqlite3_int64 seq = sqlite3_column_int64(s, 0);
  sqlite3_reset(s);

  /* The upload row: the sale as the backend takes it. */
  static char payload[PAYLOAD_BYTES];
  used = (size_t)snprintf(payload, sizeof payload,
                          "{\"id\":\"%s\",\"createdAt\":\"%s\",\"status\":1,\"paymentMethod\":1,\"note\":null,"
                          "\"destination\":\"Mesa\",\"items\":[",
                          sale_id, now);
  for (int i = 0; i < item_count; ++i) {
    used += (size_t)snprintf(payload + used, sizeof payload - used,
                             "%s{\"id\":\"%s\",\"productId\":\"%s\",\"productName\":\"%s\",\"productUnitPrice\":%lld,"
                             "\"totalPrice\":%lld,\"quantity\":%lld,\"saleId\":\"%s\",\"status\":1}",
                             i ? "," : "", item_ids[i], ITEMS[i].product_id, ITEMS[i].product_name,
                             (long long)ITEMS[i].unit_price, (long long)(ITEMS[i].unit_price * ITEMS[i].quantity),
                             (long long)ITEMS[i].quantity, sale_id);
  }
  snprintf(payload + used, sizeof payload - used, "]}");
  s = stmt[INSERT_OUTBOX];
  sqlite3_bind_text(s, 1, "sale", -1, SQLITE_STATIC);
  sqlite3_bind_text(s, 2, sale_id, -1, SQLITE_STATIC);
  sqlite3_bind_text(s, 3, "create", -1, SQLITE_STATIC);
  sqlite3_bind_text(s, 4, payload, -1, SQLITE_STATIC);
  sqlite3_bind_int64(s, 5, seq);
  sqlite3_bind_text(s, 6, now, -1, SQLITE_STATIC);
  sqlite3_bind_text(s, 7, now, -1, SQLITE_STATIC);
  if (sqlite3_step(s) != SQLITE_DONE) die("insert outbox");
  sqlite3_reset(s);

  if (sqlite3_step(stmt[COMMIT_TX]) != SQLITE_DONE) die("commit");
  sqlite3_reset(stmt[COMMIT_TX]);

  /* The read-back: every column read, as the till decodes them. */
  size_t bytes = 0;
  s = stmt[READ_SALE];
  sqlite3_bind_text(s, 1, sale_id, -1, SQLITE_STATIC);
  if (sqlite3_step(s) != SQLITE_ROW) die("read sale");
  for (int c = 0; c < sqlite3_column_count(s); ++c) bytes += (size_t)sqlite3_column_bytes(s, c);
  sqlite3_reset(s);
  s = stmt[READ_ITEMS];
  sqlite3_bind_text(s, 1, sale_id, -1, SQLITE_STATIC);
  int rc, rows = 0;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    for (int c = 0; c < sqlite3_column_count(s); ++c) bytes += (size_t)sqlite3_column_bytes(s, c);
    ++rows;
  }
  if (rc != SQLITE_DONE || rows != item_count || bytes == 0) die("read items");
  sqlite3_reset(s);

  if (curl != NULL) upload(sale_id, payload);
}

/* --answered: the pipes to and from the asking child (-1: not answering). */
static int asked_fd = -1, answer_fd = -1;
static pid_t asker = -1;

static void start_asker(void) {
  int ask[2], answer[2];
  if (pipe(ask) != 0 || pipe(answer) != 0) die("pipe");
  asker = fork();
  if (asker < 0) die("fork");
  if (asker == 0) {
    close(ask[0]);
    close(answer[1]);
    char c = 'x';
    while (write(ask[1], &c, 1) == 1 && read(answer[0], &c, 1) == 1) {
    }
    _exit(0);
  }
  close(ask[1]);
  close(answer[0]);
  asked_fd = ask[0];
  answer_fd = answer[1];
}

static void stop_asker(void) {
  if (asker < 0) return;
  close(asked_fd);
  close(answer_fd);
  waitpid(asker, NULL, 0);
  asker = -1;
}

/* One sale, answered when --answered asks for it. */
static void sale(int index) {
  char c;
  if (asked_fd >= 0 && read(asked_fd, &c, 1) != 1) die("the asking child's byte");
  run(index);
  if (answer_fd >= 0 && write(answer_fd, &c, 1) != 1) die("the answer's byte");
}

static double seconds(struct timeval t) { return (double)t.tv_sec + (double)t.tv_usec / 1e6; }

static double cpu_seconds(void) {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  return seconds(u.ru_utime) + seconds(u.ru_stime);
}

static double wall_seconds(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static double epoch_seconds(void) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static int by_value(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

/* --latency: sales until STOPFILE exists, each one timed. */
static void time_each_sale(int at_least, const char* stop_file) {
  const double cpu0 = cpu_seconds();
  size_t n = 0, room = 4096;
  double* each = malloc(room * sizeof *each);
  while (each != NULL && (n < (size_t)at_least || access(stop_file, F_OK) != 0)) {
    if (n == room) {
      room *= 2;
      double* more = realloc(each, room * sizeof *each);
      if (more == NULL) break;
      each = more;
    }
    const double t0 = wall_seconds();
    sale((int)n);
    each[n++] = (wall_seconds() - t0) * 1e3;
  }
  if (each == NULL || n == 0) die("no memory for the sales' times");
  const double cpu = cpu_seconds() - cpu0;
  qsort(each, n, sizeof *each, by_value);
  const size_t p50 = (size_t)(0.5 * (double)n), p99 = (size_t)(0.99 * (double)n);
  printf("sales=%zu p50_ms=%.4f p99_ms=%.4f max_ms=%.4f cpu_ms_per_sale=%.4f\n", n, each[p50 < n ? p50 : n - 1],
         each[p99 < n ? p99 : n - 1], each[n - 1], cpu * 1e3 / (double)n);
  free(each);
}

int main(int argc, char** argv) {
  const char* stop_file = NULL;
  struct curl_slist* headers = NULL;
  char url[1024], auth[4096];
  if (argc >= 3 && strcmp(argv[1], "--items") == 0) {
    item_count = atoi(argv[2]);
    if (item_count < 1 || item_count > BELMO_BENCH_BIG_ITEMS) {
      fprintf(stderr, "bench_sale_floor: --items takes 1 to %d\n", BELMO_BENCH_BIG_ITEMS);
      return 2;
    }
    argv += 2;
    argc -= 2;
  }
  if (item_count == 2) {
    memcpy(ITEMS, TWO_ITEMS, sizeof TWO_ITEMS);
  } else {
    for (int i = 0; i < item_count; ++i) {
      long long price, quantity;
      belmo_bench_big_item(i + 1, big_ids[i], big_names[i], &price, &quantity);
      ITEMS[i] = (struct item){big_ids[i], big_names[i], price, quantity};
    }
  }
  if (argc >= 4 && strcmp(argv[1], "--upload") == 0) {
    snprintf(url, sizeof url, "%ssales", argv[2]);
    snprintf(auth, sizeof auth, "Authorization: Bearer %s", argv[3]);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    curl = curl_easy_init();
    /* The headers the till sends with every request of a session. */
    headers = curl_slist_append(headers, "Content-Type: application/json; charset=utf-8");
    headers = curl_slist_append(headers, "x-api-version: 2");
    headers = curl_slist_append(headers, "x-sync-client: 2");
    headers = curl_slist_append(headers, auth);
    curl_easy_setopt(curl, CURLOPT_URL, url);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, take_reply);
    argv += 3;
    argc -= 3;
  }
  int answered = 0;
  if (argc >= 2 && strcmp(argv[1], "--answered") == 0) {
    answered = 1;
    argv += 1;
    argc -= 1;
  }
  if (argc >= 3 && strcmp(argv[1], "--latency") == 0) {
    stop_file = argv[2];
    argv += 2;
    argc -= 2;
  }
  if (argc < 3) {
    fprintf(stderr,
            "usage: bench_sale_floor [--items N] [--upload BASE_URL TOKEN] [--answered] [--latency STOPFILE] DATABASE SALES "
            "[WARMUP]\n");
    return 2;
  }
  const int sales = atoi(argv[2]);
  const int warmup = argc > 3 ? atoi(argv[3]) : 30;
  rng_state ^= (uint64_t)time(NULL);
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE, NULL) != SQLITE_OK) die("open");
  /* The pragmas of every till connection. */
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, 5000);
  if (sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON;", NULL, NULL, NULL) != SQLITE_OK) {
    die("pragmas");
  }
  for (int i = 0; i < STATEMENTS; ++i) {
    if (sqlite3_prepare_v3(db, SQL[i], -1, SQLITE_PREPARE_PERSISTENT, &stmt[i], NULL) != SQLITE_OK) die(SQL[i]);
  }
  if (answered) start_asker();
  for (int i = 0; i < warmup; ++i) sale(i);
  if (stop_file != NULL) time_each_sale(sales, stop_file);
  const double epoch0 = epoch_seconds();
  const double cpu0 = cpu_seconds(), wall0 = wall_seconds();
  for (int i = 0; stop_file == NULL && i < sales; ++i) sale(i);
  const double wall = wall_seconds() - wall0, cpu = cpu_seconds() - cpu0;
  const double epoch1 = epoch_seconds();
  stop_asker();
  if (stop_file == NULL) printf("sales=%d wall_ms_per_sale=%.4f cpu_ms_per_sale=%.4f start_epoch=%.6f end_epoch=%.6f\n", sales,
         wall * 1e3 / sales, cpu * 1e3 / sales, epoch0, epoch1);
  for (int i = 0; i < STATEMENTS; ++i) sqlite3_finalize(stmt[i]);
  sqlite3_close(db);
  if (curl != NULL) {
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    curl_global_cleanup();
  }
  return 0;
}
