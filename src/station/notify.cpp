/*
 * notify.cpp -- readiness, status and watchdog for the service manager (see
 * notify.h).
 *
 * The watchdog interval comes from the manager (WATCHDOG_USEC, read with
 * sd_watchdog_enabled).  A ping goes out every half interval, and only when
 * each watched thread (the DV output, the frame cache, the state controller
 * and the schedule reloader) has beaten within that half interval; a thread
 * that hangs thus stops the pings, and the manager restarts the instance
 * one interval after the last one.  A thread that stalls is logged once,
 * and its recovery too.
 *
 * Every message goes out through notify_send: a datagram on a socket that
 * never blocks, so a manager that does not read its socket (a full queue)
 * cannot hold the stop or the pings; a message that cannot go is dropped
 * and counted (counters.notify_dropped).  libsystemd's own sender waits on
 * a full queue, so only its reading of the watchdog interval is used.
 */
#include "notify.h"

#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <systemd/sd-daemon.h>

#include "korvane.h"
#include "log.h"
#include "modthread.h"
#include "mono.h"
#include "mytimecode.h"

#define NOTIFY_STATUS_PERIOD_MS 1000
/* The pass period when the thread cannot be woken by the state controller
 * (all its watcher slots taken). */
#define NOTIFY_PASS_MS 100

static const modthread_names names_notify = {"start_notify", "stop_notify", "notify", "notify", "notify",
                                             "start_notify: Unable to start 'notify' thread!"};

static const char* const state_texts[] = {"IDLE", "CUE INIT", "CUE DONE", "PLAYBACK", "POSTROLL"};

int notify_address(const char* text, sockaddr_un* address, socklen_t* length)
{
    if (!text || (text[0] != '/' && text[0] != '@') || !text[1])
        return 0;
    size_t size = strlen(text);
    if (size >= sizeof address->sun_path)
        return 0;
    memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    memcpy(address->sun_path, text, size);
    /* '@': a name in the abstract namespace, which starts with a zero byte
     * and is not terminated. */
    if (text[0] == '@')
        address->sun_path[0] = 0;
    *length = (socklen_t)(offsetof(sockaddr_un, sun_path) + size + (text[0] == '/'));
    return 1;
}

int notify_send(instance_item* instance, const std::string& message)
{
    sockaddr_un address;
    socklen_t length;
    if (!notify_address(getenv("NOTIFY_SOCKET"), &address, &length))
        return 0;
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ssize_t sent = -1;
    if (fd >= 0) {
        sent = sendto(fd, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL, (const sockaddr*)&address,
                      length);
        close(fd);
    }
    if (sent == (ssize_t)message.size())
        return 1;
    instance->counters.notify_dropped++;
    return 0;
}

std::string notify_status_text(const instance_item* instance, const std::string& title)
{
    int state = instance->schd_state;
    std::string text = state >= SCHD_IDLE && state <= SCHD_POSTROLL ? state_texts[state] : "?";
    if (!title.empty() && state != SCHD_IDLE)
        text += " " + title;
    if (state == SCHD_CUE_DONE || state == SCHD_PLAYBACK) {
        char left[16];
        int remain = instance->playback_remain;
        tc_frames2txt((unsigned long)(remain > 0 ? remain : 0), left);
        text += std::string(", ") + left + " left";
    }
    const char* output = instance->dvout_state_txt.load();
    text += instance->dvout_active ? ", output OK" : std::string(", output down (") + (output ? output : "-") + ")";
    return text;
}

const char* notify_stalled_thread(const instance_item* instance, int64_t now_ms, int64_t limit_ms)
{
    /* A thread that has not beaten yet is still starting (a thread starts
     * before its first pass); it is judged from its first beat on.  One
     * that rests sleeps until its work comes, and is not judged then. */
    for (const watched_thread& w : watched_threads) {
        const heartbeat& h = instance->*w.beat;
        if (h.resting.load())
            continue;
        int64_t last = h.last_ms.load();
        if (last != 0 && now_ms - last > limit_ms)
            return w.name;
    }
    return nullptr;
}

/* "[id] title" of the current block, or "" when it has none or lock_blocks
 * is busy (the last title is then kept by the caller). */
static int current_title(instance_item* instance, std::string* title)
{
    if (pthread_mutex_trylock(&instance->lock_blocks) != 0)
        return 0;
    const schd_block_item* block = instance->current_block.load();
    char text[300] = "";
    if (block)
        snprintf(text, sizeof text, "[%d] %s", (int)block->sys_id, block->title);
    pthread_mutex_unlock(&instance->lock_blocks);
    *title = text;
    return 1;
}

/* A STATUS= is looked at again this long after the last one: every second
 * while a block is cued or plays (its time left), every ten seconds
 * otherwise; a change of state is told at once. */
static int64_t status_period_ms(int state)
{
    bool busy = state == SCHD_CUE_INIT || state == SCHD_CUE_DONE || state == SCHD_PLAYBACK;
    return busy ? NOTIFY_STATUS_PERIOD_MS : 10 * NOTIFY_STATUS_PERIOD_MS;
}

