/*
 * cacheman.cpp -- the frame cache: a ring of DV frames in memory between the
 * clip files and the DV output, the mapping of a cued block's frame numbers
 * to its clips (`global2local`), the cue and de-cue of a block, and the
 * cache manager thread that keeps the ring filled.
 *
 * Threads: the cache manager thread runs `cue`, `decue` and the fill pass
 * `cache`; the DV output thread runs get_active_frame, release_active_frame
 * and mark_active_frame_clear; the ring's set-up and release
 * (cacheman_ring_init, cacheman_ring_free, called by start_cacheman and
 * stop_cacheman or by a program that drives the cue itself) run on the
 * main thread before and after both.
 *
 * Writes in the instance record: f_cued, f_cue (cleared on a failed cue),
 * playback_remain, playback_length, events_cued, event_remain, event_length,
 * cacheman_frames_loaded, cacheman_frames_sent, threads.cacheman.running (its own
 * run flag), the `dur` of an event that the cue trims to its clip; and it
 * holds lock_schd_file from a successful cue to the de-cue.
 *
 * Ring: `buffer_length` slots.  The slots from `active_frame` onward hold
 * loaded frames in block order; the `clear_frames` slots before it (from
 * `first_clear_frame`) may be loaded.  The output sends the active slot and,
 * in playback, frees it and moves on, except from the block's last frame,
 * which it holds.  Every frame is checked as it is loaded; one that fails
 * becomes a silenced copy of the block's last good frame.  The fill pass never writes a buffer
 * the output holds between get_active_frame and release_active_frame; a new
 * cue loads the block's first frame into a spare buffer and swaps it into
 * slot 0 in one step, so the output goes from a whole old frame to a whole
 * new one.
 *
 * Locks, in the order they nest: lock_schd_file (held from a cue to its
 * de-cue), lock_sources (a whole cue, fill pass or de-cue), then
 * lock_buffer_state (short updates of the ring's indices) or lock_blocks
 * (only while the cue writes a trimmed `dur`).
 */
#include "cacheman.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "asrun.h"
#include "black_dv_frame.h"
#include "dvframe.h"
#include "frames_source.h"
#include "korvane.h"
#include "log.h"
#include "modthread.h"

/* Timer slack of the cache manager thread between passes, and during a fill
 * pass, whose 1-ns sleep after every frame must not cost 2 ms a frame. */
#define IDLE_TIMER_SLACK_NS MODTHREAD_SLACK_BACKGROUND_NS
#define FILL_TIMER_SLACK_NS 1000UL

/* How long the fill pass waits between looks at a buffer the output holds,
 * and how many looks it takes at most: the output holds a buffer for the
 * few microseconds of one stamp and copy, so one that holds it for a whole
 * second has stopped, and the pass must not stop with it. */
#define HELD_BUFFER_POLL_NS 20000L
#define HELD_BUFFER_MAX_POLLS 50000

static const modthread_names names_cacheman = {"start_cacheman", "stop_cacheman", "cacheman", "cacheman", "cacheman",
                                               "start_cacheman: Unable to start 'cacheman' thread!"};

/* The ring.  Slot pointers are atomic because the reset at a new cue swaps
 * slot 0's buffer with the spare while the output reads them. */
static std::atomic<unsigned char*>* buffers;
static unsigned char* spare_buffer;
static int buffer_length;
static int first_clear_frame = -1;    /* cache manager only */
static std::atomic<int> active_frame; /* written under lock_buffer_state */
static std::atomic<int> clear_frames; /* written under lock_buffer_state */
static pthread_mutex_t lock_buffer_state;
static int new_cue; /* cache manager only */

/* The output's hold on one buffer, and the buffer the fill pass is writing:
 * each side stores its own, then looks at the other's (see claim_buffer). */
static std::atomic<unsigned char*> held_buffer;
static std::atomic<unsigned char*> loading_buffer;

/* Sources of the cued block, one entry per event (null: the event gives no
 * frames).  Events that use the same clip share its source, so a block
 * holds one opened file per clip however often the clip is used; every
 * opened source is owned by `opened_sources`, which closes each once.
 * `sources_capacity` entries exist, as do the per-event arrays.
 * The output thread looks at the entries (null or not) in SCHD_PLAYBACK
 * only, under lock_buffer_state; the cue changes them before playback and
 * the de-cue after it, under that same lock. */
