/*
 * statectl.h -- the playout state controller: carries the current block from
 * SCHD_IDLE through SCHD_CUE_INIT, SCHD_CUE_DONE and SCHD_PLAYBACK to
 * SCHD_POSTROLL and back, and raises the requests the other threads act on.
 */
#ifndef KORVANE_STATECTL_H
#define KORVANE_STATECTL_H

#include <sys/eventfd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "mono.h"

struct instance_item;
struct schd_block_item;

/* Threads that may sleep until the playout state changes, at most. */
#define STATECTL_WATCHERS 8

/* The requests other threads make of the controller, the values of
 * `last_request`. */
enum { STATECTL_REQUEST_NONE = 0, STATECTL_PLAY, STATECTL_STOP, STATECTL_ABORT, STATECTL_CUE_NOW };

/*
 * The controller's own state, in the instance record it serves
 * (`instance->statectl`).  The wake-up fields are shared with every thread
 * that makes a request; the rest belongs to the controller thread.
 */
struct statectl_item {
    /* A request (or another owner's statectl_wake) sets wake_pending and
     * signals wake_cond under wake_lock; the controller's wait takes it. */
    std::mutex wake_lock;
    std::condition_variable wake_cond;
    bool wake_pending = false;

    /* The last request made, who made it (PLAY_BY_) and when: written by
     * the request functions before the request's flag, read by status
     * readers (the control socket). */
    std::atomic<int> last_request{STATECTL_REQUEST_NONE};
    std::atomic<int> last_request_by{0};
    std::atomic<int64_t> last_request_usec{0}; /* time of day, microseconds since the epoch */

    /* A cue-now moves the start of the current block to 5 s before the
     * request for the controller alone (the parsed schedule stays as it
     * was read): the block it was moved for, while it stays the current
     * one, and the moved start in seconds.  Controller thread only. */
    const schd_block_item* moved_block = nullptr;
    long moved_start = 0;

    /* The block in hand reached SCHD_PLAYBACK: only such a block is
     * remembered as played.  Controller thread only. */
    int block_played = 0;

    /* Told of every change of state, on the controller thread, once the
     * new state is stored (the control socket's watchers); null: nobody. */
    std::atomic<void (*)(instance_item* instance, int state, const clock_reading& at)> listener{nullptr};

    /* Wake-ups (eventfds) written once at every change of state, after the
     * state and a block's end are stored: the threads that sleep until the
     * playout moves (the as-run log, the service-manager notifications,
     * the cache manager) put theirs in with statectl_watch.  -1: a free slot.  A descriptor
     * put in stays open for the record's life, so a write never reaches a
     * descriptor closed under it. */
    std::atomic<int> watchers[STATECTL_WATCHERS] = {{-1}, {-1}, {-1}, {-1}, {-1}, {-1}, {-1}, {-1}};
};

/* Have the eventfd `fd` written at every change of state from now on.
 * 1, or 0 when every slot is taken.  Any thread. */
inline int statectl_watch(statectl_item* s, int fd)
{
    for (std::atomic<int>& slot : s->watchers) {
        int free_slot = -1;
        if (slot.compare_exchange_strong(free_slot, fd))
            return 1;
    }
    return 0;
}

/* Stop writing `fd` at changes of state.  Any thread. */
inline void statectl_unwatch(statectl_item* s, int fd)
{
    for (std::atomic<int>& slot : s->watchers) {
        int mine = fd;
        slot.compare_exchange_strong(mine, -1);
    }
}

int start_statectl(instance_item* instance);
int stop_statectl(instance_item* instance);

/* One evaluation of the state in force (`schd_state`) at the clock reading
 * `now`: its time of day for the windows and the messages, its monotonic
 * milliseconds for the post-roll and the switch delays.  `previous` is the state that was in force during the previous
 * pass.  Takes lock_blocks for the whole evaluation; raises and clears
 * flags, logs, and returns the state decided on (the state in force when
 * nothing changes).  It does not store the state: see statectl_store. */
int statectl_pass(instance_item* instance, const clock_reading& now, int previous);

/* When the state in force next needs a pass, if no wake-up comes (a
 * request, the reloader's new block list, the output's changes, the
 * block's last frame): a window edge on the time of day (`wall`), or a
 * delay, the end of the post-roll, or one frame period while the
 * controller waits for another thread's work (the cue, an output fault on
 * air) on the monotonic clock (`mono`); never more than five seconds ahead
 * on that clock, a safety net for a wake-up lost.  At least one is set. */
struct statectl_deadline {
    bool wall = false;
    int64_t wall_ms = 0; /* time of day, ms since the epoch, never before `now` */
    bool mono = false;
    int64_t mono_ms = 0; /* monotonic ms, never before `now` */
};

/* The next pass's deadline at `now`.  Reads the current block under
 * lock_blocks. */
statectl_deadline statectl_next_pass(instance_item* instance, const clock_reading& now);

/* The start of `block`'s window in seconds as the controller sees it: the
 * schedule's, or the one a cue-now moved it to.  Controller thread (and
 * tests). */
long statectl_window_start(const instance_item* instance, const schd_block_item* block);

/* Make `next` the state in force.  When it differs from `schd_state`,
 * `changed_at` (a fresh clock reading on the thread) becomes
 * `state_changed_at` and `state_changed_mono_ms` first. */
void statectl_store(instance_item* instance, int next, const clock_reading& changed_at);

/* ---- Requests --------------------------------------------------------
 * The one way to ask the controller for something.  Each stores the
 * request's stamps first (the time of day `now.wall`, and for a stop the
 * monotonic `now.mono_ms` the switch-out delay runs from), then raises its
 * flag, then wakes the controller, so whoever sees the flag sees its time.
 * `by` is who asks, a PLAY_BY_ value (PLAY_BY_NONE: the controller itself).
 * Callable from any thread; none of them logs, the caller says what it did. */

/* f_play, with play_at and play_by. */
void statectl_request_play(instance_item* instance, int by, const clock_reading& now);

/* f_stop, with stop_at and stop_mono_ms. */
void statectl_request_stop(instance_item* instance, int by, const clock_reading& now);

/* f_emergency, with emergency_at: the block leaves the air at once. */
void statectl_request_abort(instance_item* instance, int by, const clock_reading& now);

/* f_cue_now: cue the current block at once (acted on while idle). */
void statectl_request_cue_now(instance_item* instance, int by, const clock_reading& now);

/* Wake the controller for a fresh pass: for an owner whose change the
 * controller waits for (a cue done or failed, a new block list, the
 * output's block end, fault or return).  Callable from any thread, at
 * such moments only: never per frame. */
void statectl_wake(instance_item* instance);

#endif
