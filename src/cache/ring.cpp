/*
 * ring.cpp -- the frame ring between the clip files and the DV output: its
 * slots, the output's hold on the active slot, the fill pass that loads the
 * cued block's frames into the clear slots, the consumer side and the
 * rewind over frames a device never sent.
 *
 * Ring: `buffer_length` slots.  The slots from `active_frame` onward hold
 * loaded frames in block order; the `clear_frames` slots before it (from
 * `first_clear_frame`) may be loaded.  The output sends the active slot and,
 * in playback, frees it and moves on, except from the block's last frame,
 * which it holds.  Every frame is checked as it is loaded; one that fails
 * becomes a silenced copy of the block's last good frame.  The fill pass
 * never writes a buffer the output holds between get_active_frame and
 * release_active_frame; a new cue loads the block's first frame into a
 * spare buffer and swaps it into slot 0 in one step, so the output goes
 * from a whole old frame to a whole new one.
 *
 * Threads: the cache manager (set-up and release excepted: the main
 * thread, before and after both) runs the fill pass `cache`; the DV output
 * thread runs get_active_frame, release_active_frame,
 * mark_active_frame_clear and rewind_active_frame.
 *
 * Writes in the instance record: cacheman_frames_loaded,
 * cacheman_frames_sent, counters.underruns (and, through aired.cpp, the
 * counts of what aired).  Locks: lock_sources (a whole fill pass, a rewind),
 * then lock_buffer_state (short updates of the ring's indices).
 */
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "black_dv_frame.h"
#include "cache_parts.h"
#include "cacheman.h"
#include "dvframe.h"
#include "frames_source.h"
#include "korvane.h"
#include "log.h"
#include "modthread.h"
#include "pal.h"

/* Timer slack of the cache manager thread between passes, and during a fill
 * pass, whose 1-ns sleep after each batch of frames must not cost 2 ms. */
#define IDLE_TIMER_SLACK_NS MODTHREAD_SLACK_BACKGROUND_NS
#define FILL_TIMER_SLACK_NS 1000UL

/* The frames the cache manager loads at a time while a block plays, once
 * that much room is free: a second of frames, so it wakes once a second
 * and not once a frame.  The fill pass also gives up the processor once
 * after so many frames, so a long fill at a cue leaves room to the others. */
#define ROOM_BATCH_FRAMES PAL_FPS

/* How long the fill pass waits between looks at a buffer the output holds,
 * and how many looks it takes at most: the output holds a buffer for the
 * few microseconds of one stamp and copy, so one that holds it for a whole
 * second has stopped, and the pass must not stop with it. */
#define HELD_BUFFER_POLL_NS 20000L
#define HELD_BUFFER_MAX_POLLS 50000

/* ---- set-up and release ---- */

static void free_ring(cache_item& c)
{
    if (c.buffers) {
        for (int i = 0; i < c.buffer_length; i++)
            free(c.buffers[i].load());
        free(c.buffers);
    }
    free(c.spare_buffer);
    free(c.last_good);
    c.buffers = nullptr;
    c.spare_buffer = nullptr;
    c.last_good = nullptr;
}

static unsigned char* new_idle_buffer()
{
    unsigned char* frame = (unsigned char*)malloc(DV_FRAME_SIZE);
    if (frame)
        memcpy(frame, black_dv_frame(), DV_FRAME_SIZE);
    return frame;
}

/* Allocate `length` slots and the spare, every one a copy of the idle frame. */
static int allocate_ring(cache_item& c, int length)
{
    c.buffers = (std::atomic<unsigned char*>*)malloc((size_t)length * sizeof *c.buffers);
    if (!c.buffers)
        return 0;
    c.buffer_length = length;
    for (int i = 0; i < length; i++)
        new (&c.buffers[i]) std::atomic<unsigned char*>(nullptr);
    for (int i = 0; i < length; i++) {
        unsigned char* frame = new_idle_buffer();
        if (!frame)
            return 0;
        c.buffers[i].store(frame);
    }
    c.spare_buffer = new_idle_buffer();
    c.last_good = new_idle_buffer();
    return c.spare_buffer != nullptr && c.last_good != nullptr;
}

