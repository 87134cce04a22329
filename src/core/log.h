/*
 * log.h -- the one way the program reports events.
 *
 * Every message goes to syslog under the identity "korvane<N>" with the
 * process id and the facility chosen by --log-no.  When standard error is
 * neither a terminal nor the systemd journal, each message is also written
 * there, one message per line, so that supervisors, tests and machines
 * without a syslog daemon can read the log.  Any thread may call log_msg.
 */
#ifndef KORVANE_LOG_H
#define KORVANE_LOG_H

#include <syslog.h>

/* Open syslog for instance `instance_no` with `facility` and decide once
 * whether standard error also gets the messages. */
void log_open(int instance_no, int facility);

/* Close syslog. */
void log_close();

/* Log one message at `priority` (LOG_NOTICE, LOG_ERR, ...). */
void log_msg(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));

/* A refusal at start (a bad option or value): "ERROR: <text>" on standard
 * error, where a terminal's user and, under systemd, the journal see it,
 * and the same line to syslog at LOG_ERR.  Before log_open, syslog names
 * the program "korvane" with the facility LOG_USER.  When standard error is
 * the journal, syslog alone reaches it (the line would be there twice). */
void log_refuse(const char* format, ...) __attribute__((format(printf, 1, 2)));

/* The time stamp that ends an event message: " at <seconds>.<microseconds>"
 * of a timeval.  LOG_AT goes into the format where the stamp is written and
 * LOG_AT_ARGS(tv) at the matching place among the arguments:
 *     log_msg(LOG_NOTICE, "loop_x: done" LOG_AT, LOG_AT_ARGS(now)); */
#define LOG_AT " at %ld.%.6ld"
#define LOG_AT_ARGS(tv) (long)(tv).tv_sec, (long)(tv).tv_usec

/* A receiver of every logged message, for tests: called with the priority
 * and the formatted text, from the thread that logs.  nullptr removes it. */
typedef void (*log_sink_fn)(int priority, const char* text);
void log_set_sink(log_sink_fn sink);

#endif
