/*
 * asrun.h -- the as-run log: what went on air, as a CSV file a station
 * reconciles against its schedule.  One row per event of every block that
 * was cued and one row per block, appended when the block ends or is given
 * up, from the frames the output actually sent.
 *
 * The DV output thread reports every block frame that goes out
 * (asrun_frame_aired: a clock reading and a few atomic stores, no lock, no
 * allocation, no I/O); the 'as-run' thread counts the frames per event and
 * turns them into rows, appending each row with one write and an fdatasync
 * to a file opened with O_APPEND.  Its state is instance_item::asrun
 * (asrun_state.h).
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
 * The stop, called after the output has stopped, writes the rows of a block
 * that has ended but is not yet in the file, and of a block that was on air
 * (outcome "stopped", with the frames that went out); a block that was only
 * cued leaves no row.  Rows it cannot write are reported at LOG_ERR and on
 * standard error. */
int start_asrun(instance_item* instance);
int stop_asrun(instance_item* instance);

/* DV output thread (through the frame cache), for every frame of the cued
 * block that went out: the frame is the `index`th (0 on) of event `event`
 * (0 on); `on_air` says whether the switcher showed it or had left the
 * picture.  Every frame counts, a looped block's later passes too. */
void asrun_frame_aired(instance_item* instance, int event, int index, bool on_air);
/* DV output thread: a frame of event `event` reported as aired never went
 * out of the device and will be sent again. */
void asrun_frame_taken_back(instance_item* instance, int event);

/* ---- The pieces, for tests ---------------------------------------------- */

/* The file name for `pattern` (strftime conversions) at local time `now`. */
std::string asrun_path(const char* pattern, time_t now);

/* A time as the log writes it, local: "2026-12-15 18:30:00:05" (frames
 * after the seconds); "" for 0.  `usec` is microseconds since the epoch. */
std::string asrun_time_text(int64_t usec);

/* One pass of the thread at `now` (seconds since the epoch, local file
 * names): take the notes of the output, turn a block that ended into rows,
 * append the rows that wait.  The thread runs it each time it wakes. */
void asrun_pass(instance_item* instance, time_t now);

/* The last pass, at the stop (stop_asrun, after the thread has ended):
 * asrun_pass, then the rows of a block on air, then one more try at the
 * file. */
void asrun_stop_pass(instance_item* instance, time_t now);

/* Forget every note, waiting row and open file (start of a run); the
 * output notes frames from now on when --as-run-log is given. */
void asrun_reset(instance_item* instance);

/* How long the as-run thread sleeps after a pass when nothing wakes it, in
 * milliseconds, -1 for as long as nothing does: until a change of the
 * playout state, a half-full ring of runs or the stop.  Rows waiting for a
 * file that failed are tried again in a few seconds. */
int asrun_wait_ms(const instance_item* instance);

#endif