int cacheman_ring_init(instance_item* instance)
{
    cacheman_ring_free(instance); /* a ring set up twice is set up afresh */
    cache_item& c = instance->cache;
    int length = instance->cfg_cache_buffer_length;
    if (length < 1) {
        log_msg(LOG_ERR, "start_cacheman: a frame ring of %d frames cannot hold a frame", length);
        return 0;
    }
    /* Memory is overcommitted: a ring larger than the machine's memory
     * would be granted and then fail as its frames are written, so it is
     * refused here instead. */
    long long bytes = ((long long)length + 1) * DV_FRAME_SIZE;
    long long physical = (long long)sysconf(_SC_PHYS_PAGES) * sysconf(_SC_PAGESIZE);
    if ((physical > 0 && bytes > physical) || !allocate_ring(c, length)) {
        log_msg(LOG_ERR, "start_cacheman: unable to allocate a frame ring of %d frames (%lld bytes)", length, bytes);
        free_ring(c);
        return 0;
    }
    c.first_clear_frame = -1;
    c.active_frame = 0;
    c.clear_frames = 0;
    c.halted = 0;
    c.new_cue = 0;
    c.replaced_count = 0;
    c.held_buffer = nullptr;
    c.loading_buffer = nullptr;
    c.events = nullptr;
    c.events_count = 0;
    c.events_capacity = 0;
    c.frames_total = 0;
    c.retired_arrays = nullptr;
    c.retired_count = 0;
    c.block_cued = 0;
    instance->events_cued = 0;
    instance->event_remain = nullptr;
    instance->event_length = nullptr;
    pthread_mutex_init(&c.lock_buffer_state, nullptr);
    pthread_mutex_init(&c.lock_sources, nullptr);
    c.ready = 1;
    return 1;
}

void cacheman_ring_free(instance_item* instance)
{
    cache_item& c = instance->cache;
    if (!c.ready)
        return;
    if (c.block_cued)
        decue(instance);
    cue_free(instance);
    free_ring(c);
    pthread_mutex_destroy(&c.lock_sources);
    pthread_mutex_destroy(&c.lock_buffer_state);
    c.ready = 0;
}

/* ---- fill pass ---- */

/* Announce that the fill pass is about to write `frame` and wait while the
 * output holds it.  Each side stores its own mark before it looks at the
 * other's (sequentially consistent atomics), so at least one of them sees
 * the other: the output then takes the active slot again, the fill pass
 * waits for the release. */
static void claim_buffer(cache_item& c, unsigned char* frame)
{
    c.loading_buffer.store(frame);
    int polls = 0;
    while (c.held_buffer.load() == frame) {
        if (++polls > HELD_BUFFER_MAX_POLLS) {
            log_msg(LOG_NOTICE, "cache(): the output has held a frame for over a second; loading it anyway");
            return;
        }
        modthread_sleep_ns(HELD_BUFFER_POLL_NS);
    }
}

void ring_end_replaced_run(instance_item* instance)
{
    cache_item& c = instance->cache;
    if (c.replaced_count == 0)
        return;
    log_msg(LOG_ERR, "cache(): '%s': %ld frame%s replaced by the last good frame, silenced", c.replaced_id,
            c.replaced_count, c.replaced_count == 1 ? "" : "s");
    c.replaced_count = 0;
}

/* One more frame of event `source_no` replaced because of `why`; the first
 * of a run is logged at the level err. */
