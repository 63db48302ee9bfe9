/* The floor of the history commands: the same rows read by one SQL statement
 * on the same sales.sqlite, timed inside one process (so no process start is
 * counted). Each call prepares the statement, binds the window, steps every
 * row and reads every column as text, then finalizes; the median of CALLS
 * calls after WARMUP untimed ones is printed.
 *
 *   bench_history_floor FILE month|day|day-json FROM TO CALLS WARMUP
 *
 * month: the day totals of the counting sales of the window, one row per
 *        business day (the local date of created_at less 3 hours), newest
 *        first.
 * day:   the window's sales with their lines (one row per line), newest
 *        first.
 * day-json: the same sales and lines as one JSON text of the day reply's
 *        shape, built by SQLite's JSON functions (a floor that writes JSON,
 *        printed beside the figure).
 * FROM and TO are the window's bounds as stored UTC texts, compared with the
 * canonical copy of each sale's time, as the till compares them; the process's TZ
 * is the till's zone. Prints "calls=N p50_ms=X min_ms=Y rows=R bytes_per_call=B cpu_ms_per_call=C"
 * (C: this process's user + system time over the timed calls, per call). */
#include <sqlite3.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>

static const char *const kMonth =
    "SELECT date(created_at, 'localtime', '-3 hours') AS day, SUM(total) FROM sales "
    "WHERE created_at_utc >= ?1 AND created_at_utc < ?2 AND status NOT IN (0, 2) GROUP BY day ORDER BY day DESC";

static const char *const kDay =
    "SELECT s.id, s.created_at, s.status, s.payment_method, s.order_number, s.note, s.destination, "
    "s.electronic_invoice_id, s.credit_note_status, s.credit_note_error, i.id, i.product_id, i.product_name, "
    "i.product_unit_price, i.total_price, i.quantity, i.status FROM sales s JOIN sale_items i ON i.sale_id = s.id "
    "WHERE s.created_at_utc >= ?1 AND s.created_at_utc < ?2 ORDER BY s.created_at_utc DESC";

/* The day's sales as one JSON text of the reply's shape, written by SQLite. */
static const char *const kDayJson =
    "SELECT json_group_array(json(sale)) FROM (SELECT json_object('id', s.id, 'createdAt', s.created_at, "
    "'status', s.status, 'paymentMethod', s.payment_method, 'orderNumber', s.order_number, 'note', s.note, "
    "'destination', s.destination, 'items', json((SELECT json_group_array(json_object('id', i.id, "
    "'productId', CAST(i.product_id AS TEXT), 'productName', CAST(i.product_name AS TEXT), "
    "'productUnitPrice', i.product_unit_price, 'totalPrice', i.total_price, 'quantity', i.quantity, "
    "'saleId', i.sale_id, 'status', i.status)) FROM sale_items i WHERE i.sale_id = s.id)), "
    "'electronicInvoiceId', s.electronic_invoice_id) AS sale FROM sales s "
    "WHERE s.created_at_utc >= ?1 AND s.created_at_utc < ?2 ORDER BY s.created_at_utc DESC)";

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

static double cpu_ms(void) {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  return (double)(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (double)(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

static int by_value(const void *a, const void *b) {
  const double x = *(const double *)a, y = *(const double *)b;
  return (x > y) - (x < y);
}

int main(int argc, char **argv) {
  if (argc != 7) {
    fprintf(stderr, "usage: %s FILE month|day|day-json FROM TO CALLS WARMUP\n", argv[0]);
    return 2;
  }
  const char *sql = strcmp(argv[2], "month") == 0      ? kMonth
                    : strcmp(argv[2], "day") == 0      ? kDay
                    : strcmp(argv[2], "day-json") == 0 ? kDayJson
                                                       : NULL;
  const int calls = atoi(argv[5]), warmup = atoi(argv[6]);
  if (!sql || calls <= 0 || warmup < 0) {
    fprintf(stderr, "bench_history_floor: bad arguments\n");
    return 2;
  }
  sqlite3 *db = NULL;
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READONLY, NULL) != SQLITE_OK) {
    fprintf(stderr, "bench_history_floor: open %s: %s\n", argv[1], sqlite3_errmsg(db));
    return 1;
  }
  double *ms = malloc(sizeof(double) * (size_t)calls);
  long rows = 0;
  size_t bytes = 0;
  double cpu_before = 0;
  for (int i = 0; i < warmup + calls; ++i) {
    if (i == warmup) cpu_before = cpu_ms();
    const double start = now_ms();
    sqlite3_stmt *stmt = NULL;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, NULL) != SQLITE_OK) {
      fprintf(stderr, "bench_history_floor: %s\n", sqlite3_errmsg(db));
      return 1;
    }
    sqlite3_bind_text(stmt, 1, argv[3], -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 2, argv[4], -1, SQLITE_STATIC);
    rows = 0;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      const int n = sqlite3_column_count(stmt);
      for (int c = 0; c < n; ++c) {
        if (sqlite3_column_text(stmt, c)) bytes += (size_t)sqlite3_column_bytes(stmt, c);
      }
      ++rows;
    }
    if (rc != SQLITE_DONE) {
      fprintf(stderr, "bench_history_floor: %s\n", sqlite3_errmsg(db));
      return 1;
    }
    sqlite3_finalize(stmt);
    if (i >= warmup) ms[i - warmup] = now_ms() - start;
  }
  const double cpu = cpu_ms() - cpu_before;
  qsort(ms, (size_t)calls, sizeof(double), by_value);
  const double p50 = calls % 2 ? ms[calls / 2] : (ms[calls / 2 - 1] + ms[calls / 2]) / 2;
  printf("calls=%d p50_ms=%.3f min_ms=%.3f rows=%ld bytes_per_call=%zu cpu_ms_per_call=%.4f\n", calls, p50, ms[0], rows,
         bytes / (size_t)(warmup + calls), cpu / calls);
  free(ms);
  sqlite3_close(db);
  return 0;
}
