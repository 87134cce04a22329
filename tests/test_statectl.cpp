/*
 * test_statectl.cpp -- every transition and in-state action of the playout
 * state controller, driven pass by pass with given clock readings.  A
 * reading made from a time of day alone has the same milliseconds on the
 * monotonic clock; the tests of a step of the system clock give both.
 */
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "korvane.h"
#include "schd.h"
#include "statectl.h"
#include "testkit.h"

namespace {

instance_item inst;
schd_block_item blk;

const long T = 1132248600; /* the block's window: [T, T + 60] */

timeval at(long sec, long ms = 0)
{
    timeval tv;
    tv.tv_sec = sec + ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return tv;
}

/* The reading of both clocks at the time of day `tv`, whose monotonic
 * clock has not been stepped away from it. */
clock_reading reading(const timeval& tv)
{
    return {tv, (int64_t)tv.tv_sec * 1000 + tv.tv_usec / 1000};
}

std::string stamp(const timeval& tv)
{
    char buf[64];
    snprintf(buf, sizeof buf, " at %ld.%.6ld", (long)tv.tv_sec, (long)tv.tv_usec);
    return buf;
}

class StateCtl : public ::testing::Test {
  protected:
    int previous = SCHD_IDLE;
    log_capture log;

    void SetUp() override
    {
        set_defaults(&inst);
        blacklist_blocks_clear(&inst.reloader.blacklist);
        memset(&blk, 0, sizeof blk);
        blk.sys_id = 42;
        blk.start.tv_sec = T;
        blk.end.tv_sec = T + 60;
        inst.current_block = &blk;
        inst.dvout_active = 1; /* the output device runs unless a test says otherwise */
    }
    void TearDown() override { blacklist_blocks_clear(&inst.reloader.blacklist); }

    /* Put the controller in `state`, entered at `since`, with a pass in it
     * already made. */
    void enter(int state, const clock_reading& since)
    {
        inst.schd_state = state;
        inst.state_changed_at.store(since.wall);
        inst.state_changed_mono_ms = since.mono_ms;
        previous = state;
    }
    void enter(int state, const timeval& since) { enter(state, reading(since)); }
    /* One pass of the thread at `now`; a change of state is stamped `now`. */
    int step(const clock_reading& now)
    {
        int state = inst.schd_state;
        int next = statectl_pass(&inst, now, previous);
        previous = state;
        statectl_store(&inst, next, now);
        return next;
    }
    int step(const timeval& now) { return step(reading(now)); }
    /* The stamps a stop raised at `when` comes with (the flag is the
     * test's to raise). */
    void stop_stamped(const timeval& when)
    {
        inst.stop_mono_ms = reading(when).mono_ms;
        inst.stop_at.store(when);
    }
    void raise_requests()
    {
        inst.f_play = inst.f_stop = inst.f_emergency = 1;
        inst.f_switch_TO_ME = inst.f_switch_OUT_ME = 1;
    }
    /* Take the current block through a cue and playback into the
     * post-roll, which then began at `since`. */
    void play_to_postroll(const timeval& since)
    {
        enter(SCHD_CUE_DONE, at(0));
        inst.current_block = &blk;
        inst.f_emergency = 0;
        inst.f_play = 1;
        timeval now = at(blk.start.tv_sec + 1);
        ASSERT_EQ(step(now), SCHD_PLAYBACK);
        inst.f_emergency = 1;
        ASSERT_EQ(step(now), SCHD_POSTROLL);
        inst.f_emergency = 0;
        enter(SCHD_POSTROLL, since);
        log.clear();
    }
    int requests() const
    {
        return inst.f_play + inst.f_stop + inst.f_emergency + inst.f_switch_TO_ME + inst.f_switch_OUT_ME;
    }
};

} // namespace

TEST_F(StateCtl, IdleLeavesOnlyStrictlyInsideTheWindowSeconds)
{
    const struct {
        timeval now;
        int expect;
    } cases[] = {
        {at(T - 1), SCHD_IDLE},     {at(T, 999), SCHD_IDLE},         {at(T + 1), SCHD_CUE_INIT},
        {at(T + 59, 999), SCHD_CUE_INIT}, {at(T + 60), SCHD_IDLE}, {at(T + 61), SCHD_IDLE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.now.tv_sec - T);
        inst.current_block = &blk;
        enter(SCHD_IDLE, at(0));
        inst.f_cue = 0;
        inst.f_cued = 1;
        log.clear();
        EXPECT_EQ(step(c.now), c.expect);
        EXPECT_EQ(inst.schd_state, c.expect);
        if (c.expect == SCHD_CUE_INIT) {
            EXPECT_EQ(inst.f_cue, 1);
            EXPECT_EQ(inst.f_cued, 0);
            EXPECT_EQ(log.lines(),
                      std::vector<std::string>{"loop_statectl: SCHD_IDLE->SCHD_CUE_INIT" + stamp(c.now)});
            EXPECT_EQ(inst.state_changed_at.load().tv_sec, c.now.tv_sec);
        } else if (c.now.tv_sec < T + 60) {
            EXPECT_EQ(inst.f_cue, 0);
            EXPECT_TRUE(log.lines().empty());
        } else {
            /* Closed: passed over, and the next block chosen (none here). */
            EXPECT_EQ(inst.f_cue, 0);
            EXPECT_EQ(log.lines(), (std::vector<std::string>{"loop_statectl: block sys_id='42' passed over" +
                                                                 stamp(c.now) + ", its window has closed",
                                                             "loop_schd: no current blocks found"}));
            EXPECT_EQ(inst.current_block.load(), nullptr);
        }
    }
    enter(SCHD_IDLE, at(0));
    inst.current_block = nullptr;
    EXPECT_EQ(step(at(T + 10)), SCHD_IDLE);
}

