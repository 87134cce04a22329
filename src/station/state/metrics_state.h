/*
 * metrics_state.h -- the metrics file's own state, one per instance record
 * (instance_item::metrics).  Only metrics.cpp touches it: the 'metrics'
 * thread while it runs, the main thread at the start and after the stop.
 */
#ifndef KORVANE_METRICS_STATE_H
#define KORVANE_METRICS_STATE_H

#include <unistd.h>

#include <atomic>

struct metrics_item {
    int failing = 0; /* the last write failed and was reported; the next success is reported too */
    /* The thread's wake-up (an eventfd, non-blocking): written at every
     * change of the playout state (the state controller's watchers) and by
     * the stop.  Made at the first start, closed with the record. */
    std::atomic<int> wake_fd{-1};
    bool watching = false; /* the wake-up is among the state controller's watchers */

    metrics_item() = default;
    metrics_item(const metrics_item&) = delete;
    metrics_item& operator=(const metrics_item&) = delete;
    ~metrics_item()
    {
        int fd = wake_fd.exchange(-1);
        if (fd >= 0)
            close(fd);
    }
};

#endif