static frames_source** sources;
static int sources_count;
static int sources_capacity;
static pthread_mutex_t lock_sources;
static std::vector<frames_source*> opened_sources; /* cache manager only */

/* Per-event arrays replaced by a larger cue; readers may still hold them. */
static std::atomic<int>** retired_arrays;
static int retired_count;

/* The block's last good frame, which stands in (silenced) for a frame that
 * cannot be loaded or is no PAL DV25 frame, so a slot never keeps an old
 * frame; the idle frame until the block gives a good one.  And the run of
 * replaced frames in progress: the first is logged, the count when the run
 * ends (a good frame, another event, a new cue or the de-cue).  Cache
 * manager only. */
static unsigned char* last_good;
static long replaced_count;  /* frames of the run so far; 0: no run */
static long replaced_source; /* its event */
static char replaced_id[sizeof(schd_event_item::id)];

static int module_ready; /* ring and locks set up */
/* A cue succeeded and its de-cue has not run: lock_schd_file is held, by
 * the thread `cued_on` (the cache manager's, or that of a direct caller of
 * cue), stored before block_cued is raised. */
static std::atomic<int> block_cued;
static std::atomic<pthread_t> cued_on;

/* ---- the ring: set-up and release ---- */

static void free_ring()
{
    if (buffers) {
        for (int i = 0; i < buffer_length; i++)
            free(buffers[i].load());
        free(buffers);
    }
    free(spare_buffer);
    free(last_good);
    buffers = nullptr;
    spare_buffer = nullptr;
    last_good = nullptr;
}

static unsigned char* new_idle_buffer()
{
    unsigned char* frame = (unsigned char*)malloc(DV_FRAME_SIZE);
    if (frame)
        memcpy(frame, black_dv_frame(), DV_FRAME_SIZE);
    return frame;
}

/* Allocate `length` slots and the spare, every one a copy of the idle frame. */
static int allocate_ring(int length)
{
    buffers = (std::atomic<unsigned char*>*)malloc((size_t)length * sizeof *buffers);
    if (!buffers)
        return 0;
    buffer_length = length;
    for (int i = 0; i < length; i++)
        new (&buffers[i]) std::atomic<unsigned char*>(nullptr);
    for (int i = 0; i < length; i++) {
        unsigned char* frame = new_idle_buffer();
        if (!frame)
            return 0;
        buffers[i].store(frame);
    }
    spare_buffer = new_idle_buffer();
    last_good = new_idle_buffer();
    return spare_buffer != nullptr && last_good != nullptr;
}

int cacheman_ring_init(instance_item* instance)
{
    cacheman_ring_free(instance); /* a ring set up twice is set up afresh */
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
    if ((physical > 0 && bytes > physical) || !allocate_ring(length)) {
        log_msg(LOG_ERR, "start_cacheman: unable to allocate a frame ring of %d frames (%lld bytes)", length, bytes);
        free_ring();
        return 0;
    }
    first_clear_frame = -1;
    active_frame = 0;
    clear_frames = 0;
    new_cue = 0;
    replaced_count = 0;
    held_buffer = nullptr;
    loading_buffer = nullptr;
    sources = nullptr;
    sources_count = 0;
    sources_capacity = 0;
    retired_arrays = nullptr;
    retired_count = 0;
    block_cued = 0;
    instance->events_cued = 0;
    instance->event_remain = nullptr;
    instance->event_length = nullptr;
    pthread_mutex_init(&lock_buffer_state, nullptr);
    pthread_mutex_init(&lock_sources, nullptr);
    module_ready = 1;
    return 1;
}

static void free_event_arrays(instance_item* instance)
{
    instance->events_cued = 0;
    free(instance->event_remain.exchange(nullptr));
    free(instance->event_length.exchange(nullptr));
    for (int i = 0; i < retired_count; i++)
        free(retired_arrays[i]);
    free(retired_arrays);
    retired_arrays = nullptr;
    retired_count = 0;
}

static void close_sources();

void cacheman_ring_free(instance_item* instance)
{
    if (!module_ready)
        return;
    if (block_cued)
        decue(instance);
    close_sources();
    free(sources);
    sources = nullptr;
    sources_count = 0;
    sources_capacity = 0;
    free_event_arrays(instance);
    free_ring();
    pthread_mutex_destroy(&lock_sources);
    pthread_mutex_destroy(&lock_buffer_state);
    module_ready = 0;
}

/* ---- frame mapping ---- */

