/*
 * statectl.cpp -- the playout state controller ('state controller' thread).
 *
 * A pass reads the clock, evaluates the state in force under lock_blocks
 * (statectl_pass) and stores the state decided on (statectl_store).
 * Between passes the thread sleeps until a request wakes it or until the
 * next moment the state in force needs a pass (statectl_next_pass): a
 * window edge on the time of day, which a step of the system clock moves
 * and the wait follows at once, or a delay on the monotonic clock.
 * The pass raises f_cue and f_stop (with stop_at and stop_mono_ms), asks
 * the switcher to take and leave the picture (switcher_request_*, which
 * raise f_switch_TO_ME and f_switch_OUT_ME and wake it), clears the
 * requests when a block moves on, moves the start of the current block in
 * its own state on a cue-now request (the parsed schedule is only read), clears
 * the schedule's loaded status in SCHD_POSTROLL (schd_forget_loaded), blacklists played blocks, clears
 * current_block after a block and chooses it afresh when it can no longer
 * be cued.  It is the only writer of schd_state, state_changed_at and
 * state_changed_mono_ms, and wakes the threads that watch the state (the
 * as-run log, the notifications) at every change.  It reads dvout_active (the output thread's
 * "frames are being copied"): no playback starts and no take is asked for
 * while the output device is not running.
 *
 * Windows are compared with the time of day; the post-roll and the switch
 * delays are measured on the monotonic clock, so a step of the system clock
 * (NTP, an operator setting the time) neither stretches nor cuts them.
 */
#include "statectl.h"

#include <algorithm>
#include <chrono>
#include <ctime>

#include "korvane.h"
#include "log.h"
#include "modthread.h"
#include "mono.h"
#include "schd.h"
#include "switcher.h"

/* Length of the post-roll, milliseconds. */
#define STATECTL_POSTROLL_MS 5000

/* The longest wait between two passes, ms.  The controller is woken for
 * every request, a new block list, a change of the output and the block's
 * last frame, and sleeps until its state's next deadline otherwise; this
 * bound is only a safety net, so a wake-up lost would cost a pass five
 * seconds late and no more.  The thread rests while it waits, so the
 * service watchdog does not need it to wake. */
#define STATECTL_MAX_WAIT_MS 5000
/* The wait while another thread works for the block in hand without waking
 * the controller at each step (the cue; the output through a fault on air,
 * whose grace and take-back follow the block's events): one frame period.
 * Otherwise the output wakes the controller at the block's end and when its
 * device stops or runs again. */
#define STATECTL_WATCH_MS 40

static const modthread_names names_statectl = {"start_statectl",
                                               "stop_statectl",
                                               "state controller",
                                               "state controller",
                                               "state controller",
                                               "start_statectl: Unable to start 'state controller' thread!"};

/* Log a transition or an action of the pass, stamped with its clock
 * reading.  `what` is the message up to " at". */
static void statectl_log(const char* what, const timeval& now, const char* tail = "")
{
    log_msg(LOG_NOTICE, "loop_statectl: %s" LOG_AT "%s", what, LOG_AT_ARGS(now), tail);
}

/* Milliseconds of the monotonic clock from the stamp `since` to `now`. */
static int64_t ms_since(const clock_reading& now, const std::atomic<int64_t>& since)
{
    return now.mono_ms - since.load();
}

/* A block leaves the air (or never reaches it): its outcome and its counter
 * first, then the count of ended blocks that the as-run log follows. */
static void statectl_end_block(instance_item* instance, int outcome)
{
    static std::atomic<uint64_t> counters_item::*const counted[] = {
        nullptr, &counters_item::blocks_stopped, &counters_item::blocks_aborted, &counters_item::blocks_expired,
        &counters_item::cue_failures};
    if (counted[outcome])
        (instance->counters.*counted[outcome])++;
    instance->block_outcome = outcome;
    instance->blocks_ended++;
}

/* The requests that belong to one block: cleared when a newly cued block
 * moves on, so nothing raised for the block before reaches it. */
