/*
 * control.cpp -- the control socket (see control.h).
 *
 * Every client has a slot with its request parser and a fixed buffer of
 * replies not yet taken.  A reply goes out at once when the socket takes it;
 * what it does not take waits in the buffer for the client's POLLOUT.  A
 * client whose buffer would overflow does not read its replies: it is
 * dropped, so the thread never waits for one.  A client that asks nothing
 * for CONTROL_IDLE_MS (and does not watch) is closed, so a stuck peer
 * cannot hold a slot for ever.
 *
 * Watch events are noted by the thread where they happen (the state
 * controller, the as-run thread) into a short queue under events_lock, and
 * an eventfd wakes the control thread, which formats them for every
 * watching client.  While nobody watches the listeners return at once.
 *
 * Shared fields written: none directly; requests go through
 * statectl_request_* and schd_request_reload.  Reads the playout state, the
 * current block and the block list (under lock_blocks), the cued block's
 * counters and the device and line status for status replies.
 */
#include "control.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>

#include "korvane.h"
#include "log.h"
#include "modthread.h"
#include "mytimecode.h"
#include "pal.h"
#include "schd.h"
#include "statectl.h"

/* Replies and watch lines a client may leave untaken before it is dropped. */
#define CONTROL_OUT_MAX 65536
/* A client that asks nothing for this long (and does not watch) is closed. */
#define CONTROL_IDLE_MS 60000
/* Bytes read from a client per turn. */
#define CONTROL_READ_MAX 4096
/* Watch events kept for the control thread; older ones go beyond it. */
#define CONTROL_EVENTS_MAX 256
/* Connections waiting to be accepted. */
#define CONTROL_BACKLOG 16

enum { EVENT_STATE, EVENT_ASRUN };

/* Something a watcher hears about. */
struct control_event {
    int kind;
    int state;   /* EVENT_STATE: the new state */
    timeval at;  /* EVENT_STATE: when it changed */
    int block;   /* EVENT_STATE: sys_id of the current block, -1: none */
    std::string row; /* EVENT_ASRUN: the CSV row, without its line end */
};

struct control_client {
    int fd; /* -1: a free slot */
    ctl_parser parser;
    char out[CONTROL_OUT_MAX];
    size_t out_len;
    bool watching;
    bool watch_json;
    int64_t last_ms; /* monotonic: connected or last request */
    control_peer peer;
};

/* The module's state, reached from instance->control. */
struct control_item {
    std::string path;
    int listen_fd = -1;
    int wake_fd = -1; /* eventfd: a watch event or the stop */
    control_client clients[CONTROL_CLIENTS_MAX];
    std::atomic<int> watchers{0}; /* clients watching: the listeners return at once while 0 */
    std::mutex events_lock;
    std::deque<control_event> events; /* under events_lock */
};

static const modthread_names names_control = {"start_control", "stop_control", "control", "control", "control",
                                              "start_control: Unable to start 'control' thread!"};

static const char* const state_names[] = {"IDLE", "CUE INIT", "CUE DONE", "PLAYBACK", "POSTROLL"};
static const char* const requesters[] = {"controller", "detector", "key", "control"};

static const char* state_name(int state)
{
    return state >= 0 && state < (int)(sizeof state_names / sizeof state_names[0]) ? state_names[state] : "?";
}

/* ---- the path and the socket ---- */

std::string control_socket_path(const instance_item* instance)
{
    std::string path = instance->cfg_control_socket;
    size_t at = path.find("%d");
    if (at != std::string::npos)
        path.replace(at, 2, std::to_string(instance->cfg_instance_no));
    return path;
}

/* 1 when something answers on the Unix socket `path`. */
static int socket_answers(const char* path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
    int rc = connect(fd, (const sockaddr*)&addr, sizeof addr);
    int err = errno;
    close(fd);
    /* A live socket whose backlog is full refuses with EAGAIN: it lives. */
    return rc == 0 || err == EAGAIN;
}