TEST_F(StateCtl, CueNowRequests)
{
    const struct {
        const char* name;
        long start, end; /* relative to now */
        bool has_block;
        int previous;
        long expect_start; /* relative to now */
        int expect;
    } cases[] = {
        {"window opens in ten minutes: moved and cued at once", 600, 1200, true, SCHD_IDLE, -5, SCHD_CUE_INIT},
        {"window already closed: start moved only", -100, -10, true, SCHD_IDLE, -5, SCHD_IDLE},
        {"no current block: cleared, nothing else", 600, 1200, false, SCHD_IDLE, 600, SCHD_IDLE},
        {"raised during the post-roll: dropped on the first idle pass", 600, 1200, true, SCHD_POSTROLL, 600,
         SCHD_IDLE},
    };
    const long now = T + 1000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        blk.start.tv_sec = now + c.start;
        blk.end.tv_sec = now + c.end;
        inst.current_block = c.has_block ? &blk : nullptr;
        enter(SCHD_IDLE, at(0));
        previous = c.previous;
        inst.f_cue_now = 1;
        EXPECT_EQ(step(at(now, 500)), c.expect);
        EXPECT_EQ(inst.f_cue_now, 0);
        EXPECT_EQ(statectl_window_start(&inst, &blk), now + c.expect_start);
        EXPECT_EQ(blk.start.tv_sec, now + c.start); /* the schedule itself is only read */
    }
}

TEST_F(StateCtl, CueInitWaitsForTheCacheManager)
{
    const std::string now = stamp(at(T + 2, 250));
    const struct {
        int cued, cue, expect;
        int requests_after; /* of the five raised during the cue */
        std::vector<std::string> messages;
    } cases[] = {
        /* A play request raised during the cue is kept for the block; the
         * others raised before it completed never reach the block. */
        {1, 1, SCHD_CUE_DONE, 1,
         {"loop_statectl: SCHD_CUE_INIT->SCHD_CUE_DONE" + now,
          "loop_statectl: play request raised during the cue kept" + now}},
        {1, 0, SCHD_CUE_DONE, 1,
         {"loop_statectl: SCHD_CUE_INIT->SCHD_CUE_DONE" + now,
          "loop_statectl: play request raised during the cue kept" + now}},
        /* A failed cue cannot keep it: dropped, and said. */
        {0, 0, SCHD_POSTROLL, 4,
         {"loop_statectl: SCHD_CUE_INIT->SCHD_POSTROLL" + now,
          "loop_statectl: play request dropped" + now + ", the cue failed"}},
        {0, 1, SCHD_CUE_INIT, 5, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expect);
        enter(SCHD_CUE_INIT, at(T + 1));
        inst.f_cued = c.cued;
        inst.f_cue = c.cue;
        raise_requests();
        log.clear();
        EXPECT_EQ(step(at(T + 2, 250)), c.expect);
        EXPECT_EQ(requests(), c.requests_after);
        EXPECT_EQ(inst.f_play, c.expect == SCHD_POSTROLL ? 0 : 1);
        EXPECT_EQ(log.lines(), c.messages);
    }
}

/* A trigger that arrives while the block is being cued plays it as soon as
 * it is cued; one raised before the cue began is not for this block. */
TEST_F(StateCtl, PlayRaisedDuringTheCuePlaysTheBlock)
{
    inst.f_play = 1; /* left over from before the window opened */
    EXPECT_EQ(step(at(T + 1)), SCHD_CUE_INIT);
    EXPECT_EQ(inst.f_play, 0);
    inst.f_cued = 1;
    EXPECT_EQ(step(at(T + 1, 10)), SCHD_CUE_DONE);
    EXPECT_EQ(step(at(T + 1, 20)), SCHD_CUE_DONE); /* no trigger: waits */

    enter(SCHD_IDLE, at(T));
    inst.f_cued = 0;
    EXPECT_EQ(step(at(T + 1)), SCHD_CUE_INIT);
    EXPECT_EQ(step(at(T + 1, 10)), SCHD_CUE_INIT);
    inst.f_play = 1; /* the trigger, answered while the cue runs */
    EXPECT_EQ(step(at(T + 1, 20)), SCHD_CUE_INIT);
    inst.f_cued = 1;
    EXPECT_EQ(step(at(T + 30)), SCHD_CUE_DONE);
    EXPECT_EQ(step(at(T + 30, 1)), SCHD_PLAYBACK);
}

