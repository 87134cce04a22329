/*
 * notify.h -- the service manager's view of the instance, through
 * libsystemd's sd_notify: READY=1 once every thread runs, STOPPING=1 when
 * the stop begins, a STATUS= line at every change of the playout state and
 * about once a second while a block is cued or plays, and WATCHDOG=1 pings
 * while the threads that keep the output and the playout going make
 * progress.  Without NOTIFY_SOCKET in the environment every message is
 * dropped by the library, so a run by hand is unchanged.
 *
 * Thread: 'notify' (loop_notify), a pass every 100 ms.  It never waits on a
 * lock another thread may hold long (the block's title is read only when
 * lock_blocks is free), so a console or a serial line that blocks cannot
 * stop the pings.
 */
#ifndef KORVANE_NOTIFY_H
#define KORVANE_NOTIFY_H

#include <cstdint>
#include <string>

struct instance_item;

int start_notify(instance_item* instance);
int stop_notify(instance_item* instance);

/* READY=1 and STOPPING=1, from the main thread. */
void notify_ready(instance_item* instance);
void notify_stopping();

/* The STATUS= text at this moment, for example
 * "PLAYBACK [117] Evening window, 00:12:31:04 left, output OK".  `title` is
 * the current block's "[id] title", or "" when there is none. */
std::string notify_status_text(const instance_item* instance, const std::string& title);

/* The first watched thread whose heartbeat is older than `limit_ms` at the
 * monotonic time `now_ms`, or nullptr when all of them beat in time. */
const char* notify_stalled_thread(const instance_item* instance, int64_t now_ms, int64_t limit_ms);

#endif
