/*
 * metrics_state.h -- the metrics file's own state, one per instance record
 * (instance_item::metrics).  Only metrics.cpp touches it: the 'metrics'
 * thread while it runs, the main thread at the start and after the stop.
 */
#ifndef KORVANE_METRICS_STATE_H
#define KORVANE_METRICS_STATE_H

struct metrics_item {
    int failing = 0; /* the last write failed and was reported; the next success is reported too */
};

#endif