TEST_F(StateCtl, CueDoneWaitsForPlayUntilTheWindowCloses)
{
    const std::string expire = "loop_statectl: SCHD_CUE_DONE->POSTROLL";
    const struct {
        const char* name;
        long now; /* relative to T */
        int play, emergency, stop;
        bool has_block;
        int expect;
        int play_after, stop_after;
    } cases[] = {
        {"play", 30, 1, 0, 1, true, SCHD_PLAYBACK, 0, 0},
        {"play in the block's last second", 60, 1, 0, 0, true, SCHD_PLAYBACK, 0, 0},
        {"play in the pass the window closed: expired, the play dropped", 61, 1, 0, 0, true, SCHD_POSTROLL, 0, 0},
        {"abort: the expire message, the play dropped", 30, 1, 1, 0, true, SCHD_POSTROLL, 0, 0},
        {"stop raised before play stays raised", 30, 0, 0, 1, true, SCHD_CUE_DONE, 0, 1},
        {"no block (never expected): expired, not dereferenced", 30, 1, 0, 0, false, SCHD_POSTROLL, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        enter(SCHD_CUE_DONE, at(T + 2));
        inst.current_block = c.has_block ? &blk : nullptr;
        inst.f_play = c.play;
        inst.f_emergency = c.emergency;
        inst.f_stop = c.stop;
        inst.f_switch_TO_ME = inst.f_switch_OUT_ME = 0;
        log.clear();
        timeval now = at(T + c.now, 7);
        EXPECT_EQ(step(now), c.expect);
        EXPECT_EQ(inst.f_play, c.play_after);
        EXPECT_EQ(inst.f_stop, c.stop_after);
        EXPECT_EQ(inst.f_switch_TO_ME + inst.f_switch_OUT_ME, 0);
        if (c.expect == SCHD_POSTROLL) {
            const char* why = c.emergency ? ", the block was aborted" : ", the block expired";
            EXPECT_EQ(log.lines(), (std::vector<std::string>{expire + stamp(now) + " due to expire",
                                                              "loop_statectl: play request dropped" + stamp(now) +
                                                                  why}));
        }
        if (c.expect == SCHD_PLAYBACK) {
            EXPECT_EQ(log.lines(),
                      std::vector<std::string>{"loop_statectl: SCHD_CUE_DONE->SCHD_PLAYBACK" + stamp(now)});
        }
    }
}

/* While the output device is down no play starts and no take is asked for;
 * a device that fails after the take makes the switcher leave at once. */
TEST_F(StateCtl, NoTakeWhileTheOutputDeviceIsDown)
{
    const long P = T + 5;
    enter(SCHD_CUE_DONE, at(T + 2));
    inst.dvout_active = 0;
    inst.f_play = 1;
    timeval now = at(T + 30);
    EXPECT_EQ(step(now), SCHD_CUE_DONE);
    EXPECT_EQ(inst.f_play, 0); /* refused, not kept for later */
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "loop_statectl: play refused, the DV output device is not running" + stamp(now)});
    inst.dvout_active = 1;
    EXPECT_EQ(step(at(T + 31)), SCHD_CUE_DONE); /* the refused trigger does not come back */

    /* Playing, in-delay over, device down: the take waits for the device. */
    enter(SCHD_PLAYBACK, at(P));
    inst.playback_remain = 25;
    inst.dvout_active = 0;
    log.clear();
    EXPECT_EQ(step(at(P, 500)), SCHD_PLAYBACK);
    EXPECT_EQ(inst.f_switch_TO_ME + inst.f_switch_OUT_ME, 0);
    inst.dvout_active = 1;
    EXPECT_EQ(step(at(P, 600)), SCHD_PLAYBACK);
    EXPECT_EQ(inst.f_switch_TO_ME, 1);

    /* The device fails after the take for less than the grace: the
     * switcher stays; the fault is counted. */
    inst.dvout_active = 0;
    log.clear();
    EXPECT_EQ(step(at(P, 700)), SCHD_PLAYBACK);
    EXPECT_EQ(step(at(P, 1100)), SCHD_PLAYBACK);
    EXPECT_EQ(inst.f_switch_OUT_ME, 0);
    inst.dvout_active = 1;
    EXPECT_EQ(step(at(P, 1150)), SCHD_PLAYBACK);
    EXPECT_EQ(inst.f_switch_OUT_ME, 0);
    EXPECT_EQ(inst.counters.output_faults_on_air.load(), 1u);

    /* With a grace of 0: leave at once, once; the block plays on, and with no
     * next event to begin the switcher stays off this block. */
    inst.cfg_switch_fault_grace = 0;
    inst.dvout_active = 0;
    log.clear();
    EXPECT_EQ(step(at(P, 1200)), SCHD_PLAYBACK);
    EXPECT_EQ(inst.f_switch_OUT_ME, 1);
    EXPECT_EQ(step(at(P, 1240)), SCHD_PLAYBACK);
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(log.lines()[0], "loop_statectl: DV output device not running - rize 'f_switch_OUT_ME'" +
                                  stamp(at(P, 1200)));
    EXPECT_NE(log.lines()[1].find("loop_statectl: picture left in event 0: the output stopped for 0 ms (grace 0 ms)"),
              std::string::npos)
        << log.lines()[1];
    inst.dvout_active = 1;
    EXPECT_EQ(step(at(P, 1300)), SCHD_PLAYBACK);
    EXPECT_EQ(inst.f_switch_OUT_ME, 1); /* no take back: no event begins */
    EXPECT_EQ(inst.counters.output_faults_on_air.load(), 2u);
}

/* Past the grace the picture is left, and taken back the in-delay after the
 * next event's first frame went out. */
TEST_F(StateCtl, APictureLeftForAFaultIsTakenBackAtTheNextEvent)
{
    const long P = T + 5;
    std::atomic<int> remain[3], length[3];
    for (int i = 0; i < 3; i++)
        remain[i] = length[i] = 50;
    inst.event_remain = remain;
    inst.event_length = length;
    inst.events_cued = 3;
    enter(SCHD_PLAYBACK, at(P));
    inst.playback_remain = 150;
    inst.dvout_active = 1;
    EXPECT_EQ(step(at(P, 200)), SCHD_PLAYBACK);
    ASSERT_EQ(inst.f_switch_TO_ME, 1);
    remain[0] = 30; /* event 1 on air */
    inst.dvout_active = 0;
    EXPECT_EQ(step(at(P, 300)), SCHD_PLAYBACK);
    EXPECT_EQ(step(at(P, 799)), SCHD_PLAYBACK);
    EXPECT_EQ(inst.f_switch_OUT_ME, 0) << "within the grace";
    log.clear();
    EXPECT_EQ(step(at(P, 800)), SCHD_PLAYBACK);
    EXPECT_EQ(inst.f_switch_OUT_ME, 1) << "the grace is over";
    EXPECT_NE(log.lines().back().find("loop_statectl: picture left in event 1: the output stopped for 500 ms"),
              std::string::npos)
        << log.lines().back();

    inst.dvout_active = 1; /* running again in event 1: that event is lost */
    EXPECT_EQ(step(at(P, 2300)), SCHD_PLAYBACK);
    remain[0] = 0;
    remain[1] = 49; /* event 2's first frame */
    EXPECT_EQ(step(at(P, 2400)), SCHD_PLAYBACK);
    EXPECT_EQ(step(at(P, 2499)), SCHD_PLAYBACK);
    EXPECT_EQ(inst.f_switch_OUT_ME, 1) << "within the in-delay";
    log.clear();
    EXPECT_EQ(step(at(P, 2500)), SCHD_PLAYBACK);
    EXPECT_EQ(inst.f_switch_OUT_ME, 0);
    EXPECT_EQ(inst.f_switch_TO_ME, 1);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"loop_statectl: picture taken back at the start of event 2 after "
                                                    "an output fault" +
                                                    stamp(at(P, 2500))});
    inst.event_remain = nullptr;
    inst.event_length = nullptr;
}

