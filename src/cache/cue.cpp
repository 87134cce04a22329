/*
 * cue.cpp -- the cue and de-cue of a block, and the mapping of the cued
 * block's frame numbers to its clips (`global2local`).
 *
 * The cue builds the cued block from the schedule's block: per event its
 * source (each clip opened once, shared by the events that name it), its
 * in-point, its length fitted to the clip and the running total of the
 * frames before it.  The schedule's records are only read: an event that
 * asks for more than its clip holds is shortened in the cued block, not in
 * the schedule.
 *
 * Thread: the cache manager (cue, decue); global2local also on the DV
 * output thread (the bookkeeping of what aired, under lock_buffer_state).
 *
 * Writes in the instance record: f_cue is not touched here; playback_remain,
 * playback_length, events_cued, event_remain, event_length (the per-event
 * arrays, published whole when they grow).  The cue reads the schedule
 * under lock_schd_file, and a successful one holds the list in hand
 * (schd_hold) until its de-cue gives it back (schd_release): no lock is
 * held from one pass to the next.
 */
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>

#include "cache_parts.h"
#include "cacheman.h"
#include "frames_source.h"
#include "korvane.h"
#include "log.h"

/* ---- frame mapping ---- */

long cue_event_of_frame(const instance_item* instance, long global_frame_no, long* local_frame_no)
{
    const cache_item& c = instance->cache;
    if (global_frame_no < 0 || global_frame_no >= c.frames_total || c.events_count <= 0)
        return -1;
    /* The last event that starts at or before the frame; events without
     * frames start where the next one does, so the one found has frames
     * unless the frame is past the block's end. */
    int low = 0, high = c.events_count; /* the answer is in [low, high) */
    while (high - low > 1) {
        int mid = low + (high - low) / 2;
        if (c.events[mid].start <= global_frame_no)
            low = mid;
        else
            high = mid;
    }
    const cued_event& e = c.events[low];
    if (!e.source || global_frame_no >= e.start + e.frames)
        return -1;
    *local_frame_no = global_frame_no - e.start + (long)e.tc;
    return low;
}

/* global2local with the fallback to the block's last frame allowed or not:
 * the fallback goes one level deep. */
static int map_frame(instance_item* instance, long global_frame_no, long* source_no, long* local_frame_no,
                     const char* caller, int may_fall_back)
{
    long found = cue_event_of_frame(instance, global_frame_no, local_frame_no);
    if (found >= 0) {
        *source_no = found;
        return 1;
    }
    log_msg(LOG_NOTICE,
            "global2local: something wrong. global_frame_no(%ld) is out of range (caller='%s',playback_length=%ld,"
            "playback_remain=%ld,cacheman_frames_sent=%ld,cacheman_frames_loaded=%ld,clear_frames=%ld",
            global_frame_no, caller, (long)instance->playback_length, (long)instance->playback_remain,
            (long)instance->cacheman_frames_sent, (long)instance->cacheman_frames_loaded,
            (long)instance->cache.clear_frames);
    if (may_fall_back &&
        !map_frame(instance, instance->cache.frames_total - 1, source_no, local_frame_no, "global2local()", 0))
        log_msg(LOG_NOTICE, "global2local: problem!!!!");
    return 0;
}

int global2local(instance_item* instance, long global_frame_no, long* source_no, long* local_frame_no,
                 const char* caller)
{
    return map_frame(instance, global_frame_no, source_no, local_frame_no, caller, 1);
}

/* ---- the cued block's arrays ---- */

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

/* Make room for `count` events in the cued block and the per-event arrays.
 * The new per-event arrays are published whole; the old ones are kept for
 * readers that still hold them.  0 when memory runs out (nothing changed). */
static int grow_event_arrays(instance_item* instance, int count)
{
    cache_item& c = instance->cache;
    std::atomic<int>** retired =
        (std::atomic<int>**)realloc(c.retired_arrays, (c.retired_count + 2) * sizeof *retired);
    if (!retired)
        return 0;
    c.retired_arrays = retired;
    cued_event* grown = (cued_event*)realloc(c.events, (size_t)count * sizeof *grown);
    if (!grown)
        return 0;
    for (int i = c.events_capacity; i < count; i++)
        grown[i] = cued_event{};
    c.events = grown;

    std::atomic<int>* old_remain = instance->event_remain;
    std::atomic<int>* old_length = instance->event_length;
    std::atomic<int>* remain = new_counter_array(count, old_remain, c.events_capacity);
    std::atomic<int>* length = new_counter_array(count, old_length, c.events_capacity);
    if (!remain || !length) {
        free(remain);
        free(length);
        return 0;
    }
    instance->event_remain = remain;
    instance->event_length = length;
    if (old_remain)
        c.retired_arrays[c.retired_count++] = old_remain;
    if (old_length)
        c.retired_arrays[c.retired_count++] = old_length;
    c.events_capacity = count;
    return 1;
}