static void statectl_clear_requests(instance_item* instance)
{
    instance->f_play = 0;
    instance->f_stop = 0;
    instance->f_emergency = 0;
    switcher_request_clear(instance);
}

long statectl_window_start(const instance_item* instance, const schd_block_item* block)
{
    const statectl_item& s = instance->statectl;
    return block == s.moved_block ? s.moved_start : (long)block->start.tv_sec;
}

static int statectl_idle(instance_item* instance, const timeval& now, int previous)
{
    schd_block_item* block = instance->current_block;
    statectl_item& s = instance->statectl;
    if (s.moved_block != block)
        s.moved_block = nullptr; /* a moved start lasts while its block is the current one */
    if (previous != SCHD_IDLE) {
        instance->f_cue_now = 0; /* a request made before idle is dropped */
    } else if (instance->f_cue_now) {
        instance->f_cue_now = 0;
        if (block) {
            s.moved_block = block;
            s.moved_start = (long)now.tv_sec - 5;
        }
    }
    /* The window as the controller sees it, a moved start included. */
    schd_block_item window = {};
    if (block) {
        window = *block;
        window.start.tv_sec = statectl_window_start(instance, block);
    }
    if (block && window.start.tv_sec < now.tv_sec && now.tv_sec < block->end.tv_sec) {
        /* A play request from before the cue is not for this block. */
        instance->f_play = 0;
        instance->block_trigger = PLAY_BY_NONE;
        instance->f_cue = 1;
        instance->f_cued = 0;
        instance->statectl.block_played = 0;
        statectl_log("SCHD_IDLE->SCHD_CUE_INIT", now);
        return SCHD_CUE_INIT;
    }
    const char* unfit = block ? schd_block_unfit(&window, now.tv_sec) : nullptr;
    if (unfit) {
        /* Waiting for it would hold every later block off the air. */
        log_msg(LOG_NOTICE, "loop_statectl: block sys_id='%d' passed over" LOG_AT ", %s", (int)block->sys_id,
                LOG_AT_ARGS(now), unfit);
        schd_choose_again(instance, now.tv_sec);
    }
    return SCHD_IDLE;
}

/* A play request raised during the cue that cannot be kept is dropped, and
 * that is said: the detector had been answered that it was taken. */
static void statectl_drop_play(instance_item* instance, const timeval& now, const char* why)
{
    if (!instance->f_play)
        return;
    instance->f_play = 0;
    statectl_log("play request dropped", now, why);
}

static int statectl_cue_init(instance_item* instance, const timeval& now)
{
    if (instance->f_cued) {
        /* A play request raised while the block was cued is for this
         * block: it is kept and plays it as soon as it is cued. */
        int play = instance->f_play;
        instance->counters.blocks_cued++;
        statectl_clear_requests(instance);
        statectl_log("SCHD_CUE_INIT->SCHD_CUE_DONE", now);
        if (play) {
            instance->f_play = 1;
            statectl_log("play request raised during the cue kept", now);
        }
        return SCHD_CUE_DONE;
    }
    if (!instance->f_cue) {
        statectl_end_block(instance, BLOCK_CUE_FAILED);
        statectl_log("SCHD_CUE_INIT->SCHD_POSTROLL", now);
        statectl_drop_play(instance, now, ", the cue failed");
        return SCHD_POSTROLL;
    }
    return SCHD_CUE_INIT;
}