/* Make the listening socket at `path`; on failure `*why` says why. */
static int listen_at(const std::string& path, std::string* why)
{
    sockaddr_un addr = {};
    if (path.size() >= sizeof addr.sun_path) {
        *why = "the path is longer than a socket path may be";
        return -1;
    }
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            *why = "a file that is not a socket is in the way";
            return -1;
        }
        if (socket_answers(path.c_str())) {
            *why = "another instance is running on it";
            return -1;
        }
        /* Left by a run that ended without removing it: nobody answers. */
        if (unlink(path.c_str()) != 0) {
            *why = std::string("the stale socket cannot be removed: ") + strerror(errno);
            return -1;
        }
        log_msg(LOG_NOTICE, "control: stale socket '%s' replaced", path.c_str());
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *why = strerror(errno);
        return -1;
    }
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    /* Nobody can connect before listen: the mode and group are set first. */
    if (bind(fd, (const sockaddr*)&addr, sizeof addr) != 0 || chmod(path.c_str(), 0660) != 0 ||
        chown(path.c_str(), (uid_t)-1, getegid()) != 0 || listen(fd, CONTROL_BACKLOG) != 0) {
        *why = strerror(errno);
        close(fd);
        unlink(path.c_str());
        return -1;
    }
    return fd;
}

int control_open(instance_item* instance)
{
    std::string path = control_socket_path(instance);
    if (path.empty())
        return 1;
    bool by_default = strcmp(instance->cfg_control_socket, KORVANE_CONTROL_SOCKET_DEFAULT) == 0;
    std::string dir = path.substr(0, path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
    if (by_default && !dir.empty() && access(dir.c_str(), W_OK | X_OK) != 0) {
        /* Outside the service (no run directory of its own) the instance
         * runs without a socket rather than not at all. */
        log_msg(LOG_NOTICE, "control: no control socket, '%s' is not a writable directory", dir.c_str());
        return 1;
    }
    std::string why;
    int fd = listen_at(path, &why);
    if (fd < 0) {
        log_refuse("--control-socket=%s: %s", path.c_str(), why.c_str());
        return 0;
    }
    int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake < 0) {
        log_refuse("--control-socket=%s: %s", path.c_str(), strerror(errno));
        close(fd);
        unlink(path.c_str());
        return 0;
    }
    control_item* c = new control_item();
    c->path = path;
    c->listen_fd = fd;
    c->wake_fd = wake;
    for (control_client& cl : c->clients)
        cl.fd = -1;
    instance->control = c;
    log_msg(LOG_NOTICE, "control: listening on '%s'", path.c_str());
    return 1;
}

/* ---- watch events ---- */

static void wake_thread(control_item* c)
{
    uint64_t one = 1;
    ssize_t ignored = write(c->wake_fd, &one, sizeof one);
    (void)ignored;
}

static void note_event(control_item* c, control_event&& e)
{
    {
        std::lock_guard<std::mutex> hold(c->events_lock);
        c->events.push_back(std::move(e));
        while (c->events.size() > CONTROL_EVENTS_MAX)
            c->events.pop_front();
    }
    wake_thread(c);
}

/* State controller thread, at every change of state. */
static void state_changed(instance_item* instance, int state, const clock_reading& at)
{
    control_item* c = instance->control;
    if (!c || c->watchers.load() == 0)
        return;
    control_event e;
    e.kind = EVENT_STATE;
    e.state = state;
    e.at = at.wall;
    pthread_mutex_lock(&instance->lock_blocks);
    const schd_block_item* block = instance->current_block.load();
    e.block = block ? block->sys_id : -1;
    pthread_mutex_unlock(&instance->lock_blocks);
    note_event(c, std::move(e));
}

/* As-run thread, for every row it appends to the log. */
static void asrun_row_written(instance_item* instance, const char* row, size_t len)
{
    control_item* c = instance->control;
    if (!c || c->watchers.load() == 0)
        return;
    control_event e;
    e.kind = EVENT_ASRUN;
    e.state = 0;
    e.at = timeval{0, 0};
    e.block = -1;
    e.row.assign(row, len);
    while (!e.row.empty() && (e.row.back() == '\n' || e.row.back() == '\r'))
        e.row.pop_back();
    note_event(c, std::move(e));
}

static std::string event_line(const control_event& e, bool json)
{
    if (e.kind == EVENT_ASRUN)
        return ctlproto_event(json, "ASRUN", {{"row", e.row, false}});
    char at[TIMEVAL2TC_LEN];
    timeval2tc(e.at, at);
    return ctlproto_event(json, "STATE",
                          {{"state", state_name(e.state), false},
                           {"at", at, false},
                           {"block", e.block >= 0 ? std::to_string(e.block) : "", true}});
}

