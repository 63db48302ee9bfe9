/* The durable syncs and the reads of one database file and its log, counted
 * inside a child process by io_count_preload.c (loaded with LD_PRELOAD) and
 * read by the test from a file both map:
 *   BELMO_TEST_IO_COUNTS      the file of the counts (made by the child)
 *   BELMO_TEST_IO_COUNT_NAME  the name of the database file to count, e.g.
 *                             "database.sqlite": calls on a file whose path
 *                             ends in "/NAME" or "/NAME-wal" are counted. */
#ifndef BELMO_TESTS_APP_IO_COUNTS_H
#define BELMO_TESTS_APP_IO_COUNTS_H

#include <stdint.h>

struct belmo_io_counts {
  uint64_t file_syncs; /* fsync and fdatasync of the database file */
  uint64_t log_syncs;  /* of its -wal */
  uint64_t file_reads; /* pread and pread64 of the database file */
  uint64_t log_reads;  /* of its -wal */
};

#endif
