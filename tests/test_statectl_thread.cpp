/*
 * test_statectl_thread.cpp -- the state controller and the reloader running
 * as threads on a real schedule file, with a stand-in for the cache manager
 * that cues (taking the schedule lock), counts playback_remain down and
 * de-cues.  One block goes through all five states and back; the post-roll
 * forces a reload that passes the blacklisted block over.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "korvane.h"
#include "schd.h"
#include "statectl.h"
#include "testkit.h"

namespace {

instance_item inst;
std::atomic<bool> fake_running{false};
std::vector<int> states_seen; /* written by the stand-in only, read after it ends */

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

/* The cache manager's side of the handshake. */
void fake_cacheman()
{
    bool holding = false;
    while (fake_running) {
        int state = inst.schd_state;
        if (states_seen.empty() || states_seen.back() != state)
            states_seen.push_back(state);
        if (state == SCHD_CUE_INIT && inst.f_cue && !inst.f_cued) {
            schd_hold(&inst);
            holding = true;
            inst.playback_length = 25;
            inst.playback_remain = 25;
            inst.f_cued = 1;
        } else if (state == SCHD_PLAYBACK && inst.playback_remain > 0) {
            inst.playback_remain--;
            sleep_ms(4);
        } else if (state == SCHD_POSTROLL && holding) {
            inst.playback_remain = 0;
            inst.f_cued = 0;
            schd_release(&inst);
            holding = false;
        }
        sleep_ms(1);
    }
    if (holding)
        schd_release(&inst);
}

/* Ends every thread of the test, also when an assertion leaves it early. */
struct threads_guard {
    std::thread cacheman;
    ~threads_guard()
    {
        stop_statectl(&inst);
        stop_schd(&inst);
        fake_running = false;
        if (cacheman.joinable())
            cacheman.join();
    }
};

bool wait_state(int state, int ms)
{
    for (int waited = 0; waited < ms; waited += 2) {
        if (inst.schd_state == state)
            return true;
        sleep_ms(2);
    }
    return inst.schd_state == state;
}

std::string block_line(long from, long to, int sys_id)
{
    time_t now = time(nullptr);
    std::string line = "*" + schedule_time(now + from) + " " + schedule_time(now + to) + " ";
    return line + "[" + std::to_string(sys_id) + "] Threaded block\n+clip 00:00:00:00 00:00:01:00 One second\n";
}

} // namespace