static void count_replaced(instance_item* instance, long global_frame_no, long source_no, long local_frame_no,
                           const char* why)
{
    cache_item& c = instance->cache;
    if (c.replaced_count > 0 && c.replaced_source != source_no)
        ring_end_replaced_run(instance);
    if (c.replaced_count++ > 0)
        return;
    c.replaced_source = source_no;
    if (source_no >= 0 && source_no < c.events_count)
        snprintf(c.replaced_id, sizeof c.replaced_id, "%s", c.events[source_no].id);
    else
        snprintf(c.replaced_id, sizeof c.replaced_id, "?");
    log_msg(LOG_ERR, "cache(): failed to load frame! global=%ld,source=%ld,local=%ld ('%s': %s): holding the last "
                     "good frame, silenced",
            global_frame_no, source_no, local_frame_no, c.replaced_id, why);
}

/* Load global frame `global_frame_no` of the cued block into `frame` (a
 * looped block's frames repeat: the number is taken modulo its length).
 * Every frame is checked; one that cannot be read or is no PAL DV25 frame
 * is replaced by the last good frame, silenced, so the slot never keeps
 * what it held. */
static void load_frame(instance_item* instance, long global_frame_no, unsigned char* frame)
{
    cache_item& c = instance->cache;
    long length = instance->playback_length;
    if (length > 0)
        global_frame_no %= length;
    long source_no = -1, local_frame_no = -1;
    global2local(instance, global_frame_no, &source_no, &local_frame_no, "cache()");
    frames_source* source = source_no >= 0 && source_no < c.events_count ? c.events[source_no].source : nullptr;
    claim_buffer(c, frame);
    const char* why = nullptr;
    if (!source || local_frame_no < 0 || local_frame_no > INT_MAX || !source->load(frame, (int)local_frame_no))
        why = "the clip cannot give it";
    else
        why = dvframe_check(frame);
    if (why) {
        memcpy(frame, c.last_good, DV_FRAME_SIZE);
        dvframe_silence(frame);
    } else {
        memcpy(c.last_good, frame, DV_FRAME_SIZE);
    }
    c.loading_buffer.store(nullptr);
    if (why)
        count_replaced(instance, global_frame_no, source_no, local_frame_no, why);
    else
        ring_end_replaced_run(instance);
}

/* A new cue: reset the ring to the block's start.  The first frame goes into
 * the spare buffer, which the output cannot hold, and becomes slot 0 at the
 * moment the output is pointed at slot 0; the pass then loads slots 1 on. */
static void reset_ring(instance_item* instance)
{
    cache_item& c = instance->cache;
    int first_loaded = 0;
    ring_end_replaced_run(instance);
    memcpy(c.last_good, black_dv_frame(), DV_FRAME_SIZE);
    if (instance->playback_length > 0) {
        load_frame(instance, 0, c.spare_buffer);
        first_loaded = 1;
    }
    pthread_mutex_lock(&c.lock_buffer_state);
    if (first_loaded)
        c.spare_buffer = c.buffers[0].exchange(c.spare_buffer);
    c.active_frame = 0;
    c.clear_frames = c.buffer_length - first_loaded;
    c.first_clear_frame = first_loaded % c.buffer_length;
    instance->cacheman_frames_loaded = first_loaded;
    instance->cacheman_frames_sent = 0;
    pthread_mutex_unlock(&c.lock_buffer_state);
}

/* Load `count` frames into the clear slots, from the next global frame on.
 * A looped block's count of loaded frames starts again at its end. */
static void fill_clear_slots(instance_item* instance, int count)
{
    cache_item& c = instance->cache;
    long next = instance->cacheman_frames_loaded;
    modthread_set_timer_slack(FILL_TIMER_SLACK_NS);
    for (int i = 0; i < count; i++) {
        instance->beat_cacheman.beat(); /* a long fill pass is progress, not a hang */
        load_frame(instance, next + i, c.buffers[c.first_clear_frame].load());
        c.first_clear_frame = (c.first_clear_frame + 1) % c.buffer_length;
        if ((i + 1) % ROOM_BATCH_FRAMES == 0)
            modthread_sleep_ns(1);
    }
    modthread_set_timer_slack(IDLE_TIMER_SLACK_NS);
    int loaded = instance->cacheman_frames_loaded + count;
    int length = instance->playback_length;
    if (loaded >= length && instance->f_loop) {
        loaded %= length;
        log_msg(LOG_NOTICE, "cache(): loop active - resetting 'cacheman_frames_loaded'");
    }
    instance->cacheman_frames_loaded = loaded;
    pthread_mutex_lock(&c.lock_buffer_state);
    c.clear_frames -= count;
    pthread_mutex_unlock(&c.lock_buffer_state);
}

