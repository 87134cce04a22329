/*
 * switchfault.cpp -- the switcher's answer to an output fault during a
 * block (see switchfault.h).  No clock, no I/O.
 */
#include "switchfault.h"

void switchfault_reset(switchfault* f)
{
    f->down_since_ms = 0;
    f->left = 0;
    f->back_event = -1;
    f->take_at_ms = 0;
    f->began = 0;
}

/* The picture is ours (or asked for): a fault begins, lasts, or ends. */
static int while_kept(switchfault* f, const switchfault_view* v, int64_t now_ms)
{
    if (v->output_running) {
        int was_down = f->down_since_ms != 0;
        f->down_since_ms = 0;
        return was_down ? SWITCHFAULT_RECOVERED : SWITCHFAULT_NONE;
    }
    int begins = f->down_since_ms == 0;
    f->began = begins;
    if (begins)
        f->down_since_ms = now_ms;
    if (now_ms - f->down_since_ms >= v->grace_ms) {
        f->left = 1;
        f->back_event = -1;
        f->take_at_ms = 0;
        return SWITCHFAULT_LEAVE;
    }
    return begins ? SWITCHFAULT_BEGINS : SWITCHFAULT_NONE;
}

/* The picture was left: once the output runs, wait for the next event to
 * begin, then for the switch-in delay. */
static int while_left(switchfault* f, const switchfault_view* v, int64_t now_ms)
{
    if (!v->output_running) {
        f->back_event = -1; /* a new stall: the event it cuts is lost too */
        f->take_at_ms = 0;
        return SWITCHFAULT_NONE;
    }
    if (f->back_event < 0)
        f->back_event = v->events_begun; /* the first event not begun yet */
    if (v->events_begun <= f->back_event)
        return SWITCHFAULT_NONE;
    if (f->take_at_ms == 0)
        f->take_at_ms = now_ms + v->in_delay_ms;
    if (now_ms < f->take_at_ms)
        return SWITCHFAULT_NONE;
    switchfault_reset(f);
    return SWITCHFAULT_TAKE_BACK;
}

int switchfault_step(switchfault* f, const switchfault_view* v, int64_t now_ms)
{
    f->began = 0;
    if (f->left)
        return while_left(f, v, now_ms);
    if (!v->picture_asked) {
        f->down_since_ms = 0;
        return SWITCHFAULT_NONE;
    }
    return while_kept(f, v, now_ms);
}