/* ---- status ---- */

static void add(ctl_fields* f, const char* name, const std::string& value, bool numeric = false)
{
    f->push_back({name, value, numeric});
}

static void add_number(ctl_fields* f, const char* name, long long value)
{
    add(f, name, std::to_string(value), true);
}

static std::string frames_text(long frames)
{
    char text[16];
    tc_frames2txt((uint32_t)frames, text);
    return text;
}

static std::string seconds_text(double seconds)
{
    char text[32];
    tc_sec2txt(seconds, text, 1);
    return text;
}

static std::string when_text(const timeval& when)
{
    char text[TIMEVAL2TC_LEN];
    timeval2tc(when, text);
    return text;
}

static double seconds_until(const timeval& when, const timeval& now)
{
    return (double)(when.tv_sec - now.tv_sec) + (double)(when.tv_usec - now.tv_usec) / 1000000.0;
}

/* ENA / DIS, or DWN while the line is down: as the console shows it. */
static const char* line_text(int up, int enabled)
{
    return !up ? "DWN" : enabled ? "ENA" : "DIS";
}

/* The block that follows the current one: the earliest start after the
 * current block's start (after now without one), played blocks aside.
 * Caller holds lock_blocks. */
static const schd_block_item* next_block(const instance_item* instance, const schd_block_item* current, long now)
{
    long after = current ? (long)current->start.tv_sec : now;
    const schd_block_item* best = nullptr;
    for (int i = 0; i < instance->blocks_count; i++) {
        const schd_block_item* b = &instance->blocks[i];
        if (b == current || b->start.tv_sec <= after || blacklist_blocks_present(&instance->reloader.blacklist, b->sys_id))
            continue;
        if (!best || b->start.tv_sec < best->start.tv_sec)
            best = b;
    }
    return best;
}

/* The event on air: the first cued event with frames still to send. */
static int event_on_air(const instance_item* instance)
{
    int cued = instance->events_cued.load();
    const std::atomic<int>* remain = instance->event_remain.load();
    if (!remain)
        return -1;
    for (int j = 0; j < cued; j++)
        if (remain[j].load() > 0)
            return j;
    return -1;
}

/* Block, event and next-block fields; caller holds lock_blocks. */
static void add_block_fields(ctl_fields* f, instance_item* instance, int state, const timeval& now)
{
    const schd_block_item* block = instance->current_block.load();
    bool cued = state == SCHD_CUE_DONE || state == SCHD_PLAYBACK;
    if (block) {
        add_number(f, "block", block->sys_id);
        add(f, "title", block->title);
        add(f, "start", when_text(block->start));
        add(f, "end", when_text(block->end));
        add_number(f, "events", block->events_count);
        add(f, "length", cued ? frames_text(instance->playback_length) : seconds_text(block->duration));
    } else {
        add(f, "block", "", true);
    }
    /* The time left, as the console's state row: to the window's start
     * (idle), to its end (cued) or the frames left (playing). */
    std::string left;
    if (state == SCHD_IDLE && block)
        left = seconds_text(seconds_until(block->start, now));
    else if (state == SCHD_CUE_DONE && block)
        left = seconds_text(seconds_until(block->end, now));
    else if (state == SCHD_PLAYBACK)
        left = frames_text(instance->playback_remain);
    add(f, "left", left);

    int j = state == SCHD_PLAYBACK && block ? event_on_air(instance) : -1;
    if (j >= 0 && j < block->events_count) {
        const schd_event_item& ev = block->events[j];
        const std::atomic<int>* remain = instance->event_remain.load();
        add_number(f, "event", j + 1);
        add(f, "clip", ev.id);
        add(f, "event_title", ev.title);
        add(f, "event_tc", frames_text(ev.tc));
        add(f, "event_left", frames_text(remain[j].load()));
    } else {
        add(f, "event", "", true);
    }
    const schd_block_item* next = next_block(instance, block, (long)now.tv_sec);
    if (next) {
        add_number(f, "next", next->sys_id);
        add(f, "next_title", next->title);
        add(f, "next_start", when_text(next->start));
    } else {
        add(f, "next", "", true);
    }
}