void cue_free(instance_item* instance)
{
    cache_item& c = instance->cache;
    cue_close_sources(instance);
    free(c.events);
    c.events = nullptr;
    c.events_count = 0;
    c.events_capacity = 0;
    c.frames_total = 0;
    instance->events_cued = 0;
    free(instance->event_remain.exchange(nullptr));
    free(instance->event_length.exchange(nullptr));
    for (int i = 0; i < c.retired_count; i++)
        free(c.retired_arrays[i]);
    free(c.retired_arrays);
    c.retired_arrays = nullptr;
    c.retired_count = 0;
}

/* Event i gives `frames` frames, from the running total on. */
static void set_event_frames(instance_item* instance, int i, int frames)
{
    cache_item& c = instance->cache;
    c.events[i].frames = frames;
    c.events[i].start = c.frames_total;
    c.events[i].seen = 0;
    c.events[i].unseen = 0;
    c.frames_total += frames;
    instance->event_remain.load()[i] = frames;
    instance->event_length.load()[i] = frames;
    instance->playback_remain += frames;
    instance->playback_length += frames;
}

void cue_close_sources(instance_item* instance)
{
    cache_item& c = instance->cache;
    for (int i = 0; i < c.events_capacity; i++)
        c.events[i].source = nullptr;
    for (frames_source* source : c.opened_sources)
        delete source;
    c.opened_sources.clear();
}

/* ---- the cue ---- */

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
static frames_source* cue_clip(cache_item& c, cue_clips& clips, const char* id, int* error, std::string* why)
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
        c.opened_sources.push_back(source);
    } else {
        clips.open_errno[id] = *error;
        clips.refusal[id] = *why;
    }
    clips.by_id[id] = source;
    return source;
}

/* Open event i's clip and fit the event to it: an event that asks for more
 * than the clip holds is shortened to the clip's end, one whose in-point is
 * at or past the end is left out.  The schedule's event is only read. */
static void cue_event(instance_item* instance, cue_clips& clips, const schd_event_item* event, int i)
{
    cache_item& c = instance->cache;
    cued_event& cued = c.events[i];
    char id[sizeof event->id];
    snprintf(id, sizeof id, "%.*s", (int)sizeof id - 1, event->id);
    snprintf(cued.id, sizeof cued.id, "%s", id);
    cued.tc = event->tc;
    instance->beat_cacheman.beat(); /* a long cue is progress, not a hang */
    int error = 0;
    std::string why;
    cued.source = cue_clip(c, clips, id, &error, &why);
    if (!cued.source) {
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
    int64_t total = cued.source->frames();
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
        set_event_frames(instance, i, (int)trimmed);
        log_msg(LOG_NOTICE, "cue: event with id '%s' trimmed to dur [%ld]", id, (long)trimmed);
    } else {
        instance->counters.clips_missing++;
        set_event_frames(instance, i, 0);
        cued.source = nullptr; /* the clip stays open for other events */
    }
}

/* The cue proper, with lock_schd_file and lock_sources held. */
static int cue_block(instance_item* instance)
{
    cache_item& c = instance->cache;
    const schd_block_item* block = instance->current_block.load();
    if (!block) {
        log_msg(LOG_NOTICE, "cue: Fail! No 'current_block'");
        return 0;
    }
    int count = block->events_count;
    if (count <= 0 || !block->events) {
        log_msg(LOG_NOTICE, "cue: Fail! No 'events; in 'current_block'");
        return 0;
    }
    if (count > c.events_capacity && !grow_event_arrays(instance, count)) {
        log_msg(LOG_NOTICE, "cue: Fail! no memory for %d events", count);
        return 0;
    }
    cue_close_sources(instance);
    c.events_count = count;
    c.frames_total = 0;
    c.picture_was_taken = 0;
    c.last_cut_event = -1;
    instance->block_frames_on_air = 0;
    instance->block_frames_off_air = 0;
    instance->block_events_aired = 0;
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
        cue_close_sources(instance);
        c.events_count = 0;
        c.frames_total = 0;
        return 0;
    }
    c.new_cue = 1;
    return 1;
}

int cue(instance_item* instance)
{
    cache_item& c = instance->cache;
    if (!c.ready)
        return 0;
    /* lock_schd_file while the schedule is read: the reloader does not
     * exchange the list under the cue; a cued block then holds the list
     * until its de-cue, and the lock is given back at once. */
    pthread_mutex_lock(&instance->lock_schd_file);
    pthread_mutex_lock(&c.lock_sources);
    int cued = cue_block(instance);
    pthread_mutex_unlock(&c.lock_sources);
    if (cued) {
        c.cued_on = pthread_self();
        c.block_cued = 1;
        schd_hold(instance);
    }
    pthread_mutex_unlock(&instance->lock_schd_file);
    return cued;
}

int decue(instance_item* instance)
{
    cache_item& c = instance->cache;
    if (!c.ready)
        return 1;
    pthread_mutex_lock(&c.lock_sources);
    ring_end_replaced_run(instance);
    pthread_mutex_lock(&c.lock_buffer_state);
    cue_close_sources(instance);
    c.events_count = 0;
    c.frames_total = 0;
    instance->events_cued = 0;
    instance->playback_remain = 0;
    instance->playback_length = 0;
    pthread_mutex_unlock(&c.lock_buffer_state);
    pthread_mutex_unlock(&c.lock_sources);
    if (c.block_cued) {
        c.block_cued = 0;
        schd_release(instance);
    }
    return 1;
}
