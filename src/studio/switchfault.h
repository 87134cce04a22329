/*
 * switchfault.h -- what the switcher does when the output fails while a
 * block plays: the decision alone, without clocks or I/O, so it is tested
 * with given times.
 *
 * A fault shorter than the grace keeps the switcher on this program's
 * picture (the viewer sees a frozen frame for a moment).  Past the grace the
 * picture is left.  When the output runs again while the block still plays,
 * the picture is taken back at the start of the block's next event (never
 * in the middle of one), the usual switch-in delay after that event's first
 * frame went out; the event that was cut is lost, the later ones air.
 *
 * The state controller keeps one `switchfault` per instance and calls
 * switchfault_step once a pass in playback.  Its thread only.
 */
#ifndef KORVANE_SWITCHFAULT_H
#define KORVANE_SWITCHFAULT_H

#include <cstdint>

struct switchfault {
    int64_t down_since_ms; /* when the output stopped taking frames; 0: it runs */
    int left;              /* 1: the picture was left for a fault and not yet taken back */
    int back_event;        /* the event whose start takes the picture back; -1: not chosen yet */
    int64_t take_at_ms;    /* when that take is due; 0: not yet known */
    int began;             /* 1 after the step in which a fault began (whatever it returned) */
    long restarts_seen;    /* the output's restart count at the last pass (kept by a reset): a
                              restart between two passes is a fault the pass did not see */
};

/* What the pass sees. */
struct switchfault_view {
    int output_running;  /* the output takes frames (not only reopened) */
    int picture_asked;   /* a take was asked for this block and no leave */
    int events_begun;    /* events of the block whose first frame went out */
    int64_t grace_ms;    /* --switch-fault-grace; 0: leave at once */
    int64_t in_delay_ms; /* the switch-in delay */
};

enum {
    SWITCHFAULT_NONE = 0,
    SWITCHFAULT_BEGINS,    /* the output stopped while the picture was ours, within the grace */
    SWITCHFAULT_RECOVERED, /* it runs again within the grace: the picture stayed */
    SWITCHFAULT_LEAVE,     /* the grace is over: leave the picture */
    SWITCHFAULT_TAKE_BACK, /* the next event began and its delay is over: take the picture again */
};

/* A fresh record: no fault. */
void switchfault_reset(switchfault* f);

/* One step at `now_ms` (monotonic milliseconds).  Returns SWITCHFAULT_. */
int switchfault_step(switchfault* f, const switchfault_view* v, int64_t now_ms);

#endif
