/*
 * metrics.h -- the instance's figures as a Prometheus text file (the text
 * exposition format), for node_exporter's textfile collector: counters
 * since start, the playout state, the frames loaded, the time left in the
 * block, the age of the last switcher reply, the start time and the longest
 * heartbeat gap of each watched thread.  Every series carries the label
 * instance="N".
 *
 * Thread: 'metrics' (loop_metrics) rewrites the file every 5 seconds and at
 * every change of the playout state (which wakes it; between the two it
 * sleeps), atomically: a temporary file in
 * the same directory, then rename, so a reader sees the old file or the new
 * one, never a part.
 */
#ifndef KORVANE_METRICS_H
#define KORVANE_METRICS_H

#include <cstdint>
#include <string>

struct instance_item;

/* The start-up check of --metrics-file: the first file can be written.
 * Refuses with one "ERROR: ..." line (log_refuse: standard error and
 * syslog) and returns 0 otherwise; 1 when it can, or
 * when no file is asked for. */
int metrics_check(const instance_item* instance);

/* Start and stop the 'metrics' thread (nothing when no file is asked for).
 * The stop writes the file a last time. */
int start_metrics(instance_item* instance);
int stop_metrics(instance_item* instance);

/* The file's text at `now_usec` (microseconds since the epoch). */
std::string metrics_text(const instance_item* instance, int64_t now_usec);

/* Replace `path` with `text` atomically.  1 on success; on failure errno
 * tells why and no temporary file is left behind. */
int metrics_write(const std::string& path, const std::string& text);

#endif
