/*
 * modthread.cpp -- start and stop of module threads (see modthread.h).
 */
#include "modthread.h"

#include <errno.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "log.h"
#include "playout_state.h"

/* The thread carries a short name, so ps, top and /proc tell the threads
 * apart: its join name when that is one short word ("dv_out", which the
 * output thread also gives itself), else its module's prefix ("start_schd":
 * "schd"). */
static void name_thread(pthread_t handle, const modthread_names* names)
{
    const char* name = names->join_name;
    if (strlen(name) > 15 || strchr(name, ' '))
        name = strncmp(names->start_fn, "start_", 6) == 0 ? names->start_fn + 6 : names->start_fn;
    char shown[16];
    snprintf(shown, sizeof shown, "%s", name);
    pthread_setname_np(handle, shown);
}

int modthread_start(modthread* t, const modthread_names* names, void* (*body)(void*), void* arg)
{
    t->running.store(1);
    int rc = pthread_create(&t->handle, &t->attr, body, arg);
    int inherit = PTHREAD_INHERIT_SCHED;
    pthread_attr_getinheritsched(&t->attr, &inherit);
    if (rc == EPERM && inherit == PTHREAD_EXPLICIT_SCHED) {
        /* The system refused the scheduling asked for (a control group
         * without real-time time, say): run with the process's own. */
        log_msg(LOG_NOTICE, "%s: real-time scheduling refused, '%s' runs with normal scheduling", names->start_fn,
                names->thread_name);
        pthread_attr_setinheritsched(&t->attr, PTHREAD_INHERIT_SCHED);
        rc = pthread_create(&t->handle, &t->attr, body, arg);
    }
    if (rc != 0) {
        t->running.store(0);
        t->joinable = false;
        log_msg(LOG_ERR, "%s", names->create_error);
        return 0;
    }
    t->joinable = true;
    name_thread(t->handle, names);
    return 1;
}

int modthread_stop(modthread* t, const modthread_names* names, void (*wake)(void*), void* arg)
{
    if (t->running.load()) {
        log_msg(LOG_NOTICE, "%s: Waiting for '%s' thread exit", names->stop_fn, names->thread_name);
        t->running.store(0);
        if (wake)
            wake(arg);
        void* result = nullptr;
        int rc = t->joinable ? pthread_join(t->handle, &result) : -1;
        if (rc == 0)
            t->joinable = false;
        if (rc != 0)
            log_msg(LOG_NOTICE, "%s: Something wrong with joining to '%s' thread", names->stop_fn,
                    names->join_name);
        else
            log_msg(LOG_NOTICE, "%s: '%s' exits with '0x%.8X' ", names->stop_fn, names->thread_name,
                    (unsigned)(unsigned long)result);
        return 1;
    }
    log_msg(LOG_NOTICE, "%s: '%s' seems allready finished or not runned", names->stop_fn, names->idle_name);
    if (t->joinable && pthread_join(t->handle, nullptr) == 0)
        t->joinable = false;
    return 1;
}

void modthread_set_timer_slack(unsigned long slack_ns)
{
    prctl(PR_SET_TIMERSLACK, slack_ns, 0, 0, 0);
}

void modthread_follow_playout(unsigned long* current, int schd_state, unsigned long busy_ns, unsigned long idle_ns)
{
    bool busy = schd_state == SCHD_CUE_DONE || schd_state == SCHD_PLAYBACK || schd_state == SCHD_POSTROLL;
    unsigned long wanted = busy ? busy_ns : idle_ns;
    if (wanted != *current) {
        modthread_set_timer_slack(wanted);
        *current = wanted;
    }
}

/* The CPU the control threads share: process-wide, as the point is that
 * every control thread of the process, of every instance record in it,
 * wakes on one CPU (see modthread.h).  -1 until the first caller sets it. */
static std::atomic<int> shared_cpu{-1};

void modthread_share_cpu()
{
    int cpu = shared_cpu.load();
    if (cpu < 0) {
        int here = sched_getcpu();
        if (here < 0)
            return;
        shared_cpu.compare_exchange_strong(cpu, here);
        cpu = shared_cpu.load();
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

void modthread_sleep_ns(long ns)
{
    timespec ts = {0, ns};
    nanosleep(&ts, nullptr);
}

int modthread_make_wake(std::atomic<int>* wake_fd)
{
    int fd = wake_fd->load();
    if (fd >= 0) {
        eventfd_t stale;
        eventfd_read(fd, &stale);
        return 1;
    }
    fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0)
        return 0;
    wake_fd->store(fd);
    return 1;
}

void modthread_wake(const std::atomic<int>* wake_fd)
{
    int fd = wake_fd->load(std::memory_order_relaxed);
    if (fd >= 0)
        eventfd_write(fd, 1);
}

void modthread_wait_wake(const std::atomic<int>* wake_fd, int timeout_ms)
{
    pollfd pfd = {wake_fd->load(), POLLIN, 0};
    if (poll(&pfd, 1, timeout_ms) > 0) {
        eventfd_t value;
        eventfd_read(pfd.fd, &value);
    }
}