ctl_fields control_status(instance_item* instance, const clock_reading& now)
{
    ctl_fields f;
    int state = instance->schd_state;
    add_number(&f, "instance", instance->cfg_instance_no);
    add(&f, "state", state_name(state));
    pthread_mutex_lock(&instance->lock_blocks);
    add_block_fields(&f, instance, state, now.wall);
    pthread_mutex_unlock(&instance->lock_blocks);
    bool on_air = state == SCHD_PLAYBACK && instance->f_switch_TO_ME && !instance->f_switch_OUT_ME;
    add(&f, "on_air", on_air ? "yes" : "no");
    const char* device = instance->dvout_state_txt.load();
    add(&f, "device", instance->dvout_active ? "OK" : "FAIL");
    add(&f, "device_state", device ? device : "");
    add_number(&f, "dropped", instance->dvout_dropped_frames.load());
    add_number(&f, "restarts", instance->dvout_restarts.load());
    add(&f, "switcher", line_text(instance->switcher_line_up, instance->f_switcher_enabled));
    add(&f, "detector", line_text(instance->extcmd_line_up, instance->f_extcmd_enabled));
    add(&f, "loop", instance->f_loop ? "ENA" : "DIS");
    add(&f, "aux", instance->f_aux_schedule ? "Y" : "N");
    add_number(&f, "underruns", (long long)instance->counters.underruns.load());
    int last = instance->statectl.last_request.load();
    static const char* const requests[] = {"", "play", "stop", "abort", "cue-now"};
    int by = instance->statectl.last_request_by.load();
    add(&f, "last_request", last >= 0 && last <= 4 ? requests[last] : "");
    add(&f, "last_request_by", last && by >= 0 && by <= 3 ? requesters[by] : "");
    return f;
}

/* ---- requests ---- */

typedef void (*request_fn)(instance_item* instance, int by, const clock_reading& now);

static request_fn request_of(int command)
{
    switch (command) {
    case CTL_PLAY:
        return statectl_request_play;
    case CTL_STOP:
        return statectl_request_stop;
    case CTL_ABORT:
        return statectl_request_abort;
    case CTL_CUE_NOW:
        return statectl_request_cue_now;
    default:
        return nullptr;
    }
}

std::string control_answer(instance_item* instance, const ctl_request& r, const control_peer& peer,
                           const clock_reading& now)
{
    if (r.error != CTL_OK || r.command == CTL_NONE)
        return ctlproto_err(r.json, ctlproto_refusal(r));
    const char* name = ctlproto_command_name(r.command);
    if (request_fn fn = request_of(r.command)) {
        fn(instance, PLAY_BY_CONTROL, now);
        log_msg(LOG_NOTICE, "loop_control: %s by control (user '%s', uid %d, pid %d)" LOG_AT, name,
                peer.user.c_str(), (int)peer.uid, (int)peer.pid, LOG_AT_ARGS(now.wall));
        return ctlproto_ok(r.json, std::string(name) + " asked", {{"state", state_name(instance->schd_state), false}});
    }
    switch (r.command) {
    case CTL_STATUS:
        return ctlproto_ok(r.json, "status", control_status(instance, now));
    case CTL_RELOAD:
        schd_request_reload(instance);
        log_msg(LOG_NOTICE, "loop_control: reload by control (user '%s', uid %d, pid %d)" LOG_AT, peer.user.c_str(),
                (int)peer.uid, (int)peer.pid, LOG_AT_ARGS(now.wall));
        return ctlproto_ok(r.json, "reload asked", {});
    case CTL_WATCH:
        return ctlproto_ok(r.json, "watching", {{"state", state_name(instance->schd_state), false}});
    case CTL_HELP:
        return ctlproto_ok(r.json, ctlproto_help_text, {});
    default:
        return ctlproto_err(r.json, "refused");
    }
}

int control_peer_allowed(const control_peer& peer, const gid_t* groups, int ngroups, uid_t uid, gid_t gid)
{
    if (peer.uid == 0 || peer.uid == uid || peer.gid == gid)
        return 1;
    for (int i = 0; i < ngroups; i++)
        if (groups[i] == gid)
            return 1;
    return 0;
}

/* ---- clients ---- */

static void client_close(control_item* c, control_client* cl)
{
    if (cl->fd < 0)
        return;
    close(cl->fd);
    cl->fd = -1;
    if (cl->watching)
        c->watchers--;
    cl->watching = false;
    cl->out_len = 0;
}

