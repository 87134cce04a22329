/*
 * control.h -- the control socket: a Unix stream socket per instance
 * (--control-socket, by default /run/korvane/<instance>.sock) on which
 * status, play, stop, abort, cue-now, reload and watch are asked, one line
 * per request and one line per reply (the protocol is ctlproto.h).
 *
 * The socket is made with mode 0660 and the process's group, so only the
 * group's members and root can connect; a peer that is neither (by its
 * credentials) is refused as well.  Nothing listens on a network port.
 *
 * Thread: 'control' (loop_control) serves the listening socket and a fixed
 * number of clients with poll, waking only for a connection, a request, a
 * client ready for its replies, a watch event or the stop; it never waits
 * for a client.  Play, stop, abort and cue-now go through the state
 * controller's request functions (statectl.h); reload through the
 * reloader's (schd.h).  control_open runs on the main thread before the
 * modules start, the watch listeners on the state controller's and the
 * as-run thread.
 */
#ifndef KORVANE_CONTROL_H
#define KORVANE_CONTROL_H

#include <sys/types.h>

#include <string>

#include "ctlproto.h"
#include "mono.h"

struct instance_item;

/* Clients served at once; one more is answered "ERR busy" and closed. */
#define CONTROL_CLIENTS_MAX 16

/* The socket path --control-socket names for `instance` ("%d" in it stands
 * for the instance number), or "" when the socket is disabled. */
std::string control_socket_path(const instance_item* instance);

/* Create the socket before the modules start.  A socket file left by a run
 * that crashed (nobody answers on it) is replaced; one that answers belongs
 * to a running instance, and the start is refused.  Refuses with one
 * "ERROR: ..." line (log_refuse) and returns 0 when the start must be
 * refused; returns 1 otherwise (also when there is no socket: disabled, or
 * the default run directory missing, which is logged). */
int control_open(instance_item* instance);

/* Start and stop the 'control' thread (nothing without a socket).  The
 * start hooks the watchers into the state controller and the as-run log;
 * the stop unhooks them, closes every client and removes the socket file,
 * and comes after the stops of those two threads. */
int start_control(instance_item* instance);
int stop_control(instance_item* instance);

/* ---- The pieces, for tests ---------------------------------------------- */

/* Who is asking: the peer's credentials and user name. */
struct control_peer {
    uid_t uid;
    gid_t gid;
    pid_t pid;
    std::string user;
};

/* The fields of a status reply at `now`. */
ctl_fields control_status(instance_item* instance, const clock_reading& now);

/* Carry out `request` for `peer` at `now` and return its reply line (no
 * line feed).  Watch is only acknowledged here; the thread keeps the
 * client for it. */
std::string control_answer(instance_item* instance, const ctl_request& request, const control_peer& peer,
                           const clock_reading& now);

/* 1 when a peer with these credentials may use the socket of a process
 * whose effective user and group are `uid` and `gid`: root, the same user,
 * or a member of the group (`groups` are the peer's supplementary groups). */
int control_peer_allowed(const control_peer& peer, const gid_t* groups, int ngroups, uid_t uid, gid_t gid);

#endif