/* Look `global_frame_no` up among the events with a source.  On a miss
 * *frames_total is the block's number of frames. */
static int find_frame(instance_item* instance, long global_frame_no, long* source_no, long* local_frame_no,
                      long* frames_total)
{
    schd_block_item* block = instance->current_block.load();
    long sum = 0;
    int count = block ? sources_count : 0;
    if (block && count > block->events_count)
        count = block->events_count;
    for (int i = 0; i < count; i++) {
        if (!sources[i])
            continue;
        const schd_event_item* event = &block->events[i];
        if (sum <= global_frame_no && global_frame_no < sum + (long)event->dur) {
            *source_no = i;
            *local_frame_no = global_frame_no - sum + (long)event->tc;
            return 1;
        }
        sum += event->dur;
    }
    *frames_total = sum;
    return 0;
}

/* global2local with the fallback to the block's last frame allowed or not:
 * the fallback goes one level deep. */
static int map_frame(instance_item* instance, long global_frame_no, long* source_no, long* local_frame_no,
                     const char* caller, int may_fall_back)
{
    long frames_total = 0;
    if (find_frame(instance, global_frame_no, source_no, local_frame_no, &frames_total))
        return 1;
    log_msg(LOG_NOTICE,
            "global2local: something wrong. global_frame_no(%ld) is out of range (caller='%s',playback_length=%ld,"
            "playback_remain=%ld,cacheman_frames_sent=%ld,cacheman_frames_loaded=%ld,clear_frames=%ld",
            global_frame_no, caller, (long)instance->playback_length, (long)instance->playback_remain,
            (long)instance->cacheman_frames_sent, (long)instance->cacheman_frames_loaded, (long)clear_frames);
    if (may_fall_back && !map_frame(instance, frames_total - 1, source_no, local_frame_no, "global2local()", 0))
        log_msg(LOG_NOTICE, "global2local: problem!!!!");
    return 0;
}

int global2local(instance_item* instance, long global_frame_no, long* source_no, long* local_frame_no,
                 const char* caller)
{
    return map_frame(instance, global_frame_no, source_no, local_frame_no, caller, 1);
}

/* ---- fill pass ---- */

/* Announce that the fill pass is about to write `frame` and wait while the
 * output holds it.  Each side stores its own mark before it looks at the
 * other's (sequentially consistent atomics), so at least one of them sees
 * the other: the output then takes the active slot again, the fill pass
 * waits for the release. */
static void claim_buffer(unsigned char* frame)
{
    loading_buffer.store(frame);
    int polls = 0;
    while (held_buffer.load() == frame) {
        if (++polls > HELD_BUFFER_MAX_POLLS) {
            log_msg(LOG_NOTICE, "cache(): the output has held a frame for over a second; loading it anyway");
            return;
        }
        modthread_sleep_ns(HELD_BUFFER_POLL_NS);
    }
}

/* The end of a run of replaced frames: its count, at the level err. */
static void end_replaced_run()
{
    if (replaced_count == 0)
        return;
    log_msg(LOG_ERR, "cache(): '%s': %ld frame%s replaced by the last good frame, silenced", replaced_id,
            replaced_count, replaced_count == 1 ? "" : "s");
    replaced_count = 0;
}

/* One more frame of event `source_no` replaced because of `why`; the first
 * of a run is logged at the level err. */
static void count_replaced(instance_item* instance, long global_frame_no, long source_no, long local_frame_no,
                           const char* why)
{
    if (replaced_count > 0 && replaced_source != source_no)
        end_replaced_run();
    if (replaced_count++ > 0)
        return;
    replaced_source = source_no;
    schd_block_item* block = instance->current_block.load();
    if (block && source_no >= 0 && source_no < block->events_count)
        snprintf(replaced_id, sizeof replaced_id, "%.*s", (int)sizeof replaced_id - 1, block->events[source_no].id);
    else
        snprintf(replaced_id, sizeof replaced_id, "?");
    log_msg(LOG_ERR, "cache(): failed to load frame! global=%ld,source=%ld,local=%ld ('%s': %s): holding the last "
                     "good frame, silenced",
            global_frame_no, source_no, local_frame_no, replaced_id, why);
}

/* Load global frame `global_frame_no` of the cued block into `frame` (a
 * looped block's frames repeat: the number is taken modulo its length).
 * Every frame is checked; one that cannot be read or is no PAL DV25 frame
 * is replaced by the last good frame, silenced, so the slot never keeps
 * what it held. */