/* Write what the client's socket takes.  Returns 0 when the client is gone. */
static int client_flush(control_item* c, control_client* cl)
{
    while (cl->out_len > 0) {
        ssize_t n = send(cl->fd, cl->out, cl->out_len, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return 1;
        if (n <= 0) {
            client_close(c, cl);
            return 0;
        }
        memmove(cl->out, cl->out + n, cl->out_len - (size_t)n);
        cl->out_len -= (size_t)n;
    }
    return 1;
}

/* Queue one line for the client and send what its socket takes; a client
 * that leaves more than its buffer untaken is dropped. */
static void client_send(control_item* c, control_client* cl, const std::string& line)
{
    if (cl->fd < 0)
        return;
    if (cl->out_len + line.size() + 1 > sizeof cl->out) {
        log_msg(LOG_NOTICE, "loop_control: client of user '%s' (pid %d) dropped, it does not take its replies",
                cl->peer.user.c_str(), (int)cl->peer.pid);
        client_close(c, cl);
        return;
    }
    memcpy(cl->out + cl->out_len, line.data(), line.size());
    cl->out_len += line.size();
    cl->out[cl->out_len++] = '\n';
    client_flush(c, cl);
}

/* The peer's credentials and groups; 0 when they cannot be read. */
static int read_peer(int fd, control_peer* peer, gid_t* groups, int* ngroups)
{
    ucred cred;
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return 0;
    peer->uid = cred.uid;
    peer->gid = cred.gid;
    peer->pid = cred.pid;
    socklen_t glen = (socklen_t)(*ngroups * sizeof(gid_t));
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups, &glen) == 0)
        *ngroups = (int)(glen / sizeof(gid_t));
    else
        *ngroups = 0;
    passwd pw, *found = nullptr;
    char buf[1024];
    if (getpwuid_r(cred.uid, &pw, buf, sizeof buf, &found) == 0 && found)
        peer->user = found->pw_name;
    else
        peer->user = std::to_string(cred.uid);
    return 1;
}

/* A single line to a peer that gets no slot, then the connection closes. */
static void turn_away(int fd, const char* line)
{
    ssize_t ignored = send(fd, line, strlen(line), MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)ignored;
    close(fd);
}

