/*
 * extcmd.h -- the external command detector: reads play and stop command
 * frames from a serial line, answers them and, after the configured delay,
 * raises f_play or f_stop.
 */
#ifndef KORVANE_EXTCMD_H
#define KORVANE_EXTCMD_H

struct instance_item;

/* Open and set up cfg_extcmd_dev_name (a device that cannot be opened is
 * logged and the thread runs without it), then start the thread.  Returns 1,
 * or 0 when the thread cannot be created.  Main thread. */
int start_extcmd(instance_item* instance);

/* Stop and join the thread (a command delay in progress is cut short), then
 * restore the line's saved settings and close it.  Safe when the module
 * never started.  Always returns 1. */
int stop_extcmd(instance_item* instance);

#endif