/* Fill the clear slots: up to the block's end, or round and round it while
 * it loops.  Nothing is loaded past the end of a block that does not loop:
 * the output holds the block's last frame in its own slot. */
void cache(instance_item* instance)
{
    cache_item& c = instance->cache;
    if (!c.ready)
        return;
    pthread_mutex_lock(&c.lock_sources);
    if (c.new_cue) {
        reset_ring(instance);
        c.new_cue = 0;
    }
    pthread_mutex_lock(&c.lock_buffer_state);
    int clear = c.clear_frames;
    pthread_mutex_unlock(&c.lock_buffer_state);

    int loaded = instance->cacheman_frames_loaded;
    int length = instance->playback_length;
    int count = clear;
    if (!instance->f_loop && count > length - loaded)
        count = length - loaded;
    /* A block without frames has nothing to map its slots to. */
    if (length > 0 && count > 0)
        fill_clear_slots(instance, count);
    pthread_mutex_unlock(&c.lock_sources);
}

int cacheman_room_wanted(int buffer_length, long frames_left)
{
    long want = buffer_length / 2 < ROOM_BATCH_FRAMES ? buffer_length / 2 : ROOM_BATCH_FRAMES;
    if (want > frames_left)
        want = frames_left;
    return want < 1 ? 1 : (int)want;
}

int cacheman_wait_for_room(instance_item* instance)
{
    cache_item& c = instance->cache;
    int state = instance->schd_state.load();
    if (!c.ready || (state != SCHD_CUE_DONE && state != SCHD_PLAYBACK))
        return 0;
    int length = instance->playback_length;
    long loaded = instance->cacheman_frames_loaded;
    if (length <= 0 || (!instance->f_loop && loaded >= length))
        return 0;
    int want = cacheman_room_wanted(c.buffer_length, instance->f_loop ? LONG_MAX : length - loaded);
    /* Stored before the ring is looked at, as the output frees a slot
     * before it looks at the wish: one of the two sees the other. */
    c.room_wanted.store(want);
    if (c.clear_frames.load() >= want) {
        c.room_wanted.store(0);
        return -1;
    }
    return 1;
}

/* ---- consumer side (DV output thread) ---- */

unsigned char* get_active_frame(instance_item* instance, long* frame_no)
{
    cache_item& c = instance->cache;
    if (!c.ready)
        return nullptr;
    for (;;) {
        int slot = c.active_frame.load();
        unsigned char* frame = c.buffers[slot].load();
        c.held_buffer.store(frame);
        if (c.loading_buffer.load() != frame) {
            *frame_no = slot;
            return frame;
        }
        /* The fill pass is writing the buffer of a slot that has just
         * stopped being the active one: take the active slot afresh. */
        c.held_buffer.store(nullptr);
    }
}

void release_active_frame(instance_item* instance)
{
    instance->cache.held_buffer.store(nullptr);
}

/* Free the active slot and move on, with lock_buffer_state held; 0 in an
 * underrun, when the ring stays where it is.  The block's last frame (unless
 * the block loops) stays the active slot: the output holds it, and no slot
 * after it is ever sent; it still counts as a frame that moved the ring on,
 * which rewind_active_frame takes back without moving. */
