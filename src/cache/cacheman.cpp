/*
 * cacheman.cpp -- the cache manager thread: one pass cues, fills or de-cues
 * as the playout state asks (the parts are in ring.cpp, cue.cpp and
 * aired.cpp; see cache_parts.h).
 *
 * Threads: the cache manager thread runs `cue`, `decue` and the fill pass
 * `cache`, and between passes sleeps until there is work: a change of the
 * playout state (a cue, a play, a post-roll: it watches the state
 * controller), a slot the output frees while frames of the block wait to be
 * loaded, or its stop (and half a second at most, for its heartbeat); the DV output thread runs the consumer side of the ring and the
 * bookkeeping of what aired; the ring's set-up and release
 * (cacheman_ring_init, cacheman_ring_free, called by start_cacheman and
 * stop_cacheman or by a program that drives the cue itself) run on the
 * main thread before and after both.
 *
 * Writes in the instance record: f_cued, f_cue (cleared on a failed cue),
 * threads.cacheman.running (its own run flag); the parts write the block's
 * counters.  A cue done or failed wakes the state controller.  State:
 * instance_item::cache (cache_state.h).
 *
 * Locks, in the order they nest: lock_schd_file (while a cue reads the
 * schedule), lock_sources (a whole cue, fill pass, rewind or de-cue), then
 * lock_buffer_state (short updates of the ring's indices).
 */
#include "cacheman.h"

#include <cerrno>
#include <cstring>

#include "korvane.h"
#include "log.h"
#include "modthread.h"
#include "statectl.h"

#define IDLE_TIMER_SLACK_NS MODTHREAD_SLACK_BACKGROUND_NS
/* The longest sleep between passes when the state controller has no slot
 * left to wake this thread at a change of state. */
#define IDLE_PASS_MS 40
/* The longest sleep between passes while a block is cued: the output
 * wakes the thread when it has freed the room wanted and the controller at
 * every change of state, and this is only the safety net under them (the
 * passes a playing block needs come more often anyway).  With no block in
 * hand the thread rests until the state changes. */
#define BLOCK_PASS_MS 500

static const modthread_names names_cacheman = {"start_cacheman", "stop_cacheman", "cacheman", "cacheman", "cacheman",
                                               "start_cacheman: Unable to start 'cacheman' thread!"};

/* ---- the cache manager thread ---- */

/* A block is cued by this thread, which therefore holds the schedule's
 * list in hand.  (A block cued by a direct call of cue on another thread
 * is that thread's to de-cue.) */
static int holds_block(instance_item* instance)
{
    const cache_item& c = instance->cache;
    return c.block_cued && pthread_equal(c.cued_on.load(), pthread_self());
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
        if (holds_block(instance) && !instance->f_cued)
            decue_with_message(instance, now);
        if (instance->f_cue && !instance->f_cued) {
            if (cue(instance)) {
                /* The ring is set to the block's start and loaded before the
                 * block counts as cued: a play may follow at once, before
                 * this thread's next pass, and the output must then send
                 * the block's first frame and not the ring it had. */
                cache(instance);
                instance->f_cued = 1;
                log_msg(LOG_NOTICE, "loop_cacheman: cue() OK" LOG_AT, LOG_AT_ARGS(*now));
            } else {
                log_msg(LOG_NOTICE, "loop_cacheman: cue() FAIL" LOG_AT, LOG_AT_ARGS(*now));
                instance->f_cue = 0;
            }
            /* The state controller waits for the cue's outcome. */
            statectl_wake(instance);
        }
        break;
    case SCHD_POSTROLL:
        if (instance->f_cued)
            decue_with_message(instance, now);
        break;
    default:
        if (holds_block(instance))
            decue_with_message(instance, now);
        break;
    }
}

/* Sleep until the next pass is due: a change of state, the room a cued
 * block waits for, the stop.  With nothing cued and the controller's
 * wake-up at every change, that may be hours: the thread rests. */
static void wait_for_work(instance_item* instance)
{
    cache_item& c = instance->cache;
    if (!c.watching) {
        modthread_wait_wake(&c.wake_fd, IDLE_PASS_MS);
        return;
    }
    int state = instance->schd_state.load();
    if (state == SCHD_CUE_DONE || state == SCHD_PLAYBACK || holds_block(instance)) {
        modthread_wait_wake(&c.wake_fd, BLOCK_PASS_MS);
        return;
    }
    instance->beat_cacheman.rest();
    modthread_wait_wake(&c.wake_fd, -1);
}

void cacheman_wake(instance_item* instance)
{
    modthread_wake(&instance->cache.wake_fd);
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
        if (cacheman_wait_for_room(instance) >= 0)
            wait_for_work(instance);
    }
    if (instance->f_cued || holds_block(instance))
        decue(instance);
    instance->threads.cacheman.running = 0;
    log_msg(LOG_NOTICE, "loop_cacheman: finished");
    return nullptr;
}

static void wake_for_stop(void* instance)
{
    cacheman_wake((instance_item*)instance);
}

int start_cacheman(instance_item* instance)
{
    if (!cacheman_ring_init(instance))
        return 0;
    cache_item& c = instance->cache;
    if (!modthread_make_wake(&c.wake_fd)) {
        log_msg(LOG_ERR, "start_cacheman: unable to make the cache manager's wake-up: %s", strerror(errno));
        cacheman_ring_free(instance);
        return 0;
    }
    /* Without a watcher slot the thread also passes every IDLE_PASS_MS. */
    c.watching = statectl_watch(&instance->statectl, c.wake_fd.load());
    if (modthread_start(&instance->threads.cacheman, &names_cacheman, loop_cacheman, instance))
        return 1;
    statectl_unwatch(&instance->statectl, c.wake_fd.load());
    c.watching = 0;
    cacheman_ring_free(instance);
    return 0;
}

int stop_cacheman(instance_item* instance)
{
    modthread_stop(&instance->threads.cacheman, &names_cacheman, wake_for_stop, instance);
    statectl_unwatch(&instance->statectl, instance->cache.wake_fd.load());
    instance->cache.watching = 0;
    cacheman_ring_free(instance);
    return 1;
}
