/*
 * cacheman.h -- the frame cache: a RAM ring of DV frames between the clip
 * files and the DV output, the cue and de-cue of a block, and the cache
 * manager thread that keeps the ring filled.
 *
 * The per-event arrays `event_remain` / `event_length` of the instance
 * record belong to this module.  A reader (console, output) loads
 * `events_cued` first, then the array pointer, and indexes below the count
 * it loaded: a cue publishes larger arrays before it raises the count, and
 * arrays it replaces stay readable until stop_cacheman.
 */
#ifndef KORVANE_CACHEMAN_H
#define KORVANE_CACHEMAN_H

#include <sys/time.h>

struct instance_item;

/* Set up the ring (cacheman_ring_init) and start the cache manager thread.
 * 0, with a LOG_ERR message, when the ring cannot be set up or the thread
 * cannot be created. */
int start_cacheman(instance_item* instance);
/* Stop the thread (it de-cues a cued block on its way out), then give back
 * the ring (cacheman_ring_free).  Always 1.  Call after the DV output thread
 * has stopped. */
int stop_cacheman(instance_item* instance);

/* The ring without the thread, for start_cacheman and stop_cacheman and for
 * programs and tests that drive cue, cache and the consumer side
 * themselves.  cacheman_ring_init sets up cfg_cache_buffer_length slots of
 * the idle frame, the spare and the locks, and empties the per-event
 * arrays; a ring already set up is freed first.  1, or 0 with a LOG_ERR
 * message when the length is below 1 or the memory cannot be had.
 * cacheman_ring_free de-cues a cued block, closes its sources and gives
 * back the ring and the per-event arrays; it does nothing when no ring is
 * set up, so it may be called more than once.  No thread may use the ring
 * while either runs. */
int cacheman_ring_init(instance_item* instance);
void cacheman_ring_free(instance_item* instance);

/* One cycle of the cache manager thread at time `now` (used in its
 * messages): cue, fill or de-cue as the playout state asks. */
void cacheman_pass(instance_item* instance, const timeval* now);

/* Wake the cache manager thread for a pass now (any thread): a switch it
 * reads changed, such as the loop of the block (f_loop). */
void cacheman_wake(instance_item* instance);

/* Cue the current block: 1 on success (the schedule's list in hand is then
 * held, schd_hold, until decue), 0 on failure. */
int cue(instance_item* instance);
/* Close the cued block and give the schedule's list back.  Always 1. */
int decue(instance_item* instance);
/* One fill pass of the ring. */
void cache(instance_item* instance);

/* After a pass, on the cache manager thread: 1 when the cued block has
 * frames left to load and the ring has too little room for them (the
 * output will write the cache manager's wake-up when it has freed
 * cacheman_room_wanted slots), -1 when it has that room already (pass
 * again), 0 when there is nothing to load. */
int cacheman_wait_for_room(instance_item* instance);
/* The clear slots worth a wake-up of the cache manager, of a ring of
 * `buffer_length` slots with `frames_left` frames of the block to load:
 * a second of frames, at most half the ring, at most what is left, at
 * least one. */
int cacheman_room_wanted(int buffer_length, long frames_left);
/* Map a frame number of the cued block to a source and a frame of it. */
int global2local(instance_item* instance, long global_frame_no, long* source_no, long* local_frame_no,
                 const char* caller);

/* Consumer side, for the DV output thread, once per frame sent:
 *   p = get_active_frame(instance, &slot);   -- the active slot, held
 *   ... stamp timecode / silence into p, copy p to the device ...
 *   release_active_frame(instance);          -- the slot may be reloaded again
 *   mark_active_frame_clear(instance);
 * Between get and release the fill pass never rewrites that slot, so no frame
 * that is half old and half new is ever sent (a new cue reloads every slot,
 * the active one included). */
unsigned char* get_active_frame(instance_item* instance, long* frame_no);
void release_active_frame(instance_item* instance);
/* 1 when the frame was one of the playing block's and the ring moved on. */
int mark_active_frame_clear(instance_item* instance);
/* The program stops: from now on the ring does not move on, so the output
 * holds the frame it sends (silenced) while the switcher leaves, and the
 * block's frames counted as aired are the ones that went out before the
 * picture was left.  For the main thread, before the stop's leave. */
void cacheman_halt_for_stop(instance_item* instance);

/* For the DV output thread when it gives its device up: the last `count`
 * block frames it marked as sent never went out of the device.  The ring
 * moves back over them (a slot the fill pass has reloaded since gets its
 * frame back from the clip), so they are sent again.  Only while the block
 * plays, and within the current pass of a looped block.  Returns how many
 * frames the ring moved back.  Takes lock_sources: not for the per-frame
 * path. */
int rewind_active_frame(instance_item* instance, int count);

#endif
