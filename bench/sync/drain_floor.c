/* The floor of the drain: a bare libcurl loop posting the same batch bodies
   (SALES sales, 200 a request) to "sales/batch" of the same development
   backend over one keep-alive connection, reading each reply whole.

     bench_sync_drain_floor BASE_URL TOKEN SALES

   Prints "sales N", "drain_seconds S" and "drain_cpu_seconds S". */
#include "sale_body.h"

#include <curl/curl.h>
#include <sys/resource.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

enum { BATCH = 200, SALE_MAX = 512 };

struct reply {
  size_t size;
};

static size_t take_reply(char* data, size_t size, size_t count, void* user) {
  (void)data;
  ((struct reply*)user)->size += size * count;
  return size * count;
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
    fprintf(stderr, "uso: bench_sync_drain_floor BASE_URL TOKEN SALES\n");
    return 2;
  }
  const int sales = atoi(argv[3]);
  char url[1024];
  char auth[4096];
  snprintf(url, sizeof url, "%ssales/batch", argv[1]);
  snprintf(auth, sizeof auth, "Authorization: Bearer %s", argv[2]);

  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* curl = curl_easy_init();
  struct curl_slist* headers = NULL;
  headers = curl_slist_append(headers, auth);
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Accept: application/json");
  char* body = malloc((size_t)BATCH * SALE_MAX + 32);
  struct reply reply = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, take_reply);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);

  const double cpu_start = cpu_seconds();
  const double start = now_seconds();
  for (int first = 0; first < sales; first += BATCH) {
    size_t used = (size_t)snprintf(body, 16, "{\"sales\":[");
    for (int n = first; n < sales && n < first + BATCH; ++n) {
      if (n != first) body[used++] = ',';
      used += (size_t)bench_sale_json(body + used, SALE_MAX, n);
    }
    body[used++] = ']';
    body[used++] = '}';
    body[used] = '\0';
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, (long)used);
    reply.size = 0;
    const CURLcode sent = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (sent != CURLE_OK || status != 200) {
      fprintf(stderr, "bench_sync_drain_floor: POST sales/batch: %s, HTTP %ld\n", curl_easy_strerror(sent), status);
      return 1;
    }
  }
  const double seconds = now_seconds() - start;
  const double cpu = cpu_seconds() - cpu_start;
  printf("sales %d\ndrain_seconds %.6f\ndrain_cpu_seconds %.6f\n", sales, seconds, cpu);

  free(body);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  curl_global_cleanup();
  return 0;
}
