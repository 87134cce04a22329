/*
 * notify_state.h -- the service-manager notifications' own state, one per
 * instance record (instance_item::notify).  Only notify.cpp touches it: the
 * 'notify' thread its pass state, any thread its wake-up.
 */
#ifndef KORVANE_NOTIFY_STATE_H
#define KORVANE_NOTIFY_STATE_H

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>

/* What the thread's passes remember (the 'notify' thread; reset at its
 * start). */
struct notify_pass_state {
    int64_t passed_at = 0;  /* monotonic ms of the last pass */
    int state = -1;         /* playout state of the last STATUS= */
    int64_t status_at = 0;  /* monotonic ms of the last STATUS= looked at */
    int64_t ping_at = 0;    /* monotonic ms of the last WATCHDOG=1 */
    int64_t checked_at = 0; /* monotonic ms the heartbeats were last looked at */
    std::string title;      /* "[id] title" of the current block, as last read */
    std::string status;     /* the last STATUS= text sent */
    const char* stalled = nullptr; /* the watched thread found stalled, or null */
};

struct notify_item {
    notify_pass_state pass;
    /* The thread's wake-up (an eventfd, non-blocking): written at every
     * change of the playout state (the state controller's watchers), by
     * notify_ready and by the stop.  Made at the first start, closed with
     * the record. */
    std::atomic<int> wake_fd{-1};
    bool watching = false; /* the wake-up is among the state controller's watchers */

    notify_item() = default;
    notify_item(const notify_item&) = delete;
    notify_item& operator=(const notify_item&) = delete;
    ~notify_item()
    {
        int fd = wake_fd.exchange(-1);
        if (fd >= 0)
            close(fd);
    }
};

#endif