/* Default delays: in-delay, running out, out-delay. */
TEST_F(StateCtl, PlaybackRunsOutWithDefaultDelays)
{
    const long P = T + 5;
    enter(SCHD_PLAYBACK, at(P));
    inst.playback_remain = 10;
    EXPECT_EQ(step(at(P, 100)), SCHD_PLAYBACK);
    EXPECT_EQ(inst.f_switch_TO_ME, 0);
    EXPECT_EQ(step(at(P, 101)), SCHD_PLAYBACK);
    EXPECT_EQ(inst.f_switch_TO_ME, 1);
    EXPECT_EQ(step(at(P, 150)), SCHD_PLAYBACK);
    EXPECT_EQ(inst.f_stop, 0);

    inst.playback_remain = 0;
    EXPECT_EQ(step(at(P, 200)), SCHD_PLAYBACK);
    EXPECT_EQ(inst.f_stop, 1);
    EXPECT_EQ(inst.stop_at.load().tv_sec, P);
    EXPECT_EQ(inst.stop_at.load().tv_usec, 200000);
    EXPECT_EQ(inst.stop_mono_ms, reading(at(P, 200)).mono_ms);
    EXPECT_EQ(step(at(P, 300)), SCHD_PLAYBACK);
    EXPECT_EQ(inst.f_switch_OUT_ME, 0);
    EXPECT_EQ(step(at(P, 301)), SCHD_POSTROLL);
    EXPECT_EQ(inst.f_switch_OUT_ME, 1);
    EXPECT_EQ(inst.f_switch_TO_ME, 1); /* stays up through the post-roll */
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "loop_statectl: 'cfg_statectl_in_delay' expires - rize 'f_switch_TO_ME'" + stamp(at(P, 101)),
                  "loop_statectl: SCHD_PLAYBACK out of reel detected - rize 'f_stop'" + stamp(at(P, 200)),
                  "loop_statectl: SCHD_PLAYBACK->POSTROLL" + stamp(at(P, 301)),
              }));
}

TEST_F(StateCtl, PlaybackStopsAbortsAndLoops)
{
    const long P = T + 5;
    const struct {
        const char* name;
        int in_delay, out_delay;
        long stop_ms; /* stop_at after playback began; -1: no stop */
        int emergency;
        long now_ms; /* pass made at P + now_ms */
        int expect, to_me, out_me;
        const char* tail; /* of the transition message */
    } cases[] = {
        {"stop 10 ms in, out 50: not yet at 60 ms", 100, 50, 10, 0, 60, SCHD_PLAYBACK, 0, 0, nullptr},
        {"stop 10 ms in, out 50: post-roll at 61 ms", 100, 50, 10, 0, 61, SCHD_POSTROLL, 0, 1, ""},
        {"in- and out-delay run out together: the stop wins", 100, 100, 0, 0, 150, SCHD_POSTROLL, 0, 1, ""},
        {"abort", 100, 100, -1, 1, 5, SCHD_POSTROLL, 0, 1, " [EMERGENCY]"},
        {"a looped block never runs out, window end ignored", 100, 100, -1, 0, 3600 * 1000, SCHD_PLAYBACK, 1,
         0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        enter(SCHD_PLAYBACK, at(P));
        inst.cfg_statectl_in_delay = c.in_delay;
        inst.cfg_statectl_out_delay = c.out_delay;
        inst.playback_remain = 25;
        inst.f_switch_TO_ME = inst.f_switch_OUT_ME = 0;
        inst.f_stop = c.stop_ms >= 0;
        stop_stamped(at(P, c.stop_ms));
        inst.f_emergency = c.emergency;
        log.clear();
        timeval now = at(P, c.now_ms);
        EXPECT_EQ(step(now), c.expect);
        EXPECT_EQ(inst.f_switch_TO_ME, c.to_me);
        EXPECT_EQ(inst.f_switch_OUT_ME, c.out_me);
        if (c.tail) {
            EXPECT_EQ(log.lines(),
                      std::vector<std::string>{"loop_statectl: SCHD_PLAYBACK->POSTROLL" + stamp(now) + c.tail});
        }
        EXPECT_EQ(inst.f_stop, c.stop_ms >= 0 ? 1 : 0); /* never raised while frames remain */
    }
}

TEST_F(StateCtl, PostrollForcesAReloadAndReturnsToIdle)
{
    const long R = T + 100;
    play_to_postroll(at(R));
    inst.cfg_remember_played_block = 1;
    inst.reloader.file_stat_loaded.mtime = 1234;
    inst.reloader.file_stat_loaded.ctime = 5678;
    EXPECT_EQ(step(at(R, 2000)), SCHD_POSTROLL);
    EXPECT_EQ(inst.reloader.file_stat_loaded.mtime.load(), 0);
    EXPECT_EQ(inst.reloader.file_stat_loaded.ctime.load(), 0);
    inst.reloader.file_stat_loaded.mtime = 1234; /* a reload in between is undone every pass */
    EXPECT_EQ(step(at(R, 5000)), SCHD_POSTROLL);
    EXPECT_EQ(inst.reloader.file_stat_loaded.mtime.load(), 0);
    EXPECT_TRUE(log.lines().empty());

    /* The reloader (its wake-up an eventfd of the test's here) is woken
     * once the post-roll is over, not before. */
    int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ASSERT_GE(wake, 0);
    inst.reloader.wake_fd = wake;
    eventfd_t woken = 0;
    EXPECT_EQ(step(at(R, 5000)), SCHD_POSTROLL);
    EXPECT_NE(eventfd_read(wake, &woken), 0);

    inst.f_cue_now = 1;
    EXPECT_EQ(step(at(R, 5001)), SCHD_IDLE);
    ASSERT_EQ(eventfd_read(wake, &woken), 0);
    EXPECT_EQ(woken, 1u);
    inst.reloader.wake_fd = -1;
    close(wake);
    EXPECT_EQ(inst.current_block.load(), nullptr);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"loop_statectl: POSTROLL->IDLE" + stamp(at(R, 5001)),
                                                     "blacklist_blocks_add: added #42"}));
    EXPECT_EQ(blacklist_blocks_present(&inst.reloader.blacklist, 42), 1);
    EXPECT_EQ(step(at(R, 5002)), SCHD_IDLE);
    EXPECT_EQ(inst.f_cue_now, 0); /* dropped on the first idle pass */
}