static void load_frame(instance_item* instance, long global_frame_no, unsigned char* frame)
{
    long length = instance->playback_length;
    if (length > 0)
        global_frame_no %= length;
    long source_no = -1, local_frame_no = -1;
    global2local(instance, global_frame_no, &source_no, &local_frame_no, "cache()");
    frames_source* source = source_no >= 0 && source_no < sources_count ? sources[source_no] : nullptr;
    claim_buffer(frame);
    const char* why = nullptr;
    if (!source || local_frame_no < 0 || local_frame_no > INT_MAX || !source->load(frame, (int)local_frame_no))
        why = "the clip cannot give it";
    else
        why = dvframe_check(frame);
    if (why) {
        memcpy(frame, last_good, DV_FRAME_SIZE);
        dvframe_silence(frame);
    } else {
        memcpy(last_good, frame, DV_FRAME_SIZE);
    }
    loading_buffer.store(nullptr);
    if (why)
        count_replaced(instance, global_frame_no, source_no, local_frame_no, why);
    else
        end_replaced_run();
}

/* A new cue: reset the ring to the block's start.  The first frame goes into
 * the spare buffer, which the output cannot hold, and becomes slot 0 at the
 * moment the output is pointed at slot 0; the pass then loads slots 1 on. */
static void reset_ring(instance_item* instance)
{
    int first_loaded = 0;
    end_replaced_run();
    memcpy(last_good, black_dv_frame(), DV_FRAME_SIZE);
    if (instance->playback_length > 0) {
        load_frame(instance, 0, spare_buffer);
        first_loaded = 1;
    }
    pthread_mutex_lock(&lock_buffer_state);
    if (first_loaded)
        spare_buffer = buffers[0].exchange(spare_buffer);
    active_frame = 0;
    clear_frames = buffer_length - first_loaded;
    first_clear_frame = first_loaded % buffer_length;
    instance->cacheman_frames_loaded = first_loaded;
    instance->cacheman_frames_sent = 0;
    pthread_mutex_unlock(&lock_buffer_state);
}

/* Load `count` frames into the clear slots, from the next global frame on.
 * A looped block's count of loaded frames starts again at its end. */
