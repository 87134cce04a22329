/*
 * mono.h -- the program's clocks: the monotonic clock, which every duration,
 * delay, time-out and watchdog is measured on, and a reading of both clocks
 * at once for the passes that need the time of day as well (schedule
 * windows, log stamps) and durations that a step of the system clock (NTP,
 * an operator setting the time) must neither stretch nor cut.
 * Stateless; callable from any thread.
 */
#ifndef KORVANE_MONO_H
#define KORVANE_MONO_H

#include <sys/time.h>

#include <cstdint>
#include <ctime>

/* The monotonic clock in nanoseconds and in milliseconds. */
int64_t mono_now_ns();
int64_t mono_now_ms();

/* The monotonic time `ns` as the deadline clock_nanosleep takes with
 * CLOCK_MONOTONIC and TIMER_ABSTIME. */
timespec mono_deadline(int64_t ns);

/* One reading of both clocks: the time of day for windows and log stamps,
 * the monotonic milliseconds for durations. */
struct clock_reading {
    timeval wall;
    int64_t mono_ms;
};

clock_reading clock_now();

#endif
