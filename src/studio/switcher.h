/*
 * switcher.h -- the switcher/keyer controller: sends the take and leave
 * commands to the video switcher over a serial line when the state
 * controller raises f_switch_TO_ME and f_switch_OUT_ME.
 */
#ifndef KORVANE_SWITCHER_H
#define KORVANE_SWITCHER_H

struct instance_item;

/* Open and set up cfg_switcher_dev_name (a device that cannot be opened is
 * logged and the thread runs without it), then start the thread.  Returns 1,
 * or 0 when the thread cannot be created.  Main thread. */
int start_switcher(instance_item* instance);

/* On an orderly stop, after the state controller has stopped and while the
 * output still runs: when the switcher may still show this program's
 * picture, the thread sends the leave command and waits for its reply as
 * usual.  Returns when that is done (at most about two seconds), at once
 * when the thread does not run.  Main thread. */
void switcher_leave_at_stop(instance_item* instance);

/* Stop and join the thread, then restore the line's saved settings and
 * close it.  Safe when the module never started.  Always returns 1. */
int stop_switcher(instance_item* instance);

#endif