static void fill_clear_slots(instance_item* instance, int count)
{
    long next = instance->cacheman_frames_loaded;
    modthread_set_timer_slack(FILL_TIMER_SLACK_NS);
    for (int i = 0; i < count; i++) {
        instance->beat_cacheman.beat(); /* a long fill pass is progress, not a hang */
        load_frame(instance, next + i, buffers[first_clear_frame].load());
        first_clear_frame = (first_clear_frame + 1) % buffer_length;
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
    pthread_mutex_lock(&lock_buffer_state);
    clear_frames -= count;
    pthread_mutex_unlock(&lock_buffer_state);
}

/* Fill the clear slots: up to the block's end, or round and round it while
 * it loops.  Nothing is loaded past the end of a block that does not loop:
 * the output holds the block's last frame in its own slot. */
void cache(instance_item* instance)
{
    if (!module_ready)
        return;
    pthread_mutex_lock(&lock_sources);
    if (new_cue) {
        reset_ring(instance);
        new_cue = 0;
    }
    pthread_mutex_lock(&lock_buffer_state);
    int clear = clear_frames;
    pthread_mutex_unlock(&lock_buffer_state);

    int loaded = instance->cacheman_frames_loaded;
    int length = instance->playback_length;
    int count = clear;
    if (!instance->f_loop && count > length - loaded)
        count = length - loaded;
    /* A block without frames has nothing to map its slots to. */
    if (length > 0 && count > 0)
        fill_clear_slots(instance, count);
    pthread_mutex_unlock(&lock_sources);
}

/* ---- consumer side (DV output thread) ---- */

unsigned char* get_active_frame(instance_item* instance, long* frame_no)
{
    (void)instance;
    if (!module_ready)
        return nullptr;
    for (;;) {
        int slot = active_frame.load();
        unsigned char* frame = buffers[slot].load();
        held_buffer.store(frame);
        if (loading_buffer.load() != frame) {
            *frame_no = slot;
            return frame;
        }
        /* The fill pass is writing the buffer of a slot that has just
         * stopped being the active one: take the active slot afresh. */
        held_buffer.store(nullptr);
    }
}

void release_active_frame(instance_item* instance)
{
    (void)instance;
    held_buffer.store(nullptr);
}

static void restart_event_counts(instance_item* instance)
{
    int count = instance->events_cued;
    std::atomic<int>* remain = instance->event_remain;
    std::atomic<int>* length = instance->event_length;
    for (int i = 0; i < count; i++)
        remain[i] = length[i].load();
}

/* Global frame `global_frame_no`, just sent, is counted against its event
 * and reported to the as-run log. */
static void count_event_frame(instance_item* instance, long global_frame_no)
{
    long source_no = -1, local_frame_no = -1;
    if (!global2local(instance, global_frame_no, &source_no, &local_frame_no, "mark_active_frame_clear()"))
        return;
    int count = instance->events_cued;
    std::atomic<int>* event_remain = instance->event_remain;
    if (source_no < count) {
        event_remain[source_no].fetch_sub(1);
        asrun_frame_aired(instance, (int)source_no);
    }
}

/* The frame that was just sent is counted against the block and its event. */
static void count_frame_sent(instance_item* instance, int remain)
{
    long global_frame_no = (long)instance->playback_length - remain;
    instance->playback_remain = remain - 1;
    count_event_frame(instance, global_frame_no);
}

/* Free the active slot and move on, with lock_buffer_state held; 0 in an
 * underrun, when the ring stays where it is.  The block's last frame (unless
 * the block loops) stays the active slot: the output holds it, and no slot
 * after it is ever sent; it still counts as a frame that moved the ring on,
 * which rewind_active_frame takes back without moving. */
static int advance_ring(instance_item* instance)
{
    int remain = instance->playback_remain;
    if (remain == 1 && !instance->f_loop) {
        instance->cacheman_frames_sent += 1;
        count_frame_sent(instance, remain);
        return 1;
    }
    int clear = clear_frames;
    if (clear + 1 >= buffer_length) {
        instance->counters.underruns++;
        log_msg(LOG_NOTICE, "mark_active_frame_clear(): buffer underrun %d frames!", buffer_length - clear);
        return 0;
    }
    clear_frames = clear + 1;
    instance->cacheman_frames_sent += 1;
    if (remain == 1) {
        /* A looped block's last frame: it aired like any other, and the
         * block starts again without passing through 0 frames left. */
        count_event_frame(instance, (long)instance->playback_length - 1);
        instance->playback_remain = instance->playback_length.load();
        restart_event_counts(instance);
        log_msg(LOG_NOTICE, "mark_active_frame_clear(): loop active - resetting 'playback_remain'");
    } else {
        count_frame_sent(instance, remain);
    }
    active_frame = (active_frame + 1) % buffer_length;
    return 1;
}

static int playing(instance_item* instance)
{
    return instance->schd_state == SCHD_PLAYBACK && instance->playback_remain > 0;
}

int mark_active_frame_clear(instance_item* instance)
{
    if (!module_ready || !playing(instance))
        return 0;
    int moved = 0;
    pthread_mutex_lock(&lock_buffer_state);
    /* Looked at again under the lock: a de-cue that followed the first look
     * has closed the sources and zeroed the counters under this same lock. */
    if (playing(instance))
        moved = advance_ring(instance);
    pthread_mutex_unlock(&lock_buffer_state);
    return moved;
}

/* Global frame `global_frame_no` counts as not sent again. */
static void count_frame_unsent(instance_item* instance, long global_frame_no)
{
    instance->playback_remain += 1;
    instance->cacheman_frames_sent -= 1;
    long source_no = -1, local_frame_no = -1, frames_total = 0;
    int count = instance->events_cued;
    std::atomic<int>* event_remain = instance->event_remain;
    if (find_frame(instance, global_frame_no, &source_no, &local_frame_no, &frames_total) && source_no < count) {
        event_remain[source_no] += 1;
        asrun_frame_taken_back(instance, (int)source_no);
    }
}

/* Move the ring back by one frame, to global frame `global_frame_no`, with
 * both locks held.  The slot before the active one still holds that frame
 * while it is clear (the fill pass loads it last); else the fill pass has
 * reloaded it with the newest frame it loaded, which is given up and loaded
 * again later.  0 when that slot holds something else (a looped block's
 * next pass). */
static int step_ring_back(instance_item* instance, long global_frame_no)
{
    /* The block's last frame, held in its own slot, only counts as unsent
     * again. */
    if (instance->playback_remain == 0) {
        count_frame_unsent(instance, global_frame_no);
        return 1;
    }
    int slot = (active_frame + buffer_length - 1) % buffer_length;
    if (clear_frames > 0) {
        clear_frames -= 1;
    } else {
        long newest = (long)instance->cacheman_frames_loaded - 1;
        if (newest != global_frame_no + buffer_length)
            return 0;
        load_frame(instance, global_frame_no, buffers[slot].load());
        instance->cacheman_frames_loaded -= 1;
        first_clear_frame = slot;
    }
    active_frame = slot;
    count_frame_unsent(instance, global_frame_no);
    return 1;
}

int rewind_active_frame(instance_item* instance, int count)
{
    if (!module_ready || count <= 0)
        return 0;
    int moved = 0;
    pthread_mutex_lock(&lock_sources);
    pthread_mutex_lock(&lock_buffer_state);
    if (instance->schd_state == SCHD_PLAYBACK) {
        long position = (long)instance->playback_length - instance->playback_remain;
        while (moved < count && moved < position && moved < buffer_length - 1 &&
               step_ring_back(instance, position - moved - 1))
            moved++;
    }
    pthread_mutex_unlock(&lock_buffer_state);
    pthread_mutex_unlock(&lock_sources);
    return moved;
}

/* ---- cue and de-cue ---- */

/* A zeroed counter array of `count` entries holding the first `old_count`
 * values of `old`. */
static std::atomic<int>* new_counter_array(int count, const std::atomic<int>* old, int old_count)
{
    std::atomic<int>* array = (std::atomic<int>*)malloc((size_t)count * sizeof *array);
    if (!array)
        return nullptr;
    for (int i = 0; i < count; i++)
        new (&array[i]) std::atomic<int>(i < old_count ? old[i].load() : 0);
    return array;
}

/* Make room for `count` events in `sources` and the per-event arrays.  The
 * new per-event arrays are published whole; the old ones are kept for
 * readers that still hold them.  0 when memory runs out (nothing changed). */
static int grow_event_arrays(instance_item* instance, int count)
{
    std::atomic<int>** retired = (std::atomic<int>**)realloc(retired_arrays, (retired_count + 2) * sizeof *retired);
    if (!retired)
        return 0;
    retired_arrays = retired;
    frames_source** grown = (frames_source**)realloc(sources, (size_t)count * sizeof *grown);
    if (!grown)
        return 0;
    for (int i = sources_capacity; i < count; i++)
        grown[i] = nullptr;
    sources = grown;

    std::atomic<int>* old_remain = instance->event_remain;
    std::atomic<int>* old_length = instance->event_length;
    std::atomic<int>* remain = new_counter_array(count, old_remain, sources_capacity);
    std::atomic<int>* length = new_counter_array(count, old_length, sources_capacity);
    if (!remain || !length) {
        free(remain);
        free(length);
        return 0;
    }
    instance->event_remain = remain;
    instance->event_length = length;
    if (old_remain)
        retired_arrays[retired_count++] = old_remain;
    if (old_length)
        retired_arrays[retired_count++] = old_length;
    sources_capacity = count;
    return 1;
}

static void set_event_frames(instance_item* instance, int i, int frames)
{
    instance->event_remain.load()[i] = frames;
    instance->event_length.load()[i] = frames;
    instance->playback_remain += frames;
    instance->playback_length += frames;
}

/* Close every source the cue opened, each once, and clear every event's
 * entry. */
static void close_sources()
{
    for (int i = 0; i < sources_capacity; i++)
        sources[i] = nullptr;
    for (frames_source* source : opened_sources)
        delete source;
    opened_sources.clear();
}

/* The clips of one cue: each clip is opened once and its source serves
 * every event that names it. */
struct cue_clips {
    const char* dir = nullptr; /* the clip directory */
    std::unordered_map<std::string, frames_source*> by_id; /* null: did not open */
    std::unordered_map<std::string, int> open_errno;      /* errno of a failed open */
    std::unordered_map<std::string, std::string> refusal; /* why a clip that was found is refused */
};

/* The source of clip `id`, opened at its first use in the cue; null when
 * it does not open (*error then holds the errno of the failure, and *why
 * the reason a clip file that was found is refused, or ""). */
static frames_source* cue_clip(cue_clips& clips, const char* id, int* error, std::string* why)
{
    auto known = clips.by_id.find(id);
    if (known != clips.by_id.end()) {
        *error = known->second ? 0 : clips.open_errno[id];
        *why = known->second ? "" : clips.refusal[id];
        return known->second;
    }
    errno = 0;
    char refusal[64];
    frames_source* source = open_frame_source(clips.dir, id, refusal, sizeof refusal);
    *error = source ? 0 : errno;
    *why = source ? "" : refusal;
    if (source) {
        opened_sources.push_back(source);
    } else {
        clips.open_errno[id] = *error;
        clips.refusal[id] = *why;
    }
    clips.by_id[id] = source;
    return source;
}

/* Open event i's clip and fit the event to it: an event that asks for more
 * than the clip holds is shortened to the clip's end, one whose in-point is
 * at or past the end is left out. */
static void cue_event(instance_item* instance, cue_clips& clips, schd_event_item* event, int i)
{
    char id[sizeof event->id];
    snprintf(id, sizeof id, "%.*s", (int)sizeof id - 1, event->id);
    instance->beat_cacheman.beat(); /* a long cue is progress, not a hang */
    int error = 0;
    std::string why;
    sources[i] = cue_clip(clips, id, &error, &why);
    if (!sources[i]) {
        instance->counters.clips_missing++;
        set_event_frames(instance, i, 0);
        /* Running out of descriptors is a fault of the station, not of the
         * schedule: it is named. */
        if (error == EMFILE || error == ENFILE)
            log_msg(LOG_NOTICE, "cue: '%s' FAILED! (%s)", id, strerror(error));
        else
            log_msg(LOG_NOTICE, "cue: '%s' FAILED!", id);
        if (!why.empty())
            log_msg(LOG_ERR, "cue: '%s' refused: %s", id, why.c_str());
        return;
    }
    uint32_t tc = event->tc, dur = event->dur;
    int64_t total = sources[i]->frames();
    /* Summed in 64 bits: a 32-bit sum could wrap and let a far in-point pass. */
    if (total >= (int64_t)tc + dur) {
        set_event_frames(instance, i, (int)dur);
        log_msg(LOG_NOTICE, "cue: '%s' OK[%ld]", id, (long)total);
        return;
    }
    log_msg(LOG_NOTICE, "cue: '%s' FAIL! total frames=%ld, asked tc=%ld, dur=%ld is over length", id, (long)total,
            (long)tc, (long)dur);
    if (total > (int64_t)tc) {
        uint32_t trimmed = (uint32_t)(total - tc);
        pthread_mutex_lock(&instance->lock_blocks);
        event->dur = trimmed;
        pthread_mutex_unlock(&instance->lock_blocks);
        set_event_frames(instance, i, (int)trimmed);
        log_msg(LOG_NOTICE, "cue: event with id '%s' trimmed to dur [%ld]", id, (long)trimmed);
    } else {
        instance->counters.clips_missing++;
        set_event_frames(instance, i, 0);
        sources[i] = nullptr; /* the clip stays open for other events */
    }
}

/* The cue proper, with lock_schd_file and lock_sources held. */
static int cue_block(instance_item* instance)
{
    schd_block_item* block = instance->current_block.load();
    if (!block) {
        log_msg(LOG_NOTICE, "cue: Fail! No 'current_block'");
        return 0;
    }
    int count = block->events_count;
    if (count <= 0 || !block->events) {
        log_msg(LOG_NOTICE, "cue: Fail! No 'events; in 'current_block'");
        return 0;
    }
    if (count > sources_capacity && !grow_event_arrays(instance, count)) {
        log_msg(LOG_NOTICE, "cue: Fail! no memory for %d events", count);
        return 0;
    }
    close_sources();
    sources_count = count;
    instance->events_cued = count;
    instance->playback_remain = 0;
    instance->playback_length = 0;
    /* Cueing costs the clips' opening and nothing more; the exit request
     * is looked at between events, so a long cue never holds up a stop. */
    cue_clips clips;
    clips.dir = instance->cfg_video_path;
    int stopped = 0;
    for (int i = 0; i < count && !stopped; i++) {
        cue_event(instance, clips, &block->events[i], i);
        stopped = instance->f_exit && i + 1 < count;
    }
    if (stopped)
        log_msg(LOG_NOTICE, "cue: Fail! the program is stopping");
    else if (instance->playback_length == 0)
        log_msg(LOG_NOTICE, "cue: FAIL! empty block");
    if (stopped || instance->playback_length == 0) {
        /* Nothing is cued, and no de-cue will follow: close what was opened
         * (clips of events with duration 0, or of a cue cut short). */
        close_sources();
        return 0;
    }
    new_cue = 1;
    return 1;
}

int cue(instance_item* instance)
{
    if (!module_ready)
        return 0;
    /* lock_schd_file first: a successful cue keeps it across the fill
     * passes that follow, which take lock_sources, so taking the two in the
     * other order here would make the cue the one place to invert them. */
    pthread_mutex_lock(&instance->lock_schd_file);
    pthread_mutex_lock(&lock_sources);
    int cued = cue_block(instance);
    pthread_mutex_unlock(&lock_sources);
    if (cued) {
        cued_on = pthread_self();
        block_cued = 1;
    } else
        pthread_mutex_unlock(&instance->lock_schd_file);
    return cued;
}

int decue(instance_item* instance)
{
    if (!module_ready)
        return 1;
    pthread_mutex_lock(&lock_sources);
    end_replaced_run();
    pthread_mutex_lock(&lock_buffer_state);
    close_sources();
    sources_count = 0;
    instance->events_cued = 0;
    instance->playback_remain = 0;
    instance->playback_length = 0;
    pthread_mutex_unlock(&lock_buffer_state);
    pthread_mutex_unlock(&lock_sources);
    if (block_cued) {
        block_cued = 0;
        pthread_mutex_unlock(&instance->lock_schd_file);
    }
    return 1;
}

/* ---- the cache manager thread ---- */

/* A block is cued by this thread, which therefore holds lock_schd_file.
 * (A block cued by a direct call of cue on another thread is that
 * thread's to de-cue.) */
static int holds_block()
{
    return block_cued && pthread_equal(cued_on.load(), pthread_self());
}

static void decue_with_message(instance_item* instance, const timeval* now)
{
    decue(instance);
    instance->f_cued = 0;
    log_msg(LOG_NOTICE, "loop_cacheman: decue()" LOG_AT, LOG_AT_ARGS(*now));
}

void cacheman_pass(instance_item* instance, const timeval* now)
{
    switch (instance->schd_state.load()) {
    case SCHD_CUE_DONE:
    case SCHD_PLAYBACK:
        cache(instance);
        break;
    case SCHD_CUE_INIT:
        /* A block still held here missed its post-roll (a fill pass that
         * outlasted it): give it back before the next cue takes the lock. */
        if (holds_block() && !instance->f_cued)
            decue_with_message(instance, now);
        if (instance->f_cue && !instance->f_cued) {
            if (cue(instance)) {
                instance->f_cued = 1;
                log_msg(LOG_NOTICE, "loop_cacheman: cue() OK" LOG_AT, LOG_AT_ARGS(*now));
            } else {
                log_msg(LOG_NOTICE, "loop_cacheman: cue() FAIL" LOG_AT, LOG_AT_ARGS(*now));
                instance->f_cue = 0;
            }
        }
        break;
    case SCHD_POSTROLL:
        if (instance->f_cued)
            decue_with_message(instance, now);
        break;
    default:
        if (holds_block())
            decue_with_message(instance, now);
        break;
    }
}

static void* loop_cacheman(void* arg)
{
    instance_item* instance = (instance_item*)arg;
    modthread_set_timer_slack(IDLE_TIMER_SLACK_NS);
    /* The run flag was raised by start_cacheman before the thread was
     * created, so a stop that comes at once is never missed. */
    log_msg(LOG_NOTICE, "loop_cacheman: started");
    while (instance->threads.cacheman.running && !instance->f_exit) {
        instance->beat_cacheman.beat();
        timeval now;
        gettimeofday(&now, nullptr);
        cacheman_pass(instance, &now);
        modthread_sleep_ns(1000);
    }
    if (instance->f_cued || holds_block())
        decue(instance);
    instance->threads.cacheman.running = 0;
    log_msg(LOG_NOTICE, "loop_cacheman: finished");
    return nullptr;
}

int start_cacheman(instance_item* instance)
{
    if (!cacheman_ring_init(instance))
        return 0;
    return modthread_start(&instance->threads.cacheman, &names_cacheman, loop_cacheman, instance);
}

int stop_cacheman(instance_item* instance)
{
    modthread_stop(&instance->threads.cacheman, &names_cacheman);
    cacheman_ring_free(instance);
    return 1;
}
