/*
 * cache_state.h -- the frame cache's own state, one per instance record
 * (instance_item::cache).  Only the files of src/cache touch it; it lives
 * here, apart from cacheman.h, so the instance record can hold it without
 * taking in the cache's functions.
 *
 * Three parts, each with its writers:
 *   - the ring (ring.cpp): slots, the output's hold on one, the fill pass;
 *   - the cued block (cue.cpp): the events as the cue gave them -- their
 *     sources, lengths fitted to the clips and running totals -- so the
 *     schedule's records are only read;
 *   - the replaced-frame run and the last good frame (ring.cpp, fill pass).
 * The bookkeeping of what aired (aired.cpp) keeps no state of its own here:
 * it counts into the instance's per-event arrays and reports to the as-run
 * log.
 */
#ifndef KORVANE_CACHE_STATE_H
#define KORVANE_CACHE_STATE_H

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <vector>

class frames_source;

/* One event of the cued block. */
struct cued_event {
    frames_source* source; /* null: the event gives no frames */
    uint32_t tc;           /* in-point in its clip */
    int frames;            /* frames it gives: its duration fitted to the clip, 0 without a source */
    long start;            /* its first frame's number in the block: the frames of the events before it */
    char id[20];           /* clip identifier, for messages */
    /* What the output saw of it in this cue (DV output thread; the cue
     * clears both): frames of it went out seen, and went out unseen. */
    char seen;
    char unseen;
};

struct cache_item {
    /* ---- the ring ----
     * Slot pointers are atomic because the reset at a new cue swaps slot
     * 0's buffer with the spare while the output reads them. */
    std::atomic<unsigned char*>* buffers = nullptr;
    unsigned char* spare_buffer = nullptr;
    int buffer_length = 0;
    int first_clear_frame = -1;        /* cache manager only */
    std::atomic<int> active_frame{0};  /* written under lock_buffer_state */
    std::atomic<int> clear_frames{0};  /* written under lock_buffer_state */
    pthread_mutex_t lock_buffer_state;
    int new_cue = 0; /* cache manager only */
    /* The output's hold on one buffer, and the buffer the fill pass is
     * writing: each side stores its own, then looks at the other's. */
    std::atomic<unsigned char*> held_buffer{nullptr};
    std::atomic<unsigned char*> loading_buffer{nullptr};
    /* The program stops: the ring no longer moves on (main thread, before
     * the switcher leaves at the stop; the output reads it per frame). */
    std::atomic<int> halted{0};
    /* The cache manager's wake-up (an eventfd kept for the record's life),
     * and its wish for room: the number of clear slots it waits for, stored
     * by the cache manager before it sleeps with frames of the block still
     * to load, taken by the output when it frees the slot that makes that
     * many, which then writes the wake-up (once per sleep, never while the
     * cache manager has nothing to load); 0 while there is no wish. */
    std::atomic<int> wake_fd{-1};
    std::atomic<int> room_wanted{0};
    int watching = 0; /* wake_fd is written at every change of state (main thread, at start and stop) */

    /* ---- the cued block ----
     * `events_capacity` entries exist, as do the instance's per-event
     * arrays; `events_count` are the cued block's.  Events that use the
     * same clip share its source; every opened source is owned by
     * `opened_sources`, which closes each once.  The output thread looks
     * at the entries in SCHD_PLAYBACK only, under lock_buffer_state; the
     * cue changes them before playback and the de-cue after it, under that
     * same lock. */
    cued_event* events = nullptr;
    int events_count = 0;
    int events_capacity = 0;
    long frames_total = 0; /* the cued block's frames: the events' running total */
    pthread_mutex_t lock_sources;
    std::vector<frames_source*> opened_sources; /* cache manager only */
    /* Per-event arrays replaced by a larger cue; readers may still hold them. */
    std::atomic<int>** retired_arrays = nullptr;
    int retired_count = 0;

    /* ---- frames that cannot be loaded (fill pass) ----
     * The block's last good frame stands in (silenced) for a frame that
     * cannot be loaded or is no PAL DV25 frame; the run of replaced frames
     * in progress is logged at its first frame and counted at its end. */
    unsigned char* last_good = nullptr;
    long replaced_count = 0;  /* frames of the run so far; 0: no run */
    long replaced_source = 0; /* its event */
    char replaced_id[20] = {0};

    /* What the output has seen of the switcher in the cued block (DV
     * output thread; the cue resets both before playback): it has had the
     * picture, and the last event counted as cut. */
    std::atomic<int> picture_was_taken{0};
    std::atomic<int> last_cut_event{-1};

    int ready = 0; /* ring and locks set up */
    /* A cue succeeded and its de-cue has not run: the schedule's list in
     * hand is held (schd_hold) for the thread `cued_on`, stored before
     * block_cued is raised. */
    std::atomic<int> block_cued{0};
    std::atomic<pthread_t> cued_on{};
};

#endif
