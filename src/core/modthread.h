/*
 * modthread.h -- the start and stop pattern shared by every module thread,
 * and the thread records themselves.
 *
 * A module thread has a record (handle, attribute object, run flag) in the
 * instance record it was started for: `instance->threads.<module>`.  Its
 * start, its loop and its stop all use the record of the instance they were
 * given, so a second instance record runs its own threads.
 * modthread_start raises the run flag *before* creating the thread, so a
 * stop that follows at once can never miss a thread that runs;
 * modthread_stop clears the flag, joins and logs the module's own messages.
 * Both run on the main thread.
 */
#ifndef KORVANE_MODTHREAD_H
#define KORVANE_MODTHREAD_H

#include <pthread.h>

#include <atomic>

/* The names a module uses in its start and stop messages. */
struct modthread_names {
    const char* start_fn;     /* "start_schd" */
    const char* stop_fn;      /* "stop_schd" */
    const char* thread_name;  /* "playlist reloader": waiting / exits messages */
    const char* join_name;    /* name in the join-failure message */
    const char* idle_name;    /* name in the "seems allready finished" message */
    const char* create_error; /* full LOG_ERR text when creation fails */
};

/* Book-keeping of one module thread. */
struct modthread {
    pthread_t handle;        /* written by modthread_start */
    pthread_attr_t attr;     /* prepared at start-up (init_instance_threads) */
    std::atomic<int> running; /* raised by modthread_start before the thread is created, cleared by
                                 modthread_stop to ask it to end; most threads also clear it as they leave */
    bool joinable;           /* created and not yet joined (main thread only) */
};

/* The thread records of one instance, one per module thread.  Each module
 * touches only its own. */
struct module_threads {
    modthread dvout;    /* DV output */
    modthread schd;     /* schedule reloader */
    modthread display;  /* console */
    modthread statectl; /* state controller */
    modthread cacheman; /* frame cache */
    modthread switcher; /* switcher controller */
    modthread extcmd;   /* command detector */
    modthread asrun;    /* as-run log */
    modthread metrics;  /* metrics file */
    modthread notify;   /* service manager */
    modthread control;  /* control socket */
};

/* Raise the run flag and create the thread.  Returns 1, or logs the
 * creation error at LOG_ERR, lowers the flag and returns 0. */
int modthread_start(modthread* t, const modthread_names* names, void* (*body)(void*), void* arg);

/* Clear the run flag and join the thread, logging as the module's stop does.
 * A thread that sleeps until an event is woken by `wake(arg)`, called just
 * after the flag is cleared (null: the thread sees the flag by itself).
 * A thread that already left its loop is joined quietly after the "seems
 * allready finished" message, so no finished thread is left unjoined; a join
 * that fails leaves the record joinable, for the program's final check.
 * Always returns 1. */
int modthread_stop(modthread* t, const modthread_names* names, void (*wake)(void*) = nullptr,
                   void* arg = nullptr);

/*
 * Timer slack of the polling threads.  The loops keep their microsecond
 * sleeps; the slack lets the kernel wake them at most this much later, which
 * sets how often an idle thread wakes (about 1 / slack) and its worst added
 * latency.  Every value is far below one 40 ms frame period.
 */
#define MODTHREAD_SLACK_CONTROL_NS 10000000UL /* state controller, switcher, console: a request acted on within 10 ms */
#define MODTHREAD_SLACK_OUTPUT_NS 200000UL /* DV output: it sleeps until its device's next buffer is due, and
                                               wakes within 0.2 ms of that */
/* Threads whose latency does not depend on the slack: the schedule reloader
 * (a file change seen within 50 ms), the cache manager between fill passes
 * (the ring holds seconds of frames ahead; a fill pass itself runs with a
 * fine slack), and the command detector (input ends its wait at once; only
 * the idle time-out stretches). */
#define MODTHREAD_SLACK_BACKGROUND_NS 50000000UL

/* Let this thread's short sleeps be merged by up to `slack_ns` nanoseconds
 * (the kernel's timer slack), so a loop that polls every microsecond wakes a
 * few hundred times a second instead of tens of thousands. */
void modthread_set_timer_slack(unsigned long slack_ns);

/* Give this thread the slack `busy_ns` while a block is cued, playing or in
 * post-roll (when play and stop requests and switcher commands must be
 * acted on promptly) and `idle_ns` otherwise, so an idle instance wakes
 * rarely.  Asks the kernel only when the wanted slack changes; `*current`
 * holds the slack set last (start it at 0). */
void modthread_follow_playout(unsigned long* current, int schd_state, unsigned long busy_ns, unsigned long idle_ns);

/* Keep this thread on the one CPU that the instance's polling threads
 * share.  Their many short wake-ups then never need an interrupt from one
 * CPU to another, which on a virtual machine costs ten times the wake-up
 * itself (measured: six polling threads spread over two CPUs used 5 % of a
 * core, on one CPU 0.6 %).  The CPU is the one the first caller runs on, so
 * instances started at different times spread over the machine.  Threads
 * that do heavy work (the cache manager's fill pass) do not call this, nor
 * does the DV output, whose lateness goes on air and which must not wait
 * behind the others on one CPU.  A failure leaves the thread where it was. */
void modthread_share_cpu();

/* Sleep for `ns` nanoseconds (below one second). */
void modthread_sleep_ns(long ns);

/* A thread's wake-up eventfd, made at its module's first start and kept for
 * the record's life (a late write from another thread never lands on a
 * reused descriptor); one left from before the start is drained.  0 when it
 * cannot be made.  modthread_wake writes it from any thread without
 * blocking; nothing while there is none. */
int modthread_make_wake(std::atomic<int>* wake_fd);
void modthread_wake(const std::atomic<int>* wake_fd);
/* Sleep until the wake-up is written or `timeout_ms` passes (-1: no time
 * limit), and take the wake-up. */
void modthread_wait_wake(const std::atomic<int>* wake_fd, int timeout_ms);

#endif
