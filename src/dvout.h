/*
 * dvout.h -- the DV output: the 'dv_out' thread that keeps an unbroken PAL
 * DV stream going out of the output device (dvdev.h), stamping timecode into
 * every frame and silencing frames that are sent again, and restarting the
 * device by itself after any failure, dropped frame or stall.
 */
#ifndef KORVANE_DVOUT_H
#define KORVANE_DVOUT_H

#include <sys/time.h>

#include <cstdint>

struct instance_item;

/* Create the 'dv_out' thread: 1, or 0 after logging at LOG_ERR. */
int start_dvout(instance_item* instance);

/* Ask the thread to end and join it; always 1.  The thread winds the
 * device down first, so this takes a little more than one second. */
int stop_dvout(instance_item* instance);

/* The thread body; its argument is the instance record. */
void* loop_dvout(void* arg);

/* ---- The state machine, one step at a time (the thread's own pass) ----- */

/* Names of the ten states, as the console shows them. */
extern const char* const dvout_states_txt[10];

/* Prepare a run of the state machine as the thread does when it begins:
 * silence record, driver set-up record, state OPENDEV.  The run flag is
 * not touched: start_dvout raises it before the thread exists, so a stop
 * that comes at once is never undone by the thread. */
void dvout_begin(instance_item* instance, int64_t now_ms);

/* Run one step.  `now` is the time of day printed in the messages and
 * `now_ms` a monotonic reading in milliseconds, which the 80 ms watchdog
 * measures (so a step of the system clock can neither fire nor hide it).
 * Returns 0 when the machine is in OPENDEV and asked to end, else 1. */
int dvout_step(instance_item* instance, const timeval& now, int64_t now_ms);

/* End a run: lower the run flag, log "loop_dvout: finished". */
void dvout_end(instance_item* instance);

/* Milliseconds of the monotonic clock. */
int64_t dvout_mono_ms();

#endif
