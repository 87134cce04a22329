/*
 * statectl.h -- the playout state controller: carries the current block from
 * SCHD_IDLE through SCHD_CUE_INIT, SCHD_CUE_DONE and SCHD_PLAYBACK to
 * SCHD_POSTROLL and back, and raises the requests the other threads act on.
 */
#ifndef KORVANE_STATECTL_H
#define KORVANE_STATECTL_H

#include "mono.h"

struct instance_item;

int start_statectl(instance_item* instance);
int stop_statectl(instance_item* instance);

/* One evaluation of the state in force (`schd_state`) at the clock reading
 * `now`: its time of day for the windows and the messages, its monotonic
 * milliseconds for the post-roll and the switch delays.  `previous` is the state that was in force during the previous
 * pass.  Takes lock_blocks for the whole evaluation; raises and clears
 * flags, logs, and returns the state decided on (the state in force when
 * nothing changes).  It does not store the state: see statectl_store. */
int statectl_pass(instance_item* instance, const clock_reading& now, int previous);

/* Make `next` the state in force.  When it differs from `schd_state`,
 * `changed_at` (a fresh clock reading on the thread) becomes
 * `state_changed_at` and `state_changed_mono_ms` first. */
void statectl_store(instance_item* instance, int next, const clock_reading& changed_at);

#endif
