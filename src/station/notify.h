/*
 * notify.h -- the service manager's view of the instance, through
 * the notification protocol: READY=1 once every thread runs, STOPPING=1 when
 * the stop begins, a STATUS= line at every change of the playout state and
 * about once a second while a block is cued or plays, and WATCHDOG=1 pings
 * while the threads that keep the output and the playout going make
 * progress.  Without NOTIFY_SOCKET in the environment nothing is sent, so a
 * run by hand is unchanged.  No message ever waits on the manager: one that
 * cannot go at once is dropped and counted.
 *
 * Thread: 'notify' (loop_notify).  It sleeps until its next STATUS= or
 * ping is due (notify_next_pass_ms) or the playout state changes, READY is
 * told or the stop comes, each of which wakes it.  It never waits on a
 * lock another thread may hold long (the block's title is read only when
 * lock_blocks is free), so a console or a serial line that blocks cannot
 * stop the pings.
 */
#ifndef KORVANE_NOTIFY_H
#define KORVANE_NOTIFY_H

#include <sys/socket.h>
#include <sys/un.h>

#include <cstdint>
#include <string>

struct instance_item;

int start_notify(instance_item* instance);
int stop_notify(instance_item* instance);

/* READY=1 and STOPPING=1, from the main thread. */
void notify_ready(instance_item* instance);
void notify_stopping(instance_item* instance);

/* Send `message` to the socket named by NOTIFY_SOCKET without ever waiting:
 * 1 when it went out whole; 0 when there is no socket to send to, or when
 * it could not go at once (a full queue, no listener), in which case it is
 * dropped and counted in counters.notify_dropped. */
int notify_send(instance_item* instance, const std::string& message);

/* The socket address of a NOTIFY_SOCKET value: a path ("/run/...") or an
 * abstract name ("@name").  0 for anything else (unset, empty, too long,
 * another family). */
int notify_address(const char* text, sockaddr_un* address, socklen_t* length);

/* The STATUS= text at this moment, for example
 * "PLAYBACK [117] Evening window, 00:12:31:04 left, output OK".  `title` is
 * the current block's "[id] title", or "" when there is none. */
std::string notify_status_text(const instance_item* instance, const std::string& title);

/* The first watched thread whose heartbeat is older than `limit_ms` at the
 * monotonic time `now_ms`, or nullptr when all of them beat in time (a
 * resting thread, asleep until its next work, is in time). */
const char* notify_stalled_thread(const instance_item* instance, int64_t now_ms, int64_t limit_ms);

/* The monotonic ms at which the thread next has work if nothing wakes it,
 * from what its passes remember (instance->notify.pass): the next STATUS=
 * refresh (a second after the last while a block is cued or plays, ten
 * seconds otherwise) and, with a watchdog of half interval `half_ms` (0:
 * none) once READY is told, the next ping, or while a watched thread is
 * stalled the next look at the heartbeats (within a second). */
int64_t notify_next_pass_ms(const instance_item* instance, int64_t half_ms);

#endif