static int statectl_cue_done(instance_item* instance, const timeval& now)
{
    schd_block_item* block = instance->current_block;
    /* A cued block always has a current block; should it ever be missing,
     * the block counts as expired rather than being dereferenced. */
    if (!block || block->end.tv_sec < now.tv_sec || instance->f_emergency) {
        statectl_end_block(instance, instance->f_emergency ? BLOCK_ABORTED : BLOCK_EXPIRED);
        statectl_log("SCHD_CUE_DONE->POSTROLL", now, " due to expire");
        statectl_drop_play(instance, now, instance->f_emergency ? ", the block was aborted" : ", the block expired");
        return SCHD_POSTROLL;
    }
    if (instance->f_play && !instance->dvout_active) {
        /* The switcher must never be told to take a source that sends
         * nothing: a trigger is refused while the output device is down. */
        instance->f_play = 0;
        statectl_log("play refused, the DV output device is not running", now);
        return SCHD_CUE_DONE;
    }
    if (instance->f_play) {
        instance->statectl.block_played = 1;
        instance->block_trigger = instance->play_by.load();
        instance->counters.blocks_played++;
        statectl_clear_requests(instance);
        statectl_log("SCHD_CUE_DONE->SCHD_PLAYBACK", now);
        return SCHD_PLAYBACK;
    }
    return SCHD_CUE_DONE;
}

/* Events of the cued block whose first frame went out. */
static int statectl_events_begun(instance_item* instance)
{
    std::atomic<int>* remain = instance->event_remain;
    std::atomic<int>* length = instance->event_length;
    int cued = instance->events_cued;
    int begun = 0;
    for (int i = 0; remain && length && i < cued; i++)
        begun += remain[i].load() < length[i].load();
    return begun;
}

/* The output failed while the block had (or was about to get) the picture:
 * the switcher stays through a fault shorter than the grace, leaves past
 * it, and takes the picture back at the start of the next event once the
 * output runs again (switchfault.h).  The take of a block whose picture
 * was never asked for waits for the output as before. */
static void statectl_switch_on_fault(instance_item* instance, const clock_reading& clock)
{
    const timeval& now = clock.wall;
    int begun = statectl_events_begun(instance);
    switchfault* fault = &instance->switch_fault;
    /* A restart quicker than the time between two passes is seen as a
     * fault at this pass all the same, and as over at the next. */
    long restarts = instance->dvout_restarts.load();
    int restarted = restarts != fault->restarts_seen;
    fault->restarts_seen = restarts;
    switchfault_view view = {instance->dvout_active && !restarted,
                             instance->f_switch_TO_ME && !instance->f_switch_OUT_ME, begun,
                             instance->cfg_switch_fault_grace, instance->cfg_statectl_in_delay};
    int64_t down_since = fault->down_since_ms;
    int action = switchfault_step(fault, &view, clock.mono_ms);
    if (fault->began)
        instance->counters.output_faults_on_air++;
    if (action == SWITCHFAULT_LEAVE) {
        instance->picture_taken = 0;
        switcher_request_leave(instance);
        statectl_log("DV output device not running - rize 'f_switch_OUT_ME'", now);
        log_msg(LOG_ERR, "loop_statectl: picture left in event %d: the output stopped for %lld ms (grace %d ms)" LOG_AT,
                begun, (long long)(clock.mono_ms - (down_since ? down_since : clock.mono_ms)),
                instance->cfg_switch_fault_grace, LOG_AT_ARGS(now));
    } else if (action == SWITCHFAULT_TAKE_BACK) {
        switcher_request_take_back(instance);
        log_msg(LOG_ERR, "loop_statectl: picture taken back at the start of event %d after an output fault" LOG_AT,
                begun, LOG_AT_ARGS(now));
    } else if (action == SWITCHFAULT_RECOVERED) {
        log_msg(LOG_NOTICE, "loop_statectl: the output runs again within the grace - the switcher stays" LOG_AT,
                LOG_AT_ARGS(now));
    }
}

