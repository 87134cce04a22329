/*
 * asrun.h -- the as-run log: what went on air, as a CSV file a station
 * reconciles against its schedule.  One row per event of every block that
 * was cued and one row per block, appended when the block ends or is given
 * up, from the frames the output actually sent.
 *
 * The DV output thread only notes the time of an event's first and last
 * frame (asrun_frame_aired: a clock reading and a store into a fixed ring,
 * no allocation, no I/O); the 'as-run' thread turns the notes and the frame
 * cache's per-event counters into rows and appends each row with one write
 * and an fdatasync to a file opened with O_APPEND.
 */
#ifndef KORVANE_ASRUN_H
#define KORVANE_ASRUN_H

#include <sys/time.h>

#include <cstdint>
#include <ctime>
#include <string>

struct instance_item;

/* The start-up check of --as-run-log: its directory exists and the file of
 * today can be opened for appending.  Refuses with one "ERROR: ..." line
 * (log_refuse: standard error and syslog) and
 * returns 0 otherwise; 1 when the log is usable or not asked for. */
int asrun_check(const instance_item* instance);

/* Start and stop the 'as-run' thread (nothing when no log is asked for).
 * The stop writes the rows of a block that has ended but is not yet in the
 * file. */
int start_asrun(instance_item* instance);
int stop_asrun(instance_item* instance);

/* DV output thread, for every frame of the cued block that went out: the
 * frame belongs to event `event`; `first` / `last` say it is the event's
 * first or last frame. */
void asrun_frame_aired(instance_item* instance, int event, bool first, bool last);

/* ---- The pieces, for tests ---------------------------------------------- */

/* The file name for `pattern` (strftime conversions) at local time `now`. */
std::string asrun_path(const char* pattern, time_t now);

/* A time as the log writes it, local: "2026-12-15 18:30:00:05" (frames
 * after the seconds); "" for 0.  `usec` is microseconds since the epoch. */
std::string asrun_time_text(int64_t usec);

/* One pass of the thread at `now` (seconds since the epoch, local file
 * names): take the notes of the output, turn a block that ended into rows,
 * append the rows that wait.  The thread runs it every 20 ms. */
void asrun_pass(instance_item* instance, time_t now);

/* Forget every note, waiting row and open file (start of a run); the
 * output notes frames from now on when --as-run-log is given. */
void asrun_reset(instance_item* instance);

#endif
