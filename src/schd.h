/*
 * schd.h -- the schedule: block and event records, the schedule file parser,
 * the reloader thread that keeps the block list in step with the file, the
 * choice of the current block and the blacklist of played blocks.
 */
#ifndef KORVANE_SCHD_H
#define KORVANE_SCHD_H

#include <sys/time.h>

#include <cstdint>
#include <cstdio>

struct instance_item;

/* One event of a block: a clip, its in-point and its duration in frames. */
struct schd_event_item {
    char title[256]; /* at most 255 characters */
    char id[20];     /* clip identifier, at most 19 characters */
    uint32_t tc;     /* in-point, frames */
    uint32_t dur;    /* duration, frames; the cue may shorten it */
};

/* One block: a time window, an identifier, a title and its events. */
struct schd_block_item {
    char title[256];         /* at most 255 characters */
    timeval start;           /* window opens; tv_usec = frame x 40000 */
    timeval end;             /* window closes */
    double duration;         /* sum of the events' dur / 25.0, seconds */
    int32_t sys_id;          /* number in brackets; key of the blacklist */
    int32_t events_count;    /* entries in events */
    schd_event_item* events; /* owned by the block */
};

int start_schd(instance_item* instance);
int stop_schd(instance_item* instance);
void blacklist_blocks_add(long sys_id);
int blacklist_blocks_present(long sys_id);

#endif