static int statectl_playback(instance_item* instance, const clock_reading& clock)
{
    const timeval& now = clock.wall;
    if (instance->f_emergency) {
        switcher_request_leave(instance);
        statectl_end_block(instance, BLOCK_ABORTED);
        statectl_log("SCHD_PLAYBACK->POSTROLL", now, " [EMERGENCY]");
        return SCHD_POSTROLL;
    }
    if (instance->f_stop && ms_since(clock, instance->stop_mono_ms) > instance->cfg_statectl_out_delay) {
        switcher_request_leave(instance);
        /* The stop the pass raised itself at the end of the reel, or one
         * that came with the last frame gone, ends a block played whole. */
        statectl_end_block(instance, instance->playback_remain == 0 ? BLOCK_COMPLETE : BLOCK_STOPPED);
        statectl_log("SCHD_PLAYBACK->POSTROLL", now);
        return SCHD_POSTROLL;
    }
    statectl_switch_on_fault(instance, clock);
    if (instance->dvout_active && !instance->f_switch_TO_ME &&
               ms_since(clock, instance->state_changed_mono_ms) > instance->cfg_statectl_in_delay) {
        switcher_request_take(instance);
        statectl_log("'cfg_statectl_in_delay' expires - rize 'f_switch_TO_ME'", now);
    }
    if (instance->playback_remain == 0 && !instance->f_stop) {
        statectl_request_stop(instance, PLAY_BY_NONE, clock);
        statectl_log("SCHD_PLAYBACK out of reel detected - rize 'f_stop'", now);
    }
    return SCHD_PLAYBACK;
}

static int statectl_postroll(instance_item* instance, const clock_reading& clock)
{
    const timeval& now = clock.wall;
    /* Makes the schedule file count as modified: the first poll after the
     * post-roll reloads it and chooses the next block. */
    schd_forget_loaded(instance);
    if (ms_since(clock, instance->state_changed_mono_ms) <= STATECTL_POSTROLL_MS)
        return SCHD_POSTROLL;
    statectl_log("POSTROLL->IDLE", now);
    schd_block_item* block = instance->current_block;
    if (block) {
        /* Only a block that went on air is remembered: one whose cue failed
         * (a clip not there yet), or that lost frames to an absent picture
         * and of which no event aired (each cut or unseen), may be cued
         * again. */
        bool unseen = instance->block_frames_off_air > 0 && instance->block_events_aired == 0;
        if (instance->statectl.block_played && !unseen && !instance->f_emergency && instance->cfg_remember_played_block &&
            !instance->f_aux_schedule)
            blacklist_blocks_add(&instance->reloader.blacklist, block->sys_id);
        instance->current_block = nullptr;
    }
    instance->statectl.block_played = 0;
    return SCHD_IDLE;
}

int statectl_pass(instance_item* instance, const clock_reading& now, int previous)
{
    int state = instance->schd_state;
    int next = state;
    pthread_mutex_lock(&instance->lock_blocks);
    switch (state) {
    case SCHD_IDLE:
        next = statectl_idle(instance, now.wall, previous);
        break;
    case SCHD_CUE_INIT:
        next = statectl_cue_init(instance, now.wall);
        break;
    case SCHD_CUE_DONE:
        next = statectl_cue_done(instance, now.wall);
        break;
    case SCHD_PLAYBACK:
        next = statectl_playback(instance, now);
        break;
    case SCHD_POSTROLL:
        next = statectl_postroll(instance, now);
        break;
    default:
        break;
    }
    pthread_mutex_unlock(&instance->lock_blocks);
    /* Restarts outside a block are no fault on air. */
    if (next != SCHD_PLAYBACK)
        instance->switch_fault.restarts_seen = instance->dvout_restarts.load();
    return next;
}

/* The time of day of `now` in milliseconds since the epoch. */
static int64_t wall_ms(const clock_reading& now)
{
    return (int64_t)now.wall.tv_sec * 1000 + now.wall.tv_usec / 1000;
}

/* The time of day, in milliseconds, at which "sec < now.tv_sec" first
 * holds: the start of second `sec` + 1. */
static int64_t after_second(long sec)
{
    return ((int64_t)sec + 1) * 1000;
}