/* The system clock stepped an hour either way (NTP, an operator setting the
 * time) while a duration runs: the post-roll and the switch delays still
 * end after their own length of monotonic time, neither at once nor an
 * hour late, and the messages keep the time of day. */
TEST_F(StateCtl, DurationsRunOnTheMonotonicClockThroughAStepOfTheSystemClock)
{
    enum { POSTROLL, SWITCH_IN, SWITCH_OUT };
    const struct {
        const char* name;
        int duration;
        long step_s; /* the time of day moves this far just after the duration began */
    } cases[] = {
        {"post-roll, clock steady", POSTROLL, 0},
        {"post-roll, clock an hour forward", POSTROLL, 3600},
        {"post-roll, clock an hour back", POSTROLL, -3600},
        {"switch-in delay, clock steady", SWITCH_IN, 0},
        {"switch-in delay, clock an hour forward", SWITCH_IN, 3600},
        {"switch-in delay, clock an hour back", SWITCH_IN, -3600},
        {"switch-out delay of a stop, clock steady", SWITCH_OUT, 0},
        {"switch-out delay of a stop, clock an hour forward", SWITCH_OUT, 3600},
        {"switch-out delay of a stop, clock an hour back", SWITCH_OUT, -3600},
    };
    const long W = T + 5;       /* the time of day the duration begins */
    const int64_t M = 86400000; /* the monotonic clock then: a day after boot */
    const clock_reading began = {at(W), M};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_defaults(&inst);
        inst.current_block = &blk;
        inst.dvout_active = 1;
        inst.playback_remain = 25;
        int length = 0;
        switch (c.duration) {
        case POSTROLL:
            enter(SCHD_POSTROLL, began);
            length = 5000;
            break;
        case SWITCH_IN:
            enter(SCHD_PLAYBACK, began);
            length = inst.cfg_statectl_in_delay;
            break;
        case SWITCH_OUT:
            /* the pass raises the stop itself at the end of the reel */
            enter(SCHD_PLAYBACK, reading(at(W - 1)));
            inst.f_switch_TO_ME = 1;
            inst.playback_remain = 0;
            ASSERT_EQ(step(began), SCHD_PLAYBACK);
            ASSERT_EQ(inst.f_stop, 1);
            EXPECT_EQ(inst.stop_mono_ms, M);
            EXPECT_EQ(inst.stop_at.load().tv_sec, W);
            length = inst.cfg_statectl_out_delay;
            break;
        }
        auto ended = [&] {
            return c.duration == POSTROLL ? inst.schd_state == SCHD_IDLE
                   : c.duration == SWITCH_IN ? inst.f_switch_TO_ME == 1
                                             : inst.schd_state == SCHD_POSTROLL && inst.f_switch_OUT_ME == 1;
        };
        /* `ms` of monotonic time after the start, read after the step */
        auto later = [&](int64_t ms) { return clock_reading{at(W + c.step_s, (long)ms), M + ms}; };

        step(clock_reading{at(W, 1), M + 1});
        EXPECT_FALSE(ended()) << "before the step";
        step(later(length / 2));
        EXPECT_FALSE(ended()) << "half-way";
        step(later(length));
        EXPECT_FALSE(ended()) << "at its length";
        log.clear();
        step(later(length + 1));
        EXPECT_TRUE(ended()) << "just after its length";
        const char* message = c.duration == POSTROLL    ? "loop_statectl: POSTROLL->IDLE"
                              : c.duration == SWITCH_IN ? "loop_statectl: 'cfg_statectl_in_delay' expires - rize "
                                                          "'f_switch_TO_ME'"
                                                        : "loop_statectl: SCHD_PLAYBACK->POSTROLL";
        EXPECT_TRUE(log.contains(message + stamp(later(length + 1).wall))) << testing::PrintToString(log.lines());
    }
}

TEST_F(StateCtl, BlacklistingRule)
{
    const struct {
        int remember, aux, emergency, has_block;
        int listed;
    } cases[] = {
        {1, 0, 0, 1, 1}, {0, 0, 0, 1, 0}, {1, 1, 0, 1, 0}, {1, 0, 1, 1, 0}, {1, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.remember << c.aux << c.emergency << c.has_block);
        blacklist_blocks_clear(&inst.reloader.blacklist);
        play_to_postroll(at(T));
        inst.current_block = c.has_block ? &blk : nullptr;
        inst.cfg_remember_played_block = c.remember;
        inst.f_aux_schedule = c.aux;
        inst.f_emergency = c.emergency;
        EXPECT_EQ(step(at(T + 6)), SCHD_IDLE);
        EXPECT_EQ(blacklist_blocks_present(&inst.reloader.blacklist, 42), c.listed);
        EXPECT_EQ(inst.current_block.load(), nullptr);
    }
}