TEST(StateCtlThread, BlockGoesThroughAllFiveStates)
{
    set_defaults(&inst);
    inst.dvout_active = 1; /* the output device runs */
    temp_dir dir;
    const std::string path = dir.file("korvane.schedule");
    snprintf(inst.cfg_blocks_file, sizeof inst.cfg_blocks_file, "%s", path.c_str());
    std::string text = block_line(-30, 600, 7);
    ASSERT_TRUE(write_file(path, text.data(), text.size()));
    inst.cfg_statectl_in_delay = 50;
    inst.cfg_statectl_out_delay = 50;
    inst.cfg_remember_played_block = 1;

    log_capture log;
    threads_guard threads;
    fake_running = true;
    threads.cacheman = std::thread(fake_cacheman);
    sleep_ms(20);
    ASSERT_EQ(start_schd(&inst), 1);
    ASSERT_EQ(start_statectl(&inst), 1);

    ASSERT_TRUE(wait_state(SCHD_CUE_DONE, 20000));
    EXPECT_EQ(inst.f_cue, 1);
    EXPECT_EQ(inst.f_cued, 1);
    sleep_ms(100);
    EXPECT_EQ(inst.schd_state, SCHD_CUE_DONE); /* waits for play */
    EXPECT_EQ(inst.f_switch_TO_ME + inst.f_switch_OUT_ME, 0);

    statectl_request_play(&inst, PLAY_BY_DETECTOR, clock_now());
    ASSERT_TRUE(wait_state(SCHD_PLAYBACK, 10000));
    ASSERT_TRUE(wait_state(SCHD_POSTROLL, 20000));
    EXPECT_EQ(inst.f_switch_TO_ME, 1);
    EXPECT_EQ(inst.f_switch_OUT_ME, 1);
    EXPECT_EQ(inst.f_stop, 1);
    EXPECT_EQ(inst.f_play, 0);
    auto postroll_began = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_state(SCHD_IDLE, 30000));
    EXPECT_GE(std::chrono::steady_clock::now() - postroll_began, std::chrono::milliseconds(4900));

    /* The forced reload after the post-roll passes the played block over. */
    ASSERT_TRUE(log.wait_for("loop_schd: no current blocks found", 10000));
    pthread_mutex_lock(&inst.lock_blocks);
    EXPECT_EQ(inst.current_block.load(), nullptr);
    EXPECT_EQ(inst.blocks_count, 1);
    EXPECT_EQ(blacklist_blocks_present(&inst.reloader.blacklist, 7), 1);
    pthread_mutex_unlock(&inst.lock_blocks);

    EXPECT_EQ(stop_statectl(&inst), 1);
    EXPECT_EQ(stop_schd(&inst), 1);
    fake_running = false;
    threads.cacheman.join();

    EXPECT_EQ(states_seen,
              (std::vector<int>{SCHD_IDLE, SCHD_CUE_INIT, SCHD_CUE_DONE, SCHD_PLAYBACK, SCHD_POSTROLL, SCHD_IDLE}));
    const std::vector<std::string> order = {
        "loop_schd: current block is 0 (sys_id='7', title='Threaded block')",
        "loop_statectl: SCHD_IDLE->SCHD_CUE_INIT at ",
        "loop_statectl: SCHD_CUE_INIT->SCHD_CUE_DONE at ",
        "loop_statectl: SCHD_CUE_DONE->SCHD_PLAYBACK at ",
        "loop_statectl: 'cfg_statectl_in_delay' expires - rize 'f_switch_TO_ME' at ",
        "loop_statectl: SCHD_PLAYBACK out of reel detected - rize 'f_stop' at ",
        "loop_statectl: SCHD_PLAYBACK->POSTROLL at ",
        "loop_statectl: POSTROLL->IDLE at ",
        "blacklist_blocks_add: added #7",
        "loop_schd: blocks file reloaded [1 blocks]",
        "loop_schd: no current blocks found",
        "stop_statectl: Waiting for 'state controller' thread exit",
        "stop_statectl: 'state controller' exits with '0x00000000' ",
    };
    std::vector<std::string> lines = log.lines();
    size_t pos = 0;
    for (const std::string& expected : order) {
        while (pos < lines.size() && lines[pos].rfind(expected, 0) != 0)
            pos++;
        EXPECT_LT(pos, lines.size()) << "missing or out of order: " << expected;
    }
    EXPECT_EQ(log.count("loop_statectl: "), 9); /* started, seven, finished */
    schd_free(inst.blocks, inst.blocks_count);
}

/* Idle with no block, the controller sleeps for seconds; the reloader's new
 * list wakes it, so a block written meanwhile, whose window is open, is
 * cued at once rather than at the controller's next deadline. */
TEST(StateCtlThread, ANewBlockListWakesTheSleepingController)
{
    set_defaults(&inst);
    inst.dvout_active = 1;
    temp_dir dir;
    const std::string path = dir.file("korvane.schedule");
    snprintf(inst.cfg_blocks_file, sizeof inst.cfg_blocks_file, "%s", path.c_str());
    std::string text = block_line(3600, 7200, 8);
    ASSERT_TRUE(write_file(path, text.data(), text.size()));

    log_capture log;
    threads_guard threads;
    fake_running = true;
    threads.cacheman = std::thread(fake_cacheman);
    ASSERT_EQ(start_schd(&inst), 1);
    ASSERT_EQ(start_statectl(&inst), 1);
    ASSERT_TRUE(log.wait_for("loop_schd: current block is 0 (sys_id='8'", 20000));
    /* let the controller pass over the far block and go to sleep */
    ASSERT_TRUE(wait_until([] { return inst.beat_statectl.resting.load(); }, 20000));

    text = block_line(-30, 600, 9);
    ASSERT_TRUE(write_file(path, text.data(), text.size()));
    ASSERT_TRUE(log.wait_for("loop_schd: current block is 0 (sys_id='9'", 20000));
    auto listed = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_state(SCHD_CUE_INIT, 20000));
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - listed);
    EXPECT_LT(took.count(), 3000) << "the controller slept on to its deadline instead of being woken";
    EXPECT_EQ(stop_statectl(&inst), 1);
    EXPECT_EQ(stop_schd(&inst), 1);
    schd_free(inst.blocks, inst.blocks_count);
}
