/* Counts the durable syncs and the reads a process makes on one database
 * file and its log (see io_counts.h), for tests that hold the till to what
 * a sale may cost on the disk. Loaded into the child with LD_PRELOAD; every
 * call is passed on to the C library unchanged. */
#define _GNU_SOURCE
#include "io_counts.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

static struct belmo_io_counts* counts;
static char name[256];
static char log_name[260];

static int (*real_fsync)(int);
static int (*real_fdatasync)(int);
static ssize_t (*real_pread)(int, void*, size_t, off_t);
static ssize_t (*real_pread64)(int, void*, size_t, off64_t);

__attribute__((constructor)) static void start(void) {
  real_fsync = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  real_fdatasync = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
  real_pread = (ssize_t(*)(int, void*, size_t, off_t))dlsym(RTLD_NEXT, "pread");
  real_pread64 = (ssize_t(*)(int, void*, size_t, off64_t))dlsym(RTLD_NEXT, "pread64");
  const char* path = getenv("BELMO_TEST_IO_COUNTS");
  const char* file = getenv("BELMO_TEST_IO_COUNT_NAME");
  if (path == NULL || file == NULL || strlen(file) + 1 >= sizeof name) return;
  snprintf(name, sizeof name, "/%s", file);
  snprintf(log_name, sizeof log_name, "/%s-wal", file);
  int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (ftruncate(fd, sizeof(struct belmo_io_counts)) == 0) {
    void* map = mmap(NULL, sizeof(struct belmo_io_counts), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map != MAP_FAILED) counts = (struct belmo_io_counts*)map;
  }
  close(fd);
}

static int ends_with(const char* text, size_t length, const char* end) {
  size_t n = strlen(end);
  return length >= n && memcmp(text + length - n, end, n) == 0;
}

/* 1 for the database file, 2 for its log, 0 for any other. */
static int kind_of(int fd) {
  if (counts == NULL) return 0;
  char link[64];
  char target[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof target);
  if (n <= 0 || (size_t)n >= sizeof target) return 0;
  if (ends_with(target, (size_t)n, name)) return 1;
  if (ends_with(target, (size_t)n, log_name)) return 2;
  return 0;
}

static void count(int fd, int sync) {
  int kind = kind_of(fd);
  if (kind == 0) return;
  uint64_t* slot = sync ? (kind == 1 ? &counts->file_syncs : &counts->log_syncs)
                        : (kind == 1 ? &counts->file_reads : &counts->log_reads);
  __atomic_fetch_add(slot, 1, __ATOMIC_RELAXED);
}

int fsync(int fd) {
  count(fd, 1);
  return real_fsync(fd);
}

int fdatasync(int fd) {
  count(fd, 1);
  return real_fdatasync(fd);
}

ssize_t pread(int fd, void* buf, size_t size, off_t offset) {
  count(fd, 0);
  return real_pread(fd, buf, size, offset);
}

ssize_t pread64(int fd, void* buf, size_t size, off64_t offset) {
  count(fd, 0);
  return real_pread64(fd, buf, size, offset);
}