/* Only a block that went on air is remembered: one whose cue failed (its
 * clip not there yet) or that expired cued is cued again while its window
 * lasts, and the play request raised for it is dropped, and said so. */
TEST_F(StateCtl, OnlyAPlayedBlockIsBlacklisted)
{
    inst.cfg_remember_played_block = 1;
    EXPECT_EQ(step(at(T + 1)), SCHD_CUE_INIT);
    inst.f_play = 1;
    inst.f_cue = 0; /* the cache manager gives up */
    log.clear();
    EXPECT_EQ(step(at(T + 2)), SCHD_POSTROLL);
    EXPECT_TRUE(log.contains("loop_statectl: play request dropped" + stamp(at(T + 2)) + ", the cue failed"));
    EXPECT_EQ(step(at(T + 7, 1)), SCHD_IDLE);
    EXPECT_EQ(blacklist_blocks_present(&inst.reloader.blacklist, 42), 0);
    EXPECT_EQ(inst.f_play, 0);
    EXPECT_EQ(inst.f_switch_TO_ME + inst.f_switch_OUT_ME, 0); /* no switcher command */

    /* Cued, never played, expired. */
    enter(SCHD_IDLE, at(T));
    inst.current_block = &blk;
    EXPECT_EQ(step(at(T + 10)), SCHD_CUE_INIT);
    inst.f_cued = 1;
    EXPECT_EQ(step(at(T + 10, 1)), SCHD_CUE_DONE);
    EXPECT_EQ(step(at(T + 61)), SCHD_POSTROLL);
    EXPECT_EQ(step(at(T + 67)), SCHD_IDLE);
    EXPECT_EQ(blacklist_blocks_present(&inst.reloader.blacklist, 42), 0);
}

/* A current block that can no longer be cued is passed over at once, with
 * its reason, and the next one is chosen from the list in hand: it never
 * holds later blocks off the air. */
TEST_F(StateCtl, ABlockThatCanNoLongerBeCuedIsPassedOver)
{
    schd_block_item list[3];
    memset(list, 0, sizeof list);
    const struct {
        int sys_id;
        long start, end;
    } windows[3] = {{1, T, T + 60}, {2, T + 30, T + 600}, {3, T + 700, T + 800}};
    for (int i = 0; i < 3; i++) {
        list[i].sys_id = windows[i].sys_id;
        list[i].start.tv_sec = windows[i].start;
        list[i].end.tv_sec = windows[i].end;
    }
    inst.blocks = list;
    inst.blocks_count = 3;
    inst.current_block = &list[0]; /* its window passed while it waited */
    log.clear();
    EXPECT_EQ(step(at(T + 60, 5)), SCHD_IDLE);
    EXPECT_EQ(inst.current_block.load(), &list[1]);
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "loop_statectl: block sys_id='1' passed over" + stamp(at(T + 60, 5)) + ", its window has closed",
                  "loop_schd: current block is 1 (sys_id='2', title='')"}));
    EXPECT_EQ(step(at(T + 61)), SCHD_CUE_INIT);

    /* A window too short to hold a whole second strictly inside it. */
    enter(SCHD_IDLE, at(T + 100));
    list[0].start.tv_sec = T + 1000;
    list[0].end.tv_sec = T + 1001;
    inst.current_block = &list[0];
    log.clear();
    EXPECT_EQ(step(at(T + 900)), SCHD_IDLE);
    EXPECT_EQ(inst.current_block.load(), nullptr);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"loop_statectl: block sys_id='1' passed over" +
                                                         stamp(at(T + 900)) + ", its window is too short to be cued",
                                                     "loop_schd: no current blocks found"}));
    inst.blocks = nullptr;
    inst.blocks_count = 0;
}