static void accept_clients(control_item* c)
{
    for (;;) {
        int fd = accept4(c->listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return; /* EAGAIN: none left; anything else: tried again at the next wake-up */
        control_peer peer;
        gid_t groups[256];
        int ngroups = 256;
        if (!read_peer(fd, &peer, groups, &ngroups)) {
            close(fd);
            continue;
        }
        if (!control_peer_allowed(peer, groups, ngroups, geteuid(), getegid())) {
            log_msg(LOG_NOTICE, "loop_control: user '%s' (uid %d) refused, not in the socket's group",
                    peer.user.c_str(), (int)peer.uid);
            turn_away(fd, "ERR not allowed\n");
            continue;
        }
        control_client* free_slot = nullptr;
        for (control_client& cl : c->clients)
            if (cl.fd < 0) {
                free_slot = &cl;
                break;
            }
        if (!free_slot) {
            turn_away(fd, "ERR busy, too many clients\n");
            continue;
        }
        free_slot->fd = fd;
        ctlproto_reset(&free_slot->parser);
        free_slot->out_len = 0;
        free_slot->watching = false;
        free_slot->watch_json = false;
        free_slot->last_ms = mono_now_ms();
        free_slot->peer = peer;
    }
}

static void client_request(instance_item* instance, control_item* c, control_client* cl, const ctl_request& r)
{
    cl->last_ms = mono_now_ms();
    /* A watcher counts before its reply goes out: a change of state right
     * after the reply reaches it, after the reply. */
    if (r.error == CTL_OK && r.command == CTL_WATCH && !cl->watching) {
        cl->watching = true;
        cl->watch_json = r.json;
        c->watchers++;
    }
    client_send(c, cl, control_answer(instance, r, cl->peer, clock_now()));
}

static void client_read(instance_item* instance, control_item* c, control_client* cl)
{
    char buf[CONTROL_READ_MAX];
    ssize_t n = recv(cl->fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    if (n <= 0) {
        client_close(c, cl);
        return;
    }
    const char* data = buf;
    size_t left = (size_t)n;
    while (left > 0 && cl->fd >= 0) {
        size_t used = 0;
        ctl_request r;
        int got = ctlproto_take(&cl->parser, data, left, &used, &r);
        data += used;
        left -= used;
        if (got)
            client_request(instance, c, cl, r);
    }
}

/* Hand the noted events to every watching client. */
static void deliver_events(control_item* c)
{
    uint64_t count;
    ssize_t ignored = read(c->wake_fd, &count, sizeof count);
    (void)ignored;
    std::deque<control_event> events;
    {
        std::lock_guard<std::mutex> hold(c->events_lock);
        events.swap(c->events);
    }
    for (const control_event& e : events) {
        std::string text, json;
        for (control_client& cl : c->clients) {
            if (cl.fd < 0 || !cl.watching)
                continue;
            std::string& line = cl.watch_json ? json : text;
            if (line.empty())
                line = event_line(e, cl.watch_json);
            client_send(c, &cl, line);
        }
    }
}

/* Close clients that asked nothing for too long; the poll time-out until
 * the next one is due (-1: none). */
static int close_idle_clients(control_item* c, int64_t now_ms)
{
    int64_t next = -1;
    for (control_client& cl : c->clients) {
        if (cl.fd < 0 || cl.watching)
            continue;
        int64_t due = cl.last_ms + CONTROL_IDLE_MS;
        if (due <= now_ms) {
            client_close(c, &cl);
            continue;
        }
        if (next < 0 || due - now_ms < next)
            next = due - now_ms;
    }
    return (int)next;
}

static void* loop_control(void* arg)
{
    instance_item* instance = (instance_item*)arg;
    control_item* c = instance->control;
    log_msg(LOG_NOTICE, "loop_control: started");
    pollfd fds[2 + CONTROL_CLIENTS_MAX];
    while (instance->threads.control.running && !instance->f_exit) {
        int timeout = close_idle_clients(c, mono_now_ms());
        fds[0] = {c->wake_fd, POLLIN, 0};
        fds[1] = {c->listen_fd, POLLIN, 0};
        for (int i = 0; i < CONTROL_CLIENTS_MAX; i++) {
            const control_client& cl = c->clients[i];
            short events = POLLIN | (cl.out_len > 0 ? POLLOUT : 0);
            fds[2 + i] = {cl.fd, cl.fd >= 0 ? events : (short)0, 0};
        }
        int ready = poll(fds, 2 + CONTROL_CLIENTS_MAX, timeout);
        if (ready <= 0)
            continue;
        if (fds[0].revents)
            deliver_events(c);
        if (fds[1].revents)
            accept_clients(c);
        for (int i = 0; i < CONTROL_CLIENTS_MAX; i++) {
            control_client* cl = &c->clients[i];
            short got = fds[2 + i].revents;
            if (cl->fd < 0 || fds[2 + i].fd != cl->fd || !got)
                continue;
            if ((got & POLLOUT) && !client_flush(c, cl))
                continue;
            if (got & (POLLIN | POLLHUP | POLLERR))
                client_read(instance, c, cl);
        }
    }
    instance->threads.control.running = 0;
    log_msg(LOG_NOTICE, "loop_control: finished");
    return nullptr;
}

static void wake_for_stop(void* instance)
{
    wake_thread(((instance_item*)instance)->control);
}

int start_control(instance_item* instance)
{
    control_item* c = instance->control;
    if (!c)
        return 1;
    instance->statectl.listener = state_changed;
    instance->asrun_listener = asrun_row_written;
    return modthread_start(&instance->threads.control, &names_control, loop_control, instance);
}

int stop_control(instance_item* instance)
{
    control_item* c = instance->control;
    if (!c)
        return 1;
    modthread_stop(&instance->threads.control, &names_control, wake_for_stop, instance);
    /* The watchers' listeners go before the state: the state controller and
     * the as-run thread are stopped before this one, so none is in them. */
    instance->statectl.listener = nullptr;
    instance->asrun_listener = nullptr;
    for (control_client& cl : c->clients)
        client_close(c, &cl);
    close(c->listen_fd);
    close(c->wake_fd);
    unlink(c->path.c_str());
    instance->control = nullptr;
    delete c;
    return 1;
}
