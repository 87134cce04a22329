/*
 * readall.h -- positioned reads that either deliver every byte asked for or
 * report failure, for the clip readers.  No shared state; any thread.
 */
#ifndef KORVANE_READALL_H
#define KORVANE_READALL_H

#include <sys/types.h>

#include <cstddef>

/* Read `len` bytes at `offset` of `fd` into `buf`, retrying after signals and
 * short reads.  1 when every byte arrived; 0 at end of file or on error
 * (`buf` then holds whatever arrived). */
int pread_all(int fd, void* buf, size_t len, off_t offset);

#endif
