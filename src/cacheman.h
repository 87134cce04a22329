/*
 * cacheman.h -- the frame cache: a RAM ring of DV frames between the clip
 * files and the DV output, the cue and de-cue of a block, and the cache
 * manager thread that keeps the ring filled.
 */
#ifndef KORVANE_CACHEMAN_H
#define KORVANE_CACHEMAN_H

struct instance_item;

int start_cacheman(instance_item* instance);
int stop_cacheman(instance_item* instance);

/* Cue the current block: 1 on success (lock_schd_file then stays held
 * until decue), 0 on failure. */
int cue(instance_item* instance);
/* Close the cued block and release lock_schd_file.  Always 1. */
int decue(instance_item* instance);
/* One fill pass of the ring. */
void cache(instance_item* instance);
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
void mark_active_frame_clear(instance_item* instance);

#endif