static void send_status(instance_item* instance, notify_pass_state* p, int64_t now)
{
    int state = instance->schd_state;
    if (state == p->state && now - p->status_at < status_period_ms(state))
        return;
    current_title(instance, &p->title);
    std::string status = notify_status_text(instance, p->title);
    p->state = state;
    p->status_at = now;
    if (status != p->status)
        notify_send(instance, "STATUS=" + status);
    p->status = status;
}

static void send_ping(instance_item* instance, notify_pass_state* p, int64_t now, int64_t half_ms)
{
    const char* stalled = notify_stalled_thread(instance, now, half_ms);
    p->checked_at = now;
    if (stalled != p->stalled) {
        if (stalled)
            log_msg(LOG_ERR, "notify: '%s' thread has not moved for %ld ms; the service watchdog is no longer fed",
                    stalled, (long)half_ms);
        else
            log_msg(LOG_ERR, "notify: '%s' thread moves again; the service watchdog is fed", p->stalled);
        p->stalled = stalled;
    }
    /* The service manager hears of the watchdog only after READY. */
    if (stalled || !instance->f_ready_told || now - p->ping_at < half_ms)
        return;
    notify_send(instance, "WATCHDOG=1");
    p->ping_at = now;
}

int64_t notify_next_pass_ms(const instance_item* instance, int64_t half_ms)
{
    const notify_item& n = instance->notify;
    const notify_pass_state& p = n.pass;
    if (!n.watching)
        return p.passed_at + NOTIFY_PASS_MS;
    int64_t next = p.status_at + status_period_ms(p.state);
    if (half_ms > 0 && instance->f_ready_told) {
        /* The next ping is due half an interval after the last one; while
         * a thread is stalled its heartbeat is looked at again soon, so the
         * pings resume as soon as it moves. */
        int64_t ping = p.stalled ? p.checked_at + std::min<int64_t>(half_ms, NOTIFY_STATUS_PERIOD_MS)
                                 : p.ping_at + half_ms;
        next = std::min(next, ping);
    }
    return next;
}

/* Write the thread's wake-up (any thread). */
static void notify_wake(instance_item* instance)
{
    modthread_wake(&instance->notify.wake_fd);
}

/* Sleep until the monotonic `until_ms` or a wake-up; takes the wake-up. */
static void notify_wait(instance_item* instance, int64_t until_ms)
{
    int64_t left = until_ms - mono_now_ms();
    if (left <= 0)
        return;
    modthread_wait_wake(&instance->notify.wake_fd, (int)std::min<int64_t>(left, INT32_MAX));
}

static void* loop_notify(void* arg)
{
    instance_item* instance = (instance_item*)arg;
    modthread_share_cpu();
    log_msg(LOG_NOTICE, "loop_notify: started");
    uint64_t watchdog_usec = 0;
    int64_t half_ms = sd_watchdog_enabled(0, &watchdog_usec) > 0 ? (int64_t)(watchdog_usec / 2000) : 0;
    notify_pass_state& p = instance->notify.pass;
    p = notify_pass_state();
    while (instance->threads.notify.running && !instance->f_exit) {
        int64_t now = mono_now_ms();
        p.passed_at = now;
        send_status(instance, &p, now);
        if (half_ms > 0)
            send_ping(instance, &p, now, half_ms);
        notify_wait(instance, notify_next_pass_ms(instance, half_ms));
    }
    log_msg(LOG_NOTICE, "loop_notify: finished");
    return nullptr;
}

void notify_ready(instance_item* instance)
{
    std::string status = notify_status_text(instance, "");
    notify_send(instance, "READY=1\nSTATUS=" + status);
    instance->f_ready_told = 1;
    /* The pings begin now, not at the thread's next status. */
    notify_wake(instance);
}

void notify_stopping(instance_item* instance)
{
    notify_send(instance, "STOPPING=1\nSTATUS=stopping");
}

static void wake_for_stop(void* instance)
{
    notify_wake((instance_item*)instance);
}

int start_notify(instance_item* instance)
{
    /* Run by hand: no service manager to tell anything, no thread. */
    if (!getenv("NOTIFY_SOCKET"))
        return 1;
    notify_item* n = &instance->notify;
    if (!modthread_make_wake(&n->wake_fd)) {
        log_msg(LOG_ERR, "start_notify: unable to make the notify thread's wake-up: %s", strerror(errno));
        return 0;
    }
    /* Without a watcher slot the thread passes every NOTIFY_PASS_MS. */
    n->watching = statectl_watch(&instance->statectl, n->wake_fd.load());
    if (!modthread_start(&instance->threads.notify, &names_notify, loop_notify, instance)) {
        statectl_unwatch(&instance->statectl, n->wake_fd.load());
        n->watching = false;
        return 0;
    }
    return 1;
}

int stop_notify(instance_item* instance)
{
    if (!instance->threads.notify.joinable)
        return 1;
    modthread_stop(&instance->threads.notify, &names_notify, wake_for_stop, instance);
    statectl_unwatch(&instance->statectl, instance->notify.wake_fd.load());
    instance->notify.watching = false;
    return 1;
}
