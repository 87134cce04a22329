/*
 * aired.cpp -- the frame cache's bookkeeping of what aired: one report per
 * block frame the output sent, which counts it against the block
 * (playback_remain, cacheman_frames_sent by the ring) and its event
 * (event_remain, read by the console) and hands it to the as-run log.  The
 * event is found by a binary search of the cued block's running totals;
 * no lock of the fill pass is taken here.
 *
 * Thread: the DV output thread, with lock_buffer_state held (the ring's
 * advance and rewind call it).
 */
#include <atomic>

#include "asrun.h"
#include "cache_parts.h"
#include "cacheman.h"
#include "korvane.h"
#include "statectl.h"

/* The frame going out now is seen: the switcher has the picture, or has
 * not taken it yet in this block (the take follows the play by the
 * switch-in delay), or the block is being stopped, when leaving the picture
 * is what was asked for.  Only a picture lost after it was taken, while
 * the block plays on, hides frames. */
static bool frame_on_air(instance_item* instance)
{
    cache_item& c = instance->cache;
    if (instance->picture_taken.load()) {
        c.picture_was_taken.store(1, std::memory_order_relaxed);
        return true;
    }
    return !c.picture_was_taken.load(std::memory_order_relaxed) || instance->f_stop || instance->f_emergency;
}

/* An event aired when frames of it went out seen and none unseen (it was
 * not cut): the count of such events follows each frame. */
static void note_event_seen(instance_item* instance, cued_event& event, bool on_air)
{
    bool aired_before = event.seen && !event.unseen;
    if (on_air)
        event.seen = 1;
    else
        event.unseen = 1;
    bool aired_now = event.seen && !event.unseen;
    if (aired_now != aired_before)
        instance->block_events_aired += aired_now ? 1 : -1;
}

/* Frame `global_frame_no` of the block, just sent, counted against its
 * event and reported to the as-run log. */
static void count_event_frame(instance_item* instance, long global_frame_no)
{
    cache_item& c = instance->cache;
    long source_no = -1, local_frame_no = -1;
    if (!global2local(instance, global_frame_no, &source_no, &local_frame_no, "mark_active_frame_clear()"))
        return;
    int count = instance->events_cued;
    std::atomic<int>* event_remain = instance->event_remain;
    if (source_no >= count)
        return;
    bool on_air = frame_on_air(instance);
    note_event_seen(instance, c.events[source_no], on_air);
    if (on_air) {
        instance->block_frames_on_air++;
    } else {
        instance->block_frames_off_air++;
        if (c.last_cut_event.load(std::memory_order_relaxed) != source_no) {
            c.last_cut_event.store((int)source_no, std::memory_order_relaxed);
            instance->counters.events_cut++;
        }
    }
    event_remain[source_no].fetch_sub(1);
    asrun_frame_aired(instance, (int)source_no, (int)(global_frame_no - c.events[source_no].start), on_air);
}

void aired_frame_sent(instance_item* instance, int remain)
{
    long global_frame_no = (long)instance->playback_length - remain;
    instance->playback_remain = remain - 1;
    count_event_frame(instance, global_frame_no);
    /* The block's last frame went out: the state controller, asleep until
     * its next deadline, is woken to end the block. */
    if (remain == 1)
        statectl_wake(instance);
}

void aired_loop_restarts(instance_item* instance)
{
    /* The last frame aired like any other, and the block starts again
     * without passing through 0 frames left. */
    count_event_frame(instance, (long)instance->playback_length - 1);
    instance->playback_remain = instance->playback_length.load();
    int count = instance->events_cued;
    std::atomic<int>* remain = instance->event_remain;
    std::atomic<int>* length = instance->event_length;
    for (int i = 0; i < count; i++)
        remain[i] = length[i].load();
}

void aired_frame_unsent(instance_item* instance, long global_frame_no)
{
    instance->playback_remain += 1;
    instance->cacheman_frames_sent -= 1;
    long local_frame_no = -1;
    long source_no = cue_event_of_frame(instance, global_frame_no, &local_frame_no);
    int count = instance->events_cued;
    std::atomic<int>* event_remain = instance->event_remain;
    if (source_no >= 0 && source_no < count) {
        event_remain[source_no] += 1;
        asrun_frame_taken_back(instance, (int)source_no);
    }
}