static int advance_ring(instance_item* instance)
{
    cache_item& c = instance->cache;
    int remain = instance->playback_remain;
    if (remain == 1 && !instance->f_loop) {
        instance->cacheman_frames_sent += 1;
        aired_frame_sent(instance, remain);
        return 1;
    }
    int clear = c.clear_frames;
    if (clear + 1 >= c.buffer_length) {
        instance->counters.underruns++;
        log_msg(LOG_NOTICE, "mark_active_frame_clear(): buffer underrun %d frames!", c.buffer_length - clear);
        return 0;
    }
    c.clear_frames = clear + 1;
    int want = c.room_wanted.load();
    if (want > 0 && clear + 1 >= want && c.room_wanted.exchange(0))
        modthread_wake(&c.wake_fd);
    instance->cacheman_frames_sent += 1;
    if (remain == 1) {
        aired_loop_restarts(instance);
        log_msg(LOG_NOTICE, "mark_active_frame_clear(): loop active - resetting 'playback_remain'");
    } else {
        aired_frame_sent(instance, remain);
    }
    c.active_frame = (c.active_frame + 1) % c.buffer_length;
    return 1;
}

static int playing(instance_item* instance)
{
    return instance->schd_state == SCHD_PLAYBACK && instance->playback_remain > 0 && !instance->cache.halted;
}

void cacheman_halt_for_stop(instance_item* instance)
{
    instance->cache.halted = 1;
}

int mark_active_frame_clear(instance_item* instance)
{
    cache_item& c = instance->cache;
    if (!c.ready || !playing(instance))
        return 0;
    int moved = 0;
    pthread_mutex_lock(&c.lock_buffer_state);
    /* Looked at again under the lock: a de-cue that followed the first look
     * has closed the sources and zeroed the counters under this same lock. */
    if (playing(instance))
        moved = advance_ring(instance);
    pthread_mutex_unlock(&c.lock_buffer_state);
    return moved;
}

/* Move the ring back by one frame, to global frame `global_frame_no`, with
 * both locks held.  The slot before the active one still holds that frame
 * while it is clear (the fill pass loads it last); else the fill pass has
 * reloaded it with the newest frame it loaded, which is given up and loaded
 * again later.  0 when that slot holds something else (a looped block's
 * next pass). */
static int step_ring_back(instance_item* instance, long global_frame_no)
{
    cache_item& c = instance->cache;
    /* The block's last frame, held in its own slot, only counts as unsent
     * again. */
    if (instance->playback_remain == 0) {
        aired_frame_unsent(instance, global_frame_no);
        return 1;
    }
    int slot = (c.active_frame + c.buffer_length - 1) % c.buffer_length;
    if (c.clear_frames > 0) {
        c.clear_frames -= 1;
    } else {
        long newest = (long)instance->cacheman_frames_loaded - 1;
        if (newest != global_frame_no + c.buffer_length)
            return 0;
        load_frame(instance, global_frame_no, c.buffers[slot].load());
        instance->cacheman_frames_loaded -= 1;
        c.first_clear_frame = slot;
    }
    c.active_frame = slot;
    aired_frame_unsent(instance, global_frame_no);
    return 1;
}

int rewind_active_frame(instance_item* instance, int count)
{
    cache_item& c = instance->cache;
    if (!c.ready || count <= 0)
        return 0;
    int moved = 0;
    pthread_mutex_lock(&c.lock_sources);
    pthread_mutex_lock(&c.lock_buffer_state);
    if (instance->schd_state == SCHD_PLAYBACK) {
        long position = (long)instance->playback_length - instance->playback_remain;
        while (moved < count && moved < position && moved < c.buffer_length - 1 &&
               step_ring_back(instance, position - moved - 1))
            moved++;
    }
    pthread_mutex_unlock(&c.lock_buffer_state);
    pthread_mutex_unlock(&c.lock_sources);
    /* Frames given up by the ring are loaded again: the cache manager may
     * be asleep with the whole block loaded (a rare event: a device restart). */
    if (moved > 0)
        modthread_wake(&c.wake_fd);
    return moved;
}