statectl_deadline statectl_next_pass(instance_item* instance, const clock_reading& now)
{
    statectl_deadline next;
    const int64_t wall_now = wall_ms(now);
    auto mono_no_later_than = [&next, &now](int64_t at) {
        at = at > now.mono_ms ? at : now.mono_ms;
        if (!next.mono || at < next.mono_ms)
            next.mono_ms = at;
        next.mono = true;
    };
    auto wall_no_later_than = [&next, wall_now](int64_t at) {
        at = at > wall_now ? at : wall_now;
        if (!next.wall || at < next.wall_ms)
            next.wall_ms = at;
        next.wall = true;
    };
    pthread_mutex_lock(&instance->lock_blocks);
    const schd_block_item* block = instance->current_block;
    switch (instance->schd_state.load()) {
    case SCHD_IDLE:
        /* The window opens (a whole second strictly after its start) or
         * closes for a block that can no longer be cued. */
        if (block) {
            wall_no_later_than(after_second(statectl_window_start(instance, block)));
            wall_no_later_than(after_second(block->end.tv_sec - 1));
        }
        break;
    case SCHD_CUE_DONE:
        if (block)
            wall_no_later_than(after_second(block->end.tv_sec));
        break;
    case SCHD_CUE_INIT:
        mono_no_later_than(now.mono_ms + STATECTL_WATCH_MS);
        break;
    case SCHD_PLAYBACK:
        if (instance->switch_fault.down_since_ms != 0 || instance->switch_fault.left)
            mono_no_later_than(now.mono_ms + STATECTL_WATCH_MS);
        if (instance->f_stop)
            mono_no_later_than(instance->stop_mono_ms + instance->cfg_statectl_out_delay + 1);
        if (!instance->f_switch_TO_ME)
            mono_no_later_than(instance->state_changed_mono_ms + instance->cfg_statectl_in_delay + 1);
        break;
    case SCHD_POSTROLL:
        mono_no_later_than(instance->state_changed_mono_ms + STATECTL_POSTROLL_MS + 1);
        break;
    default:
        break;
    }
    pthread_mutex_unlock(&instance->lock_blocks);
    /* The safety net, on the clock the state waits on. */
    if (next.wall && !next.mono)
        wall_no_later_than(wall_now + STATECTL_MAX_WAIT_MS);
    else
        mono_no_later_than(now.mono_ms + STATECTL_MAX_WAIT_MS);
    return next;
}

/* Sleep until the deadline `next` or a wake-up, whichever comes first;
 * takes the wake-up.  A time-of-day deadline is waited for on the system
 * clock, so a step of it (NTP at boot, an operator) ends or lengthens the
 * wait with it at once; with a monotonic one too (no state has both
 * today), the nearer is taken on the monotonic clock, the time of day as it
 * reads `now`. */
static void statectl_wait(instance_item* instance, const statectl_deadline& next, const clock_reading& now)
{
    using namespace std::chrono;
    statectl_item& s = instance->statectl;
    auto woken = [&s] { return s.wake_pending; };
    std::unique_lock<std::mutex> hold(s.wake_lock);
    if (next.mono) {
        int64_t at = next.mono_ms;
        if (next.wall)
            at = std::min(at, now.mono_ms + (next.wall_ms - wall_ms(now)));
        s.wake_cond.wait_until(hold, steady_clock::time_point{milliseconds(at)}, woken);
    } else {
        s.wake_cond.wait_until(hold, system_clock::time_point{milliseconds(next.wall_ms)}, woken);
    }
    s.wake_pending = false;
}

void statectl_store(instance_item* instance, int next, const clock_reading& changed_at)
{
    int was = instance->schd_state;
    if (next != was) {
        instance->state_changed_mono_ms.store(changed_at.mono_ms);
        instance->state_changed_at.store(changed_at.wall);
    }
    instance->schd_state = next;
    /* Listeners hear of the change as it was made, before the reloader
     * may choose the next block; the watching threads are woken. */
    if (next != was) {
        if (auto heard = instance->statectl.listener.load())
            heard(instance, next, changed_at);
        for (std::atomic<int>& slot : instance->statectl.watchers) {
            int fd = slot.load();
            if (fd >= 0)
                eventfd_write(fd, 1);
        }
    }
    /* The post-roll asked for a fresh load of the schedule, which the
     * reloader makes once the post-roll is over: it is woken for it. */
    if (was == SCHD_POSTROLL && next != SCHD_POSTROLL)
        schd_request_reload(instance);
}

