/*
 * cache_parts.h -- what the parts of the frame cache ask of one another
 * (not for other modules: they use cacheman.h).
 *
 *   ring.cpp     the ring: slots, the output's claim and hold, the fill
 *                pass, the consumer side, the rewind
 *   cue.cpp      the cue and de-cue: builds the cued block (sources,
 *                lengths fitted to the clips, running totals) and maps a
 *                frame of the block to its clip
 *   aired.cpp    the bookkeeping of what aired: one report per frame sent,
 *                counted against its event and handed to the as-run log
 *   cacheman.cpp the cache manager thread
 */
#ifndef KORVANE_CACHE_PARTS_H
#define KORVANE_CACHE_PARTS_H

struct instance_item;

/* cue.cpp: the event of the cued block that holds frame `global_frame_no`,
 * and the frame's number in its clip; -1 when no event holds it (a binary
 * search of the running totals).  With lock_sources or lock_buffer_state
 * held. */
long cue_event_of_frame(const instance_item* instance, long global_frame_no, long* local_frame_no);
/* cue.cpp: close every source the cue opened, each once, and clear every
 * event's entry. */
void cue_close_sources(instance_item* instance);
/* cue.cpp: give back the cued block's events and the per-event arrays. */
void cue_free(instance_item* instance);

/* ring.cpp: the end of a run of replaced frames, logged with its count. */
void ring_end_replaced_run(instance_item* instance);

/* aired.cpp, on the output thread with lock_buffer_state held: */
/* the frame `remain` frames before the block's end was sent */
void aired_frame_sent(instance_item* instance, int remain);
/* a looped block's last frame was sent: the block starts again */
void aired_loop_restarts(instance_item* instance);
/* global frame `global_frame_no` never went out and will be sent again */
void aired_frame_unsent(instance_item* instance, long global_frame_no);

#endif