TEST_F(StateCtl, EveryWayABlockEndsIsCountedWithItsOutcome)
{
    const long P = T + 5;
    const struct {
        const char* name;
        int state; /* the state the block ends from */
        int f_cue, f_play, f_stop, f_emergency, remain;
        long now_sec;
        int outcome;
        std::atomic<uint64_t> counters_item::*counter;
    } cases[] = {
        {"cue failed", SCHD_CUE_INIT, 0, 0, 0, 0, 0, P, BLOCK_CUE_FAILED, &counters_item::cue_failures},
        {"window closed without a trigger", SCHD_CUE_DONE, 1, 0, 0, 0, 25, T + 61, BLOCK_EXPIRED,
         &counters_item::blocks_expired},
        {"emergency before the trigger", SCHD_CUE_DONE, 1, 0, 0, 1, 25, P, BLOCK_ABORTED,
         &counters_item::blocks_aborted},
        {"emergency in playback", SCHD_PLAYBACK, 1, 0, 0, 1, 10, P, BLOCK_ABORTED, &counters_item::blocks_aborted},
        {"stop with frames left", SCHD_PLAYBACK, 1, 0, 1, 0, 10, P, BLOCK_STOPPED, &counters_item::blocks_stopped},
        {"out of reel", SCHD_PLAYBACK, 1, 0, 1, 0, 0, P, BLOCK_COMPLETE, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_defaults(&inst);
        inst.current_block = &blk;
        enter(c.state, at(P - 10));
        inst.cfg_statectl_out_delay = 0;
        inst.f_cue = c.f_cue;
        inst.f_stop = c.f_stop;
        stop_stamped(at(P - 1));
        inst.f_emergency = c.f_emergency;
        inst.playback_remain = c.remain;
        inst.block_outcome = -1;
        EXPECT_EQ(step(at(c.now_sec)), SCHD_POSTROLL);
        EXPECT_EQ(inst.blocks_ended, 1u);
        EXPECT_EQ(inst.block_outcome, c.outcome);
        uint64_t ended_counts = inst.counters.cue_failures + inst.counters.blocks_expired +
                                inst.counters.blocks_aborted + inst.counters.blocks_stopped;
        EXPECT_EQ(ended_counts, c.counter ? 1u : 0u);
        if (c.counter) {
            EXPECT_EQ(inst.counters.*c.counter, 1u);
        }
        EXPECT_EQ(step(at(c.now_sec, 100)), SCHD_POSTROLL); /* counted once */
        EXPECT_EQ(inst.blocks_ended, 1u);
    }
}

TEST_F(StateCtl, ACueAndAPlayTriggerAreCountedAndTheTriggerKept)
{
    inst.play_by = PLAY_BY_KEY;
    inst.block_trigger = PLAY_BY_DETECTOR; /* of the block before */
    ASSERT_EQ(step(at(T + 1)), SCHD_CUE_INIT);
    EXPECT_EQ(inst.block_trigger, PLAY_BY_NONE);
    inst.f_cued = 1;
    ASSERT_EQ(step(at(T + 1, 10)), SCHD_CUE_DONE);
    EXPECT_EQ(inst.counters.blocks_cued, 1u);
    inst.f_play = 1;
    ASSERT_EQ(step(at(T + 1, 20)), SCHD_PLAYBACK);
    EXPECT_EQ(inst.counters.blocks_played, 1u);
    EXPECT_EQ(inst.block_trigger, PLAY_BY_KEY);
}

/* A block of which frames went out while the switcher had left the picture
 * (an output fault) is remembered as played only if one of its events
 * aired (went out seen and was not cut): a block whose every event was cut
 * or unseen may be cued again.  A block without such frames is remembered
 * as before. */
TEST_F(StateCtl, ABlockNobodySawIsNotBlacklisted)
{
    const struct {
        long on_air, off_air;
        int events_aired, listed;
    } cases[] = {{0, 0, 0, 1},   {10, 0, 1, 1},  {10, 0, 0, 1}, {1, 500, 1, 1},
                 {0, 500, 0, 0}, {37, 500, 0, 0} /* a cut event's frames seen, no event aired */};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.on_air << " seen, " << c.off_air << " not, " << c.events_aired
                                        << " events aired");
        blacklist_blocks_clear(&inst.reloader.blacklist);
        play_to_postroll(at(T));
        inst.cfg_remember_played_block = 1;
        inst.block_frames_on_air = c.on_air;
        inst.block_frames_off_air = c.off_air;
        inst.block_events_aired = c.events_aired;
        EXPECT_EQ(step(at(T + 6)), SCHD_IDLE);
        EXPECT_EQ(blacklist_blocks_present(&inst.reloader.blacklist, 42), c.listed);
    }
}

/* Each request stores its own stamps, who asked, then its flag, and wakes
 * the controller; it touches no other request's flag or stamp. */
TEST_F(StateCtl, RequestsStoreTheirStampsRaiseTheirFlagAndWake)
{
    typedef void (*request_fn)(instance_item*, int, const clock_reading&);
    const clock_reading now = {at(T + 7, 320), 987654};
    const int64_t wall_usec = (int64_t)(T + 7) * 1000000 + 320000;
    const struct {
        const char* name;
        request_fn fn;
        int request;
        std::atomic<int>* flag;
        shared_time* at; /* the stamp stored with it, or null */
    } cases[] = {
        {"play", statectl_request_play, STATECTL_PLAY, &inst.f_play, &inst.play_at},
        {"stop", statectl_request_stop, STATECTL_STOP, &inst.f_stop, &inst.stop_at},
        {"abort", statectl_request_abort, STATECTL_ABORT, &inst.f_emergency, &inst.emergency_at},
        {"cue-now", statectl_request_cue_now, STATECTL_CUE_NOW, &inst.f_cue_now, nullptr},
    };
    for (const auto& c : cases) {
        set_defaults(&inst);
        c.fn(&inst, PLAY_BY_DETECTOR, now);
        for (std::atomic<int>* f : {&inst.f_play, &inst.f_stop, &inst.f_emergency, &inst.f_cue_now})
            EXPECT_EQ(f->load(), f == c.flag ? 1 : 0) << c.name;
        for (shared_time* s : {&inst.play_at, &inst.stop_at, &inst.emergency_at})
            EXPECT_EQ(s->usec.load(), s == c.at ? wall_usec : 0) << c.name;
        EXPECT_EQ(inst.stop_mono_ms.load(), c.flag == &inst.f_stop ? 987654 : 0) << c.name;
        EXPECT_EQ(inst.play_by.load(), c.flag == &inst.f_play ? PLAY_BY_DETECTOR : PLAY_BY_NONE) << c.name;
        EXPECT_EQ(inst.statectl.last_request.load(), c.request) << c.name;
        EXPECT_EQ(inst.statectl.last_request_by.load(), PLAY_BY_DETECTOR) << c.name;
        EXPECT_EQ(inst.statectl.last_request_usec.load(), wall_usec) << c.name;
        EXPECT_TRUE(inst.statectl.wake_pending) << c.name;
        EXPECT_TRUE(log.lines().empty()) << c.name; /* the caller says what it did */
    }
}