/* ---- requests ---- */

/* Note who asked for what, before the request's flag is raised. */
static void statectl_note_request(instance_item* instance, int request, int by, const clock_reading& now)
{
    statectl_item& s = instance->statectl;
    s.last_request_usec.store((int64_t)now.wall.tv_sec * 1000000 + now.wall.tv_usec);
    s.last_request_by.store(by);
    s.last_request.store(request);
}

void statectl_wake(instance_item* instance)
{
    statectl_item& s = instance->statectl;
    {
        std::lock_guard<std::mutex> hold(s.wake_lock);
        s.wake_pending = true;
    }
    s.wake_cond.notify_one();
}

void statectl_request_play(instance_item* instance, int by, const clock_reading& now)
{
    statectl_note_request(instance, STATECTL_PLAY, by, now);
    instance->play_at.store(now.wall);
    instance->play_by.store(by);
    instance->f_play = 1;
    statectl_wake(instance);
}

void statectl_request_stop(instance_item* instance, int by, const clock_reading& now)
{
    statectl_note_request(instance, STATECTL_STOP, by, now);
    instance->stop_mono_ms.store(now.mono_ms);
    instance->stop_at.store(now.wall);
    instance->f_stop = 1;
    statectl_wake(instance);
}

void statectl_request_abort(instance_item* instance, int by, const clock_reading& now)
{
    statectl_note_request(instance, STATECTL_ABORT, by, now);
    instance->emergency_at.store(now.wall);
    instance->f_emergency = 1;
    statectl_wake(instance);
}

void statectl_request_cue_now(instance_item* instance, int by, const clock_reading& now)
{
    statectl_note_request(instance, STATECTL_CUE_NOW, by, now);
    instance->f_cue_now = 1;
    statectl_wake(instance);
}

/* ---- the thread ---- */

static void* loop_statectl(void* arg)
{
    instance_item* instance = (instance_item*)arg;
    modthread_share_cpu();
    unsigned long slack = 0;
    log_msg(LOG_NOTICE, "loop_statectl: started");
    int previous = instance->schd_state;
    while (instance->threads.statectl.running && !instance->f_exit) {
        modthread_follow_playout(&slack, instance->schd_state, MODTHREAD_SLACK_CONTROL_NS,
                                 MODTHREAD_SLACK_BACKGROUND_NS);
        instance->beat_statectl.beat();
        int state = instance->schd_state;
        int next = statectl_pass(instance, clock_now(), previous);
        previous = state;
        if (next != state) {
            /* The new state may act at once: the next pass follows. */
            statectl_store(instance, next, clock_now());
            continue;
        }
        clock_reading now = clock_now();
        statectl_deadline next_pass = statectl_next_pass(instance, now);
        instance->beat_statectl.rest();
        statectl_wait(instance, next_pass, now);
    }
    instance->threads.statectl.running = 0;
    log_msg(LOG_NOTICE, "loop_statectl: finished");
    return nullptr;
}

static void wake_for_stop(void* instance)
{
    statectl_wake((instance_item*)instance);
}

int start_statectl(instance_item* instance)
{
    /* A new block list from the reloader wakes the controller. */
    instance->reloader.list_listener = statectl_wake;
    if (modthread_start(&instance->threads.statectl, &names_statectl, loop_statectl, instance))
        return 1;
    instance->reloader.list_listener = nullptr;
    return 0;
}

int stop_statectl(instance_item* instance)
{
    /* Woken once its run flag is down, the loop leaves at once instead of
     * at its next deadline. */
    int stopped = modthread_stop(&instance->threads.statectl, &names_statectl, wake_for_stop, instance);
    instance->reloader.list_listener = nullptr;
    return stopped;
}