/* Without a request, the controller sleeps until the next moment its state
 * needs a pass: the window's edges on the time of day (so a step of the
 * system clock moves the wait with them), the switch delays and the
 * post-roll's end on the monotonic clock, one frame while the cue or an
 * output fault on air is in hand, and never longer than five seconds, on
 * the clock the state waits on.
 * The monotonic clock runs 5,000 s behind the time of day here, so a
 * deadline taken from the wrong clock shows. */
TEST_F(StateCtl, TheNextPassIsTheStatesNextDeadline)
{
    const int64_t lag = 5000000; /* ms between the time of day and the monotonic clock */
    auto wall = [](const timeval& tv) { return (int64_t)tv.tv_sec * 1000 + tv.tv_usec / 1000; };
    auto mono = [lag, &wall](const timeval& tv) { return wall(tv) - lag; };
    auto clock_at = [&mono](const timeval& tv) { return clock_reading{tv, mono(tv)}; };
    enum { WALL, MONO };
    const struct {
        const char* name;
        int state;
        timeval now;
        timeval since; /* the state was entered */
        int stop;      /* f_stop raised at `since` + 30 ms */
        int taken;     /* f_switch_TO_ME */
        bool block;
        int clock;        /* the clock the deadline is on */
        int64_t after_ms; /* the next pass, ms after now on that clock */
        int fault = 0;    /* 1: the output went down on air; 2: the picture was left for it */
    } cases[] = {
        {"idle, window opens in 3.4 s", SCHD_IDLE, at(T - 3, 600), at(0), 0, 0, true, WALL, 3400},
        {"idle, window opens in an hour: the cap", SCHD_IDLE, at(T - 3600), at(0), 0, 0, true, WALL, 5000},
        {"idle, window opens at T+1", SCHD_IDLE, at(T, 900), at(0), 0, 0, true, WALL, 100},
        {"idle, no block: the cap", SCHD_IDLE, at(T, 900), at(0), 0, 0, false, MONO, 5000},
        {"idle, window open: now", SCHD_IDLE, at(T + 30), at(0), 0, 0, true, WALL, 0},
        {"cue init: one frame", SCHD_CUE_INIT, at(T + 1), at(T + 1), 0, 0, true, MONO, 40},
        {"cue done, window closes after T+60", SCHD_CUE_DONE, at(T + 60, 820), at(T + 1), 0, 0, true, WALL, 180},
        {"cue done, far from the end: the cap", SCHD_CUE_DONE, at(T + 10), at(T + 1), 0, 0, true, WALL, 5000},
        {"playback, take due", SCHD_PLAYBACK, at(T + 5, 80), at(T + 5), 0, 0, true, MONO, 21},
        {"playback, taken: the cap", SCHD_PLAYBACK, at(T + 5, 500), at(T + 5), 0, 1, true, MONO, 5000},
        {"playback, leave due", SCHD_PLAYBACK, at(T + 5, 100), at(T + 5), 1, 1, true, MONO, 31},
        {"playback, overdue: now", SCHD_PLAYBACK, at(T + 9), at(T + 5), 1, 0, true, MONO, 0},
        {"playback, output down: one frame", SCHD_PLAYBACK, at(T + 5, 500), at(T + 5), 0, 1, true, MONO, 40, 1},
        {"playback, picture left for a fault: one frame", SCHD_PLAYBACK, at(T + 5, 500), at(T + 5), 0, 1, true,
         MONO, 40, 2},
        {"post-roll ends", SCHD_POSTROLL, at(T + 9, 900), at(T + 5), 0, 0, true, MONO, 101},
        {"post-roll, early: its end", SCHD_POSTROLL, at(T + 6), at(T + 5), 0, 0, true, MONO, 4001},
    };
    for (const auto& c : cases) {
        set_defaults(&inst);
        inst.current_block = c.block ? &blk : nullptr;
        inst.schd_state = c.state;
        inst.state_changed_mono_ms = mono(c.since);
        inst.f_switch_TO_ME = c.taken;
        inst.switch_fault.down_since_ms = c.fault == 1 ? mono(c.since) + 100 : 0;
        inst.switch_fault.left = c.fault == 2;
        if (c.stop) {
            inst.f_stop = 1;
            inst.stop_mono_ms = mono(c.since) + 30;
        }
        statectl_deadline next = statectl_next_pass(&inst, clock_at(c.now));
        EXPECT_EQ(next.wall, c.clock == WALL) << c.name;
        EXPECT_EQ(next.mono, c.clock == MONO) << c.name;
        if (next.wall) {
            EXPECT_EQ(next.wall_ms - wall(c.now), c.after_ms) << c.name;
        }
        if (next.mono) {
            EXPECT_EQ(next.mono_ms - mono(c.now), c.after_ms) << c.name;
        }
    }
}

/* The thread sleeps between passes and a request wakes it at once: a play
 * for a cued block is taken within a generous bound, although the
 * controller's next deadline is seconds away. */
TEST_F(StateCtl, ARequestWakesTheSleepingController)
{
    set_defaults(&inst);
    blk.start.tv_sec = time(nullptr) - 10;
    blk.end.tv_sec = time(nullptr) + 3600;
    inst.current_block = &blk;
    inst.dvout_active = 1;
    inst.f_cued = 1;
    inst.schd_state = SCHD_CUE_DONE;
    ASSERT_TRUE(start_statectl(&inst));
    /* let it settle into its wait */
    ASSERT_TRUE(wait_until([] { return inst.beat_statectl.last_ms.load() != 0; }, 5000));
    int64_t asked = mono_now_ms();
    statectl_request_play(&inst, PLAY_BY_KEY, clock_now());
    EXPECT_TRUE(wait_until([] { return inst.schd_state == SCHD_PLAYBACK; }, 5000));
    int64_t took = mono_now_ms() - asked;
    stop_statectl(&inst);
    EXPECT_EQ(inst.threads.statectl.joinable, false);
    printf("play taken %lld ms after the request\n", (long long)took);
}
